// Merges bursts of progress events into refreshes the window can keep up with.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

namespace tavrel {

// Progress events can arrive far faster than the window can show them. A request refreshes
// at once when no refresh happened in the last interval; otherwise it is held, and the held
// requests of an interval become one refresh at its end. So the figures are refreshed at most
// once per interval, and the last request is always shown. Runs on the thread that owns it
// (the window's); not thread-safe.
class ProgressThrottle : public QObject {
  Q_OBJECT

 public:
  // The shortest time between two refreshes.
  static constexpr int kProgressIntervalMs = 33;

  // `refresh` (not empty) shows the progress; it is called from Request() or from the
  // event loop at the end of an interval.
  explicit ProgressThrottle(std::function<void()> refresh);

  // A progress event: refreshes now, or at the end of the current interval.
  void Request();

 private:
  // The end of an interval: the held request, if any, is shown and starts a new interval.
  void IntervalElapsed();

  std::function<void()> refresh_;
  QTimer timer_;          // single shot: runs for the interval after each refresh
  bool pending_ = false;  // a request was held during the running interval
};

}  // namespace tavrel
