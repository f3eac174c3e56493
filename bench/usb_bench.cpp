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
#include "timed_run.h"

namespace {

constexpr const char* kSims = "sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0";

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
    const double local = TimedRun(scans, code, 60000);
    if (qxtest::ConfigureUsbBoards(usbfs, kSims) != 2) {
      std::fprintf(stderr, "the USB boards were not found\n");
      return 1;
    }
    const uint64_t urbs_before = usbfs.UrbCount();
    const double usb = TimedRun(scans, code, 60000);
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
