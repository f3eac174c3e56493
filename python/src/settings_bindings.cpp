// quenlix._core.Settings, check() and the parsers: the Python package builds the layer's
// Settings from its keywords and lets the layer's check decide, as quenlix-acq does.
#include "settings_bindings.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hdf5_bindings.h"
#include "quenlix_acquire.h"
#include "quenlix_run.h"
#include "quenlix_settings.h"

namespace py = pybind11;

namespace qxpy {

namespace {

// The names of a table of names, as a tuple.
template <size_t N>
py::tuple Names(const char* const (&names)[N]) {
  // N comes from the array's own type, so the tuple is as long as the table. Entry i keeps index
  // i: Settings stores such choices as indexes, and Python looks the name up by the same number.
  py::tuple out(N);
  for (size_t i = 0; i < N; ++i) out[i] = py::str(names[i]);
  return out;
}

// The names of a row's values (kNames), as a tuple; empty for other rows.
py::tuple RowNames(const char* const* names, int count) {
  // The null test is made here and again in the loop, so a row without names may carry any count:
  // names null with count 3 gives an empty tuple and nothing is dereferenced.
  py::tuple out(names != nullptr ? count : 0);
  for (int i = 0; names != nullptr && i < count; ++i) out[i] = py::str(names[i]);
  return out;
}

// These words become the "kind" entry of the rows in SETTINGS, so changing one changes what Python
// code compares against. The switch has no default, which lets a compiler's switch warning point
// out an enumerator added without a word here.
const char* KindName(qxa::SettingKind kind) {
  switch (kind) {
    case qxa::SettingKind::kChannels:
      return "channels";
    case qxa::SettingKind::kRange:
      return "range";
    case qxa::SettingKind::kNames:
      return "names";
    case qxa::SettingKind::kWhole:
      return "whole";
    case qxa::SettingKind::kMicros:
      return "micros";
    case qxa::SettingKind::kFlag:
      return "flag";
    case qxa::SettingKind::kLevel:
      return "level";
    case qxa::SettingKind::kHistory:
      return "history";
  }
  // Reached only by a value that matches none of the cases; it keeps the function from running off
  // its end without a result.
  return "";
}

// The table of settings, a dict a row.
py::tuple SettingTable() {
  py::tuple rows(qxa::kSettingCount);
  // The defaults go through the same SettingsToJson that settings_json() uses, so a row's
  // "default" has the form a caller finds there rather than the raw field value.
  const qxa::Settings defaults;
  const nlohmann::ordered_json json = qxa::SettingsToJson(defaults);
  for (int i = 0; i < qxa::kSettingCount; ++i) {
    const qxa::SettingRow& row = qxa::kSettingRows[i];
    py::dict d;
    d["key"] = row.key;
    d["field"] = row.field;
    d["option"] = row.option;
    // Both arms of the conditional need one common type; wrapping the string as py::object
    // provides it, since py::str and py::none do not convert to each other.
    d["old_key"] = row.old_key != nullptr ? py::object(py::str(row.old_key)) : py::none();
    d["kind"] = KindName(row.kind);
    d["names"] = RowNames(row.names, row.name_count);
    // The old names are read with the count of the current ones, so a row that has both tables
    // needs them equally long: an old table of 3 beside a name_count of 4 would be read past its
    // end.
    d["old_names"] = RowNames(row.old_names, row.name_count);
    d["json_name"] = row.json_name;
    d["low"] = row.lo;
    d["high"] = row.hi;
    d["unit"] = row.unit;
    d["help"] = row.help;
    d["domain"] = qxa::DomainText(row);
    // On a const JSON object, operator[] cannot insert a missing key, and asking for one is
    // undefined behaviour. So the key of each row in the table must be among those SettingsToJson
    // writes; a new row needs its key there too.
    d["default"] = qxpy::ToPython(json[row.key]);
    rows[i] = d;
  }
  return rows;
}

// Raises ValueError with the parser's words when it refused the text.
void RequireParsed(bool ok, const std::string& error) {
  // Callers write the parser call and its error string as two arguments of one call, whose
  // evaluation order is not fixed. That works because `error` is taken by reference and read only
  // here, after the parser has run. Taken by value, it could be copied while still empty.
  if (!ok) throw py::value_error(error);
}

// Walks the table, so the text follows the order of the rows and uses field names, not keywords.
// Choices appear as their numbers: a range of 2 prints as "range=2", and channels 0 and 1 as
// "channels=[0, 1]".
std::string Repr(const qxa::Settings& s) {
  std::string out = "Settings(";
  for (const qxa::SettingRow& row : qxa::kSettingRows) {
    // Comparing addresses finds the first row without a counter. It depends on `row` being a
    // reference into the table; a copy would have another address and put a comma before the first
    // field.
    if (&row != qxa::kSettingRows) out += ", ";
    out += std::string(row.field) + "=";
    if (row.kind == qxa::SettingKind::kChannels) {
      std::string channels;
      for (const int c : s.channels) {
        if (!channels.empty()) channels += ", ";
        channels += std::to_string(c);
      }
      out += "[" + channels + "]";
    } else if (row.kind == qxa::SettingKind::kFlag) {
      // Spelled as Python's literals, so that a flag reads as a bool and not as 0 or 1.
      out += row.get(s) != 0 ? "True" : "False";
    } else {
      out += std::to_string(row.get(s));
    }
  }
  return out + ")";
}

// The docstring of a field of Settings: its row's help and limits, and how it is coded.
const char* FieldDoc(const char* field, const char* coding) {
  // The strings sit behind unique_ptr because the vector moves its elements when it grows. A short
  // std::string may keep its characters inside the object, so storing strings directly could leave
  // pointers returned earlier dangling.
  static std::vector<std::unique_ptr<std::string>> docs;  // pybind11 keeps the pointer
  for (const qxa::SettingRow& row : qxa::kSettingRows) {
    // Wrapping one side in string_view compares characters; two plain char pointers would compare
    // addresses.
    if (std::string_view(row.field) != field) continue;
    // With help "H", limits "D", key "k" and coding "C" the result is "H; D. Keyword k in the
    // quenlix package. C". The help and limits therefore need no full stop of their own.
    std::string doc = std::string(row.help) + "; " + qxa::DomainText(row) + ". Keyword " + row.key +
                      " in the quenlix package.";
    if (coding[0] != '\0') doc += std::string(" ") + coding;
    docs.push_back(std::make_unique<std::string>(std::move(doc)));
    return docs.back()->c_str();
  }
  // A field without a row gets just its coding text. BindSettings passes literals, so this pointer
  // outlives the call without being stored in `docs`.
  return coding;
}

}  // namespace

// Gathers the problems before raising, so one ValueError names them together, as in "level_low:
// must be below level_high; period_us: ...". The settings are const here: forms such as volts are
// not worked in, which is what settle() is for.
void RequireValid(const qxa::Settings& s) {
  std::string text;
  for (const qxa::Problem& p : qxa::Check(s)) {
    // The parentheses matter, as + binds tighter than ?:. Without them an empty `text` would
    // select "" alone, `text` would stay empty, and no problem would ever be raised.
    text += (text.empty() ? "" : "; ") + p.setting + ": " + p.text;
  }
  if (!text.empty()) throw py::value_error(text);
}

// The class is registered before the functions that take it, so their signatures can show its
// Python name. The functions come in two styles: the parsers turn a refusal into ValueError, while
// check, settle and take_derived return their problems as a list and leave raising to the caller.
void BindSettings(py::module_& m) {
  // Reading `channels` from Python converts the vector to a new list, so s.channels.append(3)
  // changes only that list; assign a whole list to change the settings. The two copy methods
  // return by value, and deepcopy's memo argument is not needed for that.
  py::class_<qxa::Settings>(
      m, "Settings",
      "What is sent to the boards, field by field as the acquisition layer takes it (codes and "
      "indexes, not names). A new Settings holds the console's defaults. Fields are not checked "
      "when set: check() says what the boards cannot be given.")
      .def(py::init<>(), "Settings holding the console's defaults.")
      .def_readwrite("channels", &qxa::Settings::channels,
                     FieldDoc("channels", "Channel numbers in scan order; a channel may repeat."))
      .def_readwrite("range", &qxa::Settings::range,
                     FieldDoc("range", "The code, an index into RANGE_VOLTS."))
      .def_readwrite("input_mode", &qxa::Settings::input_mode,
                     FieldDoc("input_mode", "An index into INPUT_MODES."))
      .def_readwrite("code", &qxa::Settings::code, FieldDoc("code", "An index into CODES."))
      .def_readwrite("trigger", &qxa::Settings::trigger,
                     FieldDoc("trigger", "An index into TRIGGERS."))
      .def_readwrite("level_low", &qxa::Settings::level_low, FieldDoc("level_low", ""))
      .def_readwrite("level_high", &qxa::Settings::level_high,
                     FieldDoc("level_high", "Above level_low (by 2 for out-range, in-range)."))
      .def_readwrite("pre_trigger_memory_code", &qxa::Settings::pre_trigger_memory_code,
                     FieldDoc("pre_trigger_memory_code", "Nonzero: pre-trigger mode."))
      .def_readwrite("pre_trigger_scans", &qxa::Settings::pre_trigger_scans,
                     FieldDoc("pre_trigger_scans", "Scans; settle() chooses the memory code."))
      .def_readwrite("clock_source", &qxa::Settings::clock_source,
                     FieldDoc("clock_source", "An index into CLOCKS."))
      .def_readwrite(
          "period_us", &qxa::Settings::period_us,
          FieldDoc("period_us", "Microseconds; with an external clock 0 means one clock period."))
      .def_readwrite("external_clock_hz", &qxa::Settings::external_clock_hz,
                     FieldDoc("external_clock_hz", ""))
      .def_readwrite("external_divider", &qxa::Settings::external_divider,
                     FieldDoc("external_divider", ""))
      .def_readwrite("scan_interval_us", &qxa::Settings::scan_interval_us,
                     FieldDoc("scan_interval_us", "Microseconds."))
      .def_readwrite("transfer_size_code", &qxa::Settings::transfer_size_code,
                     FieldDoc("transfer_size_code", ""))
      .def_readwrite("event_mask", &qxa::Settings::event_mask, FieldDoc("event_mask", ""))
      .def_readwrite("ring", &qxa::Settings::ring, FieldDoc("ring", ""))
      .def_readwrite("level_low_volts", &qxa::Settings::level_low_volts,
                     "level_low given in volts, worked into level_low by settle() (nan: none).")
      .def_readwrite("level_high_volts", &qxa::Settings::level_high_volts,
                     "level_high given in volts, worked into level_high by settle() (nan: none).")
      .def_readwrite("pre_trigger_us", &qxa::Settings::pre_trigger_us,
                     "pre_trigger given as a time in microseconds, worked into pre_trigger_scans "
                     "by settle() (0: none).")
      .def("__copy__", [](const qxa::Settings& s) { return s; })
      .def("__deepcopy__", [](const qxa::Settings& s, const py::dict&) { return s; })
      .def("__repr__", &Repr);

  m.def(
      "check",
      [](const qxa::Settings& s) {
        // Pairs of strings are converted by pybind11/stl.h to a list of tuples, so Problem itself
        // needs no Python class.
        std::vector<std::pair<std::string, std::string>> out;
        // The problems are not read again after the loop, so their strings are moved out instead
        // of copied.
        for (qxa::Problem& p : qxa::Check(s))
          out.emplace_back(std::move(p.setting), std::move(p.text));
        return out;
      },
      py::arg("settings"),
      "Every problem of `settings` as (setting, text) pairs in the order of the fields: the "
      "setting's key in the table (SETTINGS: \"level_low\", \"period_us\") and what is wrong "
      "in words that do not name it (\"must be below level_high ...\"). Empty when the boards can "
      "be given the settings.");
  m.def(
      "settle",
      [](qxa::Settings* s) {
        // Unlike check(), this works on the caller's own object through the pointer, so fields
        // settled here are seen by Python afterwards. Call it before check() when volts or a
        // pre-trigger time were given.
        std::vector<std::pair<std::string, std::string>> out;
        for (qxa::Problem& p : qxa::Settle(s))
          out.emplace_back(std::move(p.setting), std::move(p.text));
        return out;
      },
      py::arg("settings"),
      "Works the forms given in the user's units into `settings` (levels in volts into codes in "
      "its range, a pre-trigger time into scans, a history of scans into the smallest memory "
      "code that holds it), then checks them as check() does. Returns every problem as "
      "(setting, text) pairs; empty when the boards can be given the settings.");
  m.def(
      "memory_conflict",
      [](const qxa::Settings& s, int given) { return qxa::MemoryConflict(s, given).text; },
      py::arg("settings"), py::arg("given_code"),
      "Why a pre_trigger_memory_code given beside pre_trigger is refused when the settled "
      "`settings` chose another code.");
  m.def(
      "parse_setting",
      [](qxa::Settings* s, const std::string& key, const std::string& text) {
        // The key is looked up first because the parser needs its row; an unknown key therefore
        // raises KeyError whatever the text is.
        const qxa::SettingRow* row = qxa::FindSetting(key);
        if (row == nullptr) throw py::key_error(key);
        std::string error;
        RequireParsed(qxa::ParseSetting(*row, text, s, &error), error);
      },
      py::arg("settings"), py::arg("key"), py::arg("text"),
      "Sets the setting `key` (a key of SETTINGS or an earlier keyword) of `settings` from "
      "`text` as quenlix-acq's option takes it. Raises ValueError with the parser's words, "
      "KeyError for a name that is no setting.");
  m.def(
      "parse_rate",
      [](const std::string& text) {
        // The initial 0 never reaches Python as a result, since a refusal raises before the
        // return. As examples, "10kHz" gives 100 and "500Hz" gives 2000, while "3kHz" is refused
        // because its period is 333.33... microseconds.
        int64_t micros = 0;
        std::string error;
        RequireParsed(qxa::ParseRate(text, &micros, &error), error);
        return micros;
      },
      py::arg("text"),
      "A rate (\"10kHz\", \"500Hz\", \"1MHz\", a bare number of hertz) as the whole "
      "microseconds of its period. Raises ValueError for a rate of 0 or less or one whose "
      "period is not whole microseconds.");
  m.def(
      "parse_duration",
      [](const std::string& text) {
        // Returns a float in seconds, where parse_rate and parse_period return whole microseconds:
        // "2min" gives 120.0 and "500ms" gives 0.5.
        double seconds = 0;
        std::string error;
        RequireParsed(qxa::ParseDuration(text, &seconds, &error), error);
        return seconds;
      },
      py::arg("text"),
      "A duration (\"30s\", \"2min\", \"500ms\", bare seconds) in seconds above 0. Raises "
      "ValueError for anything else.");
  m.def("period_note", &qxa::PeriodNote, py::arg("settings"),
        "What to tell the user when the boards sample at another period than the settings' "
        "period_us (rounded down to a multiple of the channel count); empty when they do not.");
  // With a scan every 100 us, for example, 0.00025 s takes 3 scans, as two cover only 200 us.
  m.def(
      "scans_covering",
      [](const qxa::Settings& s, double seconds) { return qxa::ScansCovering(s, seconds); },
      py::arg("settings"), py::arg("seconds"),
      "The fewest whole scans that cover `seconds` at the settings' period; 0 for a time of 0 or "
      "less.");
  m.def("level_volts", &qxa::LevelVolts, py::arg("range"), py::arg("level"),
        "The volts trigger level `level` (0-255) stands for in range code `range`.");
  m.def(
      "take_derived",
      [](qxa::Settings& s, bool range_given, std::optional<double> range_volts,
         std::optional<int64_t> trigger_source, std::optional<int64_t> trigger_type,
         std::optional<double> level_low_volts, std::optional<double> level_high_volts) {
        // DerivedSettings keeps a flag beside each value, so None and 0 stay distinct:
        // trigger_type=0 sets the flag with value 0, while None clears the flag and the 0 from
        // value_or is mere filler. A new key needs both lines.
        qxa::DerivedSettings d;
        d.has_range_volts = range_volts.has_value();
        d.range_volts = range_volts.value_or(0);
        d.has_trigger_source = trigger_source.has_value();
        d.trigger_source = trigger_source.value_or(0);
        d.has_trigger_type = trigger_type.has_value();
        d.trigger_type = trigger_type.value_or(0);
        d.has_level_low_volts = level_low_volts.has_value();
        d.level_low_volts = level_low_volts.value_or(0);
        d.has_level_high_volts = level_high_volts.has_value();
        d.level_high_volts = level_high_volts.value_or(0);
        std::vector<std::pair<std::string, std::string>> out;
        // `s` refers to the caller's object, so a range taken from range_volts shows in the Python
        // settings after the call. The other fields should already hold their final values, since
        // the derived ones are compared with them.
        for (qxa::Problem& p : qxa::TakeDerived(d, range_given, &s))
          out.emplace_back(std::move(p.setting), std::move(p.text));
        return out;
      },
      py::arg("settings"), py::arg("range_given"), py::arg("range_volts") = py::none(),
      py::arg("trigger_source") = py::none(), py::arg("trigger_type") = py::none(),
      py::arg("level_low_volts") = py::none(), py::arg("level_high_volts") = py::none(),
      "Takes the keys every output's JSON settings holds beside the table's (range_volts, "
      "trigger_source, trigger_type, level_low_volts, level_high_volts; None: not given) into "
      "`settings`, whose other fields hold "
      "the settings given or current: range_volts sets the range unless `range_given`, else it "
      "must be the range's volts; trigger_source and trigger_type must be the trigger's, the "
      "levels' volts those of the levels in the range. "
      "Returns the refused ones as (key, text) pairs as check() does, the text naming the key "
      "contradicted; empty when all agree (settings.range then set by range_volts).");
  m.def(
      "parse_period",
      [](const std::string& text) {
        // The unit is required here, unlike in parse_rate, where a bare number means hertz:
        // "1.5ms" gives 1500 and "64us" gives 64.
        int64_t micros = 0;
        std::string error;
        RequireParsed(qxa::ParsePeriod(text, &micros, &error), error);
        return micros;
      },
      py::arg("text"),
      "A time with its unit (\"64us\", \"1.5ms\", \"0.5s\") as whole microseconds above 0. Raises "
      "ValueError for a number without a unit, a time of 0 or less, above 2147483647 us or not "
      "whole microseconds.");
  m.def(
      "parse_channels",
      [](const std::string& text) {
        // Ranges are expanded in place, so "0-3,8" becomes [0, 1, 2, 3, 8], ready to assign to
        // Settings.channels.
        std::vector<int> channels;
        std::string error;
        RequireParsed(qxa::ParseChannels(text, &channels, &error), error);
        return channels;
      },
      py::arg("text"),
      "A scan list such as \"0-3,8\" as channel numbers in scan order. Raises ValueError for "
      "anything but 1 to 16 channels 0-15 and ascending ranges of them.");
  m.def(
      "parse_range",
      [](const std::string& text) {
        int code = 0;
        std::string error;
        RequireParsed(qxa::ParseRange(text, &code, &error), error);
        return code;
      },
      py::arg("text"),
      "A range as its code \"0\" to \"3\" or its volts \"10.24\", \"5.12\", \"2.56\", \"1.28\", "
      "as the code. Raises ValueError for anything else.");
  m.def(
      "settings_json",
      [](const qxa::Settings& s) { return qxpy::ToPython(qxa::SettingsToJson(s)); },
      py::arg("settings"),
      "The settings as every output's JSON `settings` holds them: each row's key (SETTINGS) with "
      "its value in the table's words, and range_volts, trigger_source and trigger_type.");
  // Built once while the module is set up, from a default Settings; later changes to a Settings
  // object do not alter the defaults listed here.
  m.attr("SETTINGS") = SettingTable();
  m.def("range_volts", &qxa::RangeVolts, py::arg("range"),
        "The full scale of one sign in volts of a range code; 0 for a code out of 0-3.");
  m.def(
      "scan_count_problem",
      [](const qxa::Settings& s, int64_t scans, const std::string& shown) {
        // `shown` matters when the count does not fit: 1e30 arrives as 9223372036854775807, and
        // the message can still name the number the user gave.
        return qxa::ScanCountProblem(s, scans, shown);
      },
      py::arg("settings"), py::arg("scans"), py::arg("shown") = "",
      "Why the layer refuses a run of `scans` scans per board with `settings` (a ring of "
      "`scans` scans when settings.ring); empty when it does not. `shown`: the count as given when "
      "`scans` is its nearest int64 (the words then name it as given).");

  // Names() takes arrays of plain strings, but these entries are structs, so the name is picked
  // out by hand. The position is still the index stored in Settings.trigger.
  py::tuple triggers(std::size(qxa::kTriggerKinds));
  for (size_t i = 0; i < std::size(qxa::kTriggerKinds); ++i) {
    triggers[i] = py::str(qxa::kTriggerKinds[i].name);
  }
  m.attr("TRIGGERS") = triggers;
  py::tuple volts(std::size(qxa::kRangeVolts));
  // Kept in table order, so RANGE_VOLTS[settings.range] gives the volts of a range code.
  for (size_t i = 0; i < std::size(qxa::kRangeVolts); ++i) volts[i] = qxa::kRangeVolts[i];
  m.attr("RANGE_VOLTS") = volts;
  // Order is part of the interface for these three tuples: clock_source, input_mode and code hold
  // positions in them, so reordering a table would change what a stored number means.
  m.attr("CLOCKS") = Names(qxa::kClockNames);
  m.attr("INPUT_MODES") = Names(qxa::kInputModeNames);
  m.attr("CODES") = Names(qxa::kAdCodeNames);
}

}  // namespace qxpy
