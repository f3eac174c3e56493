// Writers of the sampled data: CSV, and raw 16-bit words with a JSON description beside them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "quenlix_hdf5.h"
#include "quenlix_output.h"

namespace acq {

// What the data are: written into headers and the JSON description.
struct DataSet {
  std::vector<int> board_ids;        // column groups, in order
  std::vector<std::string> serials;  // per board
  std::vector<int32_t> firmware;     // per board, -1 where it could not be read
  std::vector<int> channels;         // scan order
  int range = 0;
  int ad_code = 0;
  int input_mode = 0;
  double period_s = 0;      // sampling period
  int64_t trigger_row = 0;  // rows before the trigger scan
  bool ring = false;
};

// How the run went: written into the JSON description and the CSV's last line when the file
// is finished.
struct RunResult {
  int64_t rows = 0;
  int64_t lost_scans = 0;  // ring data overwritten before it was read
  bool overwritten = false;
  bool complete = true;      // false: the run was cut short and the file says so
  bool interrupted = false;  // cut short by Ctrl-C or SIGTERM
  std::string failure = {};  // why a run that is not complete ended, in words
};

// A file written through a large buffer; "-" is standard output.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens `path` for writing, truncating it; "-" is standard output.
  bool Open(const std::string& path, std::string* error);
  // Writes to `fd` (a duplicate of it is taken: `fd` stays the caller's), named `path` in
  // messages, from its current position.
  bool Open(int fd, const std::string& path, std::string* error);
  // Room for at least `n` more bytes at Cursor(); false if the file could not take the data.
  bool Reserve(size_t n) { return used_ + n <= buffer_.size() || Flush(); }
  char* Cursor() { return buffer_.data() + used_; }
  void Advance(size_t n) { used_ += n; }
  bool Append(const void* data, size_t n);
  bool Flush();
  // Flushes and closes; false (with `error`) if any write failed.
  bool Close(std::string* error);
  bool is_open() const { return file_ != nullptr; }
  // Why the first failed write failed (strerror), empty when none failed.
  std::string WriteError() const;

 private:
  // Notes a failed write and its errno.
  void Failed();

  FILE* file_ = nullptr;
  bool owned_ = false;
  bool failed_ = false;
  int error_number_ = 0;
  std::string path_;
  std::vector<char> buffer_ = std::vector<char>(size_t{1} << 20);
  size_t used_ = 0;
};

// Life of a writer: Open takes its files before the boards start (optional: Begin opens them
// otherwise), Begin writes what comes before the rows, Write and Skip the rows and gaps, and
// Finish says how the run ended: a whole file, or one cut short and marked so.
class Writer {
 public:
  virtual ~Writer() = default;
  // Takes the files: held against other runs from now on, and checked to be writable. `set`
  // is what is known before the boards are open. False with `error` (with the reason).
  virtual bool Open(const DataSet& set, std::string* error) = 0;
  // Whether Begin was called: the file then holds (the start of) this run's data.
  virtual bool begun() const = 0;
  // Removes the files Open made or truncated, when the run ends before Begin: an output
  // that never got data is not left behind. Only regular files are removed.
  virtual void Discard() = 0;
  virtual bool Begin(const DataSet& set, std::string* error) = 0;
  // Writes `count` rows; boards[b] points at the first of them in board b's scans.
  virtual bool Write(const uint16_t* const* boards, int64_t count) = 0;
  // Notes `count` scans that are missing before the next row (overwritten in a ring).
  virtual void Skip(int64_t count) { (void)count; }
  // Ends the file: whole when result.complete, else marked as cut short, with the reason. False
  // with `error` when the file could not be finished (it is then left marked incomplete where
  // it can be).
  virtual bool Finish(const RunResult& result, std::string* error) = 0;
  // Why the last Write failed, when the writer can tell.
  virtual std::string WriteError() const { return {}; }
};

// CSV: a header naming the columns, then one row per scan, then a last line that says whether
// the file is whole: "# complete: N scans" or "# incomplete: <why> after N scans" (a file cut
// short by a kill has neither). `volts` writes volts instead of codes; `scan_column` starts
// each row with its scan number (counted from the first, gaps included), `time_column` with
// seconds from the trigger.
std::unique_ptr<Writer> MakeCsvWriter(const std::string& path, bool volts, bool time_column,
                                      bool scan_column = false);

// Raw: every row's words, board after board, 16-bit little-endian; PATH.json describes them.
// The description is there from Open on, says "complete": false until the file is finished,
// and is replaced whole (a temporary file renamed) each time it changes.
std::unique_ptr<Writer> MakeRawWriter(const std::string& path);

// HDF5: one data set per board and the run's description (see quenlix_hdf5.h). `run` gives
// the tool, invocation, settings, firmware and compression; Begin fills in the rest.
std::unique_ptr<Writer> MakeHdf5Writer(const std::string& path, const qxa::RunDescription& run);

// A gap of a ring run: `lost` scans missing from scan number `first` on.
struct Gap {
  int64_t first = 0;
  int64_t lost = 0;
};

// The JSON description of a raw file `data` holding `scans` whole rows.
std::string RawDescription(const DataSet& set, const RunResult& result, const std::string& data,
                           int64_t scans, const std::vector<Gap>& gaps);

}  // namespace acq
