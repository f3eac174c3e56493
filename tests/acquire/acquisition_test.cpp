// qxa::Acquisition against simulated counter-pattern boards: the calls every sink gets and in
// which order, the words of every block, gaps and lost scans counted once, the boards stopped
// at the end of every run (also one a sink or a board failed), and how a run cut short by an
// interrupt and a failure is told.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "board_table.h"
#include "console_settings.h"
#include "quenlix_acquisition.h"
#include "support.h"

namespace {

using qxtest::CounterWord;

// Four channels at 64 µs, transfer blocks of 256 scans.
qxa::Settings FourChannels() {
  qxa::Settings s;
  s.channels = qxa::FirstChannels(4);
  s.transfer_size_code = 8;
  return s;
}

// Writes down every call, checks every block against the counter pattern, and can fail a call
// or give memory of its own for the rows.
class RecordingSink : public qxa::Sink {
 public:
  std::vector<std::string> calls;
  std::vector<qxa::Gap> gaps;
  int64_t rows = 0;
  int64_t next_scan = 0;  // the scan after the last block, gaps included
  bool started = false;
  bool whole_run = false;  // NeedsWholeRun
  bool places = false;     // Places (once started): the rows go into `memory`
  std::string fail_at;     // the call that fails ("block", "end", ...)
  std::vector<std::vector<uint16_t>> memory;
  std::vector<uint16_t*> given;
  int64_t trigger_row_at_start = -1;
  qxa::RunDescription ended;  // the run as End was given it
  std::vector<int> ids;       // the boards, as Begin said

  bool Prepare(const qxa::RunDescription&, qxa::Failure* f) override { return Call("prepare", f); }
  bool Begin(const qxa::RunDescription& run, qxa::Failure* f) override {
    for (const auto& b : run.boards) ids.push_back(b.id);
    channels_ = static_cast<int64_t>(run.settings.channels.size());
    return Call("begin", f);
  }
  bool Start(const qxa::RunDescription& run, qxa::Failure* f) override {
    started = true;
    trigger_row_at_start = run.trigger_row;
    return Call("start", f);
  }
  bool NeedsWholeRun() const override { return whole_run; }
  void Gap(int64_t first_scan, int64_t lost) override {
    calls.push_back("gap");
    EXPECT_EQ(first_scan, next_scan);
    gaps.push_back(qxa::Gap{first_scan, lost});
    next_scan += lost;
  }
  bool Block(const qxa::SinkBlock& block, qxa::Failure* f) override {
    if (calls.empty() || calls.back() != "block") calls.push_back("block");
    EXPECT_TRUE(started) << "a block before Start";
    if (rows == 0 && !block.whole) next_scan = block.first_scan;
    EXPECT_EQ(block.first_scan, block.whole ? -trigger_row_at_start : next_scan);
    for (size_t b = 0; b < ids.size(); ++b) {
      if (places && block.rows > 0) {
        EXPECT_TRUE(b < given.size() && block.data[b] == given[b]) << "board " << b;
      }
      for (int64_t i = 0; i < block.rows * channels_; ++i) {
        const int64_t scan = block.first_scan + i / channels_;
        const int channel = static_cast<int>(i % channels_);
        if (block.data[b][i] != CounterWord(scan, channel, static_cast<int>(channels_), ids[b])) {
          ADD_FAILURE() << "board " << ids[b] << " scan " << scan << " channel " << channel;
          return false;
        }
      }
    }
    rows += block.rows;
    next_scan = block.first_scan + block.rows;
    return fail_at == "block" ? Fails(f) : true;
  }
  bool Whole(const qxa::RunDescription&, const qxa::SinkBlock& block, qxa::Failure* f) override {
    EXPECT_TRUE(block.whole);
    return Call("whole", f);
  }
  bool End(const qxa::RunDescription& run, qxa::Failure* f) override {
    ended = run;
    return Call("end", f);
  }
  // As a raw writer's file buffer: there only once Start told the run's boards.
  bool Places() const override { return places && started; }
  std::vector<uint16_t*> Place(int64_t n) override {
    memory.assign(ids.size(), std::vector<uint16_t>(static_cast<size_t>(n * channels_) + 1));
    given.clear();
    for (auto& m : memory) given.push_back(m.data());
    return given;
  }

 private:
  bool Call(const std::string& name, qxa::Failure* f) {
    calls.push_back(name);
    return fail_at == name ? Fails(f) : true;
  }
  bool Fails(qxa::Failure* f) {
    *f = qxa::Failure{"output", -1, 0, "refused at " + fail_at};
    return false;
  }
  int64_t channels_ = 4;
};

class AcquisitionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    acquisition_.Close();
    QxSim_Reset();
  }

  void Open(const std::string& list) {
    ASSERT_GE(QxSim_Configure(list.c_str()), 0);
    qxa::Failure f;
    ASSERT_TRUE(acquisition_.Open(&f)) << f.Describe();
  }

  // Whether the library still samples: no Quenlix_Stop_Samp since the last start.
  static bool Sampling() { return qx::Board.SamplingActive != 0; }

  qxa::Acquisition acquisition_{"layer test"};
};

struct RunCase {
  const char* name;
  const char* knobs;  // of both boards
  int memory_code;
  bool whole_run;  // a sink NeedsWholeRun
  bool places;     // the first sink gives memory of its own
  std::vector<std::string> calls;
};

void PrintTo(const RunCase& c, std::ostream* os) {
  *os << c.name;
}

class SingleRuns : public AcquisitionTest, public ::testing::WithParamInterface<RunCase> {};

// A single run: the sinks are called in the order the header gives, every scan reaches both of
// them word for word (from the trigger scan's history on), the run says it is complete with the
// rows and trigger row it had, and the boards are stopped.
TEST_P(SingleRuns, EverySinkGetsEveryScanInOrder) {
  const RunCase& c = GetParam();
  Open(std::string("sim:0/pattern=0/paced=0") + c.knobs + ",sim:1/pattern=0/paced=0" + c.knobs);
  qxa::Settings s = FourChannels();
  s.pre_trigger_memory_code = c.memory_code;
  if (c.memory_code != 0) s.trigger = 1;  // level+: the trigger comes after the history
  acquisition_.UseSettings(s);
  RecordingSink first, second;
  first.whole_run = c.whole_run;
  first.places = c.places;
  qxa::RunRequest request;
  request.scans = 3000;
  request.timeout_s = 20;
  request.invocation = "test run";
  const qxa::RunOutcome o = acquisition_.Run(request, {&first, &second});
  ASSERT_TRUE(o.ok) << o.failure.Describe();
  EXPECT_EQ(first.calls, c.calls);
  EXPECT_EQ(second.calls, c.calls);
  const int64_t history = c.memory_code != 0 ? 1000 : 0;
  EXPECT_EQ(o.run.trigger_row, history);
  EXPECT_EQ(o.run.rows, history + 3000);
  EXPECT_EQ(first.rows, o.run.rows);
  EXPECT_EQ(second.rows, o.run.rows);
  EXPECT_EQ(first.ids, (std::vector<int>{0, 1}));
  EXPECT_TRUE(o.run.complete);
  EXPECT_FALSE(o.run.interrupted);
  EXPECT_EQ(o.run.failure, "");
  EXPECT_EQ(o.run.tool, "layer test");
  EXPECT_EQ(o.run.invocation, "test run");
  EXPECT_EQ(second.ended.rows, o.run.rows);
  EXPECT_FALSE(Sampling());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SingleRuns,
    ::testing::Values(
        RunCase{"AsItGoes", "", 0, false, false, {"prepare", "begin", "start", "block", "end"}},
        RunCase{
            "AsItGoesPlaced", "", 0, false, true, {"prepare", "begin", "start", "block", "end"}},
        RunCase{"WholeAtEnd",
                "",
                0,
                true,
                false,
                {"prepare", "begin", "start", "block", "whole", "end"}},
        RunCase{"History",
                "/trigger_after=1000",
                1,
                false,
                false,
                {"prepare", "begin", "start", "block", "whole", "end"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  const char* fail_at;  // the first sink's call that fails
  bool begun;           // the second sink got Begin
  bool got_block;       // the second sink got a block
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class SinkFailures : public AcquisitionTest, public ::testing::WithParamInterface<FailureCase> {};

// A sink that fails ends the run with its failure: the sinks after it do not get that call,
// every sink gets End with the run marked as cut short by it, the boards are stopped, and the
// next run on the same boards goes well.
TEST_P(SinkFailures, EndTheRunWithTheirFailureAndTheBoardsStop) {
  const FailureCase& c = GetParam();
  Open("sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0");
  acquisition_.UseSettings(FourChannels());
  RecordingSink first, second;
  first.fail_at = c.fail_at;
  qxa::RunRequest request;
  request.scans = 3000;
  request.timeout_s = 20;
  const qxa::RunOutcome o = acquisition_.Run(request, {&first, &second});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.failure.step, "output");
  EXPECT_EQ(o.failure.detail, std::string("refused at ") + c.fail_at);
  EXPECT_FALSE(o.run.complete);
  EXPECT_FALSE(o.run.interrupted);
  EXPECT_EQ(o.run.failure, std::string("output: refused at ") + c.fail_at);
  EXPECT_EQ(second.ended.failure, o.run.failure);
  EXPECT_EQ(second.calls.back(), "end");
  EXPECT_EQ(std::find(second.calls.begin(), second.calls.end(), "begin") != second.calls.end(),
            c.begun);
  EXPECT_EQ(second.rows > 0, c.got_block);
  EXPECT_EQ(o.run.rows, 0);  // no block was taken by every sink
  EXPECT_FALSE(Sampling());

  RecordingSink again;
  const qxa::RunOutcome next = acquisition_.Run(request, {&again});
  ASSERT_TRUE(next.ok) << next.failure.Describe();
  EXPECT_EQ(next.run.rows, 3000);
}

INSTANTIATE_TEST_SUITE_P(Table, SinkFailures,
                         ::testing::Values(FailureCase{"Prepare", "prepare", false, false},
                                           FailureCase{"Begin", "begin", false, false},
                                           FailureCase{"Start", "start", true, false},
                                           FailureCase{"Block", "block", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Boards a front end opened and set itself: the run is started with what they were sent and
// nothing before it, described with the attached boards and the settings sent, and stopped on
// each StopSent; the Acquisition neither reads their events nor closes them.
TEST_F(AcquisitionTest, BoardsAFrontEndHoldsRunWithWhatItSent) {
  ASSERT_EQ(QxSim_Configure("sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0"), 2);
  uint16_t count = 0;
  uint16_t ids[16] = {};
  ASSERT_EQ(Quenlix_Open_Driver(&count, ids), QX_SUCCESS);
  QxWindow window{[](void*, uint32_t, uintptr_t, intptr_t) {}, nullptr};
  ASSERT_EQ(Quenlix_Start_Driver(&window), QX_SUCCESS);
  qxa::Settings sent = FourChannels();
  qxa::Failure f;
  ASSERT_TRUE(qxa::ApplySettings({0, 1}, sent, &f)) << f.Describe();
  const int before[2] = {QxSim_LogCount(0), QxSim_LogCount(1)};
  {
    qxa::Acquisition held("front end 1.0");
    held.AttachBoards({0, 1});
    held.SettingsSent(sent);
    ASSERT_EQ(held.StartSent(2000, "run 1"), QX_SUCCESS);
    EXPECT_EQ(held.sent_runs(), 1);
    for (int bus = 0; bus < 2; ++bus) {
      // The start is the first request after the settings: nothing was sent again.
      QxSimTransfer t{};
      ASSERT_EQ(QxSim_LogGet(bus, before[bus], &t), 0);
      EXPECT_EQ(t.request, qx::protocol::kRequestRunControl) << "board " << bus;
    }
    const qxa::RunDescription& run = held.run();
    EXPECT_EQ(run.tool, "front end 1.0");
    EXPECT_EQ(run.invocation, "run 1");
    EXPECT_FALSE(run.start_time_utc.empty());
    EXPECT_EQ(run.ids(), (std::vector<int>{0, 1}));
    EXPECT_EQ(run.settings.channels, sent.channels);
    EXPECT_EQ(run.settings.transfer_size_code, 8);
    EXPECT_EQ(run.sample_period_s, qxa::EffectivePeriodSeconds(sent));
    EXPECT_TRUE(Sampling());
    EXPECT_TRUE(qxtest::WaitFor(
        [] {
          return qxa::AwaitBoardsIdle({0, 1}, {}).idle();
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(held.EndRing(), QX_E_NOT_LOOP);  // not a ring
    const int stops = qxtest::CountRequests(0, qx::protocol::kRequestRunControl);
    EXPECT_EQ(held.StopSent(), QX_SUCCESS);
    EXPECT_FALSE(Sampling());
    EXPECT_EQ(held.StopSent(), QX_SUCCESS);  // each call stops them again
    EXPECT_EQ(qxtest::CountRequests(0, qx::protocol::kRequestRunControl), stops + 2);
    EXPECT_FALSE(held.is_open());
    // A start the boards refuse counts no run and leaves the last one's description.
    EXPECT_EQ(held.StartSent(0, "refused"), QX_E_NO_SCANS);
    EXPECT_EQ(held.sent_runs(), 1);
    EXPECT_EQ(held.run().invocation, "run 1");
  }
  // Still open: the front end closes them.
  int32_t scans = 0, pre = 0, status[2] = {};
  EXPECT_EQ(Quenlix_Get_Status(0, &scans, &pre, status), 0);
  EXPECT_EQ(scans, 2000);
  Quenlix_Stop_Driver();
  Quenlix_Close_Driver();
}

// A sink whose End fails turns a run that went well into a failed one, and the sinks after it
// are given the run marked so.
TEST_F(AcquisitionTest, ASinkThatCannotFinishFailsTheRunForTheSinksAfterIt) {
  Open("sim:0/pattern=0/paced=0");
  acquisition_.UseSettings(FourChannels());
  RecordingSink first, second;
  first.fail_at = "end";
  qxa::RunRequest request;
  request.scans = 1000;
  const qxa::RunOutcome o = acquisition_.Run(request, {&first, &second});
  EXPECT_FALSE(o.ok);
  EXPECT_TRUE(first.ended.complete);
  EXPECT_FALSE(second.ended.complete);
  EXPECT_EQ(second.ended.failure, "output: refused at end");
  EXPECT_EQ(o.run.rows, 1000);
}

// Boards asked for that are not there fail under the front end's name for the list, before
// any sink is begun.
TEST_F(AcquisitionTest, ABoardNotFoundFailsUnderTheFrontEndsName) {
  Open("sim:0/pattern=0/paced=0");
  acquisition_.UseSettings(FourChannels());
  RecordingSink sink;
  qxa::RunRequest request;
  request.scans = 100;
  request.boards = {0, 3};
  request.boards_step = "--boards";
  const qxa::RunOutcome o = acquisition_.Run(request, {&sink});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.failure.step, "--boards");
  EXPECT_EQ(o.failure.board, 3);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"prepare", "end"}));
}

// A ring run whose reader falls behind: every scan overwritten is one gap, told to the sinks
// before the block after it, counted once in the run's gaps and lost scans, and the blocks'
// running counts agree; the run pulled step by step ends complete.
TEST_F(AcquisitionTest, ARingPulledStepByStepCountsEveryLostScanOnce) {
  Open("sim:0/pattern=0/paced=1,sim:1/pattern=0/paced=1");
  acquisition_.UseSettings(FourChannels());
  RecordingSink sink;
  sink.places = true;
  qxa::RunRequest request;
  request.scans = 1024;  // 4 transfer blocks: a lap is 65 ms at 64 µs
  request.ring = true;
  ASSERT_TRUE(acquisition_.Begin(request, {&sink})) << acquisition_.failure().Describe();
  int blocks = 0;
  while (blocks < 8) {
    bool got = false;
    ASSERT_TRUE(acquisition_.Step(5, &got)) << acquisition_.failure().Describe();
    if (!got) continue;
    ++blocks;
    // Every other block, the reader looks away for three laps.
    if (blocks % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(acquisition_.Finish()) << acquisition_.failure().Describe();
  for (bool got = true; got;) ASSERT_TRUE(acquisition_.Step(0, &got));
  const qxa::RunOutcome o = acquisition_.End(true);
  ASSERT_TRUE(o.ok) << o.failure.Describe();
  EXPECT_TRUE(o.run.complete);
  ASSERT_FALSE(sink.gaps.empty());
  EXPECT_EQ(o.run.gaps.size(), sink.gaps.size());
  for (size_t i = 0; i < sink.gaps.size() && i < o.run.gaps.size(); ++i) {
    EXPECT_EQ(o.run.gaps[i].first_scan, sink.gaps[i].first_scan);
    EXPECT_EQ(o.run.gaps[i].lost, sink.gaps[i].lost);
  }
  EXPECT_EQ(o.run.lost_scans(), acquisition_.lost_scans());
  EXPECT_EQ(o.run.rows, sink.rows);
  EXPECT_EQ(sink.next_scan, o.run.rows + o.run.lost_scans());
  EXPECT_FALSE(Sampling());
}

// One run at a time: a second one asked for while a ring run is pulled is refused, and the
// first goes on to its end.
TEST_F(AcquisitionTest, ASecondRunWhileOneGoesIsRefused) {
  Open("sim:0/pattern=0/paced=1");
  acquisition_.UseSettings(FourChannels());
  RecordingSink ring, other;
  qxa::RunRequest request;
  request.scans = 1024;
  request.ring = true;
  ASSERT_TRUE(acquisition_.Begin(request, {&ring})) << acquisition_.failure().Describe();
  EXPECT_FALSE(acquisition_.Begin(request, {&other}));
  qxa::RunRequest single;
  single.scans = 100;
  const qxa::RunOutcome refused = acquisition_.Run(single, {&other});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.failure.step, "run");
  EXPECT_TRUE(other.calls.empty());
  EXPECT_TRUE(acquisition_.running());
  bool got = false;
  while (!got) ASSERT_TRUE(acquisition_.Step(5, &got)) << acquisition_.failure().Describe();
  const qxa::RunOutcome o = acquisition_.End(true);
  EXPECT_TRUE(o.ok) << o.failure.Describe();
  EXPECT_GT(ring.rows, 0);
  EXPECT_EQ(ring.calls.back(), "end");
}

struct CutCase {
  const char* name;
  bool ring;
  bool ok;  // an interrupted ring run is read to its end; a single run is abandoned
};

void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

class Interrupts : public AcquisitionTest, public ::testing::WithParamInterface<CutCase> {};

// An interrupt (keep_going false) ends a ring run with what the boards have, and abandons a
// single run; either way the run says it was interrupted and not complete, in those words, the
// boards are stopped, and an abandoned single run has no failure of its own.
TEST_P(Interrupts, EndTheRunAsInterrupted) {
  const CutCase& c = GetParam();
  Open("sim:0/pattern=0/paced=1");
  acquisition_.UseSettings(FourChannels());
  RecordingSink sink;
  qxa::RunRequest request;
  request.scans = c.ring ? 1024 : 100000;
  request.ring = c.ring;
  request.seconds = c.ring ? 60 : 0;
  int asked = 0;
  request.keep_going = [&asked] { return ++asked < 3; };
  const qxa::RunOutcome o = acquisition_.Run(request, {&sink});
  EXPECT_EQ(o.ok, c.ok) << o.failure.Describe();
  EXPECT_TRUE(o.end.interrupted_first());
  EXPECT_FALSE(o.end.failed());
  EXPECT_FALSE(o.run.complete);
  EXPECT_TRUE(o.run.interrupted);
  EXPECT_EQ(o.run.failure, "interrupted");
  EXPECT_EQ(sink.ended.failure, "interrupted");
  EXPECT_EQ(sink.rows, o.run.rows);
  EXPECT_FALSE(Sampling());
}

INSTANTIATE_TEST_SUITE_P(Table, Interrupts,
                         ::testing::Values(CutCase{"Ring", true, true},
                                           CutCase{"Single", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A single run read at its end (pre-trigger history, or a sink that needs it whole) and cut
// short by an interrupt keeps its history and the scans every board took, word for word,
// marked interrupted; before the mend it was abandoned with nothing handed to the sinks.
TEST_F(AcquisitionTest, AnInterruptedRunReadAtItsEndKeepsWhatTheBoardsTook) {
  for (const bool history : {true, false}) {
    SCOPED_TRACE(history ? "history" : "whole run");
    Open(history ? "sim:0/pattern=0/paced=1/trigger_after=1000,sim:1/pattern=0/paced=1"
                 : "sim:0/pattern=0/paced=1,sim:1/pattern=0/paced=1");
    qxa::Settings s = FourChannels();
    if (history) {
      s.pre_trigger_memory_code = 1;
      s.trigger = 1;  // level+: fired by the board at scan 1000
    }
    acquisition_.UseSettings(s);
    RecordingSink sink;
    sink.whole_run = !history;
    qxa::RunRequest request;
    request.scans = 1000000;
    int64_t seen = 0;
    request.progress = [&seen](int64_t n, double) { seen = n; };
    request.keep_going = [&seen] { return seen < 2000; };
    const qxa::RunOutcome o = acquisition_.Run(request, {&sink});
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(o.end.interrupted_first());
    EXPECT_EQ(o.run.failure, "interrupted");
    EXPECT_FALSE(o.run.complete);
    EXPECT_EQ(o.run.trigger_row, history ? 1000 : 0);
    // Every word was checked by the sink; the rows are the history and at least what the
    // progress had seen, never more than was asked.
    EXPECT_GE(sink.rows, o.run.trigger_row + 2000);
    EXPECT_LT(sink.rows, o.run.trigger_row + request.scans);
    EXPECT_EQ(sink.rows, o.run.rows);
    EXPECT_EQ(sink.ended.failure, "interrupted");
    EXPECT_FALSE(Sampling());
    acquisition_.Close();
    QxSim_Reset();
  }
}

struct EndCase {
  const char* name;
  bool interrupt_first;
  bool fail;
  bool interrupt_after;
  const char* words;
  bool interrupted;  // the run's interrupted flag: the interrupt came first
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

class RunEnds : public ::testing::TestWithParam<EndCase> {};

// The first of an interrupt and a failure ended the run; both are told, the first first.
TEST_P(RunEnds, TellBothCausesTheFirstFirst) {
  const EndCase& c = GetParam();
  qxa::RunEnd end;
  if (c.interrupt_first) end.Interrupt();
  if (c.fail) end.Fail(qxa::Failure{"sampling", 0, 0, "board lost"});
  if (c.fail) end.Fail(qxa::Failure{"output", -1, 0, "a second failure is not kept"});
  if (c.interrupt_after) end.Interrupt();
  EXPECT_EQ(end.Words(), c.words);
  EXPECT_EQ(end.interrupted_first(), c.interrupted);
  qxa::RunDescription run;
  end.Mark(true, &run);
  EXPECT_EQ(run.complete, std::string(c.words).empty());
  EXPECT_EQ(run.interrupted, c.interrupted);
  EXPECT_EQ(run.failure, c.words);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunEnds,
    ::testing::Values(EndCase{"Neither", false, false, false, "", false},
                      EndCase{"Interrupt", true, false, false, "interrupted", true},
                      EndCase{"Failure", false, true, false, "sampling: board lost", false},
                      EndCase{"InterruptThenFailure", true, true, false,
                              "interrupted, then sampling: board lost", true},
                      EndCase{"FailureThenInterrupt", false, true, true,
                              "sampling: board lost, then interrupted", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
