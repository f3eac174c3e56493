// Real boards over libusb: the pass-through that the driver stand-in drives through the same
// seam as the simulated board.
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstdint>

#include "qx/usb_device.h"

namespace qxusb {

// The bulk IN endpoint the boards send samples on.
inline constexpr uint8_t kBulkEndpoint = 0x86;

class UsbBoard : public qxp::UsbDevice {
 public:
  // Takes over an open handle whose interface `interface_number` is claimed.
  UsbBoard(libusb_context* context, libusb_device_handle* handle, int interface_number);
  ~UsbBoard() override;
  UsbBoard(const UsbBoard&) = delete;
  UsbBoard& operator=(const UsbBoard&) = delete;

  int Control(const qxp::SetupPacket& setup, uint8_t* data) override;
  int BulkIn(uint8_t endpoint, uint8_t* data, uint32_t length, const std::atomic<bool>& cancel,
             bool wait) override;
  void WakeBulkWaiters() override;
  bool Check(uint8_t* answer) override;
  bool SetPowerState(int32_t state) override;
  bool GetPowerState(int32_t* state) override;

 private:
  // Notes an unplugged board: every later transfer fails without touching the bus.
  void NoteError(int libusb_error);

  libusb_context* context_;
  libusb_device_handle* handle_;
  int interface_number_;
  std::atomic<bool> unplugged_{false};
  // The host keeps the power state: usbfs offers no device power control to set.
  std::atomic<int32_t> power_state_{0};
};

// Registers every present board with these ids, in bus order (bus, then port path). Boards that
// cannot be opened or are not boards are reported on standard error and skipped. Returns the
// number registered.
int AddBoards(uint16_t vendor, uint16_t product);

}  // namespace qxusb
