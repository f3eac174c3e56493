// The text parsers: periods, scan lists and ranges.
#include <string>
#include <vector>

#include "quenlix_acquire.h"
#include "support.h"

namespace {

// ---- Text.

struct PeriodCase {
  const char* text;
  int64_t micros;     // 0: refused
  const char* words;  // in the refusal
};

TEST(ParseTest, Periods) {
  const PeriodCase cases[] = {
      {"64us", 64, nullptr},
      {"64\xC2\xB5s", 64, nullptr},
      {"1.5ms", 1500, nullptr},
      {"0.5s", 500000, nullptr},
      {"2s", 2000000, nullptr},
      {"64 us", 64, nullptr},
      {"2147483647us", 2147483647, nullptr},
      // A bare number is refused with what it most likely meant.
      {"64", 0, "64 needs a unit: did you mean 64us?"},
      {"1.5", 0, "needs a unit"},
      {"0.0001", 0, "0.0001 needs a unit: did you mean 100us?"},
      {"0.5", 0, "did you mean 500000us?"},
      // A rate with its unit is its period.
      {"10kHz", 100, nullptr},
      {"15.625kHz", 64, nullptr},
      {"3kHz", 0, "whole microseconds"},
      {"2min", 0, "such as 64us"},
      {"0us", 0, "above 0"},
      {"-1ms", 0, "above 0"},
      {"1.0005ms", 0, "whole number of microseconds"},
      {"100000.05us", 0, "whole number of microseconds"},  // not lost in the relative size
      {"0.1s", 100000, nullptr},
      {"2147483648us", 0, "at most 2147483647us"},
      {"fast", 0, "such as 64us"},
      {"us", 0, "such as 64us"},
      {"", 0, "such as 64us"},
      {"nanus", 0, "such as 64us"},
  };
  for (const PeriodCase& c : cases) {
    int64_t micros = -7;
    std::string error;
    const bool ok = qxa::ParsePeriod(c.text, &micros, &error);
    EXPECT_EQ(ok, c.micros != 0) << "'" << c.text << "': " << error;
    if (c.micros != 0) {
      EXPECT_EQ(micros, c.micros) << c.text;
    } else {
      EXPECT_EQ(micros, -7) << c.text;
      EXPECT_NE(error.find(c.words), std::string::npos) << c.text << ": " << error;
    }
  }
}

TEST(ParseTest, Channels) {
  const std::pair<const char*, std::vector<int>> good[] = {
      {"0-3,8", {0, 1, 2, 3, 8}},
      {"3,3,5", {3, 3, 5}},
      {"15", {15}},
      {"7-7", {7}},
      {"0-15", qxa::FirstChannels(16)},
      {"8-15,0-7", {8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& [text, expected] : good) {
    std::vector<int> channels;
    std::string error;
    EXPECT_TRUE(qxa::ParseChannels(text, &channels, &error)) << text << ": " << error;
    EXPECT_EQ(channels, expected) << text;
  }
  for (const char* text : {"", "0,", ",0", "16", "-1", "3-1", "0-16", "0-15,0", "a", "1-"}) {
    std::vector<int> channels{9};
    std::string error;
    EXPECT_FALSE(qxa::ParseChannels(text, &channels, &error)) << text;
    EXPECT_EQ(channels, std::vector<int>{9}) << text;
    EXPECT_NE(error.find("expected 1 to 16 channels 0-15"), std::string::npos) << error;
  }
}

TEST(ParseTest, RangesByCodeOrVolts) {
  const std::pair<const char*, int> good[] = {{"0", 0},    {"3", 3},    {"10.24", 0}, {"5.12", 1},
                                              {"2.56", 2}, {"1.28", 3}, {"5.120", 1}};
  for (const auto& [text, code] : good) {
    int got = -1;
    std::string error;
    EXPECT_TRUE(qxa::ParseRange(text, &got, &error)) << text << ": " << error;
    EXPECT_EQ(got, code) << text;
    EXPECT_EQ(qxa::RangeVolts(got), qxa::kRangeVolts[code]);
  }
  for (const char* text : {"4", "-1", "x", "10", "1.5", "10.24V", "", "0.0"}) {
    int got = -1;
    std::string error;
    EXPECT_FALSE(qxa::ParseRange(text, &got, &error)) << text;
    EXPECT_EQ(got, -1) << text;
    EXPECT_NE(error.find("expected a range code 0-3 or its volts"), std::string::npos) << error;
  }
}

}  // namespace
