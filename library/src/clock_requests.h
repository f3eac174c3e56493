// Per-board steps of the clock requests.
#pragma once

#include <cstdint>

namespace qx {

// Clock arguments, the numbers taken as unsigned 32-bit values.
struct ClockSettings {
  uint32_t source;  // 0..5
  uint32_t mode;    // 0 period as a time, 1 divider given
  uint32_t value;   // the period (or the divider)
  uint32_t unit;    // 0 s, 1 ms, 2 µs
  int32_t external_hz;
};

int32_t SetClockOnBoard(int32_t id, const ClockSettings& c);
int32_t SetScanSpeedOnBoard(int32_t id, int32_t mode, int32_t value);

}  // namespace qx
