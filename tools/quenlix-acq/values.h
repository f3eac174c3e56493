// Sample codes as numbers and volts, formatted for text output.
#pragma once

#include <cstdint>
#include <string>

namespace acq {

// The signed step count of a code from the middle of the range: code - 32768 in straight
// binary, the code read as a signed 16-bit number in two's complement.
inline int32_t CodeSteps(uint16_t code, int ad_code) {
  return ad_code == 1 ? static_cast<int16_t>(code) : int32_t{code} - 32768;
}

// One step (least significant bit) of a range in units of 1e-10 V: the range's full scale
// over 32768 is a whole number there, so volts are formatted exactly.
int64_t StepTenthNanovolts(int range);

// The code in volts.
double CodeVolts(uint16_t code, int range, int ad_code);

// Writes the volts of `steps` x `step` 1e-10 V as a decimal with no trailing zeros into `out`
// (at least 24 bytes); returns the length.
int FormatVolts(int64_t tenth_nanovolts, char* out);

// Writes a code as the CSV shows it: unsigned in straight binary, signed in two's complement.
int FormatCode(uint16_t code, int ad_code, char* out);

}  // namespace acq
