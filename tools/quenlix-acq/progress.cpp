/*
 * Turns scan counts into a one-line bar and redraws it in place on a terminal. Update and Finish
 * pass through State, which notes the time and count of the first scans seen, then ProgressLine
 * builds the text and Draw writes it. Done ends the line and may follow Finish harmlessly.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>

namespace acq {

namespace {

// 1234567 as "1,234,567".
std::string Grouped(int64_t v) {
  const std::string digits = std::to_string(v < 0 ? -v : v);
  std::string grouped = v < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: in 1234567, before i = 1 and i =
    // 4.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

}  // namespace

std::string ProgressLine(const ProgressState& s) {
  constexpr int kWidth = 20;
  const double fraction =
      s.total > 0 ? std::clamp(static_cast<double>(s.done) / s.total, 0.0, 1.0) : 0;
  const int filled = static_cast<int>(fraction * kWidth);
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
  std::string line = "[";
  line.append(filled, '#').append(kWidth - filled, '.').append("] ").append(percent).append("  ");
  if (s.done == 0 && s.waiting != nullptr && !s.finished) return line + s.waiting;
  line += Grouped(s.done) + " scans";
  const double rate = s.seconds > 0 && s.counted > 0 ? s.counted / s.seconds : 0;
  if (rate > 0) line += "  " + Grouped(static_cast<int64_t>(rate)) + " scans/s";
  if (s.finished) return line;
  double left = s.seconds_left;
  // With 100,000 expected, 52,000 done and 26,000 scans/s, 48,000 / 26,000 gives 1.8 s.
  if (left < 0 && rate > 0)
    left = static_cast<double>(std::max<int64_t>(0, s.total - s.done)) / rate;
  if (left >= 0) {
    char tail[64];
    std::snprintf(tail, sizeof tail, "  %.1f s left", left);
    line += tail;
  }
  return line;
}

Progress::Progress(FILE* stream, bool enabled, const char* waiting)
    : stream_(stream), shown_(enabled && isatty(fileno(stream)) != 0), waiting_(waiting) {}

ProgressState Progress::State(int64_t done, int64_t total, double seconds_left) {
  const auto now = std::chrono::steady_clock::now();
  // The first reading with scans is the baseline and has no rate itself: 2,000 scans then and
  // 54,000 two seconds later make 26,000 scans/s.
  if (!seen_ && done > 0) {
    seen_ = true;
    first_ = now;
    first_done_ = done;
  }
  ProgressState s;
  s.done = done;
  s.total = total;
  s.seconds_left = seconds_left;
  s.waiting = waiting_;
  if (seen_) {
    s.counted = done - first_done_;
    s.seconds = std::chrono::duration<double>(now - first_).count();
  }
  return s;
}

void Progress::Draw(const ProgressState& s) {
  // The escape clears to the end of the line, so a shorter text leaves no tail of the longer one
  // before it.
  std::fprintf(stream_, "\r%s\033[K", ProgressLine(s).c_str());
  std::fflush(stream_);
  drawn_ = true;
}

void Progress::Update(int64_t done, int64_t total, double seconds_left) {
  if (!shown_) return;
  const ProgressState s = State(done, total, seconds_left);
  const auto now = std::chrono::steady_clock::now();
  // State has already run, so the first scan is timed even when this redraw is dropped.
  if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  Draw(s);
}

void Progress::Finish(int64_t done, int64_t total) {
  if (!shown_) return;
  ProgressState s = State(done, total, -1);
  s.finished = true;
  Draw(s);
  Done();
}

void Progress::Done() {
  if (shown_ && drawn_) std::fputc('\n', stream_);
  drawn_ = false;
}

}  // namespace acq
