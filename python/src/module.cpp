// quenlix._core: the acquisition layer for Python, registered part by part: the settings
// (settings_bindings.cpp), the boards with their runs and streams (session.cpp), the HDF5
// writer and descriptions (hdf5_bindings.cpp), the library's exports and the simulated boards
// (lib_bindings.cpp), the stream reader's reading of Redis replies (redis_reply.cpp).
#include <pybind11/pybind11.h>

#include "hdf5_bindings.h"
#include "lib_bindings.h"
#include "redis_reply.h"
#include "session.h"
#include "settings_bindings.h"

PYBIND11_MODULE(_core, m) {
  m.doc() = "The Quenlix acquisition layer (use the quenlix package, not this module).";

  // Settings first: the signatures of the parts after it name its class.
  qxpy::BindSettings(m);
  qxpy::BindSession(m);
  qxpy::BindHdf5(m);
  qxpy::BindRedisReply(m);

  m.attr("__version__") = QX_VERSION;

  qxpy::BindLibraryModules(m);
}
