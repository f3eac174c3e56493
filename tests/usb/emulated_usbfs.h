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
  // A testbed with `devices` USB boards at /dev/bus/usb/001/002, 003, ... on ports 1-1, 1-2,
  // ..., and `strangers` devices with the boards' ids but without their bulk endpoint after
  // them. Every device must exist before libusb first looks (it learns of later ones only
  // through hotplug events), so a process makes one testbed and routes its devices to new
  // simulated boards per test. With QX_TEST_USBFS_SG=1 in the environment the emulated kernel
  // offers bulk scatter-gather (libusb then submits a bulk read as one URB); otherwise bulk
  // continuation (libusb splits reads into URBs of 16 KiB).
  explicit EmulatedUsbfs(int devices, int strangers = 0);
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

  // What the next bulk URB of device n meets, as the kernel would report it.
  enum class Fault {
    kStall,       // the endpoint stalls, and stays halted until USBDEVFS_CLEAR_HALT
    kZeroLength,  // a zero-length packet: completes with no data (the data stays queued)
    kExtra,       // the board sends a packet more than asked: -EOVERFLOW unless the URB's
                  // buffer is a whole number of 512-byte packets
  };
  void FailNextBulk(int n, Fault fault);

  // Pulls device n out: in-flight URBs complete with -ESHUTDOWN, the device node and its sysfs
  // entry go away with a "remove" uevent. Plug puts it back on the same port at the next free
  // address with an "add" uevent, answered by the same simulated board.
  void Unplug(int n);
  void Plug(int n);

  // The device node of device n, "/dev/bus/usb/001/NNN".
  std::string NodeOf(int n) const;

  // Lets other users read the testbed but gives device n's node to root alone (mode 0600), as
  // a machine without the udev rules does; false if that could not be done.
  bool RestrictNode(int n);
  // Undoes RestrictNode.
  void UnrestrictNode(int n);

  // URBs answered so far, all devices together.
  uint64_t UrbCount() const;

 private:
  struct State;
  // Adds device n at its current address, with or without the bulk endpoint.
  bool AddDevice(int n, bool board);

  friend EmulatedUsbfs& SharedUsbfs();

  std::unique_ptr<State> state_;
  int devices_ = 0;
  bool ok_ = false;
};

// The process's testbed with two USB boards and, on port 1-3, a device with the boards' ids but
// no bulk endpoint (made on first use, kept until exit).
EmulatedUsbfs& SharedUsbfs();

// Builds the simulated boards `sims` (a sim: device list with one entry per device of `usbfs`),
// hides them from enumeration, and puts the emulated USB boards in front of them, so that the
// library finds only the USB boards (through libusb) and every transfer reaches the simulated
// board behind. Returns the number of USB boards the device list found, or -1.
int ConfigureUsbBoards(EmulatedUsbfs& usbfs, const std::string& sims);

}  // namespace qxtest
