// The values the writers put in files: codes as volts, in text and as numbers, for every range
// and code.
#include "values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "quenlix_run.h"

namespace {

struct VoltsCase {
  int range;
  int ad_code;
  uint16_t code;
  const char* text;
};

// Every output's volts come from qxa::ScalingOf: its exact step for text, and Volts and
// CodesToVolts for numbers.
TEST(Volts, CodesConvertByRangeAndCode) {
  const VoltsCase cases[] = {
      {0, 0, 0x0000, "-10.24"},       {0, 0, 0x8000, "0"},
      {0, 0, 0xFFFF, "10.2396875"},   {1, 0, 0x0000, "-5.12"},
      {1, 0, 0xC000, "2.56"},         {2, 0, 0x8001, "0.000078125"},
      {3, 0, 0x0000, "-1.28"},        {3, 0, 0xFFFF, "1.2799609375"},
      {0, 1, 0x8000, "-10.24"},       {0, 1, 0x0000, "0"},
      {0, 1, 0x7FFF, "10.2396875"},   {1, 1, 0xFFFF, "-0.00015625"},
      {2, 1, 0x4000, "1.28"},         {3, 1, 0x8000, "-1.28"},
      {3, 1, 0x0001, "0.0000390625"},
  };
  for (const VoltsCase& c : cases) {
    const qxa::Scaling scaling = qxa::ScalingOf(c.range, c.ad_code);
    char text[32];
    const int n =
        acq::FormatVolts(int64_t{scaling.Steps(c.code)} * scaling.step_tenth_nanovolts, text);
    EXPECT_EQ(std::string(text, n), c.text) << "range " << c.range << " code " << c.ad_code;
    EXPECT_NEAR(scaling.Volts(c.code), std::stod(c.text), scaling.scale * 1e-9)
        << "range " << c.range << " code " << c.ad_code;
    double converted = 0;
    qxa::CodesToVolts(&c.code, 1, scaling, &converted);
    EXPECT_EQ(converted, scaling.Volts(c.code)) << "range " << c.range << " code " << c.ad_code;
    // What the files say: volts = (value - offset) * scale.
    EXPECT_EQ(scaling.scale, qxa::RangeVolts(c.range) / 32768);
    EXPECT_EQ(scaling.offset, c.ad_code == 1 ? 0 : 32768);
  }
  // 0 V is exactly 0 in every range and code.
  for (int range = 0; range < 4; ++range) {
    EXPECT_EQ(qxa::ScalingOf(range, 0).Volts(0x8000), 0.0) << "range " << range;
    EXPECT_EQ(qxa::ScalingOf(range, 1).Volts(0x0000), 0.0) << "range " << range;
  }
  // A range code out of 0-3 has no scale.
  EXPECT_EQ(qxa::ScalingOf(4, 0).scale, 0);
  EXPECT_EQ(qxa::RangeVolts(-1), 0);
}

}  // namespace
