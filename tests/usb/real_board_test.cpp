// A short single run and a ring run on a real board, through libusb. Opt-in: set
// QX_TEST_REAL_BOARD=VVVV:PPPP (the board's USB id, as lsusb shows it); skipped otherwise.
// Prints the bus throughput and the time per transfer, which no emulation can tell.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../console_settings.h"
#include "../support.h"

namespace {

using Clock = std::chrono::steady_clock;

class RealBoardTest : public qxtest::BoardTest {
 protected:
  void SetUp() override {
    const char* id = std::getenv("QX_TEST_REAL_BOARD");
    if (id == nullptr || *id == '\0') GTEST_SKIP() << "set QX_TEST_REAL_BOARD=VVVV:PPPP to run";
    const std::string list = std::string("usb:") + id;
    ASSERT_GE(QxSim_Configure(list.c_str()), 1) << "no usable board " << list;
    const qxtest::OpenResult open = qxtest::OpenBoards();
    ASSERT_EQ(open.rc, QX_SUCCESS) << Quenlix_ResultText(open.rc);
    for (int i = 0; i < open.num_board && open.board_no[i] != 255; ++i) {
      ids_.push_back(open.board_no[i]);
    }
    ASSERT_EQ(Quenlix_Start_Driver(window()), QX_SUCCESS);
  }
  // The console's settings on every board found (one or two): 16 channels at 64 us, progress
  // and wrap events.
  int32_t Settings(int ring, int transfer_code) {
    if (ids_.size() == 1) return qxtest::SendConsoleSettings({ids_[0]}, transfer_code, ring, 0x06);
    return qxtest::SendConsoleSettings({ids_[0], ids_[1]}, transfer_code, ring, 0x06);
  }
  std::vector<int> ids_;
};

TEST_F(RealBoardTest, SingleRunThroughputAndTimePerTransfer) {
  ASSERT_EQ(Settings(0, 13), QX_SUCCESS);
  constexpr int32_t kScans = 50000;  // 3.2 s at 64 us
  const auto start = Clock::now();
  ASSERT_EQ(Quenlix_Start_Samp(kScans), QX_SUCCESS);
  std::vector<QxEvent> seen;
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED, &seen, 60000));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  int progress = 0;
  for (const QxEvent& e : seen) progress += e.lparam == QX_EVENT_PROGRESS;
  int32_t scans = 0, pre = 0, status[2] = {};
  ASSERT_TRUE(
      qxtest::WaitFor([&] { return Quenlix_Get_Status(ids_[0], &scans, &pre, status) == 0; }));
  EXPECT_EQ(scans, kScans);
  const double bytes = 2.0 * 16 * kScans * static_cast<double>(ids_.size());
  std::printf("real_board_single_run: %.3f s for %d scans on %zu board(s)\n", seconds, kScans,
              ids_.size());
  std::printf("real_board_throughput: %.2f MB/s\n", bytes / seconds / 1e6);
  // A progress event comes with every half block moved (16,384 words at code 13).
  if (progress > 0) {
    std::printf("real_board_time_per_transfer: %.3f ms\n", seconds * 1000 / progress);
  }
}

TEST_F(RealBoardTest, RingRunWraps) {
  ASSERT_EQ(Settings(1, 10), QX_SUCCESS);
  ASSERT_EQ(Quenlix_Start_Samp(16384), QX_SUCCESS);  // about 1 s a lap at 64 us
  const auto start = Clock::now();
  int wraps = 0;
  while (wraps < 3) {
    std::vector<QxEvent> seen;
    ASSERT_TRUE(AwaitEvent(QX_EVENT_WRAP, &seen, 10000)) << "after " << wraps << " wraps";
    ++wraps;
  }
  std::printf("real_board_ring_laps: %d in %.3f s\n", wraps,
              std::chrono::duration<double>(Clock::now() - start).count());
  EXPECT_EQ(Quenlix_Stop_Samp_Loop(), QX_SUCCESS);
}

}  // namespace
