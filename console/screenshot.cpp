// Saves a picture of the console after a run on two simulated boards, for the README:
// detect, open, parameter set, sampling, and the waveforms drawn at the end of the run.
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <cstdio>

#include "Unit1.h"
#include "quenlix_sim.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tavrel-screenshot OUTPUT.png\n");
    return 2;
  }
  QApplication app(argc, argv);
  QxSim_Configure("sim:0/pattern=1/paced=0,sim:1/pattern=1/paced=0");
  TForm1 form;
  form.show();
  form.Button[2]->click();
  form.Button[3]->click();
  form.Edit[1]->setText("400");
  form.Edit[5]->setText("2000");
  form.Edit[6]->setText("32768");
  form.Edit[8]->setText("40000");
  form.Button[4]->click();
  form.PageControl1->setCurrentIndex(1);
  form.Button[5]->click();
  QElapsedTimer timer;
  timer.start();
  while (form.Button[5]->text() != "サンプリング" && timer.elapsed() < 20000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  QCoreApplication::processEvents();
  const bool saved = form.grab().save(argv[1]);
  form.Button[7]->click();
  return saved ? 0 : 1;
}
