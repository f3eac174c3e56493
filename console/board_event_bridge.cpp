#include "board_event_bridge.h"

#include <QCoreApplication>
#include <mutex>

namespace tavrel {
namespace {

// The object board events go to; cleared when its bridge is destroyed so that a late event
// from a library thread is dropped instead of reaching a deleted window.
std::mutex live_form_mutex;
QObject* live_form = nullptr;  // guarded by live_form_mutex

// Per board, whether a progress or a wrap event is waiting in the queue.
std::atomic<bool> progress_queued[16];
std::atomic<bool> wrap_queued[16];

// The flag that merges `code`'s events of board `id`, or null for events that are all queued.
std::atomic<bool>* QueuedFlag(uintptr_t id, intptr_t code) {
  if (code == QX_EVENT_PROGRESS) return &progress_queued[id & 15];
  if (code == QX_EVENT_WRAP) return &wrap_queued[id & 15];
  return nullptr;
}

}  // namespace

BoardEvent::~BoardEvent() {
  Taken();
}

void BoardEvent::Taken() const {
  if (queued_ != nullptr) queued_->store(false, std::memory_order_release);
}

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
  if (live_form == nullptr) return;
  std::atomic<bool>* queued = QueuedFlag(wparam, lparam);
  if (queued != nullptr && queued->exchange(true, std::memory_order_acq_rel)) return;
  QCoreApplication::postEvent(live_form, new BoardEvent(wparam, lparam, queued));
}

}  // namespace tavrel
