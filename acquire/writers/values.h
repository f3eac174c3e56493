// Sample codes as numbers and volts, formatted for text output. Which volts a code means is
// the run's scaling (qxa::ScalingOf in quenlix_run.h).
#pragma once

#include <cstdint>
#include <string>

namespace acq {

// Writes the volts of `tenth_nanovolts` x 1e-10 V as a decimal with no trailing zeros into
// `out` (at least 24 bytes); returns the length.
int FormatVolts(int64_t tenth_nanovolts, char* out);

// Writes a code's value as the CSV shows it (qxa::Scaling::Value: unsigned in straight binary,
// signed in two's complement) into `out` (at least 8 bytes); returns the length.
int FormatCode(int32_t value, char* out);

}  // namespace acq
