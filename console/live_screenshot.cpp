// Saves pictures of the console's live view during a ring run on two simulated boards (paced
// waveforms), for the README: detect, open, parameter set, ring sampling, and a picture every
// half second while it goes; then the close button ends the run.
// Usage: tavrel-live-screenshot OUTPUT.png [--lang en] [--shots N]
// With N > 1 the pictures are OUTPUT-1.png .. OUTPUT-N.png.
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <cstdio>

#include "Unit1.h"
#include "language.h"
#include "quenlix_sim.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tavrel-live-screenshot OUTPUT.png [--lang en] [--shots N]\n");
    return 2;
  }
  QApplication app(argc, argv);
  if (!tavrel::InstallTranslation(tavrel::LangOption(app.arguments()) == "en" ? "en" : "ja")) {
    std::fprintf(stderr, "tavrel-live-screenshot: the English texts could not be loaded\n");
    return 1;
  }
  const QStringList arguments = app.arguments();
  const qsizetype at = arguments.indexOf("--shots");
  const int shots = at > 0 && at + 1 < arguments.size() ? arguments[at + 1].toInt() : 1;
  QxSim_Configure("sim:0/pattern=1/paced=1,sim:1/pattern=1/paced=1");
  TForm1 form;
  form.show();
  form.Button[2]->click();
  form.Button[3]->click();
  form.Edit[1]->setText("400");  // 400 us: the waveforms' periods fit the window
  form.Edit[8]->setText("40000");
  form.CheckBox[1]->setChecked(true);
  form.ComboBox[9]->setCurrentIndex(8);  // blocks of 256 scans
  form.Edit[5]->setText("10000");        // a ring of 4 s
  form.PageControl1->setCurrentIndex(1);
  form.Button[4]->click();
  form.Button[5]->click();
  std::fprintf(stderr, "start: \"%s\"\n", qPrintable(form.Edit[11]->text()));
  bool saved = true;
  const QString output = arguments[1];
  for (int shot = 1; shot <= shots; ++shot) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < (shot == 1 ? 1500 : 500)) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    QString name = output;
    if (shots > 1) name.replace(".png", QString("-%1.png").arg(shot));
    saved = form.grab().save(name) && saved;
    std::fprintf(stderr, "%s: live \"%s\"\n", qPrintable(name),
                 qPrintable(form.LiveStatus->text()));
  }
  form.Button[7]->click();
  return saved ? 0 : 1;
}
