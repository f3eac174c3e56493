// Runs as HDF5 files that say where their data came from.
//
// Layout (stable; the README describes it):
//   /board_<ID>   uint16 (scans, channels), chunked, shuffle + deflate unless compression is
//                 0, pre-trigger rows first. Attributes: channels (channel numbers in scan
//                 order), sample_period_s, first_row_time_s (time of row 0 from the trigger
//                 scan), trigger_row, range_volts, code ("straight_binary" or
//                 "twos_complement"), scale and offset (volts = (code - offset) * scale, the code
//                 read as unsigned for straight binary and as signed 16-bit for two's
//                 complement), units ("V"), board_id, serial_number, firmware_version.
//   /gaps         int64 (n, 2): first scan and scans lost, for ring runs, written as gaps
//                 happen; empty when nothing was lost.
//   /complete     uint8 scalar: 0 while the file is written, 1 once it was finished. A file
//                 left by a failure or a kill says 0.
//   file attributes: format ("quenlix-hdf5 1"), tool, library_version, start_time_utc (ISO
//   8601), host_name, invocation, settings (JSON, as sent), boards (JSON: id, serial number,
//   firmware version per board).
// Ring runs are written in single-writer/multiple-reader mode and flushed at least once a
// second: another process can read the rows written so far while the run goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quenlix_acquire.h"

namespace qxa {

// For programs that end after a failed write: HDF5 then leaves at exit what the failure left
// half-closed, instead of closing it again (which crashes HDF5 1.10 after a write that failed
// for a full disk). Finished files are closed as always. Call it before anything else of
// HDF5; not in a process where other code relies on HDF5 flushing its files at exit.
void Hdf5SkipCleanupAtExit();

// What the file says about the run, besides the samples.
struct RunDescription {
  std::string tool;        // "quenlix-acq 1.0.0"
  std::string invocation;  // the command line or the Python call
  Settings settings;       // as sent
  std::vector<int> ids;
  std::vector<std::string> serials;
  std::vector<int32_t> firmware;  // -1 where it could not be read
  double period_s = 0;
  int64_t trigger_row = 0;
  int compression = 1;  // deflate level 0-9; 0 writes neither shuffle nor deflate
};

// The settings as JSON, every field by name.
std::string SettingsJson(const Settings& s);

class Hdf5Writer {
 public:
  Hdf5Writer();
  ~Hdf5Writer();
  Hdf5Writer(const Hdf5Writer&) = delete;
  Hdf5Writer& operator=(const Hdf5Writer&) = delete;

  // Creates the file (replacing one that is there) with its datasets and attributes; a ring
  // run's file is then opened to readers while it is written. False with `error` set.
  bool Create(const std::string& path, const RunDescription& run, std::string* error);
  // Appends `rows` rows of every board (boards[b] points at board b's first row).
  bool Append(const uint16_t* const* boards, int64_t rows, std::string* error);
  // Records `lost` scans missing before the next row, which would have been scan `first`.
  bool AddGap(int64_t first, int64_t lost, std::string* error);
  // Marks the file complete and closes it.
  bool Finish(std::string* error);

 private:
  struct Impl;
  bool FlushIfDue(std::string* error);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qxa
