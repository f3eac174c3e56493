// Real boards over libusb: the pass-through that the driver stand-in drives through the same
// seam as the simulated board.
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "qx/protocol.h"
#include "qx/usb_device.h"

namespace qxusb {

// One present board of the USB bus, opened and claimed only while the library holds a handle to
// it (Open and Close), so that other programs can use it the rest of the time.
class UsbBoard : public qxp::UsbDevice {
 public:
  // Keeps a reference to `device`; opens nothing yet.
  UsbBoard(libusb_context* context, libusb_device* device);
  ~UsbBoard() override;
  UsbBoard(const UsbBoard&) = delete;
  UsbBoard& operator=(const UsbBoard&) = delete;

  // Opens the device and claims its interface; false if either fails (no permission, claimed by
  // another program, unplugged).
  bool Open() override;
  // Releases the interface and closes the device.
  void Close() override;
  bool IsOpen() const { return handle_.load() != nullptr; }

  // The device as libusb knows it: the same object for as long as it stays plugged in.
  libusb_device* device() const { return device_; }
  // Notes that the device has gone: every later transfer fails without touching the bus.
  void MarkGone() { unplugged_ = true; }

  int Control(const qxp::SetupPacket& setup, uint8_t* data) override;
  // A stall clears the endpoint's halt before failing, so that the next read works; a read that
  // completes with a zero-length packet is read once more; a length that is not a whole number
  // of packets is read into a buffer of whole packets, so that extra data cannot overflow it.
  int BulkIn(uint8_t endpoint, uint8_t* data, uint32_t length, const std::atomic<bool>& cancel,
             bool wait) override;
  void WakeBulkWaiters() override;
  bool Check(uint8_t* answer) override;
  bool SetPowerState(int32_t state) override;
  bool GetPowerState(int32_t* state) override;

 private:
  // Notes a failed transfer's libusb error: LIBUSB_ERROR_NO_DEVICE marks the board unplugged, so
  // that every later transfer fails without touching the bus; other errors change nothing.
  void NoteError(int libusb_error);
  // One bulk transfer, waited for until it completes or `cancel` is set. Returns libusb's
  // transfer status and stores the bytes that arrived in `actual`.
  int Transfer(libusb_device_handle* handle, uint8_t endpoint, uint8_t* data, int length,
               const std::atomic<bool>& cancel, int* actual);

  libusb_context* const context_;
  libusb_device* const device_;
  std::mutex open_mutex_;
  std::atomic<libusb_device_handle*> handle_{nullptr};
  int packet_size_ = 512;
  std::vector<uint8_t> bounce_;  // whole packets for a read of another length
  std::atomic<bool> unplugged_{false};
  // The host keeps the power state: usbfs offers no device power control to set.
  std::atomic<int32_t> power_state_{0};
};

// A present USB device with the ids of a "usb:" entry, as the last look found it.
struct UsbReport {
  std::string path;  // bus and port path, "1-2.3"
  std::string node;  // its device node, "/dev/bus/usb/001/004"
  uint16_t vendor = 0;
  uint16_t product = 0;
  bool usable = false;
  std::string reason;  // why it cannot be used, in words
  std::string fix;     // what to do about it
};

// Brings the boards of one "usb:VVVV:PPPP" entry up to date with the bus: boards that are gone
// are released from the device registry, new ones registered (in bus order, ordered after
// `group`), boards that cannot be used now are left out and the reason is reported on
// standard error once. Returns the number of the entry's boards registered.
int RefreshBoards(uint16_t vendor, uint16_t product, int group);

// Forgets the boards of every entry (the registry is being cleared).
void ForgetBoards();

// What the last refresh of every entry found, entries in the order they were added.
std::vector<UsbReport> Reports();

}  // namespace qxusb
