// The data path over libusb and an emulated usbfs beside the in-process path, for the same run
// of two unpaced simulated boards: words per second each way, and the time the backend adds
// per URB. Re-runs itself under the umockdev preload library. Prints "name: value unit" lines.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console_settings.h"
#include "emulated_usbfs.h"
#include "quenlix.h"
#include "quenlix_sim.h"
#include "qx_event_queue.h"

namespace {

constexpr const char* kSims = "sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0";

// One single run of `scans` scans on both boards; seconds from the start to the end event, or
// a negative value on a failure.
double TimedRun(int32_t scans, int transfer_code) {
  uint16_t count = 0, ids[16] = {};
  if (Quenlix_Open_Driver(&count, ids) != 0 || count != 2) return -1;
  QxEventQueue* queue = QxEventQueue_Create();
  QxWindow window = QxEventQueue_Window(queue);
  double seconds = -1;
  if (Quenlix_Start_Driver(&window) == 0 &&
      qxtest::SendConsoleSettings({0, 1}, transfer_code, 0, 0) == 0) {
    const auto start = std::chrono::steady_clock::now();
    if (Quenlix_Start_Samp(scans) == 0) {
      QxEvent e{};
      while (QxEventQueue_Wait(queue, 60000, &e) == 1) {
        if (e.lparam == QX_EVENT_FINISHED) {
          seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          break;
        }
        if (e.lparam == QX_EVENT_LOST) break;
      }
    }
    Quenlix_Stop_Samp();
    Quenlix_Stop_Driver();
  }
  Quenlix_Close_Driver();
  QxEventQueue_Destroy(queue);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
    setenv("LD_PRELOAD", "libumockdev-preload.so.0", 1);
    execv("/proc/self/exe", argv);
    std::perror("re-running under the umockdev preload library");
    return 1;
  }
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const int32_t scans = quick ? 20000 : 200000;
  const double words = 2.0 * 16 * scans;
  qxtest::EmulatedUsbfs& usbfs = qxtest::SharedUsbfs();
  if (!usbfs.ok() || !qxtest::EmulatedUsbfs::Available()) {
    std::fprintf(stderr, "the emulated usbfs is not available\n");
    return 1;
  }
  for (const int code : {10, 13}) {
    QxSim_Configure(kSims);
    const double local = TimedRun(scans, code);
    if (qxtest::ConfigureUsbBoards(usbfs, kSims) != 2) {
      std::fprintf(stderr, "the USB boards were not found\n");
      return 1;
    }
    const uint64_t urbs_before = usbfs.UrbCount();
    const double usb = TimedRun(scans, code);
    const uint64_t urbs = usbfs.UrbCount() - urbs_before;
    QxSim_Reset();
    if (local <= 0 || usb <= 0) {
      std::fprintf(stderr, "a run failed (transfer size %d)\n", code);
      return 1;
    }
    std::printf("transfer_size_%d_in_process: %.1f Mwords/s\n", code, words / local / 1e6);
    std::printf("transfer_size_%d_libusb_usbfs: %.1f Mwords/s\n", code, words / usb / 1e6);
    std::printf("transfer_size_%d_urbs: %llu\n", code, static_cast<unsigned long long>(urbs));
    std::printf("transfer_size_%d_added_per_urb: %.1f us\n", code,
                (usb - local) * 1e6 / static_cast<double>(urbs));
  }
  return 0;
}
