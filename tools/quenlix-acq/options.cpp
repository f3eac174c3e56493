#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace acq {

namespace {

// Sets an option's value from its argument; false with `error` saying what is wrong (the
// words after "--name: ").
using Setter = bool (*)(std::string_view arg, Options* o, std::string* error);

// One option: --help and the getopt_long table are both made from kOptions. A setting's
// option is made from its row of the layer's table (`setting`); the others are quenlix-acq's.
struct OptionRow {
  const char* section;  // the group of --help it is listed in
  const char* name;     // long name, without "--"
  char short_name;      // 0: none
  const char* arg;      // its argument in --help; nullptr: it takes none
  std::string help;     // its --help text; '\n' starts a continuation line
  Setter set;
  const qxa::SettingRow* setting = nullptr;  // set by qxa::ParseSetting instead of `set`
};

// Returns false in every case, so a setter can report and fail in one return statement.
bool Expected(std::string* error, const char* expected, std::string_view arg) {
  *error = std::string("expected ") + expected + ", got '" + std::string(arg) + "'";
  return false;
}

// The whole text must be a finite number: "1.5s" fails because parsing stops at the s, and "inf"
// or "nan" fails the isfinite test. `value` is written only on success.
bool ParseDouble(std::string_view text, double* value) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(v)) {
    return false;
  }
  *value = v;
  return true;
}

// A whole number within [lo, hi] into `field`. Ranges the settings have are Check's: the
// options take any whole number there and leave the rest to it.
template <typename T>
bool SetInt(std::string_view arg, int64_t lo, int64_t hi, T* field, const char* expected,
            std::string* error) {
  // Parsed in 64 bits and checked against lo and hi before the cast, so the bounds passed in must
  // fit T.
  int64_t v = 0;
  if (!qxa::ParseWhole(arg, lo, hi, &v)) return Expected(error, expected, arg);
  *field = static_cast<T>(v);
  return true;
}

// The first value that comes again later in `list`, or -1.
int FirstRepeated(const std::vector<int>& list) {
  // Compares each value with those after it: {2, 5, 5, 2} gives 2, because the 2 at the front is
  // tried first. Board IDs are not negative, so -1 is free to mean no repeat.
  for (size_t i = 0; i < list.size(); ++i) {
    if (std::find(list.begin() + i + 1, list.end(), list[i]) != list.end()) return list[i];
  }
  return -1;
}

// Borrows the channel list parser for board IDs. Its message is dropped in favour of one that
// speaks of boards, and o->boards is replaced only after both checks pass.
bool SetBoards(std::string_view arg, Options* o, std::string* error) {
  std::vector<int> boards;
  std::string ignored;
  if (!qxa::ParseChannels(arg, &boards, &ignored)) {
    return Expected(error, "board IDs 0-15, e.g. 0,1", arg);
  }
  // A board named twice would be written twice: its columns in CSV and raw, and two data sets
  // of one name in HDF5.
  const int twice = FirstRepeated(boards);
  if (twice >= 0) {
    *error = "board " + std::to_string(twice) + " is named twice";
    return false;
  }
  o->boards = std::move(boards);
  return true;
}

constexpr const char* kFormatNames[] = {"csv", "raw", "hdf5"};

bool SetFormat(std::string_view arg, Options* o, std::string* error) {
  constexpr Format kFormats[] = {Format::kCsv, Format::kRaw, Format::kHdf5};
  for (size_t i = 0; i < std::size(kFormatNames); ++i) {
    if (arg == kFormatNames[i]) {
      o->format = kFormats[i];
      o->format_given = true;
      return true;
    }
  }
  return Expected(error, "csv, raw or hdf5", arg);
}

// An empty name must be refused here, because an empty o->output later means that no output was
// asked for.
bool SetFileName(std::string_view arg, std::string* field, std::string* error) {
  if (arg.empty()) return Expected(error, "a file name", arg);
  *field = arg;
  return true;
}

using Arg = std::string_view;
using Err = std::string*;

// quenlix-acq's own options; the settings' options are listed after the last own option of
// their group (--ring, the run's length, is quenlix-acq's).
const OptionRow kOwnOptions[] = {
    {"Boards and inputs", "boards", 'b', "LIST",
     "board IDs whose data is written, e.g. 0,1 (default: every board;\n"
     "every board found is set up and samples)",
     SetBoards},
    {"Clock", "rate", 'r', "F",
     "sampling rate, e.g. 10kHz, 500Hz, 1MHz: the period 1/F in whole us\n"
     "(instead of --period)",
     [](Arg a, Options* o, Err e) { return qxa::ParseRate(a, &o->period_us, e); }},
    {"Run", "scans", 's', "N",
     "scans per board after the trigger (default 1000); with --ring, the\n"
     "ring length (default 16 transfer blocks)",
     [](Arg a, Options* o, Err e) {
       o->scans_given = true;
       // Any whole number: the count's own rule says what is wrong with it (CheckTogether).
       // One beyond 64 bits is brought to the nearest edge, still refused, and named as given.
       o->scans_text.clear();
       if (qxa::ParseWhole(a, INT64_MIN, INT64_MAX, &o->scans)) return true;
       const std::string_view digits = a.substr(!a.empty() && (a[0] == '-' || a[0] == '+'));
       if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
         return Expected(e, "a scan count 1 or more", a);
       }
       o->scans = a[0] == '-' ? INT64_MIN : INT64_MAX;
       o->scans_text = std::string(a);
       return true;
     }},
    {"Run", "duration", 't', "T",
     "a single run of the fewest scans that cover T after the trigger\n"
     "(30s, 2min, 500ms or bare seconds), instead of --scans",
     [](Arg a, Options* o, Err e) { return qxa::ParseDuration(a, &o->duration_seconds, e); }},
    {"Run", "ring", 0, "T",
     "ring sampling for this long (30s, 2min or bare seconds), writing\n"
     "continuously in bounded memory",
     [](Arg a, Options* o, Err e) {
       if (!qxa::ParseDuration(a, &o->ring_seconds, e)) return false;
       o->ring = true;
       return true;
     }},
    {nullptr, "timeout", 0, "SECONDS",
     "give up a single run that has not ended by then (default: wait)",
     [](Arg a, Options* o, Err e) {
       if (!ParseDouble(a, &o->timeout_seconds) || o->timeout_seconds < 0) {
         return Expected(e, "seconds, 0 for none", a);
       }
       return true;
     }},
    {"Output", "output", 'o', "FILE", "data file; - is standard output (CSV)",
     [](Arg a, Options* o, Err e) { return SetFileName(a, &o->output, e); }},
    {nullptr, "format", 'O', "F",
     "csv, raw or hdf5 (default: csv for .csv, raw for .bin and .raw,\n"
     "hdf5 for .h5 and .hdf5, csv for - and names without an extension;\n"
     "another extension needs --format); raw writes 16-bit little-endian\n"
     "words and FILE.json describing them; hdf5 one data set per board with\n"
     "the run's settings, boards and scaling (see docs/files.md)",
     SetFormat},
    {nullptr, "compress", 0, "N",
     "HDF5 deflate level 0-9 with shuffle (default 1; 0 turns both off)",
     [](Arg a, Options* o, Err e) {
       return SetInt(a, 0, 9, &o->compression, "a deflate level 0-9 (0: off)", e);
     }},
    {nullptr, "time", 0, nullptr, "CSV: first column in seconds from the trigger",
     [](Arg, Options* o, Err) { return o->time_column = true; }},
    {nullptr, "volts", 0, nullptr, "CSV: values in volts instead of codes",
     [](Arg, Options* o, Err) { return o->volts = true; }},
    {nullptr, "png", 0, "FILE",
     "also draw the run: a panel per board, time from the trigger, volts,\n"
     "the channels' legend, the trigger and its levels, and each pixel\n"
     "column's minimum to maximum where there are more scans than pixels",
     [](Arg a, Options* o, Err e) { return SetFileName(a, &o->png, e); }},
    {nullptr, "quiet", 'q', nullptr, "no progress bar (it is shown only on a terminal anyway)",
     [](Arg, Options* o, Err) { return o->quiet = true; }},
    {nullptr, "json", 0, nullptr, "print a JSON summary on standard output",
     [](Arg, Options* o, Err) { return o->json = true; }},
    {nullptr, "help", 'h', nullptr, "this text",
     [](Arg, Options* o, Err) { return o->help = true; }},
    {nullptr, "version", 0, nullptr, "the version of quenlix-acq",
     [](Arg, Options* o, Err) { return o->version = true; }},
    {nullptr, "list", 0, nullptr,
     "list the boards (ID, serial number, firmware, USB path) and the USB\n"
     "devices with the boards' ids that cannot be used, with the reason and\n"
     "the fix; with --json as JSON. Exit status 0 when a board is usable.",
     [](Arg, Options* o, Err) { return o->list = true; }},
    {"Publishing", "publish", 0, "URL",
     "also send every block to Redis Streams at redis://[USER@]HOST[:PORT]\n"
     "(the password from QUENLIX_REDIS_PASSWORD); -o may then be left out",
     [](Arg a, Options* o, Err e) {
       o->publish_url = a;
       return qxa::ParseRedisUrl(a, &o->publish_address, e);
     }},
    {nullptr, "publish-host", 0, "NAME",
     "the host name in the stream names qx:NAME:bNN (default: this machine's)",
     [](Arg a, Options* o, Err e) {
       o->publish_host = a;
       return qxa::CheckStreamHost(a, e);
     }},
    {nullptr, "publish-trim", 0, "SECS",
     "each board's stream keeps about this much of the newest data (default 60)",
     [](Arg a, Options* o, Err e) {
       if (!ParseDouble(a, &o->publish_trim)) return Expected(e, "a duration in seconds", a);
       return qxa::CheckTrimSeconds(o->publish_trim, e);
     }},
};

// The short options of settings, in the habits of sigrok-cli (-C channels) and the iio tools.
char ShortNameOf(const qxa::SettingRow& s) {
  const std::string_view key(s.key);
  return key == "channels" ? 'C' : key == "period_us" ? 'p' : 0;
}

// The table's help of a setting, wrapped to the --help column's width.
std::string Wrapped(const std::string& text) {
  constexpr size_t kWidth = 57;
  std::string out;
  size_t line = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const size_t word = end - start;
    if (line > 0 && line + 1 + word > kWidth) {
      out += '\n';
      line = 0;
    } else if (line > 0) {
      out += ' ';
      ++line;
    }
    out.append(text, start, word);
    line += word;
    start = end + 1;
  }
  return out;
}

// Every option in --help's order: quenlix-acq's own, with the settings' options of each group
// after the group's own options (groups of settings only, after the group before them). Only
// a group's first row names it.
const std::vector<OptionRow>& AllOptions() {
  static const std::vector<OptionRow> rows = [] {
    std::vector<OptionRow> out;
    std::vector<std::string> own_sections;
    for (const OptionRow& row : kOwnOptions) {
      if (row.section != nullptr) own_sections.emplace_back(row.section);
    }
    std::vector<std::string> done;
    const auto add_section = [&](const std::string& section) {
      done.push_back(section);
      for (const qxa::SettingRow& s : qxa::kSettingRows) {
        if (section != s.section || std::string_view(s.key) == "ring") continue;
        out.push_back(OptionRow{s.section, s.option + 2, ShortNameOf(s), s.arg,
                                Wrapped(qxa::HelpText(s)), nullptr, &s});
      }
    };
    const auto flush = [&](const std::string& section) {
      add_section(section);
      bool after = false;
      for (const qxa::SettingRow& s : qxa::kSettingRows) {
        after = after || section == s.section;
        const bool own =
            std::find(own_sections.begin(), own_sections.end(), s.section) != own_sections.end();
        const bool listed = std::find(done.begin(), done.end(), s.section) != done.end();
        if (after && !own && !listed) add_section(s.section);
      }
    };
    const char* current = nullptr;  // a literal of kOwnOptions or of the table
    for (const OptionRow& row : kOwnOptions) {
      if (row.section != nullptr && (current == nullptr || current != std::string(row.section))) {
        if (current != nullptr) flush(current);
        current = row.section;
      }
      out.push_back(row);
      out.back().section = current;
    }
    flush(current);
    // The heading on a group's first row only.
    const char* shown = nullptr;
    for (OptionRow& row : out) {
      const bool same =
          shown != nullptr && row.section != nullptr && std::string_view(shown) == row.section;
      if (row.section != nullptr) shown = row.section;
      if (same || row.section == nullptr) row.section = nullptr;
    }
    return out;
  }();
  return rows;
}

// getopt_long's value of row i: its short name, or 256 + i.
int ValueOf(size_t i) {
  const std::vector<OptionRow>& kOptions = AllOptions();
  return kOptions[i].short_name != 0 ? kOptions[i].short_name : 256 + static_cast<int>(i);
}

// The getopt_long table of kOptions, ended by a row of zeros, and its short options.
struct GetoptTable {
  std::vector<option> long_options;
  std::string short_options = ":";  // ':' first: a missing value is told apart
  GetoptTable() {
    const std::vector<OptionRow>& kOptions = AllOptions();
    for (size_t i = 0; i < kOptions.size(); ++i) {
      const OptionRow& row = kOptions[i];
      const int has_arg = row.arg != nullptr ? required_argument : no_argument;
      long_options.push_back(option{row.name, has_arg, nullptr, ValueOf(i)});
      if (row.short_name != 0) {
        short_options += row.short_name;
        if (row.arg != nullptr) short_options += ':';
      }
    }
    long_options.push_back(option{nullptr, 0, nullptr, 0});
  }
};

bool Given(const Options& o, const char* name) {
  return std::find(o.given.begin(), o.given.end(), name) != o.given.end();
}

// The extension of a file name's last part (".nc"), or "" for none.
std::string Extension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1)) {
    return {};
  }
  return path.substr(dot);
}

// The extension in lower case: RUN.CSV names CSV as run.csv does.
std::string LowerExtension(const std::string& path) {
  std::string ext = Extension(path);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// Whether a picture's name ends in .png (in any case).
bool IsPngName(const std::string& path) {
  return LowerExtension(path) == ".png";
}

// The format an output's extension names; false for an extension that names none we write.
bool FormatOfName(const std::string& path, Format* format) {
  struct Named {
    const char* extension;
    Format format;
  };
  constexpr Named kNamed[] = {{".csv", Format::kCsv},
                              {".bin", Format::kRaw},
                              {".raw", Format::kRaw},
                              {".h5", Format::kHdf5},
                              {".hdf5", Format::kHdf5}};
  const std::string ext = LowerExtension(path);
  if (path == "-" || ext.empty()) {
    *format = Format::kCsv;  // standard output, a device, a pipe or a plain name
    return true;
  }
  for (const Named& n : kNamed) {
    if (ext == n.extension) {
      *format = n.format;
      return true;
    }
  }
  return false;
}

// The options' rules beyond what each says alone: the settings' problems (qxa::Check), and
// the run's and the outputs'. Every problem, one a line.
bool CheckTogether(Options* o, std::string* error) {
  if (o->list) return true;  // nothing is sampled
  std::vector<std::string> problems;
  if (o->output.empty() && o->publish_url.empty()) {
    problems.emplace_back(
        "an output is required (-o FILE, -o - for standard output, or --publish URL)");
  }
  const int memory = o->pre_trigger_memory_code;
  for (const qxa::Problem& p : qxa::Settle(o)) problems.push_back(qxa::OptionLine(p));
  if (problems.empty() && Given(*o, "pre-trigger") && Given(*o, "pre-memory") &&
      o->pre_trigger_scans > 0 && o->pre_trigger_memory_code != memory) {
    problems.push_back(qxa::OptionLine(qxa::MemoryConflict(*o, memory)));
  }
  if (o->duration_seconds > 0 && !o->ring) {
    o->scans = qxa::ScansCovering(*o, o->duration_seconds);
    // Beyond what a period of 0 (a settings problem told above) can say: a scan.
    if (o->scans < 1) o->scans = 1;
  }
  if (o->ring && !o->scans_given) {
    o->scans =
        std::max<int64_t>(16 * (int64_t{1} << std::clamp(o->transfer_size_code, 0, 13)), 1000);
  }
  const std::string scans = qxa::ScanCountProblem(*o, o->scans, o->scans_text);
  if (!scans.empty()) problems.push_back("--scans: " + scans);
  struct Rule {
    bool broken;
    std::string words;
  };
  const bool to_stdout = o->output == "-";
  const Rule rules[] = {
      {Given(*o, "duration") && o->scans_given,
       "--duration and --scans both give the run's length: give one"},
      {Given(*o, "duration") && o->ring,
       "--duration is a single run's length; a ring run lasts --ring and --scans is its ring"},
      {Given(*o, "rate") && Given(*o, "period"),
       "--rate and --period both set the period: give one"},
      {o->format == Format::kRaw && to_stdout,
       "raw output needs a file (its description goes beside it)"},
      {o->format == Format::kHdf5 && to_stdout, "HDF5 output needs a file"},
      {o->format == Format::kHdf5 && (o->volts || o->time_column),
       "--volts and --time apply to CSV; the HDF5 file holds codes and says how to convert"},
      {o->json && to_stdout, "--json and -o - both use standard output"},
      {o->format == Format::kRaw && o->volts,
       "--volts applies to CSV; the raw file holds codes and its JSON says how to convert"},
      {o->output.empty() && (o->format_given || o->volts || o->time_column),
       "--format, --volts and --time describe the file of -o, and there is none"},
      {o->publish_url.empty() && (!o->publish_host.empty() || o->publish_trim > 0),
       "--publish-host and --publish-trim go with --publish"},
      {!o->png.empty() && o->ring_seconds > 0,
       "--png draws a single run; a ring run is never held whole"},
      {!Extension(o->png).empty() && !IsPngName(o->png),
       "--png " + o->png + ": --png writes a PNG picture; name it .png"},
  };
  for (const Rule& rule : rules) {
    if (rule.broken) problems.emplace_back(rule.words);
  }
  for (const std::string& p : problems) *error += (error->empty() ? "" : "\n") + p;
  return problems.empty();
}

}  // namespace

// Why getopt_long refused an option: `value` is its optopt, `word` the argument it read last.
// A short option's letter is in optopt (the word may be a cluster such as -xq); a flag given a
// value has its own value there; an unknown or ambiguous long option has 0.
std::string RefusedOption(int value, const char* word) {
  const std::vector<OptionRow>& kOptions = AllOptions();
  for (size_t i = 0; i < kOptions.size(); ++i) {
    if (value != 0 && ValueOf(i) == value) {
      return std::string("option --") + kOptions[i].name + " takes no value";
    }
  }
  if (value > 0 && value < 256) return std::string("unknown option -") + static_cast<char>(value);
  std::string_view name(word);
  if (!name.starts_with("--")) return "unknown option " + std::string(word);
  name = name.substr(2, name.find('=') == std::string_view::npos ? name.npos : name.find('=') - 2);
  std::string matches;
  int count = 0;
  for (const OptionRow& row : kOptions) {
    if (std::string_view(row.name).starts_with(name)) {
      matches += std::string(count++ == 0 ? "" : ", ") + "--" + row.name;
    }
  }
  if (count > 1 && !name.empty()) {
    return "ambiguous option --" + std::string(name) + " (" + matches + ")";
  }
  return "unknown option " + std::string(word);
}

bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  const std::vector<OptionRow>& kOptions = AllOptions();
  static const GetoptTable table;
  optind = 0;  // start afresh: the parser keeps its place between calls
  opterr = 0;
  for (;;) {
    const int c =
        getopt_long(argc, argv, table.short_options.c_str(), table.long_options.data(), nullptr);
    if (c == -1) break;
    if (c == ':') {
      *error = std::string("option ") + argv[optind - 1] + " needs a value";
      return false;
    }
    size_t i = 0;
    while (i < kOptions.size() && ValueOf(i) != c) ++i;
    if (i == kOptions.size()) {
      *error = RefusedOption(optopt, argv[std::max(optind - 1, 1)]);
      return false;
    }
    std::string why;
    const char* arg = optarg != nullptr ? optarg : "";
    const bool set = kOptions[i].setting != nullptr
                         ? qxa::ParseSetting(*kOptions[i].setting, arg, o, &why)
                         : kOptions[i].set(arg, o, &why);
    if (!set) {
      *error = std::string("--") + kOptions[i].name + ": " + why;
      return false;
    }
    o->given.emplace_back(kOptions[i].name);
    if (o->help || o->version) return true;
  }
  if (optind < argc) {
    *error = std::string("unexpected argument '") + argv[optind] + "'";
    return false;
  }
  if (!o->format_given && !o->output.empty() && !FormatOfName(o->output, &o->format)) {
    *error = "-o " + o->output + ": " + Extension(o->output) +
             " names no format quenlix-acq writes (csv: .csv; raw: .bin, .raw; hdf5: .h5, "
             ".hdf5); name the file so, or give --format csv, raw or hdf5";
    return false;
  }
  for (int i = 0; i < argc; ++i) {
    if (i > 0) o->invocation += ' ';
    o->invocation += argv[i];
  }
  return CheckTogether(o, error);
}

std::string ExitStatusText() {
  return "Exit status: 0 done, 1 a board, library or output failure, 2 bad options (also "
         "outputs that\nare one file, or raw data to a device), 3 ring data overwritten before "
         "it was read, 4 an output\nis being written by another run (nothing was touched), 130 "
         "interrupted (the files say so).\nOf an interrupt and a failure that both cut a run "
         "short, the first seen decides it;\nevery output names both. Publishing never "
         "changes it:\na Redis that cannot be "
         "reached is "
         "a warning.\n";
}

const char* UsageText() {
  static const std::string text = [] {
    constexpr size_t kHelpColumn = 23;
    std::string t =
        "Usage: quenlix-acq [options] -o FILE | --publish URL\n"
        "Samples the Quenlix boards named by QUENLIX_DEVICES and writes their data.\n\n";
    for (const OptionRow& row : AllOptions()) {
      if (row.section != nullptr) t += std::string(row.section) + ":\n";
      std::string names = "  ";
      if (row.short_name != 0) names += std::string("-") + row.short_name + ", ";
      names += std::string("--") + row.name;
      if (row.arg != nullptr) names += std::string(" ") + row.arg;
      names.resize(std::max(kHelpColumn, names.size() + 1), ' ');
      t += names;
      for (const char h : row.help) {
        t += h;
        if (h == '\n') t += std::string(kHelpColumn, ' ');
      }
      t += '\n';
    }
    return t + ExitStatusText();
  }();
  return text.c_str();
}

std::vector<OptionDoc> OptionDocs() {
  std::vector<OptionDoc> docs;
  std::string section;
  for (const OptionRow& row : AllOptions()) {
    if (row.section != nullptr) section = row.section;
    OptionDoc doc;
    doc.section = section;
    doc.name = row.name;
    doc.short_name = row.short_name;
    doc.arg = row.arg != nullptr ? row.arg : "";
    doc.help = row.help;
    std::replace(doc.help.begin(), doc.help.end(), '\n', ' ');
    const qxa::SettingRow* s = row.setting;
    if (s != nullptr && s->kind == qxa::SettingKind::kNames) {
      doc.values.assign(s->names, s->names + s->name_count);
    } else if (s != nullptr && s->kind == qxa::SettingKind::kRange) {
      // By code or by volts, as --range takes them.
      for (int r = 0; r < 4; ++r) doc.values.push_back(std::to_string(r));
      for (const double volts : qxa::kRangeVolts) {
        char text[16];
        std::snprintf(text, sizeof text, "%.2f", volts);
        doc.values.emplace_back(text);
      }
    } else if (doc.name == "format") {
      doc.values.assign(std::begin(kFormatNames), std::end(kFormatNames));
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

}  // namespace acq
