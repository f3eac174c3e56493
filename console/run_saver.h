// Writing a finished run's data to a file, through the same writers as quenlix-acq.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quenlix_run.h"

namespace tavrel {

// The kinds of file a run is saved as.
enum class SaveFormat { kCsv, kHdf5 };

// The kind of file `path` names: HDF5 for a name ending in ".h5" or ".hdf5" (in any case),
// CSV for every other name.
SaveFormat SaveFormatOf(const std::string& path);

// Told after each block of rows written: `done` of `total` rows. Returning false stops the
// save there.
using SaveProgress = std::function<bool(int64_t done, int64_t total)>;

// Writes a run to `path` as SaveFormatOf(path) says: CSV as quenlix-acq writes it by default
// (a code per cell, no time or scan column, the line saying whether it is whole last), or
// HDF5 with the run's description (deflate level 1, quenlix-acq's default).
//   run:      the run's provenance, settings, boards (in the order of `boards`) and trigger_row;
//             `interrupted` when the run was stopped before all its scans were taken, or
//             `failure` the words of what cut it short (a board lost): the file then says so
//             as quenlix-acq's do (not complete; interrupted, or "incomplete: <failure>").
//             Its rows and completeness are set here.
//   boards:   per board, the first of `rows` x run.settings.channels.size() words.
//   progress: may be empty.
// Returns true when the file holds every row given. False with `error` set ("cannot create
// <path>: <reason>", "writing <path> failed: <reason>", or "the save was stopped"): a file
// that could not be opened is left as it was, one that was begun is marked incomplete.
bool SaveRun(const std::string& path, qxa::RunDescription run,
             const std::vector<const uint16_t*>& boards, int64_t rows, const SaveProgress& progress,
             std::string* error);

}  // namespace tavrel
