// What may be sent to the boards: every rule of the settings, for every front end.
#include <algorithm>
#include <climits>

#include "quenlix.h"
#include "quenlix_settings.h"

namespace qxa {

namespace {

struct SettingName {
  const char* setting;
  const char* option;
};
// OptionName searches this table; a setting missing here appears under its plain name in both
// texts.
constexpr SettingName kSettingNames[] = {
    {"channels", "--channels"},
    {"range", "--range"},
    {"input_mode", "--input"},
    {"code", "--code"},
    {"trigger", "--trigger"},
    {"level_low", "--level-low"},
    {"level_high", "--level-high"},
    {"pre_memory", "--pre-memory"},
    {"clock", "--clock"},
    {"period", "--period"},
    {"ext_freq", "--ext-freq"},
    {"ext_divider", "--ext-divider"},
    {"scan_interval", "--scan-interval"},
    {"transfer_size", "--transfer-size"},
    {"event_mask", "--event-mask"},
    {"ring", "--ring"},
};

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

// Repeated channels pass. CheckClock relies on this test before it divides by the channel count.
bool ChannelsValid(const Settings& s) {
  return Within(static_cast<int64_t>(s.channels.size()), 1, 16) &&
         std::all_of(s.channels.begin(), s.channels.end(), [](int c) { return Within(c, 0, 15); });
}

void CheckInputs(const Settings& s, std::vector<Problem>* out) {
  if (!ChannelsValid(s)) {
    // A bad list gets this one problem; the differential limit is tested only on a list that
    // passed.
    Add(out, "channels", "must be 1 to 16 channel numbers 0-15");
  } else if (s.input_mode == 1 &&
             std::any_of(s.channels.begin(), s.channels.end(), [](int c) { return c > 7; })) {
    Add(out, "channels", "must name channels 0-7 only with differential input");
  }
  if (!Within(s.range, 0, 3)) Add(out, "range", "must be 10.24, 5.12, 2.56 or 1.28 V (codes 0-3)");
  if (!Within(s.input_mode, 0, 1)) Add(out, "input_mode", "must be single or diff (0 or 1)");
  if (!Within(s.ad_code, 0, 1)) Add(out, "code", "must be binary or twos (0 or 1)");
}

void CheckTrigger(const Settings& s, std::vector<Problem>* out) {
  // Guards the indexing of kTriggerKinds below: an unknown trigger is reported once, and the rules
  // that depend on its kind are skipped or fall back.
  const bool known = Within(s.trigger, 0, 10);
  if (!known) {
    Add(out, "trigger",
        "must be soft, level+, level-, rise, fall, out-range, in-range, dual+, dual-, ext-rise "
        "or ext-fall (0-10)");
  }
  const bool low_valid = Within(s.level_low, 0, 255);
  const bool high_valid = Within(s.level_high, 0, 255);
  if (!low_valid) Add(out, "level_low", "must be a level 0-255");
  // Levels are compared only when both are in range, so a bad level is not reported a second time.
  if (low_valid && high_valid) {
    // The library refuses levels that do not rise, and the window triggers need a level
    // between them.
    const int type = known ? kTriggerKinds[s.trigger].type : -1;
    // An unknown trigger has type -1 and so a gap of 1. Levels 100 and 101 differ by 1, which is
    // enough for that gap but not for types 4 and 5, which need 102.
    const int gap = type == 4 || type == 5 ? 2 : 1;
    if (s.level_high - s.level_low < gap) {
      Add(out, "level_low", "must be below {level_high} (by 2 for the range triggers)");
    }
  }
  if (!high_valid) Add(out, "level_high", "must be a level 0-255");
  if (!Within(s.memory_code, 0, 7)) {
    Add(out, "pre_memory", "must be a memory code 0-7 (x 1,048,576 words)");
  } else if (s.memory_code != 0 && known && kTriggerKinds[s.trigger].source == 0) {
    Add(out, "pre_memory", "needs a trigger other than soft: a software trigger has no history");
  }
}

void CheckClock(const Settings& s, std::vector<Problem>* out) {
  const bool known = Within(s.clock_source, 0, 3);
  if (!known) Add(out, "clock", "must be int20, int16, ext-fall or ext-rise (0-3)");
  // With an unknown clock both flags are false, so rules tied to one kind of clock stay silent and
  // kLongestPeriodUs is indexed by 0 or 1 only.
  const bool internal = known && s.clock_source < 2;
  const bool external = known && !internal;
  // A period of 0 passes this range test. An internal clock then refuses it below as too short,
  // while for an external clock without a divider EffectivePeriodSeconds derives the period from
  // the frequency.
  if (!Within(s.period_us, 0, INT32_MAX)) {
    Add(out, "period", "must be 1us to 2147483647us");
  } else if (internal && ChannelsValid(s) &&
             Within(s.scan_interval_us, kShortestScanIntervalUs, kLongestScanIntervalUs)) {
    const auto channels = static_cast<int64_t>(s.channels.size());
    // The board counts whole microseconds per channel.
    const int64_t counted = channels * (s.period_us / channels);
    // Each channel needs a full scan interval: 4 channels at 4 us need 16 us, so 15 is refused.
    if (s.period_us < channels * s.scan_interval_us) {
      Add(out, "period",
          "is shorter than " + std::to_string(channels) + " channels x the " +
              std::to_string(s.scan_interval_us) + " us scan interval");
    } else if (counted > kLongestPeriodUs[s.clock_source]) {
      // The limit applies to the counted period: a request slightly over it passes if rounding
      // down to whole microseconds per channel brings it within.
      Add(out, "period",
          std::string("is longer than the ") + kClockNames[s.clock_source] + " clock counts (" +
              std::to_string(kLongestPeriodUs[s.clock_source]) + "us)");
    }
  }
  if (!Within(s.ext_freq_hz, 0, INT32_MAX)) {
    Add(out, "ext_freq", "must be 0 to 2147483647 Hz");
  } else if (external && s.ext_freq_hz == 0) {
    Add(out, "ext_freq", "is required with an external clock");
  }
  if (!Within(s.ext_divider, 0, INT32_MAX)) {
    Add(out, "ext_divider", "must be 0 to 2147483647");
  } else if (internal && s.ext_divider != 0) {
    Add(out, "ext_divider", "needs an external clock (ext-fall or ext-rise)");
  }
  if (!Within(s.scan_interval_us, kShortestScanIntervalUs, kLongestScanIntervalUs)) {
    Add(out, "scan_interval", "must be 4us to 3276us");
  }
}

}  // namespace

// Returns null for a name that is not in the table; Add and OptionLine then use the name itself.
const char* OptionName(std::string_view setting) {
  for (const SettingName& n : kSettingNames) {
    if (setting == n.setting) return n.option;
  }
  return nullptr;
}

std::string OptionLine(const Problem& problem) {
  const char* option = OptionName(problem.setting);
  return std::string(option != nullptr ? option : problem.setting) + " " + problem.option_text;
}

// Runs every group of rules instead of stopping at the first problem, so a caller can show them
// all. An empty result means that the settings passed.
std::vector<Problem> Check(const Settings& s) {
  std::vector<Problem> problems;
  CheckInputs(s, &problems);
  CheckTrigger(s, &problems);
  CheckClock(s, &problems);
  // The code is an exponent: 0 is 1 scan, 13 is 8192.
  if (!Within(s.transfer_code, 0, 13)) {
    Add(&problems, "transfer_size", "must be a transfer size code 0-13 (2^code scans)");
  }
  if (!Within(s.event_mask, -1, QX_EVENT_MASK_ALL)) {
    Add(&problems, "event_mask", "must be a mask 0-0x1F");
  }
  // A ring stream reads no pre-trigger history: the history is read when a single run ends.
  if (s.ring && s.memory_code != 0) Add(&problems, "ring", "cannot be combined with {pre_memory}");
  return problems;
}

}  // namespace qxa
