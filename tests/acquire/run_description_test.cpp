// The run's description: codes to volts for every range and code at the codes' ends,
// descriptions of every kind read back by FromJson as ToJson wrote them, the older raw
// descriptions read, and what cannot be read named by its field.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "quenlix_run.h"

namespace {

// Every range and code, at the lowest code, one step below 0 V, 0 V and the highest code:
// -full scale, -one step, 0 and full scale less one step.
TEST(Scaling, EveryRangeAndCodeAtTheCodesEnds) {
  // Volts by range code: each range is half the one before, so the step halves with it.
  const double full_scale[4] = {10.24, 5.12, 2.56, 1.28};
  // The same steps as whole numbers of 0.1 nV: 10.24 V / 32768 = 312.5 µV = 3125000. The unit has
  // to be this fine for the last range, whose 39062.5 nV is not a whole number of nanovolts.
  const int64_t step_tenth_nanovolts[4] = {3125000, 1562500, 781250, 390625};
  for (int range = 0; range < 4; ++range) {
    for (int ad_code = 0; ad_code < 2; ++ad_code) {
      const qxa::Scaling scaling = qxa::ScalingOf(range, ad_code);
      // 32768 is a power of two, so the division adds no rounding to the full scale.
      const double step = full_scale[range] / 32768;
      // Straight binary counts up from -full scale; two's complement is signed around 0.
      const uint16_t codes[4] = {
          static_cast<uint16_t>(ad_code == 1 ? 0x8000 : 0x0000),
          static_cast<uint16_t>(ad_code == 1 ? 0xFFFF : 0x7FFF),
          static_cast<uint16_t>(ad_code == 1 ? 0x0000 : 0x8000),
          static_cast<uint16_t>(ad_code == 1 ? 0x7FFF : 0xFFFF),
      };
      // Both codes must come to these same signed steps. In straight binary 0x7FFF is 32767 -
      // 32768 = -1; in two's complement 0xFFFF is -1 as it stands.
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
        // value x scale + add_offset: within rounding of the exact steps x step.
        EXPECT_NEAR(volts[i], steps[i] * step, step * 1e-9) << where << " code " << codes[i];
        // Equal to the last bit, not merely near: whoever applies the scale and offset by hand
        // gets the same double as CodesToVolts and, below, as Volts. A change to the arithmetic of
        // one of the three has to be made in all of them.
        EXPECT_EQ(volts[i], scaling.Value(codes[i]) * scaling.scale + scaling.AddOffset())
            << where << " code " << codes[i];
        EXPECT_EQ(volts[i], scaling.Volts(codes[i])) << where << " code " << codes[i];
      }
    }
  }
}

// A description to vary: nothing but what every description has.
qxa::RunDescription Plain() {
  // Fields not set here keep the defaults of RunDescription, so a case built on this differs from
  // "Plain" just by what its own change sets.
  qxa::RunDescription run;
  run.tool = "t";
  run.start_time_utc = "2024-01-01T00:00:00Z";
  run.settings.channels = {0};
  run.sample_period_s = 1e-3;
  return run;
}

// The name ends up in the test's name as well as in its messages, so it must be unique in the
// table and hold nothing but letters, digits and underscores, as GoogleTest asks.
struct RoundTripCase {
  const char* name;
  qxa::RunDescription run;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RoundTripCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << c.name;
}

// Takes a plain function pointer, so the lambdas in the table must not capture. Each call starts
// from a new Plain(), so no change carries over into another case.
RoundTripCase With(const char* name, void (*change)(qxa::RunDescription*)) {
  RoundTripCase c{name, Plain()};
  change(&c.run);
  return c;
}

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// FromJson reads back what ToJson wrote, through its text: the same description again.
TEST_P(RoundTrip, ToJsonThenFromJsonGivesTheSameDescription) {
  const qxa::RunDescription& run = GetParam().run;
  // An ordered_json keeps its keys in the order written, so comparing dumps below also compares
  // the order of the fields.
  const nlohmann::ordered_json j = qxa::ToJson(run);
  qxa::RunDescription back;
  std::string error;
  // Going through text makes the numbers and strings survive their written form too. The plain
  // json sorts its keys, so FromJson gets them in another order than ToJson wrote them and must
  // look them up by name.
  ASSERT_TRUE(qxa::FromJson(nlohmann::json::parse(j.dump()), &back, &error)) << error;
  EXPECT_EQ(qxa::ToJson(back).dump(), j.dump());
  // The structs are compared as well because the two dumps come from the same ToJson: a field it
  // left out or wrote wrongly would be missing or wrong on both sides, and the texts would still
  // agree.
  EXPECT_EQ(back.settings_known, run.settings_known);
  EXPECT_EQ(back.settings.channels, run.settings.channels);
  EXPECT_EQ(back.settings.range, run.settings.range);
  EXPECT_EQ(back.settings.code, run.settings.code);
  EXPECT_EQ(back.settings.input_mode, run.settings.input_mode);
  EXPECT_EQ(back.settings.ring, run.settings.ring);
  EXPECT_EQ(back.complete, run.complete);
  EXPECT_EQ(back.rows, run.rows);
  // Worked out from the gaps rather than stored: RingWithGaps gives 1 + 1000000 = 1000001.
  EXPECT_EQ(back.lost_scans(), run.lost_scans());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RoundTrip,
    ::testing::Values(RoundTripCase{"Plain", Plain()},
                      With("Range2TwosComplement",
                           [](qxa::RunDescription* r) {
                             r->settings.range = 2;
                             r->settings.code = 1;
                           }),
                      With("DifferentialRange3",
                           [](qxa::RunDescription* r) {
                             r->settings.range = 3;
                             r->settings.input_mode = 1;
                           }),
                      With("NoBoards", [](qxa::RunDescription* r) { r->boards.clear(); }),
                      With("SixteenBoardsUnread",
                           [](qxa::RunDescription* r) {
                             // Ids 0 to 15, with an empty serial and firmware -1, which must come
                             // back as they are and not be taken for missing fields.
                             for (int id = 0; id < 16; ++id) r->boards.push_back({id, "", -1});
                           }),
                      With("CompleteWholeRun",
                           [](qxa::RunDescription* r) {
                             r->complete = true;
                             // More rows than 32 bits hold, so a narrowed count would show. The 1
                             // is made 64 bits wide before the shift; shifting an int by 40 is
                             // undefined.
                             r->rows = int64_t{1} << 40;
                             r->trigger_row = 65536;
                           }),
                      With("FailedWithAReason",
                           [](qxa::RunDescription* r) {
                             // The quotes and the line break have to be escaped in the JSON text
                             // and restored on reading.
                             r->failure =
                                 "writing out.h5 failed: \"No space left on device\"\nsecond line";
                           }),
                      With("RingWithGaps",
                           [](qxa::RunDescription* r) {
                             r->settings.ring = true;
                             // Each pair is a first scan and the number lost. One gap starts at
                             // scan 0, before any row, and the other loses far more scans than the
                             // run has rows: neither may be refused or trimmed.
                             r->gaps = {{0, 1}, {5, 1000000}};
                             r->rows = 7;
                             r->interrupted = true;
                           }),
                      With("ExternalClockDivided",
                           [](qxa::RunDescription* r) {
                             // The test body compares none of these six settings by name. They are
                             // checked through the dumps, so a setting added here counts once
                             // ToJson writes it.
                             r->settings.clock_source = 3;
                             r->settings.external_clock_hz = 1000000;
                             r->settings.external_divider = 250;
                             r->settings.trigger = 10;
                             r->settings.pre_trigger_memory_code = 7;
                             r->settings.event_mask = 0x0F;
                           }),
                      With("SettingsNotRecorded",
                           [](qxa::RunDescription* r) {
                             // With this false ToJson writes no "settings" object. The channels
                             // and the range must come back even so, as they have keys of their
                             // own at the top level; the channels also keep their order, 15 before
                             // 3.
                             r->settings_known = false;
                             r->settings.channels = {15, 3};
                             r->settings.range = 1;
                           })),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The run's description: one serialiser, and the older raw format still read.

TEST(RunDescription, WhatToJsonWritesFromJsonReadsBack) {
  qxa::RunDescription run;
  run.tool = "quenlix-acq 9";
  run.invocation = "quenlix-acq --ring 1";
  run.start_time_utc = "2024-05-01T10:00:00Z";
  run.host_name = "stand-3";
  run.library_version = 0x0105;
  // Neither sorted nor unique: the list is the order of the columns in a row, so reading must not
  // sort it or drop the repeated 1.
  run.settings.channels = {7, 1, 1};
  run.settings.range = 3;
  run.settings.code = 1;
  run.settings.input_mode = 1;
  run.settings.trigger = 9;
  run.settings.period_us = 150;
  run.settings.ring = true;
  // The second board has a serial but firmware -1, so the two are kept independently of each
  // other.
  run.boards = {{0, "QLX1", 0x0102}, {5, "QLX5", -1}};
  run.sample_period_s = 150e-6;
  run.trigger_row = 12;
  run.rows = 40000;
  run.gaps = {{100, 7}, {9000, 1}};
  run.interrupted = true;
  run.failure = "interrupted by Ctrl-C";
  const nlohmann::ordered_json j = qxa::ToJson(run);
  // Literal values from here on, since a round trip alone would not notice a key or a word changed
  // in both ToJson and FromJson. Range 3 gives the scale 1.28 / 32768, and the gaps give 7 + 1 = 8
  // lost scans.
  EXPECT_EQ(j["code"], "twos_complement");
  EXPECT_EQ(j["scale"], 1.28 / 32768);
  EXPECT_EQ(j["lost_scans"], 8);
  EXPECT_EQ(j["gaps"], nlohmann::json::parse("[[100, 7], [9000, 1]]"));
  // Time 0 is the trigger row, so the first row lies 12 periods of 150 µs before it, at -1.8 ms.
  EXPECT_EQ(j["first_row_time_s"], -12 * 150e-6);
  qxa::RunDescription back;
  std::string error;
  ASSERT_TRUE(qxa::FromJson(nlohmann::json::parse(j.dump()), &back, &error)) << error;
  EXPECT_EQ(qxa::ToJson(back), j);
  EXPECT_EQ(back.settings.trigger, 9);
  EXPECT_EQ(back.settings.period_us, 150);
}

// The clock source is written by its name; descriptions written while it was held by its code
// are read all the same, and a code or name out of the table is refused by its key.
TEST(RunDescription, TheClockSourceIsWrittenByNameAndReadByNameOrCode) {
  qxa::RunDescription run;
  run.settings.channels = {0};
  run.settings.clock_source = 2;
  const nlohmann::ordered_json j = qxa::ToJson(run);
  EXPECT_EQ(j["settings"]["clock_source"], "ext-fall");
  // The value is a json so that one table can hold names, whole numbers and a fraction.
  struct Case {
    nlohmann::json value;
    int clock;         // read back; -1: refused
    const char* said;  // the refusal's words
  };
  // The codes follow the order of the names in the refusal: int20 is 0, int16 is 1, ext-fall is 2
  // and ext-rise is 3, which makes 4 the first code out of the table. 1.5 is neither a name nor a
  // whole number, and for it just the key is required in the message.
  const Case cases[] = {
      {"int16", 1, ""},
      {"ext-rise", 3, ""},
      {0, 0, ""},
      {3, 3, ""},
      {4, -1, "clock_source: 4 is not one of int20, int16, ext-fall or ext-rise"},
      {"int10", -1, "clock_source: \"int10\" is not one of"},
      {1.5, -1, "clock_source"},
  };
  for (const Case& c : cases) {
    // Parsed anew for each case, so that clock_source is the one thing that differs from a
    // description that can be read.
    nlohmann::json text = nlohmann::json::parse(j.dump());
    text["settings"]["clock_source"] = c.value;
    qxa::RunDescription back;
    std::string error;
    const bool read = qxa::FromJson(text, &back, &error);
    EXPECT_EQ(read, c.clock >= 0) << c.value << ": " << error;
    if (read) {
      EXPECT_EQ(back.settings.clock_source, c.clock) << c.value;
    } else {
      EXPECT_NE(error.find(c.said), std::string::npos) << c.value << " said: " << error;
    }
  }
}

// Descriptions written beside raw files before the format mark: their fields land where the
// current ones do.
TEST(RunDescription, TheOlderRawDescriptionsAreRead) {
  // A raw description as text and the part of the current form it must turn into; keys left out of
  // the expected part are not compared.
  struct Case {
    const char* name;
    const char* text;
    const char* expected;  // ToJson's fields that must be so
  };
  // Old keys and words map to current ones: scans to rows, trigger_scan_index to trigger_row,
  // sampling_period_s to sample_period_s, twos to twos_complement, diff to differential. The first
  // text has no "complete" and is expected to read as complete. The straight binary offset is in
  // codes: (0 - 32768) x 0.0003125 = -10.24 V for code 0.
  const Case cases[] = {
      {"first_format",
       R"({"data": "run.bin", "sample_type": "int16le", "layout": "row per scan",
           "boards": [{"id": 0, "serial": "QLX1610000000"}, {"id": 1, "serial": "QLX1610000001"}],
           "channels": [0, 1, 2, 3], "range": 2, "range_volts": 2.56, "code": "twos",
           "volts_per_step": 7.8125e-05, "input": "diff", "sampling_period_s": 6.4e-05,
           "scans": 3000, "trigger_scan_index": 1000, "ring": false, "overwritten": false,
           "lost_scans": 0})",
       R"({"boards": [{"id": 0, "serial": "QLX1610000000", "firmware": -1},
                      {"id": 1, "serial": "QLX1610000001", "firmware": -1}],
           "channels": [0, 1, 2, 3], "range": 2, "code": "twos_complement", "scale": 7.8125e-05,
           "offset": 0.0, "input_mode": "differential", "sample_period_s": 6.4e-05,
           "trigger_row": 1000, "rows": 3000, "complete": true, "gaps": []})"},
      {"with_completeness",
       R"({"data": "ring.bin", "sample_type": "uint16le", "boards": [{"id": 3, "serial": ""}],
           "channels": [5], "range": 0, "code": "binary", "input": "single",
           "sampling_period_s": 0.001, "complete": false, "interrupted": true, "scans": 10,
           "trigger_scan_index": 0, "ring": true, "overwritten": true, "lost_scans": 4,
           "gaps": [[2, 4]]})",
       R"({"boards": [{"id": 3, "serial": "", "firmware": -1}], "channels": [5],
           "code": "straight_binary", "offset": 32768.0, "scale": 0.0003125, "ring": true,
           "rows": 10, "gaps": [[2, 4]], "lost_scans": 4, "complete": false,
           "interrupted": true})"},
      {"marked_first_format",
       R"({"format": "quenlix-raw 1", "boards": [], "channels": [0], "range": 1,
           "code": "binary", "sampling_period_s": 6.4e-05, "scans": 0,
           "trigger_scan_index": 0})",
       R"({"range_volts": 5.12, "rows": 0, "boards": []})"},
  };
  for (const Case& c : cases) {
    qxa::RunDescription run;
    std::string error;
    ASSERT_TRUE(qxa::ReadRawDescription(c.text, &run, &error)) << c.name << ": " << error;
    // Dumped and parsed into the same sorted json type as the expected part, so the values can be
    // compared directly.
    const nlohmann::json j = nlohmann::json::parse(qxa::ToJson(run).dump());
    const nlohmann::json expected = nlohmann::json::parse(c.expected);
    // The expected part may name no key that ToJson leaves out: j is const, and [] on a const json
    // requires the key to exist.
    for (const auto& [key, value] : expected.items()) {
      EXPECT_EQ(j[key], value) << c.name << ": " << key;
    }
    // Their settings were not all recorded: none are made up.
    EXPECT_FALSE(j.contains("settings")) << c.name;
  }
}

TEST(RunDescription, WhatCannotBeReadSaysWhichField) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A refusal names the first field that fails in reading order, so the fields read before it must
  // be valid in each text; those after it may be missing, as in the case without channels. The
  // code words belong to their format: "binary" is refused under the mark "quenlix-raw 2", and
  // "twos_complement" in a text without a mark.
  const Case cases[] = {
      {"[1, 2]", "not a JSON object"},
      {"{\"format\": \"quenlix-raw 2\"", "not a JSON object"},
      {R"({"format": "quenlix-raw 4"})", "\"quenlix-raw 4\" is not one this version reads"},
      {R"({"format": "quenlix-raw 2", "boards": []})", "channels: missing"},
      {R"({"format": "quenlix-raw 2", "boards": [], "channels": 4})",
       "channels: expected a list of whole numbers"},
      {R"({"format": "quenlix-raw 2", "boards": [{"serial": "Q"}], "channels": [0]})",
       "boards: id: missing"},
      {R"({"format": "quenlix-raw 2", "boards": [], "channels": [0], "range": 0,
           "code": "binary", "sample_period_s": 1, "trigger_row": 0})",
       "code: \"binary\" is not one of straight_binary, twos_complement"},
      {R"({"format": "quenlix-raw 2", "boards": [], "channels": [0], "range": 9,
           "code": "straight_binary", "sample_period_s": 1, "trigger_row": 0})",
       "range: 9 is not a range code 0-3"},
      {R"({"format": "quenlix-raw 2", "boards": [], "channels": [0], "range": 0,
           "code": "straight_binary", "sample_period_s": 1, "trigger_row": 0.5})",
       "trigger_row: expected a whole number"},
      {R"({"format": "quenlix-raw 2", "boards": [], "channels": [0], "range": 0,
           "code": "straight_binary", "sample_period_s": 1, "trigger_row": 0,
           "gaps": [[1, 2, 3]]})",
       "gaps: expected a list of [first_scan, lost]"},
      {R"({"boards": [], "channels": [0], "range": 0, "code": "twos_complement",
           "sampling_period_s": 1, "trigger_scan_index": 0, "scans": 1})",
       "code: \"twos_complement\" is not one of binary, twos"},
  };
  for (const Case& c : cases) {
    qxa::RunDescription run;
    std::string error;
    EXPECT_FALSE(qxa::ReadRawDescription(c.text, &run, &error)) << c.text;
    // The expected words are looked for anywhere in the message, so wording around them can change
    // without touching this table.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n  said: " << error;
  }
}

}  // namespace
