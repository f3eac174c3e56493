// quenlix.lib: the library's exports one to one, and quenlix.sim: the simulated boards.
#include "lib_bindings.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <bit>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "quenlix.h"
#include "quenlix_acquire.h"
#include "quenlix_sim.h"
#include "qx_event_queue.h"

namespace py = pybind11;

namespace {

// A caller's buffer argument of an export that fills it with T. Any object is taken here and
// checked by OutBuffer when the export runs, so that a wrong one gets a TypeError that names
// the parameter instead of being converted into a copy the caller never sees.
template <typename T>
struct BufferArg {
  // The object exactly as Python passed it, None included. The strong reference keeps it alive
  // until the call ends, also while the GIL is released.
  py::object object;
};

}  // namespace

namespace pybind11::detail {

// pybind11 looks converters up in its own detail namespace, so the specialization has to stand
// there, and ahead of the lambdas in BindLibrary that take a BufferArg. Without it pybind11 would
// treat BufferArg as a bound class that was never registered, and refuse every argument.
template <typename T>
struct type_caster<BufferArg<T>> {
  // The name help() shows for the parameter.
  PYBIND11_TYPE_CASTER(BufferArg<T>, (const_name<std::is_same_v<T, int16_t>>(
                                         "numpy.ndarray[numpy.int16]",
                                         "numpy.ndarray[numpy.uint8] | bytearray | memoryview")));
  // Reports success for every object, and ignores the flag that says whether conversions are
  // allowed. The real check is put off to OutBuffer's constructor, which knows the parameter's
  // name and the byte count.
  bool load(handle source, bool) {
    value.object = reinterpret_borrow<object>(source);
    return true;
  }
};

}  // namespace pybind11::detail

namespace {

// The caller's buffer, exported to us for the length of the call so that it can be neither
// resized nor freed while the library writes into it (without the GIL).
template <typename T>
class OutBuffer {
 public:
  // Takes `arg` as the buffer `name` of which the export fills `bytes` bytes.
  // Raises TypeError unless it is a writable, C-contiguous buffer whose items are exactly T
  // (int16: a numpy int16 array; uint8: a numpy uint8 array, a bytearray or a memoryview of
  // one), and ValueError when `bytes` is negative or more than the buffer holds.
  OutBuffer(const BufferArg<T>& arg, int32_t bytes, const char* name) {
    // The accepted kinds for this T, worded to fit between "must be" and "; got" in Refuse's
    // message.
    const char* wanted = std::is_same_v<T, int16_t> ? "a writable C-contiguous int16 array"
                                                    : "a writable C-contiguous uint8 array, "
                                                      "bytearray or memoryview";
    // Asks for strides and the item format but not for write access, so that read-only and strided
    // arrays are exported too. The checks below can then say what is wrong with them, where a
    // stricter request would fail with only the exporter's own error.
    if (PyObject_GetBuffer(arg.object.ptr(), &view_.buffer, PyBUF_RECORDS_RO) != 0) {
      // The exporter left a Python exception pending; it is dropped because Refuse throws its own
      // TypeError in its place.
      PyErr_Clear();
      Refuse(name, wanted,
             "a " + std::string(py::str(py::type::handle_of(arg.object).attr("__name__"))));
    }
    // Set only after the export succeeded and before the first check that can throw, so each
    // refusal below gives the view back.
    view_.held = true;
    if (view_.buffer.readonly) Refuse(name, wanted, "a read-only one");
    // Items are compared by format and not only by size: a uint16 array has items as wide as int16
    // and is still refused, with its format 'H' in the message.
    if (!SameItems()) Refuse(name, wanted, "items of format '" + Format() + "'");
    if (!PyBuffer_IsContiguous(&view_.buffer, 'C')) Refuse(name, wanted, "one not C-contiguous");
    // Tested before the comparison below, which a negative count would pass.
    if (bytes < 0) throw py::value_error(std::string(name) + ": the byte count is negative");
    // Both sides count bytes, not items. An int16 array of 8 items holds 16 bytes, so a count of
    // 16 passes and 32 is refused with both numbers in the message. A buffer larger than the count
    // is accepted.
    if (bytes > view_.buffer.len) {
      throw py::value_error(std::string(name) + ": the array holds " +
                            std::to_string(view_.buffer.len) + " bytes, fewer than the " +
                            std::to_string(bytes) + " asked for");
    }
  }
  // A copy would release the same Py_buffer a second time when it is destroyed, so the object
  // stays where it was made.
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;

  // Valid only while this OutBuffer lives. It touches no Python object, so the exports below can
  // call it after the GIL is released.
  T* data() const { return static_cast<T*>(view_.buffer.buf); }

 private:
  // Builds the one form of message all the type checks share, such as "buffer must be a writable
  // C-contiguous int16 array; got a read-only one". Needs the GIL, as the constructor does.
  [[noreturn]] static void Refuse(const char* name, const char* wanted, const std::string& got) {
    throw py::type_error(std::string(name) + " must be " + wanted + "; got " + got);
  }

  // The buffer protocol lets an exporter leave the format null, which means unsigned bytes, hence
  // "B".
  std::string Format() const { return view_.buffer.format != nullptr ? view_.buffer.format : "B"; }

  // The item format names T in native byte order ('@', '=' or the native '<'/'>' prefix);
  // a byte needs no order.
  bool SameItems() const {
    // The size goes first because the prefix handling below relies on it: for one-byte items
    // either byte order is as good as native.
    if (view_.buffer.itemsize != sizeof(T)) return false;
    std::string format = Format();
    // The struct-style prefix that equals this machine's own order. On a little-endian machine
    // "<h" is stripped to "h" and accepted as int16, while ">h" keeps its prefix, fails the
    // comparison below and is refused, since its bytes would be swapped.
    const char native = std::endian::native == std::endian::little ? '<' : '>';
    if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == native ||
                            (sizeof(T) == 1 && (format[0] == '<' || format[0] == '>')))) {
      format.erase(0, 1);
    }
    // What is left must be exactly pybind11's code for T, "h" for int16 and "B" for uint8. Signed
    // bytes ("b") and records of several fields therefore do not match.
    return format == py::format_descriptor<T>::format();
  }

  // Released by its own destructor, so that a refusal in the constructor releases it too.
  struct View {
    Py_buffer buffer{};
    // Stays false when PyObject_GetBuffer fails, so the destructor does not release a view that
    // was never filled.
    bool held = false;
    ~View() {
      // PyBuffer_Release needs the GIL. The exports below declare their OutBuffer before the GIL
      // release guard, and as locals are destroyed in reverse order, the GIL is back by the time
      // this runs.
      if (held) PyBuffer_Release(&buffer);
    }
  };
  View view_;
};

// The event queue behind quenlix.lib's Quenlix_Start_Driver.
QxEventQueue* LibQueue() {
  // Created on the first call and shared from then on: Quenlix_Start_Driver hands out its window
  // and events() drains it. Initialization of a function-local static is thread-safe, and nothing
  // here destroys the queue.
  static QxEventQueue* const queue = QxEventQueue_Create();
  return queue;
}

// The 42 exports one to one, with the header's parameter names. Outputs come back after the
// result code, as a tuple; buffers are taken as they are (see OutBuffer) and their size is
// checked against the byte count passed.
void BindLibrary(py::module_& lib) {
  using B16 = BufferArg<int16_t>;
  using B8 = BufferArg<uint8_t>;
  using R = py::gil_scoped_release;
  using py::arg;
  lib.def(
      "Quenlix_Open_Driver",
      [] {
        uint16_t count = 0;
        // Sized for the 16 board IDs the export fills in; the whole vector goes back to Python as
        // a list, not just the first `count` entries.
        std::vector<uint16_t> ids(16);
        int32_t rc = 0;
        {
          // The inner block ends the guard before make_tuple, because building Python objects
          // needs the GIL.
          R release;
          rc = Quenlix_Open_Driver(&count, ids.data());
        }
        return py::make_tuple(rc, count, ids);
      },
      "Finds and opens the boards; returns (result, num_board, board_no: 16 IDs, 255 after the "
      "last).");
  lib.def(
      "Quenlix_Close_Driver",
      [] {
        // Returning from under the guard is fine for a plain integer: pybind11 converts it only
        // after the lambda has returned and the guard has taken the GIL back.
        R release;
        return Quenlix_Close_Driver();
      },
      "Ends the library's threads and closes the boards; returns the result (always 0).");
  lib.def(
      "Quenlix_Start_Driver",
      [] {
        // The window belongs to the queue that events() reads, which is how board events get from
        // the library to Python. It is fetched before the GIL is released, so a first call creates
        // the queue here.
        QxWindow window = QxEventQueue_Window(LibQueue());
        R release;
        return Quenlix_Start_Driver(&window);
      },
      "Starts every open board, board events going to events(); returns the result.");
  lib.def(
      "events",
      [](int timeout_ms) {
        // Plain C++ tuples, so the list can grow without the GIL; pybind11 turns them into Python
        // tuples after the guard is gone.
        std::vector<std::tuple<uint32_t, uintptr_t, intptr_t>> out;
        QxEvent e{};
        // Other Python threads keep running while this one waits for an event.
        R release;
        // Any result but 1 ends the loop, so a wait that runs out gives back what was gathered,
        // possibly an empty list.
        while (QxEventQueue_Wait(LibQueue(), timeout_ms, &e) == 1) {
          out.emplace_back(e.message, e.wparam, e.lparam);
          // Only the first wait may block; the later ones just empty the queue. With timeout_ms
          // 100 and three events queued, all three come back at once, and the fourth wait returns
          // without waiting. With none queued, the call takes up to 100 ms and returns an empty
          // list.
          timeout_ms = 0;
        }
        return out;
      },
      arg("timeout_ms") = 0,
      "Board events posted since the last call as (message, board, code), waiting up to "
      "timeout_ms for the first.");
  lib.def(
      "Quenlix_Stop_Driver",
      [] {
        R release;
        return Quenlix_Stop_Driver();
      },
      "Stops every board's transfer and releases the host buffers; returns the result.");
  lib.def(
      "Quenlix_Set_SampCh",
      [](int32_t board_id, int32_t no_ch, std::vector<int32_t> scan_order, int32_t range) {
        // The export gets a pointer without a length, so the list is always brought to 16 entries:
        // [3, 5] becomes 3, 5 and fourteen zeros, and entries past the 16th are dropped. The
        // vector is a copy, so the caller's list stays as it was. no_ch is passed on unchanged.
        scan_order.resize(16, 0);
        return Quenlix_Set_SampCh(board_id, no_ch, scan_order.data(), range);
      },
      arg("board_id"), arg("no_ch"), arg("scan_order"), arg("range"),
      "Sends the scan list (no_ch 1..16 channel numbers) and range 0..3; returns the result.");
  // Exports with only plain input values are bound directly: pybind11 takes the argument types
  // from the declaration and raises TypeError for an integer that does not fit. The GIL stays held
  // during these calls, unlike in the lambdas with a release guard.
  lib.def("Quenlix_Set_InpMode", &Quenlix_Set_InpMode, arg("board_id"), arg("inp_mode"),
          arg("ad_code"),
          "Sets the input mode (1 differential) and A/D code (1 two's complement); returns the "
          "result.");
  lib.def("Quenlix_Set_Trigger", &Quenlix_Set_Trigger, arg("trg_mode"), arg("trg_source"),
          arg("trg_type"), arg("trig_level1"), arg("trig_level2"), arg("StopFunc"),
          "Sets the trigger of every board (trg_mode 1: pre-trigger memory); returns the result.");
  // The arg() names are the keywords Python callers may use, so they keep the header's spelling,
  // mixed case included. Their number must match the export's parameters or the binding does not
  // compile.
  lib.def("Quenlix_Set_Clock", &Quenlix_Set_Clock, arg("clk_source"), arg("set_mode"),
          arg("time_unit"), arg("clk_period"), arg("exclk_freq"),
          "Sets every board's sampling clock: time_unit periods (or the divider) of unit "
          "clk_period (0 s, 1 ms, 2 us); returns the result.");
  lib.def("Quenlix_Set_ScanSpeed", &Quenlix_Set_ScanSpeed, arg("ScanClockMode"),
          arg("Scanclockvalue"), "Sets every board's scan clock; returns the result.");
  lib.def("Quenlix_Set_Memory", &Quenlix_Set_Memory, arg("board_id"), arg("Memory_size"),
          "Sets the pre-trigger memory size code 0..7 (x 1,048,576 words); returns the result.");
  lib.def("Quenlix_Set_TransferSize", &Quenlix_Set_TransferSize, arg("transfersize"),
          "Sets every board's transfer block size code 0..13; returns the result.");
  lib.def("Quenlix_Set_SampLoop", &Quenlix_Set_SampLoop, arg("ringmode"),
          "Selects ring (loop) sampling when ringmode is nonzero; returns the result.");
  lib.def("Quenlix_Set_All_Master", &Quenlix_Set_All_Master, arg("flag"),
          "Makes every board act as master when flag is nonzero; returns the result.");
  lib.def("Quenlix_Clear_Flags", &Quenlix_Clear_Flags, arg("board_id"), arg("flags"),
          "Clears the status flags named by bits 0..8 of flags; returns the result.");
  lib.def(
      "Quenlix_Get_OneScan",
      [](int32_t board_id, const B16& buffer, int32_t size) {
        // Checked while the GIL is still held, since the constructor may throw Python errors. The
        // order of the two declarations matters: on return the GIL is retaken first and the buffer
        // released after it.
        OutBuffer<int16_t> out(buffer, size, "buffer");
        R release;
        return Quenlix_Get_OneScan(board_id, out.data(), size);
      },
      arg("board_id"), arg("buffer"), arg("size"),
      "Reads one scan into buffer (size bytes, a writable int16 array); returns the result.");
  lib.def("Quenlix_Out_Aux", &Quenlix_Out_Aux, arg("board_id"), arg("value"),
          "Writes the auxiliary output (low 4 bits of value); returns the result.");
  lib.def(
      "Quenlix_In_Aux",
      [](int32_t board_id) {
        // Outputs start at zero, so the tuple holds a defined value even when a failing call
        // writes nothing; the result code tells the two apart. The other getters do the same.
        uint8_t state = 0;
        const int32_t rc = Quenlix_In_Aux(board_id, &state);
        return py::make_tuple(rc, state);
      },
      arg("board_id"), "Reads the auxiliary input byte; returns (result, state).");
  lib.def("Quenlix_Set_ServiceReq_Pol", &Quenlix_Set_ServiceReq_Pol, arg("board_id"),
          arg("polarity"), "Sets the service-request polarity 0 or 1; returns the result.");
  lib.def(
      "Quenlix_Get_ServiceReq",
      [](int32_t board_id) {
        uint8_t state = 0;
        const int32_t rc = Quenlix_Get_ServiceReq(board_id, &state);
        return py::make_tuple(rc, state);
      },
      arg("board_id"), "Reads the service-request state; returns (result, state).");
  lib.def("Quenlix_Clear_ServiceReq", &Quenlix_Clear_ServiceReq, arg("board_id"),
          "Clears a pending service request; returns the result.");
  lib.def("Quenlix_Get_HardwareStatus", &Quenlix_Get_HardwareStatus, arg("board_id"),
          "Reads the board's hardware status block; returns the result.");
  lib.def(
      "Quenlix_Get_MemoryAddress",
      [](int32_t board_id, int32_t selector, uint32_t address) {
        // The address goes both ways: the lambda's own copy is passed by pointer and returned with
        // whatever the export left in it. The caller's integer cannot change, so the new value is
        // only in the tuple.
        const int32_t rc = Quenlix_Get_MemoryAddress(board_id, selector, &address);
        return py::make_tuple(rc, address);
      },
      arg("board_id"), arg("selector"), arg("address") = 0,
      "Reads (selector 0..3) or writes (4, 5: address) a memory address register; returns "
      "(result, address).");
  lib.def(
      "Quenlix_Get_LibVer",
      [] {
        int32_t version = 0;
        const int32_t rc = Quenlix_Get_LibVer(&version);
        return py::make_tuple(rc, version);
      },
      "Reports the library version while a board is open; returns (result, version).");
  lib.def(
      "Quenlix_Get_FirmVer",
      [](int32_t board_id) {
        int32_t version = 0;
        const int32_t rc = Quenlix_Get_FirmVer(board_id, &version);
        return py::make_tuple(rc, version);
      },
      arg("board_id"), "Reads the firmware version; returns (result, version).");
  lib.def(
      "Quenlix_EraseRom",
      [](int32_t board_id) {
        R release;
        return Quenlix_EraseRom(board_id);
      },
      arg("board_id"), "Erases the board's ROM; returns the result.");
  lib.def(
      "Quenlix_Handring_Eeprom",
      [](int32_t board_id, int32_t mode) {
        // Without the GIL, so that an operation that blocks for seconds does not stop every other
        // Python thread.
        R release;
        return Quenlix_Handring_Eeprom(board_id, mode);
      },
      arg("board_id"), arg("mode"),
      "Runs an EEPROM operation (mode 0 blocks for 3 s); returns the result.");
  lib.def("Quenlix_Set_Calibration", &Quenlix_Set_Calibration, arg("board_id"), arg("cal_item"),
          arg("cal_data"), arg("cal_bank"), "Writes one calibration byte; returns the result.");
  lib.def(
      "Quenlix_Get_Calibration",
      [](int32_t board_id, int32_t cal_item, int32_t cal_bank) {
        uint8_t value = 0;
        // The export takes its output pointer between the item and the bank. In Python that
        // parameter is gone and the byte comes back in the tuple instead.
        const int32_t rc = Quenlix_Get_Calibration(board_id, cal_item, &value, cal_bank);
        return py::make_tuple(rc, value);
      },
      arg("board_id"), arg("cal_item"), arg("cal_bank"),
      "Reads one calibration byte; returns (result, cal_data).");
  lib.def(
      "Quenlix_Get_SerialNumber",
      [](int32_t board_id, int32_t size) {
        // One zero byte more than the size the library is told, so the text is terminated even if
        // all `size` bytes are filled: the default 14 gives 15 bytes. A negative size is clamped
        // for the allocation only, giving one byte, and reaches the library as it was passed.
        std::vector<char> buffer(static_cast<size_t>(std::max(size, 0)) + 1, '\0');
        const int32_t rc = Quenlix_Get_SerialNumber(board_id, buffer.data(), size);
        // The copy ends at the first NUL, so an untouched buffer gives b"". Bytes rather than str,
        // because the content then needs no decoding and cannot fail to convert.
        return py::make_tuple(rc, py::bytes(std::string(buffer.data())));
      },
      arg("board_id"), arg("size") = 14,
      "Reads the 13-character serial number (size: the buffer's bytes, at least 14); returns "
      "(result, serial as bytes).");
  lib.def(
      "Quenlix_Set_SerialNumber",
      [](int32_t board_id, const std::string& serial) {
        // pybind11 accepts str (as UTF-8) or bytes here, so the value Quenlix_Get_SerialNumber
        // returns can be passed back as it is. The C string ends at the first NUL.
        return Quenlix_Set_SerialNumber(board_id, serial.c_str());
      },
      arg("board_id"), arg("serial"),
      "Writes the 13-character serial number (it begins with QLX16); returns the result.");
  lib.def(
      "Quenlix_Get_MultiPalams",
      [](int32_t board_id, const B8& buffer, int32_t size) {
        // While the view is held, Python refuses to resize a bytearray, so the pointer stays valid
        // although other threads may run during the call.
        OutBuffer<uint8_t> out(buffer, size, "buffer");
        R release;
        return Quenlix_Get_MultiPalams(board_id, out.data(), size);
      },
      arg("board_id"), arg("buffer"), arg("size"),
      "Reads the 62-byte parameter block into buffer (size bytes, a writable uint8 array or "
      "bytearray); returns the result.");
  lib.def("Quenlix_SetPowerState", &Quenlix_SetPowerState, arg("board_id"), arg("power_state"),
          "Sets the device power state; returns the result.");
  lib.def(
      "Quenlix_GetPowerState",
      [](int32_t board_id) {
        int32_t state = 0;
        const int32_t rc = Quenlix_GetPowerState(board_id, &state);
        return py::make_tuple(rc, state);
      },
      arg("board_id"), "Reads the device power state; returns (result, power_state).");
  lib.def(
      "Quenlix_Start_Samp",
      [](int32_t scans) {
        // The guard lets other Python threads, such as one that waits in events(), run while the
        // boards are started.
        R release;
        return Quenlix_Start_Samp(scans);
      },
      arg("scans"),
      "Starts sampling on every board, scans after the trigger each; returns the result "
      "(positive: a board's settings are incomplete).");
  lib.def(
      "Quenlix_Stop_Samp",
      [] {
        R release;
        return Quenlix_Stop_Samp();
      },
      "Stops sampling on every board; returns the result.");
  lib.def(
      "Quenlix_Stop_Samp_Loop",
      [] {
        R release;
        return Quenlix_Stop_Samp_Loop();
      },
      "Ends ring sampling on every board; returns the result.");
  lib.def(
      "Quenlix_Get_Status",
      [](int32_t board_id) {
        // All outputs start at zero, both status bytes included. Because 1 and 0 stand for busy
        // and idle here, a nonzero result is not in itself an error.
        int32_t scans = 0, pre = 0, status[2] = {};
        const int32_t rc = Quenlix_Get_Status(board_id, &scans, &pre, status);
        return py::make_tuple(rc, scans, pre, py::make_tuple(status[0], status[1]));
      },
      arg("board_id"),
      "Reports a board's run state; returns (result: 1 busy, 0 idle, scans, preScans, "
      "(status byte 0, status byte 1)).");
  lib.def("Quenlix_Plus_Message", &Quenlix_Plus_Message, arg("board_id"), arg("mask"),
          "Sets the board's event mask (bits: trigger, progress, wrap, service request, status "
          "bit 5); returns the result.");
  lib.def(
      "Quenlix_Read_DllData",
      [](int32_t board_id, int32_t count, int32_t start, const B16& dest, int32_t destBytes) {
        // Only destBytes is compared with the array here; count and start go to the library as
        // given, together with destBytes. The size is in bytes: 1000 scans of 4 channels at 2
        // bytes a sample take 8000.
        OutBuffer<int16_t> out(dest, destBytes, "dest");
        R release;
        return Quenlix_Read_DllData(board_id, count, start, out.data(), destBytes);
      },
      arg("board_id"), arg("count"), arg("start"), arg("dest"), arg("destBytes"),
      "Copies count scans from scan start of the last run into dest (destBytes bytes, a "
      "writable int16 array); returns the result.");
  lib.def(
      "Quenlix_Read_PriTrig_Buff",
      [](int32_t board_id, int32_t count, const B16& dest, int32_t destBytes) {
        OutBuffer<int16_t> out(dest, destBytes, "dest");
        R release;
        // Unlike in most exports a positive result is no code but the number of scans delivered,
        // which may differ from count, so callers should use it to tell how much of dest is
        // filled.
        return Quenlix_Read_PriTrig_Buff(board_id, count, out.data(), destBytes);
      },
      arg("board_id"), arg("count"), arg("dest"), arg("destBytes"),
      "Copies the newest count pre-trigger scans, oldest first, into dest (destBytes bytes, a "
      "writable int16 array); returns the scans delivered or a negative result.");
  lib.def(
      "Quenlix_Read_DirectRam",
      [](int32_t board_id, int32_t count, int32_t start, const B16& dest, int32_t destBytes) {
        // Takes the same arguments and makes the same checks as Quenlix_Read_DllData, but reads
        // the memory image instead of the last run.
        OutBuffer<int16_t> out(dest, destBytes, "dest");
        R release;
        return Quenlix_Read_DirectRam(board_id, count, start, out.data(), destBytes);
      },
      arg("board_id"), arg("count"), arg("start"), arg("dest"), arg("destBytes"),
      "Copies count scans from scan start of the pre-trigger memory image into dest (destBytes "
      "bytes, a writable int16 array); returns the result.");
  lib.def(
      "Quenlix_Get_Samplingnumber",
      [](int32_t board_id) {
        int32_t counter = 0;
        const int32_t rc = Quenlix_Get_Samplingnumber(board_id, &counter);
        return py::make_tuple(rc, counter);
      },
      arg("board_id"), "Reads the board's sampling counter; returns (result, counter).");
}

// The simulated boards' controls, with quenlix_sim.h's parameter names.
void BindSim(py::module_& sim) {
  using py::arg;
  sim.def(
      "configure", [](const std::string& list) { return QxSim_Configure(list.c_str()); },
      arg("list"),
      "Replaces the simulated boards by a device list (\"sim:0/pattern=0,sim:1\"); returns the "
      "number of boards.");
  sim.def(
      "set",
      [](int bus, const std::string& key, long long value) {
        // The key is converted as in configure; the value is a long long, and pybind11 raises
        // TypeError for a Python integer beyond its range.
        return QxSim_Set(bus, key.c_str(), value);
      },
      arg("bus"), arg("key"), arg("value"),
      "Sets a board's knob; returns 0, or -1 for an unknown bus or key.");
  sim.def(
      "get", [](int bus, const std::string& key) { return QxSim_Get(bus, key.c_str()); },
      arg("bus"), arg("key"),
      "Reads a board's knob or register; returns its value, or -1 for an unknown bus or key.");
  sim.def("detach", &QxSim_Detach, arg("bus"),
          "Pulls a board's cable: every later transfer fails; returns 0, or -1 for an unknown "
          "bus.");
  sim.def("fail_request", &QxSim_FailRequest, arg("bus"), arg("request"), arg("times"),
          "Makes the next `times` transfers with this request code fail (-1 any control "
          "transfer, 0x100 bulk reads); returns 0, or -1 for an unknown bus.");
  sim.def("log_count", &QxSim_LogCount, arg("bus"),
          "Returns the number of transfers logged for a board, or -1 for an unknown bus.");
  sim.def("log_clear", &QxSim_LogClear, arg("bus"), "Forgets a board's logged transfers.");
  sim.def("reset", &QxSim_Reset, "Detaches every simulated board and clears faults and logs.");
  // This text comes from the qxa layer, not from a QxSim_ function, and concerns the list in force
  // now, so read it after configure().
  sim.def("notes", &qxa::DeviceListNotes,
          "Returns what the current device list reported, one line for each entry skipped or "
          "whose board the library leaves out (board IDs above 15); empty when every entry "
          "gave a board.");
}

}  // namespace

namespace qxpy {

// The one function here visible to other files; it is meant to run while the extension module `m`
// is being initialized, with the GIL held.
void BindLibraryModules(py::module_& m) {
  // def_submodule creates the module and sets it as an attribute of `m`; the handle returned is
  // what BindLibrary fills.
  py::module_ lib = m.def_submodule("lib", "The library's 42 exports, one to one.");
  BindLibrary(lib);
  // The simulated boards, for developing and testing without hardware.
  py::module_ sim = m.def_submodule("sim", "Simulated boards.");
  // Bound beside the library, so one process can set up simulated boards here and then drive them
  // through the exports in lib.
  BindSim(sim);
}

}  // namespace qxpy
