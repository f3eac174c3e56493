/*
 * Queues events behind a C interface: posts through the window land in PostToQueue, and
 * QxEventQueue_Wait hands them out oldest first. The one mutex guards the deque on both sides.
 */
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

#include "qx_event_queue.h"

struct QxEventQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<QxEvent> events;
};

namespace {

void PostToQueue(void* context, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  auto* queue = static_cast<QxEventQueue*>(context);
  {
    std::lock_guard lock(queue->mutex);
    queue->events.push_back({message, wparam, lparam});
  }
  // Notified after unlocking, so a woken waiter needn't block on this thread's lock.
  queue->cv.notify_all();
}

}  // namespace

extern "C" {

QxEventQueue* QxEventQueue_Create(void) {
  return new (std::nothrow) QxEventQueue;
}

void QxEventQueue_Destroy(QxEventQueue* queue) {
  delete queue;
}

QxWindow QxEventQueue_Window(QxEventQueue* queue) {
  // The window carries the bare queue pointer, so the queue must outlive every post through it.
  return QxWindow{PostToQueue, queue};
}

int QxEventQueue_Wait(QxEventQueue* queue, int timeout_ms, QxEvent* event) {
  if (queue == nullptr || event == nullptr) return 0;
  std::unique_lock lock(queue->mutex);
  // A negative timeout becomes 0: with -5, a queued event is still taken, an empty queue returns 0
  // at once.
  if (!queue->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0),
                          [queue] { return !queue->events.empty(); })) {
    return 0;
  }
  *event = queue->events.front();
  queue->events.pop_front();
  return 1;
}

int QxEventQueue_Count(QxEventQueue* queue) {
  if (queue == nullptr) return 0;
  std::lock_guard lock(queue->mutex);
  return static_cast<int>(queue->events.size());
}

}  // extern "C"
