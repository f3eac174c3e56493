/*
 * Refreshes at once while the single-shot timer is idle and otherwise only sets a flag, which the
 * timer's end turns into one more refresh and a new interval.
 */
#include "progress_throttle.h"

#include <utility>

namespace tavrel {

ProgressThrottle::ProgressThrottle(std::function<void()> refresh) : refresh_(std::move(refresh)) {
  timer_.setSingleShot(true);
  timer_.setInterval(kProgressIntervalMs);
  connect(&timer_, &QTimer::timeout, this, &ProgressThrottle::IntervalElapsed);
}

void ProgressThrottle::Request() {
  if (timer_.isActive()) {
    pending_ = true;
    return;
  }
  refresh_();
  timer_.start();
}

void ProgressThrottle::IntervalElapsed() {
  if (!pending_) return;
  pending_ = false;
  refresh_();
  timer_.start();
}

}  // namespace tavrel
