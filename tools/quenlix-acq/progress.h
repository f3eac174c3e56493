// The progress line on standard error while a run lasts.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace acq {

// "[#####.....]  52%  52,000 scans  15,625 scans/s  3.1 s left" for `done` of `total` scans
// after `seconds`; `seconds_left` < 0 is worked out from the rate.
std::string ProgressLine(int64_t done, int64_t total, double seconds, double seconds_left);

class Progress {
 public:
  // Shown only when `enabled` and the stream is a terminal.
  Progress(FILE* stream, bool enabled);
  // Redraws at most ten times a second.
  void Update(int64_t done, int64_t total, double seconds_left = -1);
  // Ends the line.
  void Done();

 private:
  FILE* stream_;
  bool shown_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace acq
