// Soak: 16 paced simulated boards in ring mode with the counter pattern while an application
// thread reads every board continuously behind its write position. Prints words checked,
// words lost, wraps, events, peak memory and threads.
//
// Usage: quenlix-soak [--seconds N] [--boards B]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// One board's reader: follows the ring position and checks every word it passes.
struct Reader {
  int board = 0;
  // Next word to read within the ring, from 0 up to but not including the ring size, and a
  // multiple of the channel count.
  uint32_t position = 0;  // words
  // Counter value expected next. It wraps at 65536 by its type and runs on across ring laps.
  uint16_t next = 0;
  uint64_t checked = 0;
  uint64_t lost = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 600;
  int boards = 16;
  // Arguments are taken in pairs: an unknown flag is skipped with its value, and a flag without a
  // value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--boards") == 0) boards = std::atoi(argv[i + 1]);
  }
  const int channels = 16;
  const int scans = 65536;  // about four seconds a lap at 64 us a scan
  const uint32_t words = static_cast<uint32_t>(scans) * channels;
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
  s.transfer_code = 10;
  s.ring = true;
  s.event_mask = 0x06;
  qxa::Failure failure;
  // The steps run in this order, and the first failure keeps the later ones from running.
  const bool ok = Quenlix_Open_Driver(&num, ids) == 0 && Quenlix_Start_Driver(&window) == 0 &&
                  qxa::ApplySettings(qxa::FirstChannels(boards), s, &failure) &&
                  Quenlix_Start_Samp(scans) == 0;
  if (!ok) {
    std::printf("setup_failed: 1\n");
    return 1;
  }
  std::vector<Reader> readers(boards);
  for (int b = 0; b < boards; ++b) readers[b].board = b;
  // Holds a whole lap, so the longest stretch read at once fits.
  std::vector<int16_t> chunk(words);
  uint64_t wraps = 0;
  uint64_t event_count = 0;
  int threads_running = 0;
  // Only this thread touches the readers and counters until the join, so main can total them
  // afterwards without a lock.
  std::thread application([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      for (Reader& r : readers) {
        int32_t at = 0, pre = 0, status[2];
        if (Quenlix_Get_Status(r.board, &at, &pre, status) < 0) continue;
        // Scans to words, folded into the ring: at 65537 gives word 16. The ring is 2^20 words, so
        // a product that overflows 32 bits still folds to the right place.
        const uint32_t target = static_cast<uint32_t>(at) * channels % words;
        while (r.position != target) {
          // When the target has wrapped behind the reader, this pass stops at the ring's end and
          // the next goes on from 0. From 1048544 to target 32 it reads 32 words, then 32 more.
          const uint32_t stop = target > r.position ? target : words;
          const uint32_t n = stop - r.position;
          if (Quenlix_Read_DllData(r.board, n / channels, r.position / channels, chunk.data(),
                                   n * 2) != 0) {
            // Position and expected counter stay as they were, so the same stretch is tried again
            // next round.
            break;
          }
          for (uint32_t i = 0; i < n; ++i) {
            // Each board's counter is offset by its number: board 3 expects 0x3005 where next is
            // 5. The expected value is not resynchronised, so one dropped word makes those after
            // it count as lost too.
            r.lost += static_cast<uint16_t>(chunk[i]) !=
                      static_cast<uint16_t>(r.next++ + 0x1000 * r.board);
          }
          r.checked += n;
          r.position = stop % words;
        }
      }
      QxEvent e{};
      // A timeout of 0 drains what is queued without holding up the readers.
      while (QxEventQueue_Wait(events, 0, &e) == 1) {
        ++event_count;
        wraps += e.lparam == QX_EVENT_WRAP;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Taken before the driver stops, so it includes the driver's threads and this one.
    threads_running = ThreadCount();
  });
  application.join();
  Quenlix_Stop_Samp_Loop();
  Quenlix_Stop_Samp();
  Quenlix_Stop_Driver();
  Quenlix_Close_Driver();
  // Destroyed last, because the driver was given this queue's window for its events.
  QxEventQueue_Destroy(events);
  uint64_t checked = 0, lost = 0;
  for (const Reader& r : readers) {
    checked += r.checked;
    lost += r.lost;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("soak_seconds: %d\n", seconds);
  std::printf("boards: %d\n", boards);
  std::printf("words_checked: %llu\n", static_cast<unsigned long long>(checked));
  std::printf("words_lost: %llu\n", static_cast<unsigned long long>(lost));
  std::printf("wraps: %llu\n", static_cast<unsigned long long>(wraps));
  std::printf("events: %llu\n", static_cast<unsigned long long>(event_count));
  std::printf("peak_memory: %ld KiB\n", usage.ru_maxrss);
  std::printf("threads_while_running: %d\n", threads_running);
  std::printf("threads_after_close: %d\n", ThreadCount());
  // A run that read nothing must not pass merely because it lost nothing.
  return lost == 0 && checked > 0 ? 0 : 1;
}
