// Acquisition benchmarks on simulated boards. Prints plain "name: value unit" lines.
//
//   data path       words moved into host buffers per second by unpaced boards, beside a plain
//                   memcpy of the same bytes (the ratio is the figure)
//   cycle overhead  time per worker cycle (poll, announce, bulk read) with a zero-latency board
//   realistic bus   16 paced boards on a simulated USB 2.0 bus, per transfer-size code, with
//                   board 0 enumerated first and last (bus_master_last_...): whether every
//                   word arrived, the CPU time per second of sampling and the status
//                   polls; the CPU time of 1 and 16 boards waiting for a trigger; the worst
//                   delay from a trigger to the first block read and from a stop request to
//                   its return
//
// A bus run's CPU figure (_cpu) is the whole process's, the simulated boards and bus included,
// from the call that starts sampling to the end-of-run event, over that time. The lines beside
// it split it: the start sequence (_start, which samples little), the sampling after it
// (_sampling_cpu), the page faults and context switches of the run, and at the default code
// the same waits replayed on their own (_waits_alone_cpu): one thread a board sleeping through
// the run's transfers and the gaps between its cycles, without the library or a board, which
// is what the bus's latency and the cycles' rests cost this machine at the least.
//
// Usage: quenlix-acquisition-bench [--quick] [--code N] [data|cycle|bus ...]
//   --code N  the realistic bus's single runs at transfer-size code N only
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "board_table.h"
#include "cpu_time.h"
#include "quenlix.h"
#include "quenlix_acquire.h"
#include "quenlix_sim.h"
#include "qx/platform.h"
#include "qx_event_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Rig {
  QxEventQueue* events = QxEventQueue_Create();
  QxWindow window = QxEventQueue_Window(events);

  // Opens and starts `boards` boards with the given options and sends a full parameter set.
  // The bus enumerates them in the order of their IDs, or in the reverse order (the master
  // last) with `master_last`.
  bool Setup(int boards, const std::string& options, int channels, int period_us, int code,
             int trigger = 0, bool master_last = false) {
    std::string list;
    for (int i = 0; i < boards; ++i) {
      const int b = master_last ? boards - 1 - i : i;
      list += (i ? ",sim:" : "sim:") + std::to_string(b) + options;
    }
    QxSim_Configure(list.c_str());
    uint16_t num = 0, ids[16];
    if (Quenlix_Open_Driver(&num, ids) != 0 || Quenlix_Start_Driver(&window) != 0) return false;
    return ParameterSet(boards, channels, period_us, code, trigger);
  }

  // A single run with no optional events, on the software trigger or `trigger`.
  static bool ParameterSet(int boards, int channels, int period_us, int code, int trigger = 0) {
    qxa::Settings s;
    s.channels = qxa::FirstChannels(channels);
    s.trigger = trigger;
    s.level_low = 10;
    s.level_high = 20;
    s.period_us = period_us;
    s.transfer_size_code = code;
    s.event_mask = 0;
    qxa::Failure failure;
    return qxa::ApplySettings(qxa::FirstChannels(boards), s, &failure);
  }

  bool AwaitFinished(int timeout_ms) {
    QxEvent e{};
    while (QxEventQueue_Wait(events, timeout_ms, &e) == 1) {
      if (e.lparam == QX_EVENT_FINISHED) return true;
      if (e.lparam == QX_EVENT_LOST || e.lparam == QX_EVENT_BOARD_ERROR) return false;
    }
    return false;
  }

  void Teardown() {
    Quenlix_Stop_Samp();
    Quenlix_Stop_Driver();
    Quenlix_Close_Driver();
    QxSim_Reset();
  }

  ~Rig() { QxEventQueue_Destroy(events); }
};

// Every word of every board's run against the counter pattern; the number of wrong words.
uint64_t CheckCounter(int boards, int channels, int scans) {
  std::vector<int16_t> data(static_cast<size_t>(channels) * scans);
  uint64_t wrong = 0;
  for (int b = 0; b < boards; ++b) {
    if (Quenlix_Read_DllData(b, scans, 0, data.data(), static_cast<int32_t>(data.size() * 2)) !=
        0) {
      wrong += data.size();
      continue;
    }
    for (size_t i = 0; i < data.size(); ++i) {
      wrong += static_cast<uint16_t>(data[i]) != static_cast<uint16_t>(i + 0x1000 * b);
    }
  }
  return wrong;
}

double MemcpyRate(size_t bytes) {
  std::vector<uint8_t> from(bytes, 1), to(bytes);
  std::memcpy(to.data(), from.data(), bytes);  // fault the pages in first
  const auto start = Clock::now();
  int rounds = 0;
  do {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    ++rounds;
  } while (Seconds(Clock::now() - start) < 0.2);
  return rounds * (bytes / 2.0) / Seconds(Clock::now() - start);
}

// Status polls in the boards' request logs.
uint64_t StatusPolls(int boards) {
  uint64_t polls = 0;
  for (int bus = 0; bus < boards; ++bus) {
    const int count = QxSim_LogCount(bus);
    QxSimTransfer t{};
    for (int i = 0; i < count; ++i) {
      polls += QxSim_LogGet(bus, i, &t) == 0 && t.request == qx::protocol::kRequestStatusPoll &&
               t.request_type == qx::protocol::kVendorIn;
    }
  }
  return polls;
}

uint64_t WordsRead(int boards) {
  uint64_t words = 0;
  for (int bus = 0; bus < boards; ++bus) words += QxSim_Get(bus, "words_read");
  return words;
}

void DataPath(bool quick) {
  const int channels = 16;
  const double window = quick ? 0.3 : 1.0;
  for (int boards : {1, 4, 16}) {
    for (int code : {0, 8, 13}) {
      const std::string name =
          "data_path_" + std::to_string(boards) + "b_code" + std::to_string(code);
      // A single run first: every word checked.
      const int scans = (quick ? 1 << 14 : 1 << 16) / boards;
      Rig rig;
      bool ok = rig.Setup(boards, "/paced=0/pattern=0/log=0", channels, 64, code) &&
                Quenlix_Start_Samp(scans) == 0 && rig.AwaitFinished(120000);
      const uint64_t wrong = ok ? CheckCounter(boards, channels, scans) : 0;
      // Then a ring run, all boards streaming at once, measured over a window once all started.
      ok = ok && Quenlix_Stop_Samp() == 0 && Rig::ParameterSet(boards, channels, 64, code) &&
           Quenlix_Set_SampLoop(1) == 0 && Quenlix_Start_Samp(scans) == 0;
      if (!ok) {
        std::printf("%s: failed\n", name.c_str());
        rig.Teardown();
        continue;
      }
      const uint64_t before = WordsRead(boards);
      const auto start = Clock::now();
      qxp::Sleep(static_cast<uint32_t>(window * 1000));
      const uint64_t moved = WordsRead(boards) - before;
      const double rate = moved / Seconds(Clock::now() - start);
      Quenlix_Stop_Samp_Loop();
      const double copy = MemcpyRate(uint64_t{16} * channels * 8192 * 2);
      std::printf("%s_rate: %.1f Mwords/s\n", name.c_str(), rate / 1e6);
      std::printf("%s_memcpy: %.1f Mwords/s\n", name.c_str(), copy / 1e6);
      std::printf("%s_ratio: %.3f\n", name.c_str(), rate / copy);
      std::printf("%s_wrong_words: %llu\n", name.c_str(), static_cast<unsigned long long>(wrong));
      rig.Teardown();
    }
  }
}

void CycleOverhead(bool quick) {
  // One channel and blocks of one scan: the board's own work per cycle is next to nothing.
  const int scans = quick ? 20000 : 200000;
  Rig rig;
  if (!rig.Setup(1, "/paced=0/pattern=0/log=0/available_words=1", 1, 4, 0)) {
    std::printf("cycle: setup failed\n");
    return;
  }
  Quenlix_Start_Samp(scans);
  const auto start = Clock::now();
  const uint32_t before = qx::Board.TransferredWords[0];
  rig.AwaitFinished(120000);
  const double elapsed = Seconds(Clock::now() - start);
  const double cycles = scans - before;
  rig.Teardown();
  std::printf("cycle_time: %.2f us\n", elapsed / cycles * 1e6);

  // The same three transfers sent straight to the simulated board through the driver
  // stand-in: what the platform and the board cost without the library.
  QxSim_Configure("sim:0/paced=0/pattern=0/log=0/available_words=1");
  qxp::DeviceInfoSet* set = qxp::GetClassDevices();
  char path[64];
  uint32_t required = 0;
  qxp::GetDeviceInterfacePath(set, 0, path, sizeof path, &required);
  qxp::DestroyDeviceInfoSet(set);
  const qxp::Handle handle = qxp::CreateDevice(path);
  const int rounds = quick ? 20000 : 200000;
  uint8_t buffer[38 + 64] = {};
  auto request = [&](uint8_t type, uint8_t code, uint16_t length, uint8_t data) {
    std::memset(buffer, 0, sizeof buffer);
    buffer[38] = data;
    buffer[0] = type;
    buffer[1] = code;
    buffer[6] = static_cast<uint8_t>(length);
    buffer[8] = 1;
    buffer[30] = 38;
    buffer[34] = static_cast<uint8_t>(length);
    uint32_t returned = 0;
    qxp::DeviceIoControl(handle, qxp::kVendorRequestCode, buffer, 38 + length, buffer, 38 + length,
                         &returned, nullptr);
  };
  const auto raw_start = Clock::now();
  uint8_t header[38] = {};
  header[13] = qx::protocol::kBulkEndpoint;
  uint16_t word = 0;
  for (int i = 0; i < rounds; ++i) {
    request(qx::protocol::kVendorIn, qx::protocol::kRequestStatusPoll, 11, 0);
    request(qx::protocol::kVendorOut, qx::protocol::kRequestAnnounceBlock, 4, 1);
    uint32_t returned = 0;
    qxp::DeviceIoControl(handle, qxp::kBulkReadCode, header, 38, &word, 2, &returned, nullptr);
  }
  const double raw = Seconds(Clock::now() - raw_start) / rounds;
  qxp::CloseDevice(handle);
  QxSim_Reset();
  std::printf("cycle_board_and_platform_time: %.2f us\n", raw * 1e6);
  std::printf("cycle_library_time: %.2f us\n", (elapsed / cycles - raw) * 1e6);
}

// Trigger to the master's first block and stop request to Quenlix_Stop_Samp returning, on the
// realistic bus.
void Latencies(bool quick, int boards) {
  const int channels = 16;
  const int period_us = 64;
  const int code = 8;  // blocks of 256 scans: 16.4 ms of sampling
  const double block_ms = (channels << (code + 1)) / 2.0 / channels * period_us / 1000;
  const int rounds = quick ? 5 : 20;
  double worst_trigger_ms = 0;
  double worst_stop_ms = 0;
  for (int round = 0; round < rounds; ++round) {
    // The trigger comes 100 ms + a varying part of a poll interval after the run starts.
    const int trigger_scan = (100000 + 137 * round) / period_us;
    Rig rig;
    if (!rig.Setup(boards,
                   "/pattern=0/log=0/usb_latency_us=125/usb_bytes_per_us=40/trigger_after=" +
                       std::to_string(trigger_scan),
                   channels, period_us, code, 3) ||
        Quenlix_Start_Samp(1 << 20) != 0) {
      std::printf("latency: setup failed\n");
      rig.Teardown();
      return;
    }
    while (qx::Board.TransferredWords[0] == 0) std::this_thread::yield();
    const double elapsed_ms = QxSim_Get(0, "run_elapsed_us") / 1000.0;
    worst_trigger_ms = std::max(worst_trigger_ms, elapsed_ms - trigger_scan * period_us / 1000.0);
    qxp::Sleep(50);
    const auto stop = Clock::now();
    Quenlix_Stop_Samp();
    worst_stop_ms = std::max(worst_stop_ms, Seconds(Clock::now() - stop) * 1000);
    rig.Teardown();
  }
  std::printf("trigger_to_first_block_%db_worst: %.1f ms (the block's own sampling: %.1f ms)\n",
              boards, worst_trigger_ms, block_ms);
  std::printf("stop_request_to_return_%db_worst: %.1f ms\n", boards, worst_stop_ms);
}

// Every board's logged transfers as (begin, end) in ns from the first one's begin.
using Spans = std::vector<std::vector<std::pair<int64_t, int64_t>>>;
Spans LoggedSpans(int boards) {
  Spans spans(static_cast<size_t>(boards));
  int64_t first = INT64_MAX;
  QxSimTransfer t{};
  for (int bus = 0; bus < boards; ++bus) {
    for (int i = 0; i < QxSim_LogCount(bus); ++i) {
      if (QxSim_LogGet(bus, i, &t) != 0) continue;
      spans[bus].emplace_back(t.begin_ns, t.end_ns);
      first = std::min(first, t.begin_ns);
    }
  }
  for (auto& board : spans) {
    for (auto& [begin, end] : board) {
      begin -= first;
      end -= first;
    }
  }
  return spans;
}

// The process's CPU per second while one thread a board sleeps through `spans` as the run did:
// until each transfer's begin when it follows a gap (a cycle's rest), then until its end (the
// bus's time), with the fine timer slack the simulated bus sleeps with.
double WaitsAloneCpu(const Spans& spans) {
  const double cpu_before = CpuSeconds();
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (const auto& board : spans) {
    threads.emplace_back([&board, start] {
      prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
      int64_t last_end = 0;
      for (const auto& [begin, end] : board) {
        if (begin - last_end > 200000) {
          std::this_thread::sleep_until(start + std::chrono::nanoseconds(begin));
        }
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(end));
        last_end = end;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return 100 * (CpuSeconds() - cpu_before) / Seconds(Clock::now() - start);
}

// One single run of `boards` paced boards on the realistic bus at transfer-size code `code`;
// prints its lines as bus_code<code>_..., or bus_master_last_code<code>_... with board 0
// enumerated last. With `waits_alone`, also the cost of its waits replayed on their own.
void BusRun(int boards, int channels, int period_us, int code, double seconds, bool master_last,
            bool waits_alone) {
  const char* name = master_last ? "bus_master_last_code" : "bus_code";
  const int scans = static_cast<int>(seconds * 1e6 / period_us);
  Rig rig;
  if (!rig.Setup(boards, "/pattern=0/usb_latency_us=125/usb_bytes_per_us=40", channels, period_us,
                 code, 0, master_last)) {
    std::printf("%s%d: setup failed\n", name, code);
    rig.Teardown();
    return;
  }
  for (int bus = 0; bus < boards; ++bus) QxSim_LogClear(bus);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const double cpu_before = CpuSeconds();
  const auto start = Clock::now();
  bool done = Quenlix_Start_Samp(scans) == 0;
  const double cpu_started = CpuSeconds();
  const auto started = Clock::now();
  done = done && rig.AwaitFinished(static_cast<int>(seconds * 1000 * 3 + 10000));
  const auto end = Clock::now();
  const double cpu_end = CpuSeconds();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const double elapsed = Seconds(end - start);
  const double sampling = Seconds(end - started);
  const uint64_t wrong =
      done ? CheckCounter(boards, channels, scans) : uint64_t{1} * boards * channels * scans;
  std::printf("%s%d_all_words: %s\n", name, code, done && wrong == 0 ? "yes" : "no");
  std::printf("%s%d_wrong_or_missing_words: %llu\n", name, code,
              static_cast<unsigned long long>(wrong));
  std::printf("%s%d_run_time: %.2f s\n", name, code, elapsed);
  std::printf("%s%d_cpu: %.1f %% of one core\n", name, code,
              100 * (cpu_end - cpu_before) / elapsed);
  std::printf("%s%d_start: %.2f s, %.1f ms of CPU\n", name, code, elapsed - sampling,
              1000 * (cpu_started - cpu_before));
  std::printf("%s%d_sampling_cpu: %.1f %% of one core (after the start)\n", name, code,
              100 * (cpu_end - cpu_started) / sampling);
  std::printf("%s%d_page_faults: %ld\n", name, code, after.ru_minflt - before.ru_minflt);
  std::printf("%s%d_context_switches: %ld\n", name, code,
              after.ru_nvcsw - before.ru_nvcsw + after.ru_nivcsw - before.ru_nivcsw);
  std::printf("%s%d_status_polls_per_board_per_s: %.0f\n", name, code,
              StatusPolls(boards) / elapsed / boards);
  const Spans spans = waits_alone ? LoggedSpans(boards) : Spans{};
  rig.Teardown();
  if (waits_alone) {
    std::printf("%s%d_waits_alone_cpu: %.1f %% of one core\n", name, code, WaitsAloneCpu(spans));
  }
}

void RealisticBus(bool quick, int only_code) {
  const int boards = 16;
  const int channels = 16;
  const int period_us = 64;  // 4 us per channel
  const double seconds = quick ? 2 : 10;
  const int default_code = qxa::Settings{}.transfer_size_code;
  for (int code = 6; code <= 13; ++code) {
    if (only_code >= 0 && code != only_code) continue;
    for (const bool master_last : {false, true}) {
      BusRun(boards, channels, period_us, code, seconds, master_last, code == default_code);
    }
  }
  if (only_code >= 0) return;
  // One and sixteen boards waiting for a trigger that never comes.
  for (int waiting : {1, 16}) {
    Rig rig;
    if (rig.Setup(waiting, "/pattern=0/log=0/usb_latency_us=125/trigger_after=100000000", 1, 1000,
                  8, 3)) {  // rise through the levels
      Quenlix_Start_Samp(1000);
      const double cpu_before = CpuSeconds();
      const auto start = Clock::now();
      qxp::Sleep(quick ? 1000 : 3000);
      const char* name = waiting == 1 ? "waiting_for_trigger" : "waiting_for_trigger_16b";
      std::printf("%s_cpu: %.1f %% of one core\n", name,
                  100 * (CpuSeconds() - cpu_before) / Seconds(Clock::now() - start));
    }
    rig.Teardown();
  }
  Latencies(quick, 1);
  Latencies(quick, 16);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool quick = false;
  int only_code = -1;
  std::vector<std::string> parts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--code") == 0 && i + 1 < argc) {
      only_code = std::atoi(argv[++i]);
    } else {
      parts.emplace_back(argv[i]);
    }
  }
  if (parts.empty()) parts = {"data", "cycle", "bus"};
  for (const auto& part : parts) {
    if (part == "data") DataPath(quick);
    if (part == "cycle") CycleOverhead(quick);
    if (part == "bus") RealisticBus(quick, only_code);
  }
  return 0;
}
