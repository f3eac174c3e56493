// The live window without Qt: what it shows of a single run and of a ring as they fill, against
// the library's host buffer filled by hand (a run whose board transfers nothing, so the test
// alone decides what has arrived), with a pattern that names every scan and so tells a lapped
// row from the right one; and against a finished run of the simulated board, word for word.
#include <cstdint>
#include <string>
#include <vector>

#include "board_table.h"
#include "console_settings.h"
#include "quenlix_acquire.h"
#include "support.h"

namespace {

using qxtest::CounterWord;

constexpr int kChannels = 4;
constexpr int64_t kBlock = 256;  // scans of a transfer block of code 8 at 4 channels

// Word k of scan s: the scan number in words 0 and 1 (none repeats within 2^32 scans), the
// counter pattern in the others.
uint16_t Named(int64_t s, int k) {
  if (k == 0) return static_cast<uint16_t>(s & 0xFFFF);
  if (k == 1) return static_cast<uint16_t>((s >> 16) & 0xFFFF);
  return CounterWord(s, k, kChannels, 0);
}

class LiveReadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Quenlix_Stop_Samp();
    boards_.Close();
    QxSim_Reset();
  }

  // Board 0 sampling `scans` scans (a ring of them when `ring`), with nothing transferred: its
  // status polls never report a word available.
  void StartIdleRun(bool ring, int64_t scans) {
    ASSERT_GE(QxSim_Configure("sim:0/pattern=0/paced=1/available_words=0"), 0);
    qxa::Failure f;
    ASSERT_TRUE(boards_.Open(&f)) << f.Describe();
    qxa::Settings s;
    s.channels = qxa::FirstChannels(kChannels);
    s.transfer_size_code = 8;
    s.ring = ring;
    ASSERT_TRUE(boards_.Apply(s, &f) && boards_.StartSampling(scans, &f)) << f.Describe();
    ASSERT_EQ(qx::FindBoardSlot(0, &slot_), 0);
    ring_ = ring;
    lap_ = scans;
    ASSERT_EQ(qx::Board.DataWords[slot_], static_cast<uint32_t>(scans * kChannels));
  }

  // The board has transferred scans up to `to`, as the worker leaves the host buffer: a ring's
  // write position after the first block lies in (0, lap], and each wrap restarts it.
  void Arrive(int64_t to) {
    for (int64_t s = arrived_; s < to; ++s) {
      const int64_t at = ring_ ? s % lap_ : s;
      for (int k = 0; k < kChannels; ++k)
        qx::Board.DataBuffer[slot_][at * kChannels + k] = Named(s, k);
    }
    arrived_ = to;
    const int64_t position = ring_ && to > 0 ? (to - 1) % lap_ + 1 : to;
    qx::Board.TransferredWords[slot_] = static_cast<uint32_t>(position * kChannels);
  }

  // The wraps counted from their events so far: all of them, or one fewer while one is pending.
  int64_t WrapsDone() const { return arrived_ > 0 ? (arrived_ - 1) / lap_ : 0; }

  // Refreshes `w` with the wrap count `wraps` and checks every word of the window against the
  // scans its rows name, `lag` scans later than its own numbers say.
  static void Refresh(qxa::LiveWindow& w, int64_t span, int64_t wraps, int64_t lag = 0) {
    bool moved = false;
    qxa::Failure f;
    ASSERT_TRUE(w.Refresh(
        span, [wraps] { return wraps; }, &moved, &f))
        << f.Describe();
    for (int64_t r = 0; r < w.rows(); ++r) {
      for (int k = 0; k < kChannels; ++k) {
        ASSERT_EQ(w.data()[r * kChannels + k], Named(w.first_scan() + r + lag, k))
            << "row " << r << " of the window from scan " << w.first_scan();
      }
    }
  }

  qxa::Boards boards_;
  qx::Slot slot_ = 0;
  bool ring_ = false;
  int64_t lap_ = 0;
  int64_t arrived_ = 0;
};

// A single run: the newest scans of what arrived, read on from where the window ended; the
// whole of what arrived while it is shorter than the span.
TEST_F(LiveReadTest, ASingleRunShowsTheNewestScansOfWhatArrived) {
  StartIdleRun(false, 5000);
  qxa::LiveWindow w(0, kChannels, 5000, false, kBlock);
  struct Step {
    int64_t arrived;
    int64_t first, rows;
  };
  const Step steps[] = {{0, 0, 0},        {100, 0, 100},     {1000, 700, 300},
                        {1100, 800, 300}, {5000, 4700, 300}, {5000, 4700, 300}};
  for (const Step& step : steps) {
    Arrive(step.arrived);
    Refresh(w, 300, 0);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(w.written(), step.arrived);
    EXPECT_EQ(w.first_scan(), step.first) << "arrived " << step.arrived;
    EXPECT_EQ(w.rows(), step.rows) << "arrived " << step.arrived;
    EXPECT_EQ(w.skipped(), 0);
  }
  // Nothing new: the window does not move.
  bool moved = true;
  qxa::Failure f;
  ASSERT_TRUE(w.Refresh(300, nullptr, &moved, &f)) << f.Describe();
  EXPECT_FALSE(moved);
}

// A ring of 4 blocks followed lap after lap: every row is the scan its number says; scans the
// board overwrote, or may be overwriting with the block it writes, are skipped and counted once.
// A wrap whose event is not counted yet is seen from the position going back; one pending while
// the board wrote a whole lap more leaves the numbers a lap short, until the event is counted.
TEST_F(LiveReadTest, ARingIsFollowedLapByLapAndWhatItOverwroteIsCounted) {
  constexpr int64_t kLap = 4 * kBlock;
  StartIdleRun(true, kLap);
  qxa::LiveWindow w(0, kChannels, kLap, true, kBlock);
  struct Step {
    const char* name;
    int64_t arrived;
    int64_t pending;  // wrap events not counted yet
    int64_t lag;      // the scans of the window are this much newer than their numbers
    int64_t written, first, rows;
    int64_t skipped;  // -1: not checked
  };
  const Step steps[] = {
      {"first lap", 500, 0, 0, 500, 200, 300, 0},
      // The block being written, from position 600, may already cover scans 600-855 of the
      // lap before: 500-855 are skipped.
      {"a lap on", kLap + 600, 0, 0, kLap + 600, kLap + 300, 300, 356},
      {"wrap pending", 2 * kLap + 100, 1, 0, 2 * kLap + 100, 2 * kLap - 200, 300, 356},
      {"a whole lap more, wrap pending", 4 * kLap + 50, 1, kLap, 3 * kLap + 50, 3 * kLap - 250, 300,
       -1},
      {"wrap counted", 4 * kLap + 104, 0, 0, 4 * kLap + 104, 4 * kLap - 196, 300, -1},
      {"read on", 4 * kLap + 404, 0, 0, 4 * kLap + 404, 4 * kLap + 104, 300, -1},
  };
  for (const Step& step : steps) {
    Arrive(step.arrived);
    Refresh(w, 300, WrapsDone() - step.pending, step.lag);
    ASSERT_FALSE(HasFailure()) << step.name;
    EXPECT_EQ(w.written(), step.written) << step.name;
    EXPECT_EQ(w.first_scan(), step.first) << step.name;
    EXPECT_EQ(w.rows(), step.rows) << step.name;
    if (step.skipped >= 0) {
      EXPECT_EQ(w.skipped(), step.skipped) << step.name;
    }
  }
}

// A window that follows a ring already going (a board chosen mid-run) counts nothing the ring
// overwrote before its first refresh.
TEST_F(LiveReadTest, ARingFollowedFromNowCountsNothingLostBefore) {
  constexpr int64_t kLap = 4 * kBlock;
  StartIdleRun(true, kLap);
  Arrive(3 * kLap + 500);
  qxa::LiveWindow w(0, kChannels, kLap, true, kBlock, /*from_now=*/true);
  Refresh(w, 300, WrapsDone());
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(w.first_scan(), 3 * kLap + 200);
  EXPECT_EQ(w.rows(), 300);
  EXPECT_EQ(w.skipped(), 0);
  // From then on, what the ring overwrites is counted: two laps later, the scans since the
  // first refresh that the ring no longer holds, or that the block being written may cover.
  Arrive(5 * kLap + 500);
  Refresh(w, 300, WrapsDone());
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(w.first_scan(), 5 * kLap + 200);
  EXPECT_EQ(w.skipped(), (5 * kLap + 500 + kBlock - kLap) - (3 * kLap + 500));
  const int64_t skipped = w.skipped();
  // Near the ring's end the block being written reaches only to the end: from position 900,
  // the 124 scans to it. Skipped are the scans after the last read that the ring lost.
  Arrive(6 * kLap + 900);
  Refresh(w, 300, WrapsDone());
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(w.first_scan(), 6 * kLap + 600);
  EXPECT_EQ(w.skipped() - skipped, (6 * kLap + 900 + 124 - kLap) - (5 * kLap + 500));
}

// A finished run of two simulated boards: the window of board 1 is its counter pattern, word
// for word, the newest scans of the run.
TEST(LiveRead, AFinishedRunOfASimulatedBoardIsItsCounterPattern) {
  ASSERT_GE(QxSim_Configure("sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0"), 0);
  qxa::Boards boards;
  qxa::Settings s;
  s.channels = qxa::FirstChannels(3);
  s.transfer_size_code = 8;
  qxa::Failure f;
  ASSERT_TRUE(boards.Open(&f)) << f.Describe();
  ASSERT_TRUE(boards.Apply(s, &f) && boards.StartSampling(20000, &f)) << f.Describe();
  ASSERT_TRUE(qxa::AwaitSingleRun(boards, 20, nullptr, nullptr, &f)) << f.Describe();
  qxa::LiveWindow w(1, 3, 20000, false, 256);
  bool moved = false;
  ASSERT_TRUE(w.Refresh(1000, nullptr, &moved, &f)) << f.Describe();
  EXPECT_TRUE(moved);
  EXPECT_EQ(w.first_scan(), 19000);
  ASSERT_EQ(w.rows(), 1000);
  for (int64_t i = 0; i < w.rows() * 3; ++i) {
    ASSERT_EQ(w.data()[i], CounterWord(19000 + i / 3, static_cast<int>(i % 3), 3, 1)) << i;
  }
  Quenlix_Stop_Samp();
  boards.Close();
  QxSim_Reset();
}

}  // namespace
