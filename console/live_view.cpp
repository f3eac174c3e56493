#include "live_view.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>

namespace tavrel {
namespace {

std::array<std::atomic<int64_t>, 16> wraps_posted{};
// The record events are passed on to, and the one the library is given.
std::mutex forward_mutex;
QxWindow forward_window{};  // guarded by forward_mutex
QxWindow counting_window{};

// The delivery rate is measured over at least this long.
constexpr int64_t kRateWindowMs = 500;
// The longest window, in scans: a frame stays cheap and its memory bounded.
constexpr int64_t kMaxSpanScans = 1000000;

void CountAndForward(void*, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (message == QX_BOARD_EVENT_MESSAGE && lparam == QX_EVENT_WRAP) {
    wraps_posted[wparam & 15].fetch_add(1, std::memory_order_acq_rel);
  }
  QxWindow forward;
  {
    std::lock_guard lock(forward_mutex);
    forward = forward_window;
  }
  if (forward.post != nullptr) forward.post(forward.context, message, wparam, lparam);
}

}  // namespace

QxWindow* WrapCountingWindow(const QxWindow& forward) {
  std::lock_guard lock(forward_mutex);
  forward_window = forward;
  counting_window = QxWindow{CountAndForward, nullptr};
  return &counting_window;
}

int64_t WrapsPosted(int id) {
  return wraps_posted[id & 15].load(std::memory_order_acquire);
}

LiveView::LiveView(std::function<void(const qxa::LiveWindow&)> frame, std::function<void()> status)
    : frame_(std::move(frame)), status_(std::move(status)) {
  timer_.setInterval(kFrameIntervalMs);
  connect(&timer_, &QTimer::timeout, this, &LiveView::Tick);
}

LiveView::~LiveView() = default;

void LiveView::MarkStart() {
  for (int id = 0; id < 16; ++id) wraps_at_start_[id] = WrapsPosted(id);
}

void LiveView::Start(const Run& run) {
  run_ = run;
  state_ = State::kWaiting;
  frames_ = 0;
  failure_ = qxa::Failure{};
  NewWindow(/*mid_run=*/false);
  if (enabled_) timer_.start();
  status_();
}

void LiveView::NewWindow(bool mid_run) {
  // A board chosen mid-run is followed from then on: the scans its ring overwrote before are
  // none the view skipped.
  window_ = std::make_unique<qxa::LiveWindow>(run_.board, run_.channels, run_.scans, run_.ring,
                                              run_.block_scans, mid_run);
  clock_.start();
  rate_written_ = -1;  // measured from the first refresh: a board chosen mid-run has a count
  rate_ms_ = 0;
  rate_ = 0;
  first_moved_ms_ = -1;
  last_moved_ms_ = -1;
  unreadable_ = 0;
}

void LiveView::Stop() {
  timer_.stop();
  if (state_ == State::kIdle) return;
  state_ = State::kDone;
  // The last half second of a finished run delivered nothing: the mean over the run says more.
  // A run too short for two refreshes to see it move (or not followed) shows its set rate.
  if (last_moved_ms_ > first_moved_ms_ && first_moved_ms_ >= 0) {
    rate_ = static_cast<double>(last_moved_written_ - first_moved_written_) * 1000.0 /
            static_cast<double>(last_moved_ms_ - first_moved_ms_);
  } else if (run_.period_us > 0) {
    rate_ = 1e6 / run_.period_us;
  }
  status_();
}

void LiveView::SetEnabled(bool on) {
  enabled_ = on;
  if (!on) {
    timer_.stop();
  } else if (state_ == State::kWaiting || state_ == State::kSampling) {
    timer_.start();
  }
  status_();
}

void LiveView::SetBoard(int id) {
  if (id == run_.board) return;
  run_.board = id;
  if (state_ == State::kWaiting || state_ == State::kSampling) NewWindow(/*mid_run=*/true);
}

int64_t LiveView::SpanScans() const {
  double per_second = run_.period_us > 0 ? 1e6 / run_.period_us : rate_;
  // Before the rate is known, a clock of unknown rate shows the whole run.
  if (per_second <= 0) return std::min(run_.scans, kMaxSpanScans);
  const double scans = std::ceil(span_seconds_ * per_second);
  int64_t span = static_cast<int64_t>(std::clamp(scans, 1.0, static_cast<double>(kMaxSpanScans)));
  return std::min(span, std::max<int64_t>(1, run_.scans));
}

void LiveView::Tick() {
  if (!window_ || !enabled_ || (state_ != State::kWaiting && state_ != State::kSampling)) return;
  const int board = run_.board;
  const int64_t at_start = wraps_at_start_[board & 15];
  bool moved = false;
  const int64_t written_before = window_->written();
  if (!window_->Refresh(
          SpanScans(), [board, at_start] { return WrapsPosted(board) - at_start; }, &moved,
          &failure_)) {
    // A board that cannot be read is the run's end event's or error event's to report.
    timer_.stop();
    status_();
    return;
  }
  if (window_->written() > 0) state_ = State::kSampling;
  if (window_->written() > written_before) unreadable_ = moved ? 0 : unreadable_ + 1;
  const int64_t now = clock_.elapsed();
  // From the first refresh that found scans: a wait for the trigger is no part of the rate.
  if (window_->written() > 0 && (first_moved_ms_ < 0 || window_->written() > last_moved_written_)) {
    if (first_moved_ms_ < 0) {
      first_moved_ms_ = now;
      first_moved_written_ = window_->written();
    }
    last_moved_ms_ = now;
    last_moved_written_ = window_->written();
  }
  if (rate_written_ < 0) {
    rate_written_ = window_->written();
    rate_ms_ = now;
  } else if (now - rate_ms_ >= kRateWindowMs) {
    rate_ = static_cast<double>(window_->written() - rate_written_) * 1000.0 /
            static_cast<double>(now - rate_ms_);
    rate_written_ = window_->written();
    rate_ms_ = now;
  }
  if (moved && window_->rows() > 0) {
    ++frames_;
    frame_(*window_);
  }
  status_();
}

}  // namespace tavrel
