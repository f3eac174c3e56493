// Writers of the sampled data: CSV, raw 16-bit words with a JSON description beside them, and
// HDF5 (MakeHdf5Writer, over quenlix_hdf5.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "quenlix_acquisition.h"
#include "quenlix_output.h"
#include "quenlix_run.h"

namespace acq {

// Empties the regular file `lock` holds and puts its offset at the start (a device or pipe is
// left alone): an output locked without truncating, once its data is about to come. False
// with `error` ("cannot truncate <path>: <reason>").
bool StartEmpty(const qxa::OutputLock& lock, std::string* error);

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
  // Room for at least `n` more bytes at Cursor() (n at most 1 MiB); false if the file could
  // not take the data.
  bool Reserve(size_t n) { return used_ + n <= buffer_.size() || Flush(); }
  // Room for `n` more bytes at the returned Cursor(), the buffer grown to hold them if need be.
  // After a failed write the room is still there (what goes into it is dropped; Flush and
  // FlushIfDue say false).
  char* Room(size_t n);
  char* Cursor() { return buffer_.data() + used_; }
  void Advance(size_t n) { used_ += n; }
  bool Append(const void* data, size_t n);
  bool Flush();
  // Flushes through to the file when a second has passed since it last did, so that a run
  // killed with -9 leaves what it took until about a second before; false if a write failed.
  bool FlushIfDue();
  // Flushes and closes; false (with `error`) if any write failed.
  bool Close(std::string* error);
  bool is_open() const { return file_ != nullptr; }
  // Why the first failed write failed (strerror), empty when none failed.
  std::string WriteError() const;

 private:
  // Notes a failed write and its errno.
  void Failed();

  FILE* file_ = nullptr;
  std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::now();
  bool owned_ = false;
  bool failed_ = false;
  int error_number_ = 0;
  std::string path_;
  std::vector<char> buffer_ = std::vector<char>(size_t{1} << 20);
  size_t used_ = 0;
};

// Life of a writer: Open takes its files before the boards start (optional: Begin opens them
// otherwise), Begin writes what comes before the rows, Write and Skip the rows and gaps, and
// Finish says how the run ended: a whole file, or one cut short and marked so. Each call is
// given the run's description as it stands then (qxa::RunDescription).
class Writer {
 public:
  virtual ~Writer() = default;
  // Takes the files: held against other runs from now on, and checked to be writable; a file
  // already there keeps its contents until Begin. `run` is what is known before the boards
  // are open. False with `error` (with the reason).
  virtual bool Open(const qxa::RunDescription& run, std::string* error) = 0;
  // Whether Begin was called: the file then holds (the start of) this run's data.
  virtual bool begun() const = 0;
  // Ends a run that fails before Begin: files Open made are removed (only regular files),
  // files that were there before are left exactly as they were.
  virtual void Discard() = 0;
  // Starts the file for the run `run` (its boards known): truncates what was there and
  // writes what comes before the rows. False with `error`.
  virtual bool Begin(const qxa::RunDescription& run, std::string* error) = 0;
  // Writes `count` rows; boards[b] points at the first of them in board b's scans: in the
  // room Place gave (then nothing is copied but the rows' own use), or in any other memory.
  virtual bool Write(const uint16_t* const* boards, int64_t count) = 0;
  // Whether the writer keeps rows in memory of its own that a reader can copy them straight
  // into (qxa::Placement): the raw writer of one board (its file buffer) and the HDF5 writer
  // (its chunk buffers).
  virtual bool Places() const { return false; }
  // For a writer that Places(): room for the next `count` rows, per board a pointer to count
  // rows, valid until the next Write or Place (a block placed again replaces the one before).
  // Empty when the room cannot be had, or the writer has none.
  virtual std::vector<uint16_t*> Place(int64_t count) {
    (void)count;
    return {};
  }
  // Rows the writer's memory is cut in (the HDF5 chunks): blocks that cross no multiple of it,
  // counted from its first row, go in without being moved. 0 when any block does.
  virtual int64_t PlaceUnit() const { return 0; }
  // Notes `count` scans that are missing before the next row (overwritten in a ring).
  virtual void Skip(int64_t count) { (void)count; }
  // Ends the file as `run` says the run ended (complete, interrupted, failure, rows, gaps):
  // whole when run.complete, else marked as cut short, with the reason. False with `error`
  // when the file could not be finished (it is then left marked incomplete where it can be).
  virtual bool Finish(const qxa::RunDescription& run, std::string* error) = 0;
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

// Raw: every row's words, board after board, 16-bit little-endian; PATH.json describes them
// (RawDescription). The description is written from Begin on (an earlier one stays until
// then), says "complete": false until the file is finished, and is replaced whole (a
// temporary file renamed) each time it changes.
std::unique_ptr<Writer> MakeRawWriter(const std::string& path);

// HDF5: one data set per board and the run's description (see quenlix_hdf5.h), deflated at
// level `compression` (0-9, 0 none).
std::unique_ptr<Writer> MakeHdf5Writer(const std::string& path, int compression);

// A Writer as a run's sink (qxa::Acquisition): Prepare opens its files, Start begins them,
// Block writes the rows, Gap skips the scans lost, and End finishes the files as the run ended,
// or, when the run never started them, discards them (Writer::Discard). Its failures are step
// "output"; a failed write says "writing PATH failed: <why>", PATH being `path`. The rows go
// straight into the writer's memory where it Places().
class WriterSink : public qxa::Sink {
 public:
  WriterSink(std::unique_ptr<Writer> writer, std::string path);
  bool Prepare(const qxa::RunDescription& run, qxa::Failure* failure) override;
  bool Start(const qxa::RunDescription& run, qxa::Failure* failure) override;
  bool Block(const qxa::SinkBlock& block, qxa::Failure* failure) override;
  void Gap(int64_t first_scan, int64_t lost) override;
  bool End(const qxa::RunDescription& run, qxa::Failure* failure) override;
  bool Places() const override { return writer_->Places(); }
  std::vector<uint16_t*> Place(int64_t rows) override { return writer_->Place(rows); }
  int64_t PlaceUnit() const override { return writer_->PlaceUnit(); }
  // Whether the run began its file (false: it left any earlier file as it was, or removed the
  // one it made).
  bool begun() const { return writer_->begun(); }

 private:
  std::unique_ptr<Writer> writer_;
  std::string path_;
};

// The JSON description of the raw file `data`: the format mark (qxa::kRawFormat), the data's
// file name, sample type and layout, then the run's description (qxa::ToJson).
std::string RawDescription(const qxa::RunDescription& run, const std::string& data);

}  // namespace acq
