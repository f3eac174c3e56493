/* The window that board events are posted to: a caller-owned record in place of a window handle.
 * The library posts through it (quenlix.h includes this header); the platform's event queue
 * (qx_event_queue.h) and the console provide one. */
#ifndef QX_WINDOW_H
#define QX_WINDOW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Where board events go. post() is called on a library thread and must not block: it should
 * queue the event for the application's own thread. The library copies the record.
 * \param context the record's context, as given
 * \param message the window message number (QX_BOARD_EVENT_MESSAGE for board events)
 * \param wparam a board ID \param lparam an event code (QX_EVENT_*) */
typedef struct QxWindow {
  void (*post)(void* context, uint32_t message, uintptr_t wparam,
               intptr_t lparam); /**< posts one event; must not block */
  void* context;                 /**< handed to post() as it is */
} QxWindow;

#ifdef __cplusplus
}
#endif

#endif /* QX_WINDOW_H */
