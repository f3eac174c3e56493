#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>

namespace acq {

namespace {

// 1234567 as "1,234,567".
std::string Grouped(int64_t v) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, ",");
  return v < 0 ? "-" + digits : digits;
}

}  // namespace

std::string ProgressLine(int64_t done, int64_t total, double seconds, double seconds_left) {
  constexpr int kWidth = 20;
  const double fraction = total > 0 ? std::clamp(static_cast<double>(done) / total, 0.0, 1.0) : 0;
  const int filled = static_cast<int>(fraction * kWidth);
  const double rate = seconds > 0 ? done / seconds : 0;
  if (seconds_left < 0) seconds_left = rate > 0 ? (total - done) / rate : -1;
  char tail[64] = "";
  if (seconds_left >= 0) std::snprintf(tail, sizeof tail, "  %.1f s left", seconds_left);
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
  return "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] " + percent +
         "  " + Grouped(done) + " scans  " + Grouped(static_cast<int64_t>(rate)) + " scans/s" +
         tail;
}

Progress::Progress(FILE* stream, bool enabled)
    : stream_(stream), shown_(enabled && isatty(fileno(stream)) != 0) {}

void Progress::Update(int64_t done, int64_t total, double seconds_left) {
  if (!shown_) return;
  const auto now = std::chrono::steady_clock::now();
  if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  drawn_ = true;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  std::fprintf(stream_, "\r%s\033[K", ProgressLine(done, total, seconds, seconds_left).c_str());
  std::fflush(stream_);
}

void Progress::Done() {
  if (shown_ && drawn_) std::fputc('\n', stream_);
  drawn_ = false;
}

}  // namespace acq
