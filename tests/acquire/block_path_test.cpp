// The layer's block path against simulated counter-pattern boards: single runs read while they
// go and ring streams, copied by the library straight into the caller's memory; a finished
// single run read into one block of memory; placements that give no memory; a ring the reader
// falls behind.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "console_settings.h"
#include "quenlix_acquire.h"
#include "support.h"

namespace {

using qxtest::PatternWord;

// Four channels at 64 µs, transfer blocks of 256 scans.
qxa::Settings FourChannels() {
  qxa::Settings s;
  s.channels = qxa::FirstChannels(4);
  s.transfer_code = 8;
  return s;
}

class BlockPath : public ::testing::Test {
 protected:
  void TearDown() override {
    boards_.Close();
    QxSim_Reset();
  }

  void Open(const std::string& list) {
    ASSERT_GE(QxSim_Configure(list.c_str()), 0);
    qxa::Failure f;
    ASSERT_TRUE(boards_.Open(&f)) << f.Describe();
  }

  void Start(const qxa::Settings& s, int64_t scans) {
    qxa::Failure f;
    ASSERT_TRUE(boards_.Apply(s, &f) && boards_.StartSampling(scans, &f)) << f.Describe();
  }

  // Checks `rows` rows of board `b` at `data` against the counter pattern from scan `first`.
  static void ExpectCounter(const uint16_t* data, int64_t first, int64_t rows, int channels,
                            int board) {
    ExpectPattern(0, data, first, rows, channels, board);
  }

  // The same for `pattern` (0: counter, 2: hash).
  static void ExpectPattern(int pattern, const uint16_t* data, int64_t first, int64_t rows,
                            int channels, int board) {
    for (int64_t i = 0; i < rows * channels; ++i) {
      ASSERT_EQ(data[i], PatternWord(pattern, first + i / channels, static_cast<int>(i % channels),
                                     channels, board))
          << "board " << board << " scan " << first + i / channels;
    }
  }

  // Memory handed out by a placement: one vector per board, replaced at every call; `given`
  // holds the pointers of the last answer.
  struct CallerMemory {
    int channels = 4;
    std::vector<std::vector<uint16_t>> blocks;
    std::vector<uint16_t*> given;
    int calls = 0;
    qxa::Placement Placement(size_t boards) {
      return [this, boards](int64_t rows) {
        ++calls;
        blocks.assign(boards, std::vector<uint16_t>(static_cast<size_t>(rows) * channels + 1));
        given.clear();
        for (auto& b : blocks) given.push_back(b.data());
        return given;
      };
    }
  };

  qxa::Boards boards_;
};

struct AsItGoesCase {
  const char* name;
  bool placed;  // the blocks go into the caller's memory, else into the reader's own
};

void PrintTo(const AsItGoesCase& c, std::ostream* os) {
  *os << c.name;
}

class SingleRunAsItGoes : public BlockPath, public ::testing::WithParamInterface<AsItGoesCase> {};

// Every scan arrives once, in order, in blocks that never cross a multiple of the block size;
// placed blocks are where the caller said.
TEST_P(SingleRunAsItGoes, EveryWordArrivesInBlocksAlignedToTheBlockSize) {
  const AsItGoesCase& c = GetParam();
  Open("sim:0/pattern=0/paced=1,sim:1/pattern=0/paced=1");
  const qxa::Settings s = FourChannels();
  constexpr int64_t kScans = 3 * 1000 + 123;
  constexpr int64_t kBlockRows = 1000;
  Start(s, kScans);
  CallerMemory memory;
  int64_t next = 0;
  int blocks = 0;
  qxa::Failure f;
  const bool ok = qxa::ReadSingleRunAsItGoes(
      boards_, boards_.ids(), s, kScans, kBlockRows, 20, nullptr, nullptr,
      [&](const qxa::Block& block) {
        ++blocks;
        EXPECT_EQ(block.first_scan, next);
        EXPECT_GT(block.rows, 0);
        EXPECT_EQ(block.first_scan / kBlockRows, (block.first_scan + block.rows - 1) / kBlockRows)
            << "block of " << block.rows << " from " << block.first_scan;
        EXPECT_EQ(block.lost_scans, 0);
        EXPECT_EQ(block.data.size(), 2u);
        for (size_t b = 0; b < block.data.size(); ++b) {
          if (c.placed) {
            EXPECT_EQ(block.data[b], memory.given[b]) << "board " << b;
          }
          ExpectCounter(block.data[b], block.first_scan, block.rows, 4, boards_.ids()[b]);
        }
        next = block.first_scan + block.rows;
        return !::testing::Test::HasFailure();
      },
      &f, c.placed ? memory.Placement(2) : qxa::Placement{});
  ASSERT_TRUE(ok) << f.Describe();
  Quenlix_Stop_Samp();
  EXPECT_EQ(next, kScans);
  EXPECT_GE(blocks, 4);  // at least one per stretch of kBlockRows scans
  EXPECT_EQ(memory.calls, c.placed ? blocks : 0);
}

INSTANTIATE_TEST_SUITE_P(Table, SingleRunAsItGoes,
                         ::testing::Values(AsItGoesCase{"IntoCallersMemory", true},
                                           AsItGoesCase{"IntoTheReadersOwn", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct NoMemoryCase {
  const char* name;
  bool ring;
  size_t pointers;  // how many the placement gives for two boards
};

void PrintTo(const NoMemoryCase& c, std::ostream* os) {
  *os << c.name;
}

class PlacementWithoutMemory : public BlockPath,
                               public ::testing::WithParamInterface<NoMemoryCase> {};

// A placement that gives no room (or room for fewer boards than are read) fails the read as
// "allocation"; nothing is handed on.
TEST_P(PlacementWithoutMemory, FailsAsAllocation) {
  const NoMemoryCase& c = GetParam();
  // A ring is read behind paced boards; a single run as fast as they go.
  Open(c.ring ? "sim:0/pattern=0/paced=1,sim:1/pattern=0/paced=1"
              : "sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0");
  qxa::Settings s = FourChannels();
  s.ring = c.ring;
  std::vector<uint16_t> room(1 << 16);
  const qxa::Placement place = [&](int64_t) {
    return std::vector<uint16_t*>(c.pointers, room.data());
  };
  qxa::Failure f;
  bool handed = false;
  if (c.ring) {
    qxa::RingStream stream(boards_, boards_.ids(), s, 4096);
    Start(s, 4096);
    qxa::Block block;
    bool got = false;
    bool ended = false;
    bool ok = true;
    // The first block that can be read asks for room.
    ASSERT_TRUE(qxtest::WaitFor([&] {
      ok = boards_.PollEvents(2, &ended, &f) && stream.Next(&block, &got, &f, place);
      return !ok || got;
    }));
    EXPECT_FALSE(ok);
    handed = got;
    stream.Finish(&f);
  } else {
    Start(s, 2000);
    EXPECT_FALSE(qxa::ReadSingleRunAsItGoes(
        boards_, boards_.ids(), s, 2000, 500, 20, nullptr, nullptr,
        [&](const qxa::Block&) { return handed = true; }, &f, place));
  }
  Quenlix_Stop_Samp();
  EXPECT_EQ(f.step, "allocation") << f.Describe();
  EXPECT_FALSE(handed);
}

INSTANTIATE_TEST_SUITE_P(Table, PlacementWithoutMemory,
                         ::testing::Values(NoMemoryCase{"SingleRunNone", false, 0},
                                           NoMemoryCase{"SingleRunOneOfTwo", false, 1},
                                           NoMemoryCase{"RingNone", true, 0},
                                           NoMemoryCase{"RingOneOfTwo", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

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

struct HistoryCase {
  const char* name;
  int memory_code;
  const char* knobs;  // of both boards
  int64_t held;       // scans of history every board holds
  int pattern;        // 2: the hash pattern, which tells a history a memory step off
};

void PrintTo(const HistoryCase& c, std::ostream* os) {
  *os << c.name;
}

class SingleRunInto : public BlockPath, public ::testing::WithParamInterface<HistoryCase> {};

// A finished single run read into one block of memory: the same layout and words as the read
// through PlanSingleRun and ReadSingleRun, the counter pattern from the oldest scan every board
// holds, board after board, and nothing written past the room it was given.
TEST_P(SingleRunInto, HoldsWhatPlanAndReadHoldInOneBlock) {
  const HistoryCase& c = GetParam();
  const std::string knobs = "/pattern=" + std::to_string(c.pattern) + "/paced=0" + c.knobs;
  Open("sim:0" + knobs + ",sim:1" + knobs);
  qxa::Settings s = FourChannels();
  s.memory_code = c.memory_code;
  if (c.memory_code != 0) s.trigger = 1;  // level+: the trigger comes after the history
  constexpr int64_t kPost = 3000;
  Start(s, kPost);
  qxa::Failure f;
  ASSERT_TRUE(qxa::AwaitSingleRun(boards_, 20, nullptr, nullptr, &f)) << f.Describe();
  const std::vector<int>& ids = boards_.ids();

  qxa::SingleRunLayout plan;
  ASSERT_TRUE(qxa::PlanSingleRun(ids, s, kPost, &plan, &f)) << f.Describe();
  std::vector<std::vector<uint16_t>> expected(ids.size(), std::vector<uint16_t>(plan.rows * 4));
  std::vector<uint16_t*> dest;
  for (auto& e : expected) dest.push_back(e.data());
  ASSERT_TRUE(qxa::ReadSingleRun(plan, dest, &f)) << f.Describe();

  const int64_t most = qxa::SingleRunMaxRows(s, kPost);
  constexpr uint16_t kGuard = 0xA5A5;
  const size_t room = ids.size() * static_cast<size_t>(most) * 4;
  std::vector<uint16_t> memory(room + 64, kGuard);
  qxa::SingleRunLayout layout;
  ASSERT_TRUE(qxa::ReadSingleRunInto(ids, s, kPost, memory.data(), &layout, &f)) << f.Describe();
  Quenlix_Stop_Samp();

  EXPECT_EQ(layout.trigger_row, plan.trigger_row);
  EXPECT_EQ(layout.rows, plan.rows);
  EXPECT_EQ(layout.held, plan.held);
  EXPECT_TRUE(layout.history.empty());
  // Board 1's history is moved to close up the room it had for more (followers trigger with
  // the master: the boards hold the same history).
  EXPECT_EQ(layout.held, std::vector<int64_t>(2, c.held));
  for (size_t b = 0; b < ids.size(); ++b) {
    const uint16_t* run = memory.data() + b * layout.rows * 4;
    ASSERT_TRUE(std::equal(expected[b].begin(), expected[b].end(), run)) << "board " << b;
    ExpectPattern(c.pattern, run, -layout.trigger_row, layout.rows, 4, ids[b]);
  }
  EXPECT_TRUE(std::all_of(memory.begin() + static_cast<std::ptrdiff_t>(room), memory.end(),
                          [](uint16_t w) { return w == kGuard; }));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SingleRunInto,
    ::testing::Values(HistoryCase{"NoHistory", 0, "", 0, 0},
                      HistoryCase{"History", 1, "/trigger_after=1000", 1000, 0},
                      // 1,048,576 words hold 262,144 scans of 4 channels: the memory is full.
                      HistoryCase{"WrappedHistory", 1, "/trigger_after=300000", 262144, 0},
                      // Two memory steps hold 524,288 scans; over two laps of them written.
                      HistoryCase{"WrappedHistoryHash", 2, "/trigger_after=1200000", 524288, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
