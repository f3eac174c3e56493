// The progress line on standard error while a run lasts.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace acq {

// What the progress line shows.
struct ProgressState {
  int64_t done = 0;               // scans so far
  int64_t total = 0;              // scans expected
  int64_t counted = 0;            // scans that came in over `seconds`, for the rate
  double seconds = 0;             // time since the first scan was seen
  double seconds_left = -1;       // < 0: worked out from the rate, when there is one
  const char* waiting = nullptr;  // no scan yet: what the run waits for ("waiting for trigger")
  bool finished = false;          // the run ended: no time left is shown
};

// "[##########..........]  52%  52,000 scans  26,000 scans/s  1.8 s left"; without a rate
// (fewer than two readings of the scans so far) the rate and the time left worked out from it
// are left out; while waiting, "[....................]   0%  waiting for trigger".
std::string ProgressLine(const ProgressState& state);

class Progress {
 public:
  // Shown only when `enabled` and the stream is a terminal. `waiting` is shown until the
  // first scan comes.
  Progress(FILE* stream, bool enabled, const char* waiting = "starting");
  // Redraws at most ten times a second. The rate and time left count from the first scan
  // seen, not from the start: waiting for a trigger does not slow them down.
  void Update(int64_t done, int64_t total, double seconds_left = -1);
  // Draws the last line (100 % when `done` is `total`) and ends it.
  void Finish(int64_t done, int64_t total);
  // Ends the line.
  void Done();

 private:
  ProgressState State(int64_t done, int64_t total, double seconds_left);
  void Draw(const ProgressState& state);

  FILE* stream_;
  bool shown_;
  const char* waiting_;
  bool drawn_ = false;
  bool seen_ = false;  // a scan was seen
  int64_t first_done_ = 0;
  std::chrono::steady_clock::time_point first_{};
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace acq
