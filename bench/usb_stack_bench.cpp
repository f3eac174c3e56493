// The same single run of two unpaced boards over libusb, against the emulated usbfs of the tests
// (--emulated: umockdev, in process) or against the kernel's own USB stack (the boards of
// QUENLIX_DEVICES; in the guest of scripts/usb-vm.sh --bench, gadgets on dummy_hcd): MB/s and
// the time per bulk URB. The emulation counts its URBs; on the kernel's stack the gadget's trace
// (QX_BENCH_GADGET_TRACE names it) has a line per bulk write, and every write of a block or a
// zero-length packet completes one URB of the host (the emulation is asked for bulk
// scatter-gather, as dummy_hcd offers it, so that one read is one URB there too). Prints
// "name: value unit" lines.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "console_settings.h"
#include "quenlix.h"
#include "quenlix_sim.h"
#include "qx_event_queue.h"
#include "timed_run.h"
#if QX_WITH_EMULATION
#include "emulated_usbfs.h"
#endif

namespace {

// Bulk writes the gadget's trace holds so far; -1 without a trace.
long long TracedBulkWrites() {
  const char* path = std::getenv("QX_BENCH_GADGET_TRACE");
  if (path == nullptr) return -1;
  std::ifstream in(path);
  long long n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(" bulk ") != std::string::npos;
  return n;
}

// Bulk URBs so far: the emulation's count, or the gadget's traced writes; -1 if unknown.
long long Urbs(bool emulated) {
#if QX_WITH_EMULATION
  if (emulated) return static_cast<long long>(qxtest::SharedUsbfs().UrbCount());
#endif
  return emulated ? -1 : TracedBulkWrites();
}

}  // namespace

int main(int argc, char** argv) {
  const bool emulated = argc > 1 && std::string(argv[1]) == "--emulated";
  const char* side = emulated ? "emulated_usbfs" : "kernel_usb";
#if QX_WITH_EMULATION
  if (emulated) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
      setenv("LD_PRELOAD", "libumockdev-preload.so.0", 1);
      setenv("QX_TEST_USBFS_SG", "1", 1);
      execv("/proc/self/exe", argv);
      std::perror("re-running under the umockdev preload library");
      return 1;
    }
  }
#else
  if (emulated) {
    std::fprintf(stderr, "built without the emulated usbfs\n");
    return 1;
  }
#endif
  constexpr int32_t kScans = 100000;  // 3.2 MB a board
  for (const int code : {10, 13}) {
#if QX_WITH_EMULATION
    if (emulated &&
        qxtest::ConfigureUsbBoards(qxtest::SharedUsbfs(),
                                   "sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0") != 2) {
      std::fprintf(stderr, "the emulated boards were not found\n");
      return 1;
    }
#endif
    if (!emulated && QxSim_Configure("usb:1209:0001") != 2) {
      std::fprintf(stderr, "the two boards were not found\n");
      return 1;
    }
    const long long urbs_before = Urbs(emulated);
    const double seconds = TimedRun(kScans, code, 120000);
    const long long urbs = Urbs(emulated) - urbs_before;
    if (seconds <= 0) {
      std::fprintf(stderr, "the run failed (transfer size %d)\n", code);
      return 1;
    }
    const double bytes = 2.0 * 2 * 16 * kScans;  // both boards
    std::printf("%s_transfer_size_%d: %.1f MB/s\n", side, code, bytes / seconds / 1e6);
    if (urbs_before >= 0 && urbs > 0) {
      std::printf("%s_transfer_size_%d_urbs: %lld\n", side, code, urbs);
      std::printf("%s_transfer_size_%d_per_urb: %.1f us\n", side, code,
                  seconds * 1e6 / static_cast<double>(urbs));
    }
  }
  return 0;
}
