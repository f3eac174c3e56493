/*
 * Starts, stops and queries sampling runs on the boards in the shared Board table. A start checks
 * that the boards agree, arms those with a non-zero ID and starts board 0 last, since the others
 * wait for its clock and trigger. Each board start sizes the host buffers, sends the run request,
 * resets the counters and then resumes the slot's worker. An immediate stop halts each board under
 * SamplingLock, while a loop stop only leaves a request for the worker to answer. Status queries
 * use cached bytes while a board runs and ask the board itself once it is idle.
 */
#include "sampling.h"

#include <atomic>
#include <cstring>

#include "driver_control.h"
#include "quenlix.h"
#include "transport.h"
#include "workers.h"

namespace qx {

namespace {

constexpr uint32_t kAllSettings = 0xFF;
constexpr int kSettingsWaitRounds = 50;

uint32_t Le24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16);
}

// Makes sure `*buffer` holds `words` zero-filled words (kept when the size matches).
// 0, or the platform's error number when the allocation failed.
int32_t SizeBuffer(uint16_t** buffer, uint32_t* alloc_words, uint64_t words) {
  if (*buffer != nullptr && *alloc_words == words) return 0;
  if (*buffer != nullptr) qxp::FreePages(*buffer);
  *buffer = nullptr;
  *alloc_words = 0;
  // The word count is kept in 32 bits, so a larger size is refused. The old buffer is already gone
  // by then, and the cleared pointer and count say so to the readers.
  if (words > UINT32_MAX) return qxp::kErrorNotEnoughMemory;
  *buffer = static_cast<uint16_t*>(qxp::AllocPages(words * 2));
  if (*buffer == nullptr) return qxp::GetLastError();
  *alloc_words = static_cast<uint32_t>(words);
  return 0;
}

// Reads the two status bytes and the pre-trigger count; shared by the status export and the
// end-of-run query.
int32_t ReadBoardStatus(Slot slot, int32_t* pre_scans, uint8_t* bytes) {
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  const qxp::Handle handle = Board.DeviceHandle[slot];
  if (!VendorIn(handle, protocol::kRequestPreTriggerCount, 0, 0, 3, page.data()))
    return QX_E_REQUEST;
  // The board counts bytes, low byte first: 16000 bytes are 8000 words, or 2000 scans at 4
  // channels. The unrounded word count is stored as well, because the read-out of a wrapped memory
  // takes its write position from it. It must be decoded here, before the next request reuses the
  // page.
  const uint32_t words = Le24(page.data()) / 2;
  const uint32_t scans = words / static_cast<uint32_t>(Board.ChannelCount[slot]);
  Board.PreTriggerWords[slot] = words;
  Board.PreTriggerScans[slot] = scans;
  *pre_scans = static_cast<int32_t>(scans);
  if (!VendorIn(handle, protocol::kRequestStatusBytes, 0, 0, 2, page.data())) return QX_E_REQUEST;
  bytes[0] = page[0];
  bytes[1] = page[1];
  Board.StatusCache[slot][0] = bytes[0];
  Board.StatusCache[slot][1] = bytes[1];
  return QX_SUCCESS;
}

// A count and not a flag, since several threads may be stopping at once and the first to finish
// must not hide the others.
std::atomic<int> stops_waiting{0};

// Marks a stop as waiting for SamplingLock while it lives.
class StopTurn {
 public:
  StopTurn() { ++stops_waiting; }
  ~StopTurn() { --stops_waiting; }
  StopTurn(const StopTurn&) = delete;
  StopTurn& operator=(const StopTurn&) = delete;
};

int32_t ScansTransferred(Slot slot) {
  return static_cast<int32_t>(Board.TransferredWords[slot] /
                              static_cast<uint32_t>(Board.ChannelCount[slot]));
}

}  // namespace

bool StopWaiting() {
  return stops_waiting.load() != 0;
}

// The page must have room for kStatusPollBytes. The poll also carries the slot's AuxOut value to
// the board, and on failure the reply is left unwritten.
bool SendStatusPoll(Slot slot, StatusReply* reply, uint8_t* page) {
  std::memset(page, 0, protocol::kStatusPollBytes);
  if (!VendorIn(Board.DeviceHandle[slot], protocol::kRequestStatusPoll, Board.AuxOut[slot], 0,
                protocol::kStatusPollBytes, page)) {
    return false;
  }
  reply->status[0] = page[0];
  reply->status[1] = page[1];
  reply->aux_in = page[2];
  reply->service_request = page[3];
  reply->counter = static_cast<uint32_t>(page[4]) | (static_cast<uint32_t>(page[5]) << 8) |
                   (static_cast<uint32_t>(page[6]) << 16) | (static_cast<uint32_t>(page[7]) << 24);
  // Rounds a byte count up to words, so 7 bytes give 4 words.
  reply->available_words = (Le24(page + 8) + 1) / 2;
  return true;
}

void StoreStatusCaches(Slot slot, const StatusReply& reply) {
  Board.StatusCache[slot][0] = reply.status[0];
  Board.StatusCache[slot][1] = reply.status[1];
  Board.AuxInCache[slot] = reply.aux_in;
  Board.ServiceReqCache[slot] = reply.service_request;
}

// The run bit is masked out only in the value sent; the stored RunControl is unchanged and the
// other mode bits go out as they were set.
bool SendRunStop(Slot slot, uint8_t* page) {
  std::memset(page, 0, 4);
  return VendorOut(Board.DeviceHandle[slot], protocol::kRequestRunControl,
                   Board.RunControl[slot] & ~protocol::kRunBit, 0, 4, page) != 0;
}

// Returns 1 while the board runs or its worker is still active, 0 when idle, or an error. During a
// run no request is sent and pre_scans is not written.
int32_t QueryBoardStatus(Slot slot, int32_t* scans, int32_t* pre_scans, int32_t* status) {
  if (Board.BoardCount == 0) return QX_E_NOT_OPEN;
  if (!Board.SlotState[slot].Started) return QX_E_NOT_STARTED;
  if (Board.SlotState[slot].Running) {
    status[0] = Board.StatusCache[slot][0];
    status[1] = Board.StatusCache[slot][1];
    *scans = ScansTransferred(slot);
    return 1;
  }
  uint8_t bytes[2];
  if (const int32_t rc = ReadBoardStatus(slot, pre_scans, bytes); rc != QX_SUCCESS) return rc;
  *scans = ScansTransferred(slot);
  status[0] = bytes[0];
  status[1] = bytes[1];
  return Board.SlotState[slot].WorkerActive ? 1 : 0;
}

int32_t StartBoardSampling(int32_t id, int32_t scans) {
  Slot slot = 0;
  if (const int32_t rc = FindBoardSlot(id, &slot); rc != QX_SUCCESS) return rc;
  SlotStateRecord& state = Board.SlotState[slot];
  if (!state.Started) return QX_E_NOT_STARTED;
  if (state.Running) return QX_E_SAMPLING;
  // A negative count is no more a run than 0 is.
  if (scans <= 0) return QX_E_NO_SCANS;
  // A worker that a failure took out of service could move no data: say so now.
  if (Board.WorkerOutOfService[slot]) return QX_E_REQUEST;
  // Waits about a millisecond per round, up to 50 rounds, for every setting to be marked done. On
  // timeout the missing bits are the result: SettingsDone 0xFB returns 0x04.
  for (int round = 0;; ++round) {
    qxp::Sleep(1);
    if (Board.SettingsDone[slot] == kAllSettings) break;
    if (round + 1 == kSettingsWaitRounds) {
      return static_cast<int32_t>(~Board.SettingsDone[slot] & kAllSettings);
    }
  }
  const bool pre_trigger = (Board.RunControl[slot] & protocol::kRunPreTrigger) != 0;
  if (pre_trigger) {
    const uint32_t code = Board.PreTriggerMemory[slot] & 0x0F;
    if (code < 1 || code > 7) return QX_E_NO_MEMORY_SIZE;
    Board.MemoryWords[slot] = code * protocol::kMemoryStepWords;
  }
  // Multiplied in 64 bits so that SizeBuffer sees the true size: 16 channels by 300,000,000 scans
  // is 4.8 billion words, which it refuses, where a 32-bit product would wrap to a small buffer.
  const uint64_t words = static_cast<uint64_t>(Board.ChannelCount[slot]) * scans;
  Board.DataWords[slot] = static_cast<uint32_t>(words);
  if (const int32_t rc = SizeBuffer(&Board.DataBuffer[slot], &Board.DataAllocWords[slot], words);
      rc != 0) {
    return rc;
  }
  if (pre_trigger) {
    if (const int32_t rc = SizeBuffer(&Board.MemoryImage[slot], &Board.MemoryAllocWords[slot],
                                      Board.MemoryWords[slot]);
        rc != 0) {
      return rc;
    }
  } else if (Board.MemoryImage[slot] != nullptr) {
    qxp::FreePages(Board.MemoryImage[slot]);
    Board.MemoryImage[slot] = nullptr;
    Board.MemoryAllocWords[slot] = 0;
  }
  Board.MemoryImageFailed[slot] = 0;
  Board.RunControl[slot] |= protocol::kRunBit;
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  // The scan count travels low byte first: 1000 is sent as E8 03 00 00.
  for (int i = 0; i < 4; ++i)
    page[i] = static_cast<uint8_t>(static_cast<uint32_t>(scans) >> (8 * i));
  if (!VendorOut(Board.DeviceHandle[slot], protocol::kRequestRunControl, Board.RunControl[slot], 0,
                 4, page.data())) {
    return QX_E_REQUEST;
  }
  Board.TransferredWords[slot] = 0;
  Board.WordsSinceEvent[slot] = 0;
  ClearTriggerAnnounced();
  // The other boards wait for the master's clock and trigger, polling slowly: now it runs.
  if (id == 0) WakeEveryWorker();
  qxp::Sleep(slot == 0 ? 50 : 20);
  Board.TransferTurns[slot] = 0;
  // A stop asked of a run that ended on its own must not end this one.
  Board.StopLoopRequest[slot] = 0;
  Board.StopRequest[slot] = 0;
  // Both flags are set before the resume, so the worker never wakes to a run that still looks
  // ended.
  state.Running = 1;
  state.WorkerActive = 1;
  Resume(Board.WorkerThread[slot]);
  return QX_SUCCESS;
}

int32_t StopBoardSampling(int32_t id) {
  Slot slot = 0;
  if (const int32_t rc = FindBoardSlot(id, &slot); rc != QX_SUCCESS) return rc;
  if (!Board.SlotState[slot].Started) return QX_E_NOT_STARTED;
  return HaltBoard(id);
}

int32_t StopEveryBoard(int32_t (*step)(int32_t id)) {
  if (Board.BoardCount == 0) return QX_E_NOT_OPEN;
  // Announced before the lock is requested, so StopWaiting is already true while this thread
  // queues for it. Being declared first, it is also withdrawn only after the lock is released.
  const StopTurn turn;
  std::lock_guard lock(*Board.SamplingLock);
  const int32_t rc = ForEveryBoard(step);
  // Only a stop that succeeded on the boards ends the sampling state. That lets the monitor poll
  // again, and clearing SettingsDone means the settings must be marked done anew before the next
  // start.
  if (rc == QX_SUCCESS) {
    Board.SamplingActive = 0;
    for (Slot slot = 0; slot < Board.BoardCount; ++slot) Board.SettingsDone[slot] = 0;
  }
  return rc;
}

int32_t RequestLoopStop(int32_t id) {
  Slot slot = 0;
  if (const int32_t rc = FindBoardSlot(id, &slot); rc != QX_SUCCESS) return rc;
  if (!Board.SlotState[slot].Started) return QX_E_NOT_STARTED;
  if (Board.SampleLoop == 0) return QX_E_NOT_LOOP;
  RequestStop(Board.StopLoopRequest[slot], slot);
  return QX_SUCCESS;
}

}  // namespace qx

using namespace qx;

extern "C" QUENLIX_API int32_t Quenlix_Start_Samp(int32_t scans) {
  const int32_t count = Board.BoardCount;
  if (count == 0) return QX_E_NOT_OPEN;
  qxp::Sleep(10);
  for (Slot slot = 1; slot < count; ++slot) {
    if (Board.ChannelCount[slot] != Board.ChannelCount[0]) {
      Board.StartedCount = 0;
      return QX_E_CHANNEL_MISMATCH;
    }
  }
  for (Slot slot = 1; slot < count; ++slot) {
    // The XOR leaves the bits that differ, and the mask limits the comparison to the differential
    // bit; other input mode bits may vary between boards.
    if ((Board.InputMode[slot] ^ Board.InputMode[0]) & protocol::kInputDifferential) {
      Board.StartedCount = 0;
      return QX_E_INPUT_MISMATCH;
    }
  }
  // Set before the first board starts, because the monitor skips its polls while this is non-zero.
  Board.SamplingActive = 1;
  int32_t results[kMaxBoards] = {};
  Slot master = -1;
  for (Slot slot = 0; slot < count; ++slot) {
    if (Board.SlotBoardId[slot] == 0) {
      master = slot;
      continue;
    }
    std::lock_guard lock(*Board.HandleLock);
    ++Board.StartedCount;
    results[slot] = StartBoardSampling(Board.SlotBoardId[slot], scans);
  }
  // Failures are examined after the loop, when HandleLock is free again. The boards are then
  // stopped together and the lowest failing slot's code is returned.
  for (Slot slot = 0; slot < count; ++slot) {
    if (results[slot] != 0) {
      Quenlix_Stop_Samp();
      Board.StartedCount = 0;
      return results[slot];
    }
  }
  // Allows 2 ms for each board armed so far, so three of them give 6 ms before the master starts.
  if (count > 1) qxp::Sleep(static_cast<uint32_t>(2 * Board.StartedCount));
  std::lock_guard lock(*Board.HandleLock);
  const int32_t rc = master >= 0 ? StartBoardSampling(0, scans) : QX_E_NO_BOARD;
  Board.StartedCount = 0;
  return rc;
}

extern "C" QUENLIX_API int32_t Quenlix_Stop_Samp(void) {
  return StopEveryBoard(StopBoardSampling);
}

extern "C" QUENLIX_API int32_t Quenlix_Stop_Samp_Loop(void) {
  if (Board.BoardCount == 0) return QX_E_NOT_OPEN;
  const StopTurn turn;
  std::lock_guard lock(*Board.SamplingLock);
  return ForEveryBoard(RequestLoopStop);
}

extern "C" QUENLIX_API int32_t Quenlix_Get_Status(int32_t board_id, int32_t* scans,
                                                  int32_t* preScans, int32_t* status) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, true); rc != QX_SUCCESS) return rc;
  if (scans == nullptr || preScans == nullptr || status == nullptr) return QX_E_BUFFER_SHORT;
  const int32_t rc = QueryBoardStatus(slot, scans, preScans, status);
  if (rc < 0) return rc;
  // The latch is added only to the caller's copy; StatusCache keeps the byte as the board reported
  // it.
  if (Board.WrapLatch) status[1] |= protocol::kStatus1WrapLatch;
  const SlotStateRecord& state = Board.SlotState[slot];
  return state.WorkerActive || state.Running ? 1 : 0;
}
