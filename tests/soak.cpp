// Soak: paced simulated boards (16 unless told) in ring mode with the counter pattern while an
// application thread reads every board continuously behind its write position. Prints words
// checked, words lost, wraps, events, memory and threads, and fails when:
// - a word read is wrong, or a word was overwritten before it was read (lost);
// - a board's words checked fall short of what it sampled in the time (one lap allowed);
// - a board's wrap events and position disagree with what the board handed over;
// - a thread is left after close;
// - the resident memory grows by more than kMemoryGrowthKiB after the first lap (not judged
//   under a sanitizer).
//
// The counter pattern repeats every 65,536 words and a lap of the ring is a multiple of that,
// so a lapped word looks right: the reader counts laps from what each board handed over and
// counts what the writer overwrote before it was read as lost, instead of trusting the words.
//
// Usage: quenlix-soak [--seconds N] [--boards B]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quenlix.h"
#include "quenlix_acquire.h"
#include "quenlix_sim.h"
#include "qx_event_queue.h"
#include "thread_count.h"

namespace {

using qxtest::ThreadCount;
using Clock = std::chrono::steady_clock;

// Growth of the resident memory allowed from the end of the first lap to the end of the run.
constexpr long kMemoryGrowthKiB = 16 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer keeps freed memory and history of its own that grow with the run (and checks
// for leaks itself).
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif

// One board's reader: follows the ring position and checks every word it passes. Positions
// are absolute words since the start of the run; the ring holds the newest `words` of them.
struct Reader {
  int board = 0;
  int64_t done = 0;  // words read or given up as lost
  uint64_t checked = 0;
  uint64_t lost = 0;
  uint64_t wrong = 0;
  uint64_t wraps = 0;    // wrap events
  uint64_t sampled = 0;  // words the board sampled in the time, from its own clock
};

// Resident memory in KiB.
long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// What board `bus` has handed over to the host in this run, in words.
int64_t Handed(int bus) {
  return QxSim_Get(bus, "words_read");
}

// Reads board r from where it stopped up to absolute word `target`. Laps the writer went round
// since the last read are gone; so are words it overwrote while they were being copied, which
// only what the board handed over after the copy can tell while the writer goes on. False
// when a copy failed.
bool ReadUpTo(Reader& r, int64_t target, bool writer_stopped, int channels, uint32_t words,
              std::vector<int16_t>& chunk) {
  if (target - r.done > static_cast<int64_t>(words)) {
    r.lost += static_cast<uint64_t>(target - words - r.done);
    r.done = target - words;
  }
  while (r.done < target) {
    const auto position = static_cast<uint32_t>(r.done % words);
    const auto n = static_cast<uint32_t>(std::min<int64_t>(target - r.done, words - position));
    if (Quenlix_Read_DllData(r.board, static_cast<int32_t>(n / channels),
                             static_cast<int32_t>(position / channels), chunk.data(),
                             static_cast<int32_t>(n * 2)) != 0) {
      return false;
    }
    const int64_t intact_from = writer_stopped ? 0 : Handed(r.board) - words;
    for (uint32_t i = 0; i < n; ++i) {
      const int64_t absolute = r.done + i;
      if (absolute < intact_from) {
        ++r.lost;
        continue;
      }
      r.wrong +=
          static_cast<uint16_t>(chunk[i]) != static_cast<uint16_t>(absolute + 0x1000 * r.board);
      ++r.checked;
    }
    r.done += n;
  }
  return true;
}

// Reads board r up to its write position `at` scans into the ring, whose absolute position is
// the last one at or below what the board has handed over since.
void CatchUp(Reader& r, int32_t at, int channels, uint32_t words, std::vector<int16_t>& chunk) {
  const int64_t handed = Handed(r.board);
  const int64_t ring_at = static_cast<int64_t>(at) * channels % words;
  const int64_t target = handed - ((handed - ring_at) % words + words) % words;
  ReadUpTo(r, target, false, channels, words, chunk);
}

// Counts the events and each board's wrap events.
void TakeEvents(QxEventQueue* events, std::vector<Reader>& readers, uint64_t* count) {
  QxEvent e{};
  while (QxEventQueue_Wait(events, 0, &e) == 1) {
    ++*count;
    if (e.lparam == QX_EVENT_WRAP && e.wparam < readers.size()) ++readers[e.wparam].wraps;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 600;
  int boards = 16;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--boards") == 0) boards = std::atoi(argv[i + 1]);
  }
  const int channels = 16;
  const int scans = 65536;  // about four seconds a lap at 64 us a scan
  const uint32_t words = static_cast<uint32_t>(scans) * channels;
  std::thread([] {}).join();  // a sanitizer's own thread starts with the first one
  const int threads_before = ThreadCount();
  std::string list;
  for (int b = 0; b < boards; ++b) {
    list += (b ? ",sim:" : "sim:") + std::to_string(b) + "/pattern=0/log=0";
  }
  QxSim_Configure(list.c_str());
  QxEventQueue* events = QxEventQueue_Create();
  QxWindow window = QxEventQueue_Window(events);
  uint16_t num = 0, ids[16];
  qxa::Settings s;
  s.channels = qxa::FirstChannels(channels);
  s.level_low = 10;
  s.level_high = 20;
  s.transfer_size_code = 10;
  s.ring = true;
  s.event_mask = 0x06;
  qxa::Failure failure;
  const bool ok = Quenlix_Open_Driver(&num, ids) == 0 && Quenlix_Start_Driver(&window) == 0 &&
                  qxa::ApplySettings(qxa::FirstChannels(boards), s, &failure) &&
                  Quenlix_Start_Samp(scans) == 0;
  if (!ok) {
    std::printf("setup_failed: 1\n");
    return 1;
  }
  std::vector<Reader> readers(boards);
  for (int b = 0; b < boards; ++b) readers[b].board = b;
  std::vector<int16_t> chunk(words);
  uint64_t event_count = 0;
  int threads_running = 0;
  long memory_after_first_lap = 0;
  long memory_most = 0;
  std::thread application([&] {
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    const auto lap = std::chrono::microseconds(static_cast<int64_t>(scans) * s.period_us);
    while (Clock::now() < end) {
      for (Reader& r : readers) {
        int32_t at = 0, pre = 0, status[2];
        if (Quenlix_Get_Status(r.board, &at, &pre, status) < 0) continue;
        CatchUp(r, at, channels, words, chunk);
      }
      TakeEvents(events, readers, &event_count);
      const long memory = ResidentKiB();
      if (memory_after_first_lap == 0 && Clock::now() - start > lap) {
        memory_after_first_lap = memory;
      }
      if (memory_after_first_lap > 0) memory_most = std::max(memory_most, memory);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    threads_running = ThreadCount();
    for (Reader& r : readers) {
      r.sampled = static_cast<uint64_t>(QxSim_Get(r.board, "run_elapsed_us") / s.period_us) *
                  static_cast<uint64_t>(channels);
    }
  });
  application.join();
  // What each board handed over before the stop, which discards what the boards still hold.
  std::vector<int64_t> handed_before(boards);
  for (int b = 0; b < boards; ++b) handed_before[b] = Handed(b);
  Quenlix_Stop_Samp_Loop();
  Quenlix_Stop_Samp();
  TakeEvents(events, readers, &event_count);
  // The last words, up to where each board's writer stopped: its wrap events and its position
  // must put that between what the board handed over before the stop and after it.
  int disagreements = 0;
  for (Reader& r : readers) {
    int32_t at = 0, pre = 0, status[2];
    if (Quenlix_Get_Status(r.board, &at, &pre, status) < 0) {
      ++disagreements;
      continue;
    }
    const int64_t stopped_at =
        static_cast<int64_t>(r.wraps) * words + static_cast<int64_t>(at) * channels;
    if (stopped_at + channels <= handed_before[r.board] || stopped_at > Handed(r.board)) {
      ++disagreements;
      std::printf("disagreement: board %d: %llu wraps and at scan %d, but %lld words handed over\n",
                  r.board, static_cast<unsigned long long>(r.wraps), at,
                  static_cast<long long>(handed_before[r.board]));
      continue;
    }
    if (!ReadUpTo(r, stopped_at, true, channels, words, chunk)) ++disagreements;
  }
  Quenlix_Stop_Driver();
  Quenlix_Close_Driver();
  QxEventQueue_Destroy(events);
  // A joined thread can linger in /proc for a moment.
  const auto settle = Clock::now() + std::chrono::seconds(5);
  while (ThreadCount() > threads_before && Clock::now() < settle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int threads_after = ThreadCount();
  uint64_t checked = 0, lost = 0, wrong = 0, wraps = 0;
  for (const Reader& r : readers) {
    checked += r.checked;
    lost += r.lost;
    wrong += r.wrong;
    wraps += r.wraps;
  }
  // Each board's words checked must reach what it sampled in the time, less a lap the writer
  // may be behind.
  uint64_t sampled = 0;
  int behind = 0;
  for (const Reader& r : readers) {
    sampled += r.sampled;
    if (r.checked + words < r.sampled) {
      ++behind;
      std::printf("behind: board %d: %llu words checked of %llu sampled\n", r.board,
                  static_cast<unsigned long long>(r.checked),
                  static_cast<unsigned long long>(r.sampled));
    }
  }
  const long growth = memory_most > 0 ? memory_most - memory_after_first_lap : 0;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("soak_seconds: %d\n", seconds);
  std::printf("boards: %d\n", boards);
  std::printf("words_sampled: %llu\n", static_cast<unsigned long long>(sampled));
  std::printf("words_checked: %llu\n", static_cast<unsigned long long>(checked));
  std::printf("boards_behind: %d (each must check what it sampled, less one lap of %u words)\n",
              behind, words);
  std::printf("words_wrong: %llu\n", static_cast<unsigned long long>(wrong));
  std::printf("words_lost: %llu\n", static_cast<unsigned long long>(lost));
  std::printf("wraps: %llu\n", static_cast<unsigned long long>(wraps));
  std::printf("disagreements: %d\n", disagreements);
  std::printf("events: %llu\n", static_cast<unsigned long long>(event_count));
  std::printf("peak_memory: %ld KiB\n", usage.ru_maxrss);
  std::printf("memory_growth_after_first_lap: %ld KiB (%s %ld)\n", growth,
              kJudgeMemory ? "at most" : "not judged under a sanitizer; else at most",
              kMemoryGrowthKiB);
  std::printf("threads_while_running: %d\n", threads_running);
  std::printf("threads_after_close: %d (at most %d)\n", threads_after, threads_before);
  const bool passed = checked > 0 && behind == 0 && wrong == 0 && lost == 0 && disagreements == 0 &&
                      threads_after <= threads_before &&
                      (!kJudgeMemory || growth <= kMemoryGrowthKiB);
  std::printf("%s\n", passed ? "passed" : "failed");
  return passed ? 0 : 1;
}
