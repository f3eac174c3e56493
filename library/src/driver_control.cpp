#include "driver_control.h"

#include "discovery.h"
#include "quenlix.h"
#include "sampling.h"
#include "transport.h"
#include "workers.h"

namespace qx {

namespace {

constexpr int kReadyRetries = 40;
constexpr uint32_t kReadyIntervalMs = 500;

// One immediate readiness request, then up to 40 more at 500 ms.
int32_t AwaitReady(qxp::Handle handle) {
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  for (int attempt = 0; attempt <= kReadyRetries; ++attempt) {
    if (attempt > 0) qxp::Sleep(kReadyIntervalMs);
    if (!VendorIn(handle, protocol::kRequestReady, 0, 0, 1, page.data())) return QX_E_REQUEST;
    if (page[0] == protocol::kReadyByte) return QX_SUCCESS;
  }
  return QX_E_NOT_READY;
}

// Releases a host sample buffer; false with the last error when the release failed.
bool ReleaseBuffer(uint16_t* buffer) {
  return qxp::FreePages(buffer);
}

}  // namespace

int32_t StartBoard(int32_t id) {
  Slot slot = 0;
  if (const int32_t rc = FindBoardSlot(id, &slot); rc != QX_SUCCESS) return rc;
  const qxp::Handle handle = Board.DeviceHandle[slot];
  if (handle == 0) return QX_E_NOT_OPEN;
  Board.SlotState[slot].Handle = handle;
  uint8_t check = 0;
  if (!CheckDevice(handle, &check)) return QX_E_REQUEST;
  {
    RequestPage page;
    if (!page) return QX_E_NO_MEMORY;
    if (!VendorOut(handle, protocol::kRequestStart, 0, 0, 0, page.data())) return QX_E_REQUEST;
  }
  Board.SlotState[slot].Started = 1;
  // A worker parked by an earlier stop is reused; a new one starts suspended.
  if (Board.WorkerThread[slot] == nullptr) {
    const uint16_t board_id = Board.SlotBoardId[slot];
    Board.WorkerThread[slot] = qxp::CreateThread(TransferWorker, &Board.WorkerArg[board_id], true,
                                                 &Board.WorkerThreadId[slot]);
    if (Board.WorkerThread[slot] == nullptr) {
      // A started board without a worker could never sample nor be closed cleanly.
      Board.SlotState[slot].Started = 0;
      return QX_E_MONITOR;
    }
  }
  return AwaitReady(handle);
}

int32_t StopBoard(int32_t id) {
  Slot slot = 0;
  if (const int32_t rc = FindBoardSlot(id, &slot); rc != QX_SUCCESS) return rc;
  SlotStateRecord& state = Board.SlotState[slot];
  if (!state.Started) return QX_E_NOT_STARTED;
  if (state.WorkerActive) {
    RequestStop(Board.StopRequest[slot], slot);
    AwaitStopAnswered(slot);
    Board.StopRequest[slot] = 0;
  }
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  if (!VendorOut(Board.DeviceHandle[slot], protocol::kRequestStop, 0, 0, 0, page.data())) {
    return QX_E_REQUEST;
  }
  // No worker cycle may be writing into these buffers, nor the end-of-run read-out of the
  // pre-trigger memory, while they are released.
  std::lock_guard sampling(*Board.SamplingLock);
  std::lock_guard monitor(*Board.MonitorLock);
  if (Board.DataBuffer[slot] != nullptr && !ReleaseBuffer(Board.DataBuffer[slot]) &&
      qxp::GetLastError() != 0) {
    return QX_E_RELEASE;
  }
  Board.DataBuffer[slot] = nullptr;
  Board.DataAllocWords[slot] = 0;
  if (Board.MemoryImage[slot] != nullptr && !ReleaseBuffer(Board.MemoryImage[slot])) {
    const int32_t error = qxp::GetLastError();
    return error == 0 || error == qxp::kErrorNotLocked ? QX_SUCCESS : QX_E_RELEASE;
  }
  Board.MemoryImage[slot] = nullptr;
  Board.MemoryAllocWords[slot] = 0;
  return QX_SUCCESS;
}

int32_t HaltBoard(int32_t id) {
  Slot slot = 0;
  if (const int32_t rc = FindBoardSlot(id, &slot); rc != QX_SUCCESS) return rc;
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  if (!SendRunStop(slot, page.data())) return QX_E_REQUEST;
  Board.SlotState[slot].Running = 0;
  WakeWorker(slot);
  return QX_SUCCESS;
}

int32_t HaltAllBoards() {
  return StopEveryBoard(HaltBoard);
}

}  // namespace qx

using namespace qx;

extern "C" QUENLIX_API int32_t Quenlix_Start_Driver(QxWindow* window) {
  if (Board.BoardCount == 0) return QX_E_NOT_OPEN;
  const int32_t rc = ForEveryBoard(StartBoard);
  SetEventWindow(window);
  if (rc != QX_SUCCESS) return rc;
  if (!StartMonitor()) return QX_E_MONITOR;
  Board.DriverStarted = 1;
  return QX_SUCCESS;
}

extern "C" QUENLIX_API int32_t Quenlix_Stop_Driver(void) {
  if (Board.BoardCount == 0) return QX_E_NOT_OPEN;
  if (Board.MonitorPause != 0 || Board.DriverStarted != 1) {
    Board.DriverStarted = 0;
    return QX_E_DRIVER_STOPPED;
  }
  Board.DriverStarted = 0;
  Board.MonitorPause = 1;
  Wake(Board.MonitorThread);
  // A monitor out of service after a failed poll, or one a close has ended, never answers.
  AwaitCondition([] {
    return Board.MonitorPause != 1 || Board.MonitorOutOfService == 1 ||
           Board.MonitorThread == nullptr;
  });
  Board.MonitorPause = 0;
  return ForEveryBoard(StopBoard);
}
