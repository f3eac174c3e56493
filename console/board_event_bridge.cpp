#include "board_event_bridge.h"

#include <QCoreApplication>
#include <mutex>

namespace tavrel {
namespace {

// The object board events go to; cleared when its bridge is destroyed so that a late event
// from a library thread is dropped instead of reaching a deleted window.
std::mutex live_form_mutex;
QObject* live_form = nullptr;  // guarded by live_form_mutex

}  // namespace

BoardEventBridge::BoardEventBridge(QObject* receiver) : receiver_(receiver) {
  window_ = QxWindow{Post, nullptr};
  std::lock_guard lock(live_form_mutex);
  live_form = receiver_;
}

BoardEventBridge::~BoardEventBridge() {
  std::lock_guard lock(live_form_mutex);
  if (live_form == receiver_) live_form = nullptr;
}

void BoardEventBridge::Post(void*, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (message != QX_BOARD_EVENT_MESSAGE) return;
  std::lock_guard lock(live_form_mutex);
  if (live_form != nullptr) {
    QCoreApplication::postEvent(live_form, new BoardEvent(wparam, lparam));
  }
}

}  // namespace tavrel
