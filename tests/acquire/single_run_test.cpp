// Single runs against simulated counter-pattern boards: read while they go, copied by the
// library straight into the caller's memory or the reader's own; placements that give no
// memory; a finished run read into one block of memory.
#include <algorithm>
#include <string>
#include <vector>

#include "console_settings.h"
#include "quenlix_acquire.h"
#include "run_fixtures.h"
#include "support.h"

namespace layer {
namespace {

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
  s.pre_trigger_memory_code = c.memory_code;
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
}  // namespace layer
