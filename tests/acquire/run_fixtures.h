// The fixtures of the layer's run tests: simulated boards opened by the layer, with the
// counter pattern, and the checks of what the boards' runs hand over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quenlix_acquire.h"
#include "support.h"

namespace layer {

using qxtest::PatternWord;

// Four channels at 64 µs, transfer blocks of 256 scans.
inline qxa::Settings FourChannels() {
  qxa::Settings s;
  s.channels = qxa::FirstChannels(4);
  s.transfer_size_code = 8;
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

}  // namespace layer
