// The library's process-wide state: library-wide values and per-slot arrays of 16, all zero at
// load. Fields that one thread writes while another polls them are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "quenlix.h"
#include "qx/platform.h"
#include "qx/protocol.h"

namespace qx {

inline constexpr int kMaxBoards = 16;
inline constexpr uint16_t kNoBoard = 255;  // SlotBoardId of a slot without a board
inline constexpr int kPageBytes = 64;      // the data area of one vendor request

using Slot = int;
using Lock = std::recursive_mutex;

struct SlotStateRecord {
  qxp::Handle Handle;
  std::atomic<uint8_t> Started;
  std::atomic<uint8_t> Running;
  std::atomic<uint8_t> WorkerActive;
  std::atomic<uint32_t> ExitAck;
};

struct BoardTable {
  // Library-wide values.
  int32_t InterfaceCount;
  std::atomic<int32_t> BoardCount;
  QxWindow EventWindow;
  std::atomic<uint32_t> DriverStarted;
  qxp::Thread* MonitorThread;
  uint32_t MonitorThreadId;
  std::atomic<uint32_t> MonitorExitAck;
  std::atomic<uint32_t> MonitorPause;
  std::atomic<uint32_t> MonitorOutOfService;  // the monitor parked itself after a failed poll
  std::atomic<uint32_t> SamplingActive;
  int32_t StartedCount;
  std::atomic<uint32_t> SampleLoop;
  uint32_t AllMaster;
  std::atomic<uint8_t> EepromBusy;
  std::atomic<uint8_t> WrapLatch;

  // Per-slot identity and start state.
  uint16_t SlotBoardId[kMaxBoards];
  qxp::Handle DeviceHandle[kMaxBoards];
  SlotStateRecord SlotState[kMaxBoards];
  std::atomic<uint32_t> StopRequest[kMaxBoards];
  std::atomic<uint32_t> StopLoopRequest[kMaxBoards];
  qxp::Thread* WorkerThread[kMaxBoards];
  uint32_t WorkerThreadId[kMaxBoards];
  uint16_t WorkerArg[kMaxBoards];  // indexed by board ID
  std::atomic<uint32_t> EventMask[kMaxBoards];
  std::atomic<uint8_t> WorkerOutOfService[kMaxBoards];  // a failure parked the worker for good

  // Per-slot configuration.
  uint8_t RunControl[kMaxBoards];
  uint32_t SettingsDone[kMaxBoards];
  uint8_t TriggerCode[kMaxBoards];
  uint8_t TriggerSet[kMaxBoards];
  uint8_t ChannelCountState[kMaxBoards];
  int32_t ChannelCount[kMaxBoards];
  uint8_t InputMode[kMaxBoards];
  uint8_t ClockSource[kMaxBoards];
  uint32_t SampleDivider[kMaxBoards];
  uint16_t ScanDivider[kMaxBoards];
  uint32_t TransferSize[kMaxBoards];
  uint8_t MemoryBase[kMaxBoards];
  uint8_t PreTriggerMemory[kMaxBoards];

  // Per-slot acquisition state.
  uint16_t* DataBuffer[kMaxBoards];
  uint32_t DataWords[kMaxBoards];
  uint32_t DataAllocWords[kMaxBoards];
  uint16_t* MemoryImage[kMaxBoards];
  uint32_t MemoryWords[kMaxBoards];
  uint32_t MemoryAllocWords[kMaxBoards];
  std::atomic<uint32_t> TransferredWords[kMaxBoards];
  uint32_t WordsSinceEvent[kMaxBoards];
  std::atomic<uint32_t> TransferTurns[kMaxBoards];
  std::atomic<uint32_t> PreTriggerScans[kMaxBoards];
  // Set when the last read-out of the pre-trigger memory into MemoryImage failed.
  std::atomic<uint8_t> MemoryImageFailed[kMaxBoards];

  // Per-slot caches filled by the workers and the monitor.
  std::atomic<uint8_t> StatusCache[kMaxBoards][2];
  std::atomic<uint8_t> AuxInCache[kMaxBoards];
  std::atomic<uint8_t> ServiceReqCache[kMaxBoards];
  std::atomic<uint32_t> CounterCache[kMaxBoards];
  std::atomic<uint8_t> AuxOut[kMaxBoards];
  uint8_t PollPage[kMaxBoards][kPageBytes];

  // The four locks, created by the load hook and deleted by the unload hook. Order: HandleLock
  // or SamplingLock, then MonitorLock, then TransportLock (always innermost); HandleLock and
  // SamplingLock are never held together.
  Lock* TransportLock;
  Lock* MonitorLock;
  Lock* HandleLock;
  Lock* SamplingLock;
};

extern BoardTable Board;

// Finds the slot of a board ID (low 16 bits count). 0 and the slot; QX_E_BAD_ID; QX_E_NO_BOARD
// (slot unchanged).
int32_t FindBoardSlot(int32_t id, Slot* slot);

// The common prologue of a per-board export: no board open, lookup, and (if asked) started.
int32_t EnterBoard(int32_t id, Slot* slot, bool need_started);

// Runs `step(board_id)` for every board in slot order, attempting all of them, and returns the
// first nonzero result in slot order (0 if none).
template <typename Step>
int32_t ForEveryBoard(Step step) {
  int32_t results[kMaxBoards] = {};
  const int32_t count = Board.BoardCount;
  for (Slot slot = 0; slot < count && slot < kMaxBoards; ++slot) {
    results[slot] = step(static_cast<int32_t>(Board.SlotBoardId[slot]));
  }
  for (Slot slot = 0; slot < count && slot < kMaxBoards; ++slot) {
    if (results[slot] != 0) return results[slot];
  }
  return 0;
}

// The fresh zero-filled data area of one vendor request, released when it goes out of scope.
class RequestPage {
 public:
  RequestPage() : data_(static_cast<uint8_t*>(qxp::AllocPages(kPageBytes))) {}
  ~RequestPage() {
    if (data_ != nullptr) qxp::FreePages(data_);
  }
  RequestPage(const RequestPage&) = delete;
  RequestPage& operator=(const RequestPage&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  uint8_t* data() const { return data_; }
  uint8_t& operator[](size_t i) const { return data_[i]; }

 private:
  uint8_t* data_;
};

// Posts a board event to the window given to driver start; never blocks.
void PostBoardEvent(uint16_t board_id, int32_t code);

// Load and unload hooks.
void LibraryAttach();
void LibraryDetach();

}  // namespace qx
