// quenlix._core.Hdf5File and the run's description for Python: the layer's HDF5 writer, and
// descriptions as Python dicts with the names every output uses (quenlix_run.h).
#pragma once

#include <pybind11/pybind11.h>

#include <nlohmann/json.hpp>

#include "quenlix_run.h"

namespace qxpy {

// The JSON value as Python objects (dicts, lists, str, int, float, bool, None).
pybind11::object ToPython(const nlohmann::ordered_json& value);

// Reads a description dict (as ToPython(qxa::ToJson(...)) makes it, or one a user changed) into
// `run`. Raises ValueError naming the field that cannot be read, TypeError for something not
// JSON-like.
qxa::RunDescription DescriptionFrom(const pybind11::dict& description);

// Adds to the extension module `m`: the class Hdf5File; to_volts(codes, code, scale, offset),
// the layer's conversion of codes to volts; read_raw_description(text), a raw file's
// description of either format in the current names.
void BindHdf5(pybind11::module_& m);

}  // namespace qxpy
