// Board events from the library's threads to the console's window, as Qt events.
#pragma once

#include <QEvent>
#include <QObject>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "quenlix.h"

namespace tavrel {

// A board event as the library posted it, with the time it was posted (how long it waited in
// the queue tells whether the window keeps up).
class BoardEvent : public QEvent {
 public:
  static constexpr QEvent::Type kType = static_cast<QEvent::Type>(QX_BOARD_EVENT_MESSAGE);
  // `wparam` and `lparam` as the library posted them (QxWindow::post). `queued`, if not null,
  // is cleared when the event has been delivered or discarded.
  BoardEvent(uintptr_t wparam, intptr_t lparam, std::atomic<bool>* queued = nullptr)
      : QEvent(kType), wparam(wparam), lparam(lparam), queued_(queued) {}
  ~BoardEvent() override;
  // The receiver has the event: the same board's next event of its kind is queued again.
  // Called before the event is handled, so an event posted while it is handled is not lost.
  void Taken() const;
  BoardEvent(const BoardEvent&) = delete;
  BoardEvent& operator=(const BoardEvent&) = delete;
  const uintptr_t wparam;  // the board ID
  const intptr_t lparam;   // the event code, QX_EVENT_*
  const std::chrono::steady_clock::time_point posted = std::chrono::steady_clock::now();

 private:
  std::atomic<bool>* const queued_;
};

// Hands the library a window record whose events are posted to one receiver as BoardEvents,
// to be delivered on the receiver's thread. One receiver is live at a time: the most recently
// constructed bridge's. Events posted while no receiver is live (for example by a library
// thread after the window was destroyed) are dropped. A progress or wrap event is queued only
// if the same board's event of that kind is not already waiting: they say that something moved,
// and the window reads how far when it takes them, so a fast board with a small ring (many
// thousands of wraps a second) cannot flood the window's queue.
class BoardEventBridge {
 public:
  // Makes `receiver` (not null; must outlive the bridge) the live receiver.
  explicit BoardEventBridge(QObject* receiver);
  // Stops delivery to this bridge's receiver if it is still the live one. Events already
  // queued for it are left to Qt (a destroyed QObject's queued events are discarded).
  ~BoardEventBridge();
  BoardEventBridge(const BoardEventBridge&) = delete;
  BoardEventBridge& operator=(const BoardEventBridge&) = delete;

  // The window record for Quenlix_Start_Driver; valid as long as the bridge. Its post()
  // may be called from any thread and never blocks for long: it only queues the event.
  QxWindow* Window() { return &window_; }

 private:
  // QxWindow::post: queues a QX_BOARD_EVENT_MESSAGE for the live receiver; other messages
  // are ignored.
  static void Post(void* context, uint32_t message, uintptr_t wparam, intptr_t lparam);

  QObject* const receiver_;
  QxWindow window_{};
};

}  // namespace tavrel
