#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace acq {

namespace {

enum OptionId {
  kBoards = 256,
  kChannels,
  kRange,
  kInput,
  kCode,
  kTrigger,
  kLevelLow,
  kLevelHigh,
  kPreMemory,
  kClock,
  kPeriod,
  kExtFreq,
  kExtDivider,
  kScanInterval,
  kTransferSize,
  kScans,
  kRing,
  kEventMask,
  kTimeout,
  kFormat,
  kTime,
  kVolts,
  kPng,
  kJson,
  kList,
  kCompress,
  kVersion,
};

const option kLongOptions[] = {
    {"boards", required_argument, nullptr, kBoards},
    {"channels", required_argument, nullptr, kChannels},
    {"range", required_argument, nullptr, kRange},
    {"input", required_argument, nullptr, kInput},
    {"code", required_argument, nullptr, kCode},
    {"trigger", required_argument, nullptr, kTrigger},
    {"level-low", required_argument, nullptr, kLevelLow},
    {"level-high", required_argument, nullptr, kLevelHigh},
    {"pre-memory", required_argument, nullptr, kPreMemory},
    {"clock", required_argument, nullptr, kClock},
    {"period", required_argument, nullptr, kPeriod},
    {"ext-freq", required_argument, nullptr, kExtFreq},
    {"ext-divider", required_argument, nullptr, kExtDivider},
    {"scan-interval", required_argument, nullptr, kScanInterval},
    {"transfer-size", required_argument, nullptr, kTransferSize},
    {"scans", required_argument, nullptr, kScans},
    {"ring", required_argument, nullptr, kRing},
    {"event-mask", required_argument, nullptr, kEventMask},
    {"timeout", required_argument, nullptr, kTimeout},
    {"format", required_argument, nullptr, kFormat},
    {"time", no_argument, nullptr, kTime},
    {"volts", no_argument, nullptr, kVolts},
    {"png", required_argument, nullptr, kPng},
    {"json", no_argument, nullptr, kJson},
    {"list", no_argument, nullptr, kList},
    {"compress", required_argument, nullptr, kCompress},
    {"output", required_argument, nullptr, 'o'},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

constexpr const char* kClockNames[] = {"int20", "int16", "ext-fall", "ext-rise"};

// A whole decimal (or 0x hexadecimal) integer within [lo, hi].
bool ParseInt(std::string_view text, int64_t lo, int64_t hi, int64_t* value) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  if (v < lo || v > hi) return false;
  *value = v;
  return true;
}

bool ParseDouble(std::string_view text, double* value) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(v)) {
    return false;
  }
  *value = v;
  return true;
}

// "0,3,5-7": numbers and ascending ranges within [lo, hi], in the order given.
bool ParseList(std::string_view text, int lo, int hi, std::vector<int>* out) {
  std::vector<int> list;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const size_t dash = item.find('-', 1);
    int64_t a = 0, b = 0;
    if (dash == std::string_view::npos) {
      if (!ParseInt(item, lo, hi, &a)) return false;
      b = a;
    } else if (!ParseInt(item.substr(0, dash), lo, hi, &a) ||
               !ParseInt(item.substr(dash + 1), lo, hi, &b) || b < a) {
      return false;
    }
    for (int64_t v = a; v <= b; ++v) list.push_back(static_cast<int>(v));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    if (text.empty()) return false;
  }
  if (list.empty()) return false;
  *out = std::move(list);
  return true;
}

// "64us", "1.5ms", "2s", "64" (microseconds): a whole number of microseconds.
bool ParseMicros(std::string_view text, int64_t* micros) {
  double scale = 1;
  if (text.ends_with("us")) {
    text.remove_suffix(2);
  } else if (text.ends_with("ms")) {
    text.remove_suffix(2);
    scale = 1e3;
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
    scale = 1e6;
  }
  double v = 0;
  if (!ParseDouble(text, &v) || v <= 0) return false;
  const double us = v * scale;
  const double whole = std::round(us);
  if (std::fabs(us - whole) > 1e-6 * std::max(1.0, us) || whole < 1 || whole > INT32_MAX) {
    return false;
  }
  *micros = static_cast<int64_t>(whole);
  return true;
}

// Index of `text` among `names`, or -1.
template <size_t N>
int Lookup(std::string_view text, const char* const (&names)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (text == names[i]) return static_cast<int>(i);
  }
  return -1;
}

int TriggerIndex(std::string_view text) {
  for (int i = 0; i < 11; ++i) {
    if (text == kTriggerKinds[i].name) return i;
  }
  int64_t v = 0;
  return ParseInt(text, 0, 10, &v) ? static_cast<int>(v) : -1;
}

// The first value that comes again later in `list`, or -1.
int FirstRepeated(const std::vector<int>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (std::find(list.begin() + i + 1, list.end(), list[i]) != list.end()) return list[i];
  }
  return -1;
}

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Checks that concern several options together.
bool CheckTogether(Options* o, std::string* error) {
  if (o->list) return true;  // nothing is sampled
  if (o->output.empty()) {
    *error = "an output file is required (-o FILE, or -o - for standard output)";
    return false;
  }
  if (o->input_mode == 1 &&
      std::any_of(o->channels.begin(), o->channels.end(), [](int c) { return c > 7; })) {
    *error = "--channels: differential input has channels 0-7 only";
    return false;
  }
  if (o->memory_code != 0 && kTriggerKinds[o->trigger].source == 0) {
    *error = "--pre-memory needs a trigger other than soft: a software trigger has no history";
    return false;
  }
  if (o->ring_seconds > 0 && o->memory_code != 0) {
    *error = "--ring and --pre-memory cannot be combined";
    return false;
  }
  const int trigger_type = kTriggerKinds[o->trigger].type;
  if (o->level_low >= o->level_high ||
      ((trigger_type == 4 || trigger_type == 5) && kTriggerKinds[o->trigger].source == 1 &&
       o->level_high == o->level_low + 1)) {
    *error = "--level-low must be below --level-high (by 2 for the range triggers)";
    return false;
  }
  const bool external = o->clock_source >= 2;
  if (external && o->ext_freq_hz == 0) {
    *error = "--ext-freq is required with an external clock";
    return false;
  }
  if (!external && o->ext_divider != 0) {
    *error = "--ext-divider needs an external clock (--clock ext-fall or ext-rise)";
    return false;
  }
  const auto channels = static_cast<int64_t>(o->channels.size());
  if (!external && o->period_us < channels * o->scan_interval_us) {
    *error = "--period is shorter than " + std::to_string(channels) + " channels x the " +
             std::to_string(o->scan_interval_us) + " us scan interval";
    return false;
  }
  if (o->ring_seconds > 0 && !o->scans_given) {
    o->scans = std::max<int64_t>(16 * (int64_t{1} << o->transfer_code), 1000);
  }
  qxa::Settings sent = *o;
  sent.ring = o->ring_seconds > 0;
  const std::string problem = qxa::ScanCountProblem(sent, o->scans);
  if (!problem.empty()) {
    *error = "--scans: " + problem;
    return false;
  }
  if (o->format == Format::kRaw && o->output == "-") {
    *error = "raw output needs a file (its description goes beside it)";
    return false;
  }
  if (o->format == Format::kHdf5 && o->output == "-") {
    *error = "HDF5 output needs a file";
    return false;
  }
  if (o->format == Format::kHdf5 && (o->volts || o->time_column)) {
    *error = "--volts and --time apply to CSV; the HDF5 file holds codes and says how to convert";
    return false;
  }
  if (o->json && o->output == "-") {
    *error = "--json and -o - both use standard output";
    return false;
  }
  if (o->format == Format::kRaw && o->volts) {
    *error = "--volts applies to CSV; the raw file holds codes and its JSON says how to convert";
    return false;
  }
  return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  bool format_given = false;
  optind = 0;  // start afresh: the parser keeps its place between calls
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, ":o:qh", kLongOptions, nullptr);
    if (c == -1) break;
    const std::string_view arg = optarg != nullptr ? optarg : "";
    const char* name = nullptr;
    for (const option& lo : kLongOptions) {
      if (lo.val == c) name = lo.name;
    }
    const std::string where = std::string("--") + (name != nullptr ? name : "?");
    auto bad = [&](const char* expected) {
      *error = where + ": expected " + expected + ", got '" + std::string(arg) + "'";
      return false;
    };
    int64_t v = 0;
    switch (c) {
      case kBoards: {
        if (!ParseList(arg, 0, 15, &o->boards)) return bad("board IDs 0-15, e.g. 0,1");
        // A board named twice would be written twice: its columns in CSV and raw, and two
        // data sets of one name in HDF5.
        const int twice = FirstRepeated(o->boards);
        if (twice >= 0) {
          *error = where + ": board " + std::to_string(twice) + " is named twice";
          return false;
        }
        break;
      }
      case kChannels:
        if (!ParseList(arg, 0, 15, &o->channels) || o->channels.size() > 16) {
          return bad("1 to 16 channels 0-15 in scan order, e.g. 0-3,8");
        }
        break;
      case kRange:
        if (!ParseInt(arg, 0, 3, &v))
          return bad("0 (10.24 V), 1 (5.12 V), 2 (2.56 V) or 3 (1.28 V)");
        o->range = static_cast<int>(v);
        break;
      case kInput:
        if (arg == "single") {
          o->input_mode = 0;
        } else if (arg == "diff") {
          o->input_mode = 1;
        } else {
          return bad("single or diff");
        }
        break;
      case kCode:
        if (arg == "binary") {
          o->ad_code = 0;
        } else if (arg == "twos") {
          o->ad_code = 1;
        } else {
          return bad("binary or twos");
        }
        break;
      case kTrigger:
        o->trigger = TriggerIndex(arg);
        if (o->trigger < 0) {
          return bad(
              "soft, level+, level-, rise, fall, out-range, in-range, dual+, dual-, "
              "ext-rise or ext-fall");
        }
        break;
      case kLevelLow:
      case kLevelHigh:
        if (!ParseInt(arg, 0, 255, &v)) return bad("a level 0-255");
        (c == kLevelLow ? o->level_low : o->level_high) = static_cast<int>(v);
        break;
      case kPreMemory:
        if (!ParseInt(arg, 1, 7, &v)) return bad("a memory size 1-7 (x 1,048,576 words)");
        o->memory_code = static_cast<int>(v);
        break;
      case kClock:
        o->clock_source = Lookup(arg, kClockNames);
        if (o->clock_source < 0) return bad("int20, int16, ext-fall or ext-rise");
        break;
      case kPeriod:
        if (!ParseMicros(arg, &o->period_us))
          return bad("a whole number of microseconds, e.g. 64us, 1ms");
        break;
      case kExtFreq:
        if (!ParseInt(arg, 1, INT32_MAX, &o->ext_freq_hz)) return bad("a frequency in Hz");
        break;
      case kExtDivider:
        if (!ParseInt(arg, 1, INT32_MAX, &o->ext_divider)) return bad("a divider 1 or more");
        break;
      case kScanInterval: {
        int64_t us = 0;
        if (!ParseMicros(arg, &us) || us < 4 || us > 3276) return bad("4us to 3276us");
        o->scan_interval_us = static_cast<int>(us);
        break;
      }
      case kTransferSize:
        if (!ParseInt(arg, 0, 13, &v)) return bad("a transfer size code 0-13 (2^code scans)");
        o->transfer_code = static_cast<int>(v);
        break;
      case kScans:
        if (!ParseInt(arg, 1, INT32_MAX, &o->scans)) return bad("a scan count 1 or more");
        o->scans_given = true;
        break;
      case kRing:
        if (!ParseDouble(arg, &o->ring_seconds) || o->ring_seconds <= 0) {
          return bad("a duration in seconds");
        }
        break;
      case kEventMask:
        if (!ParseInt(arg, 0, 0x1F, &v)) return bad("a mask 0-0x1F");
        o->event_mask = static_cast<int>(v);
        break;
      case kTimeout:
        if (!ParseDouble(arg, &o->timeout_seconds) || o->timeout_seconds < 0) {
          return bad("seconds, 0 for none");
        }
        break;
      case kFormat:
        if (arg == "csv") {
          o->format = Format::kCsv;
        } else if (arg == "raw") {
          o->format = Format::kRaw;
        } else if (arg == "hdf5") {
          o->format = Format::kHdf5;
        } else {
          return bad("csv, raw or hdf5");
        }
        format_given = true;
        break;
      case kTime:
        o->time_column = true;
        break;
      case kVolts:
        o->volts = true;
        break;
      case kPng:
        if (arg.empty()) return bad("a file name");
        o->png = arg;
        break;
      case kJson:
        o->json = true;
        break;
      case kList:
        o->list = true;
        break;
      case kCompress:
        if (!ParseInt(arg, 0, 9, &v)) return bad("a deflate level 0-9 (0: off)");
        o->compression = static_cast<int>(v);
        break;
      case 'o':
        if (arg.empty()) return bad("a file name");
        o->output = arg;
        break;
      case 'q':
        o->quiet = true;
        break;
      case 'h':
        o->help = true;
        return true;
      case kVersion:
        o->version = true;
        return true;
      case ':':
        *error = std::string("option ") + argv[optind - 1] + " needs a value";
        return false;
      default:
        *error = std::string("unknown option ") + argv[optind - 1];
        return false;
    }
  }
  if (optind < argc) {
    *error = std::string("unexpected argument '") + argv[optind] + "'";
    return false;
  }
  if (!format_given && (EndsWith(o->output, ".bin") || EndsWith(o->output, ".raw"))) {
    o->format = Format::kRaw;
  }
  if (!format_given && (EndsWith(o->output, ".h5") || EndsWith(o->output, ".hdf5"))) {
    o->format = Format::kHdf5;
  }
  for (int i = 0; i < argc; ++i) {
    if (i > 0) o->invocation += ' ';
    o->invocation += argv[i];
  }
  return CheckTogether(o, error);
}

const char* UsageText() {
  return R"(Usage: quenlix-acq [options] -o FILE
Samples the Quenlix boards named by QUENLIX_DEVICES and writes their data.

Boards and inputs:
  --boards LIST        board IDs whose data is written, e.g. 0,1 (default: every board;
                       every board found is set up and samples)
  --channels LIST      channels in scan order, e.g. 0-3,8 (default 0-15)
  --range R            0 +-10.24 V (default), 1 +-5.12 V, 2 +-2.56 V, 3 +-1.28 V
  --input MODE         single (default) or diff (channels 0-7)
  --code CODE          binary (straight binary, default) or twos (two's complement)
Trigger:
  --trigger KIND       soft (default), level+, level-, rise, fall, out-range, in-range,
                       dual+, dual-, ext-rise, ext-fall
  --level-low N        lower trigger level 0-255 (default 100)
  --level-high N       upper trigger level 0-255 (default 155)
  --pre-memory N       keep N x 1,048,576 words of pre-trigger history (1-7)
Clock:
  --clock SRC          int20 (default), int16, ext-fall, ext-rise
  --period T           sampling period, e.g. 64us (default), 1ms, 0.5s
  --ext-freq HZ        external clock frequency (external clocks)
  --ext-divider N      sample every N external clock edges instead of --period
  --scan-interval T    time between the channels of a scan, 4us (default) to 3276us
Run:
  --scans N            scans per board after the trigger (default 1000); with --ring, the
                       ring length (default 16 transfer blocks)
  --ring SECONDS       ring sampling for this long, writing continuously
  --transfer-size C    transfer block of 2^C scans, 0-13 (default 13)
  --event-mask M       event mask of every board (default 0x0F on board 0, 0x06 others)
  --timeout SECONDS    give up a single run that has not ended by then (default: wait)
Output:
  -o, --output FILE    data file; - is standard output (CSV)
  --format F           csv, raw or hdf5 (default: raw for .bin and .raw, hdf5 for .h5 and
                       .hdf5, else csv); raw writes 16-bit little-endian words and
                       FILE.json describing them; hdf5 one data set per board with the run's
                       settings, boards and scaling (see the README)
  --compress N         HDF5 deflate level 0-9 with shuffle (default 1; 0 turns both off)
  --time               CSV: first column in seconds from the trigger
  --volts              CSV: values in volts instead of codes
  --png FILE           also draw the waveforms as the console does
  -q, --quiet          no progress bar (it is shown only on a terminal anyway)
  --json               print a JSON summary on standard output
  -h, --help           this text
  --version            the version of quenlix-acq
  --list               list the boards (ID, serial number, firmware, USB path) and the USB
                       devices with the boards' ids that cannot be used, with the reason and
                       the fix; with --json as JSON. Exit status 0 when a board is usable.
Exit status: 0 done, 1 a board, library or output failure, 2 bad options (also outputs that
are one file, or raw data to a device), 3 ring data overwritten before it was read, 4 an output
is being written by another run (nothing was touched), 130 interrupted (the files say so).
)";
}

}  // namespace acq
