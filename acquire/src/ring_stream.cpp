// A ring run read behind the boards' write positions.
#include <algorithm>
#include <chrono>
#include <string>

#include "quenlix_acquire.h"

namespace qxa {

RingStream::RingStream(Boards& boards, std::vector<int> ids, const Settings& s, int64_t ring_scans)
    : boards_(boards),
      lap_(ring_scans),
      block_scans_(int64_t{1} << s.transfer_size_code),
      channels_(static_cast<int64_t>(s.channels.size())) {
  for (const int id : ids) ring_.push_back(RingBoard{id, 0, SampleBuffer(), nullptr});
}

// Brings `r.written` up to date from the board's position in the ring and its wrap count.
// `*settled` is false while the count cannot be told: a wrap leaves the position within the
// first block of a lap and its event follows a moment later, so one wrap may not be counted
// yet. Once the workers are idle nothing is pending.
bool RingStream::UpdateWritten(RingBoard& r, bool* settled, Failure* failure) {
  int64_t wraps = 0;
  int32_t position = 0;
  for (;;) {
    wraps = boards_.Wraps(r.id);
    int32_t pre = 0, status[2] = {};
    const int32_t rc = Quenlix_Get_Status(r.id, &position, &pre, status);
    if (rc < 0) {
      // A board that is gone fails its status read before its worker has posted why: the
      // board's event, when it comes within a moment, says more than the read.
      *failure = Failure{"Quenlix_Get_Status", r.id, rc, {}};
      bool finished = false;
      Failure event;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (std::chrono::steady_clock::now() < until) {
        if (!boards_.PollEvents(20, &finished, &event)) {
          *failure = event;
          break;
        }
      }
      return false;
    }
    // A wrap counted while the position was read: read both again.
    if (boards_.Wraps(r.id) == wraps) break;
  }
  // The fewest laps that keep the count from going back (a position of `lap` is the end of a
  // lap, not the start of the next).
  const int64_t behind = r.written - position;
  const int64_t fewest = behind > 0 ? (behind + lap_ - 1) / lap_ : 0;
  r.written = std::max(fewest, wraps) * lap_ + position;
  // At most one wrap can be pending, and only with the position in the first block.
  *settled = finished_ || position > block_scans_ || fewest > wraps;
  return true;
}

bool RingStream::UpdateAll(bool* settled, Failure* failure) {
  *settled = true;
  for (RingBoard& r : ring_) {
    bool board_settled = true;
    if (!UpdateWritten(r, &board_settled, failure)) return false;
    *settled = *settled && board_settled;
  }
  return true;
}

// The oldest scan still safe to read: the block a board is writing may already cover the
// ring from its write position on.
int64_t RingStream::OldestSafe() const {
  int64_t oldest = 0;
  for (const RingBoard& r : ring_) oldest = std::max(oldest, r.written + block_scans_ - lap_);
  return oldest;
}

bool RingStream::CopyFromRing(RingBoard& r, int64_t from, int64_t n, Failure* failure) {
  int64_t done = 0;
  while (done < n) {
    const int64_t at = (from + done) % lap_;
    const int64_t piece = std::min(n - done, lap_ - at);
    auto* dest = reinterpret_cast<int16_t*>(r.dest + done * channels_);
    const int32_t rc =
        Quenlix_Read_DllData(r.id, static_cast<int32_t>(piece), static_cast<int32_t>(at), dest,
                             static_cast<int32_t>(piece * channels_ * 2));
    if (rc != QX_SUCCESS) {
      *failure = Failure{"Quenlix_Read_DllData", r.id, rc, {}};
      return false;
    }
    done += piece;
  }
  return true;
}

bool RingStream::PlaceRows(int64_t rows, const Placement& place, Failure* failure) {
  if (place) {
    const std::vector<uint16_t*> dest = place(rows);
    if (dest.size() != ring_.size()) {
      *failure = Failure{"allocation", -1, 0, "out of memory for a block of the stream"};
      return false;
    }
    for (size_t b = 0; b < ring_.size(); ++b) ring_[b].dest = dest[b];
    return true;
  }
  const auto words = static_cast<size_t>(std::max<int64_t>(1, lap_ / 4) * channels_);
  for (RingBoard& r : ring_) {
    if (rows == 0) {
      r.dest = nullptr;
      continue;
    }
    if (r.staging.data() == nullptr) r.staging = SampleBuffer(words);
    if (r.staging.data() == nullptr) {
      *failure = Failure{"allocation", -1, 0,
                         "out of memory for the stream's staging (" +
                             std::to_string(words * 2 / 1048576) + " MiB per board)"};
      return false;
    }
    r.dest = r.staging.data();
  }
  return true;
}

bool RingStream::Next(Block* block, bool* got, Failure* failure, const Placement& place) {
  *got = false;
  const int64_t chunk_limit = std::max<int64_t>(1, lap_ / 4);
  for (;;) {
    bool settled = true;
    if (!UpdateAll(&settled, failure)) return false;
    if (!settled) return true;  // the next call tells
    // Scans overwritten before they were read: moved past, and counted.
    const auto skip_overwritten = [this] {
      const int64_t oldest = OldestSafe();
      if (read_ >= oldest) return;
      lost_pending_ += oldest - read_;
      lost_total_ += oldest - read_;
      read_ = oldest;
    };
    skip_overwritten();
    int64_t available = INT64_MAX;
    for (const RingBoard& r : ring_) available = std::min(available, r.written - read_);
    if (available <= 0) {
      // Scans lost at the very end would be told by no later block: an empty one tells them.
      if (finished_ && lost_pending_ > 0) {
        if (!PlaceRows(0, place, failure)) return false;
        EmitBlock(block, 0, got);
      }
      return true;
    }
    int64_t n = std::min(available, chunk_limit);
    if (align_ > 0) n = std::min(n, align_ - handed_ % align_);
    if (!PlaceRows(n, place, failure)) return false;
    for (RingBoard& r : ring_) {
      if (!CopyFromRing(r, read_, n, failure)) return false;
    }
    // A board may have lapped the copy while it was made: then its start is lost. A copy that
    // cannot be checked yet is made again next call.
    if (!UpdateAll(&settled, failure)) return false;
    if (!settled) return true;
    if (read_ < OldestSafe()) {
      skip_overwritten();
      continue;
    }
    EmitBlock(block, n, got);
    return true;
  }
}

void RingStream::EmitBlock(Block* block, int64_t rows, bool* got) {
  block->first_scan = read_;
  block->rows = rows;
  block->lost_scans = lost_pending_;
  block->data.clear();
  for (const RingBoard& r : ring_) block->data.push_back(r.dest);
  lost_pending_ = 0;
  read_ += rows;
  handed_ += rows;
  *got = true;
}

bool RingStream::Finish(Failure* failure) {
  if (finished_) return true;
  const int32_t rc = Quenlix_Stop_Samp_Loop();
  if (rc != QX_SUCCESS) {
    *failure = Failure{"Quenlix_Stop_Samp_Loop", -1, rc, {}};
    return false;
  }
  if (!boards_.AwaitIdle(failure)) return false;
  bool ended = false;
  if (!boards_.PollEvents(0, &ended, failure)) return false;
  finished_ = true;
  return true;
}

}  // namespace qxa
