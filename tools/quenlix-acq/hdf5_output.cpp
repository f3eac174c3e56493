// The HDF5 output of quenlix-acq, through the acquisition layer's writer.
#include "quenlix_hdf5.h"
#include "writers.h"

namespace acq {

namespace {

// Tracks the scan number across rows and gaps itself, because the writer is told where each gap
// starts.
class Hdf5Output : public Writer {
 public:
  Hdf5Output(std::string path, qxa::RunDescription run)
      : path_(std::move(path)), run_(std::move(run)) {}

  bool Begin(const DataSet& set, std::string* error) override {
    // What the data set knows about the boards and timing must go into the description before
    // Create receives it.
    run_.ids = set.board_ids;
    run_.serials = set.serials;
    run_.period_s = set.period_s;
    run_.trigger_row = set.trigger_row;
    return writer_.Create(path_, run_, error);
  }
  bool Write(const uint16_t* const* boards, int64_t count) override {
    if (!writer_.Append(boards, count, &error_)) return false;
    position_ += count;
    return true;
  }
  // Cannot report failure itself, so a failed gap is remembered and Finish returns it. After 8192
  // written scans, Skip(100) records a gap at 8192 and the next row is scan 8292.
  void Skip(int64_t count) override {
    if (!writer_.AddGap(position_, count, &error_)) failed_ = true;
    position_ += count;
  }
  std::string WriteError() const override { return error_; }
  bool Finish(const RunResult&, std::string* error) override {
    if (failed_) {
      *error = error_;
      return false;
    }
    return writer_.Finish(error);
  }

 private:
  std::string path_;
  qxa::RunDescription run_;
  qxa::Hdf5Writer writer_;
  int64_t position_ = 0;  // scan number of the next row, gaps included
  bool failed_ = false;
  std::string error_;
};

}  // namespace

std::unique_ptr<Writer> MakeHdf5Writer(const std::string& path, const qxa::RunDescription& run) {
  return std::make_unique<Hdf5Output>(path, run);
}

}  // namespace acq
