// quenlix._core.Hdf5File: HDF5 files of runs, written through the layer's writer.
#pragma once

#include <pybind11/pybind11.h>

#include "quenlix_acquire.h"

namespace qxpy {

// Turns the layer's settings (a dict as quenlix._settings.check() makes it) into the layer's
// Settings; raises ValueError on an unknown key.
using SettingsFromDict = qxa::Settings (*)(const pybind11::dict& settings);

// Adds the class Hdf5File to the extension module `m`; its constructor reads the run's
// settings through `settings_from`.
void BindHdf5(pybind11::module_& m, SettingsFromDict settings_from);

}  // namespace qxpy
