// Acquisition end to end: settings, sampling, the workers' transfers and events, and the
// read-outs, checked word by word against the simulated boards' counter pattern.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "board_table.h"
#include "console_settings.h"
#include "support.h"

namespace {

using qx::Board;
using qxtest::BoardTest;
using qxtest::CountRequests;
using qxtest::Log;
using qxtest::WaitFor;

struct Settings {
  int channels = 4;
  int trigger_source = 0;
  int transfer_code = 8;
  int memory_code = 0;  // nonzero: pre-trigger mode
  int ring = 0;
  int period_us = 0;  // 0: the shortest legal period
  int mask = 0;
  int trigger_kind = -1;  // index into qxa::kTriggerKinds; -1: as trigger_source says
  int level_low = 10;     // trigger levels, 0..255
  int level_high = 20;
};

using qxtest::CounterWord;
using qxtest::PatternWord;

class AcquisitionTest : public BoardTest {
 protected:
  // Sends the settings in the console's order to every open board; 0 or the first failure.
  // Pre-trigger runs trigger on the internal falling edge.
  static int32_t ParameterSet(const Settings& s) {
    qxa::Settings q;
    q.channels = qxa::FirstChannels(s.channels);
    q.trigger = s.trigger_kind >= 0 ? s.trigger_kind : s.trigger_source == 0 ? 0 : 4;
    q.level_low = s.level_low;
    q.level_high = s.level_high;
    q.pre_trigger_memory_code = s.memory_code;
    q.period_us = s.period_us > 0 ? s.period_us : 4 * s.channels;
    q.transfer_size_code = s.transfer_code;
    q.ring = s.ring != 0;
    q.event_mask = s.mask;
    std::vector<int> ids;
    for (int slot = 0; slot < Board.BoardCount; ++slot) ids.push_back(Board.SlotBoardId[slot]);
    qxa::Failure failure;
    return qxa::ApplySettings(ids, q, &failure) ? QX_SUCCESS : failure.code;
  }

  // Boards 0..n-1 with the given options, opened, started and set up.
  void Prepare(int boards, const std::string& options, const Settings& s) {
    std::string list;
    for (int b = 0; b < boards; ++b) list += (b ? ",sim:" : "sim:") + std::to_string(b) + options;
    OpenAndStart(list.c_str());
    ASSERT_EQ(ParameterSet(s), QX_SUCCESS);
  }

  // Reads a board's whole run and checks every word of its pattern (0: counter, 2: hash).
  static void ExpectRun(int board, int channels, int scans, int pattern = 0) {
    std::vector<int16_t> data(static_cast<size_t>(channels) * scans);
    ASSERT_EQ(
        Quenlix_Read_DllData(board, scans, 0, data.data(), static_cast<int32_t>(data.size() * 2)),
        QX_SUCCESS);
    for (size_t i = 0; i < data.size(); ++i) {
      const int64_t scan = static_cast<int64_t>(i) / channels;
      const int k = static_cast<int>(i % channels);
      ASSERT_EQ(static_cast<uint16_t>(data[i]), PatternWord(pattern, scan, k, channels, board))
          << "board " << board << " word " << i;
    }
  }

  // The block sizes a board was asked to announce.
  static std::vector<uint32_t> Blocks(int bus) {
    std::vector<uint32_t> blocks;
    for (const auto& t : Log(bus)) {
      if (t.request == qx::protocol::kRequestAnnounceBlock) {
        blocks.push_back(t.data[0] | (t.data[1] << 8) | (t.data[2] << 16) |
                         (static_cast<uint32_t>(t.data[3]) << 24));
      }
    }
    return blocks;
  }
};

struct RunCase {
  const char* name;
  int boards, channels, scans, transfer_code;
};

void PrintTo(const RunCase& c, std::ostream* os) {
  *os << c.name;
}

class SingleRuns : public AcquisitionTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(SingleRuns, EveryWordArrivesInOrder) {
  const RunCase& c = GetParam();
  Settings s;
  s.channels = c.channels;
  s.transfer_code = c.transfer_code;
  Prepare(c.boards, "/paced=0/pattern=0", s);
  ASSERT_EQ(Quenlix_Start_Samp(c.scans), QX_SUCCESS);
  std::vector<QxEvent> seen;
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED, &seen));
  EXPECT_EQ(seen.back().wparam, 0u);
  for (int b = 0; b < c.boards; ++b) ExpectRun(b, c.channels, c.scans);
  int32_t scans = 0, pre = 0, status[2];
  EXPECT_TRUE(WaitFor([&] { return Quenlix_Get_Status(0, &scans, &pre, status) == 0; }));
  EXPECT_EQ(scans, c.scans);
  EXPECT_EQ(Quenlix_Stop_Samp(), QX_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Table, SingleRuns,
                         ::testing::Values(RunCase{"OneBoard", 1, 4, 20000, 8},
                                           RunCase{"ThreeBoards", 3, 3, 7001, 5},
                                           RunCase{"SixteenBoards", 16, 16, 3000, 13},
                                           RunCase{"TinyBlocks", 2, 1, 300, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AcquisitionTest, BlocksFollowTransferSizeAndAvailableWords) {
  Settings s;
  s.channels = 2;
  s.transfer_code = 10;  // 2 channels x 2^11 bytes = 4096 bytes
  Prepare(1, "/paced=0/pattern=0/available_words=5000", s);
  ASSERT_EQ(Board.TransferSize[0], 4096u);
  QxSim_LogClear(0);
  ASSERT_EQ(Quenlix_Start_Samp(5000), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED));
  EXPECT_EQ(Blocks(0), (std::vector<uint32_t>{2048, 2048, 2048, 2048, 1808}));
  ExpectRun(0, 2, 5000);
}

TEST_F(AcquisitionTest, StartAfterStopNeedsNewSettings) {
  Prepare(1, "/paced=0/pattern=0", Settings{});
  ASSERT_EQ(Quenlix_Start_Samp(100), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED));
  ASSERT_EQ(Quenlix_Stop_Samp(), QX_SUCCESS);
  EXPECT_EQ(Quenlix_Start_Samp(100), 255);
}

TEST_F(AcquisitionTest, OtherBoardsStartFirstAndMasterLast) {
  Prepare(3, "/paced=0/pattern=0", Settings{});
  for (int bus = 0; bus < 3; ++bus) QxSim_LogClear(bus);
  ASSERT_EQ(Quenlix_Start_Samp(10), QX_SUCCESS);
  auto start_seq = [](int bus) {
    for (const auto& t : Log(bus)) {
      if (t.request == qx::protocol::kRequestRunControl && (t.value & 1)) return t.seq;
    }
    return 0xFFFFFFFFu;
  };
  EXPECT_LT(start_seq(1), start_seq(2));
  EXPECT_LT(start_seq(2), start_seq(0));
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED));
}

TEST_F(BoardTest, FollowerFollowsTheMasterPluggedInInThePlaceOfAPulledOne) {
  Configure("sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0");
  ASSERT_EQ(QxSim_Detach(0), 0);
  const int master = QxSim_Attach(0);
  ASSERT_EQ(master, 2);
  for (const char* knob : {"pattern", "paced"}) ASSERT_EQ(QxSim_Set(master, knob, 0), 0);
  ASSERT_EQ(qxtest::OpenBoards().rc, QX_SUCCESS);
  ASSERT_EQ(Quenlix_Start_Driver(window()), QX_SUCCESS);
  ASSERT_EQ(qxtest::SendConsoleSettings({0, 1}, 10, 0, 0x04), QX_SUCCESS);
  constexpr int32_t kScans = 3000;
  ASSERT_EQ(Quenlix_Start_Samp(kScans), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED));
  ASSERT_TRUE(qxa::AwaitBoardsIdle({0, 1}, std::chrono::seconds(10)).idle());
  std::vector<int16_t> data(size_t{kScans} * 16);
  ASSERT_EQ(Quenlix_Read_DllData(1, kScans, 0, data.data(), kScans * 32), QX_SUCCESS);
  for (int64_t s = 0; s < kScans; ++s) {
    for (int k = 0; k < 16; ++k) {
      ASSERT_EQ(static_cast<uint16_t>(data[s * 16 + k]), CounterWord(s, k, 16, 1)) << "scan " << s;
    }
  }
}

TEST_F(AcquisitionTest, MismatchedChannelCountsSendNothing) {
  Prepare(2, "/paced=0", Settings{});
  Board.ChannelCount[1] = 3;
  QxSim_LogClear(0);
  QxSim_LogClear(1);
  EXPECT_EQ(Quenlix_Start_Samp(10), QX_E_CHANNEL_MISMATCH);
  EXPECT_EQ(QxSim_LogCount(0) + QxSim_LogCount(1), 0);
  EXPECT_EQ(Board.SamplingActive, 0u);
  EXPECT_EQ(Quenlix_Start_Samp(0), QX_E_CHANNEL_MISMATCH);
}

TEST_F(AcquisitionTest, SecondStartDuringRunOfSeveralBoardsStopsThem) {
  Prepare(2, "/pattern=0", Settings{});
  ASSERT_EQ(Quenlix_Start_Samp(1000000), QX_SUCCESS);
  EXPECT_EQ(Quenlix_Start_Samp(1000000), QX_E_SAMPLING);
  int stops = 0;
  for (int bus = 0; bus < 2; ++bus) {
    for (const auto& t : Log(bus))
      stops += (t.request == qx::protocol::kRequestRunControl && !(t.value & 1)) ? 1 : 0;
  }
  EXPECT_EQ(stops, 2);
}

TEST_F(AcquisitionTest, SecondStartOnOneBoardLeavesRunGoing) {
  Prepare(1, "/pattern=0", Settings{});
  ASSERT_EQ(Quenlix_Start_Samp(1000000), QX_SUCCESS);
  EXPECT_EQ(Quenlix_Start_Samp(1000000), QX_E_SAMPLING);
  EXPECT_EQ(Board.SlotState[0].Running, 1);
  int32_t scans = 0, pre = 0, status[2];
  EXPECT_EQ(Quenlix_Get_Status(0, &scans, &pre, status), 1);
}

TEST_F(AcquisitionTest, ProgressEventsForBlocksOfHalfTheTransferSize) {
  Settings s;
  s.channels = 1;
  s.transfer_code = 9;  // 1024 bytes: blocks of at most 512 words
  s.mask = 0x02;
  Prepare(1, "/paced=0/pattern=0/available_words=512", s);
  ASSERT_EQ(Quenlix_Start_Samp(512 * 6), QX_SUCCESS);
  std::vector<QxEvent> seen;
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED, &seen));
  int progress = 0;
  for (const auto& e : seen) progress += e.lparam == QX_EVENT_PROGRESS ? 1 : 0;
  EXPECT_EQ(progress, 5);  // the first block of exactly half posts none
}

TEST_F(AcquisitionTest, ErrorOnOtherBoardEndsItsWorkerSilently) {
  Prepare(2, "/paced=0/pattern=0", Settings{});
  QxSim_Set(1, "status0_set", 0x08);
  ASSERT_EQ(Quenlix_Start_Samp(1000), QX_SUCCESS);
  std::vector<QxEvent> seen;
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED, &seen));
  for (const auto& e : seen) {
    EXPECT_NE(e.lparam, QX_EVENT_BOARD_ERROR);
    EXPECT_NE(e.lparam, QX_EVENT_BOARD_ERROR2);
  }
  EXPECT_EQ(Board.SlotState[1].WorkerActive, 0);
}

TEST_F(AcquisitionTest, ErrorOnMasterIsReported) {
  Prepare(1, "/paced=0/pattern=0", Settings{});
  QxSim_Set(0, "status0_set", 0x10);
  ASSERT_EQ(Quenlix_Start_Samp(1000), QX_SUCCESS);
  std::vector<QxEvent> seen;
  ASSERT_TRUE(AwaitEvent(QX_EVENT_BOARD_ERROR2, &seen));
  EXPECT_EQ(seen.back().wparam, 0u);
  // Out of service: a later start on the board is refused instead of moving nothing.
  ASSERT_EQ(Quenlix_Stop_Samp(), QX_SUCCESS);
  ASSERT_EQ(ParameterSet(Settings{}), QX_SUCCESS);
  EXPECT_EQ(Quenlix_Start_Samp(1000), QX_E_REQUEST);
}

TEST_F(AcquisitionTest, FifoOverflowIsAnErrorNotASilentLoss) {
  Settings s;
  s.channels = 1;
  Prepare(1, "/pattern=0/fifo_words=64/usb_latency_us=2000", s);
  ASSERT_EQ(Quenlix_Start_Samp(1000000), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_BOARD_ERROR));
}

TEST_F(AcquisitionTest, FinishedWithNothingTransferredPostsEventNineOnce) {
  Prepare(1, "/pattern=0/status0_set=0x80/available_words=0", Settings{});
  ASSERT_EQ(Quenlix_Start_Samp(1000000), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_NO_DATA));
  QxSim_LogClear(0);
  EXPECT_TRUE(WaitFor([] { return CountRequests(0, qx::protocol::kRequestStatusPoll) > 20; }));
  EXPECT_EQ(QxEventQueue_Count(queue()), 0);
}

// Boards 0 and 1; board 1's requests may be slowed so that the master finishes first and
// keeps polling its triggered board while it waits for board 1.
class TriggerEvents : public AcquisitionTest, public ::testing::WithParamInterface<int> {};

TEST_P(TriggerEvents, OnceAndOnlyFromTheMaster) {
  Settings s;
  s.mask = 0x01;
  const std::string slow = "/usb_latency_us=" + std::to_string(GetParam());
  OpenAndStart(("sim:0/paced=0/pattern=0,sim:1/paced=0/pattern=0" + slow).c_str());
  ASSERT_EQ(ParameterSet(s), QX_SUCCESS);
  ASSERT_EQ(Quenlix_Start_Samp(2000), QX_SUCCESS);
  std::vector<QxEvent> seen;
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED, &seen));
  int triggers = 0;
  for (const auto& e : seen) {
    if (e.lparam == QX_EVENT_TRIGGER) {
      ++triggers;
      EXPECT_EQ(e.wparam, 0u);
    }
  }
  EXPECT_EQ(triggers, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, TriggerEvents, ::testing::Values(0, 30000));

TEST_F(AcquisitionTest, LostBoardDuringRunGivesEventTwo) {
  Prepare(2, "/pattern=0", Settings{});
  ASSERT_EQ(Quenlix_Start_Samp(1000000), QX_SUCCESS);
  QxSim_Detach(1);
  std::vector<QxEvent> seen;
  ASSERT_TRUE(AwaitEvent(QX_EVENT_LOST, &seen));
  EXPECT_EQ(seen.back().wparam, 1u);
  // The event goes out just before the board shows idle.
  EXPECT_TRUE(WaitFor([] { return Board.SlotState[1].Running == 0; }));
  const int threads = qxtest::ThreadCount();
  EXPECT_EQ(Quenlix_Stop_Samp(), QX_E_REQUEST);
  Quenlix_Stop_Driver();
  EXPECT_EQ(Quenlix_Close_Driver(), QX_SUCCESS);
  EXPECT_TRUE(qxtest::ThreadsSettleAt(threads - 3));
}

TEST_F(AcquisitionTest, EepromOperationEndsTheRunWithEventZero) {
  Prepare(1, "/pattern=0", Settings{});
  ASSERT_EQ(Quenlix_Start_Samp(1000000), QX_SUCCESS);
  Board.EepromBusy = 1;
  std::vector<QxEvent> seen;
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED, &seen));
  Board.EepromBusy = 0;
  // The event goes out just before the worker shows idle.
  EXPECT_TRUE(WaitFor([] { return Board.SlotState[0].WorkerActive == 0; }));
}

// Whoever waits for idle boards and then takes the queued events gets the whole run's: the
// end of the run is queued before the last board shows idle, also when the master reads the
// pre-trigger history first.
TEST_F(AcquisitionTest, BoardsSeenIdleHaveQueuedTheEndOfTheRun) {
  Settings s;
  s.trigger_source = 1;
  s.memory_code = 1;
  Prepare(2, "/paced=0/pattern=0/trigger_after=100/usb_latency_us=300", s);
  for (int run = 0; run < 8; ++run) {
    if (run > 0) {
      ASSERT_EQ(ParameterSet(s), QX_SUCCESS);
    }
    ASSERT_EQ(Quenlix_Start_Samp(2000), QX_SUCCESS);
    int32_t scans = 0, pre = 0, status[2];
    ASSERT_TRUE(WaitFor([&] {
      return Quenlix_Get_Status(0, &scans, &pre, status) == 0 &&
             Quenlix_Get_Status(1, &scans, &pre, status) == 0;
    }));
    EXPECT_TRUE(AwaitEvent(QX_EVENT_FINISHED, nullptr, 0)) << "run " << run;
  }
}

TEST_F(AcquisitionTest, StopAndCloseDuringTransfersEndCleanly) {
  const int threads = qxtest::ThreadCount();
  Settings s;
  s.channels = 16;
  Prepare(4, "/pattern=0/usb_latency_us=100", s);
  ASSERT_EQ(Quenlix_Start_Samp(1000000), QX_SUCCESS);
  EXPECT_TRUE(WaitFor([] { return Board.TransferredWords[0] > 1000; }));
  EXPECT_EQ(Quenlix_Stop_Driver(), QX_SUCCESS);
  EXPECT_EQ(Quenlix_Close_Driver(), QX_SUCCESS);
  EXPECT_TRUE(qxtest::ThreadsSettleAt(threads));
}

TEST_F(AcquisitionTest, StopSampEndsAPacedRun) {
  Prepare(2, "/pattern=0", Settings{});
  ASSERT_EQ(Quenlix_Start_Samp(1000000), QX_SUCCESS);
  EXPECT_TRUE(WaitFor([] { return Board.TransferredWords[1] > 100; }));
  EXPECT_EQ(Quenlix_Stop_Samp(), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED));
  int32_t scans = 0, pre = 0, status[2];
  EXPECT_TRUE(WaitFor([&] { return Quenlix_Get_Status(1, &scans, &pre, status) == 0; }));
  // What arrived before the stop is an unbroken count.
  ExpectRun(1, 4, scans);
}

// The hash pattern: a read a whole number of laps stale (a lap is 16,384 words, four of them
// one cycle of the counter pattern) does not match.
TEST_F(AcquisitionTest, RingRunWrapsWhileTheApplicationReads) {
  Settings s;
  s.channels = 2;
  s.ring = 1;
  s.transfer_code = 6;
  s.period_us = 32;
  s.mask = 0x04;
  Prepare(1, "/pattern=2", s);
  const int scans = 8192;
  const uint32_t words = scans * 2;
  ASSERT_EQ(Quenlix_Start_Samp(scans), QX_SUCCESS);
  std::vector<int16_t> chunk(words);
  uint64_t checked = 0;
  uint64_t wrong = 0;
  uint32_t position = 0;  // in words
  uint64_t next = 0;      // word count since the run's first scan
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < deadline) {
    int32_t at = 0, pre = 0, status[2];
    ASSERT_EQ(Quenlix_Get_Status(0, &at, &pre, status), 1);
    const auto target = static_cast<uint32_t>(at) * 2 % words;  // a full buffer is position 0
    while (position != target) {
      const uint32_t end = target > position ? target : words;
      const uint32_t n = end - position;
      ASSERT_EQ(Quenlix_Read_DllData(0, n / 2, position / 2, chunk.data(), n * 2), QX_SUCCESS);
      for (uint32_t i = 0; i < n; ++i, ++next) {
        const auto scan = static_cast<int64_t>(next / 2);
        wrong += static_cast<uint16_t>(chunk[i]) != PatternWord(2, scan, next % 2, 2, 0);
      }
      checked += n;
      position = end % words;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(checked, 4u * words);  // wrapped several times
  ASSERT_EQ(Quenlix_Stop_Samp_Loop(), QX_SUCCESS);
  EXPECT_TRUE(WaitFor([] { return Board.SlotState[0].WorkerActive == 0; }));
  EXPECT_EQ(Board.WrapLatch, 1);
  int wraps = 0;
  QxEvent e{};
  while (QxEventQueue_Wait(queue(), 0, &e) == 1) wraps += e.lparam == QX_EVENT_WRAP ? 1 : 0;
  EXPECT_GE(wraps, 4);
  int32_t at = 0, pre = 0, status[2];
  EXPECT_EQ(Quenlix_Get_Status(0, &at, &pre, status), 0);
  EXPECT_NE(status[1] & qx::protocol::kStatus1WrapLatch, 0);  // the wrap latch shows in the status
}

TEST_F(AcquisitionTest, StaleStopRequestNeitherEndsTheNextRunNorBlocksClose) {
  Prepare(2, "/paced=0/pattern=0", Settings{});
  ASSERT_EQ(Quenlix_Start_Samp(2000), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED));
  Board.StopLoopRequest[1] = 1;  // asked of a run that had already ended
  ASSERT_EQ(Quenlix_Stop_Samp(), QX_SUCCESS);
  ASSERT_EQ(ParameterSet(Settings{}), QX_SUCCESS);
  ASSERT_EQ(Quenlix_Start_Samp(2000), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED));
  ExpectRun(1, 4, 2000);
  Board.StopLoopRequest[1] = 1;
  auto closed = std::async(std::launch::async, [] { return Quenlix_Close_Driver(); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(AcquisitionTest, ACloseRightAfterALoopStopStillStopsEveryBoard) {
  // Board 1's transfers take long, so the close is asked for while its worker is still in
  // one and it sees the loop stop and the close together.
  Settings s;
  s.ring = 1;
  s.transfer_code = 6;
  Prepare(2, "/pattern=0", s);
  ASSERT_EQ(QxSim_Set(1, "usb_latency_us", 50000), 0);
  ASSERT_EQ(Quenlix_Start_Samp(4096), QX_SUCCESS);
  ASSERT_TRUE(WaitFor([] { return Board.TransferredWords[1] > 0; }));
  ASSERT_EQ(Quenlix_Stop_Samp_Loop(), QX_SUCCESS);
  ASSERT_EQ(Quenlix_Close_Driver(), QX_SUCCESS);
  for (int bus = 0; bus < 2; ++bus) {
    const QxSimTransfer* last = nullptr;
    const std::vector<QxSimTransfer> log = Log(bus);
    for (const auto& t : log) {
      if (t.request == qx::protocol::kRequestRunControl) last = &t;
    }
    ASSERT_NE(last, nullptr) << "board " << bus;
    EXPECT_EQ(last->value & qx::protocol::kRunBit, 0) << "board " << bus << " left sampling";
  }
}

TEST_F(AcquisitionTest, LoopStopOutsideRingModeIsRefused) {
  Prepare(1, "/paced=0", Settings{});
  EXPECT_EQ(Quenlix_Stop_Samp_Loop(), QX_E_NOT_LOOP);
  EXPECT_EQ(Board.StopLoopRequest[0], 0u);
}

struct PreCase {
  const char* name;
  int boards, channels, pre_scans, post_scans;
  bool wrapped;
  int pattern;  // 2: the hash pattern, which tells a history a memory step off
};

void PrintTo(const PreCase& c, std::ostream* os) {
  *os << c.name;
}

class PreTriggerRuns : public AcquisitionTest, public ::testing::WithParamInterface<PreCase> {};

TEST_P(PreTriggerRuns, PreAndPostScansFormOneCount) {
  const PreCase& c = GetParam();
  Settings s;
  s.channels = c.channels;
  s.trigger_source = 1;
  s.memory_code = 1;
  Prepare(c.boards,
          "/paced=0/pattern=" + std::to_string(c.pattern) +
              "/trigger_after=" + std::to_string(c.pre_scans),
          s);
  ASSERT_EQ(Quenlix_Start_Samp(c.post_scans), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED));
  const int image_scans = int{qx::protocol::kMemoryStepWords} / c.channels;
  for (int b = 0; b < c.boards; ++b) {
    int32_t scans = 0, pre = 0, status[2];
    ASSERT_TRUE(WaitFor([&] { return Quenlix_Get_Status(b, &scans, &pre, status) == 0; }));
    EXPECT_EQ((status[1] & qx::protocol::kStatus1MemoryWrapped) != 0, c.wrapped);
    const int held = c.wrapped ? image_scans : c.pre_scans;
    std::vector<int16_t> older(static_cast<size_t>(held) * c.channels);
    if (c.wrapped) {
      ASSERT_EQ(
          Quenlix_Read_DirectRam(b, held, 0, older.data(), static_cast<int32_t>(older.size() * 2)),
          QX_SUCCESS);
    } else {
      ASSERT_EQ(
          Quenlix_Read_PriTrig_Buff(b, held, older.data(), static_cast<int32_t>(older.size() * 2)),
          held);
    }
    for (size_t i = 0; i < older.size(); ++i) {
      const int64_t scan = static_cast<int64_t>(i) / c.channels - held;
      ASSERT_EQ(static_cast<uint16_t>(older[i]),
                PatternWord(c.pattern, scan, static_cast<int>(i % c.channels), c.channels, b))
          << "board " << b << " pre word " << i;
    }
    ExpectRun(b, c.channels, c.post_scans, c.pattern);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PreTriggerRuns,
    ::testing::Values(PreCase{"NotWrapped", 2, 4, 1000, 500, false, 0},
                      PreCase{"Wrapped", 1, 16, 70000, 100, true, 0},
                      // Four memory laps and some: scans a memory step older have the counter
                      // words of the right ones.
                      PreCase{"WrappedHash", 2, 4, 1100000, 500, true, 2},
                      PreCase{"NotWrappedHash", 1, 16, 3000, 200, false, 2},
                      // Scans that do not divide the memory: the write position is 4 words
                      // past a scan boundary, and then at word 2, short of a whole scan.
                      PreCase{"WrappedFiveChannels", 1, 5, 300000, 100, true, 2},
                      PreCase{"WrappedThreeChannels", 1, 3, 349526, 100, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A wrapped memory of 1,048,576 words (2 MiB) for 16 channels; the bulk reads that follow the
// memory announcement, in bytes.
class PreTriggerMemoryTest : public AcquisitionTest {
 protected:
  void Run(const std::string& options) {
    Settings s;
    s.channels = 16;
    s.trigger_source = 1;
    s.memory_code = 1;
    // The hash pattern: a history a memory step (16 cycles of the counter) off does not match.
    Prepare(1, "/paced=0/pattern=2/trigger_after=70000" + options, s);
    ASSERT_EQ(Quenlix_Start_Samp(100), QX_SUCCESS);
    ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED));
    int32_t scans = 0, pre = 0, status[2];
    ASSERT_TRUE(WaitFor([&] { return Quenlix_Get_Status(0, &scans, &pre, status) == 0; }));
  }
  static std::vector<uint32_t> MemoryReads() {
    std::vector<uint32_t> reads;
    bool announced = false;
    for (const auto& t : Log(0)) {
      announced =
          announced || (t.endpoint == 0 && t.request == qx::protocol::kRequestAnnounceMemory);
      if (announced && t.endpoint == qx::protocol::kBulkEndpoint) reads.push_back(t.bulk_bytes);
    }
    return reads;
  }
};

TEST_F(PreTriggerMemoryTest, IsReadInPiecesOfOneMebibyteAndArrivesWhole) {
  Run("");
  EXPECT_EQ(MemoryReads(), (std::vector<uint32_t>{1 << 20, 1 << 20}));
  constexpr int kScans = int{qx::protocol::kMemoryStepWords} / 16;
  std::vector<int16_t> older(size_t{kScans} * 16);
  ASSERT_EQ(Quenlix_Read_DirectRam(0, kScans, 0, older.data(), kScans * 32), QX_SUCCESS);
  for (size_t i = 0; i < older.size(); ++i) {
    ASSERT_EQ(static_cast<uint16_t>(older[i]), PatternWord(2, static_cast<int64_t>(i) / 16 - kScans,
                                                           static_cast<int>(i % 16), 16, 0))
        << "word " << i;
  }
}

TEST_F(PreTriggerMemoryTest, AFailingPieceIsReportedInsteadOfAHalfFilledImage) {
  Run("/memory_fail_after=1048576");  // the second piece fails
  EXPECT_EQ(MemoryReads().size(), 2u);
  std::vector<int16_t> older(16 * 100);
  EXPECT_EQ(Quenlix_Read_DirectRam(0, 100, 0, older.data(), 3200), QX_E_REQUEST);
  EXPECT_EQ(Quenlix_Read_PriTrig_Buff(0, 100, older.data(), 3200), QX_E_REQUEST);
  EXPECT_EQ(older[0], 0);    // untouched
  ExpectRun(0, 16, 100, 2);  // the post-trigger scans are whole
}

TEST_F(AcquisitionTest, SamplingNumberFromCacheWhileRunningAndFromBoardWhenIdle) {
  Prepare(1, "/pattern=0", Settings{});
  ASSERT_EQ(Quenlix_Start_Samp(1000000), QX_SUCCESS);
  EXPECT_TRUE(WaitFor([] { return Board.CounterCache[0] > 0; }));
  QxSim_LogClear(0);
  int32_t counter = 0;
  ASSERT_EQ(Quenlix_Get_Samplingnumber(0, &counter), QX_SUCCESS);
  EXPECT_EQ(CountRequests(0, qx::protocol::kRequestSamplingNumber), 0);
  EXPECT_LE(static_cast<uint32_t>(counter), Board.CounterCache[0] / 4);
  ASSERT_EQ(Quenlix_Stop_Samp(), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED));
  ASSERT_EQ(Quenlix_Get_Samplingnumber(0, &counter), QX_SUCCESS);
  EXPECT_EQ(CountRequests(0, qx::protocol::kRequestSamplingNumber), 1);
  EXPECT_EQ(counter % 4, 0);  // words, as the board counts them
}

// Between cycles the worker dozes until its next block is due: a slow board is polled about
// once per block, not in a tight loop, and still delivers every word.
TEST_F(AcquisitionTest, SlowPacedRunIsPolledAboutOncePerBlock) {
  Settings s;
  s.channels = 1;
  s.period_us = 1000;
  s.transfer_code = 6;  // blocks of 64 words: 64 ms each
  Prepare(1, "/pattern=0", s);
  const int scans = 640;
  ASSERT_EQ(Quenlix_Start_Samp(scans), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED));
  ExpectRun(0, 1, scans);
  EXPECT_GE(Blocks(0).size(), 10u);
  // A loop that polls again at once makes thousands of polls in these 0.64 s.
  EXPECT_LT(CountRequests(0, qx::protocol::kRequestStatusPoll), 100);
}

// A board on the master's clock paces its polls by board 0's clock wherever board 0 sits on
// the bus: enumerated last (as buses often do), the follower is polled about once per block,
// as with board 0 first.
struct BusOrderCase {
  const char* name;
  const char* devices;
  int follower_bus;
};

void PrintTo(const BusOrderCase& c, std::ostream* os) {
  *os << c.name;
}

class FollowerPacing : public AcquisitionTest,
                       public ::testing::WithParamInterface<BusOrderCase> {};

TEST_P(FollowerPacing, IsPolledAboutOncePerBlock) {
  const BusOrderCase& c = GetParam();
  Settings s;
  s.channels = 1;
  s.period_us = 1000;
  s.transfer_code = 6;  // blocks of 64 words: 64 ms each
  OpenAndStart(c.devices);
  ASSERT_EQ(ParameterSet(s), QX_SUCCESS);
  ASSERT_EQ(QxSim_Get(c.follower_bus, "board_id"), 1);
  QxSim_LogClear(c.follower_bus);
  const int scans = 640;
  ASSERT_EQ(Quenlix_Start_Samp(scans), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED));
  ExpectRun(0, 1, scans);
  ExpectRun(1, 1, scans);
  // Polling at the rate of an unknown clock (every 2 ms) makes about 320 polls in these 0.64 s.
  EXPECT_LT(CountRequests(c.follower_bus, qx::protocol::kRequestStatusPoll), 100);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FollowerPacing,
    ::testing::Values(BusOrderCase{"MasterFirst", "sim:0/pattern=0,sim:1/pattern=0", 1},
                      BusOrderCase{"MasterLast", "sim:1/pattern=0,sim:0/pattern=0", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A run abandoned before its trigger leaves nothing the next run follows: board 1 takes the
// trigger of board 0's new run, not the one board 0's stopped run had waited for.
TEST_F(AcquisitionTest, RunAfterOneStoppedBeforeItsTriggerEnds) {
  Settings s;
  s.trigger_kind = 3;  // rising edge
  s.level_low = 128;   // mid-scale: channel 0's sine rises through it every 100 scans
  s.level_high = 200;
  OpenAndStart("sim:0/pattern=0/trigger_after=1000000000,sim:1/pattern=0");
  ASSERT_EQ(ParameterSet(s), QX_SUCCESS);
  ASSERT_EQ(Quenlix_Start_Samp(1000), QX_SUCCESS);
  ASSERT_TRUE(WaitFor([] { return CountRequests(0, qx::protocol::kRequestStatusPoll) >= 2; }));
  ASSERT_EQ(Quenlix_Stop_Samp(), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED));
  EXPECT_EQ(Board.TransferredWords[0], 0u);  // stopped before its trigger
  ASSERT_EQ(QxSim_Set(0, "trigger_after", -1), 0);
  ASSERT_EQ(ParameterSet(s), QX_SUCCESS);
  ASSERT_EQ(Quenlix_Start_Samp(2000), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED, nullptr, 10000));
  ExpectRun(0, 4, 2000);
  ExpectRun(1, 4, 2000);
}

// A worker dozing before a block that is far off answers stops and closes at once. The sleep
// scale stretches every doze a thousandfold (100 s), so only a wake can end it in time.
struct WakeCase {
  const char* name;
  std::function<bool()> act;  // true once the request has been answered
};

void PrintTo(const WakeCase& c, std::ostream* os) {
  *os << c.name;
}

class DozingWorker : public AcquisitionTest, public ::testing::WithParamInterface<WakeCase> {
 protected:
  void TearDown() override {
    qxp::SetSleepScale(1);
    AcquisitionTest::TearDown();
  }
};

TEST_P(DozingWorker, AnswersWithoutWaitingForTheDoze) {
  Settings s;
  s.channels = 1;
  s.period_us = 1000;
  s.transfer_code = 13;  // blocks of 16,384 words: 16 s each
  s.ring = 1;
  Prepare(1, "/pattern=0", s);
  ASSERT_EQ(Quenlix_Start_Samp(100000), QX_SUCCESS);
  ASSERT_TRUE(WaitFor([] { return CountRequests(0, qx::protocol::kRequestStatusPoll) >= 2; }));
  qxp::SetSleepScale(1000);
  // Either the doze under way (at most 0.1 s at the old scale) ends and the worker polls once
  // more before a stretched doze, or the worker is in a stretched doze already.
  const int polls = CountRequests(0, qx::protocol::kRequestStatusPoll);
  WaitFor([polls] { return CountRequests(0, qx::protocol::kRequestStatusPoll) > polls; },
          std::chrono::seconds(1));
  std::atomic<bool> answered{false};
  std::thread caller([&] { answered = GetParam().act(); });
  const bool in_time = WaitFor([&] { return answered.load(); }, std::chrono::seconds(5));
  qxp::SetSleepScale(1);
  caller.join();
  EXPECT_TRUE(in_time);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DozingWorker,
    ::testing::Values(WakeCase{"StopSamp",
                               [] {
                                 return Quenlix_Stop_Samp() == QX_SUCCESS && WaitFor([] {
                                          return Board.SlotState[0].WorkerActive == 0;
                                        });
                               }},
                      WakeCase{"LoopStop",
                               [] {
                                 return Quenlix_Stop_Samp_Loop() == QX_SUCCESS && WaitFor([] {
                                          return Board.SlotState[0].WorkerActive == 0;
                                        });
                               }},
                      WakeCase{"DriverStop", [] { return Quenlix_Stop_Driver() == QX_SUCCESS; }},
                      WakeCase{"Close", [] { return Quenlix_Close_Driver() == QX_SUCCESS; }}),
    [](const auto& info) { return std::string(info.param.name); });

// At most one USB transfer is in progress over all boards: every boards' logged transfers,
// ordered by their start, each begin after every earlier one has ended. The application asks
// for the boards' status meanwhile, so that its requests and the monitor's meet the workers'.
struct OneAtATimeCase {
  const char* name;
  int boards;
  const char* options;
  int transfer_code;
  bool ring;
};

void PrintTo(const OneAtATimeCase& c, std::ostream* os) {
  *os << c.name;
}

class OneTransferAtATime : public AcquisitionTest,
                           public ::testing::WithParamInterface<OneAtATimeCase> {};

TEST_P(OneTransferAtATime, NoTwoTransfersOverlapOverAllBoards) {
  const OneAtATimeCase& c = GetParam();
  Settings s;
  s.transfer_code = c.transfer_code;
  s.ring = c.ring ? 1 : 0;
  Prepare(c.boards, c.options, s);
  for (int bus = 0; bus < c.boards; ++bus) QxSim_LogClear(bus);
  const int scans = 4000;
  ASSERT_EQ(Quenlix_Start_Samp(scans), QX_SUCCESS);
  std::atomic<bool> asking{true};
  std::thread asker([&] {
    int32_t done = 0, pre = 0, status[2] = {};
    while (asking) {
      for (int b = 0; b < c.boards; ++b) Quenlix_Get_Status(b, &done, &pre, status);
      uint8_t aux = 0;
      Quenlix_In_Aux(0, &aux);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  if (c.ring) {
    // Two laps of the buffer.
    ASSERT_TRUE(WaitFor([&] { return QxSim_Get(0, "words_read") >= 2LL * 4 * scans; }));
    ASSERT_EQ(Quenlix_Stop_Samp_Loop(), QX_SUCCESS);
  }
  auto idle = [&] {
    for (int b = 0; b < c.boards; ++b) {
      if (Board.SlotState[b].WorkerActive != 0) return false;
    }
    return true;
  };
  const bool finished = c.ring ? WaitFor(idle) : AwaitEvent(QX_EVENT_FINISHED);
  asking = false;
  asker.join();
  ASSERT_TRUE(finished);
  if (!c.ring) {
    for (int b = 0; b < c.boards; ++b) ExpectRun(b, 4, scans);
  }
  struct Span {
    int bus;
    QxSimTransfer t;
  };
  std::vector<Span> spans;
  for (int bus = 0; bus < c.boards; ++bus) {
    for (const auto& t : Log(bus)) spans.push_back({bus, t});
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.t.begin_ns < b.t.begin_ns; });
  ASSERT_GT(spans.size(), 50u);
  int64_t end = 0;
  const Span* last = nullptr;
  int overlaps = 0;
  for (const Span& span : spans) {
    EXPECT_LE(span.t.begin_ns, span.t.end_ns);
    if (last != nullptr && span.t.begin_ns < end) {
      if (overlaps++ == 0) {
        ADD_FAILURE() << "transfer " << span.t.seq << " of bus " << span.bus << " began "
                      << (end - span.t.begin_ns) << " ns before transfer " << last->t.seq
                      << " of bus " << last->bus << " ended";
      }
    }
    if (span.t.end_ns > end) {
      end = span.t.end_ns;
      last = &span;
    }
  }
  EXPECT_EQ(overlaps, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OneTransferAtATime,
    ::testing::Values(
        OneAtATimeCase{"PacedBusFourBoards", 4, "/pattern=0/usb_latency_us=40/usb_bytes_per_us=40",
                       6, false},
        OneAtATimeCase{"UnpacedTinyBlocks", 3, "/paced=0/pattern=0/usb_latency_us=5", 0, false},
        OneAtATimeCase{"RingWithLoopStop", 2, "/pattern=0/usb_latency_us=40", 5, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A backlog the last poll has reported is read block after block without polling again
// before each: an unpaced board holds its whole run at once, and is polled far less often
// than it is read.
TEST_F(AcquisitionTest, AReportedBacklogIsReadWithoutAPollPerBlock) {
  Settings s;
  s.channels = 2;
  s.transfer_code = 4;  // 2 channels x 2^5 bytes: 32 words a block
  Prepare(1, "/paced=0/pattern=0", s);
  QxSim_LogClear(0);
  const int scans = 4000;
  ASSERT_EQ(Quenlix_Start_Samp(scans), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED));
  ExpectRun(0, 2, scans);
  const size_t blocks = Blocks(0).size();
  EXPECT_EQ(blocks, 250u);
  // Polling before every block makes at least as many polls as blocks.
  EXPECT_LT(CountRequests(0, qx::protocol::kRequestStatusPoll), static_cast<int>(blocks / 4));
}

// A backlog a poll reported in one run is no block of the next: its first block is announced
// only after a poll of its own. Two boards of tiny blocks on a slow bus cannot keep up, so the
// ring run ends with words still on the boards; the run started right after it is a follower's
// bulk read of words it has not sampled yet otherwise, which holds the bus until it times out
// and the master never starts.
TEST_F(AcquisitionTest, ABacklogLeftByAStoppedRunIsPolledAgainInTheNext) {
  Settings s;
  s.channels = 16;
  s.period_us = 64;
  s.transfer_code = 0;
  s.ring = 1;
  Prepare(2, "/pattern=0/usb_latency_us=125", s);
  ASSERT_EQ(Quenlix_Start_Samp(4096), QX_SUCCESS);
  ASSERT_TRUE(WaitFor([] { return QxSim_Get(1, "words_read") >= 16 * 64; }));
  ASSERT_EQ(Quenlix_Stop_Samp_Loop(), QX_SUCCESS);
  ASSERT_TRUE(WaitFor(
      [] { return Board.SlotState[0].WorkerActive == 0 && Board.SlotState[1].WorkerActive == 0; }));
  s.ring = 0;
  ASSERT_EQ(ParameterSet(s), QX_SUCCESS);
  for (int bus = 0; bus < 2; ++bus) QxSim_LogClear(bus);
  const int scans = 100;
  ASSERT_EQ(Quenlix_Start_Samp(scans), QX_SUCCESS);
  std::vector<QxEvent> seen;
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED, &seen));
  for (const QxEvent& e : seen) EXPECT_NE(e.lparam, QX_EVENT_LOST) << "board " << e.wparam;
  for (int bus = 0; bus < 2; ++bus) {
    ExpectRun(bus, 16, scans);
    bool polled = false;
    for (const auto& t : Log(bus)) {
      polled = polled || t.request == qx::protocol::kRequestStatusPoll;
      if (t.request == qx::protocol::kRequestAnnounceBlock) {
        EXPECT_TRUE(polled) << "board " << bus << " announced a block before its first poll";
        break;
      }
    }
  }
}

// Boards whose run has ended wait for the others' at a slow rate: a worker that clears its own
// flag again on each cycle must not wake itself and the others every time, or the boards that
// wait crowd the bus with polls. Board 0 is last on the bus, as buses often enumerate it.
TEST_F(AcquisitionTest, BoardsThatHaveEndedWaitForTheOthersWithoutPolling) {
  Settings s;
  s.channels = 16;
  s.period_us = 64;
  s.transfer_code = 8;
  const int boards = 8;
  std::string list;
  for (int i = 0; i < boards; ++i) {
    list += (i ? ",sim:" : "sim:") + std::to_string(boards - 1 - i) +
            "/pattern=0/usb_latency_us=125/usb_bytes_per_us=40";
  }
  OpenAndStart(list.c_str());
  ASSERT_EQ(ParameterSet(s), QX_SUCCESS);
  for (int bus = 0; bus < boards; ++bus) QxSim_LogClear(bus);
  const int scans = 4000;
  ASSERT_EQ(Quenlix_Start_Samp(scans), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED));
  int most = 0;
  for (int bus = 0; bus < boards; ++bus) {
    ExpectRun(boards - 1 - bus, 16, scans);
    const auto log = Log(bus);
    size_t last_read = 0;
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].endpoint != 0) last_read = i;
    }
    int polls_after = 0;
    for (size_t i = last_read; i < log.size(); ++i) {
      polls_after += log[i].endpoint == 0 && log[i].request == qx::protocol::kRequestStatusPoll;
    }
    most = std::max(most, polls_after);
  }
  // A few: the end seen, and one more for each wake as the others end.
  EXPECT_LE(most, 6);
}

// The first worker to see the trigger wakes the others, once: each waking them again at its own
// first sight of it would have every woken worker poll again and move a few scans, over and
// over, in place of whole blocks.
TEST_F(AcquisitionTest, TheTriggerWakesTheOtherBoardsOnce) {
  Settings s;
  s.channels = 16;
  s.period_us = 64;
  s.transfer_code = 8;  // 256 scans, 4096 words a block
  s.trigger_kind = 3;
  const int boards = 8;
  std::string list;
  for (int b = 0; b < boards; ++b) {
    list += (b ? ",sim:" : "sim:") + std::to_string(b) +
            "/pattern=0/usb_latency_us=125/usb_bytes_per_us=40/trigger_after=500";
  }
  OpenAndStart(list.c_str());
  ASSERT_EQ(ParameterSet(s), QX_SUCCESS);
  for (int bus = 0; bus < boards; ++bus) QxSim_LogClear(bus);
  const int scans = 256 * 6;
  ASSERT_EQ(Quenlix_Start_Samp(scans), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED));
  int partial = 0;
  for (int b = 0; b < boards; ++b) {
    ExpectRun(b, 16, scans);
    for (uint32_t words : Blocks(b)) partial += words < 4096;
  }
  // The wake's own: a few scans a board, once or twice.
  EXPECT_LE(partial, 2 * boards);
}

}  // namespace
