// The run's description: the scaling of codes to volts and the one serialiser of every output.
#include <unistd.h>

#include <ctime>
#include <iterator>
#include <type_traits>

#include "quenlix_run.h"

namespace qxa {

namespace {

// Full scale of one sign of each range code, in microvolts: exact, and a whole number of
// 1e-10 V steps over 32768.
constexpr int64_t Microvolts(double volts) {
  // Adding half before the cast rounds to the nearest microvolt, because the cast alone truncates:
  // a product for 5.12 V that lands a hair under 5120000 still gives 5120000. This holds for
  // positive volts only.
  return static_cast<int64_t>(volts * 1e6 + 0.5);
}
// The index is the range code. CheckRange and ScalingOf take their upper bound from the size of
// this table, so a new range becomes readable only once it has an entry here.
constexpr int64_t kRangeMicrovolts[] = {Microvolts(kRangeVolts[0]), Microvolts(kRangeVolts[1]),
                                        Microvolts(kRangeVolts[2]), Microvolts(kRangeVolts[3])};

// Uses gmtime_r with a local buffer, so threads share no static time structure. The text takes 20
// characters plus the terminator for a four-digit year, well within 32 bytes.
std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string HostName() {
  // The zeroed buffer and the length one byte short keep the name terminated even when it is cut.
  // A failed call gives an empty name, not an error.
  char name[256] = {};
  return gethostname(name, sizeof name - 1) == 0 ? name : "";
}

// Index of `name` in `names`, or -1.
template <size_t N>
int IndexOf(const std::string& name, const char* const (&names)[N]) {
  // The match is exact, case included, and the first of equal names wins.
  for (size_t i = 0; i < N; ++i) {
    if (name == names[i]) return static_cast<int>(i);
  }
  return -1;
}

// The index in each of these tables is the code itself. ToJson writes from them and FromJson looks
// names up in them, so reordering one would change the meaning of existing files.
constexpr const auto& kCodeNames = kAdCodeNames;
constexpr const auto& kInputNames = kInputModeNames;
// The names of the older raw descriptions.
constexpr const auto& kOldCodeNames = kOldAdCodeNames;
constexpr const auto& kOldInputNames = kOldInputModeNames;

// Reading a field: a failure names it.
class Reader {
 public:
  // Keeps references only: the JSON and the error string must outlive the reader. The string must
  // start empty, because leftover text counts as a failure and turns every read into a no-op.
  Reader(const nlohmann::json& j, std::string* error) : j_(j), error_(error) {}

  // The error string is the only failure state. Readers given the same string therefore share it,
  // and a failure inside a board or the settings also stops the outer reader.
  bool ok() const { return error_->empty(); }

  const nlohmann::json* Field(const char* key, bool optional = false) {
    // After the first failure nothing more is looked up, so callers can list their reads without
    // checking each one. Null means an earlier failure, an absent optional field, or a missing one
    // reported just now. In each case the caller leaves its output as it was.
    if (!ok()) return nullptr;
    const auto at = j_.find(key);
    if (at == j_.end()) {
      if (!optional) *error_ = std::string(key) + ": missing";
      return nullptr;
    }
    return &*at;
  }
  template <typename T>
  void Number(const char* key, T* out, bool optional = false) {
    const nlohmann::json* v = Field(key, optional);
    if (v == nullptr) return;
    // A whole-number field refuses 64.0, which the JSON library holds as floating point, while a
    // floating-point field accepts 64 as well as 64.0.
    if (!v->is_number() || (std::is_integral_v<T> && !v->is_number_integer())) {
      *error_ = std::string(key) + ": expected " + (std::is_integral_v<T> ? "a whole " : "a ") +
                "number, not " + v->dump();
      return;
    }
    *out = v->get<T>();
  }
  void Bool(const char* key, bool* out, bool optional = false) {
    const nlohmann::json* v = Field(key, optional);
    if (v == nullptr) return;
    if (!v->is_boolean()) {
      *error_ = std::string(key) + ": expected true or false, not " + v->dump();
      return;
    }
    *out = v->get<bool>();
  }
  void String(const char* key, std::string* out, bool optional = false) {
    const nlohmann::json* v = Field(key, optional);
    if (v == nullptr) return;
    if (!v->is_string()) {
      *error_ = std::string(key) + ": expected a string, not " + v->dump();
      return;
    }
    *out = v->get<std::string>();
  }
  // A string that must be one of `names`; its index.
  template <size_t N>
  void Choice(const char* key, const char* const (&names)[N], int* out, bool optional = false) {
    std::string name;
    // Remembers presence because String leaves `name` empty for an absent optional field. Without
    // it the empty name would be looked up and reported as a wrong choice instead of keeping the
    // default.
    const bool had = j_.contains(key);
    String(key, &name, optional);
    if (!ok() || !had) return;
    const int index = IndexOf(name, names);
    if (index < 0) {
      std::string list;
      for (const char* n : names) list += (list.empty() ? "" : ", ") + std::string(n);
      *error_ = std::string(key) + ": \"" + name + "\" is not one of " + list;
      return;
    }
    *out = index;
  }
  void Ints(const char* key, std::vector<int>* out) {
    const nlohmann::json* v = Field(key);
    if (v == nullptr) return;
    // Collected aside and moved at the end, so a bad element leaves *out unchanged. An empty list
    // is accepted.
    std::vector<int> values;
    // A value that is no array is replaced by a list holding one null. The null fails the test
    // below, so both mistakes end in the same message.
    for (const auto& e : v->is_array() ? *v : nlohmann::json::array({nullptr})) {
      if (!e.is_number_integer()) {
        *error_ = std::string(key) + ": expected a list of whole numbers, not " + v->dump();
        return;
      }
      values.push_back(e.get<int>());
    }
    *out = std::move(values);
  }
  void Fail(const std::string& what) {
    // Only the first failure is kept; what follows from it would hide the cause.
    if (ok()) *error_ = what;
  }

 private:
  const nlohmann::json& j_;
  std::string* error_;
};

// `error` must be the string that `r` reports to: the check after each board's fields asks `r`
// about failures that the board's own reader wrote.
void ReadBoards(Reader& r, RunDescription* run, std::string* error) {
  const nlohmann::json* boards = r.Field("boards");
  if (boards == nullptr) return;
  if (!boards->is_array()) return r.Fail("boards: expected a list, not " + boards->dump());
  // Cleared only once the field is known to be a list, so reading into a used description replaces
  // its boards instead of appending to them.
  run->boards.clear();
  for (const auto& b : *boards) {
    if (!b.is_object()) return r.Fail("boards: expected objects, not " + DumpJson(b));
    Reader board(b, error);
    BoardIdentity identity;
    board.Number("id", &identity.id);
    board.String("serial", &identity.serial, true);
    board.Number("firmware", &identity.firmware, true);
    // Puts the list's name before the field's: a board without an ID reads "boards: id: missing".
    if (!r.ok()) {
      *error = "boards: " + *error;
      return;
    }
    run->boards.push_back(identity);
  }
}

// An absent field leaves run->gaps as it was. A bad entry part way leaves the earlier gaps in the
// list, so the result counts only when the reader is still ok.
void ReadGaps(Reader& r, RunDescription* run) {
  const nlohmann::json* gaps = r.Field("gaps", true);
  if (gaps == nullptr) return;
  run->gaps.clear();
  const auto bad = [&] {
    r.Fail("gaps: expected a list of [first_scan, lost], not " + gaps->dump());
  };
  if (!gaps->is_array()) return bad();
  for (const auto& g : *gaps) {
    // The size is tested before the elements are touched, so g[0] and g[1] exist when they are
    // read. [120, 3] becomes Gap{120, 3}.
    if (!g.is_array() || g.size() != 2 || !g[0].is_number_integer() || !g[1].is_number_integer()) {
      return bad();
    }
    run->gaps.push_back(Gap{g[0].get<int64_t>(), g[1].get<int64_t>()});
  }
}

void CheckRange(Reader& r, const RunDescription& run) {
  // Both formats run this as their last step. If an earlier field failed, Fail keeps that message
  // and this one is dropped.
  if (run.settings.range < 0 ||
      run.settings.range >= static_cast<int>(std::size(kRangeMicrovolts))) {
    r.Fail("range: " + std::to_string(run.settings.range) + " is not a range code 0-3");
  }
}

// The settings as SettingsToJson wrote them: each row's key, its value as the JSON holds it.
void ReadSettings(const nlohmann::json& j, Settings* s, std::string* error) {
  Reader r(j, error);
  // Walks the table that SettingsToJson writes from, so a new row of an existing kind is read and
  // written without a change here. After a failure the remaining rows pass through without setting
  // anything.
  for (const SettingRow& row : kSettingRows) {
    switch (row.kind) {
      case SettingKind::kChannels:
        r.Ints(row.key, &s->channels);
        break;
      case SettingKind::kFlag: {
        bool on = false;
        r.Bool(row.key, &on);
        // Guarded because `on` is still false after a failed read, and storing it would overwrite
        // the setting with a value the file never gave.
        if (r.ok()) row.set(*s, on ? 1 : 0);
        break;
      }
      case SettingKind::kNames:
        if (row.json_name) {
          // Files written before a setting was held by its name hold its code.
          const nlohmann::json* v = r.Field(row.key);
          // Anything but an integer goes on to the name branch, where a wrong type gets the
          // "expected a string" message.
          if (v != nullptr && v->is_number_integer()) {
            const auto code = v->get<int64_t>();
            if (code < row.lo || code > row.hi) {
              r.Fail(std::string(row.key) + ": " + std::to_string(code) + " is not one of " +
                     DomainText(row));
            } else {
              row.set(*s, code);
            }
            break;
          }
          std::string name;
          r.String(row.key, &name);
          if (!r.ok()) break;
          const int code = NameIndex(row, name);
          // The table's own spelling is required: a name that NameIndex resolves but that differs
          // from the entry in the table is refused.
          if (code < 0 || name != row.names[code]) {
            r.Fail(std::string(row.key) + ": \"" + name + "\" is not one of " + DomainText(row));
          } else {
            row.set(*s, code);
          }
          break;
        }
        // A named setting without json_name is held as its number, so it is read like the
        // whole-number kinds.
        [[fallthrough]];
      case SettingKind::kRange:
      case SettingKind::kWhole:
      case SettingKind::kMicros:
      case SettingKind::kLevel:
      case SettingKind::kHistory: {
        // The history asked for is newer than the files of format 2: none there.
        int64_t v = 0;
        r.Number(row.key, &v, row.kind == SettingKind::kHistory);
        // An absent history still gets here, with v at 0, so it overwrites whatever *s held
        // before.
        if (r.ok()) row.set(*s, v);
        break;
      }
    }
  }
  // The prefix lands only on failures from this function, since FromJson finds no settings field
  // to pass on once an earlier read has failed.
  if (!r.ok()) *error = "settings: " + *error;
}

// A description of the older raw format: its own names, and no settings beyond the data's.
bool ReadOldRaw(const nlohmann::json& j, RunDescription* run, std::string* error) {
  Reader r(j, error);
  // Keeps ToJson from writing a settings object that would show initial values as if the file had
  // recorded them.
  run->settings_known = false;
  ReadBoards(r, run, error);
  r.Ints("channels", &run->settings.channels);
  r.Number("range", &run->settings.range);
  r.Choice("code", kOldCodeNames, &run->settings.code);
  r.Choice("input", kOldInputNames, &run->settings.input_mode, true);
  r.Bool("ring", &run->settings.ring, true);
  // The old keys sampling_period_s, trigger_scan_index and scans fill the same members as
  // sample_period_s, trigger_row and rows do in FromJson.
  r.Number("sampling_period_s", &run->sample_period_s);
  r.Number("trigger_scan_index", &run->trigger_row);
  r.Number("scans", &run->rows);
  // Written once at the end of a whole run until the file said otherwise.
  run->complete = true;
  r.Bool("complete", &run->complete, true);
  r.Bool("interrupted", &run->interrupted, true);
  r.String("failure", &run->failure, true);
  ReadGaps(r, run);
  CheckRange(r, *run);
  return r.ok();
}

}  // namespace

double RangeVolts(int range) {
  // The code argument affects only the offset and the sign handling, not the full scale, so any
  // value would do here.
  return ScalingOf(range, 0).range_volts;
}

Scaling ScalingOf(int range, int ad_code) {
  Scaling s;
  s.twos_complement = ad_code == 1;
  s.offset = s.twos_complement ? 0 : 32768;
  // An unknown range returns with the offset and sign handling set but the volts and scale at
  // their initial values. Any code other than 1 counts as straight binary.
  if (range < 0 || range >= static_cast<int>(std::size(kRangeMicrovolts))) return s;
  const int64_t microvolts = kRangeMicrovolts[range];
  // Divided, not multiplied by a power of ten: the nearest double to the exact value.
  s.range_volts = static_cast<double>(microvolts) / 1e6;
  // The multiplication comes first, so the division is the only place a remainder could be lost.
  // For 5.12 V, 5120000 x 10000 / 32768 = 1562500 exactly, which gives a scale of 0.00015625 V per
  // code.
  s.step_tenth_nanovolts = microvolts * 10000 / 32768;
  s.scale = static_cast<double>(s.step_tenth_nanovolts) / 1e10;
  return s;
}

// `volts` must have room for `count` values. The sign handling is chosen once, outside the loops,
// and not for each sample.
void CodesToVolts(const uint16_t* codes, size_t count, const Scaling& scaling, double* volts) {
  const double scale = scaling.scale;
  const double add_offset = scaling.AddOffset();
  if (scaling.twos_complement) {
    for (size_t i = 0; i < count; ++i) {
      // The cast carries the sign: 0xFFFF becomes -1 and converts as one step below zero, where
      // the bare unsigned value would convert as 65535.
      volts[i] = static_cast<int16_t>(codes[i]) * scale + add_offset;
    }
  } else {
    for (size_t i = 0; i < count; ++i) volts[i] = codes[i] * scale + add_offset;
  }
}

const char* CodeName(int ad_code) {
  // Treats every code but 1 as the first name, the same split as in ScalingOf, so the name and the
  // scaling written to a file agree.
  return kCodeNames[ad_code == 1 ? 1 : 0];
}

int64_t RunDescription::lost_scans() const {
  int64_t lost = 0;
  for (const Gap& g : gaps) lost += g.lost;
  return lost;
}

std::vector<int> RunDescription::ids() const {
  std::vector<int> out;
  for (const BoardIdentity& b : boards) out.push_back(b.id);
  return out;
}

void StampRun(RunDescription* run) {
  // The start time is the moment of this call in whole seconds, so the call belongs at the start
  // of the run.
  run->start_time_utc = UtcNow();
  run->host_name = HostName();
  run->library_version = LibraryVersion();
}

int32_t LibraryVersion() {
  int32_t version = 0;
  // A version of 0 in a description therefore also covers a library that could not report one.
  return Quenlix_Get_LibVer(&version) == 0 ? version : 0;
}

// The ordered JSON keeps the order of the rows, and each derived value goes in directly after the
// setting it comes from. ReadSettings does not read the derived keys.
nlohmann::ordered_json SettingsToJson(const Settings& s) {
  const bool known_trigger =
      s.trigger >= 0 && s.trigger < static_cast<int>(std::size(kTriggerKinds));
  // A trigger outside the table is written with an empty name and -1 for source and type, instead
  // of indexing past the end.
  const TriggerKind trigger = known_trigger ? kTriggerKinds[s.trigger] : TriggerKind{"", -1, -1};
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const SettingRow& row : kSettingRows) {
    switch (row.kind) {
      case SettingKind::kChannels:
        j[row.key] = s.channels;
        break;
      case SettingKind::kFlag:
        j[row.key] = row.get(s) != 0;
        break;
      case SettingKind::kNames:
        if (row.json_name) {
          // A code out of the table: a trigger as no name, the others as the first name.
          const int64_t code = row.get(s);
          const bool named = code >= 0 && code < row.name_count;
          if (std::string_view(row.key) == "trigger") {
            j[row.key] = trigger.name;
          } else {
            j[row.key] = row.names[named ? code : 0];
          }
          break;
        }
        [[fallthrough]];
      case SettingKind::kRange:
      case SettingKind::kWhole:
      case SettingKind::kMicros:
      case SettingKind::kLevel:
      case SettingKind::kHistory:
        j[row.key] = row.get(s);
        break;
    }
    // The fixed positions tie this code to the order of kDerivedSettingKeys: 0 range volts, 1
    // trigger source, 2 trigger type, 3 low level, 4 high level.
    if (row.kind == SettingKind::kLevel) {
      const bool low = std::string_view(row.key) == "level_low";
      j[kDerivedSettingKeys[low ? 3 : 4]] = LevelVolts(s.range, low ? s.level_low : s.level_high);
    }
    if (std::string_view(row.key) == "range") j[kDerivedSettingKeys[0]] = RangeVolts(s.range);
    if (std::string_view(row.key) == "trigger") {
      j[kDerivedSettingKeys[1]] = trigger.source;
      j[kDerivedSettingKeys[2]] = trigger.type;
    }
  }
  return j;
}

// Bytes that are not valid UTF-8, as a host name or command line may contain, are written as the
// replacement character. The library's default would throw and lose the whole description.
std::string DumpJson(const nlohmann::ordered_json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// This overload serves the plain JSON type, whose keys come out sorted by name and not in the
// order of insertion.
std::string DumpJson(const nlohmann::json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::ordered_json ToJson(const RunDescription& run) {
  const Settings& s = run.settings;
  const Scaling scaling = run.scaling();
  nlohmann::ordered_json boards = nlohmann::ordered_json::array();
  for (const BoardIdentity& b : run.boards) {
    boards.push_back({{"id", b.id}, {"serial", b.serial}, {"firmware", b.firmware}});
  }
  nlohmann::ordered_json gaps = nlohmann::ordered_json::array();
  // A pair of numbers becomes a two-element array, the form that ReadGaps demands.
  for (const Gap& g : run.gaps) gaps.push_back({g.first_scan, g.lost});
  // FromJson does not read the derived fields back, among them range_volts, scale, offset,
  // first_row_time_s and lost_scans. With trigger_row 100 and a period of 0.001 s the first row
  // lies at -0.1 s. Subtracting from 0.0 gives plain 0 for trigger_row 0, where a negation would
  // write -0.0.
  nlohmann::ordered_json j = {
      {"tool", run.tool},
      {"invocation", run.invocation},
      {"start_time_utc", run.start_time_utc},
      {"host_name", run.host_name},
      {"library_version", run.library_version},
      {"boards", boards},
      {"channels", s.channels},
      {"range", s.range},
      {"range_volts", scaling.range_volts},
      {"input_mode", kInputNames[s.input_mode == 1 ? 1 : 0]},
      {"code", CodeName(s.code)},
      {"scale", scaling.scale},
      {"offset", scaling.offset},
      {"units", "V"},
      {"sample_period_s", run.sample_period_s},
      {"trigger_row", run.trigger_row},
      {"first_row_time_s", 0.0 - static_cast<double>(run.trigger_row) * run.sample_period_s},
      {"ring", s.ring},
      {"rows", run.rows},
      {"gaps", gaps},
      {"lost_scans", run.lost_scans()},
      {"complete", run.complete},
      {"interrupted", run.interrupted},
  };
  // The text of a failure on a run marked complete is not written.
  if (!run.complete && !run.failure.empty()) j["failure"] = run.failure;
  if (run.settings_known) j["settings"] = SettingsToJson(s);
  return j;
}

// On false, *error names the first problem and *run may be partly filled. Absent optional fields
// keep what *run already held, so a reused description carries old values over.
bool FromJson(const nlohmann::json& j, RunDescription* run, std::string* error) {
  error->clear();
  if (!j.is_object()) {
    *error = "a description is a JSON object, not " + DumpJson(j);
    return false;
  }
  Reader r(j, error);
  r.String("tool", &run->tool, true);
  r.String("invocation", &run->invocation, true);
  r.String("start_time_utc", &run->start_time_utc, true);
  r.String("host_name", &run->host_name, true);
  r.Number("library_version", &run->library_version, true);
  ReadBoards(r, run, error);
  const nlohmann::json* settings = r.Field("settings", true);
  // Follows the presence of the field, so a description without settings is also written back
  // without them.
  run->settings_known = settings != nullptr;
  if (settings != nullptr) {
    if (!settings->is_object()) {
      r.Fail("settings: expected an object, not " + settings->dump());
    } else {
      ReadSettings(*settings, &run->settings, error);
    }
  }
  // The data's own fields win over the settings' (they are the same when ToJson wrote both).
  r.Ints("channels", &run->settings.channels);
  r.Number("range", &run->settings.range);
  r.Choice("code", kCodeNames, &run->settings.code);
  r.Choice("input_mode", kInputNames, &run->settings.input_mode, true);
  r.Bool("ring", &run->settings.ring, true);
  r.Number("sample_period_s", &run->sample_period_s);
  r.Number("trigger_row", &run->trigger_row);
  r.Number("rows", &run->rows, true);
  ReadGaps(r, run);
  r.Bool("complete", &run->complete, true);
  r.Bool("interrupted", &run->interrupted, true);
  r.String("failure", &run->failure, true);
  CheckRange(r, *run);
  return r.ok();
}

bool ReadRawDescription(const std::string& text, RunDescription* run, std::string* error) {
  error->clear();
  // With exceptions turned off, malformed text yields a discarded value, which the next test
  // catches.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *error = "not a JSON object";
    return false;
  }
  const auto format = j.find("format");
  // A description without a format field counts as the oldest one. A format that is not a string
  // equals none of the known names and is refused below.
  if (format == j.end() || *format == "quenlix-raw 1") return ReadOldRaw(j, run, error);
  if (*format != kRawFormat && *format != kRawFormat2) {
    *error = "format " + format->dump() + " is not one this version reads (quenlix-raw 1, " +
             std::string(kRawFormat2) + ", " + kRawFormat + ")";
    return false;
  }
  return FromJson(j, run, error);
}

}  // namespace qxa
