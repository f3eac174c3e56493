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
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hdf5_bindings.h"
#include "quenlix_acquire.h"
#include "quenlix_publish.h"
#include "quenlix_run.h"
#include "settings_bindings.h"

namespace py = pybind11;

namespace qxpy {

namespace {

// Raises quenlix.Error (defined in Python) with the failure's step, board, code and detail.
[[noreturn]] void Raise(const qxa::Failure& f) {
  py::object error = py::module_::import("quenlix._errors").attr("Error");
  py::object text = f.code < 0 ? py::str(Quenlix_ResultText(f.code)) : py::str("");
  PyErr_SetObject(error.ptr(),
                  py::make_tuple(f.step, f.board, f.code, f.detail, text, f.Describe()).ptr());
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
  bool finished() const { return stream_ && stream_->finished(); }
  int64_t lost_scans() const { return stream_ ? stream_->lost_scans() : 0; }
  // (published, dropped, outages, connected) so far, None when the stream does not publish.
  py::object PublishStats() const;
  // "qx:HOST:" and the publisher's epoch; ("", 0) when the stream does not publish.
  std::string publish_prefix() const { return prefix_; }
  uint64_t publish_epoch() const { return epoch_; }
  // The publisher's lines about outages and reconnections since the last call, and how many
  // older ones were dropped past the limit; taken away.
  std::pair<std::vector<std::string>, int64_t> TakePublisherLines();

 private:
  // Hands the block just read to the publisher. Called without the GIL.
  void Publish(const qxa::Block& block, const uint16_t* memory);

  Session& session_;
  std::unique_ptr<qxa::RingStream> stream_;
  int64_t channels_;
  size_t boards_;
  bool started_ = false;
  // The publisher's lines, from its thread; before the publisher, which outlives none of them.
  mutable std::mutex lines_mutex_;
  std::vector<std::string> lines_;
  int64_t lines_dropped_ = 0;
  // Publishing: the run as published at its start, what its blocks added (rows, gaps), and
  // the publisher's counts once it finished.
  std::unique_ptr<qxa::Publisher> publisher_;
  qxa::RunDescription published_run_;
  int64_t published_lost_ = 0;
  std::string prefix_;
  uint64_t epoch_ = 0;
  std::optional<qxa::PublisherStats> final_stats_;
  // Held by the call using the stream without the GIL; a close from another thread asks it
  // to return (closing_) and waits for it.
  std::mutex use_;
  std::atomic<bool> closing_{false};
};

class Session {
 public:
  Session() {
    boards_.SetEventObserver([this](const QxEvent& e) {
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
      ok = boards_.Open(&f);
    }
    if (!ok) Raise(f);
  }

  // Stops a run that Acquire waits for in another thread and waits for that call to return
  // (it raises the "closed" error); then closes the boards. Later calls raise that error too.
  void Close() {
    closing_ = true;
    py::gil_scoped_release release;
    std::lock_guard use(use_);
    boards_.Close();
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
      ok = boards_.Apply(s, &f);
    }
    if (!ok) {
      fresh_ = false;  // the boards hold part of them: sent again whole before the next run
      Raise(f);
    }
    settings_ = s;
    configured_ = true;
    fresh_ = true;
    started_ = qxa::RunDescription{};
  }

  // The settings of a run: the configured ones, in ring mode for a stream and not for a single
  // run, whatever the configured `ring` says.
  qxa::Settings RunSettings(bool ring) const {
    qxa::Settings s = settings_;
    s.ring = ring;
    return s;
  }

  // Sends the run's settings again if a run has used them up (the end of a run clears them on
  // the boards) or they are not the ones the boards hold, then starts sampling. Called without
  // the GIL.
  bool StartRun(int64_t scans, bool ring, qxa::Failure* f) {
    started_ = qxa::RunDescription{};
    qxa::StampRun(&started_);
    if ((!fresh_ || settings_.ring != ring) && !boards_.Apply(RunSettings(ring), f)) {
      fresh_ = false;
      return false;
    }
    fresh_ = false;
    return boards_.StartSampling(scans, f);
  }

  // A single run: (data, trigger_row). The library copies every word straight into the
  // memory of the array returned, history included.
  py::tuple Acquire(int64_t scans, std::optional<double> timeout) {
    Require();
    const qxa::Settings run = RunSettings(false);
    qxa::Failure f;
    bool ok = false;
    bool interrupted = false;
    // Held to the end of the call: a Close from another thread stops the wait and waits.
    std::unique_lock use(use_, std::defer_lock);
    {
      py::gil_scoped_release release;
      use.lock();
      ok = !closing_ && StartRun(scans, false, &f) &&
           qxa::AwaitSingleRun(
               boards_, timeout.value_or(0),
               [this, &interrupted] { return !closing_ && NoSignal(&interrupted); }, nullptr, &f);
      if (!ok) Quenlix_Stop_Samp();
    }
    if (interrupted) throw py::error_already_set();
    if (!ok && closing_) RaiseClosed();
    if (!ok) Raise(f);
    // Whatever happens from here on, the run is stopped.
    struct StopAtEnd {
      ~StopAtEnd() {
        py::gil_scoped_release release;
        Quenlix_Stop_Samp();
      }
    } stop;
    const size_t boards = boards_.ids().size();
    const auto channels = static_cast<size_t>(run.channels.size());
    // Room for the most history the boards can hold; what they held less is given back.
    const auto most = static_cast<size_t>(qxa::SingleRunMaxRows(run, scans));
    const size_t bytes = std::max<size_t>(1, boards * most * channels * 2);
    std::unique_ptr<uint16_t, void (*)(void*)> memory(static_cast<uint16_t*>(std::malloc(bytes)),
                                                      std::free);
    if (memory == nullptr) throw std::bad_alloc();
    // On huge pages where the kernel offers them, as numpy's own large arrays: filling it takes
    // a page fault per 2 MiB, not per 4 KiB.
    const auto at = reinterpret_cast<uintptr_t>(memory.get());
    const uintptr_t page = (at + 4095) & ~uintptr_t{4095};
    if (bytes > page - at) {
      madvise(reinterpret_cast<void*>(page), bytes - (page - at), MADV_HUGEPAGE);
    }
    qxa::SingleRunLayout layout;
    {
      py::gil_scoped_release release;
      ok = qxa::ReadSingleRunInto(boards_.ids(), run, scans, memory.get(), &layout, &f);
    }
    if (!ok) Raise(f);
    const auto rows = static_cast<size_t>(layout.rows);
    if (rows < most) {
      // Shrinking leaves the words where they are (a failed shrink keeps the larger block).
      if (void* kept =
              std::realloc(memory.get(), std::max<size_t>(1, boards * rows * channels * 2))) {
        (void)memory.release();
        memory.reset(static_cast<uint16_t*>(kept));
      }
    }
    py::capsule owner(memory.get(), [](void* p) { std::free(p); });
    uint16_t* const words = memory.release();
    py::array_t<uint16_t> data({static_cast<py::ssize_t>(boards), static_cast<py::ssize_t>(rows),
                                static_cast<py::ssize_t>(channels)},
                               words, owner);
    return py::make_tuple(data, layout.trigger_row);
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
    qxa::Failure f;
    qxa::SingleRunLayout layout;
    const qxa::Settings run = RunSettings(false);
    bool ok = StartRun(scans, false, &f) && qxa::AwaitSingleRun(boards_, 0, nullptr, nullptr, &f);
    if (ok) {
      const qxa::SampleBuffer data(boards_.ids().size() *
                                   static_cast<size_t>(qxa::SingleRunMaxRows(run, scans)) *
                                   run.channels.size());
      if (data.data() == nullptr) {
        f = qxa::Failure{"allocation", -1, 0, "out of memory for the run"};
      }
      ok = data.data() != nullptr &&
           qxa::ReadSingleRunInto(boards_.ids(), run, scans, data.data(), &layout, &f);
    }
    Quenlix_Stop_Samp();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      py::gil_scoped_acquire gil;
      Raise(f);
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
    boards_.PollEvents(wait_ms, &finished, &f);
  }

  void Require() const {
    if (closing_) RaiseClosed();
    if (!configured_) throw py::value_error("configure() the boards before sampling");
  }

  // The description (a dict, quenlix_run.h's names) of a run of these boards with the
  // configured settings in ring mode or not: `trigger_row` and `rows` as the run gave them,
  // `complete` whether it ended whole, `invocation` the call. Its start time is the last run's
  // start, or now when no run started since the settings were sent.
  py::object Describe(bool ring, int64_t trigger_row, int64_t rows, bool complete,
                      const std::string& invocation) const {
    Require();
    return qxpy::ToPython(qxa::ToJson(Description(ring, trigger_row, rows, complete, invocation)));
  }

  // The description Describe gives, as the layer's.
  qxa::RunDescription Description(bool ring, int64_t trigger_row, int64_t rows, bool complete,
                                  const std::string& invocation) const {
    qxa::RunDescription run = started_;
    if (run.start_time_utc.empty()) qxa::StampRun(&run);
    run.tool = "quenlix (Python) " QX_VERSION;
    run.invocation = invocation;
    run.settings = RunSettings(ring);
    run.sample_period_s = qxa::EffectivePeriodSeconds(run.settings);
    const std::vector<int>& ids = boards_.ids();
    for (size_t b = 0; b < ids.size(); ++b) {
      run.boards.push_back(
          qxa::BoardIdentity{ids[b], b < boards_.serials().size() ? boards_.serials()[b] : "",
                             b < boards_.firmware().size() ? boards_.firmware()[b] : -1});
    }
    run.trigger_row = trigger_row;
    run.rows = rows;
    run.complete = complete;
    return run;
  }

  qxa::Boards& boards() { return boards_; }
  // For a Stream: a close has begun; held while the boards are used without the GIL.
  bool closing() const { return closing_; }
  std::mutex& use() { return use_; }
  const qxa::Settings& settings() const { return settings_; }
  std::vector<int> ids() const { return boards_.ids(); }
  std::vector<std::string> serials() const { return boards_.serials(); }
  std::vector<int32_t> firmware() const { return boards_.firmware(); }
  double period() const { return qxa::EffectivePeriodSeconds(settings_); }

 private:
  qxa::Boards boards_;
  qxa::Settings settings_;
  qxa::RunDescription started_;  // start time, host and library version of the last run
  bool configured_ = false;
  bool fresh_ = false;  // the boards hold the settings, unused by a run
  std::mutex events_mutex_;
  std::deque<Event> events_;
  int64_t events_dropped_ = 0;
  // Held by a call waiting for the boards without the GIL (Acquire); closing_ asks it to return.
  std::mutex use_;
  std::atomic<bool> closing_{false};
};

Stream::Stream(Session& session, int64_t ring_scans, const PublishRequest& publish,
               const std::string& invocation)
    : session_(session),
      channels_(static_cast<int64_t>(session.settings().channels.size())),
      boards_(session.ids().size()) {
  session.Require();
  const std::optional<qxa::PublisherOptions> publisher = PublisherOptionsOf(publish);
  // The stream exists before the run starts: nothing is left sampling if it cannot be made.
  stream_ = std::make_unique<qxa::RingStream>(session.boards(), session.ids(),
                                              session.RunSettings(true), ring_scans);
  qxa::Failure f;
  bool ok = false;
  {
    py::gil_scoped_release release;
    std::lock_guard use(session.use());
    ok = !session.closing() && session.StartRun(ring_scans, true, &f);
    started_ = true;  // a failed start may have started some boards
    if (!ok) Quenlix_Stop_Samp();
  }
  if (!ok) {
    stream_.reset();
    if (session.closing()) RaiseClosed();
    Raise(f);
  }
  if (publisher) {
    // The run's start time, stamped as it started, goes into the start entry.
    published_run_ = session.Description(true, 0, 0, false, invocation);
    publisher_ = std::make_unique<qxa::Publisher>(*publisher, [this](const std::string& line) {
      const std::lock_guard lock(lines_mutex_);
      if (lines_.size() >= kMaxPublisherLines) {
        lines_.erase(lines_.begin());
        ++lines_dropped_;
      }
      lines_.push_back(line);
    });
    publisher_->Start(published_run_);
    prefix_ = publisher_->prefix();
    epoch_ = publisher_->epoch();
  }
}

void Stream::Publish(const qxa::Block& block, const uint16_t* memory) {
  if (!publisher_) return;
  if (block.lost_scans > 0) {
    published_run_.gaps.push_back(qxa::Gap{block.first_scan - block.lost_scans, block.lost_scans});
    published_lost_ += block.lost_scans;
  }
  published_run_.rows += block.rows;
  const std::vector<int>& ids = session_.boards().ids();
  const auto words = static_cast<size_t>(block.rows * channels_);
  for (size_t b = 0; b < ids.size(); ++b) {
    publisher_->Publish(ids[b], block.first_scan, block.rows, channels_, published_lost_,
                        block.rows > 0 ? memory + b * words : nullptr);
  }
}

py::object Stream::PublishStats() const {
  if (!publisher_ && !final_stats_) return py::none();
  const qxa::PublisherStats s = publisher_ ? publisher_->stats() : *final_stats_;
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
  if (!stream_ || closing_) return py::none();
  qxa::Failure f;
  qxa::Block block;
  bool got = false;
  bool ok = true;
  bool interrupted = false;
  // The library copies each block into memory that becomes the array's, without the GIL.
  uint16_t* memory = nullptr;
  const auto words = [this](int64_t rows) { return static_cast<size_t>(rows * channels_); };
  const qxa::RingStream::Placement place = [&](int64_t rows) {
    std::free(memory);
    memory = static_cast<uint16_t*>(std::malloc(std::max<size_t>(1, words(rows) * boards_) * 2));
    std::vector<uint16_t*> dest;
    for (size_t b = 0; memory != nullptr && b < boards_; ++b)
      dest.push_back(memory + b * words(rows));
    return dest;
  };
  {
    py::gil_scoped_release release;
    std::lock_guard boards(session_.use());  // the boards' close waits for this call
    std::lock_guard use(use_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      if (closing_ || !stream_ || session_.closing()) break;
      bool ended = false;
      ok =
          (stream_->finished() || session_.boards().PollEvents(std::min(wait_ms, 2), &ended, &f)) &&
          stream_->Next(&block, &got, &f, place);
      if (!ok || got || stream_->finished() || std::chrono::steady_clock::now() >= deadline) break;
      if (!NoSignal(&interrupted)) break;
    }
    if (got) Publish(block, memory);
  }
  if (!got) std::free(memory);
  if (interrupted) throw py::error_already_set();
  if (!got && session_.closing()) RaiseClosed();
  if (!ok) Raise(f);
  if (!got) return py::none();
  py::capsule owner(memory, [](void* p) { std::free(p); });
  py::array_t<uint16_t> data(
      {static_cast<py::ssize_t>(boards_), static_cast<py::ssize_t>(block.rows),
       static_cast<py::ssize_t>(channels_)},
      memory, owner);
  return py::make_tuple(data, block.first_scan, block.lost_scans);
}

void Stream::Finish() {
  if (!stream_ || closing_) return;
  qxa::Failure f;
  bool ok = false;
  {
    py::gil_scoped_release release;
    std::lock_guard use(use_);
    ok = !stream_ || stream_->Finish(&f);
  }
  if (!ok) Raise(f);
}

void Stream::Close(bool complete) {
  if (!stream_ || closing_.exchange(true)) return;
  py::gil_scoped_release release;
  std::lock_guard use(use_);  // a Next in another thread returns first
  qxa::Failure ignored;
  if (started_) stream_->Finish(&ignored);
  Quenlix_Stop_Samp();
  stream_.reset();
  if (publisher_) {
    // The streams end with the run as the application read it.
    published_run_.complete = complete;
    published_run_.interrupted = !complete;
    publisher_->Finish(published_run_, std::vector<int64_t>(boards_, published_lost_),
                       qxa::kPublishDrainSeconds);
    final_stats_ = publisher_->stats();
    publisher_.reset();
  }
}

}  // namespace

void BindSession(py::module_& m) {
  py::class_<Session>(m, "Session")
      .def(py::init<>())
      .def("open", &Session::Open)
      .def("close", &Session::Close)
      .def("configure", &Session::Configure)
      .def("acquire", &Session::Acquire, py::arg("scans"), py::arg("timeout") = py::none())
      .def("_acquire_native", &Session::AcquireNative)
      .def("take_events", &Session::TakeEvents)
      .def("poll_events", &Session::PollEvents)
      .def("describe", &Session::Describe, py::arg("ring"), py::arg("trigger_row"), py::arg("rows"),
           py::arg("complete"), py::arg("invocation"))
      .def_property_readonly("ids", &Session::ids)
      .def_property_readonly("serials", &Session::serials)
      .def_property_readonly("firmware", &Session::firmware)
      .def_property_readonly("period", &Session::period);

  py::class_<Stream>(m, "Stream")
      .def(py::init([](Session& session, int64_t ring_scans, std::optional<std::string> publish,
                       std::optional<std::string> publish_host, std::optional<double> publish_trim,
                       const std::string& invocation) {
             return std::make_unique<Stream>(session, ring_scans,
                                             PublishRequest{publish, publish_host, publish_trim},
                                             invocation);
           }),
           py::arg("session"), py::arg("ring_scans"), py::arg("publish") = py::none(),
           py::arg("publish_host") = py::none(), py::arg("publish_trim") = py::none(),
           py::arg("invocation") = "", py::keep_alive<1, 2>())
      .def("next", &Stream::Next, py::arg("wait_ms"))
      .def("finish", &Stream::Finish)
      .def("close", &Stream::Close, py::arg("complete") = true)
      .def("publish_stats", &Stream::PublishStats)
      .def("take_publisher_lines", &Stream::TakePublisherLines)
      .def_property_readonly("publish_prefix", &Stream::publish_prefix)
      .def_property_readonly("publish_epoch", &Stream::publish_epoch)
      .def_property_readonly("finished", &Stream::finished)
      .def_property_readonly("lost_scans", &Stream::lost_scans);

  m.def("boards_held", &qxa::Boards::Held,
        "Whether a Boards of the process holds the boards (a second open is refused).");
  m.def("result_text", [](int32_t code) { return std::string(Quenlix_ResultText(code)); });
  m.attr("MAX_PENDING_EVENTS") = kMaxPendingEvents;
}

}  // namespace qxpy
