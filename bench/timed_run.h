// One timed single run of the two boards the library finds, for the USB benchmarks.
#pragma once

#include <chrono>
#include <cstdint>

#include "console_settings.h"
#include "quenlix.h"
#include "qx_event_queue.h"

// Opens the driver (it must find two boards), sends the console's settings at transfer code
// `transfer_code` and samples `scans` scans on both; waits up to `wait_ms` for each event.
// Returns the seconds from the start to the end event, or a negative value when the driver
// fails, finds another number of boards, reports a lost block or sends no end event in time.
inline double TimedRun(int32_t scans, int transfer_code, int wait_ms) {
  uint16_t count = 0, ids[16] = {};
  if (Quenlix_Open_Driver(&count, ids) != 0 || count != 2) return -1;
  QxEventQueue* queue = QxEventQueue_Create();
  QxWindow window = QxEventQueue_Window(queue);
  double seconds = -1;
  if (Quenlix_Start_Driver(&window) == 0 &&
      qxtest::SendConsoleSettings({0, 1}, transfer_code, 0, 0) == 0) {
    const auto start = std::chrono::steady_clock::now();
    if (Quenlix_Start_Samp(scans) == 0) {
      QxEvent e{};
      while (QxEventQueue_Wait(queue, wait_ms, &e) == 1) {
        if (e.lparam == QX_EVENT_FINISHED) {
          seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          break;
        }
        if (e.lparam == QX_EVENT_LOST) break;
      }
    }
    Quenlix_Stop_Samp();
    Quenlix_Stop_Driver();
  }
  Quenlix_Close_Driver();
  QxEventQueue_Destroy(queue);
  return seconds;
}
