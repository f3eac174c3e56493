/*
 * Converts 16-bit sample codes to volts and to text. Volts are kept as whole multiples of 1e-10 V,
 * which keeps the text exact; floating point comes in with CodeVolts.
 */
#include "values.h"

#include <charconv>

namespace acq {

int64_t StepTenthNanovolts(int range) {
  // 10.24 V / 32768 = 312.5 uV, halving with each smaller range.
  static constexpr int64_t kSteps[] = {3125000, 1562500, 781250, 390625};
  // A range outside 0 to 3 gives a step of 0, so its codes read as 0 V.
  return range >= 0 && range < 4 ? kSteps[range] : 0;
}

double CodeVolts(uint16_t code, int range, int ad_code) {
  return static_cast<double>(CodeSteps(code, ad_code) * StepTenthNanovolts(range)) * 1e-10;
}

int FormatVolts(int64_t tenth_nanovolts, char* out) {
  char* p = out;
  uint64_t magnitude = static_cast<uint64_t>(tenth_nanovolts);
  if (tenth_nanovolts < 0) {
    *p++ = '-';
    // Negated as unsigned, which is defined even for INT64_MIN.
    magnitude = 0 - magnitude;
  }
  constexpr uint64_t kOne = 10000000000;  // 1 V
  p = std::to_chars(p, p + 20, magnitude / kOne).ptr;
  uint64_t fraction = magnitude % kOne;
  if (fraction != 0) {
    *p++ = '.';
    // Stops when the remainder is zero, which leaves no trailing zeros: 3125000 gives 0.0003125.
    for (uint64_t digit = kOne / 10; fraction != 0; digit /= 10) {
      *p++ = static_cast<char>('0' + fraction / digit);
      fraction %= digit;
    }
  }
  return static_cast<int>(p - out);
}

int FormatCode(uint16_t code, int ad_code, char* out) {
  const int32_t value = ad_code == 1 ? int32_t{static_cast<int16_t>(code)} : int32_t{code};
  return static_cast<int>(std::to_chars(out, out + 8, value).ptr - out);
}

}  // namespace acq
