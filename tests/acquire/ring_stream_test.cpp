// Ring streams against simulated counter-pattern boards: blocks copied into the caller's
// memory, and a ring the reader falls behind.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "console_settings.h"
#include "quenlix_acquire.h"
#include "run_fixtures.h"
#include "support.h"

namespace layer {
namespace {

// A reader that falls a lap behind a ring loses scans: each block says how many went missing
// before it, they add up to the stream's count, and every row that is read is the scan its
// number says, in the caller's memory. Blocks aligned to 100 rows cross no multiple of 100
// rows handed out (lost scans are not rows). The hash pattern: a row a whole number of laps
// stale (16 laps are a cycle of the counter pattern) does not match.
TEST_F(BlockPath, ARingTheReaderFallsBehindCountsEveryLostScan) {
  Open("sim:0/pattern=2/paced=1,sim:1/pattern=2/paced=1");
  qxa::Settings s = FourChannels();
  s.ring = true;
  constexpr int64_t kRing = 1024;  // 4 transfer blocks: a lap is 65 ms at 64 µs
  qxa::RingStream stream(boards_, boards_.ids(), s, kRing);
  stream.AlignBlocks(100);
  Start(s, kRing);
  CallerMemory memory;
  const qxa::Placement place = memory.Placement(2);
  qxa::Failure f;
  int64_t next = 0;
  int64_t lost = 0;
  int64_t handed = 0;
  int blocks = 0;
  const auto take = [&](const qxa::Block& block) {
    ++blocks;
    EXPECT_EQ(block.first_scan, next + block.lost_scans);
    lost += block.lost_scans;
    if (block.rows > 0) {
      EXPECT_EQ(handed / 100, (handed + block.rows - 1) / 100) << "rows from " << handed;
    }
    handed += block.rows;
    for (size_t b = 0; b < 2; ++b) {
      EXPECT_EQ(block.data[b], memory.given[b]);
      ExpectPattern(2, block.data[b], block.first_scan, block.rows, 4, boards_.ids()[b]);
    }
    next = block.first_scan + block.rows;
  };
  while (blocks < 8) {
    qxa::Block block;
    bool got = false;
    bool ended = false;
    ASSERT_TRUE(boards_.PollEvents(5, &ended, &f) && stream.Next(&block, &got, &f, place))
        << f.Describe();
    if (!got) continue;
    take(block);
    ASSERT_FALSE(HasFailure());
    // Every other block, the reader looks away for three laps.
    if (blocks % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(stream.Finish(&f)) << f.Describe();
  for (;;) {
    qxa::Block block;
    bool got = false;
    ASSERT_TRUE(stream.Next(&block, &got, &f, place)) << f.Describe();
    if (!got) break;
    take(block);
  }
  Quenlix_Stop_Samp();
  EXPECT_GT(lost, 0);
  EXPECT_EQ(lost, stream.lost_scans());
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

}  // namespace
}  // namespace layer
