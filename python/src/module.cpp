// quenlix._core: the acquisition layer for Python. The library waits and copies with the GIL
// released; board events are collected while it waits and handed to Python afterwards, on the
// thread that called.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quenlix_acquire.h"
#include "quenlix_hdf5.h"
#include "quenlix_sim.h"

namespace py = pybind11;

namespace {

// Raises quenlix.Error (defined in Python) with the failure's step, board, code and detail.
[[noreturn]] void Raise(const qxa::Failure& f) {
  py::object error = py::module_::import("quenlix._errors").attr("Error");
  py::object text = f.code < 0 ? py::str(Quenlix_ResultText(f.code)) : py::str("");
  PyErr_SetObject(error.ptr(),
                  py::make_tuple(f.step, f.board, f.code, f.detail, text, f.Describe()).ptr());
  throw py::error_already_set();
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

qxa::Settings SettingsFrom(const py::dict& d) {
  qxa::Settings s;
  for (auto [key, value] : d) {
    const std::string name = py::str(key);
    if (name == "channels") {
      s.channels = value.cast<std::vector<int>>();
    } else if (name == "ring") {
      s.ring = value.cast<bool>();
    } else {
      const int64_t v = value.cast<int64_t>();
      if (name == "range")
        s.range = static_cast<int>(v);
      else if (name == "input_mode")
        s.input_mode = static_cast<int>(v);
      else if (name == "ad_code")
        s.ad_code = static_cast<int>(v);
      else if (name == "trigger")
        s.trigger = static_cast<int>(v);
      else if (name == "level_low")
        s.level_low = static_cast<int>(v);
      else if (name == "level_high")
        s.level_high = static_cast<int>(v);
      else if (name == "memory_code")
        s.memory_code = static_cast<int>(v);
      else if (name == "clock_source")
        s.clock_source = static_cast<int>(v);
      else if (name == "period_us")
        s.period_us = v;
      else if (name == "ext_freq_hz")
        s.ext_freq_hz = v;
      else if (name == "ext_divider")
        s.ext_divider = v;
      else if (name == "scan_interval_us")
        s.scan_interval_us = static_cast<int>(v);
      else if (name == "transfer_code")
        s.transfer_code = static_cast<int>(v);
      else if (name == "event_mask")
        s.event_mask = static_cast<int>(v);
      else
        throw py::value_error("unknown setting " + name);
    }
  }
  return s;
}

struct Event {
  int board;
  int code;
};

class Session;

// A ring run read behind the boards: blocks copied out into numpy arrays.
class Stream {
 public:
  Stream(Session& session, int64_t ring_scans);
  ~Stream() { Close(); }
  // The next block as (data, first_scan, lost_scans), or None: nothing new within `wait_ms`,
  // or (once finished) the end.
  py::object Next(int wait_ms);
  // Stops the loop and waits for idle boards; the rest then comes from Next.
  void Finish();
  // Finishes if need be and stops sampling; the stream is unusable afterwards.
  void Close();
  bool finished() const { return stream_ && stream_->finished(); }
  int64_t lost_scans() const { return stream_ ? stream_->lost_scans() : 0; }

 private:
  Session& session_;
  std::unique_ptr<qxa::RingStream> stream_;
  int64_t channels_;
  size_t boards_;
};

class Session {
 public:
  Session() {
    boards_.SetEventObserver([this](const QxEvent& e) {
      std::lock_guard lock(events_mutex_);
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

  void Close() {
    py::gil_scoped_release release;
    boards_.Close();
  }

  void Configure(const py::dict& settings) {
    const qxa::Settings s = SettingsFrom(settings);
    qxa::Failure f;
    bool ok = false;
    {
      py::gil_scoped_release release;
      ok = boards_.Apply(s, &f);
    }
    if (!ok) Raise(f);
    settings_ = s;
    configured_ = true;
    fresh_ = true;
  }

  // Sends the settings again if a run has used them up (the end of a run clears them on the
  // boards), then starts sampling. Called without the GIL.
  bool StartRun(int64_t scans, qxa::Failure* f) {
    if (!fresh_ && !boards_.Apply(settings_, f)) return false;
    fresh_ = false;
    return boards_.StartSampling(scans, f);
  }

  // A single run: (data, trigger_row).
  py::tuple Acquire(int64_t scans, std::optional<double> timeout) {
    Require(false);
    qxa::Failure f;
    qxa::SingleRunLayout layout;
    bool ok = false;
    bool interrupted = false;
    {
      py::gil_scoped_release release;
      ok = StartRun(scans, &f) &&
           qxa::AwaitSingleRun(
               boards_, timeout.value_or(0), [&interrupted] { return NoSignal(&interrupted); },
               nullptr, &f) &&
           qxa::PlanSingleRun(boards_.ids(), settings_, scans, &layout, &f);
      if (!ok) Quenlix_Stop_Samp();
    }
    if (interrupted) throw py::error_already_set();
    if (!ok) Raise(f);
    const auto boards = static_cast<py::ssize_t>(layout.ids.size());
    py::array_t<uint16_t> data(
        {boards, static_cast<py::ssize_t>(layout.rows), static_cast<py::ssize_t>(layout.channels)});
    std::vector<uint16_t*> dest;
    for (py::ssize_t b = 0; b < boards; ++b) dest.push_back(data.mutable_data(b, 0, 0));
    {
      // The library copies the post-trigger scans straight into the array.
      py::gil_scoped_release release;
      ok = qxa::ReadSingleRun(layout, dest, &f);
      Quenlix_Stop_Samp();
    }
    if (!ok) Raise(f);
    return py::make_tuple(data, layout.trigger_row);
  }

  // The same single run as Acquire, through the C++ layer alone into its own vectors (the
  // benchmark's reference). Returns the seconds it took.
  double AcquireNative(int64_t scans) {
    Require(false);
    py::gil_scoped_release release;
    const auto start = std::chrono::steady_clock::now();
    qxa::Failure f;
    qxa::SingleRunLayout layout;
    std::vector<qxa::SampleBuffer> data;
    std::vector<uint16_t*> dest;
    bool ok = StartRun(scans, &f) && qxa::AwaitSingleRun(boards_, 0, nullptr, nullptr, &f) &&
              qxa::PlanSingleRun(boards_.ids(), settings_, scans, &layout, &f);
    if (ok) {
      for (size_t b = 0; b < layout.ids.size(); ++b) {
        data.emplace_back(static_cast<size_t>(layout.rows * layout.channels));
        dest.push_back(data.back().data());
        if (dest.back() == nullptr) ok = false;
      }
      if (!ok) f = qxa::Failure{"allocation", -1, 0, "out of memory for the run"};
      ok = ok && qxa::ReadSingleRun(layout, dest, &f);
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

  // Board events collected so far, oldest first, as (board, code) pairs; taken away.
  std::vector<std::pair<int, int>> TakeEvents() {
    std::lock_guard lock(events_mutex_);
    std::vector<std::pair<int, int>> out;
    for (const Event& e : events_) out.emplace_back(e.board, e.code);
    events_.clear();
    return out;
  }

  // Takes the queued events without a run (for the event iterator): waits up to `wait_ms`.
  void PollEvents(int wait_ms) {
    qxa::Failure f;
    bool finished = false;
    py::gil_scoped_release release;
    boards_.PollEvents(wait_ms, &finished, &f);
  }

  void Require(bool ring) const {
    if (!configured_) throw py::value_error("configure() the boards before sampling");
    if (settings_.ring != ring) {
      throw py::value_error(ring ? "stream() needs configure(ring=True)"
                                 : "acquire() needs configure(ring=False)");
    }
  }

  qxa::Boards& boards() { return boards_; }
  const qxa::Settings& settings() const { return settings_; }
  std::vector<int> ids() const { return boards_.ids(); }
  std::vector<std::string> serials() const { return boards_.serials(); }
  std::vector<int32_t> firmware() const { return boards_.firmware(); }
  double period() const { return qxa::EffectivePeriodSeconds(settings_); }

 private:
  qxa::Boards boards_;
  qxa::Settings settings_;
  bool configured_ = false;
  bool fresh_ = false;  // the boards hold the settings, unused by a run
  std::mutex events_mutex_;
  std::vector<Event> events_;
};

Stream::Stream(Session& session, int64_t ring_scans)
    : session_(session),
      channels_(static_cast<int64_t>(session.settings().channels.size())),
      boards_(session.ids().size()) {
  session.Require(true);
  qxa::Failure f;
  bool ok = false;
  {
    py::gil_scoped_release release;
    ok = session.StartRun(ring_scans, &f);
  }
  if (!ok) Raise(f);
  stream_ = std::make_unique<qxa::RingStream>(session.boards(), session.ids(), session.settings(),
                                              ring_scans);
}

py::object Stream::Next(int wait_ms) {
  if (!stream_) throw py::value_error("the stream is closed");
  qxa::Failure f;
  qxa::Block block;
  bool got = false;
  bool ok = true;
  bool interrupted = false;
  {
    py::gil_scoped_release release;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      bool ended = false;
      ok =
          (stream_->finished() || session_.boards().PollEvents(std::min(wait_ms, 2), &ended, &f)) &&
          stream_->Next(&block, &got, &f);
      if (!ok || got || stream_->finished() || std::chrono::steady_clock::now() >= deadline) break;
      if (!NoSignal(&interrupted)) break;
    }
  }
  if (interrupted) throw py::error_already_set();
  if (!ok) Raise(f);
  if (!got) return py::none();
  py::array_t<uint16_t> data({static_cast<py::ssize_t>(boards_),
                              static_cast<py::ssize_t>(block.rows),
                              static_cast<py::ssize_t>(channels_)});
  const size_t words = static_cast<size_t>(block.rows * channels_);
  for (size_t b = 0; b < boards_; ++b) {
    std::copy_n(block.data[b], words, data.mutable_data(static_cast<py::ssize_t>(b), 0, 0));
  }
  return py::make_tuple(data, block.first_scan, block.lost_scans);
}

void Stream::Finish() {
  if (!stream_) return;
  qxa::Failure f;
  bool ok = false;
  {
    py::gil_scoped_release release;
    ok = stream_->Finish(&f);
  }
  if (!ok) Raise(f);
}

void Stream::Close() {
  if (!stream_) return;
  {
    py::gil_scoped_release release;
    qxa::Failure ignored;
    stream_->Finish(&ignored);
    Quenlix_Stop_Samp();
  }
  stream_.reset();
}

// An HDF5 file of a run, written through the layer's writer.
class Hdf5File {
 public:
  Hdf5File(const std::string& path, const py::dict& settings, std::vector<int> ids,
           std::vector<std::string> serials, std::vector<int32_t> firmware, double period,
           int64_t trigger_row, int compression, const std::string& invocation) {
    qxa::RunDescription run;
    run.tool = "quenlix (Python) " QX_VERSION;
    run.invocation = invocation;
    run.settings = SettingsFrom(settings);
    run.ids = std::move(ids);
    run.serials = std::move(serials);
    run.firmware = std::move(firmware);
    run.period_s = period;
    run.trigger_row = trigger_row;
    run.compression = compression;
    boards_ = run.ids.size();
    channels_ = static_cast<int64_t>(run.settings.channels.size());
    std::string error;
    if (!writer_.Create(path, run, &error)) throw py::value_error(error);
  }

  // Appends rows of every board: data of shape (boards, rows, channels).
  void Append(py::array_t<uint16_t, py::array::c_style | py::array::forcecast> data) {
    if (data.ndim() != 3 || static_cast<size_t>(data.shape(0)) != boards_ ||
        data.shape(2) != channels_) {
      throw py::value_error("data must have the shape (boards, rows, channels) of the file");
    }
    std::vector<const uint16_t*> rows;
    for (size_t b = 0; b < boards_; ++b)
      rows.push_back(data.data(static_cast<py::ssize_t>(b), 0, 0));
    std::string error;
    bool ok = false;
    {
      py::gil_scoped_release release;
      ok = writer_.Append(rows.data(), data.shape(1), &error);
    }
    if (!ok) throw std::runtime_error(error);
  }

  void AddGap(int64_t first, int64_t lost) {
    std::string error;
    if (!writer_.AddGap(first, lost, &error)) throw std::runtime_error(error);
  }

  void Finish() {
    std::string error;
    if (!writer_.Finish(&error)) throw std::runtime_error(error);
  }

 private:
  qxa::Hdf5Writer writer_;
  size_t boards_ = 0;
  int64_t channels_ = 0;
};

// A writable numpy buffer of at least `bytes` bytes, for an export that fills `bytes` bytes.
template <typename T>
T* Writable(py::array_t<T, py::array::c_style>& array, int64_t bytes, const char* name) {
  if (bytes < 0 || static_cast<uint64_t>(bytes) > static_cast<uint64_t>(array.nbytes())) {
    throw py::value_error(std::string(name) + ": the array holds fewer bytes than asked for");
  }
  return array.mutable_data();
}

// The event queue behind quenlix.lib's Quenlix_Start_Driver.
QxEventQueue* LibQueue() {
  static QxEventQueue* const queue = QxEventQueue_Create();
  return queue;
}

// The 42 exports one to one. Outputs come back after the result code, as a tuple; buffers are
// writable numpy arrays whose size is checked against the byte count passed.
void BindLibrary(py::module_& lib) {
  using A16 = py::array_t<int16_t, py::array::c_style>;
  using A8 = py::array_t<uint8_t, py::array::c_style>;
  using R = py::gil_scoped_release;
  lib.def("Quenlix_Open_Driver", [] {
    uint16_t count = 0;
    std::vector<uint16_t> ids(16);
    int32_t rc = 0;
    {
      R release;
      rc = Quenlix_Open_Driver(&count, ids.data());
    }
    return py::make_tuple(rc, count, ids);
  });
  lib.def("Quenlix_Close_Driver", [] {
    R release;
    return Quenlix_Close_Driver();
  });
  lib.def(
      "Quenlix_Start_Driver",
      [] {
        QxWindow window = QxEventQueue_Window(LibQueue());
        R release;
        return Quenlix_Start_Driver(&window);
      },
      "Starts the driver; board events go to quenlix.lib.events().");
  lib.def(
      "events",
      [](int timeout_ms) {
        std::vector<std::tuple<uint32_t, uintptr_t, intptr_t>> out;
        QxEvent e{};
        R release;
        while (QxEventQueue_Wait(LibQueue(), timeout_ms, &e) == 1) {
          out.emplace_back(e.message, e.wparam, e.lparam);
          timeout_ms = 0;
        }
        return out;
      },
      py::arg("timeout_ms") = 0,
      "Board events posted since the last call as (message, board, code), waiting up to "
      "timeout_ms for the first.");
  lib.def("Quenlix_Stop_Driver", [] {
    R release;
    return Quenlix_Stop_Driver();
  });
  lib.def("Quenlix_Set_SampCh",
          [](int32_t id, int32_t n, std::vector<int32_t> order, int32_t range) {
            order.resize(16, 0);
            return Quenlix_Set_SampCh(id, n, order.data(), range);
          });
  lib.def("Quenlix_Set_InpMode", &Quenlix_Set_InpMode);
  lib.def("Quenlix_Set_Trigger", &Quenlix_Set_Trigger);
  lib.def("Quenlix_Set_Clock", &Quenlix_Set_Clock);
  lib.def("Quenlix_Set_ScanSpeed", &Quenlix_Set_ScanSpeed);
  lib.def("Quenlix_Set_Memory", &Quenlix_Set_Memory);
  lib.def("Quenlix_Set_TransferSize", &Quenlix_Set_TransferSize);
  lib.def("Quenlix_Set_SampLoop", &Quenlix_Set_SampLoop);
  lib.def("Quenlix_Set_All_Master", &Quenlix_Set_All_Master);
  lib.def("Quenlix_Clear_Flags", &Quenlix_Clear_Flags);
  lib.def("Quenlix_Get_OneScan", [](int32_t id, A16 buffer, int32_t size) {
    int16_t* data = Writable(buffer, size, "buffer");
    R release;
    return Quenlix_Get_OneScan(id, data, size);
  });
  lib.def("Quenlix_Out_Aux", &Quenlix_Out_Aux);
  lib.def("Quenlix_In_Aux", [](int32_t id) {
    uint8_t state = 0;
    const int32_t rc = Quenlix_In_Aux(id, &state);
    return py::make_tuple(rc, state);
  });
  lib.def("Quenlix_Set_ServiceReq_Pol", &Quenlix_Set_ServiceReq_Pol);
  lib.def("Quenlix_Get_ServiceReq", [](int32_t id) {
    uint8_t state = 0;
    const int32_t rc = Quenlix_Get_ServiceReq(id, &state);
    return py::make_tuple(rc, state);
  });
  lib.def("Quenlix_Clear_ServiceReq", &Quenlix_Clear_ServiceReq);
  lib.def("Quenlix_Get_HardwareStatus", &Quenlix_Get_HardwareStatus);
  lib.def(
      "Quenlix_Get_MemoryAddress",
      [](int32_t id, int32_t selector, uint32_t address) {
        const int32_t rc = Quenlix_Get_MemoryAddress(id, selector, &address);
        return py::make_tuple(rc, address);
      },
      py::arg("board_id"), py::arg("selector"), py::arg("address") = 0);
  lib.def("Quenlix_Get_LibVer", [] {
    int32_t version = 0;
    const int32_t rc = Quenlix_Get_LibVer(&version);
    return py::make_tuple(rc, version);
  });
  lib.def("Quenlix_Get_FirmVer", [](int32_t id) {
    int32_t version = 0;
    const int32_t rc = Quenlix_Get_FirmVer(id, &version);
    return py::make_tuple(rc, version);
  });
  lib.def("Quenlix_EraseRom", [](int32_t id) {
    R release;
    return Quenlix_EraseRom(id);
  });
  lib.def("Quenlix_Handring_Eeprom", [](int32_t id, int32_t mode) {
    R release;
    return Quenlix_Handring_Eeprom(id, mode);
  });
  lib.def("Quenlix_Set_Calibration", &Quenlix_Set_Calibration);
  lib.def("Quenlix_Get_Calibration", [](int32_t id, int32_t item, int32_t bank) {
    uint8_t value = 0;
    const int32_t rc = Quenlix_Get_Calibration(id, item, &value, bank);
    return py::make_tuple(rc, value);
  });
  lib.def(
      "Quenlix_Get_SerialNumber",
      [](int32_t id, int32_t size) {
        std::vector<char> buffer(static_cast<size_t>(std::max(size, 0)) + 1, '\0');
        const int32_t rc = Quenlix_Get_SerialNumber(id, buffer.data(), size);
        return py::make_tuple(rc, py::bytes(std::string(buffer.data())));
      },
      py::arg("board_id"), py::arg("size") = 14);
  lib.def("Quenlix_Set_SerialNumber", [](int32_t id, const std::string& serial) {
    return Quenlix_Set_SerialNumber(id, serial.c_str());
  });
  lib.def("Quenlix_Get_MultiPalams", [](int32_t id, A8 buffer, int32_t size) {
    uint8_t* data = Writable(buffer, size, "buffer");
    return Quenlix_Get_MultiPalams(id, data, size);
  });
  lib.def("Quenlix_SetPowerState", &Quenlix_SetPowerState);
  lib.def("Quenlix_GetPowerState", [](int32_t id) {
    int32_t state = 0;
    const int32_t rc = Quenlix_GetPowerState(id, &state);
    return py::make_tuple(rc, state);
  });
  lib.def("Quenlix_Start_Samp", [](int32_t scans) {
    R release;
    return Quenlix_Start_Samp(scans);
  });
  lib.def("Quenlix_Stop_Samp", [] {
    R release;
    return Quenlix_Stop_Samp();
  });
  lib.def("Quenlix_Stop_Samp_Loop", [] {
    R release;
    return Quenlix_Stop_Samp_Loop();
  });
  lib.def("Quenlix_Get_Status", [](int32_t id) {
    int32_t scans = 0, pre = 0, status[2] = {};
    const int32_t rc = Quenlix_Get_Status(id, &scans, &pre, status);
    return py::make_tuple(rc, scans, pre, py::make_tuple(status[0], status[1]));
  });
  lib.def("Quenlix_Plus_Message", &Quenlix_Plus_Message);
  lib.def("Quenlix_Read_DllData",
          [](int32_t id, int32_t count, int32_t start, A16 dest, int32_t bytes) {
            int16_t* data = Writable(dest, bytes, "dest");
            R release;
            return Quenlix_Read_DllData(id, count, start, data, bytes);
          });
  lib.def("Quenlix_Read_PriTrig_Buff", [](int32_t id, int32_t count, A16 dest, int32_t bytes) {
    int16_t* data = Writable(dest, bytes, "dest");
    R release;
    return Quenlix_Read_PriTrig_Buff(id, count, data, bytes);
  });
  lib.def("Quenlix_Read_DirectRam",
          [](int32_t id, int32_t count, int32_t start, A16 dest, int32_t bytes) {
            int16_t* data = Writable(dest, bytes, "dest");
            R release;
            return Quenlix_Read_DirectRam(id, count, start, data, bytes);
          });
  lib.def("Quenlix_Get_Samplingnumber", [](int32_t id) {
    int32_t counter = 0;
    const int32_t rc = Quenlix_Get_Samplingnumber(id, &counter);
    return py::make_tuple(rc, counter);
  });
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The Quenlix acquisition layer (use the quenlix package, not this module).";

  py::class_<Session>(m, "Session")
      .def(py::init<>())
      .def("open", &Session::Open)
      .def("close", &Session::Close)
      .def("configure", &Session::Configure)
      .def("acquire", &Session::Acquire, py::arg("scans"), py::arg("timeout") = py::none())
      .def("_acquire_native", &Session::AcquireNative)
      .def("take_events", &Session::TakeEvents)
      .def("poll_events", &Session::PollEvents)
      .def_property_readonly("ids", &Session::ids)
      .def_property_readonly("serials", &Session::serials)
      .def_property_readonly("firmware", &Session::firmware)
      .def_property_readonly("period", &Session::period);

  py::class_<Stream>(m, "Stream")
      .def(py::init<Session&, int64_t>(), py::keep_alive<1, 2>())
      .def("next", &Stream::Next, py::arg("wait_ms"))
      .def("finish", &Stream::Finish)
      .def("close", &Stream::Close)
      .def_property_readonly("finished", &Stream::finished)
      .def_property_readonly("lost_scans", &Stream::lost_scans);

  py::class_<Hdf5File>(m, "Hdf5File")
      .def(py::init<const std::string&, const py::dict&, std::vector<int>, std::vector<std::string>,
                    std::vector<int32_t>, double, int64_t, int, const std::string&>())
      .def("append", &Hdf5File::Append)
      .def("add_gap", &Hdf5File::AddGap)
      .def("finish", &Hdf5File::Finish);

  m.def("range_volts", &qxa::RangeVolts);
  m.def("result_text", [](int32_t code) { return std::string(Quenlix_ResultText(code)); });

  py::module_ lib = m.def_submodule("lib", "The library's 42 exports, one to one.");
  BindLibrary(lib);

  // The simulated boards, for developing and testing without hardware.
  py::module_ sim = m.def_submodule("sim", "Simulated boards.");
  sim.def("configure", [](const std::string& list) { return QxSim_Configure(list.c_str()); });
  sim.def("set", [](int bus, const std::string& key, long long value) {
    return QxSim_Set(bus, key.c_str(), value);
  });
  sim.def("get", [](int bus, const std::string& key) { return QxSim_Get(bus, key.c_str()); });
  sim.def("detach", &QxSim_Detach);
  sim.def("fail_request", &QxSim_FailRequest);
  sim.def("log_count", &QxSim_LogCount);
  sim.def("log_clear", &QxSim_LogClear);
  sim.def("reset", &QxSim_Reset);
}
