// Writers of the sampled data: CSV, and raw 16-bit words with a JSON description beside them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "quenlix_hdf5.h"

namespace acq {

// What the data are: written into headers and the JSON description.
struct DataSet {
  std::vector<int> board_ids;        // column groups, in order
  std::vector<std::string> serials;  // per board
  std::vector<int> channels;         // scan order
  int range = 0;
  int ad_code = 0;
  int input_mode = 0;
  double period_s = 0;      // sampling period
  int64_t trigger_row = 0;  // rows before the trigger scan
  bool ring = false;
};

// How the run went: written into the JSON description when the file is finished.
struct RunResult {
  int64_t rows = 0;
  int64_t lost_scans = 0;  // ring data overwritten before it was read
  bool overwritten = false;
};

// A file written through a large buffer; "-" is standard output.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool Open(const std::string& path, std::string* error);
  // Room for at least `n` more bytes at Cursor(); false if the file could not take the data.
  bool Reserve(size_t n) { return used_ + n <= buffer_.size() || Flush(); }
  char* Cursor() { return buffer_.data() + used_; }
  void Advance(size_t n) { used_ += n; }
  bool Append(const void* data, size_t n);
  bool Flush();
  // Flushes and closes; false (with `error`) if any write failed.
  bool Close(std::string* error);

 private:
  FILE* file_ = nullptr;
  bool owned_ = false;
  bool failed_ = false;
  std::string path_;
  std::vector<char> buffer_ = std::vector<char>(size_t{1} << 20);
  size_t used_ = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual bool Begin(const DataSet& set, std::string* error) = 0;
  // Writes `count` rows; boards[b] points at the first of them in board b's scans.
  virtual bool Write(const uint16_t* const* boards, int64_t count) = 0;
  // Notes `count` scans that are missing before the next row (overwritten in a ring).
  virtual void Skip(int64_t count) { (void)count; }
  virtual bool Finish(const RunResult& result, std::string* error) = 0;
  // Why the last Write failed, when the writer can tell.
  virtual std::string WriteError() const { return {}; }
};

// CSV: a header naming the columns, then one row per scan. `volts` writes volts instead of
// codes; `time_column` starts each row with seconds from the trigger.
std::unique_ptr<Writer> MakeCsvWriter(const std::string& path, bool volts, bool time_column);

// Raw: every row's words, board after board, 16-bit little-endian; PATH.json describes them.
std::unique_ptr<Writer> MakeRawWriter(const std::string& path);

// HDF5: one data set per board and the run's description (see quenlix_hdf5.h). `run` gives
// the tool, invocation, settings, firmware and compression; Begin fills in the rest.
std::unique_ptr<Writer> MakeHdf5Writer(const std::string& path, const qxa::RunDescription& run);

// The JSON description of a raw file.
std::string RawDescription(const DataSet& set, const RunResult& result, const std::string& data);

}  // namespace acq
