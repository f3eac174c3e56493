// A run described once: which boards, what they were sent, how their codes read as volts, and
// how the run went. Every output says it with the same names, through one serialiser: the raw
// description (FILE.json), the HDF5 attributes, quenlix-acq's --json summary and Python's
// Run.description.
//
// The vocabulary (the JSON names; the HDF5 attributes use the same ones):
//   tool, invocation, start_time_utc (ISO 8601), host_name, library_version
//   boards        [{id, serial, firmware}] in the order of the data; firmware -1: not read
//   channels      channel numbers in scan order (always the list)
//   range         range code 0-3; range_volts its full scale of one sign
//   input_mode    "single_ended" or "differential"
//   code          "straight_binary" or "twos_complement"
//   scale, offset volts = (code - offset) * scale, the code read as unsigned 16-bit for
//                 straight binary and as signed 16-bit for two's complement, computed as
//                 code * scale + (-offset * scale) (CF's scale_factor and add_offset); units "V"
//   sample_period_s, trigger_row (rows before the trigger scan), first_row_time_s, ring
//   rows          whole rows of data; gaps [[first_scan, lost], ...]; lost_scans their sum
//   complete, interrupted (an interrupt ended it), failure (why a run that is not complete
//                 ended, when known: every cause, the first first)
//   settings      every setting as sent, by name
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quenlix_acquire.h"

namespace qxa {

// The format marks of the files: raw descriptions and HDF5 files in this vocabulary. Raw
// descriptions without a format field (or "quenlix-raw 1") and "quenlix-hdf5 1" files used
// the older names; "quenlix-raw 2" is this one with the clock source as its code, not its name.
inline constexpr const char* kRawFormat = "quenlix-raw 3";
inline constexpr const char* kRawFormat2 = "quenlix-raw 2";
inline constexpr const char* kHdf5Format = "quenlix-hdf5 3";

// How a board's codes read as volts, carried with the data (the way libsigrok's analog
// packets carry scale and offset): volts = (value - offset) * scale, value being the code read
// as unsigned (straight binary) or signed (two's complement) 16-bit.
struct Scaling {
  bool twos_complement = false;  // the codes are two's complement (else straight binary)
  double range_volts = 0;        // full scale of one sign
  double scale = 0;              // volts per code step
  double offset = 0;             // 32768 for straight binary, 0 for two's complement
  // `scale` in units of 1e-10 V: a whole number for every range, so that text output can
  // write volts exactly. 0 for a Scaling not made by ScalingOf.
  int64_t step_tenth_nanovolts = 0;

  // The code read as the board writes it: unsigned or signed 16-bit.
  int32_t Value(uint16_t code) const {
    return twos_complement ? int32_t{static_cast<int16_t>(code)} : int32_t{code};
  }
  // Steps from 0 V: Value(code) - offset, a whole number for a Scaling of ScalingOf.
  int32_t Steps(uint16_t code) const { return Value(code) - static_cast<int32_t>(offset); }
  // -offset x scale: volts = value x scale + AddOffset(), the two roundings in that order,
  // as readers of the CF attributes scale_factor and add_offset compute them, so that every
  // reader of the files gets the same volts to the last bit.
  double AddOffset() const { return offset == 0 ? 0.0 : -offset * scale; }
  double Volts(uint16_t code) const { return Value(code) * scale + AddOffset(); }
};

// The scaling of range code `range` (0 ±10.24 V, 1 ±5.12 V, 2 ±2.56 V, 3 ±1.28 V) and code
// `ad_code` (0 straight binary, 1 two's complement): the one place code -> volts is worked out.
// A range out of 0-3 gives a scale of 0 (every code reads 0 V).
Scaling ScalingOf(int range, int ad_code);

// Converts `count` codes to volts with `scaling` into `volts` (room for `count`).
void CodesToVolts(const uint16_t* codes, size_t count, const Scaling& scaling, double* volts);

// "straight_binary" for ad_code 0, "twos_complement" for 1.
const char* CodeName(int ad_code);

// A board of a run, in the order of the data.
struct BoardIdentity {
  int id = 0;             // board ID
  std::string serial;     // serial number
  int32_t firmware = -1;  // -1 where it could not be read
};

// Scans missing from a ring run's data: `lost` scans from scan number `first_scan` on.
struct Gap {
  int64_t first_scan = 0;  // the first scan missing
  int64_t lost = 0;        // scans missing from there on
};

// Everything an output says about a run besides the samples.
struct RunDescription {
  // Where it came from.
  std::string tool;        // "quenlix-acq 1.0.0"
  std::string invocation;  // the command line or the Python call
  std::string start_time_utc;
  std::string host_name;
  int32_t library_version = 0;
  // What was sampled. channels, range, code and input mode are the settings' own.
  Settings settings;  // as sent
  // False for a description read from a format that did not record every setting: `settings`
  // then holds only channels, range, code, input mode and ring, and ToJson leaves it out.
  bool settings_known = true;
  std::vector<BoardIdentity> boards;
  double sample_period_s = 0;
  int64_t trigger_row = 0;  // rows before the trigger scan
  // How it went.
  int64_t rows = 0;  // whole rows of every board in the data
  std::vector<Gap> gaps;
  bool complete = false;
  // Ended by Ctrl-C or SIGTERM: the interrupt came first (a failure may have followed).
  bool interrupted = false;
  // Why a run that is not complete ended, in words, the first cause first ("interrupted,
  // then ..." or "..., then interrupted" when both came); may be empty.
  std::string failure;

  // How the codes read as volts (ScalingOf the settings' range and code).
  Scaling scaling() const { return ScalingOf(settings.range, settings.code); }
  // The scans lost in all: the sum of the gaps.
  int64_t lost_scans() const;
  // The boards' IDs in the order of the data.
  std::vector<int> ids() const;
};

// Fills in the start time (now), the host name and the library's version (LibraryVersion).
void StampRun(RunDescription* run);

// The library's version (Quenlix_Get_LibVer), or 0 while no board is open (it tells it only
// then).
int32_t LibraryVersion();

// The settings as sent, made from the table of settings (kSettingRows): each row's key with
// its value in the table's words (a name for input_mode, code, trigger and clock_source, else
// the number), in the rows' order, and the derived kDerivedSettingKeys (range_volts after
// range, trigger_source and trigger_type after trigger, level_low_volts and level_high_volts,
// the volts each level stands for in the range, after their levels). The Python package's
// keywords are the same keys.
nlohmann::ordered_json SettingsToJson(const Settings& s);

// The description in the vocabulary above.
nlohmann::ordered_json ToJson(const RunDescription& run);

// `j` as JSON text, on one line when `indent` < 0, else indented by that many spaces. Never
// throws for text that is not UTF-8 (a file name or an argument in another encoding, a board's
// serial): each byte that is not part of a UTF-8 character is written as U+FFFD.
std::string DumpJson(const nlohmann::ordered_json& j, int indent = -1);
std::string DumpJson(const nlohmann::json& j, int indent = -1);

// Reads a description in the vocabulary above (what ToJson writes, with or without fields
// of its own around it); a named setting may hold its code, as clock_source did before it
// was held by its name. False with `error` naming the field when one is missing or of the
// wrong kind; `run` is then unspecified.
bool FromJson(const nlohmann::json& j, RunDescription* run, std::string* error);

// Reads the text of a raw file's description, of this format, of "quenlix-raw 2" (read as
// this one: it differs in the clock source's form only) or the oldest one (no format
// field, or "quenlix-raw 1": sampling_period_s, trigger_scan_index, scans, code "binary" or
// "twos", input "single" or "diff"; such a description without "complete" was written at the
// end of a whole run). False with `error` for text that is not JSON, a format this version
// does not know, or a field as for FromJson.
bool ReadRawDescription(const std::string& text, RunDescription* run, std::string* error);

}  // namespace qxa
