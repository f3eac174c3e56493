// Tavrel: the operator console for Quenlix boards.
//
// Usage: tavrel [--lang en|ja] [--screenshot FILE] [--help]. Without --lang the texts follow the
// locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG): Japanese when it is Japanese or unset, English
// otherwise.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "Unit1.h"
#include "command_line.h"
#include "language.h"
#include "quenlix_sim.h"

int main(int argc, char** argv) {
  // Before Qt, which needs a display.
  if (tavrel::WantsHelp(argc, argv)) {
    std::fputs(tavrel::UsageText().c_str(), stdout);
    return 0;
  }
  // The console never reads the simulated boards' request log: their boards keep none (a
  // device list's "/log=1" still asks for it), and a long run on them stays the same size.
  QxSim_SetDefault("log", 0);
  QApplication app(argc, argv);
  const QString language = tavrel::ChooseLanguage(
      tavrel::LangOption(app.arguments()), [](const char* name) { return std::getenv(name); });
  if (!tavrel::InstallTranslation(language)) {
    std::fprintf(stderr, "tavrel: the %s texts could not be loaded; showing the Japanese ones\n",
                 qPrintable(language));
  }
  TForm1 form;
  form.show();
  const std::string screenshot = tavrel::ScreenshotFile(argc, argv);
  if (!screenshot.empty()) {
    // Once the window has been laid out and drawn: the first turn of the event loop.
    QTimer::singleShot(0, &form, [&] {
      const bool saved = form.grab().save(QString::fromStdString(screenshot), "PNG");
      if (!saved) std::fprintf(stderr, "tavrel: could not save %s\n", screenshot.c_str());
      app.exit(saved ? 0 : 1);
    });
  }
  return app.exec();
}
