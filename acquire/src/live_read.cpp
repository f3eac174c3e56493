// The newest scans of a running board, read behind the scans already transferred.
#include <algorithm>
#include <cstring>

#include "quenlix_acquire.h"

namespace qxa {

LiveWindow::LiveWindow(int id, int64_t channels, int64_t run_scans, bool ring, int64_t block_scans,
                       bool from_now)
    : id_(id),
      channels_(std::max<int64_t>(1, channels)),
      lap_(std::max<int64_t>(1, run_scans)),
      ring_(ring),
      block_scans_(block_scans),
      from_now_(from_now) {}

bool LiveWindow::UpdateWritten(const std::function<int64_t()>& wraps, bool* settled,
                               Failure* failure) {
  *settled = true;
  if (!ring_) {
    // Quenlix_Read_DllData refuses a start past the scans received, even for no scans: the
    // largest start it takes is the count. It only looks at the library's counts.
    const auto arrived = [&](int64_t scans, bool* yes) {
      const int32_t rc = Quenlix_Read_DllData(id_, 0, static_cast<int32_t>(scans), nullptr, 0);
      if (rc != QX_SUCCESS && rc != QX_E_NOT_ACQUIRED) {
        *failure = Failure{"Quenlix_Read_DllData", id_, rc, {}};
        return false;
      }
      *yes = rc == QX_SUCCESS;
      return true;
    };
    bool yes = false;
    if (!arrived(lap_, &yes)) return false;
    if (yes) {
      written_ = lap_;
      return true;
    }
    int64_t low = written_, high = lap_;  // low has arrived, high has not
    while (high - low > 1) {
      const int64_t mid = low + (high - low) / 2;
      if (!arrived(mid, &yes)) return false;
      (yes ? low : high) = mid;
    }
    written_ = low;
    return true;
  }
  int64_t laps = 0;
  int32_t position = 0;
  for (;;) {
    laps = wraps ? wraps() : 0;
    int32_t pre = 0, status[2] = {};
    const int32_t rc = Quenlix_Get_Status(id_, &position, &pre, status);
    if (rc < 0) {
      *failure = Failure{"Quenlix_Get_Status", id_, rc, {}};
      return false;
    }
    // A wrap counted while the position was read: read both again.
    if (!wraps || wraps() == laps) break;
  }
  // As RingStream does: the fewest laps that keep the count from going back; a wrap leaves the
  // position within the first block before its event is counted.
  const int64_t behind = written_ - position;
  const int64_t fewest = behind > 0 ? (behind + lap_ - 1) / lap_ : 0;
  written_ = std::max(fewest, laps) * lap_ + position;
  position_ = position;
  *settled = position > block_scans_ || fewest > laps;
  return true;
}

int64_t LiveWindow::Oldest() const {
  if (!ring_) return 0;
  // The block being written starts at the write position and never runs past the ring's end;
  // at the end, the next one starts again from the ring's beginning.
  const int64_t room = position_ < lap_ ? lap_ - position_ : lap_;
  return std::max<int64_t>(0, written_ + std::min(block_scans_, room) - lap_);
}

bool LiveWindow::Append(int64_t from, int64_t n, int64_t span, Failure* failure) {
  if (n > span) {
    from += n - span;
    n = span;
  }
  if (from != end_) rows_ = 0;  // a gap: the window starts again
  const auto row_words = static_cast<size_t>(channels_);
  const auto capacity = static_cast<size_t>(2 * span) * row_words;
  if (buffer_.size() < capacity) buffer_.resize(capacity);
  const auto capacity_rows = static_cast<int64_t>(buffer_.size() / row_words);
  if (rows_ == 0) begin_ = 0;
  if (begin_ + rows_ + n > capacity_rows) {
    const int64_t keep = std::min(rows_, span - n);
    std::memmove(buffer_.data(), buffer_.data() + (begin_ + rows_ - keep) * channels_,
                 static_cast<size_t>(keep) * row_words * 2);
    begin_ = 0;
    rows_ = keep;
  }
  uint16_t* dest = buffer_.data() + (begin_ + rows_) * channels_;
  int64_t done = 0;
  while (done < n) {
    const int64_t at = ring_ ? (from + done) % lap_ : from + done;
    const int64_t piece = ring_ ? std::min(n - done, lap_ - at) : n - done;
    const int32_t rc =
        Quenlix_Read_DllData(id_, static_cast<int32_t>(piece), static_cast<int32_t>(at),
                             reinterpret_cast<int16_t*>(dest + done * channels_),
                             static_cast<int32_t>(piece * channels_ * 2));
    if (rc != QX_SUCCESS) {
      *failure = Failure{"Quenlix_Read_DllData", id_, rc, {}};
      return false;
    }
    done += piece;
  }
  rows_ += n;
  end_ = from + n;
  if (rows_ > span) {
    begin_ += rows_ - span;
    rows_ = span;
  }
  return true;
}

bool LiveWindow::Refresh(int64_t span, const std::function<int64_t()>& wraps, bool* moved,
                         Failure* failure) {
  *moved = false;
  span = std::max<int64_t>(1, span);
  bool settled = true;
  if (!UpdateWritten(wraps, &settled, failure)) return false;
  if (written_ <= end_) return true;
  const int64_t oldest = Oldest();
  if (from_now_) {
    // Followed from now on: what the ring lost before was never this window's to read.
    end_ = std::max(end_, std::min(oldest, written_));
    accounted_ = std::max(accounted_, end_);
    from_now_ = false;
  }
  // Scans the board overwrote before they were read are skipped, and counted once.
  if (const int64_t lost_to = std::min(oldest, written_); lost_to > accounted_) {
    skipped_ += lost_to - accounted_;
    accounted_ = lost_to;
  }
  const int64_t from = std::max({settled ? end_ : 0, written_ - span, oldest});
  if (from >= written_) return true;
  const int64_t counted = accounted_;  // scans before this are read or counted already
  // A wrap whose event is not counted yet leaves the position where it is and the count one lap
  // short: the ring holds the same scans either way, but whether they follow the window's last
  // one cannot be told, so the window starts again from them; its scan numbers are then a lap
  // short only if the board also wrote a whole lap since the last refresh, until the event is
  // counted. (In a ring no longer than a block any position may follow such a wrap.)
  if (!settled) rows_ = 0;
  if (!Append(from, written_ - from, span, failure)) return false;
  *moved = true;
  accounted_ = std::max(accounted_, end_);
  if (!ring_) return true;
  const int64_t first_new = end_ - std::min(written_ - from, span);
  // The board may have lapped the copy while it was made: the scans it reached are dropped
  // (and counted), and the window starts behind them.
  if (!UpdateWritten(wraps, &settled, failure)) return false;
  const int64_t valid_from = Oldest();
  if (valid_from > first_new) {
    skipped_ += std::max<int64_t>(0, std::min(valid_from, end_) - std::max(first_new, counted));
    const int64_t kept = end_ - std::min(valid_from, end_);
    begin_ += rows_ - kept;
    rows_ = kept;
  }
  return true;
}

}  // namespace qxa
