// The table of settings, and what is made from it alone: the words of their limits, their
// values as text, their --help lines and the reading of one setting from text.
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

#include "quenlix.h"
#include "quenlix_settings.h"

namespace qxa {

namespace {

// Position in this array is the code: NameIndex returns the index of the name it matched and
// ParseSetting stores that number. The entries therefore follow kTriggerKinds index by index, and
// the trigger row's count of 11 and its upper limit of 10 have to change together with the length
// of this list.
constexpr const char* kTriggerNames[] = {
    kTriggerKinds[0].name, kTriggerKinds[1].name, kTriggerKinds[2].name, kTriggerKinds[3].name,
    kTriggerKinds[4].name, kTriggerKinds[5].name, kTriggerKinds[6].name, kTriggerKinds[7].name,
    kTriggerKinds[8].name, kTriggerKinds[9].name, kTriggerKinds[10].name};

// A row's accessors of the field `f` of Settings.
#define QXA_FIELD(f)                                           \
  [](const Settings& s) { return static_cast<int64_t>(s.f); }, \
      [](Settings& s, int64_t v) { s.f = static_cast<decltype(s.f)>(v); }

// Stands where a row has no unit, noun or note. It has to be a real string, not a null pointer,
// because DomainText reads the first character of noun and note and makes a string_view of unit
// without testing for null.
constexpr const char* kNone = "";

}  // namespace

// clang-format off
const SettingRow kSettingRows[kSettingCount] = {
    {"channels", "channels", "--channels", "LIST", nullptr, "Boards and inputs",
     SettingKind::kChannels, nullptr, nullptr, 0, false, 0, 15, kNone, kNone, kNone,
     "channels in scan order, e.g. 0-3,8", nullptr, nullptr},
    {"range", "range", "--range", "R", nullptr, "Boards and inputs",
     SettingKind::kRange, nullptr, nullptr, 0, false, 0, 3, kNone, kNone, kNone,
     "input range (full scale of one sign) by code or volts", QXA_FIELD(range)},
    {"input_mode", "input_mode", "--input", "MODE", nullptr, "Boards and inputs",
     SettingKind::kNames, kInputModeNames, kOldInputModeNames, 2, true, 0, 1, kNone, kNone, kNone,
     "single-ended or differential input (differential: channels 0-7)", QXA_FIELD(input_mode)},
    {"code", "code", "--code", "CODE", nullptr, "Boards and inputs",
     SettingKind::kNames, kAdCodeNames, kOldAdCodeNames, 2, true, 0, 1, kNone, kNone, kNone,
     "output code of the converters", QXA_FIELD(code)},
    {"trigger", "trigger", "--trigger", "KIND", nullptr, "Trigger",
     SettingKind::kNames, kTriggerNames, nullptr, 11, true, 0, 10, kNone, kNone, kNone,
     "trigger kind, by name or number; the analog kinds watch the first channel of the scan "
     "list",
     QXA_FIELD(trigger)},
    {"level_low", "level_low", "--level-low", "L", nullptr, "Trigger",
     SettingKind::kLevel, nullptr, nullptr, 0, false, 0, 255, kNone, "a level",
     "or volts within the range with their unit, e.g. 0.5V, -200mV",
     "lower trigger level, which the analog triggers compare with the first channel of the "
     "scan list; level L stands for (L - 128) x the range / 128 volts (steps of 80, 40, 20 "
     "and 10 mV in ranges 0-3), and volts are taken to the nearest level",
     QXA_FIELD(level_low)},
    {"level_high", "level_high", "--level-high", "L", nullptr, "Trigger",
     SettingKind::kLevel, nullptr, nullptr, 0, false, 0, 255, kNone, "a level",
     "or volts within the range with their unit, e.g. 0.5V, -200mV",
     "upper trigger level, as --level-low", QXA_FIELD(level_high)},
    {"pre_trigger_memory_code", "pre_trigger_memory_code", "--pre-memory", "N", "pre_memory", "Trigger",
     SettingKind::kWhole, nullptr, nullptr, 0, false, 0, 7, kNone, "a memory code",
     "x 1,048,576 words", "pre-trigger memory in steps of 1,048,576 words, whose whole history is "
     "kept (0: none); --pre-trigger chooses it instead",
     QXA_FIELD(pre_trigger_memory_code)},
    {"pre_trigger", "pre_trigger_scans", "--pre-trigger", "T", nullptr, "Trigger",
     SettingKind::kHistory, nullptr, nullptr, 0, false, 0, INT64_MAX, kNone, kNone, kNone,
     "history kept before the trigger row: N scans, or a time (10ms, 0.5s) as the fewest whole "
     "scans that cover it; chooses the smallest pre-trigger memory that holds it (0: as "
     "--pre-memory)",
     QXA_FIELD(pre_trigger_scans)},
    {"clock_source", "clock_source", "--clock", "SRC", "clock", "Clock",
     SettingKind::kNames, kClockNames, nullptr, 4, true, 0, 3, kNone, kNone, kNone,
     "sampling clock: internal 20 or 16.384 MHz, or external on its falling or rising edge",
     QXA_FIELD(clock_source)},
    {"period_us", "period_us", "--period", "T", "period", "Clock",
     SettingKind::kMicros, nullptr, nullptr, 0, false, 0, INT32_MAX, "us", kNone, kNone,
     "sampling period with its unit, e.g. 64us, 1ms, 0.5s, or a rate such as 10kHz (also "
     "--rate); the boards take it rounded down to a multiple of the channel count in us (the "
     "run's sample_period_s says it)",
     QXA_FIELD(period_us)},
    {"external_clock_hz", "external_clock_hz", "--ext-freq", "HZ", "ext_freq", "Clock",
     SettingKind::kWhole, nullptr, nullptr, 0, false, 0, INT32_MAX, "Hz", kNone, kNone,
     "external clock frequency (required with an external clock)", QXA_FIELD(external_clock_hz)},
    {"external_divider", "external_divider", "--ext-divider", "N", "ext_divider", "Clock",
     SettingKind::kWhole, nullptr, nullptr, 0, false, 0, INT32_MAX, kNone, kNone, kNone,
     "sample every N external clock edges instead of every period (0: by the period)",
     QXA_FIELD(external_divider)},
    {"scan_interval_us", "scan_interval_us", "--scan-interval", "T", "scan_interval", "Clock",
     SettingKind::kMicros, nullptr, nullptr, 0, false, kShortestScanIntervalUs,
     kLongestScanIntervalUs, "us", kNone, kNone, "time between the channels of a scan",
     QXA_FIELD(scan_interval_us)},
    {"transfer_size_code", "transfer_size_code", "--transfer-size", "C", "transfer_size", "Run",
     SettingKind::kWhole, nullptr, nullptr, 0, false, 0, 13, kNone, "a transfer size code",
     "2^code scans", "transfer block of 2^C scans", QXA_FIELD(transfer_size_code)},
    {"event_mask", "event_mask", "--event-mask", "M", nullptr, "Run",
     SettingKind::kWhole, nullptr, nullptr, 0, false, -1, QX_EVENT_MASK_ALL, kNone, "a mask",
     "-1: 0x0F on board 0, 0x06 on the others", "event mask of every board",
     QXA_FIELD(event_mask)},
    {"ring", "ring", "--ring", "T", nullptr, "Run",
     SettingKind::kFlag, nullptr, nullptr, 0, false, 0, 1, kNone, kNone, kNone,
     "ring (loop) sampling; wrap events are then always asked for", QXA_FIELD(ring)},
};
// clang-format on

#undef QXA_FIELD

// Finds a row by its present key or, where it has one, its old key, so "period" and "period_us"
// lead to the same row. The match is exact, and the pointer goes into the constant table, so
// nobody frees it. An unknown name gives nullptr.
const SettingRow* FindSetting(std::string_view name) {
  for (const SettingRow& row : kSettingRows) {
    // The null test has to come first: comparing a string_view with a null pointer is undefined,
    // and many rows have no old key.
    if (name == row.key || (row.old_key != nullptr && name == row.old_key)) return &row;
  }
  return nullptr;
}

namespace {

// "a, b or c".
std::string Listed(const char* const* names, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    // Only the last name gets " or " before it, so two names read "a or b" with no comma, and a
    // single name stands bare.
    if (i > 0) out += i + 1 == count ? " or " : ", ";
    out += names[i];
  }
  return out;
}

// Only a positive value in a row whose noun is "a mask" is written in hexadecimal. Zero stays "0"
// and the sentinel -1 stays "-1", as both fall through to the decimal text.
std::string Number(const SettingRow& row, int64_t v) {
  // Masks are written as the library's headers write them.
  if (row.kind == SettingKind::kWhole && std::string_view(row.noun) == "a mask" && v > 0) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string digits;
    do {
      // Digits come out lowest first, so each one goes in at the front: 255 gives F, then 15 gives
      // another F, for "0xFF". The test for v > 0 above keeps the remainder from being negative,
      // which would index outside kHex.
      digits.insert(digits.begin(), kHex[v % 16]);
      v /= 16;
    } while (v > 0);
    return "0x" + digits;
  }
  return std::to_string(v);
}

}  // namespace

// Tells what values a row takes, for the help line. Kinds with wording of their own return from
// inside the switch; whole numbers, times and levels leave it and share the text built from lo,
// hi, unit, noun and note.
std::string DomainText(const SettingRow& row) {
  std::string text;
  switch (row.kind) {
    case SettingKind::kChannels:
      // Here lo and hi bound each channel number, not how many there are. The count of 1 to 16 is
      // fixed text and has to agree with the limit in ParseChannels.
      return "1 to 16 channel numbers " + std::to_string(row.lo) + "-" + std::to_string(row.hi);
    case SettingKind::kRange: {
      // The count of four is fixed here and in ParseRange, and goes with the row's codes 0-3; a
      // further range would need all of these changed.
      for (int r = 0; r < 4; ++r) {
        char volts[16];
        std::snprintf(volts, sizeof volts, "%.2f", kRangeVolts[r]);
        text += std::string(r == 0 ? "" : r == 3 ? " or " : ", ") + volts;
      }
      return text + " V (codes " + std::to_string(row.lo) + "-" + std::to_string(row.hi) + ")";
    }
    case SettingKind::kNames:
      // With two names the codes read "(0 or 1)"; longer lists give a span ending at the row's hi,
      // such as "(0-10)" for the trigger, so hi must stay one less than name_count.
      return Listed(row.names, row.name_count) +
             (row.name_count == 2 ? " (0 or 1)" : " (0-" + std::to_string(row.hi) + ")");
    case SettingKind::kFlag:
      return "true or false";
    case SettingKind::kHistory:
      return "0 or more scans, or a time above 0 with its unit, within the largest memory";
    case SettingKind::kWhole:
    case SettingKind::kMicros:
    case SettingKind::kLevel:
      break;
  }
  const std::string_view unit(row.unit);
  // A noun takes the place of the unit, which this branch does not print: the transfer size reads
  // "a transfer size code 0-13 (2^code scans)", the bracket coming from the note added at the end.
  if (row.noun[0] != '\0') {
    // A sentinel below 0 is told in the note, not in the limits.
    text = std::string(row.noun) + " " + Number(row, row.lo < 0 ? 0 : row.lo) + "-" +
           Number(row, row.hi);
  } else {
    // "4us to 3276us", "0 to 2147483647 Hz".
    const bool micros = unit == "us";
    // Microseconds are joined to both numbers, while another unit follows the upper limit once,
    // after a space.
    text = std::to_string(row.lo) + (micros ? "us" : "") + " to " + std::to_string(row.hi) +
           (micros         ? "us"
            : unit.empty() ? ""
                           : " " + std::string(unit));
  }
  if (row.note[0] != '\0') text += std::string(" (") + row.note + ")";
  return text;
}

// Writes a setting's present value. Levels and histories show the whole number in the row's own
// field; volts and pre_trigger_us are kept in other fields and do not appear in this text.
std::string ValueText(const SettingRow& row, const Settings& s) {
  switch (row.kind) {
    case SettingKind::kChannels: {
      // Runs of three or more ascending channels as a range: "0-15", "0-3,8".
      std::string text;
      // No step in the loop header, because each pass moves i by itself: past a whole run, or by
      // one channel. For 0,1,2,3,8 the first pass finds j = 3, writes "0-3" and goes on at index
      // 4, which adds ",8".
      for (size_t i = 0; i < s.channels.size();) {
        size_t j = i;
        while (j + 1 < s.channels.size() && s.channels[j + 1] == s.channels[j] + 1) ++j;
        if (!text.empty()) text += ',';
        text += std::to_string(s.channels[i]);
        // j is the index of the run's last channel, so a distance of two means three channels. A
        // pair such as 4,5 fails the test and is written as "4,5", one channel in each pass.
        if (j >= i + 2) {
          text += '-';
          text += std::to_string(s.channels[j]);
          i = j + 1;
        } else {
          ++i;
        }
      }
      return text;
    }
    case SettingKind::kNames: {
      const int64_t code = row.get(s);
      // The code is checked before it is used as an index, so a value outside the names is written
      // as a number instead of reading past the array.
      return code >= 0 && code < row.name_count ? row.names[code] : std::to_string(code);
    }
    case SettingKind::kMicros:
      return std::to_string(row.get(s)) + "us";
    case SettingKind::kFlag:
      return row.get(s) != 0 ? "true" : "false";
    case SettingKind::kRange:
    case SettingKind::kWhole:
    case SettingKind::kLevel:
    case SettingKind::kHistory:
      break;
  }
  return std::to_string(row.get(s));
}

std::string HelpText(const SettingRow& row) {
  // The default is read from a freshly made Settings, so a changed initial value shows up in the
  // help without an edit to the table.
  return std::string(row.help) + "; " + DomainText(row) + "; default " + ValueText(row, Settings{});
}

// Turns a name, an old name or a number into a code, or gives -1 when nothing fits or the row is
// not a list of names. Names must match exactly, case included. For the trigger, "10" gives 10 and
// "11" gives -1.
int NameIndex(const SettingRow& row, std::string_view text) {
  if (row.kind != SettingKind::kNames) return -1;
  for (int i = 0; i < row.name_count; ++i) {
    // Old names share the index of the new ones, so old_names must hold name_count entries in the
    // same order.
    if (text == row.names[i] || (row.old_names != nullptr && text == row.old_names[i])) return i;
  }
  int64_t v = 0;
  return ParseWhole(text, 0, row.name_count - 1, &v) ? static_cast<int>(v) : -1;
}

// Reads one setting into *s. On failure it returns false, puts the reason in *error and leaves *s
// as it was, because each case parses into locals or a list of its own before it stores anything.
// The error pointer must not be null.
bool ParseSetting(const SettingRow& row, std::string_view text, Settings* s, std::string* error) {
  // Built by appending: GCC 12 warns (-Wrestrict, wrongly) on "'" + std::string&& in Release.
  std::string quoted(1, '\'');
  quoted.append(text);
  quoted += '\'';
  switch (row.kind) {
    case SettingKind::kChannels:
      // The channels row has no accessors, so the list goes straight to its field; calling row.set
      // here would call a null pointer.
      return ParseChannels(text, &s->channels, error);
    case SettingKind::kRange: {
      int code = 0;
      if (!ParseRange(text, &code, error)) return false;
      row.set(*s, code);
      return true;
    }
    case SettingKind::kNames: {
      const int code = NameIndex(row, text);
      if (code < 0) {
        *error = "expected " + Listed(row.names, row.name_count) + " (or the code 0-" +
                 std::to_string(row.name_count - 1) + "), got " + quoted;
        return false;
      }
      row.set(*s, code);
      return true;
    }
    case SettingKind::kWhole: {
      // Any value of the field's type: the limits are Check's, which names the setting.
      Settings probe;
      // Finds the width of the field by storing a number one too large for 32 bits in a scratch
      // Settings and reading it back. Only a wider field returns it unchanged. Without the
      // narrower limits, 4294967296 would be cut to 0 by the cast in set and pass for a valid
      // entry.
      row.set(probe, int64_t{INT32_MAX} + 1);
      const bool wide = row.get(probe) == int64_t{INT32_MAX} + 1;
      const int64_t lo = wide ? INT64_MIN : INT32_MIN;
      const int64_t hi = wide ? INT64_MAX : INT32_MAX;
      int64_t v = 0;
      if (!ParseWhole(text, lo, hi, &v)) {
        *error = "expected a whole number, got " + quoted;
        return false;
      }
      row.set(*s, v);
      return true;
    }
    case SettingKind::kMicros: {
      int64_t us = 0;
      // ParsePeriod also takes rates, so "10kHz" is stored as 100. The row's own limits, such as
      // the shortest scan interval, are not tested here.
      if (!ParsePeriod(text, &us, error)) return false;
      row.set(*s, us);
      return true;
    }
    case SettingKind::kLevel: {
      int code = 0;
      double volts = 0;
      if (!ParseLevel(text, &code, &volts, error)) return false;
      // Chosen by key, so every level row other than level_low writes the high volts; a third
      // level row would need a choice of its own.
      double& pending =
          std::string_view(row.key) == "level_low" ? s->level_low_volts : s->level_high_volts;
      // NaN from ParseLevel means that a code was given: the code is stored, and the NaN then
      // clears volts left by an earlier setting. Given volts leave the code field alone, as their
      // level depends on the range: a step is 80 mV in range 0 but 10 mV in range 3.
      if (std::isnan(volts)) row.set(*s, code);
      pending = volts;
      return true;
    }
    case SettingKind::kHistory: {
      int64_t scans = 0, micros = 0;
      if (!ParseHistory(text, &scans, &micros, error)) return false;
      // Both fields are written each time, and ParseHistory sets the one not given to 0, so a
      // later scan count replaces an earlier time and the other way round.
      row.set(*s, scans);
      s->pre_trigger_us = micros;
      return true;
    }
    case SettingKind::kFlag:
      break;
  }
  *error = "takes no value";
  return false;
}

}  // namespace qxa
