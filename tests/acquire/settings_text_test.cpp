// The text parsers: periods, scan lists and ranges.
#include <cmath>
#include <limits>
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

// A row's micros is both the expected period and the expected outcome. 0 can stand for a refusal
// because a period of 0us is itself refused. Rates are inverted: 15.625kHz gives 1000000 / 15625 =
// 64us, while 3kHz would give 333.33us and is refused. For a bare number the hint depends on its
// form: 64 is taken as microseconds, 0.0001 as seconds, hence 100us.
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
    // No row expects -7, so a refusal that still writes its output is caught below.
    int64_t micros = -7;
    std::string error;
    const bool ok = qxa::ParsePeriod(c.text, &micros, &error);
    EXPECT_EQ(ok, c.micros != 0) << "'" << c.text << "': " << error;
    if (c.micros != 0) {
      EXPECT_EQ(micros, c.micros) << c.text;
    } else {
      EXPECT_EQ(micros, -7) << c.text;
      // Only refused rows carry words. The search must stay in this branch, since searching for a
      // null pointer is undefined.
      EXPECT_NE(error.find(c.words), std::string::npos) << c.text << ": " << error;
    }
  }
}

// The list is a scan order, not a set: 8-15,0-7 keeps its order and 3,3,5 keeps its repeat.
// Repeats count towards the 16 entries, so 0-15,0 is refused with 17 although every channel in it
// is valid.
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
    // The list starts with an entry so that a parser that clears or appends before it finds the
    // error fails the test.
    std::vector<int> channels{9};
    std::string error;
    EXPECT_FALSE(qxa::ParseChannels(text, &channels, &error)) << text;
    EXPECT_EQ(channels, std::vector<int>{9}) << text;
    EXPECT_NE(error.find("expected 1 to 16 channels 0-15"), std::string::npos) << error;
  }
}

// A text is matched as a code or as a range's volts, by value: 5.120 equals 5.12 and gives code 1.
// 10 is neither a code nor a range's exact volts, so it is refused, not rounded to 10.24.
TEST(ParseTest, RangesByCodeOrVolts) {
  const std::pair<const char*, int> good[] = {{"0", 0},    {"3", 3},    {"10.24", 0}, {"5.12", 1},
                                              {"2.56", 2}, {"1.28", 3}, {"5.120", 1}};
  for (const auto& [text, code] : good) {
    int got = -1;
    std::string error;
    EXPECT_TRUE(qxa::ParseRange(text, &got, &error)) << text << ": " << error;
    EXPECT_EQ(got, code) << text;
    // Ties the lookup function to the table it must agree with, for each code the good rows give.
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

// A rate, a duration, a level and a history, each a table of what is taken and what is refused.
struct UnitCase {
  const char* text;
  // NaN marks a refusal because 0 and -1 are accepted values in some of the tables.
  double value;       // what it gives (NaN: refused)
  const char* words;  // in the refusal, or the kind of value taken ("V" volts, "us" a time)
};

// NaN compares unequal even to itself, so the tests must use std::isnan to recognise it.
constexpr double kNo = std::numeric_limits<double>::quiet_NaN();

// Unlike a period, a rate may be a bare number, read as Hz: 10000 gives 100us. 3kHz needs
// 333.33us; the nearest whole period, 333us, is 1000000 / 333 = 3003.003Hz, which the refusal
// offers. 2MHz would need half a microsecond.
TEST(ParseTest, RatesAsTheirPeriods) {
  const UnitCase cases[] = {
      {"10kHz", 100, nullptr},
      {"10k", 100, nullptr},
      {"15.625kHz", 64, nullptr},
      {"1MHz", 1, nullptr},
      {"50Hz", 20000, nullptr},
      {"10000", 100, nullptr},
      {"3kHz", kNo, "the nearest is 3003.003Hz (333us)"},
      {"0Hz", kNo, "above 0 Hz"},
      {"2MHz", kNo, "whole microseconds"},
      {"64us", kNo, "a period goes to --period"},
      {"fast", kNo, "such as 10kHz"},
      {"", kNo, "such as 10kHz"},
  };
  for (const UnitCase& c : cases) {
    int64_t micros = -7;
    std::string error;
    const bool ok = qxa::ParseRate(c.text, &micros, &error);
    EXPECT_EQ(ok, !std::isnan(c.value)) << c.text << ": " << error;
    if (ok) {
      EXPECT_EQ(micros, static_cast<int64_t>(c.value)) << c.text;
    } else {
      EXPECT_EQ(micros, -7) << c.text;
      EXPECT_NE(error.find(c.words), std::string::npos) << c.text << ": " << error;
    }
  }
}

// A bare number is seconds here, and fractions are kept. The nan row matters because NaN fails
// every ordered comparison, so a check for values at or below 0 would let it through.
TEST(ParseTest, Durations) {
  const UnitCase cases[] = {
      {"30s", 30, nullptr},        {"2min", 120, nullptr},
      {"1h", 3600, nullptr},       {"500ms", 0.5, nullptr},
      {"30", 30, nullptr},         {"0.25", 0.25, nullptr},
      {"0s", kNo, "above 0"},      {"-1", kNo, "above 0"},
      {"nan", kNo, "such as 30s"}, {"2 weeks", kNo, "such as 30s"},
  };
  for (const UnitCase& c : cases) {
    double seconds = -7;
    std::string error;
    const bool ok = qxa::ParseDuration(c.text, &seconds, &error);
    EXPECT_EQ(ok, !std::isnan(c.value)) << c.text << ": " << error;
    if (ok) {
      EXPECT_DOUBLE_EQ(seconds, c.value) << c.text;
    } else {
      EXPECT_EQ(seconds, -7) << c.text;
      EXPECT_NE(error.find(c.words), std::string::npos) << c.text << ": " << error;
    }
  }
}

// A bare whole number is a code and a number with a voltage unit is volts; a bare fraction could
// be meant as either, so it is refused with a hint. -1 is accepted as a code, so this parser does
// not limit codes to 0 and up.
TEST(ParseTest, LevelsAsCodesOrVolts) {
  const UnitCase cases[] = {
      {"100", 100, "code"},
      {"-1", -1, "code"},
      {"0.5V", 0.5, "V"},
      {"-200mV", -0.2, "V"},
      {"0.5 V", 0.5, "V"},
      {"150uV", 150e-6, "V"},
      {"0.5", kNo, "did you mean 0.5V?"},
      {"0.5A", kNo, "such as 0.5V"},
      {"V", kNo, "such as 0.5V"},
  };
  for (const UnitCase& c : cases) {
    int code = -7;
    double volts = -7;
    std::string error;
    const bool ok = qxa::ParseLevel(c.text, &code, &volts, &error);
    EXPECT_EQ(ok, !std::isnan(c.value)) << c.text << ": " << error;
    if (!ok) {
      EXPECT_NE(error.find(c.words), std::string::npos) << c.text << ": " << error;
    } else if (std::string_view(c.words) == "code") {
      EXPECT_EQ(code, static_cast<int>(c.value)) << c.text;
      // NaN in volts tells the caller that a code was given; 0 could not, being a voltage itself.
      EXPECT_TRUE(std::isnan(volts)) << c.text;
    } else {
      // For volts the code is left as it was, so a caller must look at volts before it trusts
      // code.
      EXPECT_EQ(code, -7) << c.text;
      EXPECT_DOUBLE_EQ(volts, c.value) << c.text;
    }
  }
}

// A whole number counts scans and a number with a unit is a time in microseconds: 10ms gives
// 10000.
TEST(ParseTest, HistoriesAsScansOrTimes) {
  const UnitCase cases[] = {
      {"157", 157, "scans"},
      {"0", 0, "scans"},
      {"10ms", 10000, "us"},
      {"0.5s", 500000, "us"},
      {"1.5", kNo, "did you mean 1.5s?"},
      {"-1", kNo, "a scan count 0 or more"},
      {"0ms", kNo, "above 0"},
  };
  for (const UnitCase& c : cases) {
    int64_t scans = -7, micros = -7;
    std::string error;
    const bool ok = qxa::ParseHistory(c.text, &scans, &micros, &error);
    EXPECT_EQ(ok, !std::isnan(c.value)) << c.text << ": " << error;
    if (!ok) {
      EXPECT_NE(error.find(c.words), std::string::npos) << c.text << ": " << error;
    } else if (std::string_view(c.words) == "scans") {
      EXPECT_EQ(scans, static_cast<int64_t>(c.value)) << c.text;
      // Both outputs are written on success, the unused one as 0. Since 0ms is refused, a nonzero
      // micros means a time was given, and 0 in both means a history of no scans.
      EXPECT_EQ(micros, 0) << c.text;
    } else {
      EXPECT_EQ(micros, static_cast<int64_t>(c.value)) << c.text;
      EXPECT_EQ(scans, 0) << c.text;
    }
  }
}

}  // namespace
