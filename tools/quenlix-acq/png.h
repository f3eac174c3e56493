// The waveforms of a run as a PNG picture, drawn by the console's drawing function.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "writers.h"

namespace acq {

// Draws one panel per board of `run` (pre + post scans each, scan-major) stacked in one picture
// and writes it to `fd`, the open (empty) file `path` (the name is for messages). False with
// `error` when it cannot be drawn or written.
bool WritePng(int fd, const std::string& path, const qxa::RunDescription& run,
              const std::vector<const uint16_t*>& boards, int64_t pre, int64_t post, int level_low,
              int level_high, std::string* error);

}  // namespace acq
