// quenlix-acq end to end against simulated boards with the counter pattern: every value of
// every output is checked against the scan and channel it must come from.
#include <gtest/gtest.h>

#include <QImage>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../console_settings.h"
#include "acq_main.h"
#include "progress.h"
#include "quenlix_sim.h"
#include "values.h"

namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::vector<std::string>> ReadCsv(const fs::path& path) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream text(ReadText(path));
  std::string line;
  while (std::getline(text, line)) {
    std::vector<std::string> cells;
    std::istringstream cols(line);
    std::string cell;
    while (std::getline(cols, cell, ',')) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

struct RunResult {
  int status = 0;
  std::string out;
  std::string err;
};

class AcqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quenlix-acq-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    QxSim_Reset();
    fs::remove_all(dir_);
  }

  std::string Path(const char* name) const { return (dir_ / name).string(); }

  // Runs the tool on the boards `devices` names.
  RunResult Run(const char* devices, std::vector<std::string> args) {
    EXPECT_GE(QxSim_Configure(devices), 0);
    args.insert(args.begin(), "quenlix-acq");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    RunResult r;
    r.status = acq::Main(static_cast<int>(args.size()), argv.data(), out, err);
    for (auto [file, text] : {std::pair{out, &r.out}, std::pair{err, &r.err}}) {
      std::fflush(file);
      std::rewind(file);
      char buffer[4096];
      size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, n);
      std::fclose(file);
    }
    return r;
  }

  fs::path dir_;
};

// ---- Single runs to CSV: every value, for board and channel selections.

struct CsvCase {
  const char* name;
  const char* devices;
  std::vector<std::string> args;
  std::vector<int> boards;    // column groups expected, in order
  std::vector<int> channels;  // scan order expected
  int64_t scans;
  double period_s;  // sampling period the settings give
};

class CsvRun : public AcqTest, public ::testing::WithParamInterface<CsvCase> {};

TEST_P(CsvRun, EveryValueIsTheCounterOfItsScanChannelAndBoard) {
  const CsvCase& c = GetParam();
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-o", Path("out.csv"), "-q", "--time"});
  const RunResult r = Run(c.devices, args);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = ReadCsv(Path("out.csv"));
  ASSERT_EQ(static_cast<int64_t>(rows.size()), c.scans + 1);
  const int nch = static_cast<int>(c.channels.size());
  ASSERT_EQ(rows[0].size(), 1 + c.boards.size() * nch);
  EXPECT_EQ(rows[0][0], "time_s");
  for (size_t b = 0; b < c.boards.size(); ++b) {
    for (int k = 0; k < nch; ++k) {
      EXPECT_EQ(rows[0][1 + b * nch + k],
                "b" + std::to_string(c.boards[b]) + "_ch" + std::to_string(c.channels[k]));
    }
  }
  for (int64_t s = 0; s < c.scans; ++s) {
    const auto& row = rows[s + 1];
    ASSERT_EQ(row.size(), rows[0].size()) << "scan " << s;
    EXPECT_NEAR(std::stod(row[0]), s * c.period_s, 1e-9);
    for (size_t b = 0; b < c.boards.size(); ++b) {
      for (int k = 0; k < nch; ++k) {
        ASSERT_EQ(std::stoi(row[1 + b * nch + k]), qxtest::CounterWord(s, k, nch, c.boards[b]))
            << "scan " << s << " board " << c.boards[b] << " position " << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Selections, CsvRun,
    ::testing::Values(
        CsvCase{"one_scan",
                "sim:0/pattern=0/paced=0",
                {"--scans", "1"},
                {0},
                {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                1,
                64e-6},
        CsvCase{"three_boards_long_run",
                "sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0,sim:2/pattern=0/paced=0",
                {"--scans", "20000"},
                {0, 1, 2},
                {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                20000,
                64e-6},
        CsvCase{"chosen_board_and_scan_order",
                "sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0",
                {"--boards", "1", "--channels", "3,0,7", "--period", "12us", "--scans", "500"},
                {1},
                {3, 0, 7},
                500,
                12e-6}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Raw output and its description.

TEST_F(AcqTest, RawWordsAreRowsOfBoardsAndTheDescriptionSaysSo) {
  const RunResult r = Run("sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0",
                          {"-o", Path("out.bin"), "--scans", "3000", "--channels", "0-4", "--code",
                           "twos", "--range", "2", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string data = ReadText(Path("out.bin"));
  constexpr int kChannels = 5;
  ASSERT_EQ(data.size(), size_t{3000} * 2 * kChannels * 2);
  const auto* words = reinterpret_cast<const uint8_t*>(data.data());
  size_t i = 0;
  for (int64_t s = 0; s < 3000; ++s) {
    for (int b = 0; b < 2; ++b) {
      for (int k = 0; k < kChannels; ++k, i += 2) {
        const uint16_t w = static_cast<uint16_t>(words[i] | words[i + 1] << 8);
        ASSERT_EQ(w, qxtest::CounterWord(s, k, kChannels, b)) << "scan " << s << " board " << b;
      }
    }
  }
  const auto json = nlohmann::json::parse(ReadText(Path("out.bin.json")));
  EXPECT_EQ(json["data"], "out.bin");
  EXPECT_EQ(json["sample_type"], "int16le");
  EXPECT_EQ(json["channels"], nlohmann::json({0, 1, 2, 3, 4}));
  EXPECT_EQ(json["range"], 2);
  EXPECT_EQ(json["range_volts"], 2.56);
  EXPECT_EQ(json["code"], "twos");
  EXPECT_EQ(json["volts_per_step"], 7.8125e-05);
  EXPECT_EQ(json["sampling_period_s"], 6e-05);
  EXPECT_EQ(json["scans"], 3000);
  EXPECT_EQ(json["trigger_scan_index"], 0);
  EXPECT_EQ(json["overwritten"], false);
  for (int b = 0; b < 2; ++b) {
    EXPECT_EQ(json["boards"][b]["id"], b);
    EXPECT_EQ(json["boards"][b]["serial"], "QLX161000000" + std::to_string(b));
  }
}

// ---- Pre-trigger history: rows run unbroken from the oldest held scan through the trigger.

struct PreCase {
  const char* name;
  int trigger_after;  // scans sampled before the trigger
  int64_t expected_pre;
};

class PreTriggerRun : public AcqTest, public ::testing::WithParamInterface<PreCase> {};

TEST_P(PreTriggerRun, HistoryAndRunFormOneCount) {
  const PreCase& c = GetParam();
  const std::string board = "pattern=0/paced=0/trigger_after=" + std::to_string(c.trigger_after);
  const std::string devices = "sim:0/" + board + ",sim:1/" + board;
  const RunResult r = Run(devices.c_str(), {"-o", Path("out.csv"), "--pre-memory", "1", "--trigger",
                                            "level+", "--scans", "100", "--time", "--json", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"trigger_scan_index\": " + std::to_string(c.expected_pre)),
            std::string::npos)
      << r.out;
  const auto rows = ReadCsv(Path("out.csv"));
  ASSERT_EQ(static_cast<int64_t>(rows.size()), 1 + c.expected_pre + 100);
  for (int64_t i = 0; i < c.expected_pre + 100; ++i) {
    const int64_t s = i - c.expected_pre;
    const auto& row = rows[i + 1];
    ASSERT_NEAR(std::stod(row[0]), s * 64e-6, 1e-9) << "row " << i;
    for (int b = 0; b < 2; ++b) {
      for (int k = 0; k < 16; ++k) {
        ASSERT_EQ(std::stoi(row[1 + b * 16 + k]), qxtest::CounterWord(s, k, 16, b))
            << "scan " << s << " board " << b;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Memory, PreTriggerRun,
                         ::testing::Values(PreCase{"not_wrapped", 1000, 1000},
                                           // 1,048,576 words hold 65,536 scans of 16 channels.
                                           PreCase{"wrapped", 200000, 65536}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Volts.

struct VoltsCase {
  int range;
  int ad_code;
  uint16_t code;
  const char* text;
};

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
    char text[32];
    const int n = acq::FormatVolts(
        acq::CodeSteps(c.code, c.ad_code) * acq::StepTenthNanovolts(c.range), text);
    EXPECT_EQ(std::string(text, n), c.text) << "range " << c.range << " code " << c.ad_code;
    EXPECT_DOUBLE_EQ(acq::CodeVolts(c.code, c.range, c.ad_code), std::stod(c.text));
  }
}

TEST_F(AcqTest, VoltsColumnsFollowRangeAndCode) {
  for (const auto& [range, code] : {std::pair{3, "twos"}, std::pair{1, "binary"}}) {
    const RunResult r = Run("sim:0/pattern=0/paced=0",
                            {"-o", Path("v.csv"), "--volts", "--range", std::to_string(range),
                             "--code", code, "--scans", "5000", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const int ad_code = std::string(code) == "twos" ? 1 : 0;
    const auto rows = ReadCsv(Path("v.csv"));
    ASSERT_EQ(rows.size(), 5001u);
    for (int64_t s = 0; s < 5000; ++s) {
      for (int k = 0; k < 16; ++k) {
        ASSERT_DOUBLE_EQ(std::stod(rows[s + 1][k]),
                         acq::CodeVolts(qxtest::CounterWord(s, k, 16, 0), range, ad_code))
            << "scan " << s << " range " << range;
      }
    }
  }
}

// ---- Ring runs.

// Checks that the rows are whole scans of one count, in order, with the values from column
// `first_value` on; with a time column before them, that its time is the scan's. Returns how
// many scans the count jumped over in all.
int64_t CheckRingRows(const std::vector<std::vector<std::string>>& rows, int64_t* first,
                      size_t first_value = 0) {
  int64_t skipped = 0;
  int64_t last = -1;
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const int v0 = std::stoi(row[first_value]);
    for (int k = 1; k < 16; ++k) {
      EXPECT_EQ(std::stoi(row[first_value + k]), static_cast<uint16_t>(v0 + k)) << "row " << i;
    }
    const int64_t scan = v0 / 16;  // modulo 4096 scans
    if (first_value == 1) {
      const auto timed = static_cast<int64_t>(std::llround(std::stod(row[0]) / 64e-6));
      EXPECT_EQ(timed % 4096, scan) << "row " << i << " time " << row[0];
    }
    if (last >= 0) {
      const int64_t step = (scan - last + 4096) % 4096;
      EXPECT_NE(step, 0) << "row " << i << " repeats a scan";
      skipped += step - 1;
    } else {
      *first = scan;
    }
    last = scan;
  }
  return skipped;
}

TEST_F(AcqTest, RingRunWritesEveryScanInOrderForItsDuration) {
  const RunResult r =
      Run("sim:0/pattern=0/paced=1", {"-o", Path("ring.csv"), "--ring", "1.5", "--scans", "16384",
                                      "--transfer-size", "10", "--json", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"overwritten\": false"), std::string::npos) << r.out;
  const auto rows = ReadCsv(Path("ring.csv"));
  // 1.5 s at 64 us a scan is about 23,400 scans: the ring of 16,384 wrapped.
  ASSERT_GT(rows.size(), 16384u + 1000);
  int64_t first = -1;
  EXPECT_EQ(CheckRingRows(rows, &first), 0);
  EXPECT_EQ(first, 0);
}

TEST_F(AcqTest, RingOverwrittenBeforeReadIsReportedNeverSilent) {
  // An unpaced board fills a ring of 4 blocks far faster than rows can be written.
  const RunResult r =
      Run("sim:0/pattern=0/paced=0", {"-o", Path("ring.csv"), "--ring", "0.5", "--scans", "64",
                                      "--transfer-size", "4", "--time", "--json", "-q"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("overwritten"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\"overwritten\": true"), std::string::npos) << r.out;
  const auto rows = ReadCsv(Path("ring.csv"));
  ASSERT_GT(rows.size(), 1u);
  int64_t first = -1;
  // What was written is still whole scans in order, with the lost ones left out and the time
  // column counting on across them.
  CheckRingRows(rows, &first, 1);
}

// ---- The PNG picture.

TEST_F(AcqTest, ListNamesEveryBoardAndFailsWithoutOne) {
  RunResult r = Run("sim:0,sim:1/firmware_version=0x0203", {"--list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Boards (2):\n"
            "  board 0  serial QLX1610000000  firmware 0x0102\n"
            "  board 1  serial QLX1610000001  firmware 0x0203\n");
  r = Run("sim:0", {"--list", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out),
            nlohmann::json::parse(R"({"boards": [{"id": 0, "serial": "QLX1610000000",
                                     "firmware": 258, "path": "", "node": ""}],
                                     "unusable": []})"));
  r = Run("", {"--list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("No board found. QUENLIX_DEVICES names"), std::string::npos) << r.out;
}

TEST_F(AcqTest, PngShowsOnePanelPerBoard) {
  const RunResult r = Run("sim:0/pattern=1/paced=0,sim:1/pattern=1/paced=0",
                          {"-o", Path("w.csv"), "--png", Path("w.png"), "--scans", "2000", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  const QImage image(QString::fromStdString(Path("w.png")));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), 690);
  EXPECT_EQ(image.height(), 2 * 473);
  // Both panels carry waveforms: coloured pixels, not only the white ground.
  for (int panel = 0; panel < 2; ++panel) {
    int coloured = 0;
    for (int y = panel * 473 + 10; y < panel * 473 + 460; ++y) {
      for (int x = 10; x < 680; ++x) coloured += image.pixel(x, y) != qRgb(255, 255, 255);
    }
    EXPECT_GT(coloured, 5000) << "panel " << panel;
  }
}

// ---- Failures.

TEST_F(AcqTest, NoBoardIsAFailureWithTheStepAndCode) {
  const RunResult r = Run("", {"-o", Path("x.csv"), "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Quenlix_Open_Driver failed: -10"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("no board found"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\"ok\": false"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"code\": -10"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(Path("x.csv")));
}

TEST_F(AcqTest, PulledCableDuringARunFailsWithEvent2) {
  const RunResult r = Run("sim:0/pattern=0/paced=1/detach_after=60,sim:1/pattern=0/paced=1",
                          {"-o", Path("x.csv"), "--scans", "100000", "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("board 0 stopped answering"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("event 2"), std::string::npos) << r.err;
}

TEST_F(AcqTest, LibraryRefusalNamesStepBoardAndMeaning) {
  // A board that is not there, and a period the library refuses for the external clock.
  const RunResult r = Run("sim:0/pattern=0/paced=0", {"-o", Path("x.csv"), "--boards", "0,3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("board 3 was not found (found: 0)"), std::string::npos) << r.err;
  const RunResult slow =
      Run("sim:0/pattern=0/paced=0",
          {"-o", Path("x.csv"), "--clock", "ext-rise", "--ext-freq", "1000000", "--period", "8us"});
  EXPECT_EQ(slow.status, 1);
  EXPECT_NE(slow.err.find("Quenlix_Set_Clock failed: -27 (interval too short or out of range)"),
            std::string::npos)
      << slow.err;
}

struct BadOptions {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

class BadOptionsTest : public AcqTest, public ::testing::WithParamInterface<BadOptions> {};

TEST_P(BadOptionsTest, RefusedBeforeAnyBoardIsTouched) {
  const RunResult r = Run("sim:0/pattern=0/paced=0", GetParam().args);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
  EXPECT_EQ(QxSim_LogCount(0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, BadOptionsTest,
    ::testing::Values(
        BadOptions{"no_output", {}, "an output file is required"},
        BadOptions{"range", {"-o", "x.csv", "--range", "4"}, "--range: expected"},
        BadOptions{"channel", {"-o", "x.csv", "--channels", "0,16"}, "--channels: expected"},
        BadOptions{"trigger", {"-o", "x.csv", "--trigger", "sideways"}, "--trigger: expected"},
        BadOptions{"unknown", {"-o", "x.csv", "--colour"}, "unknown option --colour"},
        BadOptions{"missing_value", {"-o", "x.csv", "--scans"}, "needs a value"},
        BadOptions{"diff_channels", {"-o", "x.csv", "--input", "diff"}, "channels 0-7 only"},
        BadOptions{"pre_soft", {"-o", "x.csv", "--pre-memory", "1"}, "other than soft"},
        BadOptions{"levels", {"-o", "x.csv", "--level-low", "200"}, "--level-low must be below"},
        BadOptions{"short_period", {"-o", "x.csv", "--period", "32us"}, "shorter than 16 channels"},
        BadOptions{"ring_too_small",
                   {"-o", "x.csv", "--ring", "1", "--scans", "100"},
                   "at least 4 transfer blocks"},
        BadOptions{"raw_volts", {"-o", "x.bin", "--volts"}, "--volts applies to CSV"},
        BadOptions{"external_no_freq", {"-o", "x.csv", "--clock", "ext-fall"}, "--ext-freq"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProgressLine, ShowsScansRateAndTimeLeft) {
  EXPECT_EQ(acq::ProgressLine(52000, 100000, 2.0, -1),
            "[##########..........]  52%  52,000 scans  26,000 scans/s  1.8 s left");
  EXPECT_EQ(acq::ProgressLine(0, 1000, 0, -1), "[....................]   0%  0 scans  0 scans/s");
}

}  // namespace
