#include "acquisition.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "png.h"
#include "progress.h"

namespace acq {

std::atomic<bool> g_interrupted{false};

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// --png: the waveforms of a single run, drawn once it was read whole. The picture already
// there stays whole until this run's is drawn; an empty one this run made goes again when
// nothing was drawn.
class PngSink : public qxa::Sink {
 public:
  explicit PngSink(const Options& o) : o_(o) {}
  bool Prepare(const qxa::RunDescription&, qxa::Failure* failure) override {
    struct stat st {};
    created_ = lstat(o_.png.c_str(), &st) != 0;
    std::string error;
    return png_.Acquire(o_.png, &error, /*truncate=*/false) || Fail(failure, error);
  }
  bool NeedsWholeRun() const override { return true; }
  bool Block(const qxa::SinkBlock&, qxa::Failure*) override { return true; }
  bool Whole(const qxa::RunDescription& run, const qxa::SinkBlock& block,
             qxa::Failure* failure) override {
    std::string error;
    const std::vector<const uint16_t*> boards(block.data, block.data + run.boards.size());
    // The scans the block holds after the trigger: fewer than asked for a run cut short.
    const int64_t post = block.rows - run.trigger_row;
    if (!StartEmpty(png_, &error) || !WritePng(png_.fd(), o_.png, run, boards, run.trigger_row,
                                               post, o_.level_low, o_.level_high, &error)) {
      return Fail(failure, error);
    }
    written_ = true;
    return true;
  }
  bool End(const qxa::RunDescription&, qxa::Failure*) override {
    if (!written_ && created_ && png_.fd() >= 0) {
      struct stat st {};
      if (fstat(png_.fd(), &st) == 0 && S_ISREG(st.st_mode)) unlink(png_.path().c_str());
    }
    png_.Release();
    return true;
  }

 private:
  static bool Fail(qxa::Failure* failure, std::string error) {
    *failure = qxa::Failure{"PNG", -1, 0, std::move(error)};
    return false;
  }
  const Options& o_;
  qxa::OutputLock png_;
  bool created_ = false;  // the picture was not there before the run
  bool written_ = false;
};

std::unique_ptr<Writer> MakeWriter(const Options& o) {
  if (o.format == Format::kHdf5) return MakeHdf5Writer(o.output, o.compression);
  // A ring run's rows say which scan they are: the gaps of scans overwritten before they were
  // read show.
  return o.format == Format::kRaw
             ? MakeRawWriter(o.output)
             : MakeCsvWriter(o.output, o.volts, o.time_column, o.ring_seconds > 0);
}

}  // namespace

qxa::Settings SettingsOf(const Options& o) {
  qxa::Settings s = o;
  s.ring = o.ring_seconds > 0;
  return s;
}

Outcome Acquire(const Options& o, FILE* err) {
  const auto start = Clock::now();
  const bool ring = o.ring_seconds > 0;
  Progress progress(err, !o.quiet,
                    kTriggerKinds[o.trigger].source == 0 ? "starting" : "waiting for trigger");
  std::optional<WriterSink> file;
  std::optional<PngSink> png;
  std::optional<qxa::PublisherSink> publisher;
  std::vector<qxa::Sink*> sinks;
  if (!o.output.empty()) sinks.push_back(&file.emplace(MakeWriter(o), o.output));
  if (!o.png.empty()) sinks.push_back(&png.emplace(o));
  if (!o.publish_url.empty()) {
    qxa::PublisherOptions p;
    p.address = o.publish_address;
    p.url = o.publish_url;
    p.stream_host = o.publish_host;
    if (o.publish_trim > 0) p.trim_seconds = o.publish_trim;
    // Over the progress bar, when there is one: its next update draws it again below.
    const char* line_start = !o.quiet && isatty(fileno(err)) ? "\r" : "";
    sinks.push_back(&publisher.emplace(p, [err, line_start](const std::string& line) {
      std::fprintf(err, "%squenlix-acq: publisher: %s\n", line_start, line.c_str());
    }));
  }

  qxa::RunRequest request;
  request.scans = o.scans;
  request.ring = ring;
  request.seconds = o.ring_seconds;
  request.timeout_s = o.timeout_seconds;
  request.boards = o.boards;
  request.boards_step = "--boards";
  request.invocation = o.invocation;
  request.keep_going = [] { return !g_interrupted; };
  const double period = qxa::EffectivePeriodSeconds(SettingsOf(o));
  const auto expected = ring ? static_cast<int64_t>(o.ring_seconds / period) : o.scans;
  request.progress = [&](int64_t scans, double seconds) {
    if (!ring) return progress.Update(scans, o.scans);
    progress.Update(scans, std::max(expected, scans), std::max(0.0, o.ring_seconds - seconds));
  };

  qxa::Acquisition acquisition("quenlix-acq " QX_VERSION);
  acquisition.UseSettings(SettingsOf(o));
  Outcome outcome;
  static_cast<qxa::RunOutcome&>(outcome) = acquisition.Run(request, sinks);
  acquisition.Close();
  outcome.output_written = file && file->begun();
  if (publisher) {
    outcome.publish = publisher->stats();
    outcome.publish_prefix = publisher->prefix();
    outcome.publish_epoch = publisher->epoch();
  }
  if (outcome.ok) {
    // A ring run's last line shows every scan it took, out of what was expected when it was
    // interrupted.
    const int64_t done = ring ? outcome.run.rows + outcome.run.lost_scans() : o.scans;
    progress.Finish(done, ring && outcome.end.interrupted() ? std::max(expected, done) : done);
  } else {
    progress.Done();
  }
  outcome.seconds = Seconds(start);
  return outcome;
}

}  // namespace acq
