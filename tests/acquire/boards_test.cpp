// The layer's boards: what ends a run, what one open may hold, what it refuses (the scan count
// rule among it) and how it recovers, against simulated boards with the counter pattern.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "console_settings.h"
#include "quenlix_acquire.h"
#include "support.h"

namespace layer {

// Four channels at 64 µs, transfer blocks of 256 scans.
qxa::Settings FourChannels() {
  qxa::Settings s;
  s.channels = qxa::FirstChannels(4);
  s.transfer_code = 8;
  return s;
}

class LayerRuns : public ::testing::Test {
 protected:
  void TearDown() override {
    boards_.Close();
    QxSim_Reset();
  }

  void Open(const char* list) {
    ASSERT_GE(QxSim_Configure(list), 0);
    qxa::Failure f;
    ASSERT_TRUE(boards_.Open(&f)) << f.Describe();
  }

  // Sends `s`, runs `scans` scans, and checks every word of every board.
  void ExpectWholeRun(const qxa::Settings& s, int64_t scans) {
    qxa::Failure f;
    ASSERT_TRUE(boards_.Apply(s, &f)) << f.Describe();
    ASSERT_TRUE(boards_.StartSampling(scans, &f)) << f.Describe();
    ASSERT_TRUE(qxa::AwaitSingleRun(boards_, 20, nullptr, nullptr, &f)) << f.Describe();
    qxa::SingleRunLayout layout;
    ASSERT_TRUE(qxa::PlanSingleRun(boards_.ids(), s, scans, &layout, &f)) << f.Describe();
    const auto channels = static_cast<int>(s.channels.size());
    std::vector<std::vector<uint16_t>> data(boards_.ids().size(),
                                            std::vector<uint16_t>(scans * channels));
    std::vector<uint16_t*> dest;
    for (auto& d : data) dest.push_back(d.data());
    ASSERT_TRUE(qxa::ReadSingleRun(layout, dest, &f)) << f.Describe();
    for (size_t b = 0; b < data.size(); ++b) {
      for (size_t i = 0; i < data[b].size(); ++i) {
        ASSERT_EQ(data[b][i],
                  qxtest::CounterWord(static_cast<int64_t>(i) / channels,
                                      static_cast<int>(i) % channels, channels, boards_.ids()[b]))
            << "board " << boards_.ids()[b] << " word " << i;
      }
    }
    Quenlix_Stop_Samp();
  }

  qxa::Boards boards_;
};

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
    s.transfer_code = c.transfer_code;
    s.channels = qxa::FirstChannels(c.channels);
    const std::string problem = qxa::ScanCountProblem(s, c.scans);
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, "") << c.name;
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
    }
  }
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

// A board gone when the boards are opened again: closed, with words that say so.
TEST_F(LayerRuns, ABoardGoneWhenOpeningAgainClosesTheBoards) {
  Open("sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0");
  qxa::Settings s = FourChannels();
  qxa::Failure f;
  ASSERT_EQ(QxSim_FailRequest(1, 0x100, 1), 0);
  ASSERT_TRUE(boards_.Apply(s, &f) && boards_.StartSampling(400000, &f)) << f.Describe();
  EXPECT_FALSE(qxa::AwaitSingleRun(boards_, 20, nullptr, nullptr, &f));
  Quenlix_Stop_Samp();
  ASSERT_EQ(QxSim_Detach(1), 0);
  EXPECT_FALSE(boards_.StartSampling(1000, &f));
  EXPECT_EQ(f.step, "reopen") << f.Describe();
  EXPECT_NE(f.detail.find("open them again"), std::string::npos) << f.Describe();
  EXPECT_FALSE(qxa::Boards::Held());
}

// A stream can put its blocks straight into the caller's memory.
TEST_F(LayerRuns, AStreamCopiesIntoTheCallersMemory) {
  Open("sim:0/pattern=0/paced=1,sim:1/pattern=0/paced=1");
  qxa::Settings s = FourChannels();
  s.ring = true;
  qxa::Failure f;
  ASSERT_TRUE(boards_.Apply(s, &f)) << f.Describe();
  qxa::RingStream stream(boards_, boards_.ids(), s, 4096);
  ASSERT_TRUE(boards_.StartSampling(4096, &f)) << f.Describe();
  std::vector<std::vector<uint16_t>> memory;
  int64_t next = 0;
  const auto place = [&](int64_t rows) {
    memory.assign(2, std::vector<uint16_t>(static_cast<size_t>(rows) * 4 + 1));
    return std::vector<uint16_t*>{memory[0].data(), memory[1].data()};
  };
  for (int blocks = 0; blocks < 5;) {
    qxa::Block block;
    bool got = false, ended = false;
    ASSERT_TRUE(boards_.PollEvents(5, &ended, &f) && stream.Next(&block, &got, &f, place))
        << f.Describe();
    if (!got) continue;
    ++blocks;
    ASSERT_EQ(block.first_scan, next + block.lost_scans);
    for (size_t b = 0; b < 2; ++b) {
      ASSERT_EQ(block.data[b], memory[b].data());
      for (int64_t i = 0; i < block.rows * 4; ++i) {
        ASSERT_EQ(memory[b][i],
                  qxtest::CounterWord(block.first_scan + i / 4, i % 4, 4, static_cast<int>(b)));
      }
    }
    next = block.first_scan + block.rows;
  }
  ASSERT_TRUE(stream.Finish(&f)) << f.Describe();
  Quenlix_Stop_Samp();
}

}  // namespace layer
