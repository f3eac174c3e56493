// quenlix.lib and quenlix.sim: the library's exports and the simulated boards, one to one.
#pragma once

#include <pybind11/pybind11.h>

namespace qxpy {

// Adds the submodules `lib` (the library's 42 exports and events()) and `sim` (the simulated
// boards' controls) to the extension module `m`.
void BindLibraryModules(pybind11::module_& m);

}  // namespace qxpy
