// The acquisition layer over the library's 42 exports: the settings with the console's
// defaults, checked and sent in the console's order (quenlix_settings.h); a single run read
// out with its pre-trigger history; a ring stream read behind the boards' write positions that
// counts every scan overwritten before it could be read; failures that say which step, board
// and code. quenlix-acq, the Python package, the console, the tests and the benchmarks go
// through it.
//
// Threads: a Boards and what is made from it belong to one thread at a time. Board events
// arrive on the library's threads and are queued; PollEvents takes them on the caller's. The
// library serves one set of boards per process: one Boards at a time may hold them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quenlix.h"
#include "quenlix_settings.h"
#include "qx/protocol.h"
#include "qx_event_queue.h"

namespace qxa {

// Memory for samples that is written once from end to end: mapped with huge pages where the
// kernel offers them, so that filling it takes one page fault per 2 MiB instead of per 4 KiB.
// Its contents start undefined.
class SampleBuffer {
 public:
  SampleBuffer() = default;
  explicit SampleBuffer(size_t words);  // empty (data() null) when the memory is not there
  ~SampleBuffer();
  // Takes the memory of `other`, which is left empty.
  SampleBuffer(SampleBuffer&& other) noexcept { *this = std::move(other); }
  // Frees this buffer's memory and takes that of `other`, which is left empty.
  SampleBuffer& operator=(SampleBuffer&& other) noexcept;
  uint16_t* data() const { return data_; }  // the words; null when empty
  size_t size() const { return words_; }    // the number of words

 private:
  uint16_t* data_ = nullptr;
  size_t words_ = 0;
  size_t mapped_ = 0;
};

// A failed step: what was called, on which board, and its result code.
struct Failure {
  std::string step;    // "Quenlix_Set_Clock", "sampling", ...
  int board = -1;      // -1: not one board's step
  int32_t code = 0;    // library result code (or event code for "sampling"), 0 when none
  std::string detail;  // words for a failure that has no code, or more about one that has

  // "Quenlix_Set_Clock failed: -27 (interval too short or out of range)" and the like.
  std::string Describe() const;
};

// A list of channels 0..n-1, the scan order of the first n channels.
std::vector<int> FirstChannels(int n);

// Words of one board's run the library can deliver: its reads take byte counts of 32 bits.
inline constexpr int64_t kMaxRunWords = INT32_MAX / 2;

// Why a run of `scans` scans per board with the settings `s` (a ring of `scans` scans when
// s.ring) cannot be asked for: empty when it can. The count must be 1 or more, a ring must hold
// at least 4 transfer blocks, and a board's run at most kMaxRunWords words. The words name no
// argument: front ends put their own name before them ("--scans: ...", "scans: ...").
// `shown`: the count as the caller was given it, when it was beyond 64 bits and `scans` is its
// nearest int64 (the words then name it as given); empty: `scans` itself. A single run is
// held whole: one whose `boards` boards (their history and scans) need more than
// `memory_bytes` (-1: this machine's memory, PhysicalMemoryBytes) is refused with what it
// needs and that --ring writes a run of any length in bounded memory. Front ends that do not
// know the boards yet give 1; the boards' start checks the run again with their count.
std::string ScanCountProblem(const Settings& s, int64_t scans, std::string_view shown = {},
                             int64_t memory_bytes = -1, int64_t boards = 1);

// This machine's physical memory in bytes; 0 when it cannot be told.
int64_t PhysicalMemoryBytes();

// How waiting for boards to go idle ended.
struct IdleWait {
  int32_t failure = 0;    // the first failing Quenlix_Get_Status result, 0 if none
  int failed_board = -1;  // the board it failed on
  int busy_board = -1;    // a board still busy when the time ran out, -1 if none
  bool idle() const { return failure == 0 && busy_board < 0; }  // every board went idle
};

// Asks Quenlix_Get_Status of every board of `ids` every millisecond until none is busy, for at
// most `limit`. A board whose status read fails will not become idle: it is waited for no
// more, the others still are, and the first such failure is kept.
IdleWait AwaitBoardsIdle(const std::vector<int>& ids, std::chrono::milliseconds limit);

// The wait a run's end allows its boards to go idle.
inline constexpr std::chrono::seconds kIdleWaitLimit{10};

// What the current device list reported about its entries: those skipped, and those whose board
// the library leaves out (a board ID above 15), one line each (QxSim_ListNote's words). Front
// ends show them beside the boards found; empty when every entry gave a board.
std::vector<std::string> DeviceListNotes();

// The boards of one open, started, with their events. Opening fails with the device list's
// notes in its detail when they may explain why no usable board was found. Closing (or destroying)
// stops sampling and the driver and closes the boards, whatever state they are in.
class Boards {
 public:
  Boards() = default;
  ~Boards() { Close(); }
  Boards(const Boards&) = delete;
  Boards& operator=(const Boards&) = delete;

  // Detects and opens the boards, reads their serial numbers and starts the driver. False with
  // `failure` set when no board is found, a step fails (the boards are then closed again), or
  // another Boards of the process holds the boards (step "open": close that one first).
  bool Open(Failure* failure);
  void Close();
  // Whether a Boards of this process holds the boards now.
  static bool Held();

  // Board IDs found, in the library's order, and their serial numbers.
  const std::vector<int>& ids() const { return ids_; }
  const std::vector<std::string>& serials() const { return serials_; }
  // Firmware versions, in the order of ids(); -1 where it could not be read.
  const std::vector<int32_t>& firmware() const { return firmware_; }

  // ApplySettings to every board found; on success they are kept for StartSampling.
  bool Apply(const Settings& s, Failure* failure);
  // Starts sampling `scans` scans per board (the ring length in ring mode) with the settings
  // last applied. Events a previous run left queued are taken first (given to the observer,
  // never taken for this run's), once its boards are idle. A count ScanCountProblem refuses
  // fails as step "scans"; memory the library could not allocate fails with the sizes asked
  // for. A board whose worker a failure took out of service (the library then refuses to
  // start) makes it open the boards again by itself: the same boards (IDs and serial numbers)
  // must be found, the settings are sent again and the start is tried once more; other boards
  // found fail as step "reopen", and the Boards is then closed.
  bool StartSampling(int64_t scans, Failure* failure);

  // Takes the queued board events, waiting up to `wait_ms` for the first. `finished` is set by
  // board 0's end of run; a lost board, a board error or a run with no data fail. Every event
  // is also passed to the observer, if one is set.
  bool PollEvents(int wait_ms, bool* finished, Failure* failure);
  // Sets the function PollEvents passes every event to (empty: none).
  void SetEventObserver(std::function<void(const QxEvent&)> observer) {
    observer_ = std::move(observer);
  }

  // Waits, bounded, until every board is idle.
  bool AwaitIdle(Failure* failure);
  // Scans board `id` has transferred so far (0 when it cannot be told).
  int64_t ScansSoFar(int id) const;
  // Ring wraps of board `id` counted from its wrap events.
  int64_t Wraps(int id) const { return hook_.wraps[id & 15].load(std::memory_order_acquire); }

 private:
  // Forwards every event to the queue and counts the wraps on the way.
  struct EventHook {
    QxEventQueue* queue = nullptr;
    QxWindow forward{};
    std::array<std::atomic<int64_t>, 16> wraps{};
    static void Post(void* context, uint32_t message, uintptr_t wparam, intptr_t lparam);
  };

  // Takes the boards from the library: open, identify, start the driver.
  bool OpenDriver(Failure* failure);
  // Closes the library's boards and opens the same ones again, with the settings.
  bool Reopen(Failure* failure);
  // Waits for the boards of the previous run to go idle and takes its queued events.
  void SettlePreviousRun();
  bool StartOnce(int64_t scans, int32_t* rc);

  bool holds_ = false;  // this Boards holds the process's boards
  bool opened_ = false;
  bool started_ = false;
  bool applied_ = false;  // settings_ were sent and no run has used them yet
  bool have_settings_ = false;
  bool run_started_ = false;  // a run was started whose queued events may be left
  bool reopening_ = false;    // Reopen is sending the settings again
  Settings settings_;
  std::vector<int> ids_;
  std::vector<std::string> serials_;
  std::vector<int32_t> firmware_;
  EventHook hook_;
  std::function<void(const QxEvent&)> observer_;
};

// Waits for the end of a single run, then for idle boards. `keep_going` is asked between
// waits (false abandons the run: "interrupted"); `timeout_s` > 0 bounds the wait; `progress`
// is told board 0's scans so far.
bool AwaitSingleRun(Boards& boards, double timeout_s, const std::function<bool()>& keep_going,
                    const std::function<void(int64_t)>& progress, Failure* failure);

// The layout of a finished single run of `ids`: rows of pre-trigger history every board holds
// (the trigger row), then `post_scans` rows after it.
struct SingleRunLayout {
  std::vector<int> ids;                        // the boards, in the order of the data
  int64_t channels = 0;                        // channels of a row
  int64_t trigger_row = 0;                     // rows before the trigger scan
  int64_t rows = 0;                            // trigger_row + post_scans
  std::vector<std::vector<uint16_t>> history;  // per board: its held history, oldest first
  std::vector<int64_t> held;                   // per board: scans of history it holds
};

// Reads the pre-trigger history of every board of `ids` (pre-trigger runs only) and lays the
// run out: the history rows are the newest scans every board holds, at most s.pre_trigger_scans
// of them when that is above 0.
bool PlanSingleRun(const std::vector<int>& ids, const Settings& s, int64_t post_scans,
                   SingleRunLayout* layout, Failure* failure);
// Reads the run into `dest`: per board, rows x channels words. The post-trigger scans go
// straight from the library into it; the history is copied from the layout.
bool ReadSingleRun(const SingleRunLayout& layout, const std::vector<uint16_t*>& dest,
                   Failure* failure);

// The most rows a single run of `post_scans` scans after its trigger scan can have with the
// settings `s`: the scans of history a board's pre-trigger memory holds, plus post_scans.
int64_t SingleRunMaxRows(const Settings& s, int64_t post_scans);

// PlanSingleRun and ReadSingleRun in one, with every word copied once out of the library:
// reads the finished single run of `ids` into `memory`, room for ids.size() x
// SingleRunMaxRows(s, post_scans) x channels words. Each board's history goes straight into
// `memory`, its post-trigger scans behind it. On success the run is at the start of `memory`,
// board after board, layout->rows x channels words each; layout->history is left empty. Rows
// start at the oldest scan every board holds, as with PlanSingleRun. When the boards hold
// less history than their memory takes, the histories of the boards after the first are
// moved (memmove) to close up the room left over. Fails as PlanSingleRun and ReadSingleRun
// do; `memory` is then unspecified.
bool ReadSingleRunInto(const std::vector<int>& ids, const Settings& s, int64_t post_scans,
                       uint16_t* memory, SingleRunLayout* layout, Failure* failure);

struct Block;

// Where a reader puts the next `rows` rows of every board it reads: per board (in the order of
// its ids), room for rows x channels words in the caller's memory; an empty vector (or one
// of another length) when there is none: the read then fails as step "allocation". It may be
// asked again for the same rows (when a copy has to be made again): the last answer is the
// one filled. It is asked for 0 rows too (a block that only tells lost scans).
using Placement = std::function<std::vector<uint16_t*>(int64_t rows)>;

// Reads a started single run without pre-trigger history while it goes, behind the scans the
// boards have transferred, and hands it to `sink` in blocks of at most `block_rows` rows, in
// order (first_scan counts from the trigger scan). A block never crosses a multiple of
// `block_rows` scans: a writer whose chunks are `block_rows` rows gets whole chunks, or the
// pieces of one. With `place`, each block is copied straight from the library into the memory
// it gives and block.data points there: that copy is the only one. Without, it goes into
// memory of the reader's own, one block per board (out of memory fails as "allocation"),
// valid during the call of `sink`; either way the caller's memory holds a block per board,
// not a second copy of the run. `sink` returns false to stop (its failure is its own to
// report); `keep_going`, `timeout_s` and `progress` are as for AwaitSingleRun. Ends when
// every scan was handed over and the boards are idle.
bool ReadSingleRunAsItGoes(Boards& boards, const std::vector<int>& ids, const Settings& s,
                           int64_t scans, int64_t block_rows, double timeout_s,
                           const std::function<bool()>& keep_going,
                           const std::function<void(int64_t)>& progress,
                           const std::function<bool(const Block&)>& sink, Failure* failure,
                           const Placement& place = {});

// A block of a run read while it goes: `rows` scans of every board, in order.
struct Block {
  int64_t first_scan = 0;  // scan number of the first row, counted from the start
  int64_t rows = 0;        // scans of every board in the block
  int64_t lost_scans = 0;  // ring: overwritten between the previous block and this one
  // Per board: rows x channels words, in the memory the Placement gave, or else in the
  // reader's own (valid until the next block).
  std::vector<const uint16_t*> data;
};

// Reads a ring run behind the boards' write positions. Scans overwritten before they could
// be read are skipped and counted in the next block's lost_scans, never silently; scans lost
// at the very end come in a last block of no rows.
class RingStream {
 public:
  // Where Next puts a block (qxa::Placement): asked again for the same block when a copy the
  // boards overtook is made again.
  using Placement = qxa::Placement;

  // `ids` whose data is read; `ring_scans` is the ring length the run was started with (the
  // run may be started after the stream is made: nothing is allocated here).
  RingStream(Boards& boards, std::vector<int> ids, const Settings& s, int64_t ring_scans);

  // The next block, if one can be read now. `*got` is false when nothing new is there (yet).
  // After Finish, false `*got` means the stream has ended. With `place`, the rows are copied
  // straight from the library into the caller's memory (the only copy) and block->data points
  // there; without, into the stream's own staging (a quarter of the ring per board, allocated
  // at the first block; out of memory fails as "allocation").
  bool Next(Block* block, bool* got, Failure* failure, const Placement& place = {});
  // Ends every block before a multiple of `rows` rows handed out (lost scans not counted)
  // that it would cross: a writer whose memory is cut every `rows` rows (HDF5 chunks) takes
  // each block into one piece. 0, the default: blocks as long as can be read.
  void AlignBlocks(int64_t rows) { align_ = rows; }
  // Stops the loop, waits for the boards to go idle; Next then drains what is left.
  bool Finish(Failure* failure);
  // Scans lost so far.
  int64_t lost_scans() const { return lost_total_; }
  bool finished() const { return finished_; }

 private:
  struct RingBoard {
    int id = 0;
    int64_t written = 0;  // scans the board has written into the ring since the start
    SampleBuffer staging;
    uint16_t* dest = nullptr;  // where the block being read goes
  };
  bool UpdateWritten(RingBoard& r, bool* settled, Failure* failure);
  bool UpdateAll(bool* settled, Failure* failure);
  int64_t OldestSafe() const;
  bool CopyFromRing(RingBoard& r, int64_t from, int64_t n, Failure* failure);
  // Points every board's dest at room for `rows` rows: the caller's, or the staging.
  bool PlaceRows(int64_t rows, const Placement& place, Failure* failure);
  // Hands out `rows` rows read to the boards' dest, from the read position, with the lost
  // scans pending.
  void EmitBlock(Block* block, int64_t rows, bool* got);

  Boards& boards_;
  std::vector<RingBoard> ring_;
  int64_t lap_ = 0;
  int64_t block_scans_ = 0;
  int64_t channels_ = 0;
  int64_t read_ = 0;
  int64_t lost_pending_ = 0;
  int64_t lost_total_ = 0;
  int64_t align_ = 0;
  int64_t handed_ = 0;  // rows handed out in blocks
  bool finished_ = false;
};

// The newest scans of one board while its run goes, for a live picture: read from the library's
// host buffer behind the scans already transferred, without a request to any board. Keeps a
// window of the newest scans, reading only what arrived since the last refresh. In a ring, scans
// the board overwrote before they could be read are skipped and counted.
class LiveWindow {
 public:
  // `id`: the board read; `channels`: samples per scan; `run_scans`: the scan count the run was
  // started with (the ring length in ring mode); `block_scans`: scans of one transfer block (in a
  // ring, the block being written may already cover the ring from the write position on).
  // `from_now`: the window follows a run already going (a board chosen mid-run): the scans
  // transferred before its first refresh were never its to read, and count as neither read
  // nor skipped.
  LiveWindow(int id, int64_t channels, int64_t run_scans, bool ring, int64_t block_scans,
             bool from_now = false);

  // Reads what the board transferred since the last call and keeps the newest `span` scans (at
  // least 1). Single run: the transferred count is found by asking Quenlix_Read_DllData for no
  // scans at a start (it refuses a start past the scans received), which never sends a request.
  // Ring: from Quenlix_Get_Status's write position and `wraps`, the board's wrap events counted
  // since the start as they are posted (asked before and after the status read); call it only
  // while the board samples, as the status read of an idle board is a request. In a ring, the
  // window holds only scans behind the write position that the block being written cannot
  // reach (in a ring no longer than a block, those of the current lap), and starts again when
  // a wrap may still be pending. `*moved` tells whether the window changed. False with
  // `failure` when a call fails.
  bool Refresh(int64_t span, const std::function<int64_t()>& wraps, bool* moved, Failure* failure);

  const uint16_t* data() const { return buffer_.data() + begin_ * channels_; }  // oldest first
  int64_t rows() const { return rows_; }               // scans in the window
  int64_t first_scan() const { return end_ - rows_; }  // scan number of the first row
  int64_t written() const { return written_; }         // scans transferred since the start
  int64_t skipped() const { return skipped_; }  // scans overwritten before they could be read
  int id() const { return id_; }                // the board's ID

 private:
  bool UpdateWritten(const std::function<int64_t()>& wraps, bool* settled, Failure* failure);
  int64_t Oldest() const;
  // Appends scans [from, from + n) to the window of `span` scans.
  bool Append(int64_t from, int64_t n, int64_t span, Failure* failure);

  int id_;
  int64_t channels_;
  int64_t lap_;
  bool ring_;
  int64_t block_scans_;
  int64_t written_ = 0;
  int64_t position_ = 0;  // the ring's write position, as last read (the ring's end included)
  int64_t end_ = 0;       // one past the newest scan in the window
  int64_t rows_ = 0;
  int64_t begin_ = 0;  // row of buffer_ where the window starts
  int64_t skipped_ = 0;
  int64_t accounted_ = 0;  // scans read or counted as skipped: the next skip counts from here
  bool from_now_;          // until the first refresh that finds scans
  std::vector<uint16_t> buffer_;
};

}  // namespace qxa
