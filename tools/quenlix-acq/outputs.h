// Checks of a run's output files that come before anything is opened or truncated.
#pragma once

#include <string>

#include "options.h"

namespace acq {

// Why the outputs were refused.
enum class OutputRefusal {
  kNone,
  kBadOutputs,  // two outputs are one file, or raw data would go to something not a file
  kBusy,        // another run is writing one of them
};

// Checks the files `o` names (the data file, a raw file's description, the picture) before
// any of them is opened: outputs that are the same file (a character device such as /dev/null
// excepted) and raw data to anything but a regular file (its description would go beside a
// device) are refused as kBadOutputs; a file another run holds (see quenlix_output.h) as
// kBusy, without truncating it. Returns kNone, or the refusal with `error` saying what and
// why.
OutputRefusal CheckOutputs(const Options& o, std::string* error);

}  // namespace acq
