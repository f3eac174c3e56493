// A finished single run: every board's pre-trigger history and post-trigger scans, aligned on
// the trigger scan.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "quenlix_acquire.h"

namespace qxa {

namespace {

// The most bytes one read of the library delivers (its byte counts are 32-bit).
constexpr int64_t kMostReadBytes = int64_t{1} << 30;

// The history rows of a run: the oldest scan every board holds, and no more than the
// settings' pre_trigger asks for.
int64_t HistoryRows(const Settings& s, const std::vector<int64_t>& held) {
  // The board with the least history sets the count, since a row needs a scan from every board.
  // With 500 and 480 scans held and a pre_trigger_scans of 100, the result is 100; with 0, which
  // sets no limit, it is 480.
  int64_t rows = held.empty() ? 0 : *std::min_element(held.begin(), held.end());
  if (s.pre_trigger_scans > 0) rows = std::min(rows, s.pre_trigger_scans);
  return rows;
}

}  // namespace

// Reads each board's history into vectors the layout owns, which settles trigger_row and rows
// before the caller has to provide memory for ReadSingleRun. *layout is written only on success.
bool PlanSingleRun(const std::vector<int>& ids, const Settings& s, int64_t post_scans,
                   SingleRunLayout* layout, Failure* failure) {
  SingleRunLayout l;
  l.ids = ids;
  l.channels = static_cast<int64_t>(s.channels.size());
  l.history.resize(ids.size());
  l.held.assign(ids.size(), 0);
  // The memory's words are shared by the channels, and the division drops a partial scan: 1000
  // words for 3 channels would give 333 scans.
  const int64_t room =
      l.channels > 0 ? s.pre_trigger_memory_code * kMemoryStepWords / l.channels : 0;
  // A memory code of 0 skips the reads, so held stays 0 for each board and the rows begin at the
  // trigger.
  for (size_t b = 0; b < ids.size() && s.pre_trigger_memory_code != 0; ++b) {
    l.history[b].resize(static_cast<size_t>(room * l.channels));
    const int32_t got = Quenlix_Read_PriTrig_Buff(ids[b], static_cast<int32_t>(room),
                                                  reinterpret_cast<int16_t*>(l.history[b].data()),
                                                  static_cast<int32_t>(l.history[b].size() * 2));
    if (got < 0) {
      *failure = Failure{"Quenlix_Read_PriTrig_Buff", ids[b], got, {}};
      return false;
    }
    l.held[b] = got;
  }
  // Boards can hold different amounts of history; rows start where every board has one.
  l.trigger_row = HistoryRows(s, l.held);
  l.rows = l.trigger_row + post_scans;
  *layout = std::move(l);
  return true;
}

// Takes the layout PlanSingleRun filled. dest holds one pointer per board, in the order of l.ids,
// each with room for l.rows * l.channels samples.
bool ReadSingleRun(const SingleRunLayout& l, const std::vector<uint16_t*>& dest, Failure* failure) {
  const int64_t post = l.rows - l.trigger_row;
  for (size_t b = 0; b < l.ids.size(); ++b) {
    // Drops the oldest scans a board holds beyond the common history. With 500 held and a
    // trigger_row of 480, scans 20 to 499 become rows 0 to 479, so the trigger falls on row 480
    // for every board.
    const int64_t skip = l.held[b] - l.trigger_row;
    std::copy(l.history[b].begin() + skip * l.channels,
              l.history[b].begin() + l.held[b] * l.channels, dest[b]);
    const int32_t rc =
        Quenlix_Read_DllData(l.ids[b], static_cast<int32_t>(post), 0,
                             reinterpret_cast<int16_t*>(dest[b] + l.trigger_row * l.channels),
                             static_cast<int32_t>(post * l.channels * 2));
    if (rc != QX_SUCCESS) {
      *failure = Failure{"Quenlix_Read_DllData", l.ids[b], rc, {}};
      return false;
    }
  }
  return true;
}

// An upper bound known before any history is read. It leaves pre_trigger_scans out because
// ReadSingleRunInto reads the whole history first and trims it afterwards.
int64_t SingleRunMaxRows(const Settings& s, int64_t post_scans) {
  const auto channels = static_cast<int64_t>(s.channels.size());
  return (channels > 0 ? s.pre_trigger_memory_code * kMemoryStepWords / channels : 0) + post_scans;
}

// Does the work of PlanSingleRun and ReadSingleRun in one buffer, leaving layout->history empty.
// memory must hold SingleRunMaxRows rows for each board; on success board b's rows start at b *
// rows * channels, with no space between boards.
bool ReadSingleRunInto(const std::vector<int>& ids, const Settings& s, int64_t post_scans,
                       uint16_t* memory, SingleRunLayout* layout, Failure* failure) {
  SingleRunLayout l;
  l.ids = ids;
  l.channels = static_cast<int64_t>(s.channels.size());
  l.held.assign(ids.size(), 0);
  const int64_t c = l.channels;
  const int64_t room = SingleRunMaxRows(s, post_scans) - post_scans;
  // Each board's history first goes to the start of a region of the most rows it can need.
  const int64_t region = (room + post_scans) * c;
  for (size_t b = 0; b < ids.size() && s.pre_trigger_memory_code != 0; ++b) {
    const int32_t got = Quenlix_Read_PriTrig_Buff(ids[b], static_cast<int32_t>(room),
                                                  reinterpret_cast<int16_t*>(memory + b * region),
                                                  static_cast<int32_t>(room * c * 2));
    if (got < 0) {
      *failure = Failure{"Quenlix_Read_PriTrig_Buff", ids[b], got, {}};
      return false;
    }
    l.held[b] = got;
  }
  l.trigger_row = HistoryRows(s, l.held);
  l.rows = l.trigger_row + post_scans;
  // Boards must be taken in ascending order. With room for 40 history scans, 60 post-trigger scans
  // and 40 and 30 held, regions are 100 rows apart but each board ends up with 90: board 0 fills
  // rows 0 to 89, and board 1's history moves from row 100 to row 90.
  for (size_t b = 0; b < ids.size(); ++b) {
    // Board b's rows end before board b + 1's region begins: moving them, and reading its
    // post-trigger scans behind them, leaves the histories still to move as they are.
    uint16_t* const rows = memory + b * l.rows * c;
    const uint16_t* const history = memory + b * region + (l.held[b] - l.trigger_row) * c;
    // Source and destination can overlap when the shift is shorter than the history, hence
    // memmove.
    if (history != rows) std::memmove(rows, history, l.trigger_row * c * 2);
    // In pieces whose byte counts the library's 32-bit arguments hold.
    const int64_t piece = std::max<int64_t>(1, kMostReadBytes / std::max<int64_t>(1, c * 2));
    // The done == 0 test makes one call of zero scans when post_scans is 0. With 4 channels a scan
    // takes 8 bytes, so a piece is 134,217,728 scans.
    for (int64_t done = 0; done < post_scans || done == 0; done += piece) {
      const int64_t n = std::min(piece, post_scans - done);
      const int32_t rc =
          Quenlix_Read_DllData(ids[b], static_cast<int32_t>(n), static_cast<int32_t>(done),
                               reinterpret_cast<int16_t*>(rows + (l.trigger_row + done) * c),
                               static_cast<int32_t>(n * c * 2));
      if (rc != QX_SUCCESS) {
        *failure = Failure{"Quenlix_Read_DllData", ids[b], rc, {}};
        return false;
      }
    }
  }
  *layout = std::move(l);
  return true;
}

// Polls the boards on the calling thread and hands scans to sink as soon as every board has them.
// When sink returns false, *failure is left as it is, so the sink has to report its own reason.
bool ReadSingleRunAsItGoes(Boards& boards, const std::vector<int>& ids, const Settings& s,
                           int64_t scans, int64_t block_rows, double timeout_s,
                           const std::function<bool()>& keep_going,
                           const std::function<void(int64_t)>& progress,
                           const std::function<bool(const Block&)>& sink, Failure* failure,
                           const Placement& place) {
  using Clock = std::chrono::steady_clock;
  // Keeps the modulo in the read loop from dividing by zero.
  block_rows = std::max<int64_t>(block_rows, 1);
  const auto channels = static_cast<int64_t>(s.channels.size());
  std::vector<SampleBuffer> staging;
  std::vector<uint16_t*> dest;
  Block block;
  for (size_t b = 0; b < ids.size() && !place; ++b) {
    staging.emplace_back(static_cast<size_t>(block_rows * channels));
    if (staging.back().data() == nullptr) {
      *failure = Failure{"allocation", -1, 0, "out of memory for the read-out"};
      return false;
    }
    dest.push_back(staging.back().data());
  }
  const auto start = Clock::now();
  int64_t read = 0;
  bool finished = false;
  bool idle = false;
  // Goes on after the last scan is read until the boards are idle, so success also means that the
  // run has ended.
  while (read < scans || !idle) {
    if (!finished && !boards.PollEvents(5, &finished, failure)) return false;
    if (finished && !idle) {
      // Board 0 reports the end once every board's last word has arrived.
      if (!boards.AwaitIdle(failure)) return false;
      idle = true;
    }
    if (keep_going && !keep_going()) {
      *failure = Failure{"sampling", -1, 0, "interrupted"};
      return false;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // A timeout of 0 or less means no limit, and once the end is reported the limit no longer
    // applies.
    if (!finished && timeout_s > 0 && elapsed > timeout_s) {
      *failure = Failure{"sampling", -1, 0,
                         "the run did not end within " + std::to_string(timeout_s) +
                             " s (is the trigger reached?)"};
      return false;
    }
    // A block needs rows from all boards, so the slowest one decides: counts of 1200 and 1000 make
    // 1000 available.
    int64_t available = scans;
    for (const int id : ids) available = std::min(available, boards.ScansSoFar(id));
    if (progress && !ids.empty()) progress(available);
    while (read < available) {
      // Up to the next multiple of block_rows.
      const int64_t n = std::min(available - read, block_rows - read % block_rows);
      if (place) {
        dest = place(n);
        // A list without one pointer per board, such as an empty one, counts as a failed
        // allocation.
        if (dest.size() != ids.size()) {
          *failure = Failure{"allocation", -1, 0, "out of memory for a block of the read-out"};
          return false;
        }
      }
      for (size_t b = 0; b < ids.size(); ++b) {
        const int32_t rc = Quenlix_Read_DllData(
            ids[b], static_cast<int32_t>(n), static_cast<int32_t>(read),
            reinterpret_cast<int16_t*>(dest[b]), static_cast<int32_t>(n * channels * 2));
        if (rc != QX_SUCCESS) {
          *failure = Failure{"Quenlix_Read_DllData", ids[b], rc, {}};
          return false;
        }
      }
      block.first_scan = read;
      block.rows = n;
      // Only pointers are passed on. Staging buffers are refilled for the next block, so the sink
      // must be done with them when it returns.
      block.data.assign(dest.begin(), dest.end());
      if (!sink(block)) return false;
      read += n;
    }
    // The counts were taken after the boards went idle, so no more scans will come; without this
    // check the loop would never end.
    if (idle && read < scans) {
      *failure = Failure{"sampling", -1, 0, "the run ended short of its scans"};
      return false;
    }
  }
  return true;
}

}  // namespace qxa
