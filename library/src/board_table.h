// The library's process-wide state: library-wide values and per-slot arrays of 16, all zero at
// load. Each field says what keeps its use safe: the lock that guards it, atomic access (with
// the handshakes of handshake.h), or which thread writes it and when.
//
// "Caller's thread" means the thread of an export call: such fields take no lock, so two exports
// that write one must not run at once. Open (Quenlix_Open_Driver) first stops and closes the
// driver, so it writes while no library thread runs.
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
  // Caller's thread: driver start sets it, close clears it under HandleLock, open resets it.
  qxp::Handle Handle;
  // Atomic. Driver start sets it; close clears it under HandleLock after the worker has ended;
  // open resets it.
  std::atomic<uint8_t> Started;
  // Atomic, the run handshake (handshake.h): the sampling start sets both, the worker clears
  // both, a halt clears Running; open resets them.
  std::atomic<uint8_t> Running;
  std::atomic<uint8_t> WorkerActive;
  // Atomic, the exit handshake: close writes 0, the worker 1.
  std::atomic<uint32_t> ExitAck;
};

struct BoardTable {
  // Library-wide values.
  // Written by open and zeroed by the unload hook; read by FindBoardSlot on every thread.
  int32_t InterfaceCount;
  // Atomic; written by open.
  std::atomic<int32_t> BoardCount;
  // Guarded by frame.cpp's window mutex: driver start writes it while workers post.
  QxWindow EventWindow;
  // Atomic; driver start and stop.
  std::atomic<uint32_t> DriverStarted;
  // Caller's thread only: driver start creates the monitor, close, open and unload end it.
  qxp::Thread* MonitorThread;
  uint32_t MonitorThreadId;  // written when the monitor is created; not read
  // Atomic, the exit handshake with the monitor: close writes 0, the monitor 1.
  std::atomic<uint32_t> MonitorExitAck;
  // Atomic, the pause handshake: driver stop writes 1 and, once answered, 0; the monitor writes
  // 0 as it parks.
  std::atomic<uint32_t> MonitorPause;
  // Atomic; the monitor parked itself after a failed poll. Set by the monitor, cleared when a
  // driver start or close ends it.
  std::atomic<uint32_t> MonitorOutOfService;
  // Atomic. The sampling start sets it; the sampling stop clears it under SamplingLock; the
  // monitor reads it under MonitorLock.
  std::atomic<uint32_t> SamplingActive;
  // Caller's thread only, inside Quenlix_Start_Samp.
  int32_t StartedCount;
  // Atomic; Quenlix_Set_SampLoop writes it, the workers read it.
  std::atomic<uint32_t> SampleLoop;
  // Caller's thread only (the configuration exports).
  uint32_t AllMaster;
  // Atomic; set for the whole of an EEPROM operation, read by the workers and the monitor.
  std::atomic<uint8_t> EepromBusy;
  // Atomic; a worker sets it when a ring transfer wraps, Quenlix_Clear_Flags clears it.
  std::atomic<uint8_t> WrapLatch;

  // Per-slot identity and start state.
  // Written by open; read without a lock on every thread.
  uint16_t SlotBoardId[kMaxBoards];
  // Opened by open. Closed and zeroed by close under HandleLock once the slot's worker has ended,
  // by open before it enumerates again, and by the unload hook under HandleLock. Read without a
  // lock by every request.
  qxp::Handle DeviceHandle[kMaxBoards];
  SlotStateRecord SlotState[kMaxBoards];
  // Atomic, the stop handshakes (handshake.h): a stop writes 1, the worker 0.
  std::atomic<uint32_t> StopRequest[kMaxBoards];
  std::atomic<uint32_t> StopLoopRequest[kMaxBoards];
  // Caller's thread: driver start creates the worker; close frees it under HandleLock once every
  // worker has ended, so a worker waking the others never finds a freed one; open resets it.
  qxp::Thread* WorkerThread[kMaxBoards];
  uint32_t WorkerThreadId[kMaxBoards];  // written when the worker is created; not read
  // Indexed by board ID. Written by open, before any worker exists; each worker reads its own
  // cell once as it starts.
  uint16_t WorkerArg[kMaxBoards];
  // Atomic. Quenlix_Plus_Message stores it; the worker and the monitor clear the bits of the
  // one-shot events they post.
  std::atomic<uint32_t> EventMask[kMaxBoards];
  // Atomic; a failure parked the worker for good. Set by the worker, reset by open.
  std::atomic<uint8_t> WorkerOutOfService[kMaxBoards];

  // Per-slot configuration. Written on the caller's thread by the configuration exports, without
  // a lock, and meant to change only between runs (no export checks that); reset by open. The
  // sampling start reads them; the fields marked "workers" are also read by the workers during a
  // run.
  uint8_t RunControl[kMaxBoards];  // workers (slot 0's); the sampling start sets the run bit
  // Also cleared by the sampling stop, under SamplingLock.
  uint32_t SettingsDone[kMaxBoards];
  uint8_t TriggerCode[kMaxBoards];
  uint8_t TriggerSet[kMaxBoards];
  uint8_t ChannelCountState[kMaxBoards];
  int32_t ChannelCount[kMaxBoards];  // workers
  uint8_t InputMode[kMaxBoards];
  uint8_t ClockSource[kMaxBoards];     // workers
  uint32_t SampleDivider[kMaxBoards];  // workers
  uint16_t ScanDivider[kMaxBoards];
  uint32_t TransferSize[kMaxBoards];  // workers
  uint8_t MemoryBase[kMaxBoards];
  uint8_t PreTriggerMemory[kMaxBoards];

  // Per-slot acquisition state.
  // The sampling start (under HandleLock) sizes the buffers and sets the word counts before it
  // resumes the worker; open zeroes the allocation sizes.
  // The worker writes DataBuffer inside its cycle (SamplingLock); the master's worker fills every
  // MemoryImage at the end of a run under MonitorLock. The driver stop releases both under
  // SamplingLock and MonitorLock. The read exports copy out of them without a lock, after the
  // run.
  uint16_t* DataBuffer[kMaxBoards];
  uint32_t DataWords[kMaxBoards];
  uint32_t DataAllocWords[kMaxBoards];
  uint16_t* MemoryImage[kMaxBoards];
  uint32_t MemoryWords[kMaxBoards];
  uint32_t MemoryAllocWords[kMaxBoards];
  // Atomic; the worker adds to it, the sampling start zeroes it, the exports read it.
  std::atomic<uint32_t> TransferredWords[kMaxBoards];
  // The slot's worker, inside its cycle (SamplingLock); the sampling start zeroes it before it
  // resumes the worker.
  uint32_t WordsSinceEvent[kMaxBoards];
  // Atomic; the workers count their turns under TransportLock; zeroed by the sampling start and
  // by a single-mode finish.
  std::atomic<uint32_t> TransferTurns[kMaxBoards];
  // Atomic; written by each status query (Quenlix_Get_Status, the end-of-run read-out): the
  // board's memory write position in whole scans, and in words. A wrapped memory's newest scan
  // ends at the word position, which a channel count that does not divide the memory leaves
  // off the scan boundaries.
  std::atomic<uint32_t> PreTriggerScans[kMaxBoards];
  std::atomic<uint32_t> PreTriggerWords[kMaxBoards];
  // Atomic. Set when the last read-out of the pre-trigger memory into MemoryImage failed.
  std::atomic<uint8_t> MemoryImageFailed[kMaxBoards];

  // Per-slot caches, atomic: the worker's poll (under SamplingLock) and the monitor's (under
  // MonitorLock) fill them, and the status queries StatusCache; the exports read them without a
  // lock. A value may be one poll old.
  std::atomic<uint8_t> StatusCache[kMaxBoards][2];
  std::atomic<uint8_t> AuxInCache[kMaxBoards];
  std::atomic<uint8_t> ServiceReqCache[kMaxBoards];
  std::atomic<uint32_t> CounterCache[kMaxBoards];
  // Atomic; Quenlix_Out_Aux writes it, the worker's poll sends it.
  std::atomic<uint8_t> AuxOut[kMaxBoards];
  // The slot's worker thread only (its polls, block announcements and stop); the monitor uses a
  // page of its own.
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
