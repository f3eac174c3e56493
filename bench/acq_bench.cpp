// quenlix-acq output: ns per value written as CSV (codes and volts) and as raw words, for data
// sampled from unpaced simulated boards, beside a plain copy of the same bytes to the same
// file; then whole runs of the command. Prints "name: value unit" lines.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "acq_main.h"
#include "console_settings.h"
#include "quenlix.h"
#include "quenlix_run.h"
#include "quenlix_sim.h"
#include "writers.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBoards = 4;
constexpr int kChannels = 16;

// One run of `scans` scans from every simulated board, read through the exports.
std::vector<std::vector<uint16_t>> Sample(int32_t scans) {
  std::vector<std::vector<uint16_t>> data(kBoards,
                                          std::vector<uint16_t>(size_t{1} * scans * kChannels));
  uint16_t count = 0, ids[16] = {};
  if (Quenlix_Open_Driver(&count, ids) != 0 || Quenlix_Start_Driver(nullptr) != 0 ||
      qxtest::SendConsoleSettings({0, 1, 2, 3}, 13, 0, 0) != 0) {
    return {};
  }
  Quenlix_Start_Samp(scans);
  for (int b = 0; b < kBoards; ++b) {
    for (;;) {
      int32_t got = 0, pre = 0, status[2] = {};
      Quenlix_Get_Status(b, &got, &pre, status);
      if (got >= scans) break;
      usleep(1000);
    }
    Quenlix_Read_DllData(b, scans, 0, reinterpret_cast<int16_t*>(data[b].data()),
                         scans * kChannels * 2);
  }
  Quenlix_Stop_Samp();
  Quenlix_Stop_Driver();
  Quenlix_Close_Driver();
  return data;
}

template <typename F>
double BestSeconds(int rounds, F&& f) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Writes the run in one call, or in calls of `block` rows (as a paced run comes) when given.
double WriterSeconds(acq::Writer& writer, const qxa::RunDescription& run,
                     const std::vector<const uint16_t*>& boards, int64_t scans, int64_t block = 0) {
  std::string error;
  qxa::RunDescription ended = run;
  ended.rows = scans;
  ended.complete = true;
  const auto start = Clock::now();
  bool ok = writer.Begin(run, &error);
  const int64_t step = block > 0 ? block : scans;
  for (int64_t at = 0; ok && at < scans; at += step) {
    std::vector<const uint16_t*> rows;
    for (const uint16_t* b : boards) rows.push_back(b + at * kChannels);
    ok = writer.Write(rows.data(), std::min(step, scans - at));
  }
  if (!ok || !writer.Finish(ended, &error)) {
    std::fprintf(stderr, "writing failed: %s %s\n", error.c_str(), writer.WriteError().c_str());
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const int32_t scans = quick ? 50000 : 250000;
  const int rounds = quick ? 2 : 5;
  const std::string list =
      "sim:0/pattern=1/paced=0,sim:1/pattern=1/paced=0,"
      "sim:2/pattern=1/paced=0,sim:3/pattern=1/paced=0";
  QxSim_Configure(list.c_str());
  const auto data = Sample(scans);
  if (data.empty()) {
    std::fprintf(stderr, "sampling the simulated boards failed\n");
    return 1;
  }
  const auto dir = std::filesystem::temp_directory_path();
  const std::string csv = (dir / "quenlix-acq-bench.csv").string();
  const std::string raw = (dir / "quenlix-acq-bench.bin").string();
  qxa::RunDescription set;
  set.tool = "quenlix-acq-bench";
  for (int id = 0; id < kBoards; ++id) set.boards.push_back(qxa::BoardIdentity{id, "", -1});
  set.settings.channels = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  set.sample_period_s = 64e-6;
  std::vector<const uint16_t*> boards;
  for (const auto& d : data) boards.push_back(d.data());
  const double values = static_cast<double>(scans) * kBoards * kChannels;

  const double csv_s = BestSeconds(
      rounds, [&] { WriterSeconds(*acq::MakeCsvWriter(csv, false, false), set, boards, scans); });
  const double volts_s = BestSeconds(
      rounds, [&] { WriterSeconds(*acq::MakeCsvWriter(csv, true, true), set, boards, scans); });
  const double raw_s =
      BestSeconds(rounds, [&] { WriterSeconds(*acq::MakeRawWriter(raw), set, boards, scans); });
  // The same bytes from one contiguous buffer, written to the same file in one go.
  std::vector<uint16_t> contiguous;
  for (const auto& d : data) contiguous.insert(contiguous.end(), d.begin(), d.end());
  const double copy_s = BestSeconds(rounds, [&] {
    FILE* f = std::fopen(raw.c_str(), "wb");
    std::fwrite(contiguous.data(), 2, contiguous.size(), f);
    std::fclose(f);
  });
  // HDF5: uncompressed, and with shuffle and deflate at the default level 1 and at 6.
  const std::string h5 = (dir / "quenlix-acq-bench.h5").string();
  const int levels[3] = {0, 1, 6};
  double h5_bytes[3] = {};
  double h5_s[3] = {};
  for (int i = 0; i < 3; ++i) {
    h5_s[i] = BestSeconds(
        rounds, [&] { WriterSeconds(*acq::MakeHdf5Writer(h5, levels[i]), set, boards, scans); });
    h5_bytes[i] = static_cast<double>(std::filesystem::file_size(h5));
  }
  std::printf("values_per_run: %.0f values (%d boards x %d channels x %d scans)\n", values, kBoards,
              kChannels, scans);
  std::printf("csv_codes: %.2f ns/value\n", csv_s * 1e9 / values);
  std::printf("csv_volts_with_time: %.2f ns/value\n", volts_s * 1e9 / values);
  std::printf("raw: %.2f ns/value\n", raw_s * 1e9 / values);
  std::printf("plain_copy_same_bytes: %.2f ns/value\n", copy_s * 1e9 / values);
  std::printf("raw_over_plain_copy: %.2f x\n", raw_s / copy_s);
  std::printf("hdf5_uncompressed: %.2f ns/value\n", h5_s[0] * 1e9 / values);
  std::printf("hdf5_uncompressed_over_raw: %.2f x\n", h5_s[0] / raw_s);
  for (int i = 1; i < 3; ++i) {
    std::printf("hdf5_deflate%d_shuffle: %.2f ns/value\n", levels[i], h5_s[i] * 1e9 / values);
    std::printf("hdf5_deflate%d_shuffle_ratio: %.2f (file / samples)\n", levels[i],
                h5_bytes[i] / (values * 2));
  }
  std::printf("hdf5_uncompressed_ratio: %.2f (file / samples)\n", h5_bytes[0] / (values * 2));
  // Blocks of 100 rows, as a paced single run hands them over (about 6 ms of scans at 64 us),
  // for the first 20,000 scans.
  const int64_t block_scans = std::min<int64_t>(scans, 20000);
  for (const int level : {0, 1}) {
    const double blocks_s = BestSeconds(
        2, [&] { WriterSeconds(*acq::MakeHdf5Writer(h5, level), set, boards, block_scans, 100); });
    std::printf("hdf5_%s_blocks_of_100_rows: %.2f ns/value\n",
                level == 0 ? "uncompressed" : "deflate1_shuffle",
                blocks_s * 1e9 / (static_cast<double>(block_scans) * kBoards * kChannels));
  }

  // Whole runs of the command: sampling, read-out and writing together; HDF5 with the default
  // compression (shuffle and deflate 1) and without.
  const struct {
    const char* name;
    std::string path;
    const char* compression;
  } whole[] = {{"csv", csv, nullptr},
               {"raw", raw, nullptr},
               {"hdf5_deflate1_shuffle", h5, nullptr},
               {"hdf5_uncompressed", h5, "0"}};
  for (const auto& [name, path, compression] : whole) {
    const std::string count = std::to_string(scans);
    std::vector<std::string> args = {"quenlix-acq", "-o", path, "--scans", count, "-q"};
    if (compression != nullptr) args.insert(args.end(), {"--compress", compression});
    std::vector<char*> argv2;
    for (auto& a : args) argv2.push_back(a.data());
    FILE* sink = std::fopen("/dev/null", "w");
    const double run_s = BestSeconds(rounds, [&] {
      QxSim_Configure(list.c_str());
      acq::Main(static_cast<int>(argv2.size()), argv2.data(), sink, sink);
    });
    std::fclose(sink);
    std::printf("whole_run_%s: %.2f ns/value (%.3f s)\n", name, run_s * 1e9 / values, run_s);
  }
  std::filesystem::remove(csv);
  std::filesystem::remove(raw);
  std::filesystem::remove(h5);
  std::filesystem::remove(raw + ".json");
  return 0;
}
