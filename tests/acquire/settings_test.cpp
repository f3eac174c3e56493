// The settings of the acquisition layer: every rule of Check, the text parsers, the export
// arguments and back, and the send in the console's order against simulated boards' request logs.
#include <functional>
#include <string>
#include <vector>

#include "quenlix_acquire.h"
#include "support.h"

namespace {

using qxa::Problem;
using qxa::Settings;

std::vector<std::string> SettingsOf(const std::vector<Problem>& problems) {
  std::vector<std::string> names;
  for (const Problem& p : problems) names.push_back(p.setting);
  return names;
}

// ---- Check: one rule a row, a Settings made from the defaults with one change.

struct RuleCase {
  const char* name;
  std::function<void(Settings&)> change;
  const char* setting;  // the problem expected; nullptr: none
  const char* words;    // in its text
};

void PrintTo(const RuleCase& c, std::ostream* os) {
  *os << c.name;
}

class CheckRules : public ::testing::TestWithParam<RuleCase> {};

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
    return;
  }
  ASSERT_EQ(SettingsOf(problems), std::vector<std::string>{c.setting});
  EXPECT_NE(problems[0].text.find(c.words), std::string::npos) << problems[0].text;
  EXPECT_NE(qxa::OptionName(problems[0].setting), nullptr);
}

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
                   s.period_us = 12;
                 },
                 nullptr, nullptr},
        RuleCase{"differential_above_7", [](Settings& s) { s.input_mode = 1; }, "channels",
                 "channels 0-7 only"},
        RuleCase{"differential_0_to_7",
                 [](Settings& s) {
                   s.input_mode = 1;
                   s.channels = qxa::FirstChannels(8);
                 },
                 nullptr, nullptr},
        RuleCase{"range_4", [](Settings& s) { s.range = 4; }, "range", "10.24, 5.12"},
        RuleCase{"range_negative", [](Settings& s) { s.range = -1; }, "range", "codes 0-3"},
        RuleCase{"input_mode_2", [](Settings& s) { s.input_mode = 2; }, "input_mode", "diff"},
        RuleCase{"code_2", [](Settings& s) { s.ad_code = 2; }, "code", "twos"},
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
                   s.level_high = s.level_low + 1;
                 },
                 "level_low", "by 2"},
        RuleCase{"out_range_two_apart",
                 [](Settings& s) {
                   s.trigger = kOutRange;
                   s.level_high = s.level_low + 2;
                 },
                 nullptr, nullptr},
        RuleCase{"rise_one_apart",
                 [](Settings& s) {
                   s.trigger = kRise;
                   s.level_high = s.level_low + 1;
                 },
                 nullptr, nullptr},
        RuleCase{"pre_memory_8",
                 [](Settings& s) {
                   s.trigger = kRise;
                   s.memory_code = 8;
                 },
                 "pre_trigger_memory_code", "0-7"},
        RuleCase{"pre_memory_soft", [](Settings& s) { s.memory_code = 1; }, "pre_trigger_memory_code",
                 "other than soft"},
        RuleCase{"clock_4", [](Settings& s) { s.clock_source = 4; }, "clock_source", "ext-rise"},
        RuleCase{"period_under_a_scan", [](Settings& s) { s.period_us = 63; }, "period_us",
                 "shorter than 16 channels x the 4 us scan interval"},
        RuleCase{"period_under_a_slow_scan",
                 [](Settings& s) {
                   s.scan_interval_us = 5;
                   s.period_us = 79;
                 },
                 "period_us", "shorter than 16 channels x the 5 us"},
        RuleCase{"period_longest_int20",
                 [](Settings& s) {
                   s.channels = {0};
                   s.period_us = 214748364;
                 },
                 nullptr, nullptr},
        RuleCase{"period_beyond_int20",
                 [](Settings& s) {
                   s.channels = {0};
                   s.period_us = 214748365;
                 },
                 "period_us", "longer than the int20 clock counts"},
        RuleCase{"period_beyond_int16",
                 [](Settings& s) {
                   s.clock_source = 1;
                   s.period_us = 263000000;
                 },
                 "period_us", "longer than the int16 clock counts"},
        // Whole microseconds per channel are counted: 16 x 13421772 fits the 20 MHz clock.
        RuleCase{"period_counted_per_channel", [](Settings& s) { s.period_us = 214748367; },
                 nullptr, nullptr},
        RuleCase{"period_beyond_32_bits",
                 [](Settings& s) {
                   s.clock_source = 2;
                   s.ext_freq_hz = 1000000;
                   s.period_us = int64_t{1} << 31;
                 },
                 "period_us", "2147483647"},
        // With an external clock the library judges the period (-27 under 4 us a channel).
        RuleCase{"external_period_left_to_the_library",
                 [](Settings& s) {
                   s.clock_source = 3;
                   s.ext_freq_hz = 1000000;
                   s.period_us = 8;
                 },
                 nullptr, nullptr},
        RuleCase{"external_without_frequency", [](Settings& s) { s.clock_source = 2; },
                 "external_clock_hz", "required with an external clock"},
        RuleCase{"frequency_negative", [](Settings& s) { s.ext_freq_hz = -5; }, "external_clock_hz",
                 "0 to 2147483647"},
        RuleCase{"divider_with_internal_clock", [](Settings& s) { s.ext_divider = 20; },
                 "external_divider", "needs an external clock"},
        RuleCase{"divider_with_external_clock",
                 [](Settings& s) {
                   s.clock_source = 3;
                   s.ext_freq_hz = 1000000;
                   s.ext_divider = 20;
                 },
                 nullptr, nullptr},
        RuleCase{"scan_interval_3", [](Settings& s) { s.scan_interval_us = 3; }, "scan_interval_us",
                 "4us to 3276us"},
        RuleCase{"scan_interval_3277",
                 [](Settings& s) {
                   s.scan_interval_us = 3277;
                   s.period_us = 1000000;
                 },
                 "scan_interval_us", "4us to 3276us"},
        RuleCase{"transfer_size_14", [](Settings& s) { s.transfer_code = 14; }, "transfer_size_code",
                 "0-13"},
        RuleCase{"event_mask_0x20", [](Settings& s) { s.event_mask = 0x20; }, "event_mask",
                 "0-0x1F"},
        RuleCase{"event_mask_below_default", [](Settings& s) { s.event_mask = -2; },
                 "event_mask", "0-0x1F"},
        // A ring stream reads no pre-trigger history.
        RuleCase{"ring_with_pre_memory",
                 [](Settings& s) {
                   s.trigger = kRise;
                   s.memory_code = 1;
                   s.ring = true;
                 },
                 "ring", "cannot be combined with pre_trigger_memory_code"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckTest, EveryProblemIsReportedInFieldOrder) {
  Settings s;
  s.ring = true;
  s.memory_code = 1;  // with the soft trigger, and in a ring
  s.transfer_code = 14;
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
  s.memory_code = 1;
  const std::vector<Problem> problems = qxa::Check(s);
  ASSERT_EQ(SettingsOf(problems), (std::vector<std::string>{"level_low", "ring"}));
  EXPECT_EQ(problems[0].text, "must be below level_high (by 2 for the range triggers)");
  EXPECT_EQ(qxa::OptionLine(problems[0]),
            "--level-low must be below --level-high (by 2 for the range triggers)");
  EXPECT_EQ(qxa::OptionLine(problems[1]), "--ring cannot be combined with --pre-memory");
}

TEST(CheckTest, OptionNames) {
  // Keys, and the Python keywords they replaced.
  const std::pair<const char*, const char*> names[] = {{"level_low", "--level-low"},
                                                       {"input_mode", "--input"},
                                                       {"code", "--code"},
                                                       {"pre_trigger_memory_code", "--pre-memory"},
                                                       {"pre_memory", "--pre-memory"},
                                                       {"ring", "--ring"},
                                                       {"scan_interval_us", "--scan-interval"},
                                                       {"scan_interval", "--scan-interval"},
                                                       {"clock_source", "--clock"},
                                                       {"clock", "--clock"},
                                                       {"transfer_size_code", "--transfer-size"},
                                                       {"transfer_size", "--transfer-size"}};
  for (const auto& [setting, option] : names) EXPECT_STREQ(qxa::OptionName(setting), option);
  EXPECT_EQ(qxa::OptionName("ad_code"), nullptr);
}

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
      {"64", 0, "64 needs a unit: 64us, 1ms or 0.5s"},
      {"1.5", 0, "needs a unit"},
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

TEST(ParseTest, NamesAndNumbers) {
  EXPECT_EQ(qxa::TriggerIndex("out-range"), 5);
  EXPECT_EQ(qxa::TriggerIndex("ext-fall"), 10);
  EXPECT_EQ(qxa::TriggerIndex("10"), 10);
  EXPECT_EQ(qxa::TriggerIndex("0"), 0);
  EXPECT_EQ(qxa::TriggerIndex("11"), -1);
  EXPECT_EQ(qxa::TriggerIndex("sideways"), -1);
  EXPECT_EQ(qxa::ClockIndex("int20"), 0);
  EXPECT_EQ(qxa::ClockIndex("ext-rise"), 3);
  EXPECT_EQ(qxa::ClockIndex("int10"), -1);
  EXPECT_EQ(qxa::InputIndex("diff"), 1);
  EXPECT_EQ(qxa::InputIndex("differential"), 1);
  EXPECT_EQ(qxa::InputIndex("single_ended"), 0);
  EXPECT_EQ(qxa::CodeIndex("twos_complement"), 1);
  EXPECT_EQ(qxa::CodeIndex("binary"), 0);
  EXPECT_EQ(qxa::InputIndex("both"), -1);
  EXPECT_EQ(qxa::CodeIndex("twos"), 1);
  EXPECT_EQ(qxa::CodeIndex("gray"), -1);
}

// ---- The export arguments.

TEST(ArgumentsTest, TheDefaultsAreTheConsoles) {
  const qxa::ExportArguments a = qxa::ArgumentsOf(Settings{});
  EXPECT_TRUE(a.send_trigger);
  EXPECT_EQ(
      std::vector<int32_t>({a.trg_mode, a.trg_source, a.trg_type, a.level1, a.level2, a.stop}),
      std::vector<int32_t>({0, 0, 0, 100, 155, 0}));
  EXPECT_EQ(a.channels, 16);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(a.order[k], k);
  EXPECT_EQ(std::vector<int32_t>({a.clk_source, a.clk_mode, a.time_unit, a.clk_period, a.ext_freq,
                                  a.scan_mode, a.scan_value}),
            std::vector<int32_t>({0, 0, 64, 2, 0, 0, 4}));
  EXPECT_EQ(std::vector<int32_t>({a.range, a.inp_mode, a.ad_code, a.transfer_code, a.loop}),
            std::vector<int32_t>({0, 0, 0, 13, 0}));
  EXPECT_EQ(a.event_mask[0], QX_EVENT_MASK_DEFAULT_MASTER);
  for (int id = 1; id < 16; ++id) EXPECT_EQ(a.event_mask[id], QX_EVENT_MASK_DEFAULT_OTHER);
  for (int id = 0; id < 16; ++id) EXPECT_EQ(a.memory[id], 0);
}

TEST(ArgumentsTest, TriggerMemoryClockAndRing) {
  Settings s;
  s.trigger = kExtRise;
  s.memory_code = 2;
  s.clock_source = 3;
  s.ext_freq_hz = 999;
  s.period_us = 0;  // one external clock period
  s.event_mask = 0;
  s.ring = true;
  qxa::ExportArguments a = qxa::ArgumentsOf(s);
  EXPECT_EQ(std::vector<int32_t>({a.trg_mode, a.trg_source, a.trg_type}),
            std::vector<int32_t>({1, 2, 1}));
  EXPECT_EQ(a.memory[5], 2);
  EXPECT_EQ(std::vector<int32_t>({a.clk_source, a.clk_mode, a.time_unit, a.clk_period, a.ext_freq}),
            std::vector<int32_t>({3, 0, 1002, 2, 999}));
  EXPECT_EQ(a.loop, 1);
  EXPECT_EQ(a.event_mask[0], QX_EVENT_MASK_WRAP);  // ring runs always ask for the wraps
  s.ext_divider = 20;
  a = qxa::ArgumentsOf(s);
  EXPECT_EQ(std::vector<int32_t>({a.clk_mode, a.time_unit}), std::vector<int32_t>({1, 20}));
}

// ---- The settings the arguments send, read back.

// Settings that pass Check, each with one change from the defaults; `sent` is what
// SettingsOf(ArgumentsOf(s)) gives when ArgumentsOf fills a value in (nullptr: s itself).
struct InverseCase {
  const char* name;
  std::function<void(Settings&)> change;
  std::function<void(Settings&)> sent;
};

void PrintTo(const InverseCase& c, std::ostream* os) {
  *os << c.name;
}

const InverseCase kInverseCases[] = {
    {"defaults", [](Settings&) {}, nullptr},
    {"channels",
     [](Settings& s) {
       s.channels = {3, 3, 0, 15};
     },
     nullptr},
    {"one channel", [](Settings& s) { s.channels = {7}; }, nullptr},
    {"differential twos 1.28 V",
     [](Settings& s) {
       s.channels = {0, 1, 2, 7};
       s.input_mode = 1;
       s.ad_code = 1;
       s.range = 3;
     },
     nullptr},
    {"every trigger kind", [](Settings& s) { s.trigger = 10; }, nullptr},
    {"window trigger levels",
     [](Settings& s) {
       s.trigger = kInRange;
       s.level_low = 0;
       s.level_high = 255;
     },
     nullptr},
    {"pre-trigger memory",
     [](Settings& s) {
       s.trigger = kRise;
       s.memory_code = 7;
     },
     nullptr},
    {"16 MHz clock, long period",
     [](Settings& s) {
       s.clock_source = 1;
       s.period_us = qxa::kLongestPeriodUs[1];
     },
     nullptr},
    {"internal clock keeps a frequency", [](Settings& s) { s.ext_freq_hz = 5000; }, nullptr},
    {"external clock with a period",
     [](Settings& s) {
       s.clock_source = 2;
       s.ext_freq_hz = 1000000;
       s.period_us = 100;
     },
     nullptr},
    {"external clock, one period",
     [](Settings& s) {
       s.clock_source = 3;
       s.ext_freq_hz = 999;
       s.period_us = 0;
     },
     [](Settings& s) { s.period_us = 1002; }},
    {"external divider",
     [](Settings& s) {
       s.clock_source = 3;
       s.ext_freq_hz = 1000000;
       s.ext_divider = 20;
     },
     [](Settings& s) { s.period_us = 0; }},
    {"scan interval, transfer size",
     [](Settings& s) {
       s.scan_interval_us = qxa::kLongestScanIntervalUs;
       s.channels = {0};
       s.period_us = 4000;
       s.transfer_code = 0;
     },
     nullptr},
    {"explicit event mask", [](Settings& s) { s.event_mask = QX_EVENT_MASK_TRIGGER; }, nullptr},
    {"no events", [](Settings& s) { s.event_mask = 0; }, nullptr},
    {"ring", [](Settings& s) { s.ring = true; }, nullptr},
    {"ring with an explicit mask",
     [](Settings& s) {
       s.ring = true;
       s.event_mask = QX_EVENT_MASK_PROGRESS;
     },
     [](Settings& s) { s.event_mask = QX_EVENT_MASK_PROGRESS | QX_EVENT_MASK_WRAP; }},
};

bool SameArguments(const qxa::ExportArguments& x, const qxa::ExportArguments& y) {
  const auto fields = [](const qxa::ExportArguments& a) {
    std::vector<int32_t> v{a.send_trigger, a.trg_mode,  a.trg_source, a.trg_type,      a.level1,
                           a.level2,       a.stop,      a.channels,   a.range,         a.clk_source,
                           a.clk_mode,     a.time_unit, a.clk_period, a.ext_freq,      a.scan_mode,
                           a.scan_value,   a.inp_mode,  a.ad_code,    a.transfer_code, a.loop};
    v.insert(v.end(), std::begin(a.order), std::end(a.order));
    v.insert(v.end(), a.memory.begin(), a.memory.end());
    v.insert(v.end(), a.event_mask.begin(), a.event_mask.end());
    return v;
  };
  return fields(x) == fields(y);
}

bool SameSettings(const Settings& x, const Settings& y) {
  return x.channels == y.channels && x.range == y.range && x.input_mode == y.input_mode &&
         x.ad_code == y.ad_code && x.trigger == y.trigger && x.level_low == y.level_low &&
         x.level_high == y.level_high && x.memory_code == y.memory_code &&
         x.clock_source == y.clock_source && x.period_us == y.period_us &&
         x.ext_freq_hz == y.ext_freq_hz && x.ext_divider == y.ext_divider &&
         x.scan_interval_us == y.scan_interval_us && x.transfer_code == y.transfer_code &&
         x.event_mask == y.event_mask && x.ring == y.ring;
}

class InverseTest : public ::testing::TestWithParam<InverseCase> {};

TEST_P(InverseTest, SettingsComeBackAsSent) {
  Settings s;
  GetParam().change(s);
  ASSERT_TRUE(qxa::Check(s).empty()) << qxa::Check(s).front().setting;
  Settings expected = s;
  if (GetParam().sent) GetParam().sent(expected);
  EXPECT_TRUE(SameSettings(qxa::SettingsOf(qxa::ArgumentsOf(s)), expected));
}

TEST_P(InverseTest, ArgumentsComeBackAsGiven) {
  Settings s;
  GetParam().change(s);
  const qxa::ExportArguments a = qxa::ArgumentsOf(s);
  EXPECT_TRUE(SameArguments(qxa::ArgumentsOf(qxa::SettingsOf(a)), a));
}

INSTANTIATE_TEST_SUITE_P(Table, InverseTest, ::testing::ValuesIn(kInverseCases));

// Arguments a front end fills in itself: a period in another unit, a scan divider, the
// memory and event masks of the boards it sends to only, a pair of trigger source and type
// that is no kind.
TEST(SettingsOfTest, ArgumentsAFrontEndFillsIn) {
  qxa::ExportArguments a = qxa::ArgumentsOf(Settings{});
  a.time_unit = 3;
  a.clk_period = 1;  // ms
  a.scan_mode = 1;   // a divider of the 20 MHz base: 80 counts are 4 µs
  a.scan_value = 80;
  a.trg_mode = 1;
  a.trg_source = 1;
  a.trg_type = 0;  // fall
  a.memory = {};
  a.memory[2] = 3;
  a.event_mask = {};
  a.event_mask[2] = QX_EVENT_MASK_DEFAULT_OTHER;
  a.event_mask[5] = QX_EVENT_MASK_DEFAULT_OTHER;
  Settings s = qxa::SettingsOf(a, {2, 5});
  EXPECT_EQ(s.period_us, 3000);
  EXPECT_EQ(s.scan_interval_us, 4);
  EXPECT_EQ(s.trigger, 4);
  EXPECT_EQ(s.memory_code, 3);
  EXPECT_EQ(s.event_mask, -1);
  // Board 0 is no longer among them: its default is not what board 2 gets.
  EXPECT_EQ(qxa::SettingsOf(a, {0, 2}).event_mask, 0);
  EXPECT_EQ(qxa::SettingsOf(a, {}).memory_code, 0);
  a.clk_period = 0;  // s
  a.clk_source = 1;
  a.scan_value = 82;  // 16.384 counts a microsecond: 5 µs, rounded up
  a.trg_type = 9;     // no kind
  a.trg_mode = 0;
  s = qxa::SettingsOf(a, {2});
  EXPECT_EQ(s.period_us, 3000000);
  EXPECT_EQ(s.scan_interval_us, 5);
  EXPECT_EQ(s.trigger, 0);
  EXPECT_EQ(s.memory_code, 0);
}

// ---- The send, against simulated boards.

struct Seen {
  qxa::StepPhase phase;
  std::string call;
  int board;
  int32_t code;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << (s.phase == qxa::StepPhase::kBefore ? "before " : "after ") << s.call << " board "
      << s.board << " code " << s.code;
}

class SendTest : public qxtest::BoardTest {
 protected:
  // Opens and starts two simulated boards afresh, with empty request logs.
  void Fresh() {
    Quenlix_Stop_Driver();
    Quenlix_Close_Driver();
    QxSim_Reset();
    OpenAndStart("sim:0/paced=0,sim:1/paced=0");
    QxSim_LogClear(0);
    QxSim_LogClear(1);
  }

  // Both boards' logs: request, value and index of every transfer, board by board.
  static std::vector<std::vector<int>> Logs() {
    std::vector<std::vector<int>> logs(2);
    for (int bus = 0; bus < 2; ++bus) {
      for (const auto& t : qxtest::Log(bus)) {
        logs[bus].insert(logs[bus].end(), {t.request, t.value, t.index});
      }
    }
    return logs;
  }

  // Sends the defaults, recording what the observer sees; `answer` says whether to go on.
  bool Send(const std::function<bool(const Seen&)>& answer, qxa::Failure* failure,
            qxa::ExportArguments* args = nullptr) {
    qxa::ExportArguments defaults = qxa::ArgumentsOf(Settings{});
    if (args == nullptr) args = &defaults;
    last_which_ = -1;
    return qxa::SendSettings(
        {0, 1}, args,
        [&](qxa::StepPhase phase, const qxa::SendStep& step) {
          // Each step says which call of the send it is, and the calls come in their order.
          EXPECT_STREQ(qxa::SendCallName(step.which), step.call);
          EXPECT_GE(static_cast<int>(step.which), last_which_) << step.call;
          last_which_ = static_cast<int>(step.which);
          seen_.push_back(Seen{phase, step.call, step.board, step.code});
          return answer(seen_.back());
        },
        failure);
  }

  std::vector<Seen> seen_;
  int last_which_ = -1;
};

// The console's order, with the boards of the per-board steps.
const std::vector<std::pair<std::string, int>> kConsoleOrder = {
    {"Quenlix_Set_Trigger", -1}, {"Quenlix_Set_SampCh", 0},        {"Quenlix_Set_SampCh", 1},
    {"Quenlix_Set_Clock", -1},   {"Quenlix_Set_ScanSpeed", -1},    {"Quenlix_Set_InpMode", 0},
    {"Quenlix_Set_InpMode", 1},  {"Quenlix_Set_TransferSize", -1}, {"Quenlix_Set_Memory", 0},
    {"Quenlix_Set_Memory", 1},   {"Quenlix_Set_SampLoop", -1},     {"Quenlix_Plus_Message", 0},
    {"Quenlix_Plus_Message", 1}, {"Quenlix_Set_ServiceReq_Pol", 0}};

TEST_F(SendTest, TheObserverSeesEveryStepInTheConsolesOrderAndTheBoardsGetWhatApplySends) {
  Fresh();
  qxa::Failure failure;
  ASSERT_TRUE(Send([](const Seen&) { return true; }, &failure));
  std::vector<Seen> expected;
  for (const auto& [call, board] : kConsoleOrder) {
    expected.push_back(Seen{qxa::StepPhase::kBefore, call, board, 0});
    expected.push_back(Seen{qxa::StepPhase::kAfter, call, board, 0});
  }
  EXPECT_EQ(seen_, expected);
  const auto observed = Logs();
  EXPECT_EQ(qxtest::CountRequests(0, qx::protocol::kRequestServicePolarity), 1);

  Fresh();
  ASSERT_TRUE(qxa::ApplySettings({0, 1}, Settings{}, &failure)) << failure.Describe();
  EXPECT_EQ(Logs(), observed);
  ASSERT_FALSE(observed[1].empty());
}

TEST_F(SendTest, AStepRefusedBeforeItsCallEndsTheSendWithNothingMoreSent) {
  for (size_t stop = 0; stop < kConsoleOrder.size(); ++stop) {
    SCOPED_TRACE(kConsoleOrder[stop].first + " board " +
                 std::to_string(kConsoleOrder[stop].second));
    Fresh();
    seen_.clear();
    std::vector<std::vector<int>> at_stop;
    qxa::Failure failure{"untouched", 7, 7, {}};
    const bool sent = Send(
        [&](const Seen& s) {
          if (s.phase != qxa::StepPhase::kBefore || seen_.size() != 2 * stop + 1) return true;
          at_stop = Logs();
          return false;
        },
        &failure);
    EXPECT_FALSE(sent);
    EXPECT_EQ(failure.step, "untouched");
    ASSERT_EQ(seen_.size(), 2 * stop + 1);
    EXPECT_EQ(seen_.back().call, kConsoleOrder[stop].first);
    EXPECT_EQ(Logs(), at_stop);
  }
}

TEST_F(SendTest, AStepRefusedAfterItsCallEndsTheSend) {
  Fresh();
  qxa::Failure failure{"untouched", 7, 7, {}};
  EXPECT_FALSE(Send(
      [](const Seen& s) {
        return !(s.phase == qxa::StepPhase::kAfter && s.call == "Quenlix_Set_Clock");
      },
      &failure));
  EXPECT_EQ(failure.step, "untouched");
  EXPECT_EQ(seen_.back(), (Seen{qxa::StepPhase::kAfter, "Quenlix_Set_Clock", -1, 0}));
  EXPECT_EQ(qxtest::CountRequests(0, qx::protocol::kRequestClock), 1);
  EXPECT_EQ(qxtest::CountRequests(0, qx::protocol::kRequestScanClock), 0);
}

TEST_F(SendTest, EachFieldIsReadAtItsStep) {
  // The console computes some arguments between steps: what "before" writes is what is sent.
  Fresh();
  qxa::ExportArguments args = qxa::ArgumentsOf(Settings{});
  qxa::Failure failure;
  ASSERT_TRUE(Send(
      [&](const Seen& s) {
        if (s.phase == qxa::StepPhase::kBefore && s.call == "Quenlix_Set_Memory") {
          args.memory[s.board] = 3 + s.board;
        }
        if (s.phase == qxa::StepPhase::kBefore && s.call == "Quenlix_Set_ScanSpeed") {
          args.scan_value = 5;
        }
        return true;
      },
      &failure, &args));
  for (int bus = 0; bus < 2; ++bus) {
    std::vector<int> memory;
    for (const auto& t : qxtest::Log(bus)) {
      if (t.request == qx::protocol::kRequestMemory) memory.push_back(t.value & 7);
    }
    EXPECT_EQ(memory, std::vector<int>{3 + bus}) << "board " << bus;
  }
  std::vector<int> scan_dividers;
  for (const auto& t : qxtest::Log(0)) {
    if (t.request == qx::protocol::kRequestScanClock) scan_dividers.push_back(t.value);
  }
  EXPECT_EQ(scan_dividers, std::vector<int>{5 * 20});  // 20 MHz counts of 5 us
}

TEST_F(SendTest, ALibraryFailureNamesStepBoardAndCodeAndSendsNoMore) {
  Fresh();
  qxa::ExportArguments args = qxa::ArgumentsOf(Settings{});
  args.transfer_code = 14;
  qxa::Failure failure;
  EXPECT_FALSE(Send([](const Seen&) { return true; }, &failure, &args));
  EXPECT_EQ(failure.step, "Quenlix_Set_TransferSize");
  EXPECT_EQ(failure.board, -1);
  EXPECT_EQ(failure.code, QX_E_TRANSFER_SIZE);
  EXPECT_EQ(seen_.back(),
            (Seen{qxa::StepPhase::kAfter, "Quenlix_Set_TransferSize", -1, QX_E_TRANSFER_SIZE}));
  EXPECT_EQ(qxtest::CountRequests(0, qx::protocol::kRequestMemory), 0);
}

TEST_F(SendTest, WithoutTheTriggerTheDeferredCountIsNoFailure) {
  // The console skips the trigger while board 0 is not open; the scan lists then wait for it.
  Fresh();
  qxa::ExportArguments args = qxa::ArgumentsOf(Settings{});
  args.send_trigger = false;
  args.event_mask.fill(0);
  qxa::Failure failure;
  EXPECT_TRUE(Send([](const Seen&) { return true; }, &failure, &args)) << failure.Describe();
  EXPECT_EQ(seen_.front(), (Seen{qxa::StepPhase::kBefore, "Quenlix_Set_SampCh", 0, 0}));
  EXPECT_EQ(seen_[1], (Seen{qxa::StepPhase::kAfter, "Quenlix_Set_SampCh", 0, QX_E_COUNT_DEFERRED}));
  EXPECT_EQ(seen_.back().call, std::string("Quenlix_Plus_Message"));  // no service request
  EXPECT_EQ(qxtest::CountRequests(0, qx::protocol::kRequestTrigger), 0);
  EXPECT_EQ(qxtest::CountRequests(0, qx::protocol::kRequestChannelCount), 0);
  EXPECT_EQ(qxtest::CountRequests(1, qx::protocol::kRequestMemory), 1);
}

}  // namespace
