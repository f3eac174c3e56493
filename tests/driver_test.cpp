// Driver start and stop, the worker and monitor threads' life, and board events between runs.
#include "board_table.h"
#include "driver_control.h"
#include "qx/platform.h"
#include "support.h"

namespace {

using qxtest::BoardTest;
using qxtest::CountRequests;
using qxtest::OpenBoards;
using qxtest::ThreadCount;
using qxtest::ThreadsSettleAt;
using qxtest::WaitFor;

// Start is tried in three states: after a failed open, after a successful one and after a close.
// ASSERT guards the steps that the later checks depend on.
TEST_F(BoardTest, StartNeedsOpenBoards) {
  Configure("");
  ASSERT_EQ(OpenBoards().rc, QX_E_REQUEST);
  EXPECT_EQ(Quenlix_Start_Driver(window()), QX_E_NOT_OPEN);
  Configure("sim:0");
  ASSERT_EQ(OpenBoards().rc, QX_SUCCESS);
  ASSERT_EQ(Quenlix_Start_Driver(window()), QX_SUCCESS);
  ASSERT_EQ(Quenlix_Stop_Driver(), QX_SUCCESS);
  ASSERT_EQ(Quenlix_Close_Driver(), QX_SUCCESS);
  // The started board's device is gone until the next open.
  EXPECT_EQ(Quenlix_Start_Driver(window()), QX_E_NOT_OPEN);
}

TEST_F(BoardTest, ReadyBoardStartsWithOneReadinessRequest) {
  // ready_polls=2 makes board 1 answer "not ready" twice, so its start takes 1 + 2 = 3 readiness
  // requests. Board 0 is ready at once and needs just one.
  Configure("sim:0,sim:1/ready_polls=2");
  ASSERT_EQ(OpenBoards().rc, QX_SUCCESS);
  ASSERT_EQ(Quenlix_Start_Driver(window()), QX_SUCCESS);
  EXPECT_EQ(CountRequests(0, qx::protocol::kRequestReady), 1);
  EXPECT_EQ(CountRequests(1, qx::protocol::kRequestReady), 3);
  // Device check, start, readiness: in that order on every board.
  const auto log = qxtest::Log(0);
  // This has to be an ASSERT, because the next lines index the log up to entry 2.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[1].request, qx::protocol::kRequestStart);
  EXPECT_EQ(log[2].request, qx::protocol::kRequestReady);
}

// The library's pauses a thousandth as long for as long as it lives, then full length again.
class ShortPauses {
 public:
  ShortPauses() { qxp::SetSleepScale(0.001); }
  ~ShortPauses() { qxp::SetSleepScale(1); }
  ShortPauses(const ShortPauses&) = delete;
  ShortPauses& operator=(const ShortPauses&) = delete;
};

// The polls come at a thousandth of their 500 ms, so the give-up takes 20 ms, not 20 s.
TEST_F(BoardTest, NeverReadyBoardGivesUpAfterFortyMorePolls) {
  const ShortPauses pauses;
  Configure("sim:0/ready_polls=-1");
  ASSERT_EQ(OpenBoards().rc, QX_SUCCESS);
  EXPECT_EQ(Quenlix_Start_Driver(window()), QX_E_NOT_READY);
  EXPECT_EQ(CountRequests(0, qx::protocol::kRequestReady), 41);
  // The board stays started with its worker, so a close must end that worker.
  EXPECT_EQ(QxSim_Get(0, "started"), 1);
}

TEST_F(BoardTest, FirstBoardFailingStartLeavesSecondStartedWithoutMonitor) {
  Configure("sim:0,sim:1");
  ASSERT_EQ(OpenBoards().rc, QX_SUCCESS);
  // Counted after open and before start, so any increase seen below comes from the start alone.
  const int threads = ThreadCount();
  // Only the next start request of board 0 fails. Start still goes on to board 1, and the first
  // failure is what it returns.
  QxSim_FailRequest(0, qx::protocol::kRequestStart, 1);
  EXPECT_EQ(Quenlix_Start_Driver(window()), QX_E_REQUEST);
  EXPECT_EQ(QxSim_Get(1, "started"), 1);
  // The window is stored even when start fails as a whole.
  EXPECT_EQ(qx::Board.EventWindow.context, window()->context);
  EXPECT_EQ(qx::Board.MonitorThread, nullptr);
  EXPECT_TRUE(ThreadsSettleAt(threads + 1));  // the second board's worker alone
  EXPECT_EQ(qx::Board.DriverStarted, 0u);
}

TEST_F(BoardTest, StopTwice) {
  OpenAndStart("sim:0");
  EXPECT_EQ(Quenlix_Stop_Driver(), QX_SUCCESS);
  // Counted before the second stop, which is refused because the driver is no longer started.
  EXPECT_EQ(CountRequests(0, qx::protocol::kRequestStop), 1);
  EXPECT_EQ(Quenlix_Stop_Driver(), QX_E_DRIVER_STOPPED);
  EXPECT_EQ(qx::Board.DriverStarted, 0u);
}

TEST_F(BoardTest, CloseAfterStartLeavesNoLibraryThread) {
  const int threads = ThreadCount();
  OpenAndStart("sim:0,sim:1,sim:2");
  // Three workers, one for each board, and one monitor shared by them make 3 + 1 = 4 threads.
  EXPECT_TRUE(ThreadsSettleAt(threads + 4));
  EXPECT_EQ(Quenlix_Close_Driver(), QX_SUCCESS);
  EXPECT_TRUE(ThreadsSettleAt(threads));
}

TEST_F(BoardTest, RepeatedCyclesLeakNoThreadOrHandle) {
  Configure("sim:0,sim:1");
  // The baseline is taken before the first open, so even one thread left by a cycle shows up in
  // that cycle's check.
  const int threads = ThreadCount();
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(OpenBoards().rc, QX_SUCCESS);
    ASSERT_EQ(Quenlix_Start_Driver(window()), QX_SUCCESS);
    ASSERT_EQ(Quenlix_Stop_Driver(), QX_SUCCESS);
    ASSERT_EQ(Quenlix_Close_Driver(), QX_SUCCESS);
    ASSERT_TRUE(ThreadsSettleAt(threads)) << "cycle " << i;
    ASSERT_EQ(qxp::OpenHandleCount(), 0) << "cycle " << i;
  }
}

TEST_F(BoardTest, StartAfterStopReusesTheParkedThreads) {
  OpenAndStart("sim:0,sim:1");
  // Taken with both workers and the monitor alive. Stop parks them without ending them, so the
  // count must be the same after the second start.
  const int threads = ThreadCount();
  qxp::Thread* monitor = qx::Board.MonitorThread;
  ASSERT_EQ(Quenlix_Stop_Driver(), QX_SUCCESS);
  ASSERT_EQ(Quenlix_Start_Driver(window()), QX_SUCCESS);
  EXPECT_TRUE(ThreadsSettleAt(threads));
  EXPECT_EQ(qx::Board.MonitorThread, monitor);
  // The woken monitor polls again.
  QxSim_LogClear(0);
  EXPECT_TRUE(WaitFor([] { return CountRequests(0, qx::protocol::kRequestStatusPoll) > 0; }));
}

TEST_F(BoardTest, FailedWorkerCreationIsReported) {
  Configure("sim:0");
  ASSERT_EQ(OpenBoards().rc, QX_SUCCESS);
  // The first thread start creates is the board's worker, so that is the one that fails. The
  // caller gets the same code as for a failed monitor.
  qxp::FailNextThreadCreations(1);
  EXPECT_EQ(Quenlix_Start_Driver(window()), QX_E_MONITOR);
  EXPECT_EQ(qx::Board.SlotState[0].Started, 0);
  EXPECT_EQ(Quenlix_Close_Driver(), QX_SUCCESS);  // returns: no acknowledgement to wait for
}

TEST_F(BoardTest, FailedMonitorCreationIsReported) {
  Configure("sim:0");
  ASSERT_EQ(OpenBoards().rc, QX_SUCCESS);
  // Taken before StartBoard creates the worker, which is the one extra thread expected at the end.
  const int threads = ThreadCount();
  // With the board's worker already there, the monitor is the only thread to create.
  ASSERT_EQ(qx::StartBoard(0), QX_SUCCESS);
  qxp::FailNextThreadCreations(1);
  EXPECT_EQ(Quenlix_Start_Driver(window()), QX_E_MONITOR);
  EXPECT_TRUE(ThreadsSettleAt(threads + 1));
}

TEST_F(BoardTest, OpenWhileStartedStopsAndClosesFirst) {
  const int threads = ThreadCount();
  OpenAndStart("sim:0,sim:1");
  ASSERT_EQ(OpenBoards().rc, QX_SUCCESS);
  // The second open sent this stop request itself, as the test never calls stop.
  EXPECT_EQ(CountRequests(0, qx::protocol::kRequestStop), 1);
  EXPECT_TRUE(ThreadsSettleAt(threads));
  // One handle for each of the two reopened boards; handles kept from the first open would raise
  // the count.
  EXPECT_EQ(qxp::OpenHandleCount(), 2);
}

TEST_F(BoardTest, ServiceRequestGivesOneEventPerMask) {
  OpenAndStart("sim:0,sim:4/service_request=1");
  // The call takes the board's ID, 4, while the tables and the simulator's log use its position,
  // 1.
  ASSERT_EQ(Quenlix_Plus_Message(4, 0x08 | 0x02), QX_SUCCESS);
  QxEvent event{};
  ASSERT_EQ(QxEventQueue_Wait(queue(), 5000, &event), 1);
  EXPECT_EQ(event.message, QX_BOARD_EVENT_MESSAGE);
  EXPECT_EQ(event.wparam, 4u);
  EXPECT_EQ(event.lparam, QX_EVENT_SERVICE);
  // The mask was 0x08 | 0x02 = 0x0A. Posting the event cleared 0x08 and left 0x02.
  EXPECT_EQ(qx::Board.EventMask[1], 0x02u);
  // Still pending, but the bit is spent: no further event over several polls.
  QxSim_LogClear(1);
  EXPECT_TRUE(WaitFor([] { return CountRequests(1, qx::protocol::kRequestStatusPoll) >= 3; }));
  EXPECT_EQ(QxEventQueue_Count(queue()), 0);
}

TEST_F(BoardTest, MonitorFillsTheCaches) {
  OpenAndStart("sim:0/aux_in=0x0B/status1_set=0x20");
  EXPECT_TRUE(WaitFor([] { return qx::Board.AuxInCache[0] == 0x0B; }));
  // Read without a further wait, so the monitor must have cached the status by the time the
  // auxiliary input shows up.
  EXPECT_EQ(qx::Board.StatusCache[0][1], 0x20);
}

TEST_F(BoardTest, LostBoardGivesOneEventAndNoFurtherPolls) {
  OpenAndStart("sim:0,sim:1");
  QxSim_Detach(1);
  QxEvent event{};
  ASSERT_EQ(QxEventQueue_Wait(queue(), 5000, &event), 1);
  EXPECT_EQ(event.wparam, 1u);
  EXPECT_EQ(event.lparam, QX_EVENT_LOST);
  // Board 0 is still attached, yet its polls must stop too: one lost board ends the monitor's
  // polling for all boards.
  const int polls = CountRequests(0, qx::protocol::kRequestStatusPoll);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(CountRequests(0, qx::protocol::kRequestStatusPoll), polls);
  EXPECT_EQ(QxEventQueue_Count(queue()), 0);
  // Stop does not wait for the monitor that went out of service.
  EXPECT_EQ(Quenlix_Stop_Driver(), QX_E_REQUEST);  // board 1's stop request fails
  // Counted after stop, when two workers and the monitor still exist; close must end these three.
  const int threads = ThreadCount();
  EXPECT_EQ(Quenlix_Close_Driver(), QX_SUCCESS);
  EXPECT_TRUE(ThreadsSettleAt(threads - 3));
}

TEST_F(BoardTest, MonitorIsSilentWhileSamplingIsActive) {
  OpenAndStart("sim:0");
  // Set by hand, with no run started, so that the flag alone has to silence the monitor.
  qx::Board.SamplingActive = 1;
  // Lets a poll round already under way finish before the log is cleared; its requests would
  // otherwise be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  QxSim_LogClear(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(QxSim_LogCount(0), 0);
  qx::Board.SamplingActive = 0;
}

TEST_F(BoardTest, MonitorVisitsEverySlotWhateverTheIds) {
  OpenAndStart("sim:0,sim:5,sim:9");
  // Logs go by position, 0 to 2, not by the IDs 0, 5 and 9. A monitor that used IDs as positions
  // would miss the last two boards.
  for (int bus = 0; bus < 3; ++bus) QxSim_LogClear(bus);
  for (int bus = 0; bus < 3; ++bus) {
    EXPECT_TRUE(WaitFor([bus] { return CountRequests(bus, qx::protocol::kRequestStatusPoll) > 0; }))
        << "bus " << bus;
  }
}

}  // namespace
