// A publisher at a set rate, for bench/publish_bench.py: blocks of the counter pattern (the
// simulated boards' pattern 0) of BOARDS boards x CHANNELS channels sent through the layer's
// Publisher, paced to RATE megabytes per second in all, for SECONDS, with each board's stream
// trimmed to TRIM seconds. Prints its counts and CPU as one JSON line when done.
//
// Usage: quenlix-publish-load URL HOST RATE_MB_S SECONDS TRIM [BOARDS CHANNELS ROWS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "quenlix_publish.h"
#include "quenlix_run.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: quenlix-publish-load URL HOST RATE_MB_S SECONDS TRIM "
                 "[BOARDS CHANNELS ROWS]\n");
    return 2;
  }
  qxa::PublisherOptions options;
  std::string error;
  options.url = argv[1];
  if (!qxa::ParseRedisUrl(options.url, &options.address, &error) ||
      !qxa::CheckStreamHost(argv[2], &error)) {
    std::fprintf(stderr, "quenlix-publish-load: %s\n", error.c_str());
    return 2;
  }
  options.stream_host = argv[2];
  const double rate = std::atof(argv[3]) * 1e6;
  const double seconds = std::atof(argv[4]);
  options.trim_seconds = std::atof(argv[5]);
  const int boards = argc > 6 ? std::atoi(argv[6]) : 16;
  const int channels = argc > 7 ? std::atoi(argv[7]) : 16;
  const int64_t rows = argc > 8 ? std::atoll(argv[8]) : 1024;
  if (rate <= 0 || seconds <= 0 || boards < 1 || boards > 256 || channels < 1 || channels > 256 ||
      rows < 1) {
    std::fprintf(stderr, "quenlix-publish-load: bad rate, time or sizes\n");
    return 2;
  }

  qxa::RunDescription run;
  run.tool = "quenlix-publish-load";
  qxa::StampRun(&run);
  // The description's channels are the blocks' own, not added to the default settings'.
  run.settings.channels = qxa::FirstChannels(channels);
  run.sample_period_s = static_cast<double>(boards) * channels * 2 / rate;
  for (int b = 0; b < boards; ++b) run.boards.push_back(qxa::BoardIdentity{b, "", -1});

  // The pattern repeats every 65536 words: each block is a window into one period and a block.
  const int64_t period = 65536;
  std::vector<std::vector<uint16_t>> pattern(static_cast<size_t>(boards));
  for (int b = 0; b < boards; ++b) {
    for (int64_t w = 0; w < (period + rows) * channels; ++w) {
      pattern[b].push_back(static_cast<uint16_t>((w + 0x1000 * b) & 0xFFFF));
    }
  }

  qxa::Publisher publisher(options, [](const std::string& line) {
    std::fprintf(stderr, "quenlix-publish-load: publisher: %s\n", line.c_str());
  });
  publisher.Start(run);
  const double cpu_start = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const auto block_time =
      std::chrono::duration<double>(static_cast<double>(rows) * run.sample_period_s);
  const auto blocks = static_cast<int64_t>(seconds / block_time.count());
  for (int64_t n = 0; n < blocks; ++n) {
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(block_time * n));
    const int64_t first = n * rows;
    const size_t at = static_cast<size_t>((first * channels) % period);
    for (int b = 0; b < boards; ++b) {
      publisher.Publish(b, first, rows, channels, 0, pattern[b].data() + at);
    }
  }
  run.rows = blocks * rows;
  run.complete = true;
  publisher.Finish(run, std::vector<int64_t>(static_cast<size_t>(boards), 0), 30);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const qxa::PublisherStats s = publisher.stats();
  std::printf(
      "{\"published\": %lld, \"dropped\": %lld, \"outages\": %lld, \"blocks\": %lld, "
      "\"wall_s\": %.3f, \"cpu_s\": %.3f}\n",
      static_cast<long long>(s.published), static_cast<long long>(s.dropped),
      static_cast<long long>(s.outages), static_cast<long long>(blocks * boards), wall,
      CpuSeconds() - cpu_start);
  return 0;
}
