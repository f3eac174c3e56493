// What may be sent to the boards: every rule of the settings, for every front end.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>

#include "quenlix.h"
#include "quenlix_run.h"
#include "quenlix_settings.h"

namespace qxa {

namespace {

// "must be" and the limits of the setting `key` in its row's words.
std::string Outside(const char* key) {
  return "must be " + DomainText(*FindSetting(key));
}

// Adds a problem of `setting`. A setting named in `text` as {name} is spelled as each front
// end spells it.
void Add(std::vector<Problem>* problems, const char* setting, std::string_view text) {
  // Both spellings are built in one pass: "below {level_high}" becomes "below level_high" in text
  // and "below --level-high" in option_text.
  Problem p{setting, {}, {}};
  while (!text.empty()) {
    const size_t open = text.find('{');
    const size_t close = text.find('}', open);
    // An unpaired brace ends the substitution, and the rest is copied as it stands.
    if (open == std::string_view::npos || close == std::string_view::npos) {
      p.text += text;
      p.option_text += text;
      break;
    }
    const std::string_view before = text.substr(0, open);
    const std::string name(text.substr(open + 1, close - open - 1));
    const char* option = OptionName(name);
    p.text += before;
    p.text += name;
    p.option_text += before;
    p.option_text += option != nullptr ? option : name.c_str();
    text.remove_prefix(close + 1);
  }
  problems->push_back(std::move(p));
}

// Bounds are inclusive and 64-bit, so int fields widen without loss.
bool Within(int64_t value, int64_t lo, int64_t hi) {
  return value >= lo && value <= hi;
}

// Whether `value` is within the limits of the setting `key`.
bool Fits(const char* key, int64_t value) {
  const SettingRow& row = *FindSetting(key);
  return Within(value, row.lo, row.hi);
}

bool ChannelsValid(const Settings& s) {
  return Within(static_cast<int64_t>(s.channels.size()), 1, 16) &&
         std::all_of(s.channels.begin(), s.channels.end(),
                     [](int c) { return Fits("channels", c); });
}

void CheckInputs(const Settings& s, std::vector<Problem>* out) {
  if (!ChannelsValid(s)) {
    Add(out, "channels", Outside("channels"));
  } else if (s.input_mode == 1 &&
             std::any_of(s.channels.begin(), s.channels.end(), [](int c) { return c > 7; })) {
    Add(out, "channels", "must name channels 0-7 only with differential input");
  }
  if (!Fits("range", s.range)) Add(out, "range", Outside("range"));
  if (!Fits("input_mode", s.input_mode)) Add(out, "input_mode", Outside("input_mode"));
  if (!Fits("code", s.code)) Add(out, "code", Outside("code"));
}

void CheckTrigger(const Settings& s, std::vector<Problem>* out) {
  const bool known = Fits("trigger", s.trigger);
  if (!known) {
    Add(out, "trigger", Outside("trigger"));
  }
  const bool low_valid = Fits("level_low", s.level_low);
  const bool high_valid = Fits("level_high", s.level_high);
  if (!low_valid) Add(out, "level_low", Outside("level_low"));
  if (low_valid && high_valid) {
    // The library refuses levels that do not rise, and the window triggers need a level
    // between them.
    const int type = known ? kTriggerKinds[s.trigger].type : -1;
    const int gap = type == 4 || type == 5 ? 2 : 1;
    if (s.level_high - s.level_low < gap) {
      Add(out, "level_low", "must be below {level_high} (by 2 for the range triggers)");
    }
  }
  if (!high_valid) Add(out, "level_high", Outside("level_high"));
  // The history asked for names the problem when it chose the memory.
  const char* history = s.pre_trigger_scans != 0 ? "pre_trigger" : "pre_trigger_memory_code";
  if (!Fits("pre_trigger_memory_code", s.pre_trigger_memory_code)) {
    Add(out, "pre_trigger_memory_code", Outside("pre_trigger_memory_code"));
  } else if (s.pre_trigger_memory_code != 0 && known && kTriggerKinds[s.trigger].source == 0) {
    Add(out, history, "needs a trigger other than soft: a software trigger has no history");
  }
  if (s.pre_trigger_scans < 0) Add(out, "pre_trigger", Outside("pre_trigger"));
}

void CheckClock(const Settings& s, std::vector<Problem>* out) {
  const bool known = Fits("clock_source", s.clock_source);
  if (!known) Add(out, "clock_source", Outside("clock_source"));
  const bool internal = known && s.clock_source < 2;
  const bool external = known && !internal;
  if (!Fits("period_us", s.period_us)) {
    Add(out, "period_us", Outside("period_us"));
  } else if (internal && ChannelsValid(s) && Fits("scan_interval_us", s.scan_interval_us)) {
    const auto channels = static_cast<int64_t>(s.channels.size());
    // The board counts whole microseconds per channel.
    const int64_t counted = channels * (s.period_us / channels);
    if (s.period_us < channels * s.scan_interval_us) {
      Add(out, "period_us",
          "is shorter than " + std::to_string(channels) + " channels x the " +
              std::to_string(s.scan_interval_us) + " us scan interval");
    } else if (counted > kLongestPeriodUs[s.clock_source]) {
      Add(out, "period_us",
          std::string("is longer than the ") + kClockNames[s.clock_source] + " clock counts (" +
              std::to_string(kLongestPeriodUs[s.clock_source]) + "us)");
    }
  }
  if (!Fits("external_clock_hz", s.external_clock_hz)) {
    Add(out, "external_clock_hz", Outside("external_clock_hz"));
  } else if (external && s.external_clock_hz == 0) {
    Add(out, "external_clock_hz", "is required with an external clock");
  }
  if (!Fits("external_divider", s.external_divider)) {
    Add(out, "external_divider", Outside("external_divider"));
  } else if (internal && s.external_divider != 0) {
    Add(out, "external_divider", "needs an external clock (ext-fall or ext-rise)");
  }
  if (!Fits("scan_interval_us", s.scan_interval_us)) {
    Add(out, "scan_interval_us", Outside("scan_interval_us"));
  }
}

}  // namespace

const char* OptionName(std::string_view setting) {
  const SettingRow* row = FindSetting(setting);
  return row != nullptr ? row->option : nullptr;
}

std::string OptionLine(const Problem& problem) {
  const char* option = OptionName(problem.setting);
  return std::string(option != nullptr ? option : problem.setting) + " " + problem.option_text;
}

std::vector<Problem> Check(const Settings& s) {
  std::vector<Problem> problems;
  CheckInputs(s, &problems);
  CheckTrigger(s, &problems);
  CheckClock(s, &problems);
  if (!Fits("transfer_size_code", s.transfer_size_code)) {
    Add(&problems, "transfer_size_code", Outside("transfer_size_code"));
  }
  if (!Fits("event_mask", s.event_mask)) {
    Add(&problems, "event_mask", Outside("event_mask"));
  }
  // A ring stream reads no pre-trigger history: the history is read when a single run ends.
  if (s.ring && s.pre_trigger_memory_code != 0) {
    Add(&problems, "ring",
        s.pre_trigger_scans != 0 ? "cannot be combined with {pre_trigger}"
                                 : "cannot be combined with {pre_trigger_memory_code}");
  }
  return problems;
}

double LevelStepVolts(int range) {
  return ScalingOf(range, 0).scale * 256;
}

double LevelVolts(int range, int level) {
  // Level L is the straight binary code L x 256.
  return ScalingOf(range, 0).Volts(static_cast<uint16_t>((level & 0xFF) << 8));
}

int LevelOfVolts(int range, double volts) {
  const Scaling scaling = ScalingOf(range, 0);
  // A micro-volt of slack takes the rounding of decimal volts in binary.
  if (scaling.scale == 0 || !std::isfinite(volts) ||
      std::fabs(volts) > scaling.range_volts + 1e-6) {
    return -1;
  }
  const double level = std::round(volts / LevelStepVolts(range)) + 128;
  return static_cast<int>(std::clamp(level, 0.0, 255.0));
}

int64_t ScansCovering(const Settings& s, double seconds) {
  const double period = EffectivePeriodSeconds(s);
  if (seconds <= 0 || period <= 0) return 0;
  // Slack for the rounding of decimal times in binary (2 s at 64 us is 31,250 scans, not
  // 31,251), a millionth of a scan or a part in 10^12, never whole scans of a long run.
  const double scans = seconds / period;
  // Beyond 2^62 scans the count only needs to be refused as too many: it must not wrap.
  if (!(scans < 0x1p62)) return int64_t{1} << 62;
  return static_cast<int64_t>(std::ceil(scans - std::max(1e-6, scans * 1e-12)));
}

int64_t MostHistoryScans(const Settings& s) {
  const auto channels = static_cast<int64_t>(s.channels.size());
  return channels > 0 ? FindSetting("pre_trigger_memory_code")->hi * kMemoryStepWords / channels
                      : 0;
}

namespace {

std::string VoltsText(double volts) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", volts);
  return text;
}

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g s", seconds);
  return text;
}

}  // namespace

Problem MemoryConflict(const Settings& s, int given_code) {
  std::vector<Problem> one;
  Add(&one, "pre_trigger",
      "chooses {pre_trigger_memory_code} " + std::to_string(s.pre_trigger_memory_code) +
          " for its " + std::to_string(s.pre_trigger_scans) + " scans, not " +
          std::to_string(given_code) + ": give one of the two");
  return one.front();
}

std::vector<Problem> Settle(Settings* s) {
  std::vector<Problem> problems;
  const bool range_known = Fits("range", s->range);
  const struct {
    const char* key;
    double* volts;
    int* level;
  } levels[] = {{"level_low", &s->level_low_volts, &s->level_low},
                {"level_high", &s->level_high_volts, &s->level_high}};
  for (const auto& l : levels) {
    if (std::isnan(*l.volts)) continue;
    const double volts = *l.volts;
    *l.volts = std::numeric_limits<double>::quiet_NaN();
    if (!range_known) continue;  // Check names the range
    const int level = LevelOfVolts(s->range, volts);
    if (level < 0) {
      const std::string range = VoltsText(RangeVolts(s->range));
      Add(&problems, l.key,
          "must be within the range, -" + range + " V to +" + range + " V (range " +
              std::to_string(s->range) + "; {range} sets another), got " + VoltsText(volts) + " V");
      continue;
    }
    *l.level = level;
  }
  if (s->pre_trigger_us != 0) {
    s->pre_trigger_scans = ScansCovering(*s, static_cast<double>(s->pre_trigger_us) / 1e6);
    s->pre_trigger_us = 0;
  }
  if (s->pre_trigger_scans > 0 && ChannelsValid(*s)) {
    const auto channels = static_cast<int64_t>(s->channels.size());
    const int64_t most = MostHistoryScans(*s);
    if (s->pre_trigger_scans > most) {
      const double period = EffectivePeriodSeconds(*s);
      Add(&problems, "pre_trigger",
          "asks for " + std::to_string(s->pre_trigger_scans) +
              " scans; the largest memory holds at most " + std::to_string(most) + " scans (" +
              SecondsText(static_cast<double>(most) * period) + ") at " + std::to_string(channels) +
              " channels and this period");
    } else {
      // The smallest memory code whose words hold the history.
      const int64_t words = s->pre_trigger_scans * channels;
      s->pre_trigger_memory_code =
          static_cast<int>((words + kMemoryStepWords - 1) / kMemoryStepWords);
    }
  }
  for (Problem& p : Check(*s)) {
    const bool told = std::any_of(problems.begin(), problems.end(),
                                  [&](const Problem& q) { return q.setting == p.setting; });
    if (!told) problems.push_back(std::move(p));
  }
  return problems;
}

namespace {

// Volts as the range table writes them ("5.12").
std::string RangeVoltsText(double volts) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", volts);
  return text;
}

// A derived trigger key `key` given as `given` that must be `want`, the value of the trigger
// kind `trigger`.
void TakeTriggerKey(std::vector<Problem>* problems, const char* key, int64_t given, int64_t want,
                    int trigger) {
  if (given == want) return;
  const bool known = trigger >= 0 && trigger < static_cast<int>(std::size(kTriggerKinds));
  Add(problems, key,
      std::to_string(given) + " contradicts {trigger} " +
          (known ? std::string("\"") + kTriggerKinds[trigger].name + "\" (" + key + " " +
                       std::to_string(want) + ")"
                 : std::to_string(trigger) + " (no trigger kind)"));
}

}  // namespace

namespace {

// The volts a level's derived key says against the level's own (the level a voltage given
// for it sets, when it was given so): equal to the nanovolt, as the JSON writes them.
void TakeLevelVolts(std::vector<Problem>* problems, const char* key, const char* level_key,
                    bool given, double volts, int level, double level_volts, int range) {
  if (!given || RangeVolts(range) <= 0) return;
  const int code = std::isnan(level_volts) ? level : LevelOfVolts(range, level_volts);
  if (code < 0) return;  // the voltage's own problem, said by Settle
  const double expected = LevelVolts(range, code);
  if (std::fabs(volts - expected) <= 1e-9) return;
  Add(problems, key,
      VoltsText(volts) + " contradicts {" + std::string(level_key) + "} " + std::to_string(code) +
          " (" + VoltsText(expected) + " V in the range)");
}

}  // namespace

std::vector<Problem> TakeDerived(const DerivedSettings& d, bool range_given, Settings* s) {
  std::vector<Problem> problems;
  if (d.has_range_volts) {
    int code = -1;
    for (int r = 0; r < static_cast<int>(std::size(kRangeVolts)); ++r) {
      if (kRangeVolts[r] == d.range_volts || RangeVolts(r) == d.range_volts) code = r;
    }
    if (code < 0) {
      std::string volts;
      for (size_t r = 0; r < std::size(kRangeVolts); ++r) {
        volts += (r == 0                            ? ""
                  : r + 1 == std::size(kRangeVolts) ? " or "
                                                    : ", ") +
                 RangeVoltsText(kRangeVolts[r]);
      }
      Add(&problems, "range_volts", "must be the volts of a {range}: " + volts);
    } else if (!range_given) {
      s->range = code;
    } else if (code != s->range) {
      const double volts = RangeVolts(s->range);
      Add(&problems, "range_volts",
          RangeVoltsText(d.range_volts) + " contradicts {range} " + std::to_string(s->range) +
              (volts > 0 ? " (" + RangeVoltsText(volts) + " V)" : " (no range)"));
    }
  }
  const bool known = s->trigger >= 0 && s->trigger < static_cast<int>(std::size(kTriggerKinds));
  const TriggerKind kind = known ? kTriggerKinds[s->trigger] : TriggerKind{"", -1, -1};
  if (d.has_trigger_source) {
    TakeTriggerKey(&problems, "trigger_source", d.trigger_source, kind.source, s->trigger);
  }
  if (d.has_trigger_type) {
    TakeTriggerKey(&problems, "trigger_type", d.trigger_type, kind.type, s->trigger);
  }
  TakeLevelVolts(&problems, "level_low_volts", "level_low", d.has_level_low_volts,
                 d.level_low_volts, s->level_low, s->level_low_volts, s->range);
  TakeLevelVolts(&problems, "level_high_volts", "level_high", d.has_level_high_volts,
                 d.level_high_volts, s->level_high, s->level_high_volts, s->range);
  return problems;
}

}  // namespace qxa
