#include "acquisition.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "png.h"
#include "progress.h"
#include "quenlix.h"
#include "quenlix_acquire.h"

namespace acq {

std::atomic<bool> g_interrupted{false};

void RunEnd::Interrupt() {
  if (interrupted_) return;
  interrupted_ = true;
  failure_first_ = failed_;
}

void RunEnd::Fail(const Failure& f) {
  if (failed_) return;
  failed_ = true;
  failure_ = f;
}

std::string RunEnd::Words() const {
  if (!failed_) return interrupted_ ? "interrupted" : "";
  const std::string failure = failure_.Describe();
  if (!interrupted_) return failure;
  return failure_first_ ? failure + ", then interrupted" : "interrupted, then " + failure;
}

void RunEnd::Mark(bool whole, qxa::RunDescription* run) const {
  run->complete = whole && !interrupted_ && !failed_;
  run->interrupted = interrupted_first();
  run->failure = Words();
}

namespace {

using Clock = std::chrono::steady_clock;

// Rows of a single run read and written at a time while it goes, for a writer that does not
// cut its memory in chunks of its own.
constexpr int64_t kBlockRows = 16384;

// The writer of a run that only publishes (--publish without -o).
class NoFile : public Writer {
 public:
  bool Open(const qxa::RunDescription&, std::string*) override { return true; }
  bool begun() const override { return begun_; }
  void Discard() override {}
  bool Begin(const qxa::RunDescription&, std::string*) override { return begun_ = true; }
  bool Write(const uint16_t* const*, int64_t) override { return true; }
  bool Finish(const qxa::RunDescription&, std::string*) override { return true; }

 private:
  bool begun_ = false;
};

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

class Session {
 public:
  Session(const Options& o, FILE* progress_stream)
      : o_(o),
        err_(progress_stream),
        settings_(SettingsOf(o)),
        progress_(progress_stream, !o.quiet,
                  kTriggerKinds[o.trigger].source == 0 ? "starting" : "waiting for trigger") {}

  Outcome Run() {
    const auto start = Clock::now();
    qxa::Failure& f = outcome_.failure;
    if (OpenOutputs() && boards_.Open(&f) && Select() && StartPublisher() &&
        boards_.Apply(settings_, &f) && BeginEarly() && boards_.StartSampling(o_.scans, &f) &&
        (o_.ring_seconds > 0 ? RingRun() : SingleRun())) {
      outcome_.ok = true;
    } else if (!stopped_) {
      outcome_.end.Fail(f);
    }
    boards_.Close();
    // An interrupt that came while a failure ended the run is told after it.
    if (outcome_.end.failed() && g_interrupted) outcome_.end.Interrupt();
    EndOutputs();
    FinishPublisher();
    if (outcome_.ok) {
      progress_.Finish(progress_done_, progress_total_);
    } else {
      progress_.Done();
    }
    outcome_.seconds = Seconds(start);
    return outcome_;
  }

 private:
  bool Fail(const char* step, int32_t code, int board, std::string detail) {
    outcome_.failure = qxa::Failure{step, board, code, std::move(detail)};
    return false;
  }

  // A run without history and without a picture is written while it goes.
  bool WrittenAsItGoes() const {
    return o_.ring_seconds > 0 || (o_.memory_code == 0 && o_.png.empty());
  }

  // Takes every output file before the boards start: a file that cannot be written fails
  // now, not after the run.
  bool OpenOutputs() {
    writer_ = MakeWriter();
    qxa::RunDescription& run = outcome_.run;
    run.tool = "quenlix-acq " QX_VERSION;
    run.invocation = o_.invocation;
    qxa::StampRun(&run);
    run.settings = settings_;
    run.sample_period_s = qxa::EffectivePeriodSeconds(settings_);
    for (const int id : o_.boards) run.boards.push_back(qxa::BoardIdentity{id, "", -1});
    std::string error;
    if (!writer_->Open(run, &error)) return Fail("output", 0, -1, error);
    // A picture already there stays whole until this run's is drawn.
    struct stat st {};
    png_created_ = !o_.png.empty() && lstat(o_.png.c_str(), &st) != 0;
    if (!o_.png.empty() && !png_.Acquire(o_.png, &error, /*truncate=*/false)) {
      writer_->Discard();
      return Fail("PNG", 0, -1, error);
    }
    return true;
  }

  // Ends the files: whole after a run that went well, else marked as cut short and why;
  // files that never got data are removed.
  void EndOutputs() {
    qxa::RunDescription& run = outcome_.run;
    outcome_.end.Mark(outcome_.ok, &run);
    if (writer_ != nullptr) {
      std::string error;
      if (!writer_->begun()) {
        writer_->Discard();
      } else if (!writer_->Finish(run, &error) && outcome_.ok) {
        outcome_.ok = false;
        Fail("output", 0, -1, error);
        outcome_.end.Fail(outcome_.failure);
        outcome_.end.Mark(false, &run);
      }
    }
    if (!png_written_ && png_created_ && png_.fd() >= 0) {
      // Nothing was drawn: the empty file this run made goes.
      struct stat st {};
      if (fstat(png_.fd(), &st) == 0 && S_ISREG(st.st_mode)) unlink(png_.path().c_str());
    }
    png_.Release();
  }

  // Picks the boards whose data is written and describes the data set.
  bool Select() {
    const std::vector<int>& found = boards_.ids();
    selected_ = o_.boards.empty() ? found : o_.boards;
    for (const int id : selected_) {
      if (std::find(found.begin(), found.end(), id) == found.end()) {
        std::string list;
        for (const int f : found) {
          if (!list.empty()) list += ',';
          list += std::to_string(f);
        }
        return Fail("--boards", 0, id,
                    "board " + std::to_string(id) + " was not found (found: " + list + ")");
      }
    }
    qxa::RunDescription& run = outcome_.run;
    run.library_version = qxa::LibraryVersion();  // told once the boards are open
    run.boards.clear();
    for (const int id : selected_) {
      const auto at = std::find(found.begin(), found.end(), id) - found.begin();
      run.boards.push_back(qxa::BoardIdentity{id, boards_.serials()[at], boards_.firmware()[at]});
    }
    return true;
  }

  // Starts publishing, once the boards of the run are known (--publish).
  bool StartPublisher() {
    if (o_.publish_url.empty()) return true;
    qxa::PublisherOptions p;
    p.address = o_.publish_address;
    p.url = o_.publish_url;
    p.stream_host = o_.publish_host;
    if (o_.publish_trim > 0) p.trim_seconds = o_.publish_trim;
    // Over the progress bar, when there is one: its next update draws it again below.
    const char* start = !o_.quiet && isatty(fileno(err_)) ? "\r" : "";
    publisher_ = std::make_unique<qxa::Publisher>(p, [this, start](const std::string& line) {
      std::fprintf(err_, "%squenlix-acq: publisher: %s\n", start, line.c_str());
    });
    publisher_->Start(outcome_.run);
    outcome_.publish_prefix = publisher_->prefix();
    outcome_.publish_epoch = publisher_->epoch();
    return true;
  }

  // Ends the run's streams with the run as it ended, and keeps what publishing did.
  void FinishPublisher() {
    if (publisher_ == nullptr) return;
    publisher_->Finish(outcome_.run, std::vector<int64_t>(selected_.size(), lost_so_far_),
                       qxa::kPublishDrainSeconds);
    outcome_.publish = publisher_->stats();
    publisher_.reset();
  }

  // Hands `rows` rows of every selected board, from scan `first_scan` on, to the publisher.
  // With a `paced` time, rows sampled before: each block waits, until then, for room in the
  // queue while Redis takes it.
  void Publish(const uint16_t* const* data, int64_t first_scan, int64_t rows,
               std::optional<Clock::time_point> paced = std::nullopt) {
    if (publisher_ == nullptr) return;
    const auto channels = static_cast<int64_t>(o_.channels.size());
    for (size_t b = 0; b < selected_.size(); ++b) {
      if (paced) publisher_->AwaitRoom(rows, channels, *paced);
      publisher_->Publish(selected_[b], first_scan, rows, channels, lost_so_far_,
                          rows > 0 ? data[b] : nullptr);
    }
  }

  bool Begin() {
    std::string error;
    return writer_->Begin(outcome_.run, &error) || Fail("output", 0, -1, error);
  }

  // Starts the file before sampling when the rows go to it while the run goes.
  bool BeginEarly() { return !WrittenAsItGoes() || Begin(); }

  bool SingleRun() {
    progress_total_ = progress_done_ = o_.scans;
    if (WrittenAsItGoes()) return SingleRunAsItGoes();
    qxa::Failure& f = outcome_.failure;
    const bool ended = qxa::AwaitSingleRun(
        boards_, o_.timeout_seconds, [this] { return KeepGoing(); },
        [this](int64_t scans) { progress_.Update(scans, o_.scans); }, &f);
    if (!ended) return false;
    // Every word is copied once, from the library into the run's memory.
    const size_t channels = o_.channels.size();
    const qxa::SampleBuffer memory(selected_.size() *
                                   static_cast<size_t>(qxa::SingleRunMaxRows(settings_, o_.scans)) *
                                   channels);
    if (memory.data() == nullptr) return Fail("allocation", 0, -1, "out of memory");
    qxa::SingleRunLayout layout;
    if (!qxa::ReadSingleRunInto(selected_, settings_, o_.scans, memory.data(), &layout, &f)) {
      return false;
    }
    std::vector<const uint16_t*> pointers;
    for (size_t b = 0; b < selected_.size(); ++b) {
      pointers.push_back(memory.data() + b * static_cast<size_t>(layout.rows) * channels);
    }
    Quenlix_Stop_Samp();
    const int64_t pre = layout.trigger_row;
    outcome_.run.trigger_row = pre;
    if (!Begin()) return false;
    if (!writer_->Write(pointers.data(), layout.rows)) return WriteFailed();
    outcome_.run.rows = layout.rows;
    // Sampling has ended: the run's memory goes to the queue as fast as Redis takes it, so
    // that a history larger than the queue arrives whole. The wait ends when Redis is gone, or
    // after the time the rows took to sample and the end-of-run wait, when it is that slow.
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                           qxa::kPublishDrainSeconds +
                           static_cast<double>(layout.rows) * outcome_.run.sample_period_s));
    for (int64_t row = 0; row < layout.rows; row += kBlockRows) {
      const int64_t rows = std::min(kBlockRows, layout.rows - row);
      std::vector<const uint16_t*> from;
      for (const uint16_t* p : pointers) from.push_back(p + row * static_cast<int64_t>(channels));
      Publish(from.data(), row - pre, rows, deadline);
    }
    if (!o_.png.empty()) {
      std::string error;
      if (!StartEmpty(png_, &error) || !WritePng(png_.fd(), o_.png, outcome_.run, pointers, pre,
                                                 o_.scans, o_.level_low, o_.level_high, &error)) {
        return Fail("PNG", 0, -1, error);
      }
      png_written_ = true;
    }
    return true;
  }

  // A run without history and without a picture is written while it goes: the tool holds a
  // block per board, not a second copy of the run, and a writer with memory of its own gets
  // the blocks copied straight into it.
  bool SingleRunAsItGoes() {
    bool written = true;
    const bool ok = qxa::ReadSingleRunAsItGoes(
        boards_, selected_, settings_, o_.scans,
        writer_->PlaceUnit() > 0 ? writer_->PlaceUnit() : kBlockRows, o_.timeout_seconds,
        [this] { return KeepGoing(); },
        [this](int64_t scans) { progress_.Update(scans, o_.scans); },
        [&](const qxa::Block& block) {
          written = writer_->Write(block.data.data(), block.rows);
          outcome_.run.rows += written ? block.rows : 0;
          Publish(block.data.data(), block.first_scan, block.rows);
          return written;
        },
        &outcome_.failure, WriterPlacement());
    if (!written) return WriteFailed();
    if (!ok) return false;
    Quenlix_Stop_Samp();
    return true;
  }

  // Whether a single run goes on: false once an interrupt came, which then ends it.
  bool KeepGoing() {
    if (!g_interrupted) return true;
    outcome_.end.Interrupt();
    stopped_ = true;
    return false;
  }

  // The writer's own memory for the next rows, when it has some.
  qxa::Placement WriterPlacement() {
    if (!writer_->Places()) return {};
    return [this](int64_t rows) { return writer_->Place(rows); };
  }

  bool WriteFailed() {
    const std::string why = writer_->WriteError();
    return Fail("output", 0, -1,
                "writing " + o_.output + " failed" + (why.empty() ? "" : ": " + why));
  }

  std::unique_ptr<Writer> MakeWriter() const {
    if (o_.output.empty()) return std::make_unique<NoFile>();
    if (o_.format == Format::kHdf5) return MakeHdf5Writer(o_.output, o_.compression);
    // A ring run's rows say which scan they are: the gaps of scans overwritten before they
    // were read show.
    return o_.format == Format::kRaw
               ? MakeRawWriter(o_.output)
               : MakeCsvWriter(o_.output, o_.volts, o_.time_column, o_.ring_seconds > 0);
  }

  // Moves every block the stream has now to the output. False on a failure.
  bool Drain(qxa::RingStream& stream, const qxa::Placement& place) {
    for (;;) {
      qxa::Block block;
      bool got = false;
      if (!stream.Next(&block, &got, &outcome_.failure, place)) return false;
      if (!got) return true;
      qxa::RunDescription& run = outcome_.run;
      if (block.lost_scans > 0) {
        run.gaps.push_back(qxa::Gap{block.first_scan - block.lost_scans, block.lost_scans});
        writer_->Skip(block.lost_scans);
        lost_so_far_ += block.lost_scans;
      }
      if (!writer_->Write(block.data.data(), block.rows)) return WriteFailed();
      Publish(block.data.data(), block.first_scan, block.rows);
      run.rows += block.rows;
    }
  }

  // Reads behind each board's write position for the given time, writing as it goes.
  bool RingRun() {
    qxa::Failure& f = outcome_.failure;
    qxa::RingStream stream(boards_, selected_, settings_, o_.scans);
    const qxa::Placement place = WriterPlacement();
    if (place) stream.AlignBlocks(writer_->PlaceUnit());
    const auto start = Clock::now();
    const auto expected = static_cast<int64_t>(o_.ring_seconds / outcome_.run.sample_period_s);
    bool finished = false;
    while (!g_interrupted && Seconds(start) < o_.ring_seconds) {
      if (!boards_.PollEvents(2, &finished, &f) || !Drain(stream, place)) return false;
      const double elapsed = Seconds(start);
      const int64_t rows = outcome_.run.rows + outcome_.run.lost_scans();
      progress_.Update(rows, std::max(expected, rows), std::max(0.0, o_.ring_seconds - elapsed));
    }
    // An interrupt ends the run; what the boards have is still read.
    if (g_interrupted) outcome_.end.Interrupt();
    if (!stream.Finish(&f) || !Drain(stream, place)) return false;
    Quenlix_Stop_Samp();
    progress_done_ = outcome_.run.rows + outcome_.run.lost_scans();
    progress_total_ =
        outcome_.end.interrupted() ? std::max(expected, progress_done_) : progress_done_;
    return true;
  }

  const Options& o_;
  FILE* err_;
  const qxa::Settings settings_;
  Progress progress_;
  int64_t progress_done_ = 0;  // what the last line of the progress bar shows
  int64_t progress_total_ = 0;
  Outcome outcome_;
  qxa::Boards boards_;
  std::vector<int> selected_;
  std::unique_ptr<Writer> writer_;
  qxa::OutputLock png_;
  bool png_created_ = false;  // the picture was not there before the run
  bool png_written_ = false;
  std::unique_ptr<qxa::Publisher> publisher_;
  int64_t lost_so_far_ = 0;  // ring scans overwritten so far, on every board alike
  bool stopped_ = false;     // an interrupt abandoned a single run: its "failure" is none
};

}  // namespace

qxa::Settings SettingsOf(const Options& o) {
  qxa::Settings s = o;
  s.ring = o.ring_seconds > 0;
  return s;
}

Outcome Acquire(const Options& o, FILE* progress) {
  Session session(o, progress);
  return session.Run();
}

}  // namespace acq
