// The rules of Check, each naming its setting, against Settings made from the defaults.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "quenlix_acquire.h"
#include "support.h"

namespace {

using qxa::Problem;
using qxa::Settings;

// Holds the rules on Settings to account: Check on finished settings, Settle on values in the
// user's own units, and TakeDerived on keys that repeat what other settings already say. Each test
// starts from the default Settings, changes a few fields and looks at the list of problems
// returned. This helper reduces that list to the setting names, so one comparison covers which
// problems came, how many and in what order. The texts are checked apart, once in the settings'
// names and once in the command line's options.
std::vector<std::string> SettingsOf(const std::vector<Problem>& problems) {
  std::vector<std::string> names;
  for (const Problem& p : problems) names.push_back(p.setting);
  return names;
}

// ---- Check: one rule a row, a Settings made from the defaults with one change.

struct RuleCase {
  // Also becomes the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  // Has to break one rule at most: where a value would also trip a second rule, the row moves the
  // other field out of the way.
  std::function<void(Settings&)> change;
  const char* setting;  // the problem expected; nullptr: none
  // Read only when a problem is expected, so it may be nullptr beside a nullptr setting.
  const char* words;    // in its text
};

// Shows the row's name in a failure message; it has to be in the namespace of RuleCase to be
// found.
void PrintTo(const RuleCase& c, std::ostream* os) {
  *os << c.name;
}

class CheckRules : public ::testing::TestWithParam<RuleCase> {};

// The rows below rest on this: a problem in the defaults would turn up in each of them as well.
TEST(CheckTest, TheDefaultsHaveNoProblem) {
  EXPECT_TRUE(qxa::Check(Settings{}).empty());
}

TEST_P(CheckRules, NamesTheSettingAndSaysWhy) {
  const RuleCase& c = GetParam();
  Settings s;
  c.change(s);
  const std::vector<Problem> problems = qxa::Check(s);
  if (c.setting == nullptr) {
    EXPECT_TRUE(problems.empty()) << problems.front().setting << ": " << problems.front().text;
    // Leaves before c.words is used, which is nullptr in these rows.
    return;
  }
  // Compares the whole list, so a second problem fails the row too. It has to be an ASSERT, as
  // problems[0] is read next.
  ASSERT_EQ(SettingsOf(problems), std::vector<std::string>{c.setting});
  EXPECT_NE(problems[0].text.find(c.words), std::string::npos) << problems[0].text;
  // A setting named in a problem needs a command line option, or the message could not be put in
  // the user's terms.
  EXPECT_NE(qxa::OptionName(problems[0].setting), nullptr);
}

// Trigger codes; the first two are the window triggers, which need their levels further apart than
// the others.
constexpr int kOutRange = 5, kInRange = 6, kRise = 3, kExtRise = 9;

INSTANTIATE_TEST_SUITE_P(
    Rules, CheckRules,
    ::testing::Values(
        RuleCase{"no_channel", [](Settings& s) { s.channels = {}; }, "channels", "1 to 16"},
        RuleCase{"seventeen_channels",
                 [](Settings& s) { s.channels.push_back(0); }, "channels", "1 to 16"},
        RuleCase{"channel_16", [](Settings& s) { s.channels = {0, 16}; }, "channels", "0-15"},
        RuleCase{"channel_negative", [](Settings& s) { s.channels = {-1}; }, "channels", "0-15"},
        RuleCase{"channel_twice",
                 [](Settings& s) {
                   s.channels = {3, 3, 5};
                   // Three entries at 4 us take 12 us, so the period sits exactly on its lower
                   // limit with the repeated channel counted.
                   s.period_us = 12;
                 },
                 nullptr, nullptr},
        RuleCase{"differential_above_7", [](Settings& s) { s.input_mode = 1; }, "channels",
                 "channels 0-7 only"},
        RuleCase{"differential_0_to_7",
                 [](Settings& s) {
                   s.input_mode = 1;
                   // Channels 0 to 7, the whole of what differential input allows.
                   s.channels = qxa::FirstChannels(8);
                 },
                 nullptr, nullptr},
        RuleCase{"range_4", [](Settings& s) { s.range = 4; }, "range", "10.24, 5.12"},
        RuleCase{"range_negative", [](Settings& s) { s.range = -1; }, "range", "codes 0-3"},
        RuleCase{"input_mode_2", [](Settings& s) { s.input_mode = 2; }, "input_mode", "diff"},
        RuleCase{"code_2", [](Settings& s) { s.code = 2; }, "code", "twos"},
        RuleCase{"trigger_11", [](Settings& s) { s.trigger = 11; }, "trigger", "out-range"},
        RuleCase{"level_low_256", [](Settings& s) { s.level_low = 256; }, "level_low", "0-255"},
        RuleCase{"level_low_negative", [](Settings& s) { s.level_low = -1; }, "level_low",
                 "0-255"},
        RuleCase{"level_high_256", [](Settings& s) { s.level_high = 256; }, "level_high",
                 "0-255"},
        RuleCase{"levels_equal", [](Settings& s) { s.level_low = 155; }, "level_low",
                 "must be below level_high"},
        // The library refuses a window trigger whose levels are one apart (-22).
        RuleCase{"out_range_one_apart",
                 [](Settings& s) {
                   s.trigger = kOutRange;
                   s.level_low = 100;
                   s.level_high = 101;
                 },
                 "level_low", "by 2 for the range triggers"},
        RuleCase{"in_range_one_apart",
                 [](Settings& s) {
                   s.trigger = kInRange;
                   // The default low level is 100, so this is 101: in order, but too close for a
                   // window trigger.
                   s.level_high = s.level_low + 1;
                 },
                 "level_low", "by 2"},
        RuleCase{"out_range_two_apart",
                 [](Settings& s) {
                   s.trigger = kOutRange;
                   // The smallest distance accepted, 100 and 102.
                   s.level_high = s.level_low + 2;
                 },
                 nullptr, nullptr},
        RuleCase{"rise_one_apart",
                 [](Settings& s) {
                   s.trigger = kRise;
                   // The same distance of 1 that the window triggers refuse is enough for an edge.
                   s.level_high = s.level_low + 1;
                 },
                 nullptr, nullptr},
        RuleCase{"pre_memory_8",
                 [](Settings& s) {
                   // With the default soft trigger the code would be refused for another reason,
                   // and the row would not test the range.
                   s.trigger = kRise;
                   s.pre_trigger_memory_code = 8;
                 },
                 "pre_trigger_memory_code", "0-7"},
        RuleCase{"pre_memory_soft", [](Settings& s) { s.pre_trigger_memory_code = 1; }, "pre_trigger_memory_code",
                 "other than soft"},
        RuleCase{"clock_4", [](Settings& s) { s.clock_source = 4; }, "clock_source", "ext-rise"},
        RuleCase{"period_under_a_scan", [](Settings& s) { s.period_us = 63; }, "period_us",
                 "shorter than 16 channels x the 4 us scan interval"},
        RuleCase{"period_under_a_slow_scan",
                 [](Settings& s) {
                   s.scan_interval_us = 5;
                   // One below 16 x 5 = 80 us, which shows that the limit follows the scan
                   // interval set and not the default of 4.
                   s.period_us = 79;
                 },
                 "period_us", "shorter than 16 channels x the 5 us"},
        RuleCase{"period_longest_int20",
                 [](Settings& s) {
                   s.channels = {0};
                   // The last period whose 20 MHz counts fit in 32 bits: 214748364 x 20 =
                   // 4294967280, below 4294967296. One channel keeps the division by channels out
                   // of it.
                   s.period_us = 214748364;
                 },
                 nullptr, nullptr},
        RuleCase{"period_beyond_int20",
                 [](Settings& s) {
                   s.channels = {0};
                   // One more microsecond makes 4294967300 counts, past 32 bits.
                   s.period_us = 214748365;
                 },
                 "period_us", "longer than the int20 clock counts"},
        RuleCase{"period_beyond_int16",
                 [](Settings& s) {
                   s.clock_source = 1;
                   // This clock makes 16.384 counts a microsecond, so the period comes to
                   // 4308992000 counts, also past 32 bits.
                   s.period_us = 263000000;
                 },
                 "period_us", "longer than the int16 clock counts"},
        // Whole microseconds per channel are counted: 16 x 13421772 fits the 20 MHz clock.
        RuleCase{"period_counted_per_channel", [](Settings& s) { s.period_us = 214748367; },
                 nullptr, nullptr},
        RuleCase{"period_beyond_32_bits",
                 [](Settings& s) {
                   s.clock_source = 2;
                   s.external_clock_hz = 1000000;
                   // One above 2147483647. The shift is done in 64 bits because the result does
                   // not fit a 32-bit int.
                   s.period_us = int64_t{1} << 31;
                 },
                 "period_us", "2147483647"},
        // With an external clock the library judges the period (-27 under 4 us a channel).
        RuleCase{"external_period_left_to_the_library",
                 [](Settings& s) {
                   s.clock_source = 3;
                   s.external_clock_hz = 1000000;
                   // Far below the 64 us that 16 channels would need on an internal clock, and
                   // still no problem here.
                   s.period_us = 8;
                 },
                 nullptr, nullptr},
        RuleCase{"external_without_frequency", [](Settings& s) { s.clock_source = 2; },
                 "external_clock_hz", "required with an external clock"},
        RuleCase{"frequency_negative", [](Settings& s) { s.external_clock_hz = -5; }, "external_clock_hz",
                 "0 to 2147483647"},
        RuleCase{"divider_with_internal_clock", [](Settings& s) { s.external_divider = 20; },
                 "external_divider", "needs an external clock"},
        RuleCase{"divider_with_external_clock",
                 [](Settings& s) {
                   s.clock_source = 3;
                   // An external clock needs its frequency, so leaving this out would bring a
                   // problem of its own.
                   s.external_clock_hz = 1000000;
                   s.external_divider = 20;
                 },
                 nullptr, nullptr},
        RuleCase{"scan_interval_3", [](Settings& s) { s.scan_interval_us = 3; }, "scan_interval_us",
                 "4us to 3276us"},
        RuleCase{"scan_interval_3277",
                 [](Settings& s) {
                   s.scan_interval_us = 3277;
                   // 16 x 3277 us is 52432 us, so the default period would be refused as well and
                   // the row would get two problems.
                   s.period_us = 1000000;
                 },
                 "scan_interval_us", "4us to 3276us"},
        RuleCase{"transfer_size_14", [](Settings& s) { s.transfer_size_code = 14; }, "transfer_size_code",
                 "0-13"},
        RuleCase{"event_mask_0x20", [](Settings& s) { s.event_mask = 0x20; }, "event_mask",
                 "0-0x1F"},
        RuleCase{"event_mask_below_default", [](Settings& s) { s.event_mask = -2; },
                 "event_mask", "0-0x1F"},
        // A ring stream reads no pre-trigger history.
        RuleCase{"ring_with_pre_memory",
                 [](Settings& s) {
                   // Another trigger than soft, so that the memory code is valid by itself and
                   // only its use with a ring is refused.
                   s.trigger = kRise;
                   s.pre_trigger_memory_code = 1;
                   s.ring = true;
                 },
                 "ring", "cannot be combined with pre_trigger_memory_code"}),
    [](const auto& info) { return std::string(info.param.name); });

// The fields are set in reverse, so the order of the list can only come from Check.
TEST(CheckTest, EveryProblemIsReportedInFieldOrder) {
  Settings s;
  s.ring = true;
  // This one value breaks two rules and is reported twice, once under its own name and once under
  // ring.
  s.pre_trigger_memory_code = 1;  // with the soft trigger, and in a ring
  s.transfer_size_code = 14;
  s.level_high = 300;
  s.range = 7;
  s.channels = {0, 1, 2, 20};
  const std::vector<Problem> problems = qxa::Check(s);
  EXPECT_EQ(SettingsOf(problems),
            (std::vector<std::string>{"channels", "range", "level_high", "pre_trigger_memory_code",
                                      "transfer_size_code", "ring"}));
}

TEST(CheckTest, TheCommandLineNamesItsOptions) {
  Settings s;
  s.trigger = kOutRange;
  s.level_high = s.level_low + 1;
  s.ring = true;
  s.pre_trigger_memory_code = 1;
  const std::vector<Problem> problems = qxa::Check(s);
  ASSERT_EQ(SettingsOf(problems), (std::vector<std::string>{"level_low", "ring"}));
  // The text speaks of settings, as a settings file would; OptionLine swaps in the option names,
  // level_high becoming --level-high.
  EXPECT_EQ(problems[0].text, "must be below level_high (by 2 for the range triggers)");
  EXPECT_EQ(qxa::OptionLine(problems[0]),
            "--level-low must be below --level-high (by 2 for the range triggers)");
  EXPECT_EQ(qxa::OptionLine(problems[1]), "--ring cannot be combined with --pre-memory");
}

// ---- The user's units, worked in by Settle.

TEST(SettleTest, LevelsInVoltsAreTheNearestLevelOfTheRange) {
  // Level 128 is 0 V and a step is 1/128 of the range: 10.24 / 128 = 0.08 V. The top level 255 is
  // therefore one step short of the full range, 1.27 V of 1.28.
  EXPECT_DOUBLE_EQ(qxa::LevelVolts(0, 128), 0);
  EXPECT_DOUBLE_EQ(qxa::LevelVolts(0, 0), -10.24);
  EXPECT_DOUBLE_EQ(qxa::LevelVolts(3, 255), 1.27);
  EXPECT_DOUBLE_EQ(qxa::LevelStepVolts(0), 0.08);
  EXPECT_DOUBLE_EQ(qxa::LevelStepVolts(3), 0.01);
  struct Case {
    int range;
    double volts;
    int level;  // -1: refused
  };
  // Volts are rounded to the nearest step: 0.53 / 0.08 is 6.6, so 128 + 7 = 135. Exactly the full
  // range would be level 256 and is taken as 255, while anything beyond the range is refused, as
  // is a range that does not exist.
  const Case cases[] = {
      {0, 0.5, 134},  {0, 0.53, 135}, {0, -0.21, 125}, {0, 0, 128},   {0, 10.24, 255},
      {0, -10.24, 0}, {3, 1.28, 255}, {3, 0.123, 140}, {1, -5.12, 0}, {0, 10.25, -1},
      {3, 1.3, -1},   {3, -1.29, -1}, {4, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.range) + " " + std::to_string(c.volts));
    EXPECT_EQ(qxa::LevelOfVolts(c.range, c.volts), c.level);
    qxa::Settings s;
    s.range = c.range;
    s.trigger = 3;  // rise
    // As high as it goes, so that the order of the two levels is no problem for any low level up
    // to 254.
    s.level_high = 255;
    s.level_low_volts = c.volts;
    const std::vector<qxa::Problem> problems = qxa::Settle(&s);
    // Settle uses the volts up even when it refuses them, so a second call would not work them in
    // again.
    EXPECT_TRUE(std::isnan(s.level_low_volts));
    if (c.range > 3) continue;  // the range's own problem
    if (c.level < 0) {
      ASSERT_FALSE(problems.empty());
      EXPECT_EQ(problems[0].setting, "level_low");
      EXPECT_NE(problems[0].option_text.find("within the range"), std::string::npos);
      EXPECT_NE(problems[0].option_text.find("--range"), std::string::npos);
      // A refused value leaves the default of 100 in place.
      EXPECT_EQ(s.level_low, 100);  // untouched
    } else {
      EXPECT_EQ(s.level_low, c.level);
      // Level 255 leaves level_high no room above it.
      if (c.level < 255) {
        EXPECT_TRUE(problems.empty()) << problems[0].text;
      }
    }
  }
}

TEST(SettleTest, AHistoryChoosesTheSmallestMemoryThatHoldsIt) {
  struct Case {
    const char* name;
    int channels;
    int64_t scans, micros;
    // The scans Settle should leave in pre_trigger_scans, whether the history was given as scans
    // or as a time.
    int64_t want_scans;  // -1: refused
    int memory;
  };
  // A memory step holds 1048576 samples: 65536 scans of 16 channels, or 1048576 scans of one. Code
  // 7 is the largest, so 16 channels reach 7 x 65536 = 458752 scans. A time is rounded up to whole
  // scans: 10000 / 64 is 156.25, so 157.
  const Case cases[] = {
      {"10 ms at 64 us", 16, 0, 10000, 157, 1},
      {"one scan", 16, 1, 0, 1, 1},
      {"one memory step", 16, 65536, 0, 65536, 1},
      {"a scan past it", 16, 65537, 0, 65537, 2},
      {"the largest memory", 16, 458752, 0, 458752, 7},
      {"beyond it", 16, 458753, 0, -1, 0},
      {"one channel", 1, 7340032, 0, 7340032, 7},
      {"29.36 s at 64 us", 16, 0, 29360128, 458752, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxa::Settings s;
    s.channels = qxa::FirstChannels(c.channels);
    // A history needs a trigger other than soft, or each case would be refused for that.
    s.trigger = 3;
    s.pre_trigger_scans = c.scans;
    s.pre_trigger_us = c.micros;
    const std::vector<qxa::Problem> problems = qxa::Settle(&s);
    // The time has been turned into scans and is cleared, also when the history turns out to be
    // too long.
    EXPECT_EQ(s.pre_trigger_us, 0);
    if (c.want_scans < 0) {
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_EQ(problems[0].setting, "pre_trigger");
      // The limit is given in both units: 458752 scans x 64 us is 29.360128 s.
      EXPECT_NE(problems[0].text.find("at most 458752 scans (29.3601 s)"), std::string::npos)
          << problems[0].text;
      continue;
    }
    EXPECT_TRUE(problems.empty()) << problems[0].text;
    EXPECT_EQ(s.pre_trigger_scans, c.want_scans);
    // The smallest code that fits: 65536 scans still take 1, and one scan more takes 2.
    EXPECT_EQ(s.pre_trigger_memory_code, c.memory);
  }
}

TEST(SettleTest, AHistoryWithASoftwareTriggerIsNamedAsTheHistory) {
  qxa::Settings s;
  s.pre_trigger_us = 10000;
  const std::vector<qxa::Problem> problems = qxa::Settle(&s);
  // One problem only: the memory code is not complained of as well, since the user gave a history
  // and no code.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].setting, "pre_trigger");
  EXPECT_EQ(qxa::OptionLine(problems[0]),
            "--pre-trigger needs a trigger other than soft: a software trigger has no history");
}

TEST(SettleTest, ScansCoveringATime) {
  qxa::Settings s;  // 64 us
  EXPECT_EQ(qxa::ScansCovering(s, 2), 31250);
  // 0.01 s is 156.25 scans, and a part of a scan needs a whole one to cover it.
  EXPECT_EQ(qxa::ScansCovering(s, 0.01), 157);
  // Exactly one period has to stay one scan, even where the floating-point quotient comes out
  // slightly above 1.
  EXPECT_EQ(qxa::ScansCovering(s, 64e-6), 1);
  EXPECT_EQ(qxa::ScansCovering(s, 0), 0);
  EXPECT_EQ(qxa::ScansCovering(s, 3600.0 * 1000), 56250000000);  // no scan lost to the slack
  // Times beyond any count do not wrap into a small one: they stay too many to take.
  for (const double huge : {1e15, 1e20, 1e308}) {
    // 1e15 s at 64 us is about 1.6e19 scans, more than an int64_t holds, so the count stops at 2
    // to the power of 62.
    EXPECT_EQ(qxa::ScansCovering(s, huge), int64_t{1} << 62) << huge;
  }
  // The period is split into whole microseconds a channel: 100 / 16 gives 6, and 16 x 6 is 96.
  // Hence 0.96 s is 10000 scans and not 9600.
  s.period_us = 100;  // the boards take 96 us for 16 channels
  EXPECT_EQ(qxa::ScansCovering(s, 0.96), 10000);
}

// ---- TakeDerived: the keys every output's settings holds beside the rows' keys.

TEST(TakeDerivedTest, AgreeingKeysAreTakenAndRangeVoltsAloneSelectsTheRange) {
  Settings s;
  s.trigger = 9;  // ext-rise: source 2, type 1
  qxa::DerivedSettings d;
  // Each value has a flag beside it, and without the flag the value is ignored.
  d.has_range_volts = true;
  d.range_volts = qxa::RangeVolts(2);
  d.has_trigger_source = true;
  d.trigger_source = 2;
  d.has_trigger_type = true;
  d.trigger_type = 1;
  // False says that no range was given by itself, so the volts may choose it.
  EXPECT_TRUE(qxa::TakeDerived(d, false, &s).empty());
  EXPECT_EQ(s.range, 2);
  // The range is now 2 and counts as given, so the same volts merely have to agree with it.
  EXPECT_TRUE(qxa::TakeDerived(d, true, &s).empty());
  // With no flag set there is nothing to compare, whatever the settings are.
  EXPECT_TRUE(qxa::TakeDerived(qxa::DerivedSettings{}, true, &s).empty());
}

TEST(TakeDerivedTest, ContradictingKeysNameBothAndChangeNothing) {
  Settings s;  // range 0, soft trigger
  qxa::DerivedSettings d;
  d.has_range_volts = true;
  // The volts of range 1, while the settings say range 0 and the call says that the range was
  // given.
  d.range_volts = 5.12;
  d.has_trigger_type = true;
  d.trigger_type = 3;
  const std::vector<Problem> problems = qxa::TakeDerived(d, true, &s);
  // Both contradictions are reported in one call; the first does not hide the second.
  ASSERT_EQ(SettingsOf(problems), (std::vector<std::string>{"range_volts", "trigger_type"}));
  EXPECT_EQ(problems[0].text, "5.12 contradicts range 0 (10.24 V)");
  EXPECT_EQ(problems[0].option_text, "5.12 contradicts --range 0 (10.24 V)");
  EXPECT_EQ(problems[1].text, "3 contradicts trigger \"soft\" (trigger_type 0)");
  EXPECT_EQ(s.range, 0);
  d.range_volts = 3.0;  // no range's volts: refused even where it would select the range
  // Takes the trigger key out, so that only the volts can be refused below.
  d.has_trigger_type = false;
  ASSERT_EQ(SettingsOf(qxa::TakeDerived(d, false, &s)), (std::vector<std::string>{"range_volts"}));
  EXPECT_EQ(s.range, 0);
}

}  // namespace
