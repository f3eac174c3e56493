#include "emulated_usbfs.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "quenlix_sim.h"
#include "qx/usb_device.h"

namespace qxtest {

namespace {

constexpr uint8_t kSetupSize = 8;

// Device, configuration, interface and bulk IN 0x86 descriptors of a board.
constexpr uint8_t kDescriptors[] = {
    // device: USB 2.0, packet size 64, the test ids, one configuration
    0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, kTestVendor & 0xFF, kTestVendor >> 8,
    kTestProduct & 0xFF, kTestProduct >> 8, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
    // configuration: 25 bytes in all, one interface, 100 mA
    0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
    // interface 0: one endpoint, vendor class
    0x09, 0x04, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00,
    // bulk IN 0x86, 512-byte packets
    0x07, 0x05, 0x86, 0x02, 0x00, 0x02, 0x00};
constexpr size_t kDeviceDescriptorSize = 18;
// The same device with its interface's endpoint left out: not a board.
constexpr size_t kStrangerSize = sizeof kDescriptors - 7;
constexpr uint32_t kPacketSize = 512;

std::string DescriptorsHex(bool board) {
  std::string hex;
  std::vector<uint8_t> bytes(kDescriptors,
                             kDescriptors + (board ? sizeof kDescriptors : kStrangerSize));
  if (!board) {
    bytes[kDeviceDescriptorSize + 2] = static_cast<uint8_t>(kStrangerSize - kDeviceDescriptorSize);
    bytes[kDeviceDescriptorSize + 9 + 4] = 0;  // no endpoints
  }
  for (const uint8_t b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// One URB in flight, as the handler keeps it between submit and reap.
struct Urb {
  UMockdevIoctlData* urb = nullptr;     // the usbdevfs_urb (a reference held)
  UMockdevIoctlData* buffer = nullptr;  // its buffer (owned by `urb`)
  bool done = false;
};

}  // namespace

struct EmulatedUsbfs::State {
  UMockdevTestbed* testbed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  bool scatter_gather = false;
  std::vector<int> address;  // current address of each device
  int next_address = 0;
  std::mutex mutex;
  std::map<std::string, int> sim_of;                  // device node -> simulated board's bus
  std::map<std::string, std::deque<Urb>> urbs;        // device node -> URBs in submission order
  std::map<std::string, int> shorten;                 // device node -> bytes of its next bulk URB
  std::map<std::string, Fault> fault;                 // device node -> fault of its next bulk URB
  std::map<std::string, uint32_t> halted;             // device node -> halted endpoints (bit 0..15)
  std::map<std::string, UMockdevIoctlClient*> owner;  // device node -> client that claimed it
  std::map<std::string, bool> gone;                   // device node -> unplugged
  std::atomic<uint64_t> answered{0};

  static uint32_t EndpointBit(unsigned endpoint) { return 1u << (endpoint & 0x0F); }

  // The status of a URB the board failed: unplugged, or stalled.
  static int FailedStatus(int sim_bus) {
    return QxSim_Get(sim_bus, "detached") == 1 ? -ENODEV : -EPIPE;
  }

  // Runs the transfer of `u` on the simulated board if it can complete now.
  void Attempt(const std::string& node, int sim_bus, Urb& u) {
    auto* urb = reinterpret_cast<usbdevfs_urb*>(u.urb->data);
    std::shared_ptr<qxp::UsbDevice> board = qxp::DeviceAt(sim_bus);
    const bool detached = QxSim_Get(sim_bus, "detached") == 1;
    if (!board || detached) {
      urb->status = -ENODEV;
      urb->actual_length = 0;
      u.done = true;
      return;
    }
    uint8_t* data = u.buffer != nullptr ? u.buffer->data : nullptr;
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
      qxp::SetupPacket setup{};
      setup.request_type = data[0];
      setup.request = data[1];
      setup.value = static_cast<uint16_t>(data[2] | data[3] << 8);
      setup.index = static_cast<uint16_t>(data[4] | data[5] << 8);
      setup.length = static_cast<uint16_t>(data[6] | data[7] << 8);
      const int n = Standard(setup, data + kSetupSize, *board);
      urb->status = n < 0 ? FailedStatus(sim_bus) : 0;
      urb->actual_length = n < 0 ? 0 : n;  // the data stage, without the setup packet
      u.done = true;
      return;
    }
    if ((halted[node] & EndpointBit(urb->endpoint)) != 0) {
      urb->status = -EPIPE;
      urb->actual_length = 0;
      u.done = true;
      return;
    }
    if (const auto f = fault.find(node); f != fault.end()) {
      const Fault what = f->second;
      const bool whole = urb->buffer_length % kPacketSize == 0;
      if (what != Fault::kExtra || !whole) {
        fault.erase(f);
        urb->actual_length = 0;
        urb->status = 0;
        if (what == Fault::kStall) {
          urb->status = -EPIPE;
          halted[node] |= EndpointBit(urb->endpoint);
        } else if (what == Fault::kExtra) {
          urb->status = -EOVERFLOW;
        }
        u.done = true;
        return;
      }
      fault.erase(f);  // the extra packet fits a buffer of whole packets: dropped by the host
    }
    static const std::atomic<bool> never{false};
    const int n =
        board->BulkIn(urb->endpoint, data, static_cast<uint32_t>(urb->buffer_length), never, false);
    if (n == qxp::UsbDevice::kWouldBlock) return;
    if (const auto cut = shorten.find(node); cut != shorten.end()) {
      urb->actual_length = std::min(n, cut->second);
      urb->status = 0;
      shorten.erase(cut);
      u.done = true;
      return;
    }
    urb->status = n < 0 ? FailedStatus(sim_bus) : 0;
    urb->actual_length = n < 0 ? 0 : n;
    u.done = true;
  }

  // Standard requests are the USB device's own; vendor requests go to the board.
  static int Standard(const qxp::SetupPacket& setup, uint8_t* data, qxp::UsbDevice& board) {
    if ((setup.request_type & 0x60) != 0) return board.Control(setup, data);
    if (setup.request == 0x00 && setup.length >= 2) {  // GET_STATUS
      data[0] = data[1] = 0;
      return 2;
    }
    if (setup.request == 0x06) {  // GET_DESCRIPTOR: device or configuration
      const uint8_t type = setup.value >> 8;
      if (type != 1 && type != 2) return -1;
      const uint8_t* from = type == 1 ? kDescriptors : kDescriptors + kDeviceDescriptorSize;
      const size_t length =
          type == 1 ? kDeviceDescriptorSize : sizeof kDescriptors - kDeviceDescriptorSize;
      const size_t n = std::min<size_t>(length, setup.length);
      std::memcpy(data, from, n);
      return static_cast<int>(n);
    }
    if (setup.request == 0x08 && setup.length >= 1) {  // GET_CONFIGURATION
      data[0] = 1;
      return 1;
    }
    return setup.length == 0 ? 0 : -1;  // SET_* requests are accepted
  }

  gboolean Handle(UMockdevIoctlClient* client) {
    const std::string node = umockdev_ioctl_client_get_devnode(client);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard lock(mutex);
    const auto sim = sim_of.find(node);
    if (sim == sim_of.end()) return FALSE;  // not one of ours
    const int sim_bus = sim->second;
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        *reinterpret_cast<uint32_t*>(caps->data) =
            (scatter_gather ? USBDEVFS_CAP_BULK_SCATTER_GATHER : USBDEVFS_CAP_BULK_CONTINUATION) |
            USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_CLAIMINTERFACE: {
        // An interface belongs to one open file at a time.
        UMockdevIoctlClient*& holder = owner[node];
        if (holder != nullptr && holder != client) {
          umockdev_ioctl_client_complete(client, -1, EBUSY);
          return TRUE;
        }
        holder = client;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_RELEASEINTERFACE:
        if (owner[node] == client) owner[node] = nullptr;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_CLEAR_HALT: {
        UMockdevIoctlData* endpoint =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
        halted[node] &= ~EndpointBit(*reinterpret_cast<unsigned int*>(endpoint->data));
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_RESETEP:
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_GETDRIVER:
      case USBDEVFS_IOCTL:  // disconnecting a kernel driver: none is bound
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        return TRUE;
      case USBDEVFS_SUBMITURB: {
        if (QxSim_Get(sim_bus, "detached") == 1 || gone[node]) {
          umockdev_ioctl_client_complete(client, -1, ENODEV);
          return TRUE;
        }
        Urb u;
        u.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(u.urb->data);
        u.buffer = umockdev_ioctl_data_resolve(u.urb, offsetof(usbdevfs_urb, buffer),
                                               urb->buffer_length, nullptr);
        umockdev_ioctl_data_ref(u.urb);
        urbs[node].push_back(u);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_DISCARDURB: {
        const auto address = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
        for (Urb& u : urbs[node]) {
          if (u.urb->client_addr == address && !u.done) {
            reinterpret_cast<usbdevfs_urb*>(u.urb->data)->status = -ENOENT;
            reinterpret_cast<usbdevfs_urb*>(u.urb->data)->actual_length = 0;
            u.done = true;
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
          }
        }
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
      }
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: {
        std::deque<Urb>& queue = urbs[node];
        // In order: a URB completes only after every earlier URB of its endpoint.
        uint32_t blocked = 0;  // endpoints with an earlier URB still waiting
        for (auto it = queue.begin(); it != queue.end(); ++it) {
          auto* urb = reinterpret_cast<usbdevfs_urb*>(it->urb->data);
          const uint32_t bit = 1u << (urb->endpoint & 0x1F);
          if ((blocked & bit) != 0) continue;
          if (!it->done) Attempt(node, sim_bus, *it);
          if (!it->done) {
            blocked |= bit;
            continue;
          }
          UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
          umockdev_ioctl_data_set_ptr(pointer, 0, it->urb);
          umockdev_ioctl_data_unref(it->urb);
          queue.erase(it);
          ++answered;
          umockdev_ioctl_client_complete(client, 0, 0);
          return TRUE;
        }
        if ((QxSim_Get(sim_bus, "detached") == 1 || gone[node]) && queue.empty()) {
          umockdev_ioctl_client_complete(client, -1, ENODEV);
        } else {
          umockdev_ioctl_client_complete(client, -1, EAGAIN);
        }
        return TRUE;
      }
      default:
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
  }

  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<State*>(self)->Handle(client);
  }

  // A closed file gives up its claims, as the kernel's usbfs does.
  static void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto* state = static_cast<State*>(self);
    std::lock_guard lock(state->mutex);
    for (auto& [node, holder] : state->owner) {
      if (holder == client) holder = nullptr;
    }
  }
};

namespace {

std::string NodeAt(int address) {
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", address);
  return node;
}

}  // namespace

EmulatedUsbfs::EmulatedUsbfs(int devices, int strangers)
    : state_(std::make_unique<State>()), devices_(devices) {
  state_->testbed = umockdev_testbed_new();
  state_->handler = umockdev_ioctl_base_new();
  const char* sg = std::getenv("QX_TEST_USBFS_SG");
  state_->scatter_gather = sg != nullptr && std::string(sg) == "1";
  g_signal_connect(state_->handler, "handle-ioctl", G_CALLBACK(State::OnIoctl), state_.get());
  g_signal_connect(state_->handler, "client-vanished", G_CALLBACK(State::OnVanished), state_.get());
  ok_ = true;
  for (int n = 0; n < devices + strangers; ++n) {
    state_->address.push_back(n + 2);
    if (n < devices) Route(n, -1);
    ok_ = AddDevice(n, n < devices) && ok_;
  }
  state_->next_address = devices + strangers + 2;
}

bool EmulatedUsbfs::AddDevice(int n, bool board) {
  const int address = state_->address[n];
  const std::string node = NodeAt(address);
  GError* error = nullptr;
  // The handler is attached before the device appears, so that it answers from the start.
  if (!umockdev_testbed_attach_ioctl(state_->testbed, node.c_str(), state_->handler, &error)) {
    g_clear_error(&error);
    return false;
  }
  char text[1024];
  std::snprintf(text, sizeof text,
                "P: /devices/usb1/1-%d\n"
                "N: bus/usb/001/%03d\n"
                "E: SUBSYSTEM=usb\n"
                "E: DEVTYPE=usb_device\n"
                "E: DRIVER=usb\n"
                "E: BUSNUM=001\n"
                "E: DEVNUM=%03d\n"
                "E: DEVNAME=%s\n"
                "A: busnum=1\\n\n"
                "A: devnum=%d\\n\n"
                "A: speed=480\\n\n"
                "A: bConfigurationValue=1\\n\n"
                "H: descriptors=%s\n",
                n + 1, address, address, node.c_str(), address, DescriptorsHex(board).c_str());
  const bool added = umockdev_testbed_add_from_string(state_->testbed, text, &error);
  g_clear_error(&error);
  return added;
}

std::string EmulatedUsbfs::NodeOf(int n) const {
  return NodeAt(state_->address[n]);
}

void EmulatedUsbfs::Unplug(int n) {
  const std::string node = NodeOf(n);
  {
    std::lock_guard lock(state_->mutex);
    state_->gone[node] = true;
    // In-flight URBs end as the host controller ends them for a device that went away.
    for (Urb& u : state_->urbs[node]) {
      if (u.done) continue;
      auto* urb = reinterpret_cast<usbdevfs_urb*>(u.urb->data);
      urb->status = -ESHUTDOWN;
      urb->actual_length = 0;
      u.done = true;
    }
    state_->owner[node] = nullptr;
  }
  char syspath[64];
  std::snprintf(syspath, sizeof syspath, "/sys/devices/usb1/1-%d", n + 1);
  // The "remove" uevent goes out while the device's properties are still there to read.
  umockdev_testbed_uevent(state_->testbed, syspath, "remove");
  umockdev_testbed_remove_device(state_->testbed, syspath);
}

void EmulatedUsbfs::Plug(int n) {
  int sim_bus = -1;
  {
    std::lock_guard lock(state_->mutex);
    sim_bus = state_->sim_of[NodeOf(n)];
    state_->address[n] = state_->next_address++;
  }
  Route(n, sim_bus);
  AddDevice(n, true);
}

namespace {

// The testbed's own root, where /dev and /sys of the emulation live.
std::filesystem::path RootOf(UMockdevTestbed* testbed) {
  gchar* root = umockdev_testbed_get_root_dir(testbed);
  const std::filesystem::path top(root);
  g_free(root);
  return top;
}

}  // namespace

bool EmulatedUsbfs::RestrictNode(int n) {
  namespace fs = std::filesystem;
  const fs::path top = RootOf(state_->testbed);
  std::error_code error;
  constexpr fs::perms kOthers = fs::perms::others_all;
  fs::permissions(top, kOthers, fs::perm_options::add, error);
  for (auto it = fs::recursive_directory_iterator(top, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    fs::permissions(it->path(), kOthers, fs::perm_options::add, ignored);
  }
  fs::permissions(top / NodeOf(n).substr(1), fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace, error);
  return !error;
}

void EmulatedUsbfs::UnrestrictNode(int n) {
  std::error_code error;
  std::filesystem::permissions(RootOf(state_->testbed) / NodeOf(n).substr(1),
                               std::filesystem::perms::all, std::filesystem::perm_options::replace,
                               error);
}

void EmulatedUsbfs::FailNextBulk(int n, Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->fault[NodeOf(n)] = fault;
}

EmulatedUsbfs::~EmulatedUsbfs() {
  for (auto& [node, queue] : state_->urbs) {
    for (Urb& u : queue) umockdev_ioctl_data_unref(u.urb);
  }
  g_clear_object(&state_->handler);
  g_clear_object(&state_->testbed);
}

bool EmulatedUsbfs::Available() {
  return umockdev_in_mock_environment();
}

void EmulatedUsbfs::Route(int n, int sim_bus) {
  std::lock_guard lock(state_->mutex);
  const std::string node = NodeOf(n);
  state_->sim_of[node] = sim_bus;
  for (Urb& u : state_->urbs[node]) umockdev_ioctl_data_unref(u.urb);
  state_->urbs[node].clear();
  state_->shorten.erase(node);
  state_->fault.erase(node);
  state_->halted.erase(node);
  state_->gone.erase(node);
}

void EmulatedUsbfs::ShortenNextBulk(int n, int bytes) {
  std::lock_guard lock(state_->mutex);
  state_->shorten[NodeOf(n)] = bytes;
}

uint64_t EmulatedUsbfs::UrbCount() const {
  return state_->answered.load();
}

EmulatedUsbfs& SharedUsbfs() {
  // Kept to the end of the process: libusb's context holds on to the devices it found. The
  // testbed's folder is removed at exit all the same.
  static EmulatedUsbfs* const usbfs = [] {
    auto* shared = new EmulatedUsbfs(2, 1);
    static const std::filesystem::path root = RootOf(shared->state_->testbed);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    });
    return shared;
  }();
  return *usbfs;
}

int ConfigureUsbBoards(EmulatedUsbfs& usbfs, const std::string& sims) {
  const int boards = QxSim_Configure(sims.c_str());
  if (boards != usbfs.devices()) return -1;
  for (int bus = 0; bus < boards; ++bus) usbfs.Route(bus, bus);
  // The simulated boards stay registered (and answer) but are no longer enumerated; the USB
  // boards are added behind them.
  for (int bus = 0; bus < boards; ++bus) qxp::RemoveDevice(bus);
  return qxp::AddDevices(kTestDeviceList);
}

}  // namespace qxtest
