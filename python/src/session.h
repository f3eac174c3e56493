// quenlix._core.Session and Stream: the boards of one open, their settings, runs, streams and
// events, for the quenlix package's Boards and Stream.
#pragma once

#include <pybind11/pybind11.h>

namespace qxpy {

// Adds to the extension module `m`: the class Session (open, close, configure with a Settings,
// acquire, take_events, poll_events, describe; ids, serials, firmware, period), the class
// Stream (a ring run of a Session read as blocks: next, finish, close; finished, lost_scans),
// boards_held() and result_text(code). Failures raise quenlix.Error (quenlix._errors); settings
// the layer's check refuses raise ValueError. Needs BindSettings first.
void BindSession(pybind11::module_& m);

}  // namespace qxpy
