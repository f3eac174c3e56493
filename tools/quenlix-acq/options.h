// Command-line options of quenlix-acq: what to set on the boards, how to run, where the data
// goes. Parsing checks everything that can be checked without a board.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quenlix_acquire.h"

namespace acq {

enum class Format { kCsv, kRaw };

struct Options {
  std::vector<int> boards;  // empty: every board found
  std::vector<int> channels{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};  // scan order
  int range = 0;        // 0 ±10.24 V, 1 ±5.12 V, 2 ±2.56 V, 3 ±1.28 V
  int input_mode = 0;   // 0 single-ended, 1 differential
  int ad_code = 0;      // 0 straight binary, 1 two's complement
  int trigger = 0;      // index into the eleven trigger kinds (0 software)
  int level_low = 100;  // trigger levels, as the console sends them
  int level_high = 155;
  int memory_code = 0;     // pre-trigger memory x 1,048,576 words; nonzero: pre-trigger mode
  int clock_source = 0;    // 0 internal 20 MHz, 1 internal 16.384 MHz, 2 external falling, 3 rising
  int64_t period_us = 64;  // sampling period; with an external clock 0 means one clock period
  int64_t ext_freq_hz = 0;  // external clock frequency
  int64_t ext_divider = 0;  // nonzero: external clock divided by this instead of a period
  int scan_interval_us = 4;
  int transfer_code = 13;
  int64_t scans = 1000;  // scans per board after the trigger; in ring mode the ring length
  bool scans_given = false;
  double ring_seconds = 0;     // nonzero: ring mode for this long
  int event_mask = -1;         // -1: 0x0F on board 0 and 0x06 on the others, as the console sets
  double timeout_seconds = 0;  // 0: a single run waits for its end as long as it takes
  std::string output;          // "-" is standard output (CSV only)
  Format format = Format::kCsv;
  bool time_column = false;
  bool volts = false;
  std::string png;
  bool quiet = false;
  bool json = false;
  bool list = false;  // list the boards and the devices that cannot be used, and stop
  bool help = false;
};

// The eleven trigger kinds, by option name.
using qxa::kTriggerKinds;
using qxa::TriggerKind;

using qxa::RangeVolts;

// Parses argv into `options`. Returns true, or false with `error` saying what is wrong.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

// The --help text.
const char* UsageText();

}  // namespace acq
