// Command-line options of quenlix-acq: what to set on the boards, how to run, where the data
// goes. Parsing checks everything that can be checked without a board; the settings' rules
// and their text forms are the acquisition layer's (quenlix_settings.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quenlix_acquire.h"
#include "quenlix_publish.h"

namespace acq {

enum class Format { kCsv, kRaw, kHdf5 };

// The settings sent to the boards (their defaults are the console's; `ring` follows
// ring_seconds), and how to run and where the data goes.
struct Options : qxa::Settings {
  std::vector<int> boards;  // empty: every board found
  int64_t scans = 1000;     // scans per board after the trigger; in ring mode the ring length
  bool scans_given = false;
  std::string scans_text;       // --scans as given when it was beyond 64 bits (scans is its edge)
  double duration_seconds = 0;  // nonzero: a single run of the fewest scans that cover it
  double ring_seconds = 0;      // nonzero: ring mode for this long
  std::vector<std::string> given;  // the long options given, without "--"
  double timeout_seconds = 0;      // 0: a single run waits for its end as long as it takes
  std::string output;              // "-" is standard output (CSV only); empty: none (--publish)
  Format format = Format::kCsv;
  bool format_given = false;  // false: the format follows the output's suffix (which must name one)
  int compression = 1;        // HDF5 deflate level; 0: neither shuffle nor deflate
  std::string invocation;     // the command line, as HDF5 files record it
  bool time_column = false;
  bool volts = false;
  std::string png;
  std::string publish_url;  // empty: nothing is published
  qxa::RedisAddress publish_address;
  std::string publish_host;  // empty: this machine's host name
  double publish_trim = 0;   // seconds of data each board's stream keeps; 0: the default
  bool quiet = false;
  bool json = false;
  bool list = false;  // list the boards and the devices that cannot be used, and stop
  bool help = false;
  bool version = false;  // print the version and stop
};

// The eleven trigger kinds, by option name.
using qxa::kTriggerKinds;
using qxa::TriggerKind;

using qxa::RangeVolts;

// Parses argv into `options`. Returns true, or false with `error` saying what is wrong: the
// first option that cannot be read, or every problem of the options together, one a line
// (the settings' problems as qxa::Check finds them, "--level-low must be below ...").
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

// The --help text.
const char* UsageText();

// One option as --help lists it, for the manual page and the shell completion.
struct OptionDoc {
  std::string section;              // its --help group ("" before the first group)
  std::string name;                 // long name, without "--"
  char short_name = 0;              // 0: none
  std::string arg;                  // its argument as --help names it ("N"); "": it takes none
  std::string help;                 // its --help text, on one line
  std::vector<std::string> values;  // the words it takes, for completion; empty: any
};

// Every option of quenlix-acq in --help's order.
std::vector<OptionDoc> OptionDocs();

// The closing words of --help: the exit statuses.
std::string ExitStatusText();

}  // namespace acq
