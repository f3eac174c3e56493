// The transfer worker: one thread per started board, parked between runs.
#include "quenlix.h"
#include "transport.h"
#include "workers.h"

namespace qx {

namespace {

constexpr uint8_t kRequestRunControl = 0x2B;

// Ends the board's sampling at a stop request and parks: the stop handshake of driver stop.
void AnswerStopRequest(Slot slot) {
  RequestPage page;
  if (page) {
    VendorOut(Board.DeviceHandle[slot], kRequestRunControl, Board.RunControl[slot] & 0xFE, 0, 4,
              page.data());
  }
  Board.SlotState[slot].Running = 0;
  Board.SlotState[slot].WorkerActive = 0;
  Board.StopRequest[slot] = 0;
}

// One run, until the board stops or is asked to.
void RunTransfers(Slot slot) {
  while (Board.SlotState[slot].WorkerActive) {
    if (Board.SlotState[slot].ExitAck == 0) return;
    if (Board.StopRequest[slot] == 1) {
      AnswerStopRequest(slot);
      return;
    }
    qxp::Sleep(0);
  }
}

}  // namespace

void TransferWorker(void* arg) {
  const uint16_t board_id = *static_cast<const uint16_t*>(arg);
  for (;;) {
    Slot slot = 0;
    const bool found = FindBoardSlot(board_id, &slot) == QX_SUCCESS;
    if (!found || Board.SlotState[slot].ExitAck == 0) {
      if (found) Board.SlotState[slot].ExitAck = 1;
      return;
    }
    if (Board.SlotState[slot].WorkerActive) RunTransfers(slot);
    if (Board.SlotState[slot].ExitAck == 0) {
      Board.SlotState[slot].ExitAck = 1;
      return;
    }
    qxp::SuspendSelf();
  }
}

}  // namespace qx
