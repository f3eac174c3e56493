// A file writer as a run's sink.
#include "writers.h"

namespace acq {

namespace {

// Always returns false, so callers can chain it after a failed writer call with ||. The -1 stands
// where a board's id would be.
bool OutputFailed(qxa::Failure* failure, std::string detail) {
  *failure = qxa::Failure{"output", -1, 0, std::move(detail)};
  return false;
}

}  // namespace

WriterSink::WriterSink(std::unique_ptr<Writer> writer, std::string path)
    : writer_(std::move(writer)), path_(std::move(path)) {}

bool WriterSink::Prepare(const qxa::RunDescription& run, qxa::Failure* failure) {
  std::string error;
  return writer_->Open(run, &error) || OutputFailed(failure, error);
}

bool WriterSink::Start(const qxa::RunDescription& run, qxa::Failure* failure) {
  std::string error;
  return writer_->Begin(run, &error) || OutputFailed(failure, error);
}

bool WriterSink::Block(const qxa::SinkBlock& block, qxa::Failure* failure) {
  if (writer_->Write(block.data, block.rows)) return true;
  const std::string why = writer_->WriteError();
  return OutputFailed(failure, "writing " + path_ + " failed" + (why.empty() ? "" : ": " + why));
}

// The gap's position is dropped because the writer counts rows itself, so blocks and gaps must
// arrive in scan order.
void WriterSink::Gap(int64_t, int64_t lost) {
  writer_->Skip(lost);
}

// A run that never began has nothing to finish: its output is discarded and *failure stays
// untouched.
bool WriterSink::End(const qxa::RunDescription& run, qxa::Failure* failure) {
  if (!writer_->begun()) {
    writer_->Discard();
    return true;
  }
  std::string error;
  return writer_->Finish(run, &error) || OutputFailed(failure, error);
}

}  // namespace acq
