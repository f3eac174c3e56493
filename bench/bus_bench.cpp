// How many boards the simulated USB 2.0 bus carries at each transfer size, beside the model of
// a bus that carries one transfer at a time.
//
//   table    single runs of 16 channels at 64 us on 1, 4, 8, 12 and 16 paced boards, transfer
//            codes 5 to 13: the run's wall time over its sampling time (best, worst and
//            spread of the repeats), the model's ratio, the status polls per board and second,
//            and whether every word arrived and no two transfers overlapped
//   series   twenty single runs in a row of 16 boards at each code from 8 to 13, board 0 first
//            and last on the bus: the slowest run against its bound (1.05 x the sampling time
//            plus one block), the polls and the CPU time
//   trigger  trigger to the master's first block with 16 boards at code 8, against one block
//            time plus one round of the boards' cycles
//
// The model: one cycle of a board is a status poll, an announcement and a bulk read, three
// transfers of `latency` each plus the block's bytes over the bandwidth. B boards keep up when
//   B x (3 x latency + block_bytes / bandwidth) <= block_time,
// and otherwise their run takes that sum over block_time times its sampling time.
//
// A run's wall time counts from the master's start of sampling to the end-of-run event: the
// start sequence before it (a fixed wait per board, some 0.4 s for 16 boards) samples nothing;
// the series and run:... print it apart.
//
// Usage: quenlix-bus-bench [--quick] [--trace FILE] [table|series|trigger|run:CODE:BOARDS:LAST ...]
//   run:...   one run at CODE on BOARDS boards, board 0 last on the bus when LAST is 1
//   --quick   fewer and shorter runs (table: one 1 s run per case; series: five runs a case)
//   --trace   writes every transfer of the last run (of trigger: the slowest) as CSV: bus, seq,
//             request, begin and end (ns), and a poll's available bytes, an announcement's
//             words or a bulk read's bytes
#include <algorithm>
#include <chrono>
#include <cstdio>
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

constexpr int kChannels = 16;
constexpr int kPeriodUs = 64;  // 4 us per channel
constexpr int kLatencyUs = 125;
constexpr int kBytesPerUs = 40;

// Bytes and sampling time of one block at transfer code `code`.
uint32_t BlockBytes(int code) {
  return static_cast<uint32_t>(kChannels) << (code + 1);
}
double BlockSeconds(int code) {
  return BlockBytes(code) / 2.0 / kChannels * kPeriodUs / 1e6;
}

// The serialized bus's ratio of wall time to sampling time: at least 1.
double Model(int boards, int code) {
  const double cycle_us = 3.0 * kLatencyUs + static_cast<double>(BlockBytes(code)) / kBytesPerUs;
  return std::max(1.0, boards * cycle_us / (BlockSeconds(code) * 1e6));
}

struct Result {
  bool ok = false;        // every word arrived, word for word
  double wall = 0;        // the master's start of sampling to the end-of-run event, s
  double start = 0;       // Quenlix_Start_Samp's call to the master's start of sampling, s
  double cpu = 0;         // share of one core over the run
  double polls = 0;       // status polls per board and second
  double overlapped = 0;  // transfers that overlapped another board's
};

// Every word of every board's run against the counter pattern.
bool WordsRight(int boards, int scans) {
  std::vector<int16_t> data(static_cast<size_t>(kChannels) * scans);
  for (int b = 0; b < boards; ++b) {
    if (Quenlix_Read_DllData(b, scans, 0, data.data(), static_cast<int32_t>(data.size() * 2)) !=
        0) {
      return false;
    }
    for (size_t i = 0; i < data.size(); ++i) {
      if (static_cast<uint16_t>(data[i]) != static_cast<uint16_t>(i + 0x1000 * b)) return false;
    }
  }
  return true;
}

std::vector<std::pair<int, QxSimTransfer>> Transfers(int boards) {
  std::vector<std::pair<int, QxSimTransfer>> all;
  for (int bus = 0; bus < boards; ++bus) {
    const int count = QxSim_LogCount(bus);
    QxSimTransfer t{};
    for (int i = 0; i < count; ++i) {
      if (QxSim_LogGet(bus, i, &t) == 0) all.emplace_back(bus, t);
    }
  }
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.second.begin_ns < b.second.begin_ns; });
  return all;
}

void WriteTrace(const char* path, const std::vector<std::pair<int, QxSimTransfer>>& all) {
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return;
  // bytes: a bulk read's length, a poll's available bytes, an announcement's words.
  std::fprintf(f, "bus,seq,request,begin_ns,end_ns,bytes\n");
  for (const auto& [bus, t] : all) {
    uint32_t bytes = t.bulk_bytes;
    if (t.endpoint == 0 && t.request == qx::protocol::kRequestStatusPoll) {
      bytes = t.data[8] | (t.data[9] << 8) | (t.data[10] << 16);
    } else if (t.endpoint == 0 && t.request == qx::protocol::kRequestAnnounceBlock) {
      bytes = t.data[0] | (t.data[1] << 8) | (t.data[2] << 16) | (t.data[3] << 24);
    }
    std::fprintf(f, "%d,%u,%d,%lld,%lld,%u\n", bus, t.seq, t.endpoint != 0 ? 0x100 : t.request,
                 static_cast<long long>(t.begin_ns), static_cast<long long>(t.end_ns), bytes);
  }
  std::fclose(f);
}

// One single run of `seconds` of sampling on `boards` paced boards, board 0 enumerated first
// or last; the trigger `trigger_after` scans after the start (-1: the software trigger).
Result Run(int boards, int code, double seconds, bool master_last, const char* trace) {
  Result r;
  QxEventQueue* events = QxEventQueue_Create();
  QxWindow window = QxEventQueue_Window(events);
  std::string list;
  for (int i = 0; i < boards; ++i) {
    const int b = master_last ? boards - 1 - i : i;
    list += (i ? ",sim:" : "sim:") + std::to_string(b) +
            "/pattern=0/usb_latency_us=" + std::to_string(kLatencyUs) +
            "/usb_bytes_per_us=" + std::to_string(kBytesPerUs);
  }
  QxSim_Configure(list.c_str());
  uint16_t num = 0, ids[16];
  qxa::Settings s;
  s.channels = qxa::FirstChannels(kChannels);
  s.period_us = kPeriodUs;
  s.transfer_size_code = code;
  s.event_mask = 0;
  qxa::Failure failure;
  const int scans = static_cast<int>(seconds * 1e6 / kPeriodUs);
  if (Quenlix_Open_Driver(&num, ids) == 0 && Quenlix_Start_Driver(&window) == 0 &&
      qxa::ApplySettings(qxa::FirstChannels(boards), s, &failure)) {
    for (int bus = 0; bus < boards; ++bus) QxSim_LogClear(bus);
    const double cpu_before = CpuSeconds();
    const auto start = Clock::now();
    bool finished = false;
    if (Quenlix_Start_Samp(scans) == 0) {
      QxEvent e{};
      while (QxEventQueue_Wait(events, static_cast<int>(seconds * 10000) + 10000, &e) == 1) {
        if (e.lparam == QX_EVENT_FINISHED) finished = true;
        if (finished || e.lparam == QX_EVENT_LOST || e.lparam == QX_EVENT_BOARD_ERROR) break;
      }
    }
    const double total = Seconds(Clock::now() - start);
    const double cpu = CpuSeconds() - cpu_before;
    r.wall = QxSim_Get(master_last ? boards - 1 : 0, "run_elapsed_us") / 1e6;
    r.start = total - r.wall;
    r.cpu = cpu / total;
    r.ok = finished && WordsRight(boards, scans);
    const auto all = Transfers(boards);
    uint64_t polls = 0;
    int64_t last_end = 0;
    for (const auto& [bus, t] : all) {
      polls += t.request == qx::protocol::kRequestStatusPoll &&
               t.request_type == qx::protocol::kVendorIn;
      r.overlapped += t.begin_ns < last_end;
      last_end = std::max(last_end, t.end_ns);
    }
    r.polls = polls / total / boards;
    if (trace != nullptr) WriteTrace(trace, all);
  }
  Quenlix_Stop_Samp();
  Quenlix_Stop_Driver();
  Quenlix_Close_Driver();
  QxSim_Reset();
  QxEventQueue_Destroy(events);
  return r;
}

void Table(bool quick, const char* trace) {
  const double seconds = quick ? 1 : 2;
  const int repeats = quick ? 1 : 3;
  std::printf("# %d channels at %d us, %d us a transfer, %d bytes/us; %.0f s runs, %d each\n",
              kChannels, kPeriodUs, kLatencyUs, kBytesPerUs, seconds, repeats);
  std::printf("%-5s %-8s %-7s %-6s %-8s %-8s %-7s %-10s %-6s %s\n", "code", "block", "boards",
              "model", "best", "worst", "spread", "vs_model", "polls", "words");
  for (int code = 5; code <= 13; ++code) {
    for (int boards : {1, 4, 8, 12, 16}) {
      double best = 1e9, worst = 0, polls = 0;
      bool ok = true;
      for (int k = 0; k < repeats; ++k) {
        const Result r = Run(boards, code, seconds, k % 2 == 1, trace);
        const double ratio = r.wall / seconds;
        best = std::min(best, ratio);
        worst = std::max(worst, ratio);
        polls += r.polls / repeats;
        ok = ok && r.ok && r.overlapped == 0;
      }
      std::printf("%-5d %-8.1f %-7d %-6.2f %-8.2f %-8.2f %-7.2f %-10.3f %-6.0f %s\n", code,
                  BlockSeconds(code) * 1e3, boards, Model(boards, code), best, worst, worst - best,
                  worst / Model(boards, code), polls, ok ? "all" : "WRONG");
    }
  }
}

void Series(bool quick, const char* trace) {
  const double seconds = 2;
  const int runs = quick ? 5 : 20;
  for (int code = 8; code <= 13; ++code) {
    for (const bool master_last : {false, true}) {
      const double bound = 1.05 * seconds + BlockSeconds(code);
      double worst = 0, best = 1e9, polls = 0, cpu = 0, start = 0;
      int late = 0, wrong = 0;
      for (int k = 0; k < runs; ++k) {
        const Result r = Run(16, code, seconds, master_last, trace);
        worst = std::max(worst, r.wall);
        best = std::min(best, r.wall);
        late += r.wall > bound;
        wrong += !r.ok || r.overlapped != 0;
        polls = std::max(polls, r.polls);
        cpu = std::max(cpu, r.cpu);
        start = std::max(start, r.start);
      }
      std::printf(
          "series_code%d%s: %d runs, %.2f..%.2f s (bound %.2f s) after starts of at most %.2f s, "
          "%d late, %d wrong, polls/board/s at most %.0f, cpu at most %.1f %%\n",
          code, master_last ? "_master_last" : "", runs, best, worst, bound, start, late, wrong,
          polls, 100 * cpu);
    }
  }
}

// Trigger to the master's first block, 16 boards at code 8, the trigger 100 ms after the start.
void Trigger(bool quick, const char* trace) {
  const int code = 8;
  const int boards = 16;
  const double cycle_ms =
      (3.0 * kLatencyUs + static_cast<double>(BlockBytes(code)) / kBytesPerUs) * boards / 1000;
  double worst = 0;
  for (int round = 0; round < (quick ? 5 : 20); ++round) {
    const int trigger_scan = (100000 + 137 * round) / kPeriodUs;
    QxEventQueue* events = QxEventQueue_Create();
    QxWindow window = QxEventQueue_Window(events);
    std::string list;
    for (int b = 0; b < boards; ++b) {
      list += (b ? ",sim:" : "sim:") + std::to_string(b) +
              "/pattern=0/usb_latency_us=125/usb_bytes_per_us=40/trigger_after=" +
              std::to_string(trigger_scan);
    }
    QxSim_Configure(list.c_str());
    uint16_t num = 0, ids[16];
    qxa::Settings s;
    s.channels = qxa::FirstChannels(kChannels);
    s.trigger = 3;
    s.level_low = 10;
    s.level_high = 20;
    s.period_us = kPeriodUs;
    s.transfer_size_code = code;
    s.event_mask = 0;
    qxa::Failure failure;
    if (Quenlix_Open_Driver(&num, ids) == 0 && Quenlix_Start_Driver(&window) == 0 &&
        qxa::ApplySettings(qxa::FirstChannels(boards), s, &failure) &&
        Quenlix_Start_Samp(1 << 20) == 0) {
      while (qx::Board.TransferredWords[0] == 0) std::this_thread::yield();
      const double elapsed_ms = QxSim_Get(0, "run_elapsed_us") / 1000.0;
      const double delay_ms = elapsed_ms - trigger_scan * kPeriodUs / 1000.0;
      // The trace of the slowest round.
      if (trace != nullptr && delay_ms > worst) WriteTrace(trace, Transfers(boards));
      worst = std::max(worst, delay_ms);
    }
    Quenlix_Stop_Samp();
    Quenlix_Stop_Driver();
    Quenlix_Close_Driver();
    QxSim_Reset();
    QxEventQueue_Destroy(events);
  }
  std::printf("trigger_to_first_block_16b_worst: %.1f ms (bound: block %.1f ms + round %.1f ms)\n",
              worst, BlockSeconds(code) * 1e3, cycle_ms);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool quick = false;
  const char* trace = nullptr;
  std::vector<std::string> parts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--trace") == 0 && i + 1 < argc) {
      trace = argv[++i];
    } else {
      parts.emplace_back(argv[i]);
    }
  }
  if (parts.empty()) parts = {"table", "series", "trigger"};
  std::printf("# machine: %u hardware threads\n", std::thread::hardware_concurrency());
  for (const auto& part : parts) {
    if (part == "table") Table(quick, trace);
    if (part == "series") Series(quick, trace);
    if (part == "trigger") Trigger(quick, trace);
    int code = 0, boards = 0, last = 0;
    if (std::sscanf(part.c_str(), "run:%d:%d:%d", &code, &boards, &last) == 3) {
      const Result r = Run(boards, code, quick ? 1 : 2, last != 0, trace);
      std::printf(
          "run code %d, %d boards%s: %.2f s (model %.2f s) after a start of %.2f s, "
          "polls/board/s %.0f, cpu %.1f %%, %s\n",
          code, boards, last ? ", master last" : "", r.wall, Model(boards, code) * (quick ? 1 : 2),
          r.start, r.polls, 100 * r.cpu, r.ok && r.overlapped == 0 ? "all words" : "WRONG");
    }
  }
  return 0;
}
