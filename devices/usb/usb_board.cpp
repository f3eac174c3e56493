#include "usb_board.h"

#include <algorithm>
#include <cstdio>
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
        if (ep.bEndpointAddress == kBulkEndpoint &&
            (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK) {
          found = true;
        }
      }
    }
  }
  libusb_free_config_descriptor(config);
  return found;
}

struct Found {
  libusb_device* device;
  std::vector<uint8_t> position;  // bus, then the port path
};

}  // namespace

UsbBoard::UsbBoard(libusb_context* context, libusb_device_handle* handle, int interface_number)
    : context_(context), handle_(handle), interface_number_(interface_number) {}

UsbBoard::~UsbBoard() {
  libusb_release_interface(handle_, interface_number_);
  libusb_close(handle_);
}

void UsbBoard::NoteError(int libusb_error) {
  if (libusb_error == LIBUSB_ERROR_NO_DEVICE) unplugged_ = true;
}

int UsbBoard::Control(const qxp::SetupPacket& setup, uint8_t* data) {
  if (unplugged_) return -1;
  const int rc = libusb_control_transfer(handle_, setup.request_type, setup.request, setup.value,
                                         setup.index, data, setup.length, kControlTimeoutMs);
  if (rc < 0) {
    NoteError(rc);
    return -1;
  }
  return rc;
}

int UsbBoard::BulkIn(uint8_t endpoint, uint8_t* data, uint32_t length,
                     const std::atomic<bool>& cancel, bool wait) {
  if (unplugged_) return kFailed;
  // Whether data is there is known only by asking the bus: the read always completes later.
  if (!wait) return kWouldBlock;
  if (length > INT32_MAX) return kFailed;
  std::unique_ptr<libusb_transfer, decltype(&libusb_free_transfer)> transfer(
      libusb_alloc_transfer(0), &libusb_free_transfer);
  if (!transfer) return kFailed;
  int completed = 0;
  // No time limit here: the caller bounds the wait and cancels.
  libusb_fill_bulk_transfer(transfer.get(), handle_, endpoint, data, static_cast<int>(length),
                            TransferDone, &completed, 0);
  if (const int rc = libusb_submit_transfer(transfer.get()); rc != 0) {
    NoteError(rc);
    return kFailed;
  }
  bool cancelled = false;
  while (completed == 0) {
    if (cancel.load() && !cancelled) {
      libusb_cancel_transfer(transfer.get());
      cancelled = true;
    }
    timeval step{0, 100000};
    libusb_handle_events_timeout_completed(context_, &step, &completed);
  }
  switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
      // A short read counts what arrived, never what was asked for.
      return transfer->actual_length;
    case LIBUSB_TRANSFER_NO_DEVICE:
      unplugged_ = true;
      return kFailed;
    default:  // stalled, cancelled, failed, overflowed
      return kFailed;
  }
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

int AddBoards(uint16_t vendor, uint16_t product) {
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
  int added = 0;
  for (const Found& f : found) {
    const int bus = libusb_get_bus_number(f.device);
    const int address = libusb_get_device_address(f.device);
    auto skip = [&](const char* why) {
      std::fprintf(stderr, "quenlix: USB board %04x:%04x at bus %d address %d skipped: %s\n",
                   vendor, product, bus, address, why);
    };
    if (!HasBulkEndpoint(f.device)) {
      skip("it has no bulk IN endpoint 0x86");
      continue;
    }
    libusb_device_handle* handle = nullptr;
    if (const int rc = libusb_open(f.device, &handle); rc != 0) {
      skip(rc == LIBUSB_ERROR_ACCESS ? "no permission (install the udev rules, see the README)"
                                     : libusb_strerror(rc));
      continue;
    }
    libusb_set_auto_detach_kernel_driver(handle, 1);
    if (const int rc = libusb_claim_interface(handle, kInterface); rc != 0) {
      skip((std::string("claiming its interface failed: ") + libusb_strerror(rc)).c_str());
      libusb_close(handle);
      continue;
    }
    if (qxp::RegisterDevice(std::make_shared<UsbBoard>(context, handle, kInterface)) >= 0) {
      ++added;
    }
  }
  libusb_free_device_list(list, 1);
  return added;
}

}  // namespace qxusb
