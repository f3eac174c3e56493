// The live view: the newest scans of one board, read and shown while a run goes.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "quenlix.h"
#include "quenlix_acquire.h"

namespace tavrel {

// A window record that counts every board's ring wraps as the library posts them (on its
// threads, before the window's queue delays them) and passes every event on to `forward`,
// whose post must ignore its context. The count is what a ring's write position needs to tell
// how many laps the board has written. Returns a record valid for the life of the process.
QxWindow* WrapCountingWindow(const QxWindow& forward);

// Wrap events posted so far by board `id` (0..15), since the process started.
int64_t WrapsPosted(int id);

// Reads the newest scans of one board of a run while it goes, a frame every kFrameIntervalMs on
// the thread that owns it (the window's), and keeps the figures the status line shows. It
// reads only the library's host buffers (qxa::LiveWindow): it sends no request to any board.
// Not thread-safe.
class LiveView : public QObject {
  Q_OBJECT

 public:
  // Time between two frames: 25 frames a second.
  static constexpr int kFrameIntervalMs = 40;

  // What the view knows of the run it follows.
  struct Run {
    int board = 0;         // the board shown
    int64_t channels = 0;  // samples per scan
    int64_t scans = 0;     // scans per board asked for (the ring length in ring mode)
    bool ring = false;
    int64_t block_scans = 1;  // scans of one transfer block
    double period_us = 0;     // sampling period; 0 when not known (a divided external clock)
  };

  enum class State { kIdle, kWaiting, kSampling, kDone };

  // `frame` shows the window (not empty; called after every refresh that moved it); `status`
  // shows the figures (not empty; called after every frame interval and on every change of
  // state).
  LiveView(std::function<void(const qxa::LiveWindow&)> frame, std::function<void()> status);
  ~LiveView() override;

  // A run is about to be started: notes the wrap counts its ring laps count from (a board may
  // wrap before the start call returns).
  void MarkStart();
  // The run was started: the view follows it from its first scan.
  void Start(const Run& run);
  // The run has ended (its end event, an error, a lost board, the close button): no more
  // reads. The figures keep their last values, the state becomes kDone.
  void Stop();

  // On (the default) or off: off, the view reads nothing and shows nothing.
  void SetEnabled(bool on);
  bool enabled() const { return enabled_; }
  // The time the window spans, in seconds (default 1 s; the whole run when it is shorter).
  void SetSpanSeconds(double seconds) { span_seconds_ = seconds; }
  double span_seconds() const { return span_seconds_; }
  // Follows board `id` from now on (the window starts again); ignored when it is the one shown.
  void SetBoard(int id);

  State state() const { return state_; }
  bool ring() const { return run_.ring; }
  int board() const { return run_.board; }
  // Scans per second the board delivered over the last half second or so; once the run has
  // ended, over the whole time scans arrived.
  double ScansPerSecond() const { return rate_; }
  // Scans overwritten in the ring before the view could read them, since it follows the board
  // shown (a board chosen mid-run counts from then).
  int64_t Skipped() const { return window_ ? window_->skipped() : 0; }
  // Scans the board has transferred in this run, as last read.
  int64_t Written() const { return window_ ? window_->written() : 0; }
  // Frames shown since the start of the run.
  int Frames() const { return frames_; }
  // Refreshes in a row that found new scans and could read none, before the view says so.
  static constexpr int kUnreadableRefreshes = 3;
  // True while a ring no longer than a transfer block keeps the view from drawing: the last
  // kUnreadableRefreshes refreshes that found new scans could read none of them, as the block
  // being written may cover the whole ring (a longer ring, or a smaller transfer size, lets the
  // view draw). One such refresh a lap is a ring that fills in several blocks.
  bool RingTooShortToDraw() const {
    return run_.ring && run_.scans <= run_.block_scans && state_ == State::kSampling &&
           unreadable_ >= kUnreadableRefreshes;
  }
  int64_t RingScans() const { return run_.scans; }         // the ring's length
  int64_t BlockScans() const { return run_.block_scans; }  // scans of one transfer block
  // The window of the run followed (null before the first run).
  const qxa::LiveWindow* Window() const { return window_.get(); }
  // The failure of the read that stopped the view, if one did.
  const qxa::Failure& failure() const { return failure_; }

  // One refresh now, as the timer does.
  void Tick();

 private:
  int64_t SpanScans() const;
  // A window for the board shown; `mid_run`: chosen while the run goes.
  void NewWindow(bool mid_run);

  std::function<void(const qxa::LiveWindow&)> frame_;
  std::function<void()> status_;
  QTimer timer_;
  Run run_;
  State state_ = State::kIdle;
  bool enabled_ = true;
  double span_seconds_ = 1.0;
  std::unique_ptr<qxa::LiveWindow> window_;
  std::array<int64_t, 16> wraps_at_start_{};  // per board, at the start of the run
  int frames_ = 0;
  int unreadable_ = 0;  // the refreshes in a row that found new scans and read none
  qxa::Failure failure_;
  // The delivery rate: the count and time it was last measured from.
  QElapsedTimer clock_;
  int64_t rate_written_ = 0;
  int64_t rate_ms_ = 0;
  double rate_ = 0;
  // The first and the latest refresh that found new scans: time and count.
  int64_t first_moved_ms_ = -1;
  int64_t first_moved_written_ = 0;
  int64_t last_moved_ms_ = -1;
  int64_t last_moved_written_ = 0;
};

}  // namespace tavrel
