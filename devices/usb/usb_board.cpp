#include "usb_board.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qxusb {

namespace {

// A control request to a board answers at once; only a board that has gone away takes longer.
constexpr unsigned kControlTimeoutMs = 10000;
constexpr int kInterface = 0;

// One libusb context for the process, made when the first usb: entry is read and kept (the
// device registry that holds the boards is never torn down either).
libusb_context* Context() {
  static libusb_context* const context = [] {
    libusb_context* c = nullptr;
    if (const int rc = libusb_init(&c); rc != 0) {
      std::fprintf(stderr, "quenlix: libusb could not start: %s\n", libusb_strerror(rc));
      return static_cast<libusb_context*>(nullptr);
    }
    return c;
  }();
  return context;
}

// Sets the completion flag that libusb_handle_events_timeout_completed watches.
void LIBUSB_CALL TransferDone(libusb_transfer* transfer) {
  *static_cast<int*>(transfer->user_data) = 1;
}

// Whether the active configuration has a bulk IN endpoint 0x86 on the board's interface.
bool HasBulkEndpoint(libusb_device* device) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(device, &config) != 0) return false;
  bool found = false;
  if (config->bNumInterfaces > kInterface) {
    const libusb_interface& interface = config->interface[kInterface];
    for (int a = 0; a < interface.num_altsetting && !found; ++a) {
      const libusb_interface_descriptor& alt = interface.altsetting[a];
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        if (ep.bEndpointAddress == qx::protocol::kBulkEndpoint &&
            (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK) {
          found = true;
        }
      }
    }
  }
  libusb_free_config_descriptor(config);
  return found;
}

// Polls the event handling makes while a transfer is in flight; a persistent error of it is
// retried at this pace instead of spinning.
constexpr long kEventStepUs = 100000;
constexpr unsigned kEventErrorPauseUs = 10000;

// A matching device found on the bus.
struct Found {
  libusb_device* device;
  std::vector<int> position;  // bus, then the port path, then the address
};

std::string PathOf(const Found& f) {
  std::string path = std::to_string(f.position[0]);
  for (size_t i = 1; i + 1 < f.position.size(); ++i) {
    path += i == 1 ? '-' : '.';
    path += std::to_string(f.position[i]);
  }
  return path;
}

std::string NodeOf(libusb_device* device) {
  char node[40];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", libusb_get_bus_number(device),
                libusb_get_device_address(device));
  return node;
}

// The other process that has `node` open, as "PID (NAME)", or "" if none can be told.
std::string HolderOf(const std::string& node) {
  std::string holder;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return holder;
  const std::string self = std::to_string(getpid());
  while (dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) {
      continue;
    }
    const std::string fds = "/proc/" + pid + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) continue;
    while (dirent* fd = readdir(dir)) {
      char target[256];
      const std::string link = fds + "/" + fd->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0 || node != std::string(target, static_cast<size_t>(n))) continue;
      std::string name;
      if (FILE* comm = std::fopen(("/proc/" + pid + "/comm").c_str(), "r")) {
        char text[64] = {};
        if (std::fgets(text, sizeof text, comm) != nullptr) name = text;
        std::fclose(comm);
      }
      while (!name.empty() && name.back() == '\n') name.pop_back();
      holder = pid + (name.empty() ? "" : " (" + name + ")");
      break;
    }
    closedir(dir);
    if (!holder.empty()) break;
  }
  closedir(proc);
  return holder;
}

// Whether the device can be used now: opened, claimed and let go again. Empty if it can;
// otherwise the reason, with the fix in `fix`.
std::string Probe(libusb_device* device, uint16_t vendor, uint16_t product, std::string* fix) {
  char ids[10];
  std::snprintf(ids, sizeof ids, "%04x:%04x", vendor, product);
  if (!HasBulkEndpoint(device)) {
    *fix = std::string("check the ids in QUENLIX_DEVICES against lsusb; ") + ids +
           " is not the id of a Quenlix board";
    return "it has no bulk IN endpoint 0x86: not a Quenlix board";
  }
  const std::string node = NodeOf(device);
  libusb_device_handle* handle = nullptr;
  if (const int rc = libusb_open(device, &handle); rc != 0) {
    if (rc == LIBUSB_ERROR_ACCESS) {
      *fix = std::string("run once: sudo scripts/install-udev-rules.sh ") + ids +
             "; then sudo usermod -aG quenlix \"$USER\" and log in again (see the README)";
      return "no permission to open " + node;
    }
    *fix = "unplug the board and plug it in again";
    return std::string("opening it failed: ") + libusb_strerror(rc);
  }
  libusb_set_auto_detach_kernel_driver(handle, 1);
  std::string reason;
  if (const int rc = libusb_claim_interface(handle, kInterface); rc != 0) {
    if (rc == LIBUSB_ERROR_BUSY) {
      const std::string holder = HolderOf(node);
      reason = "its interface is claimed by another program" +
               (holder.empty() ? std::string() : ": process " + holder);
      *fix = "close that program (in the console: クローズ), then try again";
    } else {
      reason = std::string("claiming its interface failed: ") + libusb_strerror(rc);
      *fix = "unplug the board and plug it in again";
    }
  } else {
    libusb_release_interface(handle, kInterface);
  }
  libusb_close(handle);
  return reason;
}

// The boards of one "usb:" entry that are in the device registry.
struct Known {
  std::shared_ptr<UsbBoard> board;
  int bus;
};

struct EntryState {
  uint16_t vendor = 0;
  uint16_t product = 0;
  std::vector<Known> known;
  std::vector<UsbReport> reports;
  std::map<libusb_device*, std::string> said;  // the reason last reported per device
};

// Kept for the life of the process, as the registry is.
std::mutex entries_mutex;
std::map<int, EntryState>& entries = *new std::map<int, EntryState>;

}  // namespace

UsbBoard::UsbBoard(libusb_context* context, libusb_device* device)
    : context_(context), device_(libusb_ref_device(device)) {}

UsbBoard::~UsbBoard() {
  Close();
  libusb_unref_device(device_);
}

bool UsbBoard::Open() {
  std::lock_guard lock(open_mutex_);
  if (handle_.load() != nullptr) return true;
  if (unplugged_) return false;
  libusb_device_handle* handle = nullptr;
  if (libusb_open(device_, &handle) != 0) return false;
  libusb_set_auto_detach_kernel_driver(handle, 1);
  if (libusb_claim_interface(handle, kInterface) != 0) {
    libusb_close(handle);
    return false;
  }
  const int packet = libusb_get_max_packet_size(device_, qx::protocol::kBulkEndpoint);
  packet_size_ = packet > 0 ? packet : 512;
  handle_ = handle;
  return true;
}

void UsbBoard::Close() {
  std::lock_guard lock(open_mutex_);
  libusb_device_handle* handle = handle_.exchange(nullptr);
  if (handle == nullptr) return;
  libusb_release_interface(handle, kInterface);
  libusb_close(handle);
}

void UsbBoard::NoteError(int libusb_error) {
  if (libusb_error == LIBUSB_ERROR_NO_DEVICE) unplugged_ = true;
}

int UsbBoard::Control(const qxp::SetupPacket& setup, uint8_t* data) {
  libusb_device_handle* handle = handle_.load();
  if (unplugged_ || handle == nullptr) return -1;
  const int rc = libusb_control_transfer(handle, setup.request_type, setup.request, setup.value,
                                         setup.index, data, setup.length, kControlTimeoutMs);
  if (rc < 0) {
    NoteError(rc);
    return -1;
  }
  return rc;
}

int UsbBoard::Transfer(libusb_device_handle* handle, uint8_t endpoint, uint8_t* data, int length,
                       const std::atomic<bool>& cancel, int* actual) {
  *actual = 0;
  std::unique_ptr<libusb_transfer, decltype(&libusb_free_transfer)> transfer(
      libusb_alloc_transfer(0), &libusb_free_transfer);
  if (!transfer) return LIBUSB_TRANSFER_ERROR;
  int completed = 0;
  // No time limit here: the caller bounds the wait and cancels.
  libusb_fill_bulk_transfer(transfer.get(), handle, endpoint, data, length, TransferDone,
                            &completed, 0);
  if (const int rc = libusb_submit_transfer(transfer.get()); rc != 0) {
    NoteError(rc);
    return rc == LIBUSB_ERROR_NO_DEVICE ? LIBUSB_TRANSFER_NO_DEVICE : LIBUSB_TRANSFER_ERROR;
  }
  bool cancelled = false;
  while (completed == 0) {
    if (cancel.load() && !cancelled) {
      libusb_cancel_transfer(transfer.get());
      cancelled = true;
    }
    timeval step{0, kEventStepUs};
    const int rc = libusb_handle_events_timeout_completed(context_, &step, &completed);
    if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED) {
      // The transfer cannot be freed before its completion is handled: wait for it, without
      // spinning, and give up on its data.
      if (!cancelled) {
        libusb_cancel_transfer(transfer.get());
        cancelled = true;
      }
      usleep(kEventErrorPauseUs);
    }
  }
  *actual = transfer->actual_length;
  return transfer->status;
}

int UsbBoard::BulkIn(uint8_t endpoint, uint8_t* data, uint32_t length,
                     const std::atomic<bool>& cancel, bool wait) {
  libusb_device_handle* handle = handle_.load();
  if (unplugged_ || handle == nullptr) return kFailed;
  // Whether data is there is known only by asking the bus: the read always completes later.
  if (!wait) return kWouldBlock;
  if (length > INT32_MAX - static_cast<uint32_t>(packet_size_)) return kFailed;
  uint8_t* target = data;
  uint32_t asked = length;
  if (length % static_cast<uint32_t>(packet_size_) != 0) {
    asked = (length / packet_size_ + 1) * packet_size_;
    bounce_.resize(asked);
    target = bounce_.data();
  }
  int actual = 0;
  int status = Transfer(handle, endpoint, target, static_cast<int>(asked), cancel, &actual);
  // A zero-length packet that ended the previous block of whole packets completes this read
  // with nothing: the data follows it.
  if (status == LIBUSB_TRANSFER_COMPLETED && actual == 0 && length > 0 && !cancel.load()) {
    status = Transfer(handle, endpoint, target, static_cast<int>(asked), cancel, &actual);
  }
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      break;
    case LIBUSB_TRANSFER_CANCELLED:
      // What arrived before the cancel was taken from the board: it counts.
      if (actual > 0) break;
      return kFailed;
    case LIBUSB_TRANSFER_STALL:
      // The halt stays on the device until it is cleared.
      NoteError(libusb_clear_halt(handle, endpoint));
      return kFailed;
    case LIBUSB_TRANSFER_NO_DEVICE:
      unplugged_ = true;
      return kFailed;
    default:  // failed, overflowed, timed out
      return kFailed;
  }
  const uint32_t delivered = std::min(static_cast<uint32_t>(actual), length);
  if (target != data) std::copy(target, target + delivered, data);
  return static_cast<int>(delivered);
}

void UsbBoard::WakeBulkWaiters() {
  libusb_interrupt_event_handler(context_);
}

bool UsbBoard::Check(uint8_t* answer) {
  // A standard GET_STATUS tells whether the board still answers.
  uint8_t status[2] = {};
  const qxp::SetupPacket get_status{LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_STATUS, 0, 0, 2};
  if (Control(get_status, status) != 2) return false;
  *answer = 1;
  return true;
}

bool UsbBoard::SetPowerState(int32_t state) {
  if (unplugged_) return false;
  power_state_ = state;
  return true;
}

bool UsbBoard::GetPowerState(int32_t* state) {
  if (unplugged_) return false;
  *state = power_state_;
  return true;
}

int RefreshBoards(uint16_t vendor, uint16_t product, int group) {
  libusb_context* context = Context();
  if (context == nullptr) return 0;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  if (count < 0) {
    std::fprintf(stderr, "quenlix: listing USB devices failed: %s\n",
                 libusb_strerror(static_cast<int>(count)));
    return 0;
  }
  std::vector<Found> found;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
    if (d.idVendor != vendor || d.idProduct != product) continue;
    Found f{list[i], {libusb_get_bus_number(list[i])}};
    uint8_t ports[8];
    const int depth = libusb_get_port_numbers(list[i], ports, 8);
    f.position.insert(f.position.end(), ports, ports + std::max(depth, 0));
    f.position.push_back(libusb_get_device_address(list[i]));
    found.push_back(std::move(f));
  }
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.position < b.position; });

  std::lock_guard lock(entries_mutex);
  EntryState& entry = entries[group];
  entry.vendor = vendor;
  entry.product = product;
  auto present = [&](libusb_device* device) {
    return std::any_of(found.begin(), found.end(),
                       [device](const Found& f) { return f.device == device; });
  };
  // Boards that are gone: their slots go back to the registry; open handles fail from now on.
  for (auto it = entry.known.begin(); it != entry.known.end();) {
    if (present(it->board->device())) {
      ++it;
      continue;
    }
    it->board->MarkGone();
    qxp::ReleaseDevice(it->bus);
    it = entry.known.erase(it);
  }
  for (auto it = entry.said.begin(); it != entry.said.end();) {
    it = present(it->first) ? std::next(it) : entry.said.erase(it);
  }
  entry.reports.clear();
  for (const Found& f : found) {
    auto known = std::find_if(entry.known.begin(), entry.known.end(),
                              [&f](const Known& k) { return k.board->device() == f.device; });
    UsbReport report{PathOf(f), NodeOf(f.device), vendor, product, true, "", ""};
    // A board the library holds open is in use by this process, and usable.
    if (known == entry.known.end() || !known->board->IsOpen()) {
      report.reason = Probe(f.device, vendor, product, &report.fix);
      report.usable = report.reason.empty();
    }
    if (report.usable && known == entry.known.end()) {
      std::vector<int> order{group};
      order.insert(order.end(), f.position.begin(), f.position.end());
      auto board = std::make_shared<UsbBoard>(context, f.device);
      const int bus = qxp::RegisterDevice(board, std::move(order));
      if (bus >= 0) {
        entry.known.push_back({std::move(board), bus});
      } else {
        report.usable = false;
        report.reason = "too many devices";
      }
    } else if (!report.usable && known != entry.known.end()) {
      qxp::ReleaseDevice(known->bus);
      entry.known.erase(known);
    }
    std::string& said = entry.said[f.device];
    if (!report.usable && said != report.reason) {
      std::fprintf(stderr, "quenlix: USB board %04x:%04x at %s skipped: %s (%s)\n", vendor, product,
                   report.node.c_str(), report.reason.c_str(), report.fix.c_str());
    }
    said = report.reason;
    entry.reports.push_back(std::move(report));
  }
  libusb_free_device_list(list, 1);
  return static_cast<int>(entry.known.size());
}

void ForgetBoards() {
  std::lock_guard lock(entries_mutex);
  entries.clear();
}

namespace {

// The "usb:" entries of the device list: looked at again at every enumeration.
struct UsbEntry {
  uint16_t vendor;
  uint16_t product;
  int group;  // first element of the order keys of its boards
};
std::mutex usb_entries_mutex;
std::vector<UsbEntry>& usb_entries = *new std::vector<UsbEntry>;

// Registers the present boards of one "usb:VVVV:PPPP" entry; the number of devices added.
int AddUsbEntry(const std::string& entry, const std::string& body) {
  const std::vector<std::string> ids = qxp::SplitFields(body, ':');
  long long vendor = 0, product = 0;
  auto hex4 = [](const std::string& text) {
    return text.size() == 4 &&
           text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  };
  if (ids.size() != 2 || !hex4(ids[0]) || !hex4(ids[1]) || !qxp::ParseNumber(ids[0], 16, &vendor) ||
      !qxp::ParseNumber(ids[1], 16, &product)) {
    qxp::RejectEntry(entry, "expected usb:VVVV:PPPP, four hexadecimal digits each");
    return 0;
  }
  const UsbEntry usb{static_cast<uint16_t>(vendor), static_cast<uint16_t>(product),
                     qxp::NextOrderGroup()};
  {
    std::lock_guard lock(usb_entries_mutex);
    usb_entries.push_back(usb);
  }
  return RefreshBoards(usb.vendor, usb.product, usb.group);
}

void RefreshEntries() {
  std::vector<UsbEntry> copy;
  {
    std::lock_guard lock(usb_entries_mutex);
    copy = usb_entries;
  }
  for (const UsbEntry& e : copy) RefreshBoards(e.vendor, e.product, e.group);
}

void ForgetEntries() {
  {
    std::lock_guard lock(usb_entries_mutex);
    usb_entries.clear();
  }
  ForgetBoards();
}

const qxp::SchemeRegistration registration({"usb", AddUsbEntry, RefreshEntries, ForgetEntries});

}  // namespace

std::vector<UsbReport> Reports() {
  std::lock_guard lock(entries_mutex);
  std::vector<UsbReport> reports;
  for (const auto& [group, entry] : entries) {
    reports.insert(reports.end(), entry.reports.begin(), entry.reports.end());
  }
  return reports;
}

}  // namespace qxusb
