// What may be sent to the boards: every rule of the settings, for every front end.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <iterator>
#include <string>

#include "quenlix.h"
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
  Problem p{setting, {}, {}};
  while (!text.empty()) {
    const size_t open = text.find('{');
    const size_t close = text.find('}', open);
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
  if (!Fits("pre_trigger_memory_code", s.pre_trigger_memory_code)) {
    Add(out, "pre_trigger_memory_code", Outside("pre_trigger_memory_code"));
  } else if (s.pre_trigger_memory_code != 0 && known && kTriggerKinds[s.trigger].source == 0) {
    Add(out, "pre_trigger_memory_code",
        "needs a trigger other than soft: a software trigger has no history");
  }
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
  if (s.ring && s.pre_trigger_memory_code != 0)
    Add(&problems, "ring", "cannot be combined with {pre_trigger_memory_code}");
  return problems;
}

namespace {

// Volts as the range table writes them ("5.12").
std::string VoltsText(double volts) {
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
                 VoltsText(kRangeVolts[r]);
      }
      Add(&problems, "range_volts", "must be the volts of a {range}: " + volts);
    } else if (!range_given) {
      s->range = code;
    } else if (code != s->range) {
      const double volts = RangeVolts(s->range);
      Add(&problems, "range_volts",
          VoltsText(d.range_volts) + " contradicts {range} " + std::to_string(s->range) +
              (volts > 0 ? " (" + VoltsText(volts) + " V)" : " (no range)"));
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
  return problems;
}

}  // namespace qxa
