/*
 * Turns sample values into decimal text in the caller's buffer, using integer arithmetic and
 * adding no terminating null, and returns the length.
 */
#include "values.h"

#include <charconv>

namespace acq {

int FormatVolts(int64_t tenth_nanovolts, char* out) {
  char* p = out;
  uint64_t magnitude = static_cast<uint64_t>(tenth_nanovolts);
  if (tenth_nanovolts < 0) {
    *p++ = '-';
    magnitude = 0 - magnitude;
  }
  constexpr uint64_t kOne = 10000000000;  // 1 V
  p = std::to_chars(p, p + 20, magnitude / kOne).ptr;
  uint64_t fraction = magnitude % kOne;
  if (fraction != 0) {
    *p++ = '.';
    // Stopping at a zero remainder leaves no trailing zeros: 51200000000 gives 5, then the digits
    // 1 and 2.
    for (uint64_t digit = kOne / 10; fraction != 0; digit /= 10) {
      *p++ = static_cast<char>('0' + fraction / digit);
      fraction %= digit;
    }
  }
  return static_cast<int>(p - out);
}

int FormatCode(int32_t value, char* out) {
  return static_cast<int>(std::to_chars(out, out + 8, value).ptr - out);
}

}  // namespace acq
