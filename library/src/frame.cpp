// The board table, board lookup, event posting and the load and unload hooks.
#include <mutex>

#include "board_table.h"
#include "discovery.h"
#include "driver_control.h"

namespace qx {

BoardTable Board;

namespace {
// Guards the copy of the event window: driver start writes it while workers may post.
std::mutex window_mutex;
}  // namespace

int32_t FindBoardSlot(int32_t id, Slot* slot) {
  // Only the low 16 bits count: 0x10003 looks up board 3, while -1 becomes 0xFFFF and is refused
  // as a bad ID.
  const uint32_t wanted = static_cast<uint32_t>(id) & 0xFFFF;
  if (wanted >= kMaxBoards) return QX_E_BAD_ID;
  const int32_t interfaces = Board.InterfaceCount;
  for (Slot s = 0; s < interfaces && s < kMaxBoards; ++s) {
    if (Board.SlotBoardId[s] == wanted) {
      *slot = s;
      return QX_SUCCESS;
    }
  }
  return QX_E_NO_BOARD;
}

// The checks run from general to specific, so a caller learns first that nothing is open, then
// that the ID is wrong, then that the board is not started. The slot may be used only on success.
int32_t EnterBoard(int32_t id, Slot* slot, bool need_started) {
  if (Board.BoardCount == 0) return QX_E_NOT_OPEN;
  if (const int32_t rc = FindBoardSlot(id, slot); rc != QX_SUCCESS) return rc;
  if (need_started && !Board.SlotState[*slot].Started) return QX_E_NOT_STARTED;
  return QX_SUCCESS;
}

void SetEventWindow(const QxWindow* window) {
  std::lock_guard lock(window_mutex);
  // No window is stored as an empty one, whose null post function makes PostBoardEvent do nothing.
  Board.EventWindow = window != nullptr ? *window : QxWindow{nullptr, nullptr};
}

void PostBoardEvent(uint16_t board_id, int32_t code) {
  QxWindow window;
  {
    std::lock_guard lock(window_mutex);
    // Copied under the lock and called after its release, so a callback may take its time or set
    // another window without blocking on this mutex. A post already under way can still reach the
    // previous window.
    window = Board.EventWindow;
  }
  if (window.post != nullptr) window.post(window.context, QX_BOARD_EVENT_MESSAGE, board_id, code);
}

void LibraryAttach() {
  Board.TransportLock = new Lock;
  Board.MonitorLock = new Lock;
  Board.HandleLock = new Lock;
  Board.SamplingLock = new Lock;
}

void LibraryDetach() {
  if (Board.SamplingActive == 1) {
    qxp::Sleep(2);
    HaltAllBoards();
    CloseDriverBody();
  }
  // Threads left by a driver start without a close would run on after our code is gone.
  if (Board.MonitorThread != nullptr || AnyWorkerThread()) CloseDriverBody();
  // Buffers are freed only after the workers and the monitor have been ended above, since those
  // threads may write into them.
  for (Slot slot = 0; slot < Board.InterfaceCount && slot < kMaxBoards; ++slot) {
    if (Board.MemoryImage[slot] != nullptr) qxp::FreePages(Board.MemoryImage[slot]);
    Board.MemoryImage[slot] = nullptr;
  }
  for (Slot slot = 0; slot < Board.InterfaceCount && slot < kMaxBoards; ++slot) {
    if (Board.DataWords[slot] != 0 && Board.DataBuffer[slot] != nullptr) {
      qxp::FreePages(Board.DataBuffer[slot]);
    }
    Board.DataBuffer[slot] = nullptr;
  }
  delete Board.MonitorLock;
  Board.MonitorLock = nullptr;
  delete Board.TransportLock;
  Board.TransportLock = nullptr;
  {
    // The inner scope releases the lock before it is deleted below. CloseDeviceHandles also covers
    // boards that were never started, which CloseDriverBody leaves open.
    std::lock_guard lock(*Board.HandleLock);
    CloseDeviceHandles();
    if (Board.MonitorThread != nullptr) qxp::CloseThread(Board.MonitorThread);
    Board.MonitorThread = nullptr;
  }
  delete Board.HandleLock;
  Board.HandleLock = nullptr;
  delete Board.SamplingLock;
  Board.SamplingLock = nullptr;
  // Cleared last, because the loops above and CloseDeviceHandles use it as their bound.
  Board.InterfaceCount = 0;
}

}  // namespace qx

// Runs while the library is being loaded, so the locks exist before a caller can reach an exported
// function.
__attribute__((constructor)) static void QuenlixLoad() {
  qx::LibraryAttach();
}
__attribute__((destructor)) static void QuenlixUnload() {
  qx::LibraryDetach();
}
