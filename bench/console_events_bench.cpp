// The console's event queue under a flood of progress events: 16 paced simulated boards at
// transfer-size code 0 (one progress event per 16 words), a run of the console's defaults
// otherwise. Prints "name: value unit" lines: how many board events the window handled, the
// longest time one waited in the queue, and how long after the last end-of-run event was
// posted the queue was empty.
#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "Unit1.h"
#include "quenlix_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Sees every board event before the form handles it.
class QueueWatch : public QObject {
 public:
  int events = 0;
  Clock::duration max_wait{};
  Clock::time_point last_end_posted{};
  Clock::time_point last_seen{};

  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != tavrel::BoardEvent::kType) return false;
    const auto* event = static_cast<tavrel::BoardEvent*>(e);
    const auto now = Clock::now();
    ++events;
    max_wait = std::max(max_wait, now - event->posted);
    if (event->lparam == QX_EVENT_FINISHED) last_end_posted = event->posted;
    last_seen = now;
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  std::string list;
  for (int id = 0; id < 16; ++id) {
    list += (id ? "," : "") + std::string("sim:") + std::to_string(id) + "/pattern=0/paced=1";
  }
  QxSim_Configure(list.c_str());
  TForm1 form;
  QueueWatch watch;
  form.installEventFilter(&watch);
  form.Button[2]->click();
  form.Button[3]->click();
  form.ComboBox[9]->setCurrentIndex(0);
  const int scans = quick ? 15625 : 78125;  // 1 s or 5 s at 64 µs
  form.Edit[5]->setText(QString::number(scans));
  form.Button[4]->click();
  if (form.Edit[11]->text() != "Set MessageRequest 成功") {
    std::fprintf(stderr, "parameter set failed: %s\n", qPrintable(form.Edit[11]->text()));
    return 1;
  }
  form.PageControl1->setCurrentIndex(1);
  const QString idle = form.Button[5]->text();
  form.Button[5]->click();
  QElapsedTimer timer;
  timer.start();
  while (form.Button[5]->text() != idle && timer.elapsed() < 120000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  // Every board posts its own end of run; let the stragglers arrive and be handled.
  const auto settle = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < settle) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  std::printf("board_events_handled: %d\n", watch.events);
  std::printf("progress_refreshes: %d\n", form.ProgressRefreshes());
  std::printf("longest_queue_wait: %.1f ms\n", Ms(watch.max_wait));
  std::printf("queue_empty_after_last_end_event: %.1f ms\n",
              Ms(watch.last_seen - watch.last_end_posted));
  form.Button[7]->click();
  return 0;
}
