// quenlix._core.Hdf5File: the layer's HDF5 writer for Run.save_hdf5 and Hdf5StreamWriter; the
// run's description and its volts for Python.
#include "hdf5_bindings.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "quenlix_hdf5.h"

namespace py = pybind11;

namespace qxpy {

namespace {

[[noreturn]] void RaiseOsError(const std::string& text) {
  PyErr_SetString(PyExc_OSError, text.c_str());
  throw py::error_already_set();
}

// The file name of `path` (str or os.PathLike of str).
std::string PathOf(const py::object& path) {
  const py::object name = py::module_::import("os").attr("fspath")(path);
  if (!py::isinstance<py::str>(name)) {
    throw py::type_error("path must be a str or an os.PathLike of str, not " +
                         std::string(py::str(py::type::of(name).attr("__name__"))));
  }
  const std::string text = name.cast<std::string>();
  if (text.find('\0') != std::string::npos) {
    throw py::value_error("path must not contain a NUL character: " + std::string(py::repr(name)));
  }
  return text;
}

// The deflate level: an int 0-9 (0: neither shuffle nor deflate).
int CompressionOf(const py::object& compression) {
  if (!py::isinstance<py::int_>(compression) || py::isinstance<py::bool_>(compression)) {
    throw py::type_error("compression must be an int, the deflate level 0-9, not " +
                         std::string(py::str(py::type::of(compression).attr("__name__"))));
  }
  const long level = compression.cast<long>();
  if (level < 0 || level > 9) {
    throw py::value_error("compression must be 0 (none) to 9, not " + std::to_string(level));
  }
  return static_cast<int>(level);
}

// A file locked for one writer for as long as the object lives (qxa::OutputLock, not truncated):
// the central store holds its file so, and its writes of each flush go on under that lock.
// OSError when the file cannot be created or another writer holds it (the layer's words).
class OutputHold {
 public:
  explicit OutputHold(const py::object& path) {
    std::string error;
    if (!lock_.Acquire(PathOf(path), &error, false)) RaiseOsError(error);
  }
  void Release() { lock_.Release(); }
  const qxa::OutputLock& lock() const { return lock_; }

 private:
  qxa::OutputLock lock_;
};

// An HDF5 file of a run, written through the layer's writer. Raises ValueError and TypeError
// for arguments, ValueError "... closed" once finished, OSError when the file cannot be
// created or written (the writer's text).
class Hdf5File {
 public:
  // `description` is the run's (Run.description, Boards' describe); `invocation` replaces its
  // own: the call that writes the file. With a `group` the run keeps its tool and goes on in
  // that group of the file (Hdf5Writer::Open: the file and the group are created when absent, a
  // group that is there is cut back to `keep_rows` rows and `keep_gaps` gaps, < 0 keeping all).
  Hdf5File(const py::object& path, const py::dict& description, const py::object& compression,
           const std::string& invocation, const std::string& group, int64_t keep_rows,
           int64_t keep_gaps, const OutputHold* hold) {
    qxa::RunDescription run = DescriptionFrom(description);
    // A run gathered into a group (the central store) was made by another tool: its own.
    if (group.empty() || run.tool.empty()) run.tool = "quenlix (Python) " QX_VERSION;
    run.invocation = invocation;
    const int level = CompressionOf(compression);
    boards_ = run.boards.size();
    channels_ = static_cast<int64_t>(run.settings.channels.size());
    const std::string name = PathOf(path);
    std::string error;
    const bool ok = group.empty() ? writer_.Create(name, run, level, &error)
                                  : writer_.Open(name, group, run, level, keep_rows, keep_gaps,
                                                 &error, hold != nullptr ? &hold->lock() : nullptr);
    if (!ok) RaiseOsError(error);
    open_ = true;
  }

  // Appends rows of every board: data of shape (boards, rows, channels); no rows is nothing.
  void Append(const py::array& given) {
    // The samples are 16-bit codes: any other type would be converted silently, and wrongly.
    if (given.dtype().kind() != 'u' || given.dtype().itemsize() != 2) {
      throw py::type_error("data must be a uint16 array of codes, not " +
                           std::string(py::str(given.dtype())));
    }
    const auto data =
        py::array_t<uint16_t, py::array::c_style | py::array::forcecast>::ensure(given);
    CheckOpen();
    if (data.ndim() != 3 || static_cast<size_t>(data.shape(0)) != boards_ ||
        data.shape(2) != channels_) {
      throw py::value_error("data must have the shape (boards, rows, channels) of the file");
    }
    if (data.shape(1) == 0) return;
    std::vector<const uint16_t*> rows;
    for (size_t b = 0; b < boards_; ++b)
      rows.push_back(data.data(static_cast<py::ssize_t>(b), 0, 0));
    std::string error;
    bool ok = false;
    {
      py::gil_scoped_release release;
      ok = writer_.Append(rows.data(), data.shape(1), &error);
    }
    if (!ok) Failed(error);
  }

  // Appends rows of every board from one array per board, each uint16 (rows, channels) and
  // C-contiguous, all of the same rows: views into the blocks read, written from where they
  // are (whole chunks straight to the file, the rest into the chunk buffer), never stacked.
  void AppendBoards(const py::sequence& given) {
    CheckOpen();
    if (static_cast<size_t>(py::len(given)) != boards_) {
      throw py::value_error("boards must hold one array per board of the file");
    }
    std::vector<py::array> arrays;
    std::vector<const uint16_t*> rows;
    py::ssize_t count = -1;
    for (const py::handle item : given) {
      auto array = py::reinterpret_borrow<py::object>(item);
      if (!py::isinstance<py::array>(array)) throw py::type_error("boards must be numpy arrays");
      auto a = py::reinterpret_borrow<py::array>(array);
      if (a.dtype().kind() != 'u' || a.dtype().itemsize() != 2 ||
          !a.dtype().attr("isnative").cast<bool>()) {
        throw py::type_error("data must be a uint16 array of codes, not " +
                             std::string(py::str(a.dtype())));
      }
      if (a.ndim() != 2 || a.shape(1) != channels_ || (count >= 0 && a.shape(0) != count)) {
        throw py::value_error(
            "each board's rows must have the shape (rows, channels) of the "
            "file, the same rows for every board");
      }
      if (!(a.flags() & py::array::c_style)) {
        throw py::value_error("each board's rows must be C-contiguous");
      }
      count = a.shape(0);
      rows.push_back(static_cast<const uint16_t*>(a.data()));
      arrays.push_back(std::move(a));
    }
    if (count <= 0) return;
    std::string error;
    bool ok = false;
    {
      py::gil_scoped_release release;
      ok = writer_.Append(rows.data(), count, &error);
    }
    if (!ok) Failed(error);
  }

  // Sets /status while the file is written.
  void SetStatus(const std::string& text) {
    CheckOpen();
    std::string error;
    if (!writer_.SetStatus(text, &error)) Failed(error);
  }

  // Append and add_gap flush nothing from now on: flush() (or finishing) does.
  void HoldFlushes() {
    CheckOpen();
    writer_.HoldFlushes();
  }

  // Writes the chunk in part and flushes the file.
  void Flush() {
    CheckOpen();
    std::string error;
    bool ok = false;
    {
      py::gil_scoped_release release;
      ok = writer_.Flush(&error);
    }
    if (!ok) Failed(error);
  }

  // Records `lost` scans missing before scan `first`; 0 lost is nothing.
  void AddGap(int64_t first, int64_t lost) {
    CheckOpen();
    if (lost < 0) throw py::value_error("lost_scans must not be negative: " + std::to_string(lost));
    if (first < 0) throw py::value_error("a gap's first scan must not be negative");
    if (lost == 0) return;
    std::string error;
    if (!writer_.AddGap(first, lost, &error)) Failed(error);
  }

  // Sets the string attribute `name` of the group (of the file without one) to `text`.
  void SetNote(const std::string& name, const std::string& text) {
    CheckOpen();
    std::string error;
    if (!writer_.SetNote(name, text, &error)) Failed(error);
  }

  int64_t Rows() const { return writer_.rows(); }
  int64_t Gaps() const { return writer_.gaps(); }

  // Marks the file complete and closes it; nothing once closed. A `note` makes the status
  // "complete, <note>" (what the file lacks of the complete run).
  void Finish(const std::string& note) {
    if (!open_) return;
    open_ = false;
    std::string error;
    if (!writer_.Finish(note, &error)) RaiseOsError(error);
  }

  // Closes the file as a run cut short (complete stays 0, its status says why).
  void FinishIncomplete(const std::string& reason) {
    if (!open_) return;
    open_ = false;
    std::string error;
    if (!writer_.FinishIncomplete(reason, &error)) RaiseOsError(error);
  }

 private:
  void CheckOpen() const {
    if (!open_) throw py::value_error("the HDF5 file is closed");
  }
  // A failed write closed the file (cut back to the rows in it).
  [[noreturn]] void Failed(const std::string& error) {
    open_ = false;
    RaiseOsError(error);
  }

  qxa::Hdf5Writer writer_;
  size_t boards_ = 0;
  int64_t channels_ = 0;
  bool open_ = false;
};

// Codes in volts by the layer's one conversion: an array of the codes' shape.
py::array_t<double> ToVolts(
    const py::array_t<uint16_t, py::array::c_style | py::array::forcecast>& codes,
    const std::string& code, double scale, double offset) {
  qxa::Scaling scaling;
  if (code != qxa::CodeName(0) && code != qxa::CodeName(1)) {
    throw py::value_error("code must be \"" + std::string(qxa::CodeName(0)) + "\" or \"" +
                          qxa::CodeName(1) + "\", not " + std::string(py::repr(py::str(code))));
  }
  scaling.twos_complement = code == qxa::CodeName(1);
  scaling.scale = scale;
  scaling.offset = offset;
  std::vector<py::ssize_t> shape(codes.shape(), codes.shape() + codes.ndim());
  py::array_t<double> volts(shape);
  const auto count = static_cast<size_t>(codes.size());
  const uint16_t* from = codes.data();
  double* to = volts.mutable_data();
  {
    py::gil_scoped_release release;
    qxa::CodesToVolts(from, count, scaling, to);
  }
  return volts;
}

}  // namespace

py::object ToPython(const nlohmann::ordered_json& value) {
  return py::module_::import("json").attr("loads")(qxa::DumpJson(value));
}

qxa::RunDescription DescriptionFrom(const py::dict& description) {
  const std::string text = py::str(py::module_::import("json").attr("dumps")(description));
  qxa::RunDescription run;
  std::string error;
  if (!qxa::FromJson(nlohmann::json::parse(text), &run, &error)) {
    throw py::value_error("description: " + error);
  }
  return run;
}

namespace {

// The string attribute `name` of every top-level group: [(group, text), ...].
py::list ReadGroupNotes(const py::object& path, const std::string& name) {
  const std::string file = PathOf(path);
  std::vector<std::pair<std::string, std::string>> notes;
  std::string error;
  bool ok = false;
  {
    py::gil_scoped_release release;
    ok = qxa::ReadGroupNotes(file, name, &notes, &error);
  }
  if (!ok) RaiseOsError(error);
  py::list out;
  for (const auto& [group, text] : notes) out.append(py::make_tuple(group, text));
  return out;
}

py::object ReadRawDescription(const std::string& text) {
  qxa::RunDescription run;
  std::string error;
  if (!qxa::ReadRawDescription(text, &run, &error)) throw py::value_error(error);
  return ToPython(qxa::ToJson(run));
}

}  // namespace

void BindHdf5(py::module_& m) {
  m.def("to_volts", &ToVolts, py::arg("codes"), py::arg("code"), py::arg("scale"),
        py::arg("offset"),
        "Codes in volts, (value - offset) * scale, the value unsigned for straight_binary and "
        "signed for twos_complement: float64 of the codes' shape.");
  m.def("read_group_notes", &ReadGroupNotes, py::arg("path"), py::arg("name"),
        "The string attribute `name` of every top-level group of the HDF5 file `path`, as a "
        "list of (group, text) in the groups' order (groups without it left out), read as a "
        "reader while others write the file. Raises OSError when it is not an HDF5 file or "
        "its format is older than writing while others read needs.");
  m.def("read_raw_description", &ReadRawDescription, py::arg("text"),
        "A raw file's description (either format) in the current names; ValueError when it "
        "cannot be read.");
  py::class_<OutputHold>(m, "OutputHold",
                         "A file locked for one writer for as long as the object lives (not "
                         "truncated): the central store holds its file so while it writes.")
      .def(py::init<const py::object&>(), py::arg("path"),
           "Creates `path` (a str or os.PathLike) when absent and locks it. Raises OSError "
           "when it cannot be created or another writer holds it.")
      .def("release", &OutputHold::Release, "Gives up the lock; nothing once given up.");
  py::class_<Hdf5File>(m, "Hdf5File",
                       "An HDF5 file of a run, written through the layer's writer (the layout "
                       "is in the README). Raises ValueError \"the HDF5 file is closed\" once "
                       "finished, and OSError when the file cannot be written, which closes it.")
      .def(py::init<const py::object&, const py::dict&, const py::object&, const std::string&,
                    const std::string&, int64_t, int64_t, const OutputHold*>(),
           py::arg("path"), py::arg("description"), py::arg("compression"), py::arg("invocation"),
           py::arg("group") = "", py::arg("keep_rows") = -1, py::arg("keep_gaps") = -1,
           py::arg("hold") = nullptr,
           "Creates the file `path` (a str or os.PathLike) of the run `description` (a Run's "
           "or Session.describe()'s), deflated at level `compression` (0-9, 0: none); "
           "`invocation` is the call that writes it. With a `group` the run goes on in that "
           "group of the file (created when absent), keeping its tool: a group already there "
           "is cut back to `keep_rows` rows and `keep_gaps` gaps (< 0 keeps all), under the "
           "lock of `hold` when given. Raises TypeError or ValueError for an argument, OSError "
           "when the file cannot be made.")
      .def("append", &Hdf5File::Append, py::arg("data"),
           "Appends rows of every board: `data` uint16 of shape (boards, rows, channels) of "
           "the file; no rows is nothing. Raises TypeError for another type, ValueError for "
           "another shape.")
      .def("append_boards", &Hdf5File::AppendBoards, py::arg("boards"),
           "Appends rows of every board from one array per board: each uint16 (rows, "
           "channels) of the file, C-contiguous, the same rows for all; written from where "
           "they are. Raises TypeError for another type, ValueError for another shape.")
      .def("set_status", &Hdf5File::SetStatus, py::arg("text"),
           "Sets the status while the file is written (finishing it replaces it); it reaches "
           "the file with the next flush.")
      .def("hold_flushes", &Hdf5File::HoldFlushes,
           "From now on append and add_gap flush nothing by themselves: rows, gaps and notes "
           "reach the file together at flush() or when it is finished.")
      .def("flush", &Hdf5File::Flush,
           "Writes the chunk in part and flushes the file. Raises OSError when that fails "
           "(the file is then closed, cut back to the rows in it).")
      .def("set_note", &Hdf5File::SetNote, py::arg("name"), py::arg("text"),
           "Sets the string attribute `name` of the group (of the file without one) to "
           "`text`.")
      .def_property_readonly("rows", &Hdf5File::Rows, "The rows written so far.")
      .def_property_readonly("gaps", &Hdf5File::Gaps, "The gaps recorded so far.")
      .def("add_gap", &Hdf5File::AddGap, py::arg("first"), py::arg("lost"),
           "Records `lost` scans missing before scan `first` in the gaps table; 0 lost is "
           "nothing. Raises ValueError for a negative number.")
      .def("finish", &Hdf5File::Finish, py::arg("note") = "",
           "Marks the file complete and closes it; nothing once closed. A `note` makes its "
           "status \"complete, <note>\" (what it lacks of the complete run).")
      .def("finish_incomplete", &Hdf5File::FinishIncomplete, py::arg("reason"),
           "Closes the file as a run cut short: complete stays 0, its status says `reason`; "
           "nothing once closed.");
}

}  // namespace qxpy
