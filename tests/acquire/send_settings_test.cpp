// The export arguments of the settings and back, and the send in the console's order
// against simulated boards' request logs.
#include <functional>
#include <string>
#include <vector>

#include "quenlix_acquire.h"
#include "support.h"

namespace {

using qxa::Settings;

// Checks the conversion of Settings into the export arguments and back, then the send of those
// arguments to two simulated boards. ArgumentsOf and SettingsOf are run against each other over
// one table of changed defaults, so a field that one of them drops or alters shows up in the
// comparison. The send tests open the boards afresh, let SendSettings call an observer before and
// after each step, and compare what the observer saw with the boards' request logs. The observer
// can end the send by answering false, or change the arguments between steps. The constants here
// are trigger codes as Settings holds them.
constexpr int kInRange = 6, kRise = 3, kExtRise = 9;

// ---- The export arguments.

TEST(ArgumentsTest, TheDefaultsAreTheConsoles) {
  const qxa::ExportArguments a = qxa::ArgumentsOf(Settings{});
  EXPECT_TRUE(a.send_trigger);
  EXPECT_EQ(
      std::vector<int32_t>({a.trg_mode, a.trg_source, a.trg_type, a.level1, a.level2, a.stop}),
      std::vector<int32_t>({0, 0, 0, 100, 155, 0}));
  EXPECT_EQ(a.channels, 16);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(a.order[k], k);
  // The period travels as a number and a unit code: 64 with code 2 is 64 us, just long enough for
  // 16 channels at the 4 us scan interval.
  EXPECT_EQ(std::vector<int32_t>({a.clk_source, a.clk_mode, a.time_unit, a.clk_period, a.ext_freq,
                                  a.scan_mode, a.scan_value}),
            std::vector<int32_t>({0, 0, 64, 2, 0, 0, 4}));
  EXPECT_EQ(std::vector<int32_t>({a.range, a.inp_mode, a.ad_code, a.transfer_code, a.loop}),
            std::vector<int32_t>({0, 0, 0, 13, 0}));
  // Board 0 gets a default mask of its own, so a test that reads masks back has to know which
  // boards they were for.
  EXPECT_EQ(a.event_mask[0], QX_EVENT_MASK_DEFAULT_MASTER);
  for (int id = 1; id < 16; ++id) EXPECT_EQ(a.event_mask[id], QX_EVENT_MASK_DEFAULT_OTHER);
  for (int id = 0; id < 16; ++id) EXPECT_EQ(a.memory[id], 0);
}

TEST(ArgumentsTest, TriggerMemoryClockAndRing) {
  Settings s;
  s.trigger = kExtRise;
  // One code in the settings is written for the boards alike; board 5 stands in for them below.
  s.pre_trigger_memory_code = 2;
  s.clock_source = 3;
  s.external_clock_hz = 999;
  // Zero is turned into a real period, rounded up: 1000000 / 999 is 1001.001 us, so time_unit
  // becomes 1002.
  s.period_us = 0;  // one external clock period
  s.event_mask = 0;
  s.ring = true;
  qxa::ExportArguments a = qxa::ArgumentsOf(s);
  EXPECT_EQ(std::vector<int32_t>({a.trg_mode, a.trg_source, a.trg_type}),
            std::vector<int32_t>({1, 2, 1}));
  EXPECT_EQ(a.memory[5], 2);
  EXPECT_EQ(std::vector<int32_t>({a.clk_source, a.clk_mode, a.time_unit, a.clk_period, a.ext_freq}),
            std::vector<int32_t>({3, 0, 1002, 2, 999}));
  EXPECT_EQ(a.loop, 1);
  EXPECT_EQ(a.event_mask[0], QX_EVENT_MASK_WRAP);  // ring runs always ask for the wraps
  // With a divider, clk_mode turns to 1 and time_unit carries the divider itself, so the 1002 us
  // worked out above is no longer sent.
  s.external_divider = 20;
  a = qxa::ArgumentsOf(s);
  EXPECT_EQ(std::vector<int32_t>({a.clk_mode, a.time_unit}), std::vector<int32_t>({1, 20}));
}

// ---- The settings the arguments send, read back.

// Settings that pass Check, each with one change from the defaults; `sent` is what
// SettingsOf(ArgumentsOf(s)) gives when ArgumentsOf fills a value in (nullptr: s itself).
struct InverseCase {
  const char* name;
  // Applied to fresh defaults; the result must pass Check, or the first of the two tests stops
  // before comparing.
  std::function<void(Settings&)> change;
  // Applied on top of `change`, so it names just the fields that come back different.
  std::function<void(Settings&)> sent;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// InverseCase; without it a failing case would be printed as raw bytes.
void PrintTo(const InverseCase& c, std::ostream* os) {
  *os << c.name;
}

const InverseCase kInverseCases[] = {
    {"defaults", [](Settings&) {}, nullptr},
    {"channels",
     [](Settings& s) {
       // Neither sorted nor free of duplicates: the scan list has to come back in the order given,
       // with channel 3 still in it twice.
       s.channels = {3, 3, 0, 15};
     },
     nullptr},
    {"one channel", [](Settings& s) { s.channels = {7}; }, nullptr},
    {"differential twos 1.28 V",
     [](Settings& s) {
       // Differential input allows channels 0-7 only, so the default list of 16 would not pass
       // Check here.
       s.channels = {0, 1, 2, 7};
       s.input_mode = 1;
       s.code = 1;
       s.range = 3;
     },
     nullptr},
    {"every trigger kind", [](Settings& s) { s.trigger = 10; }, nullptr},
    {"window trigger levels",
     [](Settings& s) {
       s.trigger = kInRange;
       // The two ends of the 0-255 level range, which also keeps them the 2 apart that a window
       // trigger needs.
       s.level_low = 0;
       s.level_high = 255;
     },
     nullptr},
    {"pre-trigger memory",
     [](Settings& s) {
       // A memory code other than 0 is refused with the soft trigger, so the case has to choose
       // another one.
       s.trigger = kRise;
       s.pre_trigger_memory_code = 7;
     },
     nullptr},
    {"16 MHz clock, long period",
     [](Settings& s) {
       s.clock_source = 1;
       // The limit for this clock source, to show that the longest period still fits the arguments
       // and returns unchanged.
       s.period_us = qxa::kLongestPeriodUs[1];
     },
     nullptr},
    {"internal clock keeps a frequency", [](Settings& s) { s.external_clock_hz = 5000; }, nullptr},
    {"external clock with a period",
     [](Settings& s) {
       s.clock_source = 2;
       s.external_clock_hz = 1000000;
       s.period_us = 100;
     },
     nullptr},
    {"external clock, one period",
     [](Settings& s) {
       s.clock_source = 3;
       s.external_clock_hz = 999;
       // 0 asks for one clock period, but the arguments hold the 1002 us worked out from 999 Hz,
       // and that is what can be read back.
       s.period_us = 0;
     },
     [](Settings& s) { s.period_us = 1002; }},
    {"external divider",
     [](Settings& s) {
       s.clock_source = 3;
       s.external_clock_hz = 1000000;
       // The divider takes the place of the period in time_unit, so the default 64 us is not sent
       // and reads back as 0.
       s.external_divider = 20;
     },
     [](Settings& s) { s.period_us = 0; }},
    {"scan interval, transfer size",
     [](Settings& s) {
       s.scan_interval_us = qxa::kLongestScanIntervalUs;
       // A single channel keeps the period rule satisfied: 1 x 3276 us fits in 4000 us, while 16
       // channels would need 52416 us.
       s.channels = {0};
       s.period_us = 4000;
       s.transfer_size_code = 0;
     },
     nullptr},
    {"explicit event mask", [](Settings& s) { s.event_mask = QX_EVENT_MASK_TRIGGER; }, nullptr},
    {"no events", [](Settings& s) { s.event_mask = 0; }, nullptr},
    {"ring", [](Settings& s) { s.ring = true; }, nullptr},
    {"ring with an explicit mask",
     [](Settings& s) {
       s.ring = true;
       // A mask without the wrap bit: a ring run adds that bit, so the mask read back is the one
       // given plus QX_EVENT_MASK_WRAP.
       s.event_mask = QX_EVENT_MASK_PROGRESS;
     },
     [](Settings& s) { s.event_mask = QX_EVENT_MASK_PROGRESS | QX_EVENT_MASK_WRAP; }},
};

// Compares by laying both structs out as flat lists of numbers. A field added to ExportArguments
// has to be added to the list too, or a difference in it goes unnoticed.
bool SameArguments(const qxa::ExportArguments& x, const qxa::ExportArguments& y) {
  const auto fields = [](const qxa::ExportArguments& a) {
    std::vector<int32_t> v{a.send_trigger, a.trg_mode,  a.trg_source, a.trg_type,      a.level1,
                           a.level2,       a.stop,      a.channels,   a.range,         a.clk_source,
                           a.clk_mode,     a.time_unit, a.clk_period, a.ext_freq,      a.scan_mode,
                           a.scan_value,   a.inp_mode,  a.ad_code,    a.transfer_code, a.loop};
    // The arrays go in whole, so entries past the channel count and boards that are not sent to
    // must match as well.
    v.insert(v.end(), std::begin(a.order), std::end(a.order));
    v.insert(v.end(), a.memory.begin(), a.memory.end());
    v.insert(v.end(), a.event_mask.begin(), a.event_mask.end());
    return v;
  };
  return fields(x) == fields(y);
}

// Compares the fields that have a counterpart in the arguments. Values in the user's own units,
// such as level_low_volts or pre_trigger_us, are left out, because they are worked into other
// fields before a send.
bool SameSettings(const Settings& x, const Settings& y) {
  return x.channels == y.channels && x.range == y.range && x.input_mode == y.input_mode &&
         x.code == y.code && x.trigger == y.trigger && x.level_low == y.level_low &&
         x.level_high == y.level_high && x.pre_trigger_memory_code == y.pre_trigger_memory_code &&
         x.clock_source == y.clock_source && x.period_us == y.period_us &&
         x.external_clock_hz == y.external_clock_hz && x.external_divider == y.external_divider &&
         x.scan_interval_us == y.scan_interval_us && x.transfer_size_code == y.transfer_size_code &&
         x.event_mask == y.event_mask && x.ring == y.ring;
}

// Carries no state of its own; both tests below run once for each row of the table.
class InverseTest : public ::testing::TestWithParam<InverseCase> {};

TEST_P(InverseTest, SettingsComeBackAsSent) {
  Settings s;
  GetParam().change(s);
  // The message is built only when the assertion fails, so front() is not reached on an empty
  // list.
  ASSERT_TRUE(qxa::Check(s).empty()) << qxa::Check(s).front().setting;
  Settings expected = s;
  // A nullptr in the table makes an empty std::function, which tests false here and leaves the
  // settings expected back unchanged.
  if (GetParam().sent) GetParam().sent(expected);
  EXPECT_TRUE(SameSettings(qxa::SettingsOf(qxa::ArgumentsOf(s)), expected));
}

// The other direction needs no `sent`: a value that was filled in must lead to the same arguments
// again. The period of 0 at 999 Hz becomes 1002, is read back as 1002 and is sent as 1002.
TEST_P(InverseTest, ArgumentsComeBackAsGiven) {
  Settings s;
  GetParam().change(s);
  const qxa::ExportArguments a = qxa::ArgumentsOf(s);
  EXPECT_TRUE(SameArguments(qxa::ArgumentsOf(qxa::SettingsOf(a)), a));
}

// Without a name generator the tests are numbered by row, so a row inserted in the middle
// renumbers those after it. The row names hold spaces and commas, which test names cannot.
INSTANTIATE_TEST_SUITE_P(Table, InverseTest, ::testing::ValuesIn(kInverseCases));

// Arguments a front end fills in itself: a period in another unit, a scan divider, the
// memory and event masks of the boards it sends to only, a pair of trigger source and type
// that is no kind.
TEST(SettingsOfTest, ArgumentsAFrontEndFillsIn) {
  qxa::ExportArguments a = qxa::ArgumentsOf(Settings{});
  a.time_unit = 3;
  a.clk_period = 1;  // ms
  a.scan_mode = 1;   // a divider of the 20 MHz base: 80 counts are 4 µs
  a.scan_value = 80;
  a.trg_mode = 1;
  a.trg_source = 1;
  a.trg_type = 0;  // fall
  // Clears the entries ArgumentsOf filled in, so that only the boards set next hold anything.
  a.memory = {};
  a.memory[2] = 3;
  a.event_mask = {};
  a.event_mask[2] = QX_EVENT_MASK_DEFAULT_OTHER;
  a.event_mask[5] = QX_EVENT_MASK_DEFAULT_OTHER;
  // The list says whose entries count. Board 5 has no memory code, yet board 2's 3 is still found.
  Settings s = qxa::SettingsOf(a, {2, 5});
  EXPECT_EQ(s.period_us, 3000);
  EXPECT_EQ(s.scan_interval_us, 4);
  EXPECT_EQ(s.trigger, 4);
  EXPECT_EQ(s.pre_trigger_memory_code, 3);
  // Both boards hold their own default mask, which reads back as -1, the setting for the defaults.
  EXPECT_EQ(s.event_mask, -1);
  // Board 0 is no longer among them: its default is not what board 2 gets.
  EXPECT_EQ(qxa::SettingsOf(a, {0, 2}).event_mask, 0);
  // With no board to look at, the memory code falls back to 0.
  EXPECT_EQ(qxa::SettingsOf(a, {}).pre_trigger_memory_code, 0);
  // The same 3 in time_unit now counts seconds: 3000000 us instead of 3000.
  a.clk_period = 0;  // s
  a.clk_source = 1;
  a.scan_value = 82;  // 16.384 counts a microsecond: 5 µs, rounded up
  a.trg_type = 9;     // no kind
  a.trg_mode = 0;
  s = qxa::SettingsOf(a, {2});
  EXPECT_EQ(s.period_us, 3000000);
  EXPECT_EQ(s.scan_interval_us, 5);
  EXPECT_EQ(s.trigger, 0);
  // memory[2] is still 3, but the trigger now reads as soft, and a memory code beside a soft
  // trigger would not pass Check.
  EXPECT_EQ(s.pre_trigger_memory_code, 0);
}

// ---- The send, against simulated boards.

struct Seen {
  qxa::StepPhase phase;
  std::string call;
  // -1 for a step that is made once for the boards together.
  int board;
  int32_t code;
  // Lets whole lists of records be compared with EXPECT_EQ.
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << (s.phase == qxa::StepPhase::kBefore ? "before " : "after ") << s.call << " board "
      << s.board << " code " << s.code;
}

class SendTest : public qxtest::BoardTest {
 protected:
  // Opens and starts two simulated boards afresh, with empty request logs.
  void Fresh() {
    // The driver is stopped and closed before the simulator is reset, so no open board is left
    // from an earlier send when the next pair is opened.
    Quenlix_Stop_Driver();
    Quenlix_Close_Driver();
    QxSim_Reset();
    OpenAndStart("sim:0/paced=0,sim:1/paced=0");
    // Drops whatever opening and starting logged, so the counts in the tests cover the send alone.
    QxSim_LogClear(0);
    QxSim_LogClear(1);
  }

  // Both boards' logs: request, value and index of every transfer, board by board.
  static std::vector<std::vector<int>> Logs() {
    std::vector<std::vector<int>> logs(2);
    for (int bus = 0; bus < 2; ++bus) {
      for (const auto& t : qxtest::Log(bus)) {
        // Three numbers a transfer in the order logged, so a missing, extra or swapped transfer
        // makes the lists differ. The order between the two boards is not kept.
        logs[bus].insert(logs[bus].end(), {t.request, t.value, t.index});
      }
    }
    return logs;
  }

  // Sends the defaults, recording what the observer sees; `answer` says whether to go on.
  bool Send(const std::function<bool(const Seen&)>& answer, qxa::Failure* failure,
            qxa::ExportArguments* args = nullptr) {
    qxa::ExportArguments defaults = qxa::ArgumentsOf(Settings{});
    // The local defaults live until SendSettings returns, so pointing at them is enough; a caller
    // that wants to change arguments during the send passes its own.
    if (args == nullptr) args = &defaults;
    // Restarted for each send, since the order check below compares with the step before. seen_ is
    // not cleared here: a test that sends repeatedly has to do it.
    last_which_ = -1;
    return qxa::SendSettings(
        {0, 1}, args,
        [&](qxa::StepPhase phase, const qxa::SendStep& step) {
          // Each step says which call of the send it is, and the calls come in their order.
          EXPECT_STREQ(qxa::SendCallName(step.which), step.call);
          // Equal is allowed because a step is reported before and after its call, and per-board
          // steps repeat the same call.
          EXPECT_GE(static_cast<int>(step.which), last_which_) << step.call;
          last_which_ = static_cast<int>(step.which);
          // Recorded before the answer is asked for, so a refused step is the last one in seen_.
          seen_.push_back(Seen{phase, step.call, step.board, step.code});
          return answer(seen_.back());
        },
        failure);
  }

  std::vector<Seen> seen_;
  int last_which_ = -1;
};

// The console's order, with the boards of the per-board steps.
const std::vector<std::pair<std::string, int>> kConsoleOrder = {
    {"Quenlix_Set_Trigger", -1}, {"Quenlix_Set_SampCh", 0},        {"Quenlix_Set_SampCh", 1},
    {"Quenlix_Set_Clock", -1},   {"Quenlix_Set_ScanSpeed", -1},    {"Quenlix_Set_InpMode", 0},
    {"Quenlix_Set_InpMode", 1},  {"Quenlix_Set_TransferSize", -1}, {"Quenlix_Set_Memory", 0},
    {"Quenlix_Set_Memory", 1},   {"Quenlix_Set_SampLoop", -1},     {"Quenlix_Plus_Message", 0},
    {"Quenlix_Plus_Message", 1}, {"Quenlix_Set_ServiceReq_Pol", 0}};

TEST_F(SendTest, TheObserverSeesEveryStepInTheConsolesOrderAndTheBoardsGetWhatApplySends) {
  Fresh();
  qxa::Failure failure;
  ASSERT_TRUE(Send([](const Seen&) { return true; }, &failure));
  std::vector<Seen> expected;
  // Two records a step, both with code 0 as no call fails: the 14 steps give 28 records.
  for (const auto& [call, board] : kConsoleOrder) {
    expected.push_back(Seen{qxa::StepPhase::kBefore, call, board, 0});
    expected.push_back(Seen{qxa::StepPhase::kAfter, call, board, 0});
  }
  EXPECT_EQ(seen_, expected);
  // Kept as a copy, because Fresh clears the logs before the second send.
  const auto observed = Logs();
  EXPECT_EQ(qxtest::CountRequests(0, qx::protocol::kRequestServicePolarity), 1);

  Fresh();
  ASSERT_TRUE(qxa::ApplySettings({0, 1}, Settings{}, &failure)) << failure.Describe();
  EXPECT_EQ(Logs(), observed);
  // Two empty logs would also be equal; this shows that board 1 was really sent something.
  ASSERT_FALSE(observed[1].empty());
}

TEST_F(SendTest, AStepRefusedBeforeItsCallEndsTheSendWithNothingMoreSent) {
  for (size_t stop = 0; stop < kConsoleOrder.size(); ++stop) {
    SCOPED_TRACE(kConsoleOrder[stop].first + " board " +
                 std::to_string(kConsoleOrder[stop].second));
    Fresh();
    seen_.clear();
    std::vector<std::vector<int>> at_stop;
    // Filled with a marker, so that it shows whether a refusal by the observer writes to it.
    qxa::Failure failure{"untouched", 7, 7, {}};
    const bool sent = Send(
        [&](const Seen& s) {
          // Each earlier step leaves two records, so step `stop` is asked about as record 2 * stop
          // + 1. For Quenlix_Set_Clock, at index 3, that is the seventh record.
          if (s.phase != qxa::StepPhase::kBefore || seen_.size() != 2 * stop + 1) return true;
          // Taken inside the observer, before the send returns, so any transfer made after the
          // refusal would make the logs differ.
          at_stop = Logs();
          return false;
        },
        &failure);
    EXPECT_FALSE(sent);
    EXPECT_EQ(failure.step, "untouched");
    // No "after" record follows, as the refused call was never made.
    ASSERT_EQ(seen_.size(), 2 * stop + 1);
    EXPECT_EQ(seen_.back().call, kConsoleOrder[stop].first);
    EXPECT_EQ(Logs(), at_stop);
  }
}

TEST_F(SendTest, AStepRefusedAfterItsCallEndsTheSend) {
  Fresh();
  qxa::Failure failure{"untouched", 7, 7, {}};
  EXPECT_FALSE(Send(
      [](const Seen& s) {
        return !(s.phase == qxa::StepPhase::kAfter && s.call == "Quenlix_Set_Clock");
      },
      &failure));
  EXPECT_EQ(failure.step, "untouched");
  EXPECT_EQ(seen_.back(), (Seen{qxa::StepPhase::kAfter, "Quenlix_Set_Clock", -1, 0}));
  // The call had already reached the board when the observer refused; the scan clock, next in
  // order, was not sent.
  EXPECT_EQ(qxtest::CountRequests(0, qx::protocol::kRequestClock), 1);
  EXPECT_EQ(qxtest::CountRequests(0, qx::protocol::kRequestScanClock), 0);
}

TEST_F(SendTest, EachFieldIsReadAtItsStep) {
  // The console computes some arguments between steps: what "before" writes is what is sent.
  Fresh();
  // The observer writes to the same object that SendSettings reads through its pointer.
  qxa::ExportArguments args = qxa::ArgumentsOf(Settings{});
  qxa::Failure failure;
  ASSERT_TRUE(Send(
      [&](const Seen& s) {
        if (s.phase == qxa::StepPhase::kBefore && s.call == "Quenlix_Set_Memory") {
          // A different code for each board, 3 and 4, so a value sent to the wrong board would
          // show.
          args.memory[s.board] = 3 + s.board;
        }
        if (s.phase == qxa::StepPhase::kBefore && s.call == "Quenlix_Set_ScanSpeed") {
          args.scan_value = 5;
        }
        return true;
      },
      &failure, &args));
  for (int bus = 0; bus < 2; ++bus) {
    std::vector<int> memory;
    for (const auto& t : qxtest::Log(bus)) {
      // The low three bits are enough for the codes 0-7. One entry is expected a board, so a
      // repeated request would fail too.
      if (t.request == qx::protocol::kRequestMemory) memory.push_back(t.value & 7);
    }
    EXPECT_EQ(memory, std::vector<int>{3 + bus}) << "board " << bus;
  }
  std::vector<int> scan_dividers;
  for (const auto& t : qxtest::Log(0)) {
    if (t.request == qx::protocol::kRequestScanClock) scan_dividers.push_back(t.value);
  }
  EXPECT_EQ(scan_dividers, std::vector<int>{5 * 20});  // 20 MHz counts of 5 us
}

TEST_F(SendTest, ALibraryFailureNamesStepBoardAndCodeAndSendsNoMore) {
  Fresh();
  qxa::ExportArguments args = qxa::ArgumentsOf(Settings{});
  // One past the largest code Check accepts. SendSettings is given the arguments directly, so the
  // refusal comes from the library call.
  args.transfer_code = 14;
  qxa::Failure failure;
  EXPECT_FALSE(Send([](const Seen&) { return true; }, &failure, &args));
  EXPECT_EQ(failure.step, "Quenlix_Set_TransferSize");
  EXPECT_EQ(failure.board, -1);
  EXPECT_EQ(failure.code, QX_E_TRANSFER_SIZE);
  // The observer is still shown the failed call with its code, and its answer of true does not
  // keep the send going.
  EXPECT_EQ(seen_.back(),
            (Seen{qxa::StepPhase::kAfter, "Quenlix_Set_TransferSize", -1, QX_E_TRANSFER_SIZE}));
  // The memory step comes straight after the transfer size, so no request for it means that the
  // send stopped there.
  EXPECT_EQ(qxtest::CountRequests(0, qx::protocol::kRequestMemory), 0);
}

TEST_F(SendTest, WithoutTheTriggerTheDeferredCountIsNoFailure) {
  // The console skips the trigger while board 0 is not open; the scan lists then wait for it.
  Fresh();
  qxa::ExportArguments args = qxa::ArgumentsOf(Settings{});
  args.send_trigger = false;
  args.event_mask.fill(0);
  qxa::Failure failure;
  EXPECT_TRUE(Send([](const Seen&) { return true; }, &failure, &args)) << failure.Describe();
  EXPECT_EQ(seen_.front(), (Seen{qxa::StepPhase::kBefore, "Quenlix_Set_SampCh", 0, 0}));
  // The call returns a code other than 0, yet the send goes on, unlike with the transfer size
  // failure above.
  EXPECT_EQ(seen_[1], (Seen{qxa::StepPhase::kAfter, "Quenlix_Set_SampCh", 0, QX_E_COUNT_DEFERRED}));
  EXPECT_EQ(seen_.back().call, std::string("Quenlix_Plus_Message"));  // no service request
  EXPECT_EQ(qxtest::CountRequests(0, qx::protocol::kRequestTrigger), 0);
  EXPECT_EQ(qxtest::CountRequests(0, qx::protocol::kRequestChannelCount), 0);
  // Memory comes well after the scan lists, so this shows that the send went past the deferred
  // count.
  EXPECT_EQ(qxtest::CountRequests(1, qx::protocol::kRequestMemory), 1);
}

}  // namespace
