// Helpers shared by the tests: simulated boards, opening them, the request log, thread counts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quenlix.h"
#include "quenlix_sim.h"
#include "qx/protocol.h"
#include "qx_event_queue.h"
#include "thread_count.h"

namespace qxtest {

// A sanitizer may start a thread of its own with the first thread of the process: start one
// before any test counts threads.
inline const bool kThreadsWarmedUp = [] {
  std::thread([] {}).join();
  return true;
}();

// Waits up to `limit` for `done()`; true if it held in time.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A joined thread can linger in /proc for a moment: waits for the count to settle at `n`.
inline bool ThreadsSettleAt(int n) {
  return WaitFor([n] { return ThreadCount() == n; }, std::chrono::seconds(5));
}

// The transfers a board logged.
inline std::vector<QxSimTransfer> Log(int bus) {
  std::vector<QxSimTransfer> log;
  const int n = QxSim_LogCount(bus);
  for (int i = 0; i < n; ++i) {
    QxSimTransfer t{};
    if (QxSim_LogGet(bus, i, &t) == 0) log.push_back(t);
  }
  return log;
}

// How many logged transfers of a board carried `request`.
inline int CountRequests(int bus, int request) {
  int n = 0;
  for (const auto& t : Log(bus)) n += (t.endpoint == 0 && t.request == request) ? 1 : 0;
  return n;
}

struct OpenResult {
  int32_t rc = 0;
  uint16_t num_board = 0xBEEF;
  uint16_t board_no[16] = {};
};

inline OpenResult OpenBoards() {
  OpenResult r;
  r.rc = Quenlix_Open_Driver(&r.num_board, r.board_no);
  return r;
}

// Board `id`'s ring of `ring_scans` scans of 16 channels, as the library holds it after a
// stopped ring run of the counter pattern: slot i holds scan i of the newest lap that reached
// it, so a slot before the write position is one lap newer than the slot after it, and every
// slot is one whole counter scan. Fails the test at the first wrong word.
inline void CheckNewestRingLaps(int id, int32_t ring_scans) {
  std::vector<int16_t> ring(size_t{static_cast<uint32_t>(ring_scans)} * 16);
  int32_t position = 0, pre = 0, status[2] = {};
  ASSERT_GE(Quenlix_Get_Status(id, &position, &pre, status), 0);
  ASSERT_EQ(Quenlix_Read_DllData(id, ring_scans, 0, ring.data(), ring_scans * 32), QX_SUCCESS);
  const auto first = static_cast<uint16_t>(ring[0]) - 0x1000 * id;
  for (int32_t i = 0; i < ring_scans; ++i) {
    const int64_t lap_offset = i < position ? 0 : -ring_scans;
    const auto expected = static_cast<uint16_t>(first + (i + lap_offset) * 16);
    for (int k = 0; k < 16; ++k) {
      ASSERT_EQ(static_cast<uint16_t>(ring[i * 16 + k]),
                static_cast<uint16_t>(expected + k + 0x1000 * id))
          << "board " << id << " slot " << i << " position " << position;
    }
  }
}

// Every test starts with the driver closed and the given device list.
class BoardTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Quenlix_Set_All_Master(0);  // survives an open; the next test expects masters by ID alone
    Quenlix_Stop_Driver();
    Quenlix_Close_Driver();
    QxSim_Reset();
    if (queue_ != nullptr) QxEventQueue_Destroy(queue_);
  }

  void Configure(const char* list) { ASSERT_GE(QxSim_Configure(list), 0); }

  // Opens and starts the boards of `list`, with events going to queue().
  void OpenAndStart(const char* list) {
    Configure(list);
    ASSERT_EQ(OpenBoards().rc, QX_SUCCESS);
    ASSERT_EQ(Quenlix_Start_Driver(window()), QX_SUCCESS);
  }

  // Waits for an event with this code; the events up to it are kept in `seen`.
  bool AwaitEvent(int code, std::vector<QxEvent>* seen = nullptr, int timeout_ms = 20000) {
    QxEvent e{};
    while (QxEventQueue_Wait(queue(), timeout_ms, &e) == 1) {
      if (seen != nullptr) seen->push_back(e);
      if (e.lparam == code) return true;
    }
    return false;
  }

  QxWindow* window() {
    if (queue_ == nullptr) {
      queue_ = QxEventQueue_Create();
      window_ = QxEventQueue_Window(queue_);
    }
    return &window_;
  }
  QxEventQueue* queue() {
    window();
    return queue_;
  }

 private:
  QxEventQueue* queue_ = nullptr;
  QxWindow window_{};
};

}  // namespace qxtest
