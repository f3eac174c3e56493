// The one seam between the driver stand-in and a board: a control transfer on the default pipe
// and a bulk IN read. The simulated board and the libusb pass-through implement it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qxp {

struct SetupPacket {
  uint8_t request_type;  // bit 7: device to host
  uint8_t request;
  uint16_t value;
  uint16_t index;
  uint16_t length;
};

class UsbDevice {
 public:
  virtual ~UsbDevice() = default;

  // One control transfer. `data` holds setup.length bytes: sent for OUT, filled for IN.
  // Returns the bytes of the data stage, or -1 when the transfer failed (stall, unplugged).
  // Called with no lock of the device's held; transfers of one device never overlap.
  virtual int Control(const SetupPacket& setup, uint8_t* data) = 0;

  // Result codes of BulkIn besides a byte count.
  static constexpr int kFailed = -1;
  static constexpr int kWouldBlock = -2;

  // One bulk IN transfer of up to `length` bytes. With `wait` false it returns kWouldBlock at
  // once when the data is not there yet; with `wait` true it blocks until it completes, fails,
  // or `cancel` is set (then kFailed). Returns the bytes delivered.
  virtual int BulkIn(uint8_t endpoint, uint8_t* data, uint32_t length,
                     const std::atomic<bool>& cancel, bool wait) = 0;

  // Wakes a BulkIn blocked in a wait so that it sees `cancel`.
  virtual void WakeBulkWaiters() {}

  // Called when the first handle to the device is opened, and after its last handle closed: a
  // real board is opened and claimed only while the library holds it. Open returns false when
  // the device cannot be used now (the handle is then not opened).
  virtual bool Open() { return true; }
  virtual void Close() {}

  // Driver-level queries: the device check and the power state.
  virtual bool Check(uint8_t* answer) = 0;
  virtual bool SetPowerState(int32_t state) = 0;
  virtual bool GetPowerState(int32_t* state) = 0;
};

// The registry of devices that enumeration can find. Enumeration lists the present devices
// ordered by their order keys (compared element by element): a device-list entry's devices
// follow the earlier entries', and a USB entry's devices are in bus order. A removed device
// keeps its bus index (and open handles to it keep working until closed) but is not enumerated
// again; a released one also gives its slot to a later registration.
//
// The registry holds at most this many devices (bus indices 0..kMaxDevices - 1).
inline constexpr int kMaxDevices = 256;

// RegisterDevice returns the bus index, or -1 when the registry is full. Without an order key
// the device comes after every device registered so far.
int RegisterDevice(std::shared_ptr<UsbDevice> device, std::vector<int> order = {});
void RemoveDevice(int bus);                    // no longer enumerated
void ReleaseDevice(int bus);                   // gone for good: its slot may be reused
void ClearDevices();                           // forget every device
std::shared_ptr<UsbDevice> DeviceAt(int bus);  // nullptr if out of range
// A first order-key element after every one handed out so far, for a device-list entry whose
// devices are registered over time.
int NextOrderGroup();

// A backend serves the device-list entries of one scheme: "sim:..." the simulated boards,
// "usb:..." real boards over libusb. Each backend's library registers its scheme when it is
// loaded (a static SchemeRegistration); the device list hands each entry to the scheme named
// before its first ':'.
struct DeviceScheme {
  const char* name;  // "sim", "usb"
  // Registers the devices of one entry; `body` is the text after "name:". Returns the number of
  // devices added, 0 after RejectEntry has said why the entry is refused.
  int (*add_entry)(const std::string& entry, const std::string& body);
  // Brings the scheme's devices up to date with what is present now; may be null.
  void (*refresh)();
  // Forgets every entry of the scheme, before the device list is replaced; may be null.
  void (*forget)();
};

// Registers a scheme; a later registration of the same name replaces the earlier one.
void RegisterDeviceScheme(const DeviceScheme& scheme);

struct SchemeRegistration {
  explicit SchemeRegistration(const DeviceScheme& scheme) { RegisterDeviceScheme(scheme); }
};

// Helpers for the schemes' parsers. ParseNumber: the whole text as a number in `base` (0: C
// prefixes). SplitFields: the fields between separators, empty ones included. ReportEntry:
// says on standard error what became of an entry ("skipped", "left out") and why, in the words
// DeviceListNotes keeps: `device list entry "ENTRY" OUTCOME: WHY`. RejectEntry: ReportEntry
// with "skipped", for an entry that adds no device.
bool ParseNumber(const std::string& text, int base, long long* value);
std::vector<std::string> SplitFields(const std::string& text, char separator);
void ReportEntry(const std::string& entry, const char* outcome, const char* why);
void RejectEntry(const std::string& entry, const char* why);

// The reports of the current device list (the environment's, or the latest ConfigureDevices
// and the AddDevices since), in entry order, without the "quenlix: " prefix of standard error.
std::vector<std::string> DeviceListNotes();

// Replaces the registry from a device list ("sim:0,sim:1/paced=0,usb:VVVV:PPPP"). Malformed
// entries are reported on standard error and skipped. Returns the number of devices registered.
int ConfigureDevices(const std::string& list);

// Adds the devices of a device list behind those already registered. Returns the number added.
int AddDevices(const std::string& list);

// Makes sure the device list of the environment has been read (once per process).
void EnsureDevicesLoaded();

// Brings the registry up to date with the devices present now (boards plugged in or pulled
// since the last look). Enumeration calls it every time.
void RefreshDevices();

}  // namespace qxp
