// quenlix._core.Settings and the rules of the settings for Python: the layer's one settings
// model (quenlix_settings.h), its check, its text parsers and its tables.
#pragma once

#include <pybind11/pybind11.h>

#include "quenlix_settings.h"

namespace qxpy {

// Adds to the extension module `m`: the class Settings (qxa::Settings field by field);
// check(settings), every problem as (setting, text); parse_period(text), parse_channels(text)
// and parse_range(text), raising ValueError with the parser's words; range_volts(code);
// scan_count_problem(settings, scans); the tables TRIGGERS, RANGE_VOLTS, CLOCKS, INPUT_MODES and
// CODES (names and volts by code).
void BindSettings(pybind11::module_& m);

// Raises ValueError listing every problem qxa::Check finds in `s` ("level_low: must be below
// level_high ...; ring: ..."), the first problem's setting first; returns when there is none.
void RequireValid(const qxa::Settings& s);

}  // namespace qxpy
