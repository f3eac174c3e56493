// quenlix-acq end to end against simulated boards with the counter pattern: every value of
// every output is checked against the scan and channel it must come from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../console_settings.h"
#include "acq_main.h"
#include "acquisition.h"
#include "options.h"
#include "progress.h"
#include "quenlix_output.h"
#include "quenlix_run.h"
#include "quenlix_sim.h"
#include "qx/protocol.h"
#include "values.h"

namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The rows of a CSV file; its last line, which says whether the file is whole, goes to
// `last` (when given) and not into the rows.
std::vector<std::vector<std::string>> ReadCsv(const fs::path& path, std::string* last = nullptr) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream text(ReadText(path));
  std::string line;
  while (std::getline(text, line)) {
    if (line.starts_with("#")) {
      if (last != nullptr) *last = line;
      continue;
    }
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
    // One folder of its own, right in the temporary folder (a parameterized test's name has
    // a slash: it must not make a folder inside).
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '.');
    dir_ =
        fs::temp_directory_path() / ("quenlix-acq-test-" + std::to_string(::getpid()) + "-" + name);
    fs::create_directories(dir_);
    acq::g_interrupted = false;
  }
  void TearDown() override {
    acq::g_interrupted = false;
    QxSim_Reset();
    fs::remove_all(dir_);
    // Nothing of the test is left: its folder was the only thing it made.
    EXPECT_EQ(dir_.parent_path(), fs::temp_directory_path());
    EXPECT_FALSE(fs::exists(dir_));
  }

  std::string Path(const char* name) const { return (dir_ / name).string(); }

  // `args` with "@name" made a path in the test's folder.
  std::vector<std::string> Expand(std::vector<std::string> args) const {
    for (std::string& a : args) {
      if (a.starts_with("@")) a = Path(a.c_str() + 1);
    }
    return args;
  }

  // Runs the tool on the boards `devices` names; its standard output goes to `out` when
  // given (the result's `out` is then empty).
  RunResult Run(const char* devices, std::vector<std::string> args, FILE* given_out = nullptr) {
    EXPECT_GE(QxSim_Configure(devices), 0);
    args.insert(args.begin(), "quenlix-acq");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    FILE* out = given_out != nullptr ? given_out : std::tmpfile();
    FILE* err = std::tmpfile();
    RunResult r;
    r.status = acq::Main(static_cast<int>(args.size()), argv.data(), out, err);
    if (given_out != nullptr) out = std::tmpfile();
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
  std::string last;
  const auto rows = ReadCsv(Path("out.csv"), &last);
  ASSERT_EQ(static_cast<int64_t>(rows.size()), c.scans + 1);
  EXPECT_EQ(last, "# complete: " + std::to_string(c.scans) + " scans");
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
  EXPECT_EQ(json["format"], "quenlix-raw 3");
  EXPECT_EQ(json["data"], "out.bin");
  EXPECT_EQ(json["sample_type"], "int16le");
  EXPECT_EQ(json["channels"], nlohmann::json({0, 1, 2, 3, 4}));
  EXPECT_EQ(json["range"], 2);
  EXPECT_EQ(json["range_volts"], 2.56);
  EXPECT_EQ(json["input_mode"], "single_ended");
  EXPECT_EQ(json["code"], "twos_complement");
  EXPECT_EQ(json["scale"], 7.8125e-05);
  EXPECT_EQ(json["offset"], 0);
  EXPECT_EQ(json["units"], "V");
  EXPECT_EQ(json["sample_period_s"], 6e-05);
  EXPECT_EQ(json["rows"], 3000);
  EXPECT_EQ(json["complete"], true);
  EXPECT_EQ(json["interrupted"], false);
  EXPECT_EQ(json["gaps"], nlohmann::json::array());
  EXPECT_EQ(json["lost_scans"], 0);
  EXPECT_EQ(json["trigger_row"], 0);
  EXPECT_EQ(json["ring"], false);
  EXPECT_TRUE(json["tool"].get<std::string>().starts_with("quenlix-acq ")) << json["tool"];
  EXPECT_NE(json["invocation"].get<std::string>().find("--scans 3000"), std::string::npos);
  EXPECT_TRUE(json["start_time_utc"].get<std::string>().ends_with("Z")) << json["start_time_utc"];
  EXPECT_GT(json["library_version"], 0);
  EXPECT_EQ(json["settings"]["code"], "twos_complement");
  EXPECT_EQ(json["settings"]["channels"], json["channels"]);
  for (int b = 0; b < 2; ++b) {
    EXPECT_EQ(json["boards"][b]["id"], b);
    EXPECT_EQ(json["boards"][b]["serial"], "QLX161000000" + std::to_string(b));
    EXPECT_EQ(json["boards"][b]["firmware"], 0x0102);
  }
}

// The raw description and the --json summary name every fact of the run alike: each field of
// the description is in the summary with the same value.
TEST_F(AcqTest, TheSummaryAndTheRawDescriptionShareTheirNamesAndValues) {
  struct Case {
    const char* name;
    const char* devices;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"pre_trigger",
       "sim:0/pattern=0/paced=0/trigger_after=700",
       {"--trigger", "rise", "--pre-memory", "1", "--scans", "300", "--channels", "2,0", "--code",
        "twos"}},
      {"ring",
       "sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0",
       {"--ring", "0.3", "--scans", "64", "--transfer-size", "4", "--range", "3"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", Path("run.bin"), "--json", "-q"});
    const RunResult r = Run(c.devices, args);
    ASSERT_TRUE(r.status == 0 || r.status == 3) << c.name << ": " << r.err;
    const auto summary = nlohmann::json::parse(r.out);
    const auto described = nlohmann::json::parse(ReadText(Path("run.bin.json")));
    for (const auto& [key, value] : described.items()) {
      if (key == "format" || key == "data" || key == "sample_type" || key == "layout") continue;
      ASSERT_TRUE(summary.contains(key)) << c.name << ": the summary has no " << key;
      EXPECT_EQ(summary[key], value) << c.name << ": " << key;
    }
    EXPECT_EQ(summary["format"], "raw");
    EXPECT_EQ(summary["rows"].get<uintmax_t>() * 2 * summary["channels"].size() *
                  summary["boards"].size(),
              fs::file_size(Path("run.bin")))
        << c.name;
    EXPECT_EQ(summary["overwritten"], summary["lost_scans"] != 0) << c.name;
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
  EXPECT_EQ(nlohmann::json::parse(r.out)["trigger_row"], c.expected_pre) << r.out;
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
        // The text is exact; the volts computed as CF readers do are within rounding of it.
        const qxa::Scaling scaling = qxa::ScalingOf(range, ad_code);
        ASSERT_NEAR(std::stod(rows[s + 1][k]), scaling.Volts(qxtest::CounterWord(s, k, 16, 0)),
                    scaling.scale * 1e-9)
            << "scan " << s << " range " << range;
      }
    }
  }
}

// ---- Ring runs.

// Checks that the rows of a ring run's CSV are whole scans of one count, in order: the scan
// column first, then (with `timed`) the time, then the values, each row's values those of the
// scan its scan column names. Returns how many scans the scan column jumped over in all.
int64_t CheckRingRows(const std::vector<std::vector<std::string>>& rows, int64_t* first,
                      bool timed = false) {
  const size_t first_value = timed ? 2 : 1;
  EXPECT_EQ(rows[0][0], "scan");
  if (timed) {
    EXPECT_EQ(rows[0][1], "time_s");
  }
  int64_t skipped = 0;
  int64_t last = -1;
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const int64_t scan = std::stoll(row[0]);
    for (int k = 0; k < 16; ++k) {
      EXPECT_EQ(std::stoi(row[first_value + k]), qxtest::CounterWord(scan, k, 16, 0))
          << "row " << i << " scan " << scan;
    }
    if (timed) {
      EXPECT_EQ(std::llround(std::stod(row[1]) / 64e-6), scan) << "row " << i << " " << row[1];
    }
    if (last >= 0) {
      EXPECT_GT(scan, last) << "row " << i << " goes back";
      skipped += scan - last - 1;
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
  std::string last;
  const auto rows = ReadCsv(Path("ring.csv"), &last);
  // 1.5 s at 64 us a scan is about 23,400 scans: the ring of 16,384 wrapped.
  ASSERT_GT(rows.size(), 16384u + 1000);
  int64_t first = -1;
  EXPECT_EQ(CheckRingRows(rows, &first), 0);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(last, "# complete: " + std::to_string(rows.size() - 1) + " scans");
}

TEST_F(AcqTest, RingOverwrittenBeforeReadIsReportedNeverSilent) {
  // An unpaced board fills a ring of 4 blocks far faster than rows can be written.
  const RunResult r =
      Run("sim:0/pattern=0/paced=0", {"-o", Path("ring.csv"), "--ring", "0.5", "--scans", "64",
                                      "--transfer-size", "4", "--time", "--json", "-q"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("overwritten"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\"overwritten\": true"), std::string::npos) << r.out;
  const auto summary = nlohmann::json::parse(r.out);
  std::string last;
  const auto rows = ReadCsv(Path("ring.csv"), &last);
  ASSERT_GT(rows.size(), 1u);
  int64_t first = -1;
  // What was written is still whole scans in order, with the lost ones left out: the scan
  // column shows where. Its jumps are the scans the summary says were lost, but for those
  // lost after the last row.
  const int64_t skipped = CheckRingRows(rows, &first, true);
  EXPECT_GT(first + skipped, 0);
  EXPECT_LE(first + skipped, summary["lost_scans"].get<int64_t>());
  EXPECT_EQ(last, "# complete: " + std::to_string(rows.size() - 1) + " scans, " +
                      std::to_string(summary["lost_scans"].get<int64_t>()) +
                      " lost in gaps of the scan column");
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
                                     "unusable": [], "notes": []})"));
  r = Run("", {"--list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("No board found. QUENLIX_DEVICES names"), std::string::npos) << r.out;
}

// Entries that give no board the library serves are listed with the reason, never dropped
// silently; the same table drives the console's and Python's detection tests.
struct NoteCase {
  const char* name;
  const char* devices;
  std::vector<int> ids;  // boards listed
  std::vector<std::string> notes;
};

const char kLeftOut[] = "\" left out: the library serves board IDs 0..15 only";

void PrintTo(const NoteCase& c, std::ostream* os) {
  *os << c.devices;
}

class ListNotes : public AcqTest, public ::testing::WithParamInterface<NoteCase> {};

TEST_P(ListNotes, TextAndJsonNameTheEntriesNotUsed) {
  const NoteCase& c = GetParam();
  RunResult r = Run(c.devices, {"--list"});
  EXPECT_EQ(r.status, c.ids.empty() ? 1 : 0) << r.err;
  for (const int id : c.ids) {
    EXPECT_NE(r.out.find("  board " + std::to_string(id) + "  "), std::string::npos) << r.out;
  }
  std::string section;
  if (!c.notes.empty()) {
    section = "Device list entries not used (" + std::to_string(c.notes.size()) + "):\n";
    for (const std::string& note : c.notes) section += "  " + note + "\n";
  }
  EXPECT_EQ(r.out.find("Device list entries") == std::string::npos, c.notes.empty()) << r.out;
  EXPECT_NE(r.out.find(section), std::string::npos) << r.out;
  r = Run(c.devices, {"--list", "--json"});
  const auto j = nlohmann::json::parse(r.out);
  std::vector<int> ids;
  for (const auto& b : j["boards"]) ids.push_back(b["id"].get<int>());
  EXPECT_EQ(ids, c.ids);
  EXPECT_EQ(j["notes"].get<std::vector<std::string>>(), c.notes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListNotes,
    ::testing::Values(
        NoteCase{
            "Id20", "sim:0,sim:20", {0}, {std::string("device list entry \"sim:20") + kLeftOut}},
        NoteCase{"Id15Served", "sim:0,sim:15", {0, 15}, {}},
        NoteCase{"Ids16And255",
                 "sim:0,sim:16,sim:255/paced=0",
                 {0},
                 {std::string("device list entry \"sim:16") + kLeftOut,
                  std::string("device list entry \"sim:255/paced=0") + kLeftOut}},
        NoteCase{
            "NoBoardLeft", "sim:20", {}, {std::string("device list entry \"sim:20") + kLeftOut}},
        NoteCase{"Malformed",
                 "sim:0,sim:x",
                 {0},
                 {"device list entry \"sim:x\" skipped: board ID must be 0..255"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Boards that answer but that the library refuses as a set are not "no board found".
TEST_F(AcqTest, ListSaysWhyBoardsThatAnswerCannotBeOpened) {
  const struct {
    const char* devices;
    int32_t code;
  } cases[] = {{"sim:0,sim:0", QX_E_DUPLICATE_ID}, {"sim:1", QX_E_NO_MASTER}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devices);
    RunResult r = Run(c.devices, {"--list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("No board found"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Boards answered, but the library cannot open them together: " +
                         std::to_string(c.code) + " (" + Quenlix_ResultText(c.code) + ")."),
              std::string::npos)
        << r.out;
    r = Run(c.devices, {"--list", "--json"});
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["open_error"]["code"], c.code) << r.out;
    EXPECT_EQ(j["boards"].size(), 0u);
  }
}

TEST_F(AcqTest, NoUsableBoardNamesTheEntriesLeftOut) {
  const RunResult r = Run("sim:20", {"-o", Path("x.csv")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Quenlix_Open_Driver failed: -17 (no master board (ID 0)): device list "
                       "entry \"sim:20\" left out: the library serves board IDs 0..15 only"),
            std::string::npos)
      << r.err;
}

// The picture of a single run cut short by Ctrl-C is the picture of the scans it kept: the
// same as an uninterrupted run of that many scans draws (it once drew the scans asked for,
// reading past the kept rows).
TEST_F(AcqTest, APictureOfARunCutShortDrawsTheScansItKept) {
  std::atomic<bool> stop{false};
  std::thread interrupter([&stop] {
    while (!stop) {
      int32_t scans = 0, pre = 0, status[2] = {};
      if (Quenlix_Get_Status(0, &scans, &pre, status) >= 0 && scans >= 2000) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    acq::g_interrupted = true;
  });
  RunResult r = Run("sim:0/pattern=0/paced=1", {"--channels", "0-3", "--scans", "100000", "-o",
                                                Path("cut.csv"), "--png", Path("cut.png"), "-q"});
  stop = true;
  interrupter.join();
  ASSERT_EQ(r.status, 130) << r.err;
  const std::string csv = ReadText(Path("cut.csv"));
  std::smatch kept;
  ASSERT_TRUE(std::regex_search(csv, kept,
                                std::regex("# incomplete: interrupted after (\\d+) "
                                           "scans")))
      << csv.substr(csv.size() > 200 ? csv.size() - 200 : 0);
  ASSERT_GE(std::stoll(kept[1]), 2000);
  acq::g_interrupted = false;
  r = Run("sim:0/pattern=0/paced=0", {"--channels", "0-3", "--scans", kept[1], "-o",
                                      Path("whole.csv"), "--png", Path("whole.png"), "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(QImage(QString::fromStdString(Path("cut.png"))) ==
              QImage(QString::fromStdString(Path("whole.png"))));
}

TEST_F(AcqTest, PngShowsOnePanelPerBoard) {
  const RunResult r = Run("sim:0/pattern=1/paced=0,sim:1/pattern=1/paced=0",
                          {"-o", Path("w.csv"), "--png", Path("w.png"), "--scans", "2000", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  const QImage image(QString::fromStdString(Path("w.png")));
  ASSERT_FALSE(image.isNull());
  constexpr int kPanel = 380;
  EXPECT_EQ(image.width(), 1100);
  EXPECT_EQ(image.height(), 2 * kPanel);
  // Both panels carry waveforms: coloured pixels, not only the white ground and black text.
  for (int panel = 0; panel < 2; ++panel) {
    int coloured = 0;
    for (int y = panel * kPanel + 40; y < panel * kPanel + 330; ++y) {
      for (int x = 80; x < 970; ++x) {
        const QColor c = image.pixelColor(x, y);
        coloured += c.saturation() > 60;
      }
    }
    EXPECT_GT(coloured, 5000) << "panel " << panel;
  }
}

TEST_F(AcqTest, PngMarksTheTriggerAndNamesEachChannelInItsColour) {
  // 157 history rows and 300 after: the trigger at 157/456 of the plot's width.
  const RunResult r =
      Run("sim:0/paced=0",
          {"--channels", "8-15", "--trigger", "fall", "--level-low", "0.5V", "--pre-trigger",
           "10ms", "--scans", "300", "-o", Path("p.csv"), "--png", Path("p.png"), "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  const QImage image(QString::fromStdString(Path("p.png")));
  ASSERT_FALSE(image.isNull());
  constexpr int kLeft = 72, kPlotWidth = 1100 - 72 - 120, kTop = 30, kBottom = 380 - 44;
  const auto dark_in_column = [&](int x) {
    int dark = 0;
    for (int y = kTop + 20; y < kBottom - 2; ++y) dark += qGray(image.pixel(x, y)) < 60;
    return dark;
  };
  const int trigger_x = kLeft + 157 * kPlotWidth / 456;
  int at_trigger = 0;
  for (int x = trigger_x - 1; x <= trigger_x + 1; ++x) at_trigger += dark_in_column(x);
  EXPECT_GT(at_trigger, 100);
  EXPECT_LT(dark_in_column(kLeft + kPlotWidth * 3 / 4), 30);  // no mark elsewhere
  // The legend: a swatch of its own colour for each of the 8 channels.
  std::set<QRgb> colours;
  for (int y = kTop; y < kBottom; ++y) {
    const QColor c = image.pixelColor(kLeft + kPlotWidth + 14 + 9, y);
    if (c.saturation() > 100) colours.insert(c.rgb());
  }
  EXPECT_GE(colours.size(), 8u);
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
        BadOptions{"no_output", {}, "an output is required"},
        BadOptions{"png_of_a_ring",
                   {"-o", "x.csv", "--ring", "2", "--png", "x.png"},
                   "--png draws a single run; a ring run is never held whole"},
        BadOptions{"range", {"-o", "x.csv", "--range", "4"}, "--range: expected"},
        BadOptions{"channel", {"-o", "x.csv", "--channels", "0,16"}, "--channels: expected"},
        BadOptions{"trigger", {"-o", "x.csv", "--trigger", "sideways"}, "--trigger: expected"},
        BadOptions{"unknown", {"-o", "x.csv", "--colour"}, "unknown option --colour"},
        BadOptions{"unknown_short", {"-xq", "-o", "x.csv"}, "unknown option -x"},
        BadOptions{"ambiguous", {"-o", "x.csv", "--sc", "5"}, "ambiguous option --sc (--sca"},
        BadOptions{"flag_value", {"-o", "x.csv", "--quiet=1"}, "option --quiet takes no value"},
        BadOptions{"missing_value", {"-o", "x.csv", "--scans"}, "needs a value"},
        BadOptions{"diff_channels", {"-o", "x.csv", "--input", "diff"}, "channels 0-7 only"},
        BadOptions{"pre_soft", {"-o", "x.csv", "--pre-memory", "1"}, "other than soft"},
        // The limits are the table's, told by the check with the option's name.
        BadOptions{"pre_memory_8",
                   {"-o", "x.csv", "--trigger", "rise", "--pre-memory", "8"},
                   "--pre-memory must be a memory code 0-7 (x 1,048,576 words)"},
        BadOptions{"input_unknown",
                   {"-o", "x.csv", "--input", "both"},
                   "--input: expected single_ended or differential (or the code 0-1), got 'both'"},
        BadOptions{"levels", {"-o", "x.csv", "--level-low", "200"}, "--level-low must be below"},
        BadOptions{"short_period", {"-o", "x.csv", "--period", "32us"}, "shorter than 16 channels"},
        BadOptions{"ring_too_small",
                   {"-o", "x.csv", "--ring", "1", "--scans", "100"},
                   "at least 4 transfer blocks"},
        BadOptions{"raw_volts", {"-o", "x.bin", "--volts"}, "--volts applies to CSV"},
        BadOptions{"png_named_svg",
                   {"-o", "x.csv", "--png", "x.svg"},
                   "--png x.svg: --png writes a PNG picture; name it .png"},
        BadOptions{"external_no_freq", {"-o", "x.csv", "--clock", "ext-fall"}, "--ext-freq"},
        BadOptions{
            "board_twice", {"-o", "x.csv", "--boards", "0,0"}, "--boards: board 0 is named twice"},
        BadOptions{"board_twice_in_a_range",
                   {"-o", "x.h5", "--boards", "0-2,1"},
                   "--boards: board 1 is named twice"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- One writer per output file, every output taken before the boards start.

struct SecondWriterCase {
  const char* name;
  const char* held;  // the file another run is writing
  std::vector<std::string> args;
  std::vector<const char*> absent;  // files the refused run must not make
};

class SecondWriter : public AcqTest, public ::testing::WithParamInterface<SecondWriterCase> {};

TEST_P(SecondWriter, IsRefusedBeforeAnyBoardAndLeavesTheFileAlone) {
  const SecondWriterCase& c = GetParam();
  // The first run: holds its file as every writer does, and has written rows to it.
  qxa::OutputLock first;
  std::string error;
  ASSERT_TRUE(first.Acquire(Path(c.held), &error)) << error;
  const std::string rows = "b0_ch0\n1\n2\n";
  ASSERT_EQ(write(first.fd(), rows.data(), rows.size()), static_cast<ssize_t>(rows.size()));
  const RunResult r = Run("sim:0/pattern=0/paced=0", Expand(c.args));
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find(Path(c.held) + " is being written by another run (process " +
                       std::to_string(getpid()) + ")"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(QxSim_LogCount(0), 0);  // no board was touched
  EXPECT_EQ(ReadText(Path(c.held)), rows);
  for (const char* name : c.absent) EXPECT_FALSE(fs::exists(Path(name))) << name;
  if (std::find(c.args.begin(), c.args.end(), "--json") != c.args.end()) {
    // A script told by --json learns of it as of any other output failure.
    const auto summary = nlohmann::json::parse(r.out);
    EXPECT_EQ(summary["ok"], false);
    EXPECT_EQ(summary["step"], "output");
    EXPECT_NE(summary["error"].get<std::string>().find("is being written by another run"),
              std::string::npos)
        << summary;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, SecondWriter,
    ::testing::Values(
        SecondWriterCase{"csv_ring", "two.csv", {"--ring", "1", "-o", "@two.csv"}, {}},
        SecondWriterCase{"raw", "two.bin", {"--scans", "1000", "-o", "@two.bin"}, {"two.bin.json"}},
        SecondWriterCase{"hdf5", "two.h5", {"--scans", "1000", "-o", "@two.h5"}, {}},
        SecondWriterCase{"hdf5_json", "two.h5", {"--scans", "1000", "-o", "@two.h5", "--json"}, {}},
        // The description a running raw run writes beside its file at its end.
        SecondWriterCase{"raw_description",
                         "two.bin",
                         {"--scans", "100", "-o", "@two.bin.json", "--format", "csv"},
                         {"two.bin.json"}},
        SecondWriterCase{"png",
                         "two.png",
                         {"--scans", "100", "-o", "@one.csv", "--png", "@two.png"},
                         {"one.csv"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AcqTest, ARunInterruptedBeforeItsTriggerNamesNoFileInItsSummary) {
  // Nothing was taken after the trigger: the run keeps no file, and its summary names none.
  acq::g_interrupted = true;
  const RunResult r = Run("sim:0/pattern=0/paced=1/trigger_after=100000000",
                          {"--trigger", "rise", "--pre-memory", "1", "--scans", "1000", "-o",
                           Path("early.bin"), "--json", "-q"});
  EXPECT_EQ(r.status, 130) << r.err;
  const auto summary = nlohmann::json::parse(r.out);
  EXPECT_TRUE(summary["output"].is_null()) << summary;
  EXPECT_EQ(summary["rows"], 0) << summary;
  EXPECT_FALSE(fs::exists(Path("early.bin")));
}

TEST_F(AcqTest, ASharedLockKeepsOtherWritersOutUntilEveryHolderLetsGo) {
  // The central store holds its file for its whole run and writes it under the same lock.
  qxa::OutputLock store;
  qxa::OutputLock write;
  qxa::OutputLock other;
  std::string error;
  EXPECT_FALSE(write.Share(store, &error));  // nothing held yet
  EXPECT_EQ(error, "no file is held to share");
  ASSERT_TRUE(store.Acquire(Path("held.h5"), &error, false)) << error;
  ASSERT_TRUE(write.Share(store, &error)) << error;
  EXPECT_EQ(write.path(), Path("held.h5"));
  const struct {
    const char* step;
    qxa::OutputLock* release;  // let go before the other writer tries
    bool taken;                // the other writer gets the file then
  } steps[] = {{"both hold it", nullptr, false},
               {"the write let go", &write, false},
               {"the store let go too", &store, true}};
  for (const auto& step : steps) {
    if (step.release != nullptr) step.release->Release();
    error.clear();
    EXPECT_EQ(other.Acquire(Path("held.h5"), &error, false), step.taken) << step.step;
    if (!step.taken) {
      EXPECT_NE(error.find("is being written by another run"), std::string::npos) << error;
    }
  }
}

struct UnwritableCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;  // after the test folder's path
  std::vector<const char*> absent;
};

class Unwritable : public AcqTest, public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(Unwritable, OutputIsFoundBeforeTheBoardsStart) {
  const UnwritableCase& c = GetParam();
  fs::create_directories(Path("folder.h5"));
  const RunResult r = Run("sim:0/pattern=0/paced=0/trigger_after=100", Expand(c.args));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(dir_.string() + c.message), std::string::npos) << r.err;
  EXPECT_EQ(QxSim_LogCount(0), 0);  // the run was not made to be thrown away
  for (const char* name : c.absent) EXPECT_FALSE(fs::exists(Path(name))) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, Unwritable,
    ::testing::Values(
        UnwritableCase{"csv_with_png",
                       {"--scans", "50000", "--png", "@p.png", "-o", "@missing/x.csv"},
                       "/missing/x.csv: No such file or directory",
                       {"p.png"}},
        UnwritableCase{"png",
                       {"--scans", "100", "-o", "@x.csv", "--png", "@missing/p.png"},
                       "/missing/p.png: No such file or directory",
                       {"x.csv"}},
        UnwritableCase{
            "raw_pre_memory",
            {"--trigger", "level+", "--pre-memory", "1", "--scans", "100", "-o", "@missing/x.bin"},
            "/missing/x.bin: No such file or directory",
            {}},
        UnwritableCase{"hdf5_missing_folder",
                       {"-o", "@missing/run.h5"},
                       "/missing/run.h5: No such file or directory",
                       {}},
        UnwritableCase{"hdf5_is_a_folder", {"-o", "@folder.h5"}, "/folder.h5: Is a directory", {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct SameFileCase {
  const char* name;
  std::vector<std::string> args;
  const char* existing;  // made with "keep" before the run (nullptr: none), and kept
  const char* message;
  const char* absent;  // a file the refused run must not make (nullptr: none)
};

class SameFile : public AcqTest, public ::testing::WithParamInterface<SameFileCase> {};

TEST_P(SameFile, OutputsThatWouldOverwriteEachOtherAreRefused) {
  const SameFileCase& c = GetParam();
  if (c.existing != nullptr) std::ofstream(Path(c.existing)) << "keep\n";
  const RunResult r = Run("sim:0/pattern=0/paced=0", Expand(c.args));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_EQ(QxSim_LogCount(0), 0);
  if (c.existing != nullptr) {
    EXPECT_EQ(ReadText(Path(c.existing)), "keep\n");
  }
  if (c.absent != nullptr) {
    EXPECT_FALSE(fs::exists(c.absent)) << c.absent;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, SameFile,
    ::testing::Values(
        SameFileCase{
            "csv_and_png_new", {"-o", "@x", "--png", "@x"}, nullptr, "are the same file", nullptr},
        SameFileCase{"csv_and_png_existing",
                     {"-o", "@x", "--png", "@./x"},
                     "x",
                     "are the same file",
                     nullptr},
        // A picture named as the raw file's description
        // is no .png name.
        SameFileCase{"png_over_the_description",
                     {"-o", "@run.bin", "--png", "@run.bin.json"},
                     nullptr,
                     "name it .png",
                     nullptr},
        SameFileCase{"raw_to_a_device",
                     {"-o", "/dev/null", "--format", "raw"},
                     nullptr,
                     "raw output needs a regular file",
                     "/dev/null.json"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A run that fails before its data comes leaves the files it names as they were.

struct EarlyFailureCase {
  std::string name;
  std::vector<std::string> first;  // a whole run that writes the files
  std::vector<const char*> files;  // which the failing run names, and must leave alone
  std::vector<std::string> args;   // of the failing run
  const char* devices;             // the boards the failing run finds
  const char* message;
};

class EarlyFailure : public AcqTest, public ::testing::WithParamInterface<EarlyFailureCase> {};

TEST_P(EarlyFailure, LeavesAnEarlierFileWholeAndMakesNone) {
  const EarlyFailureCase& c = GetParam();
  RunResult r = Run("sim:0/pattern=0/paced=0", Expand(c.first));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> before;
  for (const char* name : c.files) {
    before.push_back(ReadText(Path(name)));
    ASSERT_FALSE(before.back().empty()) << name;
  }
  r = Run(c.devices, Expand(c.args));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  for (size_t i = 0; i < c.files.size(); ++i) {
    EXPECT_EQ(ReadText(Path(c.files[i])), before[i]) << c.files[i];
  }
  // Without earlier files, the failing run leaves none behind.
  for (const char* name : c.files) fs::remove(Path(name));
  r = Run(c.devices, Expand(c.args));
  EXPECT_EQ(r.status, 1) << r.err;
  for (const char* name : c.files) EXPECT_FALSE(fs::exists(Path(name))) << name;
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Every output format, each with every failure that comes before the first data.
std::vector<EarlyFailureCase> EarlyFailures() {
  const std::vector<std::string> run = {"-q", "--channels", "0-3", "--scans", "10"};
  struct Output {
    const char* name;
    std::vector<std::string> args;
    std::vector<const char*> files;
  };
  const Output outputs[] = {
      {"csv", {"-o", "@good.csv"}, {"good.csv"}},
      {"raw", {"-o", "@good.bin"}, {"good.bin", "good.bin.json"}},
      {"hdf5", {"-o", "@good.h5"}, {"good.h5"}},
      {"png", {"-o", "/dev/null", "--png", "@good.png"}, {"good.png"}},
  };
  struct Failure {
    const char* name;
    const char* devices;
    std::vector<std::string> args;
    const char* message;
  };
  const Failure failures[] = {
      {"no_board", "", {}, "no board found"},
      {"board_not_there", "sim:0/pattern=0/paced=0", {"--boards", "5"}, "board 5 was not found"},
  };
  std::vector<EarlyFailureCase> cases;
  for (const Output& out : outputs) {
    for (const Failure& f : failures) {
      std::vector<std::string> first = run;
      first.insert(first.end(), out.args.begin(), out.args.end());
      std::vector<std::string> failing = first;
      failing.insert(failing.end(), f.args.begin(), f.args.end());
      cases.push_back(
          {std::string(out.name) + "_" + f.name, first, out.files, failing, f.devices, f.message});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Outputs, EarlyFailure, ::testing::ValuesIn(EarlyFailures()),
                         [](const auto& info) { return info.param.name; });

// ---- Files cut short say so; descriptions match their data.

struct CutShortCase {
  const char* name;
  const char* file;
  std::vector<std::string> args;
  int signal = 0;  // sent through the tool's handlers; 0: the flag is set as Ctrl-C sets it
};

// The tool's signal handlers for as long as it lives; the test process's own afterwards.
class CaughtInterruptions {
 public:
  CaughtInterruptions() {
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], nullptr, &saved_[i]);
    // A signal the tool would not catch must fail the test, not end the test program.
    for (const int sig : kSignals) std::signal(sig, [](int) {});
    acq::CatchInterruptions();
  }
  ~CaughtInterruptions() {
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &saved_[i], nullptr);
  }
  CaughtInterruptions(const CaughtInterruptions&) = delete;
  CaughtInterruptions& operator=(const CaughtInterruptions&) = delete;

 private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> saved_{};
};

class CutShort : public AcqTest, public ::testing::WithParamInterface<CutShortCase> {};

TEST_P(CutShort, InterruptedRunExits130AndItsFileSaysSo) {
  const CutShortCase& c = GetParam();
  // Interrupted before the first read: the ring run ends at once with what the boards have.
  std::optional<CaughtInterruptions> handlers;
  if (c.signal == 0) {
    acq::g_interrupted = true;
  } else {
    handlers.emplace();
    ASSERT_EQ(raise(c.signal), 0);
  }
  std::vector<std::string> args = Expand(c.args);
  args.insert(args.end(), {"-o", Path(c.file), "--json", "-q"});
  const RunResult r = Run("sim:0/pattern=0/paced=0", args);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
  const auto summary = nlohmann::json::parse(r.out);
  EXPECT_EQ(summary["interrupted"], true);
  EXPECT_EQ(summary["complete"], false);
  const std::string name = c.file;
  if (name.ends_with(".csv")) {
    std::string last;
    const auto rows = ReadCsv(Path(c.file), &last);
    // An unpaced board can lap the ring before the first read on a loaded machine; the
    // trailer then counts the scans lost, as the summary does.
    const int64_t lost = summary["lost_scans"].get<int64_t>();
    EXPECT_EQ(last, "# incomplete: interrupted after " + std::to_string(rows.size() - 1) +
                        " scans" +
                        (lost > 0 ? ", " + std::to_string(lost) + " lost in gaps of the scan column"
                                  : std::string()));
    EXPECT_EQ(static_cast<int64_t>(rows.size() - 1), summary["rows"].get<int64_t>());
  } else if (name.ends_with(".bin")) {
    const auto json = nlohmann::json::parse(ReadText(Path(c.file) + ".json"));
    EXPECT_EQ(json["complete"], false);
    EXPECT_EQ(json["interrupted"], true);
    EXPECT_EQ(json["rows"].get<uintmax_t>() * 32, fs::file_size(Path(c.file)));
    EXPECT_EQ(json["rows"], summary["rows"]);
  } else {
    EXPECT_TRUE(fs::exists(Path(c.file)));  // its complete flag stays 0 (read in Python)
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ring, CutShort,
    ::testing::Values(CutShortCase{"csv", "ring.csv", {"--ring", "5", "--transfer-size", "8"}},
                      CutShortCase{"raw", "ring.bin", {"--ring", "5", "--transfer-size", "8"}},
                      CutShortCase{"hdf5", "ring.h5", {"--ring", "5", "--transfer-size", "8"}},
                      CutShortCase{"csv_sigint", "ring.csv", {"--ring", "1"}, SIGINT},
                      CutShortCase{"csv_sigterm", "ring.csv", {"--ring", "1"}, SIGTERM},
                      CutShortCase{"csv_sighup", "ring.csv", {"--ring", "1"}, SIGHUP},
                      CutShortCase{"raw_sighup", "ring.bin", {"--ring", "1"}, SIGHUP},
                      // A single run cut short: the summary still counts what its file holds.
                      CutShortCase{"csv_single", "single.csv", {"--scans", "10000000"}},
                      CutShortCase{"raw_single", "single.bin", {"--scans", "10000000"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- An interrupt and a failure both cutting a run short: the first one seen ends the run
// and decides the exit status, and every output names both, the first first.

struct BothCausesCase {
  const char* name;
  const char* file;
  bool interrupt_first;  // else the failure comes first
};

// The /status of an HDF5 file.
std::string Hdf5Status(const std::string& path) {
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) return "(does not open)";
  char text[256] = {};
  const hid_t s = H5Dopen2(file, "run/status", H5P_DEFAULT);
  const hid_t type = H5Dget_type(s);
  H5Dread(s, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, text);
  H5Tclose(type);
  H5Dclose(s);
  H5Fclose(file);
  return text;
}

class BothCauses : public AcqTest, public ::testing::WithParamInterface<BothCausesCase> {};

TEST_P(BothCauses, TheFirstDecidesTheStatusAndEveryOutputNamesBoth) {
  const BothCausesCase& c = GetParam();
  std::vector<std::string> args = {"--ring", "5",          "--transfer-size", "8",
                                   "-o",     Path(c.file), "--json",          "-q"};
  // Ctrl-C has come before the ring run looks at it; the board is pulled either at its start
  // request (the start fails: the failure is seen first) or at the transfer after it (the
  // run sees the interrupt, then the failure as it reads what the board has).
  acq::g_interrupted = true;
  RunResult r = Run("sim:0/pattern=0/paced=0", args);
  ASSERT_EQ(r.status, 130) << r.err;
  int start = -1;  // the start request's place among the board's transfers
  for (int i = 0; i < QxSim_LogCount(0) && start < 0; ++i) {
    QxSimTransfer t{};
    ASSERT_EQ(QxSim_LogGet(0, i, &t), 0);
    if (t.request == qx::protocol::kRequestRunControl && (t.value & qx::protocol::kRunBit) != 0) {
      start = i;
    }
  }
  ASSERT_GT(start, 0);
  ASSERT_LT(QxSim_LogCount(0), QX_SIM_LOG_LIMIT);  // nothing of the run's start was forgotten
  fs::remove_all(dir_);
  fs::create_directories(dir_);

  const int detach_after = c.interrupt_first ? start + 1 : start;
  acq::g_interrupted = true;
  const std::string devices =
      "sim:0/pattern=0/paced=0/detach_after=" + std::to_string(detach_after);
  r = Run(devices.c_str(), args);
  const auto summary = nlohmann::json::parse(r.out);
  ASSERT_EQ(summary["ok"], false) << r.out;
  const std::string error = summary["error"];
  const std::string words =
      c.interrupt_first ? "interrupted, then " + error : error + ", then interrupted";
  EXPECT_EQ(r.status, c.interrupt_first ? 130 : 1) << r.err;
  EXPECT_EQ(r.err, "quenlix-acq: " + words + "\n");
  EXPECT_EQ(summary["complete"], false);
  EXPECT_EQ(summary["interrupted"], c.interrupt_first);
  EXPECT_EQ(summary["failure"], words);
  const std::string name = c.file;
  if (name.ends_with(".csv")) {
    std::string last;
    const auto rows = ReadCsv(Path(c.file), &last);
    EXPECT_TRUE(last.starts_with("# incomplete: " + words + " after ")) << last;
  } else if (name.ends_with(".bin")) {
    const auto json = nlohmann::json::parse(ReadText(Path(c.file) + ".json"));
    EXPECT_EQ(json["complete"], false);
    EXPECT_EQ(json["interrupted"], c.interrupt_first);
    EXPECT_EQ(json["failure"], words);
  } else {
    EXPECT_EQ(Hdf5Status(Path(c.file)), "incomplete: " + words);
  }
}

INSTANTIATE_TEST_SUITE_P(Ring, BothCauses,
                         ::testing::Values(BothCausesCase{"csv_interrupt_first", "ring.csv", true},
                                           BothCausesCase{"csv_failure_first", "ring.csv", false},
                                           BothCausesCase{"raw_interrupt_first", "ring.bin", true},
                                           BothCausesCase{"raw_failure_first", "ring.bin", false},
                                           BothCausesCase{"hdf5_interrupt_first", "ring.h5", true},
                                           BothCausesCase{"hdf5_failure_first", "ring.h5", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Interruptions, AHangupIgnoredAtTheStartStaysIgnored) {
  // Started under nohup: the run outlives its terminal, and still ends on SIGTERM.
  const int caught[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction saved[3] = {};
  for (int i = 0; i < 3; ++i) sigaction(caught[i], nullptr, &saved[i]);
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGTERM, SIG_DFL);
  acq::CatchInterruptions();
  struct sigaction hangup = {};
  struct sigaction term = {};
  sigaction(SIGHUP, nullptr, &hangup);
  sigaction(SIGTERM, nullptr, &term);
  for (int i = 0; i < 3; ++i) sigaction(caught[i], &saved[i], nullptr);
  EXPECT_EQ(hangup.sa_handler, SIG_IGN);
  EXPECT_NE(term.sa_handler, SIG_DFL);
}

TEST_F(AcqTest, SingleRunInterruptedLeavesACsvThatSaysSo) {
  acq::g_interrupted = true;
  const RunResult r =
      Run("sim:0/pattern=0/paced=1", {"-o", Path("x.csv"), "--scans", "100000", "-q"});
  EXPECT_EQ(r.status, 130) << r.err;
  std::string last;
  ReadCsv(Path("x.csv"), &last);
  EXPECT_TRUE(last.starts_with("# incomplete: interrupted after ")) << last;
}

// A board pulled while the interrupt ends the run: the message tells both, as the status
// tells the interrupt. The interrupt may end the run before the board is pulled (then nothing
// failed): the run is tried again until the pulled board is seen.
TEST_F(AcqTest, RawDescriptionMatchesItsDataAfterAFailedRun) {
  // A whole run, then a run of the same name that fails part way (a pulled cable).
  RunResult r = Run("sim:0/pattern=0/paced=0", {"-o", Path("run.bin"), "--scans", "1000", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run("sim:0/pattern=0/paced=1/detach_after=60,sim:1/pattern=0/paced=1",
          {"-o", Path("run.bin"), "--scans", "100000", "-q"});
  ASSERT_EQ(r.status, 1) << r.err;
  const auto json = nlohmann::json::parse(ReadText(Path("run.bin.json")));
  EXPECT_EQ(json["complete"], false);
  EXPECT_EQ(json["interrupted"], false);
  EXPECT_NE(json["failure"].get<std::string>().find("stopped answering"), std::string::npos)
      << json;
  // The rows it gives are the file's: 2 boards x 16 channels x 2 bytes a row.
  EXPECT_EQ(json["rows"].get<uintmax_t>() * 64, fs::file_size(Path("run.bin")));
  EXPECT_EQ(json["boards"].size(), 2u);
  // A run that fails before any data leaves both files as they were: they still match.
  const std::string data = ReadText(Path("run.bin"));
  const std::string description = ReadText(Path("run.bin.json"));
  r = Run("sim:0/pattern=0/paced=0", {"-o", Path("run.bin"), "--boards", "0,3", "-q"});
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(ReadText(Path("run.bin")), data);
  EXPECT_EQ(ReadText(Path("run.bin.json")), description);
}

TEST_F(AcqTest, AFullDiskSaysWhyAndTheRawDescriptionSaysIncomplete) {
  // The disk is "full" at 1 MiB for this process, as RLIMIT_FSIZE makes it.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 1 << 20;
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const RunResult r =
      Run("sim:0/pattern=0/paced=0", {"-o", Path("big.bin"), "--scans", "200000", "-q"});
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("writing " + Path("big.bin") + " failed: File too large"), std::string::npos)
      << r.err;
  const auto json = nlohmann::json::parse(ReadText(Path("big.bin.json")));
  EXPECT_EQ(json["complete"], false);
  EXPECT_NE(json["failure"].get<std::string>().find("File too large"), std::string::npos) << json;
  EXPECT_EQ(json["rows"].get<uintmax_t>() * 32, fs::file_size(Path("big.bin")) / 32 * 32);
}

struct WriteFailureCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

class WriteFailure : public AcqTest, public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(WriteFailure, SaysWhyAndFails) {
  const WriteFailureCase& c = GetParam();
  const RunResult r = Run("sim:0/pattern=0/paced=0", Expand(c.args));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, WriteFailure,
    ::testing::Values(WriteFailureCase{"csv_to_a_full_device",
                                       {"-o", "/dev/full", "--scans", "20000", "-q"},
                                       "writing /dev/full failed: No space left on device"},
                      WriteFailureCase{"png_to_a_full_device",
                                       {"-o", "@x.csv", "--png", "/dev/full", "--scans", "100"},
                                       "writing /dev/full failed: No space left on device"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AcqTest, ASummaryThatCannotBeWrittenFailsTheRun) {
  FILE* closed = std::fopen("/dev/null", "r");  // writes fail as on a closed descriptor
  ASSERT_NE(closed, nullptr);
  const RunResult r = Run("sim:0/pattern=0/paced=0",
                          {"-o", Path("x.csv"), "--scans", "10", "--json", "-q"}, closed);
  std::fclose(closed);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("writing the summary failed: Bad file descriptor"), std::string::npos)
      << r.err;
}

TEST(StandardStreams, AClosedStandardOutputIsNeverGivenToAFile) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(1);
    if (!acq::ReserveStandardStreams()) _exit(2);
    const int fd = open("/dev/null", O_WRONLY);
    if (fd == 1) _exit(3);
    if (write(1, "x", 1) != -1 || errno != EBADF) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Scan lists and versions.

TEST_F(AcqTest, AChannelTwiceInTheScanListIsSampledTwice) {
  // The board takes any scan list: each position is a conversion of the channel it names.
  RunResult r = Run("sim:0/pattern=0/paced=0", {"-o", Path("x.csv"), "--channels", "3,3,5",
                                                "--period", "12us", "--scans", "300", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = ReadCsv(Path("x.csv"));
  ASSERT_EQ(rows.size(), 301u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"b0_ch3", "b0_ch3", "b0_ch5"}));
  for (int64_t s = 0; s < 300; ++s) {
    for (int k = 0; k < 3; ++k) {
      ASSERT_EQ(std::stoi(rows[s + 1][k]), qxtest::CounterWord(s, k, 3, 0)) << "scan " << s;
    }
  }
  r = Run("sim:0/pattern=0/paced=0",
          {"-o", Path("x.h5"), "--channels", "3,3,5", "--period", "12us", "--scans", "300", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(AcqTest, VersionIsTheProjectsAndTouchesNoBoard) {
  const RunResult r = Run("sim:0", {"--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("quenlix-acq [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << r.out;
  EXPECT_EQ(QxSim_LogCount(0), 0);
}

// ---- The progress line.

TEST(ProgressLine, ShowsWhatIsKnownAndNothingElse) {
  struct Case {
    const char* name;
    acq::ProgressState state;
    const char* line;
  };
  const Case cases[] = {
      {"rate and time left",
       {52000, 100000, 52000, 2.0, -1, nullptr, false},
       "[##########..........]  52%  52,000 scans  26,000 scans/s  1.8 s left"},
      {"waiting for the trigger",
       {0, 1000, 0, 0, -1, "waiting for trigger", false},
       "[....................]   0%  waiting for trigger"},
      // The rate counts from the first scan seen: a wait for the trigger is not in it.
      {"rate from the first scan",
       {40960, 50000, 32768, 2.097152, -1, "waiting for trigger", false},
       "[################....]  81%  40,960 scans  15,625 scans/s  0.6 s left"},
      {"first reading: no rate yet",
       {8192, 50000, 0, 0, -1, nullptr, false},
       "[###.................]  16%  8,192 scans"},
      {"time left given",
       {23000, 46875, 22000, 1.408, 1.5, nullptr, false},
       "[#########...........]  49%  23,000 scans  15,625 scans/s  1.5 s left"},
      {"finished whole",
       {50000, 50000, 41808, 2.675712, -1, nullptr, true},
       "[####################] 100%  50,000 scans  15,625 scans/s"},
      {"finished with nothing",
       {0, 100, 0, 0, -1, "waiting for trigger", true},
       "[....................]   0%  0 scans"},
  };
  for (const Case& c : cases) EXPECT_EQ(acq::ProgressLine(c.state), c.line) << c.name;
}

}  // namespace

namespace {

// ---- The table of settings: quenlix-acq's options, --help and the JSON are made from it.

// The text of an option's entry in --help: its line and the continuation lines under it.
std::string HelpEntry(const std::string& usage, const std::string& option) {
  // "  --period T" or "  -p, --period T".
  size_t at = usage.find("  " + option + " ");
  if (at == std::string::npos) at = usage.find(", " + option + " ");
  if (at == std::string::npos) return "";
  size_t end = usage.find('\n', at);
  while (end != std::string::npos && usage.compare(end + 1, 4, "    ") == 0) {
    end = usage.find('\n', end + 1);
  }
  return usage.substr(at, end - at);
}

// A value of the row other than its default, as quenlix-acq takes it, and the field it gives.
std::pair<std::string, int64_t> OtherValue(const qxa::SettingRow& row) {
  switch (row.kind) {
    case qxa::SettingKind::kNames:
      return {row.names[row.name_count - 1], row.name_count - 1};
    case qxa::SettingKind::kRange:
      return {"1.28", 3};
    case qxa::SettingKind::kMicros:
      return {std::to_string(row.hi) + "us", row.hi};
    default:
      return {std::to_string(row.hi), row.hi};
  }
}

}  // namespace

TEST(SettingTable, EveryRowIsAnOptionInHelpAndAKeyOfTheJson) {
  const std::string usage = acq::UsageText();
  const qxa::Settings defaults;
  const nlohmann::ordered_json json = qxa::SettingsToJson(defaults);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  std::vector<std::string> expected;
  for (const qxa::SettingRow& row : qxa::kSettingRows) {
    SCOPED_TRACE(row.key);
    expected.emplace_back(row.key);
    if (std::string_view(row.key) == "range") expected.emplace_back("range_volts");
    if (std::string_view(row.key) == "trigger") {
      expected.insert(expected.end(), {"trigger_source", "trigger_type"});
    }
    if (row.kind == qxa::SettingKind::kLevel) expected.push_back(std::string(row.key) + "_volts");
    EXPECT_EQ(qxa::FindSetting(row.key), &row);
    if (row.old_key != nullptr) {
      EXPECT_EQ(qxa::FindSetting(row.old_key), &row);
    }
    if (std::string_view(row.key) == "ring") continue;  // --ring is the run's length
    const std::string entry = HelpEntry(usage, std::string(row.option) + " " + row.arg);
    ASSERT_FALSE(entry.empty()) << usage;
    std::string flat;  // the entry's words on one line
    for (const char c : entry) {
      if (c != '\n' && (c != ' ' || flat.empty() || flat.back() != ' ')) flat += c;
    }
    EXPECT_NE(flat.find("default " + qxa::ValueText(row, defaults)), std::string::npos) << flat;
    EXPECT_NE(flat.find(qxa::DomainText(row)), std::string::npos) << flat;
    // The JSON of the defaults: each field's value in the table's words.
    if (row.kind == qxa::SettingKind::kNames && row.json_name) {
      EXPECT_EQ(json[row.key], row.names[row.get(defaults)]);
    } else if (row.get != nullptr) {
      EXPECT_EQ(json[row.key], row.get(defaults));
    }
  }
  EXPECT_EQ(keys, expected);
}

TEST(SettingTable, EachOptionSetsItsRowsFieldAndItsEarlierNamesToo) {
  for (const qxa::SettingRow& row : qxa::kSettingRows) {
    if (std::string_view(row.key) == "ring") continue;
    SCOPED_TRACE(row.key);
    const auto [text, field] = OtherValue(row);
    std::vector<std::string> values = {text};
    if (row.old_names != nullptr) values.emplace_back(row.old_names[row.name_count - 1]);
    for (const std::string& value : values) {
      std::vector<std::string> args = {"quenlix-acq", "-o", "x.csv", row.option, value};
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      acq::Options o;
      std::string error;
      // The other settings' rules may refuse the value together; the option itself is read.
      acq::ParseOptions(static_cast<int>(argv.size()), argv.data(), &o, &error);
      EXPECT_EQ(error.rfind(std::string(row.option) + ":", 0), std::string::npos) << error;
      if (row.kind == qxa::SettingKind::kChannels) {
        EXPECT_EQ(o.channels, (std::vector<int>{15}));
        continue;
      }
      EXPECT_EQ(row.get(o), field) << value;
      const nlohmann::ordered_json json = qxa::SettingsToJson(o)[row.key];
      if (row.kind == qxa::SettingKind::kNames && row.json_name) {
        EXPECT_EQ(json, row.names[field]);
      } else {
        EXPECT_EQ(json, field);
      }
    }
  }
}

// The run's length and the period in the user's units: what the options give the run.
TEST(RunLengthOptions, DurationsAndRatesAreWorkedIntoScansAndPeriods) {
  struct Case {
    std::vector<std::string> args;
    int64_t scans;  // -1: refused
    double ring_seconds;
    int64_t period_us;
    const char* words;  // in the refusal
  };
  const Case cases[] = {
      {{"--duration", "2s"}, 31250, 0, 64, nullptr},
      // 1 ms for 16 channels is 992 us on the boards: 60 s is 60,484 scans of it.
      {{"-t", "1min", "-r", "1kHz"}, 60484, 0, 1000, nullptr},
      {{"--duration", "0.5"}, 7813, 0, 64, nullptr},
      {{"--ring", "30s"}, 131072, 30, 64, nullptr},
      {{"--ring", "2min", "--scans", "65536"}, 65536, 120, 64, nullptr},
      {{"--ring", "30"}, 131072, 30, 64, nullptr},
      {{"--rate", "15.625kHz"}, 1000, 0, 64, nullptr},
      {{"--period", "10kHz"}, 1000, 0, 100, nullptr},
      {{"--ring", "0"}, -1, 0, 0, "--ring: expected a duration above 0"},
      {{"--ring", "fast"}, -1, 0, 0, "--ring: expected a duration such as 30s"},
      {{"--duration", "2s", "--scans", "10"}, -1, 0, 0, "--duration and --scans"},
      {{"--duration", "2s", "--ring", "3s"}, -1, 0, 0, "--duration is a single run's length"},
      {{"--rate", "10kHz", "--period", "64us"}, -1, 0, 0, "--rate and --period"},
      {{"--period", "0.0001"}, -1, 0, 0, "--period: 0.0001 needs a unit: did you mean 100us?"},
      {{"--duration", "1000h"}, -1, 0, 0, "--scans: 56250000000 is too many scans"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"quenlix-acq", "-o", "x.csv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    acq::Options o;
    std::string error;
    const bool ok = acq::ParseOptions(static_cast<int>(argv.size()), argv.data(), &o, &error);
    EXPECT_EQ(ok, c.scans >= 0) << error;
    if (!ok) {
      EXPECT_NE(error.find(c.words), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(o.scans, c.scans);
    EXPECT_DOUBLE_EQ(o.ring_seconds, c.ring_seconds);
    EXPECT_EQ(o.ring, c.ring_seconds > 0);
    EXPECT_EQ(o.period_us, c.period_us);
  }
}
