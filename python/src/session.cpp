// quenlix._core.Session and Stream: the boards of one open, their settings, single runs, ring
// streams and board events. The library waits and copies with the GIL released; board events
// are collected while it waits and handed to Python afterwards, on the thread that called.
#include "session.h"

#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hdf5_bindings.h"
#include "quenlix_acquire.h"
#include "quenlix_acquisition.h"
#include "quenlix_publish.h"
#include "quenlix_run.h"
#include "settings_bindings.h"

namespace py = pybind11;

namespace qxpy {

namespace {

// Raises quenlix.Error (defined in Python) with the failure's step, board, code and detail;
// `partial`, when given, becomes the error's `_partial` (what a cut-short run took).
[[noreturn]] void Raise(const qxa::Failure& f, const py::object& partial = py::object()) {
  py::object error = py::module_::import("quenlix._errors").attr("Error");
  py::object text = f.code < 0 ? py::str(Quenlix_ResultText(f.code)) : py::str("");
  py::object raised = error(f.step, f.board, f.code, f.detail, text, f.Describe());
  if (partial) raised.attr("_partial") = partial;
  PyErr_SetObject(error.ptr(), raised.ptr());
  throw py::error_already_set();
}

// Raises quenlix.Error for a call on boards already closed (or being closed by another thread).
[[noreturn]] void RaiseClosed() {
  Raise(
      qxa::Failure{"closed", -1, 0, "the boards are closed; open them again with quenlix.open()"});
}

// Asks Python whether a signal (Ctrl-C) is pending, from a thread without the GIL.
bool NoSignal(bool* interrupted) {
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) {
    *interrupted = true;
    return false;
  }
  return true;
}

// Board events kept for the application before the oldest are dropped.
constexpr size_t kMaxPendingEvents = 65536;

// Lines of a publisher about outages kept for Python before the oldest are dropped.
constexpr size_t kMaxPublisherLines = 1000;

// What a stream publishes to (Boards.stream's publish, publish_host and publish_trim).
struct PublishRequest {
  std::optional<std::string> url;
  std::optional<std::string> host;
  std::optional<double> trim_seconds;
};

// The publisher's options for `request`, checked by the rules quenlix-acq's --publish,
// --publish-host and --publish-trim follow; ValueError naming the argument otherwise. None
// when nothing is to be published.
std::optional<qxa::PublisherOptions> PublisherOptionsOf(const PublishRequest& request) {
  std::string error;
  if (!request.url) {
    if (request.host || request.trim_seconds) {
      throw py::value_error("publish_host and publish_trim go with publish");
    }
    return std::nullopt;
  }
  qxa::PublisherOptions p;
  p.url = *request.url;
  if (!qxa::ParseRedisUrl(p.url, &p.address, &error)) throw py::value_error("publish: " + error);
  if (request.host) {
    if (!qxa::CheckStreamHost(*request.host, &error)) {
      throw py::value_error("publish_host: " + error);
    }
    p.stream_host = *request.host;
  }
  if (request.trim_seconds) {
    if (!qxa::CheckTrimSeconds(*request.trim_seconds, &error)) {
      throw py::value_error("publish_trim: " + error);
    }
    p.trim_seconds = *request.trim_seconds;
  }
  return p;
}

struct Event {
  int board;
  int code;
};

// A single run in memory that becomes a numpy array's: the library copies every word straight
// into it, history included. A run with pre-trigger history is read whole at its end; any
// other is handed over while it goes, each block placed at its rows of the array, so that a
// run a failure cuts short keeps the rows handed until then.
class ArraySink : public qxa::Sink {
 public:
  // Room for `most` rows of `channels` words on each of `boards` boards.
  ArraySink(size_t boards, size_t channels, size_t most)
      : boards_(boards), channels_(channels), most_(most) {}
  ~ArraySink() override { std::free(memory_); }
  uint16_t* RunMemory(size_t words) override { return Allocate(words); }
  bool Places() const override { return true; }
  std::vector<uint16_t*> Place(int64_t rows) override {
    const auto at = static_cast<size_t>(rows_);
    if (memory_ == nullptr && Allocate(boards_ * most_ * channels_) == nullptr) return {};
    if (at + static_cast<size_t>(rows) > most_) return {};
    std::vector<uint16_t*> room;
    for (size_t b = 0; b < boards_; ++b) room.push_back(memory_ + (b * most_ + at) * channels_);
    return room;
  }
  bool Block(const qxa::SinkBlock& block, qxa::Failure* failure) override {
    if (block.whole) return true;  // already in the run's memory; Whole says its rows
    const std::vector<uint16_t*> room = Place(block.rows);
    if (room.empty()) {
      *failure = qxa::Failure{"allocation", -1, 0, "out of memory for the run"};
      return false;
    }
    // A block the reader could not place here is copied in.
    const size_t words = static_cast<size_t>(block.rows) * channels_;
    for (size_t b = 0; b < boards_; ++b) {
      if (block.data[b] != room[b]) std::memcpy(room[b], block.data[b], words * 2);
    }
    rows_ += block.rows;
    return true;
  }
  bool Whole(const qxa::RunDescription& run, const qxa::SinkBlock& block,
             qxa::Failure* failure) override {
    if (memory_ == nullptr) {
      *failure = qxa::Failure{"allocation", -1, 0, "out of memory for the run"};
      return false;
    }
    rows_ = block.rows;
    trigger_row_ = run.trigger_row;
    whole_ = true;
    return true;
  }
  bool End(const qxa::RunDescription&, qxa::Failure*) override { return true; }

  // The run's memory, boards x rows x channels words, shrunk to the rows the boards gave;
  // the caller owns it from now on. Null when no memory was taken.
  uint16_t* Take() {
    const auto rows = static_cast<size_t>(rows_);
    if (memory_ != nullptr && !whole_ && rows < most_) {
      // Blocks were placed `most_` rows apart: the boards after the first close up.
      for (size_t b = 1; b < boards_; ++b) {
        std::memmove(memory_ + b * rows * channels_, memory_ + b * most_ * channels_,
                     rows * channels_ * 2);
      }
    }
    if (memory_ != nullptr && rows < most_) {
      // Shrinking leaves the words where they are (a failed shrink keeps the larger block).
      if (void* kept = std::realloc(memory_, std::max<size_t>(1, boards_ * rows * channels_ * 2))) {
        memory_ = static_cast<uint16_t*>(kept);
      }
    }
    uint16_t* const words = memory_;
    memory_ = nullptr;
    return words;
  }
  int64_t rows() const { return rows_; }
  int64_t trigger_row() const { return trigger_row_; }

 private:
  uint16_t* Allocate(size_t words) {
    const size_t bytes = std::max<size_t>(1, words * 2);
    memory_ = static_cast<uint16_t*>(std::malloc(bytes));
    if (memory_ == nullptr) return nullptr;
    // On huge pages where the kernel offers them, as numpy's own large arrays: filling it
    // takes a page fault per 2 MiB, not per 4 KiB.
    const auto at = reinterpret_cast<uintptr_t>(memory_);
    const uintptr_t page = (at + 4095) & ~uintptr_t{4095};
    if (bytes > page - at) {
      madvise(reinterpret_cast<void*>(page), bytes - (page - at), MADV_HUGEPAGE);
    }
    return memory_;
  }

  size_t boards_, channels_, most_;
  uint16_t* memory_ = nullptr;
  int64_t rows_ = 0;
  int64_t trigger_row_ = 0;
  bool whole_ = false;
};

// A single run through the layer alone, into the Acquisition's memory (the benchmark's
// reference).
class DiscardSink : public qxa::Sink {
 public:
  bool NeedsWholeRun() const override { return true; }
  bool Block(const qxa::SinkBlock&, qxa::Failure*) override { return true; }
  bool End(const qxa::RunDescription&, qxa::Failure*) override { return true; }
};

// The blocks of a ring run, each copied by the library straight into memory that becomes a
// numpy array's; the last one is kept until taken.
class BlockSink : public qxa::Sink {
 public:
  explicit BlockSink(size_t boards) : boards_(boards) {}
  ~BlockSink() override { std::free(memory_); }
  bool Places() const override { return true; }
  std::vector<uint16_t*> Place(int64_t rows) override {
    std::free(memory_);
    const auto words = static_cast<size_t>(rows * channels_);
    memory_ = static_cast<uint16_t*>(std::malloc(std::max<size_t>(1, words * boards_) * 2));
    std::vector<uint16_t*> dest;
    for (size_t b = 0; memory_ != nullptr && b < boards_; ++b) dest.push_back(memory_ + b * words);
    return dest;
  }
  bool Begin(const qxa::RunDescription& run, qxa::Failure*) override {
    channels_ = static_cast<int64_t>(run.settings.channels.size());
    return true;
  }
  void Gap(int64_t, int64_t lost) override { lost_before_ += lost; }
  bool Block(const qxa::SinkBlock& block, qxa::Failure*) override {
    first_scan_ = block.first_scan;
    rows_ = block.rows;
    lost_ = lost_before_;
    lost_before_ = 0;
    return true;
  }
  bool End(const qxa::RunDescription&, qxa::Failure*) override { return true; }

  // The last block's memory (the caller owns it from now on), first scan, rows and the scans
  // lost before it.
  uint16_t* Take() {
    uint16_t* const words = memory_;
    memory_ = nullptr;
    return words;
  }
  // Drops the memory placed for a block that did not come.
  void Drop() {
    std::free(memory_);
    memory_ = nullptr;
  }
  int64_t first_scan() const { return first_scan_; }
  int64_t rows() const { return rows_; }
  int64_t lost() const { return lost_; }
  int64_t channels() const { return channels_; }

 private:
  size_t boards_;
  int64_t channels_ = 0;
  uint16_t* memory_ = nullptr;
  int64_t first_scan_ = 0;
  int64_t rows_ = 0;
  int64_t lost_ = 0;
  int64_t lost_before_ = 0;
};

class Session;

// A ring run read behind the boards: blocks copied by the library straight into the memory of
// the numpy arrays handed out.
class Stream {
 public:
  // Starts a ring run of `ring_scans` scans per board, published as `publish` asks (checked
  // first: ValueError before anything is sent); `invocation` names the call in the published
  // description.
  Stream(Session& session, int64_t ring_scans, const PublishRequest& publish,
         const std::string& invocation);
  ~Stream() { Close(true); }
  // The next block as (data, first_scan, lost_scans), or None: nothing new within `wait_ms`,
  // or (once finished) the end.
  py::object Next(int wait_ms);
  // Stops the loop and waits for idle boards; the rest then comes from Next.
  void Finish();
  // Finishes if need be and stops sampling; the stream is unusable afterwards. A published
  // stream's end says whether it ended `complete` (else cut short).
  void Close(bool complete);
  bool finished() const;
  int64_t lost_scans() const;
  // (published, dropped, outages, connected) so far, None when the stream does not publish.
  py::object PublishStats() const;
  // "qx:HOST:" and the publisher's epoch; ("", 0) when the stream does not publish.
  std::string publish_prefix() const { return publisher_ ? publisher_->prefix() : ""; }
  uint64_t publish_epoch() const { return publisher_ ? publisher_->epoch() : 0; }
  // The publisher's lines about outages and reconnections since the last call, and how many
  // older ones were dropped past the limit; taken away.
  std::pair<std::vector<std::string>, int64_t> TakePublisherLines();

 private:
  Session& session_;
  size_t boards_;
  bool running_ = false;  // this stream's run is the Acquisition's, begun and not ended
  int64_t lost_at_end_ = 0;
  // The publisher's lines, from its thread; before the publisher, which outlives none of them.
  mutable std::mutex lines_mutex_;
  std::vector<std::string> lines_;
  int64_t lines_dropped_ = 0;
  BlockSink blocks_;
  std::optional<qxa::PublisherSink> publisher_;
  // Held by the call using the stream without the GIL; a close from another thread asks it
  // to return (closing_) and waits for it.
  std::mutex use_;
  std::atomic<bool> closing_{false};
};

class Session {
 public:
  Session() {
    acquisition_.boards().SetEventObserver([this](const QxEvent& e) {
      std::lock_guard lock(events_mutex_);
      // A fast board with a small ring wraps tens of thousands of times a second: the oldest
      // events go once the limit is reached, counted, so that memory stays bounded.
      if (events_.size() >= kMaxPendingEvents) {
        events_.pop_front();
        ++events_dropped_;
      }
      events_.push_back(Event{static_cast<int>(e.wparam), static_cast<int>(e.lparam)});
    });
  }

  void Open() {
    qxa::Failure f;
    bool ok = false;
    {
      py::gil_scoped_release release;
      ok = acquisition_.Open(&f);
    }
    if (!ok) Raise(f);
  }

  // Stops a run that Acquire waits for in another thread and waits for that call to return
  // (it raises the "closed" error); then closes the boards. Later calls raise that error too.
  void Close() {
    closing_ = true;
    py::gil_scoped_release release;
    std::lock_guard use(use_);
    acquisition_.Close();
  }

  // Sends the settings; the boards keep their current ones when they refuse them. Settings
  // the layer's check refuses raise ValueError before anything is sent.
  void Configure(const qxa::Settings& s) {
    if (closing_) RaiseClosed();
    qxpy::RequireValid(s);
    qxa::Failure f;
    bool ok = false;
    {
      py::gil_scoped_release release;
      ok = acquisition_.Configure(s, &f);
    }
    if (!ok) Raise(f);
    configured_ = true;
  }

  // The settings of a run: the configured ones, in ring mode for a stream and not for a single
  // run, whatever the configured `ring` says.
  qxa::Settings RunSettings(bool ring) const {
    qxa::Settings s = acquisition_.settings();
    s.ring = ring;
    return s;
  }

  // A single run: (data, trigger_row). The library copies every word straight into the
  // memory of the array returned, history included. A failure raises quenlix.Error with
  // `_partial` set to (data, trigger_row, failure) when rows were handed before it (else
  // None): what the run took until then, as a file of quenlix-acq keeps it.
  py::tuple Acquire(int64_t scans, std::optional<double> timeout) {
    Require();
    const qxa::Settings run = RunSettings(false);
    bool interrupted = false;
    qxa::RunRequest request;
    request.scans = scans;
    request.timeout_s = timeout.value_or(0);
    request.keep_going = [this, &interrupted] { return !closing_ && NoSignal(&interrupted); };
    const size_t boards = acquisition_.boards().ids().size();
    const auto channels = static_cast<size_t>(run.channels.size());
    const auto most = static_cast<size_t>(qxa::SingleRunMaxRows(run, scans));
    ArraySink sink(boards, channels, most);
    qxa::RunOutcome outcome;
    // Held to the end of the call: a Close from another thread stops the wait and waits.
    {
      py::gil_scoped_release release;
      std::lock_guard use(use_);
      if (!closing_) outcome = acquisition_.Run(request, {&sink});
    }
    if (interrupted) throw py::error_already_set();
    if (!outcome.ok && closing_) RaiseClosed();
    const int64_t rows = sink.rows();
    py::object data = py::none();
    uint16_t* const words = sink.Take();
    if (words != nullptr) {
      py::capsule owner(words, [](void* p) { std::free(p); });
      data =
          py::array_t<uint16_t>({static_cast<py::ssize_t>(boards), static_cast<py::ssize_t>(rows),
                                 static_cast<py::ssize_t>(channels)},
                                words, owner);
    }
    if (!outcome.ok) {
      py::object partial = py::none();
      if (rows > 0 && !data.is_none()) {
        partial = py::make_tuple(data, sink.trigger_row(), outcome.run.failure);
      }
      Raise(outcome.failure, partial);
    }
    return py::make_tuple(data, sink.trigger_row());
  }

  // The same single run as Acquire, through the C++ layer alone into its own memory (the
  // benchmark's reference). Returns the seconds it took.
  double AcquireNative(int64_t scans) {
    Require();
    py::gil_scoped_release release;
    std::lock_guard use(use_);
    if (closing_) {
      py::gil_scoped_acquire gil;
      RaiseClosed();
    }
    const auto start = std::chrono::steady_clock::now();
    qxa::RunRequest request;
    request.scans = scans;
    DiscardSink sink;
    const qxa::RunOutcome outcome = acquisition_.Run(request, {&sink});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!outcome.ok) {
      py::gil_scoped_acquire gil;
      Raise(outcome.failure);
    }
    return seconds;
  }

  // Board events collected so far, oldest first, as (board, code) pairs, and how many older
  // ones were dropped past the limit since the last call; taken away.
  std::pair<std::vector<std::pair<int, int>>, int64_t> TakeEvents() {
    std::lock_guard lock(events_mutex_);
    std::vector<std::pair<int, int>> out;
    out.reserve(events_.size());
    for (const Event& e : events_) out.emplace_back(e.board, e.code);
    events_.clear();
    const int64_t dropped = events_dropped_;
    events_dropped_ = 0;
    return {std::move(out), dropped};
  }

  // Takes the queued events without a run (for the event iterator): waits up to `wait_ms`.
  void PollEvents(int wait_ms) {
    if (closing_) RaiseClosed();
    qxa::Failure f;
    bool finished = false;
    py::gil_scoped_release release;
    acquisition_.boards().PollEvents(wait_ms, &finished, &f);
  }

  void Require() const {
    if (closing_) RaiseClosed();
    if (!configured_) throw py::value_error("configure() the boards before sampling");
  }

  // The description (a dict, quenlix_run.h's names) of a run of these boards with the
  // configured settings in ring mode or not: `trigger_row` and `rows` as the run gave them,
  // `complete` whether it ended whole, `invocation` the call. Its start time is the last run's
  // start, or now when no run started since the settings were sent. `failure`: why a run that
  // is not complete ended.
  py::object Describe(bool ring, int64_t trigger_row, int64_t rows, bool complete,
                      const std::string& invocation, const std::string& failure) const {
    Require();
    qxa::RunDescription run = acquisition_.Describe(ring, invocation);
    run.trigger_row = trigger_row;
    run.rows = rows;
    run.complete = complete;
    run.failure = failure;
    return qxpy::ToPython(qxa::ToJson(run));
  }

  qxa::Acquisition& acquisition() { return acquisition_; }
  // For a Stream: a close has begun; held while the boards are used without the GIL.
  bool closing() const { return closing_; }
  std::mutex& use() { return use_; }
  std::vector<int> ids() const { return acquisition_.boards().ids(); }
  std::vector<std::string> serials() const { return acquisition_.boards().serials(); }
  std::vector<int32_t> firmware() const { return acquisition_.boards().firmware(); }
  double period() const { return qxa::EffectivePeriodSeconds(acquisition_.settings()); }

 private:
  qxa::Acquisition acquisition_{"quenlix (Python) " QX_VERSION};
  bool configured_ = false;
  std::mutex events_mutex_;
  std::deque<Event> events_;
  int64_t events_dropped_ = 0;
  // Held by a call waiting for the boards without the GIL (Acquire); closing_ asks it to return.
  std::mutex use_;
  std::atomic<bool> closing_{false};
};

Stream::Stream(Session& session, int64_t ring_scans, const PublishRequest& publish,
               const std::string& invocation)
    : session_(session), boards_(session.ids().size()), blocks_(boards_) {
  session.Require();
  const std::optional<qxa::PublisherOptions> publisher = PublisherOptionsOf(publish);
  std::vector<qxa::Sink*> sinks{&blocks_};
  if (publisher) {
    sinks.push_back(&publisher_.emplace(*publisher, [this](const std::string& line) {
      const std::lock_guard lock(lines_mutex_);
      if (lines_.size() >= kMaxPublisherLines) {
        lines_.erase(lines_.begin());
        ++lines_dropped_;
      }
      lines_.push_back(line);
    }));
  }
  qxa::RunRequest request;
  request.scans = ring_scans;
  request.ring = true;
  request.invocation = invocation;
  qxa::RunOutcome failed;
  bool ok = false;
  {
    py::gil_scoped_release release;
    std::lock_guard use(session.use());
    if (!session.closing()) {
      qxa::Acquisition& acquisition = session.acquisition();
      ok = acquisition.Begin(request, sinks);
      if (!ok) failed = acquisition.End(false);
    }
  }
  if (!ok) {
    if (session.closing()) RaiseClosed();
    Raise(failed.failure);
  }
  running_ = true;
}

bool Stream::finished() const {
  return running_ && session_.acquisition().finished();
}

int64_t Stream::lost_scans() const {
  return running_ ? session_.acquisition().lost_scans() : lost_at_end_;
}

py::object Stream::PublishStats() const {
  if (!publisher_) return py::none();
  const qxa::PublisherStats s = publisher_->stats();
  return py::make_tuple(s.published, s.dropped, s.outages, s.connected);
}

std::pair<std::vector<std::string>, int64_t> Stream::TakePublisherLines() {
  const std::lock_guard lock(lines_mutex_);
  std::pair<std::vector<std::string>, int64_t> out{std::move(lines_), lines_dropped_};
  lines_.clear();
  lines_dropped_ = 0;
  return out;
}

py::object Stream::Next(int wait_ms) {
  if (!running_ || closing_) return py::none();
  bool got = false;
  bool ok = true;
  bool interrupted = false;
  {
    py::gil_scoped_release release;
    std::lock_guard boards(session_.use());  // the boards' close waits for this call
    std::lock_guard use(use_);
    qxa::Acquisition& acquisition = session_.acquisition();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      if (closing_ || !running_ || session_.closing() || !acquisition.running()) break;
      ok = acquisition.Step(std::min(wait_ms, 2), &got);
      if (!ok || got || acquisition.finished() || std::chrono::steady_clock::now() >= deadline) {
        break;
      }
      if (!NoSignal(&interrupted)) break;
    }
  }
  if (!got) blocks_.Drop();
  if (interrupted) throw py::error_already_set();
  if (!got && session_.closing()) RaiseClosed();
  if (!ok) Raise(session_.acquisition().failure());
  if (!got) return py::none();
  uint16_t* const memory = blocks_.Take();
  py::capsule owner(memory, [](void* p) { std::free(p); });
  py::array_t<uint16_t> data(
      {static_cast<py::ssize_t>(boards_), static_cast<py::ssize_t>(blocks_.rows()),
       static_cast<py::ssize_t>(blocks_.channels())},
      memory, owner);
  return py::make_tuple(data, blocks_.first_scan(), blocks_.lost());
}

void Stream::Finish() {
  if (!running_ || closing_) return;
  bool ok = false;
  {
    py::gil_scoped_release release;
    std::lock_guard use(use_);
    ok = session_.acquisition().Finish();
  }
  if (!ok) Raise(session_.acquisition().failure());
}

void Stream::Close(bool complete) {
  if (!running_ || closing_.exchange(true)) return;
  py::gil_scoped_release release;
  std::lock_guard use(use_);  // a Next in another thread returns first
  qxa::Acquisition& acquisition = session_.acquisition();
  lost_at_end_ = acquisition.lost_scans();
  // The run ends as the application read it: cut short unless it said it is complete.
  if (acquisition.running()) {
    if (!complete && !acquisition.failed()) acquisition.Interrupt();
    acquisition.End(complete);
  }
  running_ = false;
}

}  // namespace

void BindSession(py::module_& m) {
  py::class_<Session>(
      m, "Session",
      "The boards of one open and their acquisition (quenlix.Boards is built on it). Calls "
      "raise quenlix.Error (step \"closed\") once close() began; the boards are the process's "
      "one set (boards_held()).")
      .def(py::init<>(),
           "A session not yet open: open() finds the boards; nothing is sent before it.")
      .def("open", &Session::Open,
           "Finds and opens the boards of the device list and starts the driver. Raises "
           "quenlix.Error (step \"open\", or the failing call's) when no board can be used, or "
           "while another session holds the boards.")
      .def("close", &Session::Close,
           "Stops a run that acquire() or a Stream waits for in another thread, waits for that "
           "call to return (it raises quenlix.Error, step \"closed\"), stops sampling and closes "
           "the boards. Later calls raise that error; a second close() does nothing.")
      .def("configure", &Session::Configure, py::arg("settings"),
           "Sends `settings` (a Settings) to every board in the console's order. Raises "
           "ValueError before anything is sent when check() refuses them, quenlix.Error when a "
           "board refuses (the boards keep the settings they had).")
      .def("acquire", &Session::Acquire, py::arg("scans"), py::arg("timeout") = py::none(),
           "A single run of `scans` scans per board after the trigger, with the history of a "
           "pre-trigger run; `timeout` in seconds, None for no limit. Returns (data, "
           "trigger_row): data uint16 of shape (boards, rows, channels), written by the "
           "library straight into the array's memory. Raises ValueError before configure(), "
           "quenlix.Error on a board failure or a timeout (its `_partial` then (data, "
           "trigger_row, failure) of the rows taken until then, or None when there were none), "
           "KeyboardInterrupt on a signal.")
      .def("_acquire_native", &Session::AcquireNative, py::arg("scans"),
           "The same single run through the C++ layer alone into its own memory (the "
           "benchmark's reference): returns the seconds it took. Raises as acquire().")
      .def("take_events", &Session::TakeEvents,
           "The board events collected so far, oldest first, as (board, code) pairs, and how "
           "many older ones were dropped past MAX_PENDING_EVENTS since the last call; both "
           "taken away.")
      .def("poll_events", &Session::PollEvents, py::arg("wait_ms"),
           "Takes the board events queued outside a run, waiting up to `wait_ms` "
           "milliseconds; take_events() then gives them. Raises quenlix.Error once closed.")
      .def("describe", &Session::Describe, py::arg("ring"), py::arg("trigger_row"), py::arg("rows"),
           py::arg("complete"), py::arg("invocation"), py::arg("failure") = "",
           "The description (a dict in the names of every output) of a run of these boards "
           "with the configured settings, in ring mode or not (`ring`): `trigger_row` and "
           "`rows` as the run gave them, `complete` whether it ended whole, `invocation` the "
           "call that made it, `failure` why a run that is not complete ended (its "
           "\"failure\" field). Its start time is the last run's, or now when none started "
           "since configure(). Raises ValueError before configure().")
      .def_property_readonly("ids", &Session::ids, "Board IDs, in the library's order.")
      .def_property_readonly("serials", &Session::serials, "Serial numbers, in the order of `ids`.")
      .def_property_readonly("firmware", &Session::firmware,
                             "Firmware versions, in the order of `ids` (-1: not read).")
      .def_property_readonly("period", &Session::period,
                             "The sampling period in seconds of the configured settings.");

  py::class_<Stream>(m, "Stream",
                     "A ring run read behind the boards as blocks in order, and published to "
                     "Redis Streams when asked (quenlix.Stream is built on it). The library "
                     "writes each block straight into the memory of the array handed out.")
      .def(py::init([](Session& session, int64_t ring_scans, std::optional<std::string> publish,
                       std::optional<std::string> publish_host, std::optional<double> publish_trim,
                       const std::string& invocation) {
             return std::make_unique<Stream>(session, ring_scans,
                                             PublishRequest{publish, publish_host, publish_trim},
                                             invocation);
           }),
           py::arg("session"), py::arg("ring_scans"), py::arg("publish") = py::none(),
           py::arg("publish_host") = py::none(), py::arg("publish_trim") = py::none(),
           py::arg("invocation") = "", py::keep_alive<1, 2>(),
           "Starts a ring run of `ring_scans` scans per board on the configured `session`. "
           "`publish` (\"redis://[USER@]HOST[:PORT]\") also sends every block to Redis Streams "
           "as quenlix-acq --publish does, `publish_host` the HOST of the streams' names, "
           "`publish_trim` the seconds each stream keeps; `invocation` names the call in the "
           "description. Raises ValueError for a publishing argument (before anything is sent) "
           "or before configure(), quenlix.Error when the run cannot start.")
      .def("next", &Stream::Next, py::arg("wait_ms"),
           "The next block as (data, first_scan, lost_scans), waiting up to `wait_ms` "
           "milliseconds: data uint16 of shape (boards, rows, channels), lost_scans those "
           "overwritten in the ring before it. None when nothing came in time, and once the "
           "stream is finished and drained or closed. Raises quenlix.Error on a board failure "
           "or once the session is closed, KeyboardInterrupt on a signal.")
      .def("finish", &Stream::Finish,
           "Stops the ring loop and waits for idle boards; next() then gives the rest. Raises "
           "quenlix.Error on a board failure.")
      .def("close", &Stream::Close, py::arg("complete") = true,
           "Finishes if need be and ends the run; the stream gives nothing afterwards. A "
           "published stream's end says whether it ended `complete` or was cut short; the "
           "publisher sends what it holds first. A second close() does nothing.")
      .def("publish_stats", &Stream::PublishStats,
           "What the publisher did so far as (published, dropped, outages, connected), None "
           "when the stream does not publish.")
      .def("take_publisher_lines", &Stream::TakePublisherLines,
           "The publisher's lines about outages and reconnections since the last call, and "
           "how many older ones were dropped past the limit; both taken away.")
      .def_property_readonly("publish_prefix", &Stream::publish_prefix,
                             "The prefix \"qx:HOST:\" of the published streams' names, \"\" when "
                             "the stream does not publish.")
      .def_property_readonly("publish_epoch", &Stream::publish_epoch,
                             "The epoch every published entry carries, 0 when the stream does "
                             "not publish.")
      .def_property_readonly("finished", &Stream::finished,
                             "Whether the run has finished (after finish(), or a board's end).")
      .def_property_readonly("lost_scans", &Stream::lost_scans,
                             "The scans lost so far (all of them once closed).");

  m.def("boards_held", &qxa::Boards::Held,
        "Whether a Boards of the process holds the boards (a second open is refused).");
  m.def(
      "result_text", [](int32_t code) { return std::string(Quenlix_ResultText(code)); },
      py::arg("code"), "What the library's result `code` means (Quenlix_ResultText).");
  m.attr("MAX_PENDING_EVENTS") = kMaxPendingEvents;
}

}  // namespace qxpy
