// The transfer worker: one thread per started board. While a run lasts it polls its board,
// reads the words the board has into DataBuffer, posts the board's events, notices the end of
// the run and parks itself until the next start. Between cycles it dozes until its next block
// is due, so that a slow board is not polled thousands of times for each block, and a backlog
// that a poll has reported is read without polling again before each block: the bus carries
// one transfer at a time for every board, and a poll that tells nothing new costs the others.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "quenlix.h"
#include "sampling.h"
#include "transport.h"
#include "workers.h"

namespace qx {

namespace {

constexpr uint32_t kMaskTrigger = QX_EVENT_MASK_TRIGGER;
constexpr uint32_t kMaskProgress = QX_EVENT_MASK_PROGRESS;
constexpr uint32_t kMaskWrap = QX_EVENT_MASK_WRAP;
constexpr uint32_t kMaskService = QX_EVENT_MASK_SERVICE;
constexpr uint32_t kMaskStatusBit5 = QX_EVENT_MASK_STATUS_BIT5;

// Applications test the status bytes with the public names; they are the wire's bits.
static_assert(QX_STATUS0_RUNNING == protocol::kStatus0Running);
static_assert(QX_STATUS0_ERROR == protocol::kStatus0Error);
static_assert(QX_STATUS0_ERROR2 == protocol::kStatus0Error2);
static_assert(QX_STATUS0_FINISHED == protocol::kStatus0Finished);
static_assert(QX_STATUS1_TRIGGERED == protocol::kStatus1Triggered);
static_assert(QX_STATUS1_RING_WRAPPED == protocol::kStatus1WrapLatch);
static_assert(QX_STATUS1_MEMORY_WRAPPED == protocol::kStatus1MemoryWrapped);
static_assert(QX_STATUS1_BIT5 == protocol::kStatus1Bit5);

// A bulk read waits at least this long for its block, more for long blocks at slow clocks.
constexpr uint32_t kBulkTimeoutFloorMs = 10000;
// The pre-trigger memory is read in pieces of this size.
constexpr uint32_t kMemoryPieceBytes = 1 << 20;

// Between cycles. While the master waits for its trigger, or a board's clock rate is unknown,
// the board is polled at a modest fixed rate, so that the first data follow the trigger
// promptly. The other boards take their clock and trigger from the master as a rule: they wait
// at a slower rate, and are woken when the master's run starts and when the first worker sees a
// trigger; until then nothing they could poll for is due, so they poll no more often than the
// status caches need (kMaxRestUs). While data flow the worker
// dozes until its next block should be complete, never longer than kMaxRestUs (so the status
// caches stay as fresh as the monitor keeps them between runs) nor than half the time the
// board's FIFO takes to fill. The FIFO's size is not reported; kAssumedFifoWords is well below
// what the poll's count can report. A board whose run has ended waits for the others at the
// slowest rate: the last one to end wakes them. Stops, closes and EEPROM operations wake a
// dozing worker too.
constexpr uint32_t kWaitingPollUs = 2000;
constexpr uint32_t kMaxRestUs = 100000;
constexpr uint32_t kFollowerWaitingPollUs = kMaxRestUs;
constexpr double kAssumedFifoWords = 1 << 20;

using Clock = std::chrono::steady_clock;

// Set by the first worker whose poll shows its run triggered, which wakes the others; a start
// clears it. Each worker waking the others again at its own first sight of the trigger would
// have each woken worker poll again at once and move a few scans, many times over.
std::atomic<bool> trigger_announced{false};

// What one cycle ended with.
enum class Outcome {
  kContinue,    // go on: end-of-run check, yield, stop requests
  kParked,      // parked in the single-mode finish and resumed since
  kLost,        // a request failed
  kEepromBusy,  // an EEPROM operation found the worker polling
  kBoardError,  // the board reported an error bit
};

struct Worker {
  uint16_t id = 0;
  Slot slot = 0;
  bool trigger_latch = false;  // event 3 considered for this run
  bool event9_latch = false;   // event 9 posted; never cleared while the thread lives
  // Values of the last poll, and the words it reported that have not been moved since. The
  // end of a run is judged from a poll's own count only: a board may hold more than it can
  // report.
  bool polled = false;
  StatusReply poll{};
  Clock::time_point poll_time;
  uint32_t unmoved = 0;
  uint32_t moved = 0;  // words transferred this cycle
  int32_t error_event = 0;
};

int CountFlags(std::atomic<uint8_t> SlotStateRecord::*flag) {
  int n = 0;
  const int32_t count = Board.BoardCount;
  for (Slot slot = 0; slot < count && slot < kMaxBoards; ++slot) {
    n += (Board.SlotState[slot].*flag) ? 1 : 0;
  }
  return n;
}

// Clear a board's Running, respectively WorkerActive, flag. Workers whose own run has ended
// doze until every board's has: clearing the last flag (for WorkerActive, the last but the
// master's) wakes them. A flag found clear wakes nobody, or a worker that clears its own flag
// on every cycle while it waits for the others would wake itself and them at once, each time,
// and the waiting boards would crowd the bus with polls.
void ClearRunning(Slot slot) {
  if (Board.SlotState[slot].Running.exchange(0) == 0) return;
  if (CountFlags(&SlotStateRecord::Running) == 0) WakeEveryWorker();
}
void ClearActive(Slot slot) {
  if (Board.SlotState[slot].WorkerActive.exchange(0) == 0) return;
  if (CountFlags(&SlotStateRecord::WorkerActive) <= 1) WakeEveryWorker();
}

void Post(const Worker& w, int32_t code, bool with_id) {
  PostBoardEvent(with_id ? w.id : 0, code);
}

// Sampling period in microseconds, from the board's own internal clock or, for a board on an
// external clock, from the master's (board ID 0, in whichever slot the bus enumerated it); 0
// when both are on an external clock of unknown rate, or there is no master.
double KnownPeriodMicros(Slot slot) {
  auto internal = [](Slot s) {
    return protocol::DividerPeriodMicros(Board.ClockSource[s], Board.SampleDivider[s]);
  };
  double period = internal(slot);
  Slot master = 0;
  if (period == 0 && FindBoardSlot(0, &master) == QX_SUCCESS && master != slot) {
    period = internal(master);
  }
  return period;
}

// The period for time-outs: an unknown external clock is assumed to run at 1 kHz.
double PeriodMicros(Slot slot) {
  const double period = KnownPeriodMicros(slot);
  return period > 0 ? period : 1000;
}

// Time-out of a bulk read of `words`: a generous floor plus twice the time the board needs to
// sample them.
uint32_t BulkTimeoutMs(Slot slot, uint32_t words) {
  const double scans = static_cast<double>(words) / Board.ChannelCount[slot];
  const double ms = kBulkTimeoutFloorMs + 2 * scans * PeriodMicros(slot) / 1000;
  return ms > 3.6e6 ? 3600000u : static_cast<uint32_t>(ms);
}

// Bus fairness: a worker more than two turns ahead of the average lets the others go first.
// True if this worker should yield before its cycle.
bool TakeTurn(Slot slot) {
  if (Board.BoardCount <= 1) return false;
  std::lock_guard lock(*Board.TransportLock);
  const uint32_t running = static_cast<uint32_t>(CountFlags(&SlotStateRecord::Running));
  if (running > 1) {
    uint32_t sum = 0;
    for (Slot s = 0; s < Board.BoardCount; ++s) sum += Board.TransferTurns[s];
    if (Board.TransferTurns[slot] * running > sum + 2 * running) return true;
    ++Board.TransferTurns[slot];
    return false;
  }
  return running == 1 && !Board.SlotState[slot].Running;
}

// Reads `bytes` announced bytes of the pre-trigger memory into MemoryImage, in pieces: one
// transfer of up to 14 MiB could pass the kernel's limit on USB buffer memory, which all
// programs share. False if a piece failed or came short.
bool ReadMemoryImage(Slot slot, uint64_t bytes) {
  auto* image = reinterpret_cast<uint8_t*>(Board.MemoryImage[slot]);
  for (uint64_t done = 0; done < bytes;) {
    const auto piece = static_cast<uint32_t>(std::min<uint64_t>(bytes - done, kMemoryPieceBytes));
    const uint32_t words = BulkRead(Board.DeviceHandle[slot], protocol::kBulkEndpoint, image + done,
                                    piece, BulkTimeoutMs(slot, 0));
    if (words * 2 != piece) return false;
    done += piece;
  }
  return true;
}

// Announces a block of `words` and reads it into DataBuffer at word `offset`. The words read,
// 0 on failure.
uint32_t ReadBlock(Slot slot, uint32_t offset, uint32_t words) {
  uint8_t* page = Board.PollPage[slot];
  std::memset(page, 0, 4);
  for (int i = 0; i < 4; ++i) page[i] = static_cast<uint8_t>(words >> (8 * i));
  if (!VendorOut(Board.DeviceHandle[slot], protocol::kRequestAnnounceBlock, 0, 0, 4, page))
    return 0;
  return BulkRead(Board.DeviceHandle[slot], protocol::kBulkEndpoint,
                  Board.DataBuffer[slot] + offset, words * 2, BulkTimeoutMs(slot, words));
}

// Words to move this cycle.
uint32_t WordsToMove(Slot slot, uint32_t available) {
  const uint32_t total = Board.DataWords[slot];
  const uint32_t rem = total - std::min(total, Board.TransferredWords[slot].load());
  uint32_t n = 0;
  if (Board.SampleLoop == 0) {
    n = std::min(available, rem);
  } else if (available > 0) {
    n = rem > 0 ? std::min(available, rem) : std::min(available, total);
  }
  // With nothing available a ring block is not asked for: its bulk read would wait for data
  // while holding the transport, and a board whose clock has stopped would stall every other
  // board and every stop request.
  return std::min(n, Board.TransferSize[slot] / 2);
}

// Moves n words, splitting at the end of the buffer in ring mode. False if a request failed.
bool Transfer(Worker& w, uint32_t n) {
  const Slot slot = w.slot;
  const uint32_t total = Board.DataWords[slot];
  const uint32_t position = std::min(Board.TransferredWords[slot].load(), total);
  uint32_t first = n;
  uint32_t second = 0;
  const bool ring = Board.SampleLoop != 0;
  if (ring && position + n > total) {
    first = total - position;
    second = n - first;
  }
  if (first > 0) {
    const uint32_t got = ReadBlock(slot, position, first);
    if (got == 0) return false;
    Board.TransferredWords[slot] += got;
    Board.WordsSinceEvent[slot] += got;
    if (got < first) second = 0;  // a short block: the rest comes next cycle
  }
  if (second > 0) {
    Board.WrapLatch = 1;
    const uint32_t got = ReadBlock(slot, 0, second);
    if (got == 0) return false;
    Board.WordsSinceEvent[slot] += got;
    Board.TransferredWords[slot] = got;
    if ((Board.EventMask[slot] & kMaskWrap) != 0) Post(w, QX_EVENT_WRAP, true);
  }
  const uint32_t half = Board.TransferSize[slot] / 2;
  if ((Board.EventMask[slot] & kMaskProgress) != 0 && Board.WordsSinceEvent[slot] > half) {
    Board.WordsSinceEvent[slot] -= half;
    Post(w, QX_EVENT_PROGRESS, true);
  }
  return true;
}

// Posts the optional events a poll may carry.
void PostPollEvents(Worker& w) {
  const Slot slot = w.slot;
  const StatusReply& p = w.poll;
  if (p.service_request != 0 && (Board.EventMask[slot] & kMaskService) != 0) {
    Post(w, QX_EVENT_SERVICE, true);
    Board.EventMask[slot] &= ~kMaskService;
  }
  if ((p.status[1] & protocol::kStatus1Triggered) != 0 && !w.trigger_latch) {
    w.trigger_latch = true;
    if (!trigger_announced.exchange(true)) WakeEveryWorker();
    if ((Board.EventMask[slot] & kMaskTrigger) != 0 && w.id == 0) Post(w, QX_EVENT_TRIGGER, false);
  }
  if ((p.status[1] & protocol::kStatus1Bit5) != 0 &&
      (Board.EventMask[slot] & kMaskStatusBit5) != 0 && w.id == 0) {
    Board.EventMask[slot] &= ~kMaskStatusBit5;
    Post(w, QX_EVENT_STATUS_BIT5, false);
  }
}

// A poll's words belong to its own run: the next run's first block waits for a poll of its
// own, or a follower would announce words its board has not sampled yet and hold the bus in
// a bulk read that waits for them, while the master's start waits for the bus.
void ForgetPoll(Worker& w) {
  w.polled = false;
  w.unmoved = 0;
  w.moved = 0;
}

// Parks a worker whose run has ended. The trigger latch is cleared only here: a master that
// waits for the other boards keeps polling its triggered board, and must not announce the
// trigger again on every poll.
void ParkAtRunEnd(Worker& w) {
  w.trigger_latch = false;
  ForgetPoll(w);
  Park();
}

// Single-mode finish with nothing left to move. True if the worker parked (and was resumed).
bool FinishSingle(Worker& w, std::unique_lock<Lock>& sampling) {
  const Slot slot = w.slot;
  ClearRunning(slot);
  if (w.id == 0 && CountFlags(&SlotStateRecord::Running) != 0) return false;
  Board.TransferTurns[slot] = 0;
  if (w.id == 0) {
    // The pre-trigger memory is read out on this path too, or it would be lost.
    FetchPreTriggerMemory();
    Post(w, QX_EVENT_FINISHED, false);
  }
  ClearActive(slot);
  sampling.unlock();
  ParkAtRunEnd(w);
  return true;
}

// Whether the last poll's answer is known without asking again: its words not yet moved hold
// the next whole block of a run that samples, and it is recent. A cycle that catches up with a
// backlog then moves a block for every poll, instead of polling again each time. A halt, a
// stop request or a loop stop since the poll changes what the board holds: it is asked again.
bool BlockKnown(const Worker& w) {
  const Slot slot = w.slot;
  if (!w.polled || w.moved == 0 || !Board.SlotState[slot].Running) return false;
  if (Board.StopRequest[slot] != 0 || Board.StopLoopRequest[slot] != 0) return false;
  if (Clock::now() - w.poll_time > std::chrono::microseconds(kMaxRestUs)) return false;
  const uint32_t total = Board.DataWords[slot];
  const uint32_t rem = total - std::min(total, Board.TransferredWords[slot].load());
  const uint32_t room = Board.SampleLoop == 0 || rem > 0 ? rem : total;
  const uint32_t need = std::min(Board.TransferSize[slot] / 2, room);
  return need > 0 && w.unmoved >= need;
}

// Steps from the poll to the end of the transfers, under SamplingLock.
Outcome RunCycle(Worker& w) {
  const Slot slot = w.slot;
  // The turn is taken once the other boards' cycles are over: a worker that waited for the
  // bus in the middle of another board's cycle would be woken at each of its transfers.
  std::unique_lock sampling(*Board.SamplingLock);
  if (TakeTurn(slot)) {
    sampling.unlock();
    qxp::Sleep(0);
    sampling.lock();
  }
  const bool known = BlockKnown(w);
  w.polled = false;
  // A stop that came while this worker waited for the lock goes first.
  if (StopWaiting()) return Outcome::kContinue;
  if (Board.EepromBusy) return Outcome::kEepromBusy;
  w.moved = 0;
  if (!known) {
    if (!SendStatusPoll(slot, &w.poll, Board.PollPage[slot])) return Outcome::kLost;
    w.poll_time = Clock::now();
    StoreStatusCaches(slot, w.poll);
    Board.CounterCache[slot] = w.poll.counter;
    PostPollEvents(w);
    w.unmoved = w.poll.available_words;
  }
  w.polled = true;
  const uint32_t n = WordsToMove(slot, w.unmoved);
  const uint8_t s0 = w.poll.status[0];
  if ((s0 & (protocol::kStatus0Error | protocol::kStatus0Error2)) != 0) {
    w.trigger_latch = false;
    w.error_event =
        (s0 & protocol::kStatus0Error) != 0 ? QX_EVENT_BOARD_ERROR : QX_EVENT_BOARD_ERROR2;
    return Outcome::kBoardError;
  }
  if ((s0 & protocol::kStatus0Running) == 0 ||
      (w.poll.status[1] & protocol::kStatus1Triggered) == 0) {
    return Outcome::kContinue;
  }
  if (n > 0) {
    if (!Transfer(w, n)) return Outcome::kLost;
    w.moved = n;
    w.unmoved -= n;
    return Outcome::kContinue;
  }
  // Nothing available yet is no end of the run: only a run whose every word has arrived is
  // finished here.
  if (Board.SampleLoop != 0 || Board.TransferredWords[slot] < Board.DataWords[slot]) {
    return Outcome::kContinue;
  }
  return FinishSingle(w, sampling) ? Outcome::kParked : Outcome::kContinue;
}

// End of run as the board reports it. True if the worker parked (and was resumed).
bool CheckEndOfRun(Worker& w) {
  const Slot slot = w.slot;
  const uint8_t s0 = w.poll.status[0];
  const bool finished = (s0 & protocol::kStatus0Finished) != 0;
  if (finished && (w.poll.status[1] & protocol::kStatus1Triggered) != 0 &&
      Board.TransferredWords[slot] == 0) {
    if (!w.event9_latch) Post(w, QX_EVENT_NO_DATA, true);
    w.event9_latch = true;
    return false;
  }
  if (w.poll.available_words != 0 || !finished) return false;
  ClearRunning(slot);
  if (CountFlags(&SlotStateRecord::Running) != 0) return false;
  if (w.id != 0) {
    ClearActive(slot);
    ParkAtRunEnd(w);
    return true;
  }
  // The master stays active until it has posted the end of the run, so that a board seen idle
  // has posted every event of its run.
  const int own = Board.SlotState[slot].WorkerActive ? 1 : 0;
  if (CountFlags(&SlotStateRecord::WorkerActive) - own != 0) return false;
  FetchPreTriggerMemory();
  Post(w, QX_EVENT_FINISHED, false);
  ClearActive(slot);
  qxp::Sleep(1);
  ParkAtRunEnd(w);
  return true;
}

// Microseconds from the poll of this cycle until the board should hold the words of the next
// block (or the run's last words): 0 when they may be there already. `capped` tells whether
// the block is due later than kMaxRestUs allows, so that the status caches set the time.
uint32_t NextBlockDueUs(const Worker& w, bool* capped) {
  *capped = false;
  const Slot slot = w.slot;
  // As much as the next cycle could move: a block, never past the end of the run (single
  // mode) or of the buffer (ring mode).
  const uint32_t total = Board.DataWords[slot];
  const uint32_t rem = total - std::min(total, Board.TransferredWords[slot].load());
  const uint32_t room = Board.SampleLoop == 0 || rem > 0 ? rem : total;
  const uint32_t need = std::min(Board.TransferSize[slot] / 2, room);
  const uint32_t left = w.unmoved;
  if (need == 0 || left >= need) return 0;
  const double period = KnownPeriodMicros(slot);
  if (period <= 0) return kWaitingPollUs;
  const auto channels = static_cast<uint32_t>(std::max(Board.ChannelCount[slot], 1));
  const double scans = (need - left + channels - 1) / channels;
  const double fill_us = kAssumedFifoWords / channels * period;
  const double due = std::min(scans * period, fill_us / 2);
  *capped = due >= kMaxRestUs;
  return static_cast<uint32_t>(std::min(due, double{kMaxRestUs}));
}

// When a worker wakes whose rest only the status caches bound: the last point within kMaxRestUs
// of its poll on a grid of half that period, each slot at its own offset. Rests from the poll
// would have boards that once met at the bus queue behind each other at every later cycle, each
// waking the moment the one before it ends; on the grid their cycles take turns instead, and
// each still polls every kMaxRestUs.
Clock::time_point FreshnessWake(const Worker& w) {
  const auto step =
      std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(kMaxRestUs / 2));
  const Clock::duration offset = step * w.slot / std::max<int32_t>(Board.BoardCount, 1);
  const Clock::time_point latest = w.poll_time + 2 * step;
  return latest - (latest.time_since_epoch() - offset) % step;
}

// Waits before the next cycle: a yield while there are words to move or the run is ending, a
// doze while the board waits for its trigger or samples the next block. A wake ends the doze.
void Rest(const Worker& w, Outcome outcome) {
  uint32_t rest_us = 0;
  if (outcome == Outcome::kContinue && w.polled) {
    const bool sampling = (w.poll.status[0] & protocol::kStatus0Running) != 0 &&
                          (w.poll.status[1] & protocol::kStatus1Triggered) != 0;
    if (!Board.SlotState[w.slot].Running) {
      rest_us = kMaxRestUs;
    } else if (!sampling) {
      rest_us = w.id == 0 ? kWaitingPollUs : kFollowerWaitingPollUs;
    } else if (bool capped = false; const uint32_t due = NextBlockDueUs(w, &capped)) {
      const Clock::time_point wake =
          capped ? FreshnessWake(w) : w.poll_time + std::chrono::microseconds(due);
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(wake - Clock::now());
      rest_us = left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
    }
  }
  qxp::Doze(rest_us);
}

// Out of service after a failure: sends nothing again, answers only the exit handshake.
void OutOfService(Worker& w, Outcome outcome) {
  SlotStateRecord& state = Board.SlotState[w.slot];
  Board.WorkerOutOfService[w.slot] = 1;
  // The event goes out before the board shows idle, so that whoever waits for idle boards has
  // it queued, ahead of the master's end of the run.
  switch (outcome) {
    case Outcome::kLost:
      Post(w, QX_EVENT_LOST, true);
      break;
    case Outcome::kEepromBusy:
      Post(w, QX_EVENT_FINISHED, true);
      break;
    default:
      if (w.id == 0) Post(w, w.error_event, false);
      break;
  }
  ClearRunning(w.slot);
  ClearActive(w.slot);
  for (;;) {
    // Flags a start or stop may have set meanwhile are cleared so nobody waits on them.
    state.Running = 0;
    state.WorkerActive = 0;
    Board.StopRequest[w.slot] = 0;
    Board.StopLoopRequest[w.slot] = 0;
    Park();
    if (ExitRequested(state.ExitAck)) {
      AcknowledgeExit(state.ExitAck);
      return;
    }
  }
}

// Stop requests from a loop stop or a driver stop. True if the worker parked.
bool AnswerStopRequests(Worker& w) {
  const Slot slot = w.slot;
  std::atomic<uint32_t>* request = nullptr;
  if (StopRequested(Board.StopLoopRequest[slot])) {
    request = &Board.StopLoopRequest[slot];
  } else if (StopRequested(Board.StopRequest[slot])) {
    request = &Board.StopRequest[slot];
  } else {
    return false;
  }
  // A close that came right after the stop still lets the board hear it, or the board would
  // go on sampling after its driver is closed; but parking then would never answer the close.
  const bool closing = ExitRequested(Board.SlotState[slot].ExitAck);
  if (closing && !Board.SlotState[slot].Running) return false;
  SendRunStop(slot, Board.PollPage[slot]);
  ClearRunning(slot);
  ForgetPoll(w);
  AnswerStop(*request);
  if (closing) return false;
  ClearActive(slot);
  Park();
  return true;
}

}  // namespace

void ClearTriggerAnnounced() {
  trigger_announced = false;
}

int CountRunning() {
  return CountFlags(&SlotStateRecord::Running);
}
int CountActive() {
  return CountFlags(&SlotStateRecord::WorkerActive);
}

void FetchPreTriggerMemory() {
  if ((Board.RunControl[0] & protocol::kRunPreTrigger) == 0) return;
  for (Slot slot = 0; slot < Board.BoardCount; ++slot) Board.MemoryImageFailed[slot] = 0;
  const bool several = Board.BoardCount > 1;
  auto pause = [several] {
    if (several) qxp::Sleep(2);
  };
  pause();
  // Every slot is visited, whatever board IDs the boards carry.
  for (Slot slot = 0; slot < Board.BoardCount; ++slot) {
    std::lock_guard lock(*Board.MonitorLock);
    int32_t scans = 0;
    int32_t pre_scans = 0;
    int32_t status[2] = {};
    QueryBoardStatus(slot, &scans, &pre_scans, status);
    pause();
    // The word position: a wrapped memory's newest scan may end short of the first whole scan;
    // and a wrapped memory whose write position came round to word 0 holds a whole history.
    const bool held = Board.PreTriggerWords[slot] != 0 ||
                      (Board.StatusCache[slot][1] & protocol::kStatus1MemoryWrapped) != 0;
    if (held && Board.MemoryImage[slot] != nullptr) {
      QueryBoardStatus(slot, &scans, &pre_scans, status);
      const bool wrapped = (Board.StatusCache[slot][1] & protocol::kStatus1MemoryWrapped) != 0;
      uint64_t bytes = wrapped ? uint64_t{Board.MemoryWords[slot]} * 2
                               : uint64_t{static_cast<uint32_t>(Board.ChannelCount[slot])} *
                                     Board.PreTriggerScans[slot] * 2;
      // Never more than the image holds.
      bytes = std::min<uint64_t>(bytes, uint64_t{Board.MemoryAllocWords[slot]} * 2);
      RequestPage page;
      if (!page) {
        Board.MemoryImageFailed[slot] = 1;
        return;
      }
      for (int i = 0; i < 4; ++i) page[i] = static_cast<uint8_t>(bytes >> (8 * i));
      const bool announced = VendorOut(Board.DeviceHandle[slot], protocol::kRequestAnnounceMemory,
                                       0, 0, 8, page.data());
      pause();
      Board.MemoryImageFailed[slot] = announced && ReadMemoryImage(slot, bytes) ? 0 : 1;
    }
    pause();
  }
}

void TransferWorker(void* arg) {
  Worker w;
  w.id = *static_cast<const uint16_t*>(arg);
  if (FindBoardSlot(w.id, &w.slot) != QX_SUCCESS) return;
  SlotStateRecord& state = Board.SlotState[w.slot];
  for (;;) {
    if (ExitRequested(state.ExitAck)) {
      AnswerStopRequests(w);  // a stop asked for before the close still reaches the board
      AcknowledgeExit(state.ExitAck);
      return;
    }
    if (StopWaiting()) {
      qxp::Doze(0);
      continue;
    }
    Outcome outcome = RunCycle(w);
    if (outcome == Outcome::kLost || outcome == Outcome::kEepromBusy ||
        outcome == Outcome::kBoardError) {
      OutOfService(w, outcome);
      return;
    }
    if (outcome == Outcome::kContinue && w.polled && CheckEndOfRun(w)) outcome = Outcome::kParked;
    Rest(w, outcome);
    AnswerStopRequests(w);
  }
}

}  // namespace qx
