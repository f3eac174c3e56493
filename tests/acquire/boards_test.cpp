// The layer's boards: what ends a run, what one open may hold, what it refuses (the scan count
// rule among it) and how it recovers, against simulated boards with the counter pattern.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "console_settings.h"
#include "quenlix_acquire.h"
#include "run_fixtures.h"
#include "support.h"

namespace layer {

// The end a stopped run posts is not the end of the next one: a run waiting for a trigger that
// does not come runs into its own time limit.
TEST_F(LayerRuns, AnAbandonedRunsEndDoesNotEndTheNextRun) {
  Open("sim:0/pattern=0/paced=1");
  qxa::Settings s = FourChannels();
  qxa::Failure f;
  ASSERT_TRUE(boards_.Apply(s, &f) && boards_.StartSampling(100000, &f)) << f.Describe();
  ASSERT_FALSE(qxa::AwaitSingleRun(boards_, 0.2, nullptr, nullptr, &f));
  ASSERT_EQ(Quenlix_Stop_Samp(), QX_SUCCESS);
  ASSERT_EQ(QxSim_Set(0, "trigger_after", 1000000000), 0);
  s.trigger = 3;  // rising edge: waits for the trigger
  ASSERT_TRUE(boards_.Apply(s, &f) && boards_.StartSampling(1000, &f)) << f.Describe();
  EXPECT_FALSE(qxa::AwaitSingleRun(boards_, 0.3, nullptr, nullptr, &f));
  EXPECT_EQ(f.step, "sampling");
  EXPECT_NE(f.detail.find("did not end within"), std::string::npos) << f.Describe();
  ASSERT_EQ(Quenlix_Stop_Samp(), QX_SUCCESS);
  ASSERT_EQ(QxSim_Set(0, "trigger_after", -1), 0);
  ASSERT_EQ(QxSim_Set(0, "paced", 0), 0);
  ExpectWholeRun(FourChannels(), 3000);
}

// One set of boards per process: a second open is refused and leaves the first working.
TEST_F(LayerRuns, ASecondOpenIsRefusedWhileTheFirstHoldsTheBoards) {
  Open("sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0");
  EXPECT_TRUE(qxa::Boards::Held());
  const int opens = qxtest::CountRequests(0, qx::protocol::kRequestBoardId);
  {
    qxa::Boards second;
    qxa::Failure f;
    EXPECT_FALSE(second.Open(&f));
    EXPECT_EQ(f.step, "open");
    EXPECT_NE(f.Describe().find("close the one that holds them first"), std::string::npos)
        << f.Describe();
    EXPECT_TRUE(second.ids().empty());
  }
  EXPECT_EQ(qxtest::CountRequests(0, qx::protocol::kRequestBoardId), opens);  // nothing sent
  ExpectWholeRun(FourChannels(), 2000);
  boards_.Close();
  EXPECT_FALSE(qxa::Boards::Held());
  qxa::Boards again;
  qxa::Failure f;
  EXPECT_TRUE(again.Open(&f)) << f.Describe();
  again.Close();
}

// A failed open holds nothing.
TEST_F(LayerRuns, AFailedOpenLeavesTheBoardsFree) {
  ASSERT_GE(QxSim_Configure(""), 0);
  qxa::Failure f;
  EXPECT_FALSE(boards_.Open(&f));
  EXPECT_EQ(f.code, QX_E_REQUEST);
  EXPECT_FALSE(qxa::Boards::Held());
  Open("sim:0/pattern=0/paced=0");
  ExpectWholeRun(FourChannels(), 100);
}

// Counts the library cannot take are refused before anything is sent or allocated.
TEST_F(LayerRuns, ACountPastWhatTheLibraryTakesIsRefusedBeforeTheStart) {
  Open("sim:0/pattern=0/paced=0");
  qxa::Settings s = FourChannels();
  s.channels = {0};
  qxa::Failure f;
  ASSERT_TRUE(boards_.Apply(s, &f)) << f.Describe();
  const int starts = qxtest::CountRequests(0, qx::protocol::kRequestRunControl);
  EXPECT_FALSE(boards_.StartSampling((int64_t{1} << 32) + 10, &f));
  EXPECT_EQ(f.step, "scans");
  EXPECT_NE(f.detail.find("too many scans"), std::string::npos) << f.Describe();
  EXPECT_EQ(qxtest::CountRequests(0, qx::protocol::kRequestRunControl), starts);
}

struct CountCase {
  const char* name;
  bool ring;
  int transfer_code;
  int channels;
  int64_t scans;
  const char* problem;  // nullptr: accepted
};

TEST(ScanCountProblem, OneRuleForEveryFrontEnd) {
  const CountCase cases[] = {
      {"one scan", false, 13, 16, 1, nullptr},
      {"zero", false, 13, 16, 0, "is not a scan count of 1 or more"},
      {"negative", false, 13, 16, -1, "is not a scan count of 1 or more"},
      {"largest of 16 channels", false, 13, 16, qxa::kMaxRunWords / 16, nullptr},
      {"one more", false, 13, 16, qxa::kMaxRunWords / 16 + 1, "too many scans for 16 channels"},
      {"past 32 bits", false, 13, 1, (int64_t{1} << 32) + 10, "too many scans for 1 channels"},
      {"int32 limit of 4 channels", false, 13, 4, INT32_MAX, "too many scans"},
      {"ring of 4 blocks", true, 8, 4, 1024, nullptr},
      {"ring under 4 blocks", true, 8, 4, 1023, "at least 4 transfer blocks (1024 scans"},
      {"ring past the words", true, 0, 16, qxa::kMaxRunWords, "too many scans"},
      {"single run under 4 blocks", false, 8, 4, 1023, nullptr},
  };
  for (const CountCase& c : cases) {
    qxa::Settings s;
    s.ring = c.ring;
    s.transfer_size_code = c.transfer_code;
    s.channels = qxa::FirstChannels(c.channels);
    const std::string problem = qxa::ScanCountProblem(s, c.scans);
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, "") << c.name;
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
    }
  }
}

TEST(ScanCountProblem, ASingleRunBeyondTheMachinesMemoryIsRefusedPointingAtTheRing) {
  qxa::Settings s;  // 16 channels: 32 bytes a scan
  constexpr int64_t kMemory = int64_t{64} << 20;
  EXPECT_EQ(qxa::ScanCountProblem(s, kMemory / 32, {}, kMemory), "");
  const std::string problem = qxa::ScanCountProblem(s, kMemory / 32 + 1, {}, kMemory);
  EXPECT_EQ(problem,
            "2097153 scans need 65 MiB (65 MiB a board), more than this machine's 64 MiB: a "
            "single run is held whole; --ring writes a run of any length as it goes, in bounded "
            "memory");
  // Every board holds its run: what fits one board may not fit sixteen.
  EXPECT_EQ(qxa::ScanCountProblem(s, kMemory / 32 / 16, {}, kMemory, 16), "");
  EXPECT_EQ(qxa::ScanCountProblem(s, kMemory / 32 / 16 + 1, {}, kMemory, 16),
            "131073 scans need 65 MiB for 16 boards (5 MiB a board), more than this machine's "
            "64 MiB: a single run is held whole; --ring writes a run of any length as it goes, "
            "in bounded memory");
  // The history counts too.
  s.trigger = 3;
  s.pre_trigger_memory_code = 7;  // 7 x 2 MiB
  EXPECT_NE(qxa::ScanCountProblem(s, kMemory / 32 - 1000, {}, kMemory), "");
  // A ring is written as it goes.
  s.pre_trigger_memory_code = 0;
  s.ring = true;
  EXPECT_EQ(qxa::ScanCountProblem(s, kMemory / 32 + 1, {}, kMemory), "");
  EXPECT_GT(qxa::PhysicalMemoryBytes(), 0);
}

// Memory the library cannot allocate is told as such, with the sizes asked for.
TEST_F(LayerRuns, MemoryThatCannotBeHadIsToldAsSuch) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not live under an address-space limit";
#else
  Open("sim:0/pattern=0/paced=0");
  qxa::Settings s;  // 16 channels
  qxa::Failure f;
  ASSERT_TRUE(boards_.Apply(s, &f)) << f.Describe();
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
  long pages = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  ASSERT_NE(statm, nullptr);
  ASSERT_EQ(std::fscanf(statm, "%ld", &pages), 1);
  std::fclose(statm);
  rlimit low = before;
  low.rlim_cur = static_cast<rlim_t>(pages) * 4096 + (rlim_t{256} << 20);  // 2 GiB will not fit
  ASSERT_EQ(setrlimit(RLIMIT_AS, &low), 0);
  const bool started = boards_.StartSampling(qxa::kMaxRunWords / 16, &f);
  setrlimit(RLIMIT_AS, &before);
  ASSERT_FALSE(started);
  EXPECT_EQ(f.step, "Quenlix_Start_Samp");
  EXPECT_NE(f.detail.find("memory for the run could not be had"), std::string::npos)
      << f.Describe();
  EXPECT_NE(f.detail.find("67108863 scans x 16 channels, 2048.0 MiB per board"), std::string::npos)
      << f.Describe();
  ExpectWholeRun(FourChannels(), 500);
#endif
}

// A failed bulk read takes the board's worker out of service; the next start opens the same
// boards again, sends the settings again and runs.
TEST_F(LayerRuns, AFailedBulkReadIsRecoveredByOpeningTheBoardsAgain) {
  Open("sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0");
  const std::vector<std::string> serials = boards_.serials();
  qxa::Settings s = FourChannels();
  qxa::Failure f;
  ASSERT_EQ(QxSim_FailRequest(1, 0x100, 1), 0);
  ASSERT_TRUE(boards_.Apply(s, &f) && boards_.StartSampling(400000, &f)) << f.Describe();
  EXPECT_FALSE(qxa::AwaitSingleRun(boards_, 20, nullptr, nullptr, &f));
  EXPECT_EQ(f.code, QX_EVENT_LOST) << f.Describe();
  Quenlix_Stop_Samp();
  const int opens = qxtest::CountRequests(1, qx::protocol::kRequestBoardId);
  ExpectWholeRun(s, 3000);
  EXPECT_GT(qxtest::CountRequests(1, qx::protocol::kRequestBoardId), opens);  // opened again
  EXPECT_EQ(boards_.serials(), serials);
  EXPECT_TRUE(qxa::Boards::Held());
}

// A board gone when the boards are opened again, whether the next start or the next run's
// settings find it: closed, with words that say so.
TEST_F(LayerRuns, ABoardGoneWhenOpeningAgainClosesTheBoards) {
  const qxa::Settings s = FourChannels();
  for (const bool settings_next : {false, true}) {
    SCOPED_TRACE(settings_next ? "found by the next settings" : "found by the next start");
    boards_.Close();
    QxSim_Reset();
    Open("sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0");
    qxa::Failure f;
    ASSERT_EQ(QxSim_FailRequest(1, 0x100, 1), 0);
    ASSERT_TRUE(boards_.Apply(s, &f) && boards_.StartSampling(400000, &f)) << f.Describe();
    EXPECT_FALSE(qxa::AwaitSingleRun(boards_, 20, nullptr, nullptr, &f));
    Quenlix_Stop_Samp();
    ASSERT_EQ(QxSim_Detach(1), 0);
    EXPECT_FALSE(settings_next ? boards_.Apply(s, &f) : boards_.StartSampling(1000, &f));
    EXPECT_EQ(f.step, "reopen") << f.Describe();
    EXPECT_NE(f.detail.find("open them again"), std::string::npos) << f.Describe();
    EXPECT_FALSE(qxa::Boards::Held());
  }
}

}  // namespace layer
