// Text read into settings: times, scan lists, ranges and names, for every front end.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>

#include "quenlix_settings.h"

namespace qxa {

namespace {

// Succeeds only if the whole text is one finite number, and leaves *value alone otherwise.
// from_chars ignores the locale, so the decimal sign is always a point, and it skips no leading
// spaces, which callers trim.
bool ParseFinite(std::string_view text, double* value) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops quietly at the first character it cannot use, so the end is compared to
  // refuse "1.5x". It also reads "inf" and "nan", which isfinite turns away.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    return false;
  }
  *value = v;
  return true;
}

// Takes off spaces only, not tabs. The result is a view into the caller's text and lives no longer
// than it.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Always returns false, so that a parser can set its message and leave in one statement.
bool Refuse(std::string* error, std::string words) {
  *error = std::move(words);
  return false;
}

}  // namespace

// Reads a decimal or 0x number within lo and hi, both included. Overflow, spaces, a leading plus
// and trailing characters all make it fail, with *value untouched. A leading zero does not mean
// octal: "010" is 10.
bool ParseWhole(std::string_view text, int64_t lo, int64_t hi, int64_t* value) {
  int base = 10;
  // from_chars does not take the prefix itself, so it is cut off here: "0x1F" is read as "1F" and
  // gives 31. A bare "0x" is too short for this branch and fails as a decimal at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) {
    return false;
  }
  *value = v;
  return true;
}

namespace {

// A number and the unit after it ("1.5ms" gives 1.5 and "ms"), spaces around either taken.
// False when the part before the unit is no finite number.
bool SplitUnit(std::string_view text, double* value, std::string_view* unit) {
  text = Trimmed(text);
  size_t end = text.size();
  // Walks back from the end over letters and over bytes from 0x80 up, which covers the two UTF-8
  // bytes of the micro sign. The cast is needed because isalpha is undefined for negative char
  // values. "1e3" ends in a digit, so its e stays in the number.
  while (end > 0 && (std::isalpha(static_cast<unsigned char>(text[end - 1])) ||
                     static_cast<unsigned char>(text[end - 1]) >= 0x80)) {
    --end;
  }
  *unit = text.substr(end);
  return ParseFinite(Trimmed(text.substr(0, end)), value);
}

// A unit's name and the factor that takes a number to the base unit. A scale must not be 0, since
// ScaleOf returns 0 for an unknown unit.
struct Unit {
  const char* name;
  double scale;
};

// Times in seconds, rates in hertz.
constexpr Unit kTimeUnits[] = {{"us", 1e-6}, {"\xC2\xB5s", 1e-6}, {"ms", 1e-3},
                               {"s", 1},     {"min", 60},         {"h", 3600}};
constexpr Unit kRateUnits[] = {{"Hz", 1},  {"kHz", 1e3}, {"MHz", 1e6},
                               {"k", 1e3}, {"M", 1e6},   {"", 1}};

// The scale of `unit` in `units`, or 0.
template <size_t N>
double ScaleOf(const Unit (&units)[N], std::string_view unit) {
  for (const Unit& u : units) {
    // Case counts: "MHz" is found and "mhz" is not.
    if (unit == u.name) return u.scale;
  }
  return 0;
}

// Microseconds as the shortest text: "100us", "1.5ms" stays "1500us".
std::string MicrosText(double us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6gus", us);
  return text;
}

std::string Quoted(std::string_view text) {
  std::string quoted(1, '\'');
  quoted.append(text).push_back('\'');
  return quoted;
}

// Whole microseconds above 0 of at most INT32_MAX, or the words why not.
bool WholeMicros(double us, std::string_view text, int64_t* micros, std::string* error) {
  if (us <= 0) return Refuse(error, "expected a time above 0, got " + Quoted(text));
  if (us > INT32_MAX) return Refuse(error, "expected at most 2147483647us, got " + Quoted(text));
  // 1.5ms arrives as about 1500 and passes, while 1.5us lies 0.5 from the nearest whole number and
  // is refused. The test for whole < 1 is still needed, as 0.0005us is within the slack of 0. The
  // upper limit tested before this keeps the cast in range.
  const double whole = std::round(us);
  // A nanosecond of slack takes the rounding of decimal seconds in binary, not a fraction
  // of a microsecond given on purpose.
  if (std::fabs(us - whole) > 1e-3 || whole < 1) {
    return Refuse(error, "expected a whole number of microseconds, got " + Quoted(text));
  }
  *micros = static_cast<int64_t>(whole);
  return true;
}

}  // namespace

// Takes a time in us, ms or s, or a rate, and gives whole microseconds from 1 to INT32_MAX.
bool ParsePeriod(std::string_view text, int64_t* micros, std::string* error) {
  double v = 0;
  std::string_view unit;
  if (!SplitUnit(text, &v, &unit)) {
    return Refuse(error, "expected a time such as 64us, 1ms or 0.5s, got " + Quoted(text));
  }
  const double seconds = ScaleOf(kTimeUnits, unit);
  // The limit of 1 leaves out minutes and hours, which share the table with ParseDuration and
  // ParseHistory; they fall through to the last refusal.
  if (seconds != 0 && seconds <= 1) return WholeMicros(v * seconds * 1e6, text, micros, error);
  // A bare number is refused with a guess at its unit: 0.5 asks about 500000us and 64 about 64us.
  if (unit.empty()) {
    // Below 1 it is most likely seconds; a whole number most likely microseconds.
    const std::string n(Trimmed(text));
    const std::string meant = v > 0 && v < 1 ? MicrosText(v * 1e6) : MicrosText(v);
    return Refuse(error, n + " needs a unit: did you mean " + meant + "? (e.g. 64us, 1ms or 0.5s)");
  }
  if (ScaleOf(kRateUnits, unit) != 0) return ParseRate(text, micros, error);
  return Refuse(error, "expected a time such as 64us, 1ms or 0.5s, got " + Quoted(text));
}

bool ParseRate(std::string_view text, int64_t* micros, std::string* error) {
  double v = 0;
  std::string_view unit;
  const bool number = SplitUnit(text, &v, &unit);
  // A scale of 0 stands for both no number and no rate unit; the branch below tells them apart, to
  // point out a time given as a rate.
  const double hz_scale = number ? ScaleOf(kRateUnits, unit) : 0;
  if (hz_scale == 0) {
    if (number && ScaleOf(kTimeUnits, unit) != 0) {
      return Refuse(error, "expected a rate such as 10kHz, got the time " + Quoted(text) +
                               " (a period goes to --period)");
    }
    return Refuse(error, "expected a rate such as 10kHz, 500Hz or 1MHz, got " + Quoted(text));
  }
  const double hz = v * hz_scale;
  if (hz <= 0) return Refuse(error, "expected a rate above 0 Hz, got " + Quoted(text));
  const double us = 1e6 / hz;
  const double whole = std::round(us);
  // The slack grows with the period, so a rate with rounded digits still passes. 3kHz has a period
  // of 333.333us and is refused with the hint 3003.003Hz (333us), and that hint reads back as 333.
  if (std::fabs(us - whole) > 1e-6 * std::max(1.0, us) || whole < 1 || whole > INT32_MAX) {
    // The clamp keeps the hint usable at the ends: 3MHz rounds to a period of 0, which would be
    // divided by, and becomes 1us instead.
    const double near = std::clamp(whole, 1.0, static_cast<double>(INT32_MAX));
    char hint[96];
    std::snprintf(hint, sizeof hint, "; the nearest is %.9gHz (%.0fus)", 1e6 / near, near);
    return Refuse(error,
                  "expected a rate whose period is whole microseconds, got " + Quoted(text) + hint);
  }
  *micros = static_cast<int64_t>(whole);
  return true;
}

bool ParseDuration(std::string_view text, double* seconds, std::string* error) {
  double v = 0;
  std::string_view unit;
  // Unlike a period, a duration may be bare seconds, minutes or hours, and is neither rounded nor
  // capped: "2min" gives 120.
  const double scale =
      SplitUnit(text, &v, &unit) ? (unit.empty() ? 1 : ScaleOf(kTimeUnits, unit)) : 0;
  if (scale == 0) {
    return Refuse(
        error, "expected a duration such as 30s, 2min, 500ms or bare seconds, got " + Quoted(text));
  }
  if (v <= 0) return Refuse(error, "expected a duration above 0, got " + Quoted(text));
  *seconds = v * scale;
  return true;
}

// Gives either a code, with volts set to NaN, or volts, with *code left untouched, so callers test
// the volts for NaN before using the code. The limits 0-255 are not tested here.
bool ParseLevel(std::string_view text, int* code, double* volts, std::string* error) {
  int64_t whole = 0;
  if (ParseWhole(Trimmed(text), INT32_MIN, INT32_MAX, &whole)) {
    *code = static_cast<int>(whole);
    *volts = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  constexpr Unit kVoltUnits[] = {{"V", 1}, {"mV", 1e-3}, {"uV", 1e-6}, {"\xC2\xB5V", 1e-6}};
  double v = 0;
  std::string_view unit;
  const bool number = SplitUnit(text, &v, &unit);
  const double scale = number ? ScaleOf(kVoltUnits, unit) : 0;
  if (scale == 0) {
    std::string hint;
    // A whole number was already taken as a code, so this hint meets numbers such as 0.5, and asks
    // about "0.5V".
    if (number && unit.empty()) hint = " (did you mean " + std::string(Trimmed(text)) + "V?)";
    return Refuse(error,
                  "expected a level code 0-255 or volts with their unit such as 0.5V or "
                  "-200mV, got " +
                      Quoted(text) + hint);
  }
  *volts = v * scale;
  return true;
}

// Fills one result and sets the other to 0, so 0 in both means no history; "10ms" gives 10000
// microseconds and 0 scans.
bool ParseHistory(std::string_view text, int64_t* scans, int64_t* micros, std::string* error) {
  int64_t whole = 0;
  if (ParseWhole(Trimmed(text), 0, INT64_MAX, &whole)) {
    *scans = whole;
    *micros = 0;
    return true;
  }
  double v = 0;
  std::string_view unit;
  const bool number = SplitUnit(text, &v, &unit);
  if (number && ScaleOf(kTimeUnits, unit) != 0) {
    int64_t us = 0;
    // Hours and minutes are known here, but WholeMicros still caps the time: 1h is 3600000000us,
    // above 2147483647, and is refused.
    if (!WholeMicros(v * ScaleOf(kTimeUnits, unit) * 1e6, text, &us, error)) return false;
    *micros = us;
    *scans = 0;
    return true;
  }
  std::string hint;
  if (number && unit.empty()) hint = " (did you mean " + std::string(Trimmed(text)) + "s?)";
  return Refuse(error,
                "expected a scan count 0 or more or a time with its unit such as 10ms, "
                "got " +
                    Quoted(text) + hint);
}

// Reads items parted by commas, each a channel or an ascending span, and keeps their order and any
// repeats. *channels is replaced only when the whole text is good. Spaces are not trimmed, so they
// are refused.
bool ParseChannels(std::string_view text, std::vector<int>* channels, std::string* error) {
  const std::string expected =
      "expected 1 to 16 channels 0-15 in scan order, e.g. 0-3,8, got '" + std::string(text) + "'";
  std::vector<int> list;
  std::string_view rest = text;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    // The search starts at the second character, so the minus of "-1" stays with the number and
    // ParseWhole refuses it as below 0. An empty item, as in "0,,3" or after a last comma, fails
    // there too.
    const size_t dash = item.find('-', 1);
    int64_t a = 0, b = 0;
    if (dash == std::string_view::npos) {
      if (!ParseWhole(item, 0, 15, &a)) return Refuse(error, expected);
      b = a;
    } else if (!ParseWhole(item.substr(0, dash), 0, 15, &a) ||
               !ParseWhole(item.substr(dash + 1), 0, 15, &b) || b < a) {
      return Refuse(error, expected);
    }
    for (int64_t v = a; v <= b; ++v) list.push_back(static_cast<int>(v));
    // Tested after each item, so a long text cannot grow the list far past 16; "0-15,0" stops here
    // with 17.
    if (list.size() > 16) return Refuse(error, expected);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  *channels = std::move(list);
  return true;
}

bool ParseRange(std::string_view text, int* code, std::string* error) {
  int64_t whole = 0;
  if (ParseWhole(text, 0, 3, &whole)) {
    *code = static_cast<int>(whole);
    return true;
  }
  double volts = 0;
  // The point is required, so a whole number outside 0-3 is not tried as volts.
  if (text.find('.') != std::string_view::npos && ParseFinite(text, &volts)) {
    for (int r = 0; r < 4; ++r) {
      // Compared exactly, with no nearest range chosen: 5.12 and 5.120 read as the same number,
      // but 5.1 matches nothing.
      if (volts == kRangeVolts[r]) {
        *code = r;
        return true;
      }
    }
  }
  return Refuse(error, "expected a range code 0-3 or its volts 10.24, 5.12, 2.56 or 1.28, got '" +
                           std::string(text) + "'");
}

// This and the three functions below use the row without a null test, so their keys must stay in
// kSettingRows. They give the code, or -1 for unknown text.
int TriggerIndex(std::string_view text) {
  return NameIndex(*FindSetting("trigger"), text);
}

int ClockIndex(std::string_view text) {
  return NameIndex(*FindSetting("clock_source"), text);
}

// This row and the code row carry old names as well, so InputIndex and CodeIndex take those too.
int InputIndex(std::string_view text) {
  return NameIndex(*FindSetting("input_mode"), text);
}

int CodeIndex(std::string_view text) {
  return NameIndex(*FindSetting("code"), text);
}

}  // namespace qxa
