// Boards on an emulated usbfs: umockdev presents USB devices to the unmodified libusb, and
// every URB libusb submits to one of them is answered by a simulated board. The process must
// run under umockdev-wrapper (the preload library).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qxtest {

// Vendor and product id of the emulated boards (pid.codes' test id).
inline constexpr uint16_t kTestVendor = 0x1209;
inline constexpr uint16_t kTestProduct = 0x0001;
inline constexpr const char* kTestDeviceList = "usb:1209:0001";

class EmulatedUsbfs {
 public:
  // A testbed with `devices` USB boards at /dev/bus/usb/001/002, 003, ... Every device must
  // exist before libusb first looks (it learns of later ones only through hotplug events), so a
  // process makes one testbed and routes its devices to new simulated boards per test.
  explicit EmulatedUsbfs(int devices);
  ~EmulatedUsbfs();
  EmulatedUsbfs(const EmulatedUsbfs&) = delete;
  EmulatedUsbfs& operator=(const EmulatedUsbfs&) = delete;

  // Whether the preload library is active (asked once a testbed exists); without it nothing
  // can be emulated.
  static bool Available();

  // Whether every device was added.
  bool ok() const { return ok_; }
  int devices() const { return devices_; }

  // Device n (0..) is answered from now on by the simulated board at `sim_bus` of the device
  // registry; URBs left from before are dropped.
  void Route(int n, int sim_bus);

  // The next bulk URB of device n completes with at most `bytes` bytes.
  void ShortenNextBulk(int n, int bytes);

  // URBs answered so far, all devices together.
  uint64_t UrbCount() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  int devices_ = 0;
  bool ok_ = false;
};

// The process's testbed with two USB boards (made on first use, kept until exit).
EmulatedUsbfs& SharedUsbfs();

// Builds the simulated boards `sims` (a sim: device list with one entry per device of `usbfs`),
// hides them from enumeration, and puts the emulated USB boards in front of them, so that the
// library finds only the USB boards (through libusb) and every transfer reaches the simulated
// board behind. Returns the number of USB boards the device list found, or -1.
int ConfigureUsbBoards(EmulatedUsbfs& usbfs, const std::string& sims);

}  // namespace qxtest
