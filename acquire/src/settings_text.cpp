// Text read into settings: times, scan lists, ranges and names, for every front end.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

#include "quenlix_settings.h"

namespace qxa {

namespace {

bool ParseFinite(std::string_view text, double* value) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    return false;
  }
  *value = v;
  return true;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

bool Refuse(std::string* error, std::string words) {
  *error = std::move(words);
  return false;
}

}  // namespace

bool ParseWhole(std::string_view text, int64_t lo, int64_t hi, int64_t* value) {
  int base = 10;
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

bool ParsePeriod(std::string_view text, int64_t* micros, std::string* error) {
  struct Unit {
    const char* suffix;
    double micros;
  };
  // "ms" and "µs" before "s", which ends them too.
  constexpr Unit kUnits[] = {{"us", 1}, {"\xC2\xB5s", 1}, {"ms", 1e3}, {"s", 1e6}};
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on a literal + std::string.
  std::string quoted(1, '\'');
  quoted.append(text).push_back('\'');
  std::string_view number = Trimmed(text);
  double scale = 0;
  for (const Unit& unit : kUnits) {
    if (number.ends_with(unit.suffix)) {
      number.remove_suffix(std::string_view(unit.suffix).size());
      scale = unit.micros;
      break;
    }
  }
  number = Trimmed(number);
  double v = 0;
  if (!ParseFinite(number, &v)) {
    return Refuse(error, "expected a time such as 64us, 1ms or 0.5s, got " + quoted);
  }
  if (scale == 0) {
    const std::string n(number);
    return Refuse(error, n + " needs a unit: " + n + "us, 1ms or 0.5s");
  }
  const double us = v * scale;
  if (us <= 0) return Refuse(error, "expected a time above 0, got " + quoted);
  if (us > INT32_MAX) return Refuse(error, "expected at most 2147483647us, got " + quoted);
  const double whole = std::round(us);
  // A nanosecond of slack takes the rounding of decimal seconds in binary, not a fraction
  // of a microsecond given on purpose.
  if (std::fabs(us - whole) > 1e-3 || whole < 1) {
    return Refuse(error, "expected a whole number of microseconds, got " + quoted);
  }
  *micros = static_cast<int64_t>(whole);
  return true;
}

bool ParseChannels(std::string_view text, std::vector<int>* channels, std::string* error) {
  const std::string expected =
      "expected 1 to 16 channels 0-15 in scan order, e.g. 0-3,8, got '" + std::string(text) + "'";
  std::vector<int> list;
  std::string_view rest = text;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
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
  if (text.find('.') != std::string_view::npos && ParseFinite(text, &volts)) {
    for (int r = 0; r < 4; ++r) {
      if (volts == kRangeVolts[r]) {
        *code = r;
        return true;
      }
    }
  }
  return Refuse(error, "expected a range code 0-3 or its volts 10.24, 5.12, 2.56 or 1.28, got '" +
                           std::string(text) + "'");
}

int TriggerIndex(std::string_view text) {
  return NameIndex(*FindSetting("trigger"), text);
}

int ClockIndex(std::string_view text) {
  return NameIndex(*FindSetting("clock_source"), text);
}

int InputIndex(std::string_view text) {
  return NameIndex(*FindSetting("input_mode"), text);
}

int CodeIndex(std::string_view text) {
  return NameIndex(*FindSetting("code"), text);
}

}  // namespace qxa
