// The publisher as a run's sink.
#include <algorithm>

#include "quenlix_publish.h"

namespace qxa {

PublisherSink::PublisherSink(PublisherOptions options, Publisher::Report report)
    : options_(std::move(options)), report_(std::move(report)) {}

bool PublisherSink::Begin(const RunDescription& run, Failure*) {
  run_ = &run;
  publisher_ = std::make_unique<Publisher>(options_, report_);
  publisher_->Start(run);
  prefix_ = publisher_->prefix();
  epoch_ = publisher_->epoch();
  return true;
}

bool PublisherSink::Block(const SinkBlock& block, Failure*) {
  if (publisher_ == nullptr) return true;
  const auto channels = static_cast<int64_t>(run_->settings.channels.size());
  const size_t boards = run_->boards.size();
  if (!block.whole) {
    for (size_t b = 0; b < boards; ++b) {
      publisher_->Publish(run_->boards[b].id, block.first_scan, block.rows, channels,
                          block.lost_scans, block.rows > 0 ? block.data[b] : nullptr);
    }
    return true;
  }
  // Sampling has ended: the run's memory goes to the queue as fast as Redis takes it. The wait
  // ends when Redis is gone, or after the time the rows took to sample and the end-of-run
  // wait, when it is that slow.
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          kPublishDrainSeconds + static_cast<double>(block.rows) * run_->sample_period_s));
  for (int64_t row = 0; row < block.rows; row += kRunBlockRows) {
    const int64_t rows = std::min(kRunBlockRows, block.rows - row);
    for (size_t b = 0; b < boards; ++b) {
      publisher_->AwaitRoom(rows, channels, deadline);
      publisher_->Publish(run_->boards[b].id, block.first_scan + row, rows, channels,
                          block.lost_scans, block.data[b] + row * channels);
    }
  }
  return true;
}

bool PublisherSink::End(const RunDescription& run, Failure*) {
  if (publisher_ == nullptr) return true;
  publisher_->Finish(run, std::vector<int64_t>(run.boards.size(), run.lost_scans()),
                     kPublishDrainSeconds);
  final_ = publisher_->stats();
  publisher_.reset();
  return true;
}

PublisherStats PublisherSink::stats() const {
  return publisher_ != nullptr ? publisher_->stats() : final_;
}

}  // namespace qxa
