// The monitor thread: between runs it polls every board every 100 ms, so that a lost board and
// a pending service request are noticed when nothing is sampled.
#include <cstring>

#include "quenlix.h"
#include "sampling.h"
#include "workers.h"

namespace qx {

namespace {

constexpr uint32_t kMonitorIntervalMs = 100;
constexpr uint32_t kServiceRequestBit = QX_EVENT_MASK_SERVICE;

// Set by the monitor while it is parked by a driver stop.
std::atomic<uint32_t> monitor_parked{0};

// Polls one slot; false when the board did not answer.
bool MonitorPoll(Slot slot) {
  std::lock_guard lock(*Board.MonitorLock);
  if (Board.EepromBusy != 0 || Board.SamplingActive != 0) return true;
  StatusReply reply;
  uint8_t page[kPageBytes];
  if (!SendStatusPoll(slot, &reply, page)) return false;
  StoreStatusCaches(slot, reply);
  if (reply.service_request != 0 && (Board.EventMask[slot] & kServiceRequestBit) != 0) {
    Board.EventMask[slot] &= ~kServiceRequestBit;
    PostBoardEvent(Board.SlotBoardId[slot], QX_EVENT_SERVICE);
  }
  return true;
}

}  // namespace

void MonitorWorker(void*) {
  for (;;) {
    // A driver stop or close wakes the monitor, which then answers without polling first.
    const bool woken = qxp::Doze(kMonitorIntervalMs * 1000);
    // Every slot of the table is visited, whatever board IDs the boards carry.
    const int32_t count = Board.BoardCount;
    for (Slot slot = 0; slot < count && slot < kMaxBoards && !woken; ++slot) {
      if (MonitorPoll(slot)) continue;
      PostBoardEvent(Board.SlotBoardId[slot], QX_EVENT_LOST);
      Board.MonitorOutOfService = 1;
      Park();
      AcknowledgeExit(Board.MonitorExitAck);
      return;
    }
    if (Board.MonitorPause == 1) {
      monitor_parked = 1;
      Board.MonitorPause = 0;
      Park();
      monitor_parked = 0;
    }
    if (ExitRequested(Board.MonitorExitAck)) {
      AcknowledgeExit(Board.MonitorExitAck);
      return;
    }
  }
}

void EndMonitor() {
  if (Board.MonitorThread == nullptr) return;
  RequestExit(Board.MonitorExitAck, Board.MonitorThread);
  AwaitExit(Board.MonitorExitAck);
  qxp::CloseThread(Board.MonitorThread);
  Board.MonitorThread = nullptr;
  Board.MonitorOutOfService = 0;
  monitor_parked = 0;
}

bool StartMonitor() {
  if (Board.MonitorThread != nullptr && Board.MonitorOutOfService == 1) EndMonitor();
  if (Board.MonitorThread != nullptr) {
    // Paused by a driver stop: wake it. A monitor still polling needs nothing.
    if (monitor_parked == 1) Resume(Board.MonitorThread);
    return true;
  }
  Board.MonitorExitAck = 1;
  Board.MonitorThread = qxp::CreateThread(MonitorWorker, nullptr, false, &Board.MonitorThreadId);
  return Board.MonitorThread != nullptr;
}

}  // namespace qx

using namespace qx;

extern "C" QUENLIX_API int32_t Quenlix_Plus_Message(int32_t board_id, int32_t mask) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  Board.EventMask[slot] = static_cast<uint32_t>(mask);
  return QX_SUCCESS;
}
