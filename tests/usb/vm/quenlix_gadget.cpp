// One simulated board on the wire: a FunctionFS function whose endpoint 0 answers every vendor
// request from the simulated board's model, and whose bulk IN endpoint 0x86 delivers each block
// the host announces as the board does, in whole packets with a short packet or, after a block of
// whole packets, a zero-length packet at its end. The model never learns how much the host asked
// for: a real board does not either.
//
// Usage: quenlix-gadget FFS_DIR:CONTROL_FIFO:BOARD_ID...
//   One process serves every board, so that a follower's model sees its master's run.
//   FFS_DIR       the mounted FunctionFS instance (ep0 is written here)
//   CONTROL_FIFO  a named pipe read for commands, one a line, each answered "done" on the pipe
//                 CONTROL_FIFO.ack once carried out:
//                   fail REQUEST TIMES   the model fails the next TIMES requests
//                   (QxSim_FailRequest) set KEY VALUE        turns a knob of the model (QxSim_Set)
//                   reset                a fresh model, as at power-up
//   BOARD_ID      the ID the board answers; it starts with the counter pattern, unpaced
// Prints "ready" on standard output once every board's descriptors are written, so that the UDCs
// can be bound.
#include <endian.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quenlix_sim.h"
#include "qx/protocol.h"
#include "qx/usb_device.h"

namespace {

namespace proto = qx::protocol;

constexpr uint32_t kPacket = 512;
// Bytes handed to the endpoint at once: whole packets, so that pieces of one block join up.
constexpr uint32_t kChunk = 64 * 1024;

// Interface 0: a filler bulk IN endpoint first, which takes the controller's endpoint 1, so that
// the board's own endpoint becomes 0x86 (the next bulk IN endpoint of dummy_hcd).
struct Descriptors {
  usb_functionfs_descs_head_v2 header;
  __le32 fs_count;
  __le32 hs_count;
  struct Speed {
    usb_interface_descriptor interface;
    usb_endpoint_descriptor_no_audio filler;
    usb_endpoint_descriptor_no_audio bulk;
  } __attribute__((packed)) fs, hs;
} __attribute__((packed));

struct Strings {
  usb_functionfs_strings_head header;
  __le16 language;
  char name[sizeof "Quenlix"];
} __attribute__((packed));

Descriptors::Speed SpeedDescriptors(uint16_t packet) {
  Descriptors::Speed s{};
  s.interface = {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 2, USB_CLASS_VENDOR_SPEC, 0, 0, 1};
  s.filler = {USB_DT_ENDPOINT_SIZE,   USB_DT_ENDPOINT, 1 | USB_DIR_IN,
              USB_ENDPOINT_XFER_BULK, htole16(packet), 0};
  s.bulk = {USB_DT_ENDPOINT_SIZE,   USB_DT_ENDPOINT, 6 | USB_DIR_IN,
            USB_ENDPOINT_XFER_BULK, htole16(packet), 0};
  return s;
}

uint32_t Le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void OnSignal(int) {}

// QX_GADGET_TRACE=1: every request and bulk write on standard error.
const bool trace = std::getenv("QX_GADGET_TRACE") != nullptr;

// What the bulk side has to deliver, set by the vendor requests that announce data.
class Gadget {
 public:
  Gadget(std::string dir, int board_id) : dir_(std::move(dir)), board_id_(board_id) {}

  bool Start() {
    if (!PowerUp()) return false;
    ep0_ = open((dir_ + "/ep0").c_str(), O_RDWR);
    if (ep0_ < 0) return Fail("opening ep0");
    Descriptors d{};
    d.header = {
        htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2), htole32(sizeof d),
        htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP)};
    d.fs_count = d.hs_count = htole32(3);
    d.fs = SpeedDescriptors(64);
    d.hs = SpeedDescriptors(kPacket);
    if (write(ep0_, &d, sizeof d) != static_cast<ssize_t>(sizeof d)) return Fail("descriptors");
    Strings s{{htole32(FUNCTIONFS_STRINGS_MAGIC), htole32(sizeof s), htole32(1), htole32(1)},
              htole16(0x0409),
              "Quenlix"};
    if (write(ep0_, &s, sizeof s) != static_cast<ssize_t>(sizeof s)) return Fail("strings");
    // ep1 is the filler, ep2 the board's 0x86.
    bulk_ = open((dir_ + "/ep2").c_str(), O_RDWR);
    if (bulk_ < 0) return Fail("opening ep2");
    bulk_thread_ = std::thread([this] { BulkLoop(); });
    return true;
  }

  // Endpoint 0: events and setup requests, until ep0 fails.
  void Ep0Loop() {
    usb_functionfs_event events[4];
    for (;;) {
      const ssize_t n = read(ep0_, events, sizeof events);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof events[0]); ++i) {
        const usb_functionfs_event& e = events[i];
        if (e.type == FUNCTIONFS_SETUP) Setup(e.u.setup);
        // A cable pulled and plugged back powers the board up afresh.
        if (e.type == FUNCTIONFS_UNBIND) {
          Flush();
          PowerUp();
        }
        if (e.type == FUNCTIONFS_DISABLE) Flush();
      }
    }
  }

  void Command(const std::string& line) {
    char word[16] = {}, key[64] = {};
    long long a = 0, b = 0;
    if (line.rfind("reset", 0) == 0) {
      Flush();
      PowerUp();
      return;
    }
    std::lock_guard lock(model_mutex_);
    if (std::sscanf(line.c_str(), "fail %lli %lli", &a, &b) == 2) {
      QxSim_FailRequest(bus_, static_cast<int>(a), static_cast<int>(b));
    } else if (std::sscanf(line.c_str(), "set %63s %lli", key, &a) == 2) {
      QxSim_Set(bus_, key, a);
    } else if (std::sscanf(line.c_str(), "%15s", word) == 1) {
      std::fprintf(stderr, "quenlix-gadget: unknown command: %s\n", line.c_str());
    }
  }

 private:
  bool Fail(const char* what) {
    std::fprintf(stderr, "quenlix-gadget: %s: %s\n", what, std::strerror(errno));
    return false;
  }

  // A fresh model of the board, as at power-up.
  bool PowerUp() {
    std::lock_guard lock(model_mutex_);
    if (bus_ >= 0) QxSim_Detach(bus_);
    bus_ = QxSim_Attach(board_id_);
    for (const char* knob : {"pattern", "paced", "log"}) QxSim_Set(bus_, knob, 0);
    if (bus_ < 0 || !(board_ = qxp::DeviceAt(bus_))) {
      std::fprintf(stderr, "quenlix-gadget: no board %d\n", board_id_);
      return false;
    }
    return true;
  }

  void Setup(const usb_ctrlrequest& c) {
    qxp::SetupPacket setup{c.bRequestType, c.bRequest, le16toh(c.wValue), le16toh(c.wIndex),
                           le16toh(c.wLength)};
    std::vector<uint8_t> data(setup.length + 1u);
    const bool in = (setup.request_type & USB_DIR_IN) != 0;
    if (!in && setup.length > 0) {
      // The data stage is acknowledged as it is read: a refusal of the model after it cannot
      // stall any more, as on a board whose firmware looks at the data once it has it.
      if (read(ep0_, data.data(), setup.length) < 0) return;
    }
    // A new run, a stop or a new announcement ends what the endpoint still held.
    const bool announces = setup.request == proto::kRequestAnnounceBlock ||
                           setup.request == proto::kRequestAnnounceMemory ||
                           setup.request == proto::kRequestOneScan;
    if (!in && (announces || setup.request == proto::kRequestRunControl)) Flush();
    int n = -1;
    {
      std::lock_guard lock(model_mutex_);
      n = board_->Control(setup, data.data());
    }
    if (trace) {
      std::fprintf(stderr, "b%d setup %02x %02x %04x %u -> %d\n", board_id_, setup.request_type,
                   setup.request, setup.value, setup.length, n);
    }
    if (in) {
      if (n < 0) {
        (void)!read(ep0_, data.data(), 0);  // reading on an IN request stalls it
      } else {
        (void)!write(ep0_, data.data(), static_cast<size_t>(n));
      }
      return;
    }
    if (setup.length == 0) {
      if (n < 0) {
        (void)!write(ep0_, data.data(), 0);  // writing on an OUT request stalls it
      } else {
        (void)!read(ep0_, data.data(), 0);
      }
    }
    if (n < 0 || (setup.request_type & USB_TYPE_MASK) != USB_TYPE_VENDOR || !announces) return;
    uint64_t bytes = 0;
    if (setup.request == proto::kRequestAnnounceBlock) bytes = 2ull * Le32(data.data());
    if (setup.request == proto::kRequestAnnounceMemory) bytes = Le32(data.data());
    if (setup.request == proto::kRequestOneScan) bytes = 2ull * (((setup.value >> 8) & 0x0F) + 1);
    std::lock_guard lock(mutex_);
    block_left_ = bytes;
    block_bytes_ = bytes;
    ++generation_;
    cv_.notify_all();
  }

  // Drops the block in delivery, interrupting a write the host is not taking.
  void Flush() {
    uint64_t mine = 0;
    {
      std::lock_guard lock(mutex_);
      block_left_ = 0;
      mine = ++generation_;
    }
    while (writing_.load() != 0 && writing_.load() < mine) {
      pthread_kill(bulk_thread_.native_handle(), SIGUSR1);
      usleep(200);
    }
  }

  void BulkLoop() {
    std::vector<uint8_t> buffer(kChunk);
    static const std::atomic<bool> never{false};
    for (;;) {
      uint64_t generation = 0, left = 0, block = 0;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return block_left_ > 0; });
        generation = generation_;
        left = block_left_;
        block = block_bytes_;
      }
      const auto ask = static_cast<uint32_t>(std::min<uint64_t>(left, kChunk));
      int n = 0;
      {
        std::lock_guard lock(model_mutex_);
        n = board_->BulkIn(proto::kBulkEndpoint, buffer.data(), ask, never, false);
      }
      if (n == qxp::UsbDevice::kWouldBlock || n == 0) {
        usleep(100);  // the board has not sampled the block yet
        continue;
      }
      {
        // A flush since the block was taken drops it; one from now on interrupts its write.
        std::lock_guard lock(mutex_);
        if (generation != generation_) continue;
        writing_ = generation;
      }
      if (n < 0) {
        // A read the board fails: the endpoint halts (reading an IN endpoint file halts it).
        (void)!read(bulk_, buffer.data(), 1);
      } else {
        bool end = false;
        if (Write(buffer.data(), static_cast<size_t>(n))) {
          std::lock_guard lock(mutex_);
          if (generation == generation_) {
            block_left_ -= std::min<uint64_t>(block_left_, static_cast<uint64_t>(n));
            end = block_left_ == 0;
          }
        }
        // A block of whole packets ends with a zero-length packet. It waits for the host's
        // next read, which comes after the next request: not under the lock that takes.
        if (end && block % kPacket == 0) Write(buffer.data(), 0);
      }
      writing_ = 0;
      std::lock_guard lock(mutex_);
      if (n < 0 && generation == generation_) block_left_ = 0;
    }
  }

  bool Write(const uint8_t* data, size_t n) {
    const ssize_t w = write(bulk_, data, n);
    if (trace) std::fprintf(stderr, "b%d bulk %zu -> %zd\n", board_id_, n, w);
    return w == static_cast<ssize_t>(n);
  }

  const std::string dir_;
  const int board_id_;
  int bus_ = -1;
  int ep0_ = -1;
  int bulk_ = -1;
  std::mutex model_mutex_;
  std::shared_ptr<qxp::UsbDevice> board_;
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t block_left_ = 0;
  uint64_t block_bytes_ = 0;
  uint64_t generation_ = 0;
  std::atomic<uint64_t> writing_{0};  // the generation whose data a write holds, 0 none
  std::thread bulk_thread_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quenlix-gadget FFS_DIR:CONTROL_FIFO:BOARD_ID...\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;  // no SA_RESTART: a write it interrupts returns
  sigaction(SIGUSR1, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  QxSim_Configure("");
  std::vector<std::thread> ep0s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t a = arg.find(':'), b = arg.rfind(':');
    if (a == std::string::npos || a == b) {
      std::fprintf(stderr, "quenlix-gadget: expected FFS_DIR:CONTROL_FIFO:BOARD_ID: %s\n", argv[i]);
      return 2;
    }
    auto* gadget = new Gadget(arg.substr(0, a), std::atoi(arg.c_str() + b + 1));  // never ends
    if (!gadget->Start()) return 1;
    const std::string fifo = arg.substr(a + 1, b - a - 1);
    std::thread([gadget, fifo] {
      for (;;) {
        FILE* in = std::fopen(fifo.c_str(), "r");
        if (in == nullptr) return;
        char line[256];
        while (std::fgets(line, sizeof line, in) != nullptr) {
          gadget->Command(line);
          if (FILE* ack = std::fopen((fifo + ".ack").c_str(), "w")) {
            std::fputs("done\n", ack);
            std::fclose(ack);
          }
        }
        std::fclose(in);
      }
    }).detach();
    ep0s.emplace_back([gadget] { gadget->Ep0Loop(); });
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (std::thread& t : ep0s) t.join();
  std::fprintf(stderr, "quenlix-gadget: ep0 closed\n");
  return 1;
}
