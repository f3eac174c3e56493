// Saves a picture of the console after a run on two simulated boards, for the README:
// detect, open, parameter set, sampling, and the waveforms drawn at the end of the run. With
// --runs N the parameter set and the run are repeated N times, as an operator does, and each
// run's status line is printed; the picture shows the last run.
// Usage: tavrel-screenshot OUTPUT.png [--lang en] [--runs N]
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <cstdio>

#include "Unit1.h"
#include "language.h"
#include "quenlix_sim.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tavrel-screenshot OUTPUT.png [--lang en] [--runs N]\n");
    return 2;
  }
  QApplication app(argc, argv);
  if (!tavrel::InstallTranslation(tavrel::LangOption(app.arguments()) == "en" ? "en" : "ja")) {
    std::fprintf(stderr, "tavrel-screenshot: the English texts could not be loaded\n");
    return 1;
  }
  QxSim_Configure("sim:0/pattern=1/paced=0,sim:1/pattern=1/paced=0");
  TForm1 form;
  form.show();
  form.Button[2]->click();
  form.Button[3]->click();
  form.Edit[1]->setText("400");
  form.Edit[5]->setText("2000");
  form.Edit[6]->setText("32768");
  form.Edit[8]->setText("40000");
  const QStringList arguments = app.arguments();
  const qsizetype at = arguments.indexOf("--runs");
  const int runs = at > 0 && at + 1 < arguments.size() ? arguments[at + 1].toInt() : 1;
  form.PageControl1->setCurrentIndex(1);
  const QString idle = form.Button[5]->text();  // the caption returns to this at the end
  for (int run = 1; run <= runs; ++run) {
    form.Button[4]->click();
    const QString parameters = form.Edit[11]->text();
    form.Button[5]->click();
    QElapsedTimer timer;
    timer.start();
    while (form.Button[5]->text() != idle && timer.elapsed() < 20000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    QCoreApplication::processEvents();
    std::fprintf(stderr, "run %d: parameter set \"%s\", sampling clock %s %s, end \"%s\"\n", run,
                 qPrintable(parameters), qPrintable(form.Edit[1]->text()),
                 qPrintable(form.ComboBox[2]->currentText()), qPrintable(form.Edit[11]->text()));
  }
  const bool saved = form.grab().save(argv[1]);
  form.Button[7]->click();
  return saved ? 0 : 1;
}
