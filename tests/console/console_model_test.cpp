// The console's model without its window: detection, opening, the parameter set, runs, the
// display's read, saving and closing, against simulated boards' request logs and the counter
// pattern.
#include "console_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "console_settings.h"  // qxtest::SendConsoleSettings, qxtest::CounterWord
#include "support.h"

namespace {

using tavrel::ConsoleModel;
using Stage = qxa::SendCall;

// The requests a board was sent, but the reads of its state (status polls and bytes, held
// counts and bulk reads), whose number depends on timing.
std::vector<std::string> Requests(int bus) {
  std::vector<std::string> sent;
  for (const QxSimTransfer& t : qxtest::Log(bus)) {
    if (t.endpoint != 0 || t.request == qx::protocol::kRequestStatusPoll ||
        t.request == qx::protocol::kRequestStatusBytes ||
        t.request == qx::protocol::kRequestPreTriggerCount ||
        t.request == qx::protocol::kRequestAnnounceBlock ||
        t.request == qx::protocol::kRequestAnnounceMemory) {
      continue;
    }
    std::string r = std::to_string(t.request) + " " + std::to_string(t.value) + " " +
                    std::to_string(t.index) + " " + std::to_string(t.length);
    for (int i = 0; i < t.length && i < 64 && (t.request_type & 0x80) == 0; ++i) {
      r += " " + std::to_string(t.data[i]);
    }
    sent.push_back(r);
  }
  return sent;
}

// The form's controls as they stand when the console starts: each call's settings as its
// check reads them.
bool DefaultCheck(ConsoleModel& m, Stage stage) {
  switch (stage) {
    case Stage::kTrigger:
      m.SetTriggerKind(0);
      m.trig_level1 = 100;
      m.trig_level2 = 155;
      m.trg_mode = 0;
      m.SetMemory(0);
      return true;
    case Stage::kSampCh: {
      bool enabled[16];
      int order[16];
      for (int k = 0; k < 16; ++k) {
        enabled[k] = true;
        order[k] = k;
      }
      m.SetInputs(enabled, order, 0, false);
      return true;
    }
    case Stage::kClock:
      m.SetScanSpeed(4, false, false, false);
      m.SetClock(0, 0);
      m.SetPeriod(64, 2);
      return true;
    case Stage::kInpMode:
      m.inp_mode = 0;
      m.ad_code = 0;
      return true;
    case Stage::kTransferSize:
      m.transfersize = 13;
      return true;
    case Stage::kSampLoop:
      m.ringmode = 0;
      return true;
    default:
      return true;
  }
}

class ConsoleModelTest : public qxtest::BoardTest {
 protected:
  void TearDown() override {
    Quenlix_Stop_Samp();
    BoardTest::TearDown();
  }

  // Detects and opens the boards of `list`, their events to the test's queue.
  void DetectAndOpen(const char* list) {
    Configure(list);
    ASSERT_EQ(m.Detect(nullptr), QX_SUCCESS);
    ASSERT_EQ(m.Open(window()), QX_SUCCESS);
  }

  // A parameter set with the form's starting controls; the stages checked and shown are kept.
  bool ParameterSet() {
    checked.clear();
    shown.clear();
    return m.ParameterSet(
        [&](Stage stage) {
          checked.push_back(stage);
          return DefaultCheck(m, stage);
        },
        [&](Stage stage, int32_t code) { shown.emplace_back(stage, code); });
  }

  // Runs `scans` scans and ends the run as the form does when the boards say it finished:
  // status and the display's read in between.
  void RunToTheEnd(int32_t scans) {
    ASSERT_EQ(m.StartRun(scans, {}), ConsoleModel::StartRefusal::kNone);
    ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED));
    ConsoleModel::ReadResult read = ConsoleModel::ReadResult::kNoMemory;
    const ConsoleModel::RunEnd end = m.FinishRun([&] {
      statuses = m.ReadBoards(false);
      read = m.ReadRun(0);
    });
    EXPECT_EQ(end.idle, 0);
    EXPECT_EQ(read, ConsoleModel::ReadResult::kRead);
  }

  ConsoleModel m;
  std::vector<Stage> checked;
  std::vector<std::pair<Stage, int32_t>> shown;
  std::vector<ConsoleModel::BoardStatus> statuses;
};

// The parameter set sends what the layer sends for the console's defaults, in its order, each
// check running before its call.
TEST_F(ConsoleModelTest, ParameterSetSendsTheLayersSendOfTheDefaults) {
  DetectAndOpen("sim:0/paced=0,sim:1/paced=0");
  QxSim_LogClear(0);
  QxSim_LogClear(1);
  ASSERT_TRUE(ParameterSet());
  EXPECT_EQ(m.retc, 0);
  const std::vector<std::string> mine[2] = {Requests(0), Requests(1)};
  EXPECT_GT(mine[0].size(), 20u);

  QxSim_LogClear(0);
  QxSim_LogClear(1);
  ASSERT_EQ(qxtest::SendConsoleSettings({0, 1}, 13, 0, -1), QX_SUCCESS);
  EXPECT_EQ(mine[0], Requests(0));
  EXPECT_EQ(mine[1], Requests(1));

  EXPECT_EQ(checked,
            (std::vector<Stage>{Stage::kTrigger, Stage::kSampCh, Stage::kClock, Stage::kScanSpeed,
                                Stage::kInpMode, Stage::kTransferSize, Stage::kMemory,
                                Stage::kSampLoop, Stage::kPlusMessage, Stage::kServiceReqPol}));
  const std::vector<std::pair<Stage, int32_t>> expected = {
      {Stage::kTrigger, 0},    {Stage::kSampCh, 0},       {Stage::kSampCh, 0},
      {Stage::kClock, 0},      {Stage::kScanSpeed, 0},    {Stage::kInpMode, 0},
      {Stage::kInpMode, 0},    {Stage::kTransferSize, 0}, {Stage::kMemory, 0},
      {Stage::kMemory, 0},     {Stage::kSampLoop, 0},     {Stage::kPlusMessage, 0},
      {Stage::kPlusMessage, 0}};
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(m.MessageRequest[0], QX_EVENT_MASK_DEFAULT_MASTER);
  EXPECT_EQ(m.MessageRequest[1], QX_EVENT_MASK_DEFAULT_OTHER);
}

// A run: one start request per board after the settings, the display's read of the selected
// board word for word, the status of each board, and the settings the save describes.
TEST_F(ConsoleModelTest, RunReadsTheCounterPatternAndStopsOnce) {
  DetectAndOpen("sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0");
  ASSERT_TRUE(ParameterSet());
  const size_t set = Requests(1).size();
  RunToTheEnd(3000);
  EXPECT_EQ(m.TestCount, 1);
  EXPECT_EQ(m.InSamplingMode, 0);
  EXPECT_EQ(qxtest::CountRequests(0, qx::protocol::kRequestRunControl),
            qxtest::CountRequests(1, qx::protocol::kRequestRunControl));
  const std::vector<std::string> run = Requests(1);
  ASSERT_GT(run.size(), set);
  EXPECT_EQ(run[set].rfind(std::to_string(qx::protocol::kRequestRunControl) + " ", 0), 0u)
      << run[set];
  // The flags were cleared once per board at the end.
  EXPECT_EQ(qxtest::CountRequests(0, qx::protocol::kRequestClearFlags), 1);
  EXPECT_EQ(qxtest::CountRequests(1, qx::protocol::kRequestClearFlags), 1);

  ASSERT_EQ(statuses.size(), 2u);
  for (const ConsoleModel::BoardStatus& b : statuses) {
    EXPECT_EQ(b.code, 0) << b.id;
    EXPECT_EQ(b.scans, 3000) << b.id;
  }
  EXPECT_EQ(m.post_sampled, 3000);
  EXPECT_EQ(m.pre_sampled, 0);
  ASSERT_NE(m.disp_buffer, nullptr);
  int wrong = 0;
  for (int64_t s = 0; s < 3000; ++s) {
    for (int k = 0; k < 16; ++k) {
      wrong += m.disp_buffer[s * 16 + k] != qxtest::CounterWord(s, k, 16, 0);
    }
  }
  EXPECT_EQ(wrong, 0);

  // Board 1, selected, reads its own pattern.
  m.SelectedBoard = 1;
  ASSERT_EQ(m.ReadRun(0), ConsoleModel::ReadResult::kRead);
  EXPECT_EQ(m.disp_buffer[16 * 2999 + 15], qxtest::CounterWord(2999, 15, 16, 1));
}

TEST_F(ConsoleModelTest, SaveWritesEveryBoardsWordsAndRefusesWithoutARun) {
  char dir_template[] = "/tmp/console-model-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/run.csv";
  DetectAndOpen("sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0");
  ASSERT_TRUE(ParameterSet());
  EXPECT_EQ(m.SaveRun(path, {}).kind, ConsoleModel::SaveOutcome::Kind::kNothing);
  EXPECT_FALSE(m.CanSave());

  RunToTheEnd(500);
  int64_t told = -1;
  const ConsoleModel::SaveOutcome saved = m.SaveRun(path, [&](int64_t words) {
    told = words;
    return tavrel::SaveProgress{};
  });
  ASSERT_EQ(saved.kind, ConsoleModel::SaveOutcome::Kind::kSaved) << saved.error;
  EXPECT_EQ(told, 2 * 500 * 16);
  EXPECT_EQ(saved.scans, 500);
  EXPECT_FALSE(saved.interrupted);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 502u);
  std::ostringstream row;  // scan 499: board 0's 16 words, then board 1's
  for (int b = 0; b < 2; ++b) {
    for (int k = 0; k < 16; ++k) {
      row << (b + k == 0 ? "" : ",") << qxtest::CounterWord(499, k, 16, b);
    }
  }
  EXPECT_EQ(lines[500], row.str());
  EXPECT_EQ(lines[501], "# complete: 500 scans");

  // A board gone after it delivered every scan: the run is saved whole all the same.
  QxSim_Detach(1);
  const std::string again = std::string(dir_template) + "/again.csv";
  const ConsoleModel::SaveOutcome gone = m.SaveRun(again, {});
  ASSERT_EQ(gone.kind, ConsoleModel::SaveOutcome::Kind::kSaved) << gone.error;
  EXPECT_EQ(gone.scans, 500);
  EXPECT_FALSE(gone.interrupted);
  std::ifstream first(path), second(again);
  const std::string a{std::istreambuf_iterator<char>(first), {}};
  const std::string b{std::istreambuf_iterator<char>(second), {}};
  EXPECT_EQ(a, b);
  std::remove(path.c_str());
  std::remove(again.c_str());
  rmdir(dir_template);
}

// Without a board nothing opens, the parameter set stops at the first call that needs one,
// and no run starts.
TEST_F(ConsoleModelTest, NoBoard) {
  Configure("");
  std::vector<std::string> notes{"stale"};
  EXPECT_NE(m.Detect(&notes), QX_SUCCESS);
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(m.num_board, 0);
  EXPECT_TRUE(m.BoardIds().empty());
  EXPECT_FALSE(ParameterSet());
  ASSERT_FALSE(shown.empty());
  // Board 0 is not open: no trigger; no board for the per-board calls: the clock fails.
  EXPECT_EQ(shown.back().first, Stage::kClock);
  EXPECT_NE(shown.back().second, 0);
  EXPECT_EQ(m.retc, shown.back().second);
  EXPECT_EQ(m.StartRun(100, {}), ConsoleModel::StartRefusal::kStartFailed);
  EXPECT_NE(m.retc, 0);
  EXPECT_EQ(m.TestCount, 0);
  int16_t scan[16] = {};
  EXPECT_EQ(m.OneScan(scan), ConsoleModel::DirectResult::kNotOpen);
  EXPECT_FALSE(m.CanSave());
}

// A second detection stops and closes the driver: the boards are no longer open, so the run
// before it cannot be saved, and the next parameter set sends no trigger until they are opened
// again; opening them again works.
TEST_F(ConsoleModelTest, SecondDetectionClosesTheBoards) {
  DetectAndOpen("sim:0/pattern=0/paced=0");
  ASSERT_TRUE(ParameterSet());
  RunToTheEnd(100);
  m.NoteRun();
  EXPECT_TRUE(m.CanSave());
  ASSERT_EQ(m.Detect(nullptr), QX_SUCCESS);
  EXPECT_EQ(m.OpenedBoard[0], 0);
  EXPECT_FALSE(m.CanSave());
  QxSim_LogClear(0);
  EXPECT_FALSE(ParameterSet());
  EXPECT_EQ(qxtest::CountRequests(0, qx::protocol::kRequestTrigger), 0);
  EXPECT_EQ(shown.front().first, Stage::kSampCh);
  ASSERT_EQ(m.Open(window()), QX_SUCCESS);
  EXPECT_EQ(m.OpenedBoard[0], 1);
  EXPECT_TRUE(ParameterSet());
  int16_t scan[16] = {};
  EXPECT_EQ(m.OneScan(scan), ConsoleModel::DirectResult::kDone);
}

// A call that fails stops the parameter set there: nothing after it is sent or checked.
TEST_F(ConsoleModelTest, FailedSendStopsAtTheCallThatFailed) {
  DetectAndOpen("sim:0/paced=0,sim:1/paced=0");
  QxSim_LogClear(0);
  QxSim_LogClear(1);
  ASSERT_EQ(QxSim_FailRequest(0, qx::protocol::kRequestClock, 1), 0);
  EXPECT_FALSE(ParameterSet());
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().first, Stage::kClock);
  EXPECT_NE(m.retc, 0);
  EXPECT_EQ(m.retc, shown.back().second);
  EXPECT_EQ(checked.back(), Stage::kClock);
  EXPECT_EQ(qxtest::CountRequests(0, qx::protocol::kRequestScanClock), 0);
  EXPECT_EQ(qxtest::CountRequests(1, qx::protocol::kRequestScanClock), 0);
  EXPECT_EQ(qxtest::CountRequests(0, qx::protocol::kRequestInputMode), 0);
  // A check that refuses stops it before its call.
  QxSim_LogClear(0);
  EXPECT_FALSE(m.ParameterSet([](Stage stage) { return stage != Stage::kTrigger; }, {}));
  EXPECT_EQ(qxtest::Log(0).size(), 0u);
}

// A pre-trigger run needs memory on every board and a trigger other than the software one;
// refused, nothing is sent.
TEST_F(ConsoleModelTest, PreTriggerRunsRefusedBeforeTheStart) {
  DetectAndOpen("sim:0/paced=0,sim:1/paced=0");
  ASSERT_TRUE(ParameterSet());
  const size_t before = qxtest::Log(0).size();
  bool starting = false;
  m.trg_mode = 1;
  m.Memory_size[0] = 1;
  m.Memory_size[1] = 0;
  m.SetTriggerKind(1);
  EXPECT_EQ(m.StartRun(100, [&] { starting = true; }),
            ConsoleModel::StartRefusal::kNoPreTriggerMemory);
  m.Memory_size[1] = 1;
  m.SetTriggerKind(0);
  EXPECT_EQ(m.StartRun(100, [&] { starting = true; }), ConsoleModel::StartRefusal::kSoftPreTrigger);
  EXPECT_FALSE(starting);
  EXPECT_EQ(qxtest::Log(0).size(), before);
  EXPECT_EQ(m.TestCount, 0);
}

// A board still busy when the wait is over: the run is stopped and the board named, and
// nothing of the run's end (flags, status, display) is done.
TEST_F(ConsoleModelTest, BusyBoardAtTheEndIsNamedAndTheRunStopped) {
  DetectAndOpen("sim:0/pattern=0");
  ASSERT_TRUE(ParameterSet());
  ASSERT_EQ(m.StartRun(100000000, {}), ConsoleModel::StartRefusal::kNone);
  m.idle_wait = std::chrono::milliseconds(0);
  bool finished = false;
  const ConsoleModel::RunEnd end = m.FinishRun([&] { finished = true; });
  EXPECT_EQ(end.idle, 1);
  EXPECT_EQ(end.board, 0);
  EXPECT_FALSE(finished);
  EXPECT_EQ(qxtest::CountRequests(0, qx::protocol::kRequestClearFlags), 0);
  EXPECT_EQ(m.InSamplingMode, 1);
}

// Closing: a single run's boards with the driver's stop (no longer open), a ring's with the
// loop's stop; the display's data is dropped either way.
TEST_F(ConsoleModelTest, CloseStopsASingleRunsBoardsOrTheRing) {
  for (const int ring : {0, 1}) {
    SCOPED_TRACE(ring);
    DetectAndOpen("sim:0/pattern=0/paced=0");
    ASSERT_TRUE(m.ParameterSet(
        [&](Stage stage) {
          DefaultCheck(m, stage);
          if (stage == Stage::kSampLoop) m.ringmode = ring;
          return true;
        },
        {}));
    ASSERT_EQ(m.StartRun(ring ? 65536 : 100, {}), ConsoleModel::StartRefusal::kNone);
    if (!ring) {
      ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED));
      m.FinishRun([&] { EXPECT_EQ(m.ReadRun(0), ConsoleModel::ReadResult::kRead); });
      ASSERT_NE(m.disp_buffer, nullptr);
    }
    EXPECT_EQ(m.Close(), ConsoleModel::CloseStep::kNone);
    EXPECT_EQ(m.retc, 0);
    EXPECT_EQ(m.disp_buffer, nullptr);
    EXPECT_EQ(m.OpenedBoard[0], ring ? 1 : 0);
    EXPECT_EQ(qxtest::CountRequests(0, qx::protocol::kRequestStop), ring ? 0 : 1);
    // A second close finds no driver open.
    EXPECT_NE(m.Close(), ConsoleModel::CloseStep::kNone);
    EXPECT_NE(m.retc, 0);
    m = ConsoleModel{};
    Quenlix_Stop_Driver();
    Quenlix_Close_Driver();
    QxSim_Reset();
  }
}

// The settings a save describes are those sent, read back by the layer.
TEST(ConsoleModelSettings, SentSettingsAreTheSettingsOfTheArgumentsSent) {
  struct Case {
    const char* name;
    void (*set)(ConsoleModel&);
    void (*expect)(qxa::Settings&);
  };
  const Case cases[] = {
      {"the starting controls", [](ConsoleModel&) {}, [](qxa::Settings&) {}},
      {"period in ms, pre-trigger on the first board",
       [](ConsoleModel& m) {
         m.SetPeriod(3, 1);
         m.trg_mode = 1;
         m.SetTriggerKind(3);
         m.Memory_size[4] = 2;
       },
       [](qxa::Settings& s) {
         s.period_us = 3000;
         s.trigger = 3;
         s.pre_trigger_memory_code = 2;
       }},
      {"an external clock's frequency",
       [](ConsoleModel& m) {
         m.SetClock(2, 0);
         m.SetPeriod(64, 2);
         ASSERT_TRUE(m.SetExternalFrequency(500));
       },
       [](qxa::Settings& s) {
         s.clock_source = 2;
         s.external_clock_hz = 500;
         s.period_us = 2000;  // 2 ms, the frequency's period
       }},
      {"a frequency an external clock left",
       [](ConsoleModel& m) {
         m.exclk_freq = 500;
         m.SetClock(1, 0);
         m.SetPeriod(64, 2);
       },
       [](qxa::Settings& s) { s.clock_source = 1; }},
      {"a divided external clock",
       [](ConsoleModel& m) {
         m.SetClock(3, 1);
         m.exclk_freq = 1000000;
         m.time_unit = 40;
       },
       [](qxa::Settings& s) {
         s.clock_source = 3;
         s.external_clock_hz = 1000000;
         s.external_divider = 40;
         s.period_us = 0;
       }},
      // The scan clock as a divider of the 20 MHz base: 80 counts are 4 µs.
      {"a scan clock divider", [](ConsoleModel& m) { m.SetScanSpeed(4, false, true, false); },
       [](qxa::Settings& s) { s.scan_interval_us = 4; }},
      {"a scan clock divider of the 16 MHz base",
       [](ConsoleModel& m) {
         m.SetClock(1, 1);
         m.SetScanSpeed(7, false, true, true);
         m.time_unit = 64;
       },
       [](qxa::Settings& s) {
         s.clock_source = 1;
         s.scan_interval_us = 7;
         s.external_divider = 64;
         s.period_us = 0;
       }},
      {"ring, three channels, differential twos",
       [](ConsoleModel& m) {
         m.ringmode = 1;
         bool enabled[16] = {true, true, true, true, true, true};
         const int order[16] = {5, 6, 7, 0, 1, 2};
         m.SetInputs(enabled, order, 2, true);
         m.inp_mode = 1;
         m.ad_code = 1;
       },
       [](qxa::Settings& s) {
         s.ring = true;
         s.channels = {5, 6, 7};
         s.range = 2;
         s.input_mode = 1;
         s.code = 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleModel m;
    m.num_board = 2;
    m.board_no[0] = 4;
    m.board_no[1] = 0;
    for (Stage stage = Stage::kTrigger; stage <= Stage::kSampLoop;
         stage = static_cast<Stage>(static_cast<int>(stage) + 1)) {
      DefaultCheck(m, stage);
    }
    m.SetDefaultMessages();
    c.set(m);
    qxa::Settings expected;
    expected.channels.assign(16, 0);
    for (int k = 0; k < 16; ++k) expected.channels[k] = k;
    c.expect(expected);
    const qxa::Settings s = m.SentSettings();
    EXPECT_EQ(s.channels, expected.channels);
    EXPECT_EQ(
        std::vector<int64_t>({s.range, s.input_mode, s.code, s.trigger, s.level_low, s.level_high,
                              s.pre_trigger_memory_code, s.clock_source, s.period_us,
                              s.external_clock_hz, s.external_divider, s.scan_interval_us,
                              s.transfer_size_code, s.event_mask, s.ring}),
        std::vector<int64_t>({expected.range, expected.input_mode, expected.code, expected.trigger,
                              expected.level_low, expected.level_high,
                              expected.pre_trigger_memory_code, expected.clock_source,
                              expected.period_us, expected.external_clock_hz,
                              expected.external_divider, expected.scan_interval_us,
                              expected.transfer_size_code, expected.event_mask, expected.ring}));
  }
}

// The settings routines: the period as sent and as shown, the scan interval's floor, an
// external clock of 0 Hz.
TEST(ConsoleModelSettings, ClockRoutines) {
  ConsoleModel m;
  m.no_ch = 16;
  EXPECT_TRUE(m.SetScanSpeed(2, false, false, false));  // raised to 4 µs
  EXPECT_EQ(m.Scanclockvalue, 4);
  EXPECT_FALSE(m.SetScanSpeed(2, true, false, false));  // 2 ms
  EXPECT_EQ(m.Scanclockvalue, 2000);
  m.SetScanSpeed(4, false, false, false);
  m.SetClock(0, 0);
  m.SetPeriod(10, 2);  // below 16 channels x 4 µs
  EXPECT_EQ(m.time_unit, 64);
  EXPECT_EQ(m.AdjustedPeriodUs(), 64);
  m.SetPeriod(2, 0);
  const ConsoleModel::ShownPeriod shown = m.PeriodAsShown();
  EXPECT_EQ(shown.value, 2);
  EXPECT_EQ(shown.unit, 0);
  m.SetPeriod(1500, 1);
  EXPECT_EQ(m.time_unit, 1500000);
  EXPECT_EQ(m.PeriodAsShown().value, 1500);  // 1.5 s: not whole seconds, whole ms
  EXPECT_EQ(m.PeriodAsShown().unit, 1);
  m.SetClock(2, 0);
  EXPECT_FALSE(m.SetExternalFrequency(0));
  EXPECT_EQ(m.exclk_freq, 0);
  EXPECT_TRUE(m.SetExternalFrequency(999));
  EXPECT_EQ(m.time_unit, 2);  // ms
  EXPECT_EQ(m.clk_period, 1);
}

}  // namespace
