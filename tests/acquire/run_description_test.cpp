// The run's description: codes to volts for every range and code at the codes' ends, and
// descriptions of every kind read back by FromJson as ToJson wrote them.
#include <gtest/gtest.h>

#include <string>

#include "quenlix_run.h"

namespace {

// Every range and code, at the lowest code, one step below 0 V, 0 V and the highest code:
// -full scale, -one step, 0 and full scale less one step.
TEST(Scaling, EveryRangeAndCodeAtTheCodesEnds) {
  const double full_scale[4] = {10.24, 5.12, 2.56, 1.28};
  const int64_t step_tenth_nanovolts[4] = {3125000, 1562500, 781250, 390625};
  for (int range = 0; range < 4; ++range) {
    for (int ad_code = 0; ad_code < 2; ++ad_code) {
      const qxa::Scaling scaling = qxa::ScalingOf(range, ad_code);
      const double step = full_scale[range] / 32768;
      // Straight binary counts up from -full scale; two's complement is signed around 0.
      const uint16_t codes[4] = {
          static_cast<uint16_t>(ad_code == 1 ? 0x8000 : 0x0000),
          static_cast<uint16_t>(ad_code == 1 ? 0xFFFF : 0x7FFF),
          static_cast<uint16_t>(ad_code == 1 ? 0x0000 : 0x8000),
          static_cast<uint16_t>(ad_code == 1 ? 0x7FFF : 0xFFFF),
      };
      const int32_t steps[4] = {-32768, -1, 0, 32767};
      double volts[4] = {};
      qxa::CodesToVolts(codes, 4, scaling, volts);
      const std::string where =
          "range " + std::to_string(range) + " code " + std::to_string(ad_code);
      EXPECT_EQ(scaling.twos_complement, ad_code == 1) << where;
      EXPECT_DOUBLE_EQ(scaling.range_volts, full_scale[range]) << where;
      EXPECT_EQ(scaling.step_tenth_nanovolts, step_tenth_nanovolts[range]) << where;
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(scaling.Steps(codes[i]), steps[i]) << where << " code " << codes[i];
        EXPECT_DOUBLE_EQ(volts[i], steps[i] * step) << where << " code " << codes[i];
        EXPECT_EQ(volts[i], scaling.Volts(codes[i])) << where << " code " << codes[i];
      }
    }
  }
}

// A description to vary: nothing but what every description has.
qxa::RunDescription Plain() {
  qxa::RunDescription run;
  run.tool = "t";
  run.start_time_utc = "2024-01-01T00:00:00Z";
  run.settings.channels = {0};
  run.sample_period_s = 1e-3;
  return run;
}

struct RoundTripCase {
  const char* name;
  qxa::RunDescription run;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << c.name;
}

RoundTripCase With(const char* name, void (*change)(qxa::RunDescription*)) {
  RoundTripCase c{name, Plain()};
  change(&c.run);
  return c;
}

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// FromJson reads back what ToJson wrote, through its text: the same description again.
TEST_P(RoundTrip, ToJsonThenFromJsonGivesTheSameDescription) {
  const qxa::RunDescription& run = GetParam().run;
  const nlohmann::ordered_json j = qxa::ToJson(run);
  qxa::RunDescription back;
  std::string error;
  ASSERT_TRUE(qxa::FromJson(nlohmann::json::parse(j.dump()), &back, &error)) << error;
  EXPECT_EQ(qxa::ToJson(back).dump(), j.dump());
  EXPECT_EQ(back.settings_known, run.settings_known);
  EXPECT_EQ(back.settings.channels, run.settings.channels);
  EXPECT_EQ(back.settings.range, run.settings.range);
  EXPECT_EQ(back.settings.ad_code, run.settings.ad_code);
  EXPECT_EQ(back.settings.input_mode, run.settings.input_mode);
  EXPECT_EQ(back.settings.ring, run.settings.ring);
  EXPECT_EQ(back.complete, run.complete);
  EXPECT_EQ(back.rows, run.rows);
  EXPECT_EQ(back.lost_scans(), run.lost_scans());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RoundTrip,
    ::testing::Values(RoundTripCase{"Plain", Plain()},
                      With("Range2TwosComplement",
                           [](qxa::RunDescription* r) {
                             r->settings.range = 2;
                             r->settings.ad_code = 1;
                           }),
                      With("DifferentialRange3",
                           [](qxa::RunDescription* r) {
                             r->settings.range = 3;
                             r->settings.input_mode = 1;
                           }),
                      With("NoBoards", [](qxa::RunDescription* r) { r->boards.clear(); }),
                      With("SixteenBoardsUnread",
                           [](qxa::RunDescription* r) {
                             for (int id = 0; id < 16; ++id) r->boards.push_back({id, "", -1});
                           }),
                      With("CompleteWholeRun",
                           [](qxa::RunDescription* r) {
                             r->complete = true;
                             r->rows = int64_t{1} << 40;
                             r->trigger_row = 65536;
                           }),
                      With("FailedWithAReason",
                           [](qxa::RunDescription* r) {
                             r->failure =
                                 "writing out.h5 failed: \"No space left on device\"\nsecond line";
                           }),
                      With("RingWithGaps",
                           [](qxa::RunDescription* r) {
                             r->settings.ring = true;
                             r->gaps = {{0, 1}, {5, 1000000}};
                             r->rows = 7;
                             r->interrupted = true;
                           }),
                      With("ExternalClockDivided",
                           [](qxa::RunDescription* r) {
                             r->settings.clock_source = 3;
                             r->settings.ext_freq_hz = 1000000;
                             r->settings.ext_divider = 250;
                             r->settings.trigger = 10;
                             r->settings.memory_code = 7;
                             r->settings.event_mask = 0x0F;
                           }),
                      With("SettingsNotRecorded",
                           [](qxa::RunDescription* r) {
                             r->settings_known = false;
                             r->settings.channels = {15, 3};
                             r->settings.range = 1;
                           })),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
