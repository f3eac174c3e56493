/* A plain event queue for programs without a window toolkit: a QxWindow whose post() queues the
 * board event, and a wait that takes events off in the order posted. */
#ifndef QX_EVENT_QUEUE_H
#define QX_EVENT_QUEUE_H

#include <stdint.h>

#include "qx_window.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QxEventQueue QxEventQueue;

/** One posted event. */
typedef struct QxEvent {
  uint32_t message; /**< QX_BOARD_EVENT_MESSAGE (quenlix.h) for board events */
  uintptr_t wparam; /**< board ID */
  intptr_t lparam;  /**< event code */
} QxEvent;

/** Creates an empty queue; NULL when out of memory. */
QxEventQueue* QxEventQueue_Create(void);

/** Destroys a queue. No event may be posted to it any more (close the driver first). */
void QxEventQueue_Destroy(QxEventQueue* queue);

/** The window record to hand to Quenlix_Start_Driver; posts into this queue. */
QxWindow QxEventQueue_Window(QxEventQueue* queue);

/** Takes the oldest event, waiting up to timeout_ms for one.
 * \returns 1 with *event filled, 0 when none arrived in time (or a NULL argument). */
int QxEventQueue_Wait(QxEventQueue* queue, int timeout_ms, QxEvent* event);

/** Number of events waiting. */
int QxEventQueue_Count(QxEventQueue* queue);

#ifdef __cplusplus
}
#endif

#endif /* QX_EVENT_QUEUE_H */
