#include "run_saver.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "writers.h"

namespace tavrel {

namespace {

// Rows written between two progress reports.
constexpr int64_t kBlockRows = 16384;
// quenlix-acq's default deflate level.
constexpr int kCompression = 1;

// Compares backwards from both ends; the size test keeps the reverse walk inside the text.
bool EndsWith(const std::string& text, const std::string& end) {
  if (text.size() < end.size()) return false;
  return std::equal(end.rbegin(), end.rend(), text.rbegin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace

SaveFormat SaveFormatOf(const std::string& path) {
  return EndsWith(path, ".h5") || EndsWith(path, ".hdf5") ? SaveFormat::kHdf5 : SaveFormat::kCsv;
}

bool SaveRun(const std::string& path, qxa::RunDescription run,
             const std::vector<const uint16_t*>& boards, int64_t rows, const SaveProgress& progress,
             std::string* error) {
  const std::unique_ptr<acq::Writer> writer =
      SaveFormatOf(path) == SaveFormat::kHdf5
          ? acq::MakeHdf5Writer(path, kCompression)
          : acq::MakeCsvWriter(path, /*volts=*/false, /*time_column=*/false);
  // How the run was cut short, when it was: stopped (interrupted) or a failure's words.
  const bool stopped = run.interrupted;
  const std::string cut_by = run.failure;
  const bool cut_short = stopped || !cut_by.empty();
  run.rows = 0;
  run.complete = false;
  run.failure.clear();
  if (!writer->Open(run, error)) return false;
  std::string failure;
  if (!writer->Begin(run, &failure)) {
    if (!writer->begun()) {
      writer->Discard();
      *error = failure;
      return false;
    }
  } else {
    const size_t channels = run.settings.channels.size();
    std::vector<const uint16_t*> at(boards.size());
    while (run.rows < rows) {
      const int64_t n = std::min(kBlockRows, rows - run.rows);
      for (size_t b = 0; b < boards.size(); ++b) {
        at[b] = boards[b] + static_cast<size_t>(run.rows) * channels;
      }
      if (!writer->Write(at.data(), n)) {
        const std::string why = writer->WriteError();
        failure = "writing " + path + " failed" + (why.empty() ? "" : ": " + why);
        break;
      }
      run.rows += n;
      if (progress && !progress(run.rows, rows)) {
        failure = "the save was stopped";
        break;
      }
    }
  }
  const bool written = failure.empty();
  // A file that could not be written whole says why; one that holds every row of a run cut
  // short says that the run was.
  run.complete = written && !cut_short;
  run.interrupted = written && stopped;
  run.failure = written ? cut_by : failure;
  std::string finish_error;
  const bool finished = writer->Finish(run, &finish_error);
  if (!written) {
    *error = failure;
    return false;
  }
  if (!finished) *error = finish_error;
  return finished;
}

}  // namespace tavrel
