#include "discovery.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "driver_control.h"
#include "quenlix.h"
#include "transport.h"
#include "workers.h"

namespace qx {

namespace {

// Enumeration may ask for the same interface again; a device that keeps asking is skipped.
constexpr int kMaxEnumerationRetries = 8;

// Resets every per-slot field and the library-wide fields to their after-open values.
void ResetTable(uint16_t* board_no, uint16_t* id_counts) {
  for (Slot slot = 0; slot < kMaxBoards; ++slot) {
    SlotStateRecord& state = Board.SlotState[slot];
    state.Handle = 0;
    state.Started = 0;
    state.Running = 0;
    state.WorkerActive = 0;
    state.ExitAck = 1;
    Board.ChannelCount[slot] = 1;
    Board.WorkerThread[slot] = nullptr;
    Board.WorkerArg[slot] = static_cast<uint16_t>(slot);
    Board.TransferSize[slot] = 0x4000;
    Board.TransferredWords[slot] = 0;
    Board.WordsSinceEvent[slot] = 0;
    Board.DataAllocWords[slot] = 0;
    Board.MemoryAllocWords[slot] = 0;
    Board.MemoryImageFailed[slot] = 0;
    Board.RunControl[slot] = 2;
    Board.TriggerCode[slot] = 0;
    Board.TriggerSet[slot] = 0;
    Board.SettingsDone[slot] = 0;
    Board.InputMode[slot] = 0;
    Board.PreTriggerMemory[slot] = 0;
    Board.EventMask[slot] = 0;
    Board.StopLoopRequest[slot] = 0;
    Board.WorkerOutOfService[slot] = 0;
    Board.MemoryBase[slot] = 0x60;
    Board.SlotBoardId[slot] = kNoBoard;
    board_no[slot] = kNoBoard;
    id_counts[slot] = 0;
  }
  Board.StartedCount = 0;
  Board.SampleLoop = 0;
  Board.MonitorPause = 0;
  Board.MonitorOutOfService = 0;
  Board.SamplingActive = 0;
  Board.BoardCount = 0;
  Board.EepromBusy = 0;
  Board.WrapLatch = 0;
  Board.MonitorExitAck = 1;
}

// Opens interface `index` of the set into `handle`. False when the interface should be skipped.
bool OpenInterface(qxp::DeviceInfoSet* set, uint32_t index, qxp::Handle* handle, bool* retry,
                   bool* out_of_memory) {
  uint32_t required = 0;
  qxp::GetDeviceInterfacePath(set, index, nullptr, 0, &required);
  std::unique_ptr<char[]> path(new (std::nothrow) char[required > 0 ? required : 1]);
  if (!path) {
    *out_of_memory = true;
    return false;
  }
  if (!qxp::GetDeviceInterfacePath(set, index, path.get(), required, &required)) {
    *retry = qxp::GetLastError() == qxp::kErrorInvalidUserBuffer;
    return false;
  }
  *handle = qxp::CreateDevice(path.get());
  return true;
}

}  // namespace

int32_t EnumerateBoards() {
  qxp::DeviceInfoSet* set = qxp::GetClassDevices();
  if (set == nullptr) return 0;
  int32_t result = kMaxBoards;
  int retries = 0;
  for (uint32_t i = 0; i < kMaxBoards;) {
    bool retry = false;
    if (!qxp::EnumDeviceInterface(set, i)) {
      const int32_t error = qxp::GetLastError();
      if (error == qxp::kErrorNoMoreItems) {
        result = static_cast<int32_t>(i);
        break;
      }
      retry = error == qxp::kErrorInvalidUserBuffer;
    } else {
      bool out_of_memory = false;
      qxp::Handle handle = qxp::kInvalidHandle;
      if (OpenInterface(set, i, &handle, &retry, &out_of_memory)) {
        Board.DeviceHandle[i] = handle;
      } else if (out_of_memory) {
        result = 0;
        break;
      }
    }
    if (retry && ++retries <= kMaxEnumerationRetries) continue;
    retries = 0;
    ++i;
  }
  qxp::DestroyDeviceInfoSet(set);
  return result;
}

int32_t ReadBoardId(Slot slot, uint16_t* id) {
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  if (!VendorIn(Board.DeviceHandle[slot], protocol::kRequestBoardId, 0, 0, 1, page.data())) {
    return QX_E_REQUEST;
  }
  *id = page[0];
  return QX_SUCCESS;
}

void CloseDeviceHandles() {
  for (Slot slot = 0; slot < Board.InterfaceCount && slot < kMaxBoards; ++slot) {
    if (Board.DeviceHandle[slot] != 0) qxp::CloseDevice(Board.DeviceHandle[slot]);
    Board.DeviceHandle[slot] = 0;
  }
}

bool AnyWorkerThread() {
  for (Slot slot = 0; slot < kMaxBoards; ++slot) {
    if (Board.WorkerThread[slot] != nullptr) return true;
  }
  return false;
}

void CloseDriverBody() {
  // The monitor goes first, so that it never polls a device this close has just closed.
  EndMonitor();
  const Slot count = std::min<Slot>(Board.InterfaceCount, kMaxBoards);
  auto closing = [](Slot slot) {
    const SlotStateRecord& state = Board.SlotState[slot];
    return state.Handle != 0 && state.Started;
  };
  // Every worker ends before any thread is freed: a worker still finishing its cycle wakes the
  // others, and must never reach a freed one.
  for (Slot slot = 0; slot < count; ++slot) {
    std::lock_guard lock(*Board.HandleLock);
    if (closing(slot) && Board.WorkerThread[slot] != nullptr) {
      RequestExit(Board.SlotState[slot].ExitAck, Board.WorkerThread[slot]);
    }
  }
  for (Slot slot = 0; slot < count; ++slot) {
    std::lock_guard lock(*Board.HandleLock);
    if (closing(slot) && Board.WorkerThread[slot] != nullptr)
      AwaitExit(Board.SlotState[slot].ExitAck);
  }
  for (Slot slot = 0; slot < count; ++slot) {
    std::lock_guard lock(*Board.HandleLock);
    SlotStateRecord& state = Board.SlotState[slot];
    if (!closing(slot)) continue;
    if (qxp::Thread* worker = Board.WorkerThread[slot]) {
      qxp::CloseThread(worker);
      Board.WorkerThread[slot] = nullptr;
    }
    qxp::CloseDevice(Board.DeviceHandle[slot]);
    Board.DeviceHandle[slot] = 0;
    state.Handle = 0;
    state.Started = 0;
  }
}

}  // namespace qx

using namespace qx;

extern "C" QUENLIX_API int32_t Quenlix_Open_Driver(uint16_t* num_board, uint16_t* board_no) {
  if (num_board == nullptr || board_no == nullptr) return QX_E_BUFFER_SHORT;
  // Never pull devices from under running threads: stop and close first.
  if (Board.BoardCount > 0 && Board.DriverStarted == 1) Quenlix_Stop_Driver();
  if (Board.MonitorThread != nullptr || AnyWorkerThread()) CloseDriverBody();

  uint16_t id_counts[kMaxBoards];
  ResetTable(board_no, id_counts);
  if (Board.InterfaceCount != 0) {
    CloseDeviceHandles();
    if (Board.MonitorThread != nullptr) qxp::CloseThread(Board.MonitorThread);
    Board.MonitorThread = nullptr;
  }
  Board.InterfaceCount = 0;
  Board.InterfaceCount = EnumerateBoards();
  if (Board.InterfaceCount == 0) return QX_E_REQUEST;

  bool master = false;
  for (Slot slot = 0; slot < Board.InterfaceCount; ++slot) {
    uint16_t id = kNoBoard;
    // A board whose ID cannot be read, or lies outside 0..15, is left out of the table.
    if (ReadBoardId(slot, &id) != QX_SUCCESS || id >= kMaxBoards) continue;
    Board.SlotBoardId[slot] = id;
    ++id_counts[id];
    master = master || id == 0;
  }
  if (!master) return QX_E_NO_MASTER;
  for (uint16_t count : id_counts) {
    if (count > 1) return QX_E_DUPLICATE_ID;
  }
  *num_board = static_cast<uint16_t>(Board.InterfaceCount);

  // Compact: boards with an ID move to the front with their handles, in slot order; the
  // handles of boards without one follow, where later closes still find them.
  qxp::Handle with_id[kMaxBoards];
  qxp::Handle without_id[kMaxBoards];
  int kept = 0;
  int dropped = 0;
  for (Slot slot = 0; slot < Board.InterfaceCount; ++slot) {
    if (Board.SlotBoardId[slot] != kNoBoard) {
      board_no[kept] = Board.SlotBoardId[slot];
      with_id[kept++] = Board.DeviceHandle[slot];
    } else {
      without_id[dropped++] = Board.DeviceHandle[slot];
    }
    Board.SlotBoardId[slot] = kNoBoard;
  }
  for (int i = 0; i < kept; ++i) {
    Board.SlotBoardId[i] = board_no[i];
    Board.DeviceHandle[i] = with_id[i];
  }
  for (int i = 0; i < dropped; ++i) Board.DeviceHandle[kept + i] = without_id[i];
  Board.BoardCount = kept;
  return QX_SUCCESS;
}

extern "C" QUENLIX_API int32_t Quenlix_Close_Driver(void) {
  CloseDriverBody();
  return QX_SUCCESS;
}
