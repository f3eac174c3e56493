// The acquisition layer over the library's 42 exports: the settings with the console's
// defaults, sent in the console's order; a single run read out with its pre-trigger history; a
// ring stream read behind the boards' write positions that counts every scan overwritten
// before it could be read; failures that say which step, board and code. quenlix-acq, the
// Python package, the tests and the benchmarks acquire through it.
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
#include "qx/protocol.h"
#include "qx_event_queue.h"

namespace qxa {

// The eleven trigger kinds: name, trigger source and type as the library takes them.
struct TriggerKind {
  const char* name;
  int source;
  int type;
};
inline constexpr TriggerKind kTriggerKinds[11] = {
    {"soft", 0, 0},  {"level+", 1, 3},    {"level-", 1, 2},   {"rise", 1, 1},
    {"fall", 1, 0},  {"out-range", 1, 4}, {"in-range", 1, 5}, {"dual+", 1, 7},
    {"dual-", 1, 6}, {"ext-rise", 2, 1},  {"ext-fall", 2, 0}};

// Words of pre-trigger memory per memory code step.
inline constexpr int64_t kMemoryStepWords = qx::protocol::kMemoryStepWords;

// What is sent to the boards. The defaults are the console's: 16 channels in order, ±10.24 V,
// single-ended, straight binary, software trigger with levels 100 and 155, no pre-trigger
// memory, internal 20 MHz clock, 64 µs, scan interval 4 µs, transfer size 13, single run.
struct Settings {
  std::vector<int> channels{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};  // scan order
  int range = 0;        // 0 ±10.24 V, 1 ±5.12 V, 2 ±2.56 V, 3 ±1.28 V
  int input_mode = 0;   // 0 single-ended, 1 differential
  int ad_code = 0;      // 0 straight binary, 1 two's complement
  int trigger = 0;      // index into kTriggerKinds
  int level_low = 100;  // trigger levels, 0..255
  int level_high = 155;
  int memory_code = 0;     // pre-trigger memory x kMemoryStepWords; nonzero: pre-trigger mode
  int clock_source = 0;    // 0 internal 20 MHz, 1 internal 16.384 MHz, 2 external falling, 3 rising
  int64_t period_us = 64;  // sampling period; with an external clock 0 means one clock period
  int64_t ext_freq_hz = 0;  // external clock frequency
  int64_t ext_divider = 0;  // nonzero: external clock divided by this instead of a period
  int scan_interval_us = 4;
  int transfer_code = 13;
  int event_mask = -1;  // -1: 0x0F on board 0 and 0x06 on the others, as the console sets
  bool ring = false;    // ring (loop) sampling; wrap events are then always asked for
};

// The input range in volts (full scale of one sign) of a range code; 0 for a code out of 0-3.
// The scaling of codes to volts is ScalingOf (quenlix_run.h).
double RangeVolts(int range);

// The sampling period in seconds that the settings give the board.
double EffectivePeriodSeconds(const Settings& s);

// Memory for samples that is written once from end to end: mapped with huge pages where the
// kernel offers them, so that filling it takes one page fault per 2 MiB instead of per 4 KiB.
// Its contents start undefined.
class SampleBuffer {
 public:
  SampleBuffer() = default;
  explicit SampleBuffer(size_t words);  // empty (data() null) when the memory is not there
  ~SampleBuffer();
  SampleBuffer(SampleBuffer&& other) noexcept { *this = std::move(other); }
  SampleBuffer& operator=(SampleBuffer&& other) noexcept;
  uint16_t* data() const { return data_; }
  size_t size() const { return words_; }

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

// Sends `s` to the open boards `ids` in the console's order: trigger, scan list per board,
// clock, scan clock, input mode per board, transfer size, memory per board, loop, event masks,
// and the service-request polarity when board 0's mask asks for the service request. Every
// open board must be given the settings: the library starts only boards whose settings are
// complete.
bool ApplySettings(const std::vector<int>& ids, const Settings& s, Failure* failure);

// A list of channels 0..n-1, the scan order of the first n channels.
std::vector<int> FirstChannels(int n);

// Words of one board's run the library can deliver: its reads take byte counts of 32 bits.
inline constexpr int64_t kMaxRunWords = INT32_MAX / 2;

// Why a run of `scans` scans per board with the settings `s` (a ring of `scans` scans when
// s.ring) cannot be asked for: empty when it can. The count must be 1 or more, a ring must hold
// at least 4 transfer blocks, and a board's run at most kMaxRunWords words. The words name no
// argument: front ends put their own name before them ("--scans: ...", "scans: ...").
std::string ScanCountProblem(const Settings& s, int64_t scans);

// The boards of one open, started, with their events. Closing (or destroying) stops sampling
// and the driver and closes the boards, whatever state they are in.
// How waiting for boards to go idle ended.
struct IdleWait {
  int32_t failure = 0;    // the first failing Quenlix_Get_Status result, 0 if none
  int failed_board = -1;  // the board it failed on
  int busy_board = -1;    // a board still busy when the time ran out, -1 if none
  bool idle() const { return failure == 0 && busy_board < 0; }
};

// Asks Quenlix_Get_Status of every board of `ids` every millisecond until none is busy, for at
// most `limit`. A board whose status read fails will not become idle: it is waited for no
// more, the others still are, and the first such failure is kept.
IdleWait AwaitBoardsIdle(const std::vector<int>& ids, std::chrono::milliseconds limit);

// The wait a run's end allows its boards to go idle.
inline constexpr std::chrono::seconds kIdleWaitLimit{10};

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
  std::vector<int> ids;
  int64_t channels = 0;
  int64_t trigger_row = 0;                     // rows before the trigger scan
  int64_t rows = 0;                            // trigger_row + post_scans
  std::vector<std::vector<uint16_t>> history;  // per board: its held history, oldest first
  std::vector<int64_t> held;                   // per board: scans of history it holds
};

// Reads the pre-trigger history of every board of `ids` (pre-trigger runs only) and lays the
// run out.
bool PlanSingleRun(const std::vector<int>& ids, const Settings& s, int64_t post_scans,
                   SingleRunLayout* layout, Failure* failure);
// Reads the run into `dest`: per board, rows x channels words. The post-trigger scans go
// straight from the library into it.
bool ReadSingleRun(const SingleRunLayout& layout, const std::vector<uint16_t*>& dest,
                   Failure* failure);

struct Block;

// Reads a started single run without pre-trigger history while it goes, behind the scans the
// boards have transferred, and hands it to `sink` in blocks of at most `block_rows` rows, in
// order (first_scan counts from the trigger scan; the data are valid during the call). The
// tool's own memory is then one block per board, not a second copy of the run. `sink` returns
// false to stop (its failure is its own to report); `keep_going`, `timeout_s` and `progress`
// are as for AwaitSingleRun. Ends when every scan was handed over and the boards are idle.
bool ReadSingleRunAsItGoes(Boards& boards, const std::vector<int>& ids, const Settings& s,
                           int64_t scans, int64_t block_rows, double timeout_s,
                           const std::function<bool()>& keep_going,
                           const std::function<void(int64_t)>& progress,
                           const std::function<bool(const Block&)>& sink, Failure* failure);

// A block of a ring stream: `rows` scans of every board, in order.
struct Block {
  int64_t first_scan = 0;  // scan number of the first row, counted from the start
  int64_t rows = 0;
  int64_t lost_scans = 0;             // overwritten between the previous block and this one
  std::vector<const uint16_t*> data;  // per board: rows x channels words, valid until Next
};

// Reads a ring run behind the boards' write positions. Scans overwritten before they could
// be read are skipped and counted in the next block's lost_scans, never silently; scans lost
// at the very end come in a last block of no rows.
class RingStream {
 public:
  // Where Next puts a block of `rows` rows: per board of the stream, room for rows x channels
  // words in the caller's memory, or an empty vector when there is none (Next then fails as
  // step "allocation"). It may be asked again for the same block (a copy the boards overtook is
  // made again): the last answer is the one filled.
  using Placement = std::function<std::vector<uint16_t*>(int64_t rows)>;

  // `ids` whose data is read; `ring_scans` is the ring length the run was started with (the
  // run may be started after the stream is made: nothing is allocated here).
  RingStream(Boards& boards, std::vector<int> ids, const Settings& s, int64_t ring_scans);

  // The next block, if one can be read now. `*got` is false when nothing new is there (yet).
  // After Finish, false `*got` means the stream has ended. With `place`, the rows are copied
  // straight into the caller's memory and block->data points there; without, into the
  // stream's own staging (allocated at the first block; out of memory fails as "allocation").
  bool Next(Block* block, bool* got, Failure* failure, const Placement& place = {});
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
  bool finished_ = false;
};

}  // namespace qxa
