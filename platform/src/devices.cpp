// The device registry, enumeration, device handles and the driver stand-in: device I/O control
// decoded into control transfers and bulk reads on one UsbDevice.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "hooks.h"
#include "qx/platform.h"
#include "qx/usb_device.h"

namespace qxp {

namespace {

// Keeps the table of known devices, hands out enumeration snapshots and handles, and carries out
// driver requests on the device behind a handle. A device's index in the registry is its bus
// number, which enumeration turns into a path such as "qx:3" and CreateDevice parses back. Handles
// share ownership of the device, so it outlives its removal from the registry for as long as one
// is open. Registry and handle map have a mutex each, and no function here holds both at once. An
// overlapped bulk read that cannot finish at once moves to its own thread and must be reaped
// through GetOverlappedResult or CancelIo.
constexpr uint32_t kHeaderSize = 38;
constexpr char kPathPrefix[] = "qx:";

struct RegistryEntry {
  std::shared_ptr<UsbDevice> device;
  // Cleared by RemoveDevice, which leaves the device pointer and the slot in place; only released
  // makes the slot reusable.
  bool present = true;
  bool released = false;  // gone for good; the slot may be given to a new device
  std::vector<int> order;
};

// Kept for the life of the process, never destroyed: the library's unload hook may close
// devices after the static destructors of this library have run at exit.
std::mutex registry_mutex;
std::vector<RegistryEntry>& registry = *new std::vector<RegistryEntry>;

std::mutex handles_mutex;
std::map<Handle, std::shared_ptr<UsbDevice>>& handles =
    *new std::map<Handle, std::shared_ptr<UsbDevice>>;
// Counts up and is not reused after a close, so a stale handle fails the lookup instead of
// reaching another device.
Handle next_handle = 0x100;

// Shared by single devices registered without a key and by NextOrderGroup, so both kinds of key
// sort in the order they were handed out.
int next_order = 0;  // under registry_mutex

std::atomic<int> fail_enumerations{0};
std::atomic<int> fail_device_opens{0};
std::atomic<int32_t> fail_enumeration_error{kErrorInvalidUserBuffer};

bool Fail(int32_t error) {
  SetLastError(error);
  return false;
}

// Open handles to `device`; under handles_mutex.
int HandlesTo(const UsbDevice& device) {
  int n = 0;
  for (const auto& [handle, d] : handles) n += d.get() == &device;
  return n;
}

// Returns a shared pointer copied under the lock, so the device object survives a request even if
// another thread closes the handle meanwhile.
std::shared_ptr<UsbDevice> DeviceOf(Handle handle) {
  std::lock_guard lock(handles_mutex);
  auto it = handles.find(handle);
  return it == handles.end() ? nullptr : it->second;
}

uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Le32(const uint8_t* p) {
  // Each byte is widened before the shift: p[3] << 24 on a plain int would overflow for bytes of
  // 0x80 and above.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A bulk read that could not complete at once, finished on a thread of its own.
struct PendingIo {
  std::shared_ptr<UsbDevice> device;
  // Set by CancelIo while the read's thread is inside BulkIn; it also decides whether a failed
  // read counts as aborted or as a device failure.
  std::atomic<bool> cancel{false};
  std::thread thread;
};

}  // namespace

struct DeviceInfoSet {
  std::vector<int> buses;
};

struct Event {
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;
};

int RegisterDevice(std::shared_ptr<UsbDevice> device, std::vector<int> order) {
  std::lock_guard lock(registry_mutex);
  if (!device) return -1;
  if (order.empty()) order.push_back(next_order++);
  RegistryEntry entry{std::move(device), true, false, std::move(order)};
  // Open handles keep a released device alive on their own: its slot can be reused at once.
  for (size_t bus = 0; bus < registry.size(); ++bus) {
    // Released slots are tried before the capacity check, so a registry with 256 slots still
    // accepts a device when one of them has been released.
    if (registry[bus].released) {
      registry[bus] = std::move(entry);
      return static_cast<int>(bus);
    }
  }
  if (registry.size() >= kMaxDevices) return -1;
  registry.push_back(std::move(entry));
  return static_cast<int>(registry.size() - 1);
}

void RemoveDevice(int bus) {
  std::lock_guard lock(registry_mutex);
  if (bus >= 0 && bus < static_cast<int>(registry.size())) registry[bus].present = false;
}

void ReleaseDevice(int bus) {
  std::lock_guard lock(registry_mutex);
  if (bus < 0 || bus >= static_cast<int>(registry.size())) return;
  registry[bus].present = false;
  registry[bus].released = true;
  // Drops only the registry's reference; open handles hold their own.
  registry[bus].device.reset();
}

int NextOrderGroup() {
  std::lock_guard lock(registry_mutex);
  return next_order++;
}

void ClearDevices() {
  std::lock_guard lock(registry_mutex);
  // Bus numbers start again at 0 after this, while next_order keeps counting.
  registry.clear();
}

std::shared_ptr<UsbDevice> DeviceAt(int bus) {
  std::lock_guard lock(registry_mutex);
  if (bus < 0 || bus >= static_cast<int>(registry.size())) return nullptr;
  return registry[bus].device;
}

void FailNextEnumerations(int count, int32_t error) {
  // The error is stored before the count, so an enumeration that sees the new count also finds the
  // matching error.
  fail_enumeration_error.store(error);
  fail_enumerations.store(count);
}

DeviceInfoSet* GetClassDevices() {
  EnsureDevicesLoaded();
  // Both calls come before the lock because the backends they run register and remove devices,
  // which takes registry_mutex itself.
  RefreshDevices();
  auto* set = new (std::nothrow) DeviceInfoSet;
  if (set == nullptr) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  std::lock_guard lock(registry_mutex);
  for (size_t bus = 0; bus < registry.size(); ++bus) {
    // The set holds bus numbers, not entries, so its indices stay put while devices come and go; a
    // device removed since then fails later, in CreateDevice.
    if (registry[bus].present) set->buses.push_back(static_cast<int>(bus));
  }
  // Keys compare element by element, so {0} comes before {1,2} and that before {1,3}; equal keys
  // keep their bus order.
  std::stable_sort(set->buses.begin(), set->buses.end(),
                   [](int a, int b) { return registry[a].order < registry[b].order; });
  SetLastError(kErrorSuccess);
  return set;
}

bool EnumDeviceInterface(DeviceInfoSet* set, uint32_t index) {
  if (set == nullptr) return Fail(kErrorInvalidParameter);
  if (TakeFailure(fail_enumerations)) return Fail(fail_enumeration_error.load());
  if (index >= set->buses.size()) return Fail(kErrorNoMoreItems);
  SetLastError(kErrorSuccess);
  return true;
}

bool GetDeviceInterfacePath(DeviceInfoSet* set, uint32_t index, char* path, uint32_t size,
                            uint32_t* required) {
  if (set == nullptr || index >= set->buses.size()) return Fail(kErrorNoMoreItems);
  const std::string text = kPathPrefix + std::to_string(set->buses[index]);
  // Includes the terminating NUL: bus 12 gives "qx:12", 5 characters, so 6 bytes are needed.
  const auto needed = static_cast<uint32_t>(text.size() + 1);
  if (required != nullptr) *required = needed;
  if (path == nullptr || size < needed) return Fail(kErrorInvalidUserBuffer);
  std::memcpy(path, text.c_str(), needed);
  SetLastError(kErrorSuccess);
  return true;
}

void DestroyDeviceInfoSet(DeviceInfoSet* set) {
  delete set;
}

Handle CreateDevice(const char* path) {
  // sizeof counts the NUL of the array, so the prefix length is 4 - 1 = 3.
  const size_t prefix = sizeof(kPathPrefix) - 1;
  if (TakeFailure(fail_device_opens)) {
    SetLastError(kErrorDeviceNotConnected);
    return kInvalidHandle;
  }
  if (path == nullptr || std::strncmp(path, kPathPrefix, prefix) != 0) {
    SetLastError(kErrorInvalidParameter);
    return kInvalidHandle;
  }
  char* end = nullptr;
  const long bus = std::strtol(path + prefix, &end, 10);
  // Refuses a path with no digits ("qx:") and one with text after the number ("qx:3x").
  if (end == path + prefix || *end != '\0') {
    SetLastError(kErrorInvalidParameter);
    return kInvalidHandle;
  }
  std::shared_ptr<UsbDevice> device;
  {
    std::lock_guard lock(registry_mutex);
    if (bus >= 0 && bus < static_cast<long>(registry.size()) && registry[bus].present) {
      device = registry[bus].device;
    }
  }
  if (!device) {
    SetLastError(kErrorDeviceNotConnected);
    return kInvalidHandle;
  }
  std::lock_guard lock(handles_mutex);
  // Only the first handle opens the device. The count, Open and the insertion below share one hold
  // of handles_mutex, so two threads cannot both act as the first opener, nor can a close slip in
  // between.
  if (HandlesTo(*device) == 0 && !device->Open()) {
    SetLastError(kErrorAccessDenied);
    return kInvalidHandle;
  }
  const Handle handle = next_handle++;
  handles[handle] = std::move(device);
  SetLastError(kErrorSuccess);
  return handle;
}

void FailNextDeviceOpens(int count) {
  fail_device_opens.store(count);
}

int OpenHandleCount() {
  std::lock_guard lock(handles_mutex);
  return static_cast<int>(handles.size());
}

bool CloseDevice(Handle handle) {
  std::lock_guard lock(handles_mutex);
  const auto it = handles.find(handle);
  if (it == handles.end()) return Fail(kErrorInvalidHandle);
  const std::shared_ptr<UsbDevice> device = std::move(it->second);
  handles.erase(it);
  // The entry is erased before counting, so zero means this was the last handle. The local pointer
  // keeps the device alive through Close.
  if (HandlesTo(*device) == 0) device->Close();
  SetLastError(kErrorSuccess);
  return true;
}

Event* CreateEvent() {
  auto* event = new (std::nothrow) Event;
  SetLastError(event != nullptr ? kErrorSuccess : kErrorNotEnoughMemory);
  return event;
}

bool WaitEvent(Event* event, uint32_t milliseconds) {
  if (event == nullptr) return Fail(kErrorInvalidHandle);
  std::unique_lock lock(event->mutex);
  // The predicate is tested before waiting, so an event signalled earlier returns at once. Nothing
  // here resets it, so each later wait succeeds too.
  const bool signalled = event->cv.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                            [event] { return event->signalled; });
  // A timeout is not an error: the result is false but the last error is success.
  SetLastError(kErrorSuccess);
  return signalled;
}

// An overlapped read must be reaped first: its thread may still be inside notify_all after a
// waiter has already woken.
void CloseEvent(Event* event) {
  delete event;
}

namespace {

void Signal(Event* event) {
  if (event == nullptr) return;
  {
    std::lock_guard lock(event->mutex);
    // Changed under the mutex so that a waiter between testing the flag and going to sleep cannot
    // miss it.
    event->signalled = true;
  }
  event->cv.notify_all();
}

bool VendorRequest(UsbDevice& device, uint8_t* buffer, uint32_t size, uint32_t* returned) {
  if (size < kHeaderSize) return Fail(kErrorInvalidParameter);
  const SetupPacket setup{buffer[0], buffer[1], Le16(buffer + 2), Le16(buffer + 4),
                          Le16(buffer + 6)};
  // The data length is given twice, in the setup packet and at offset 34, and both must agree. A
  // length of 64 also needs a buffer of at least 38 + 64 = 102 bytes, or Control would run past
  // its end.
  if (Le32(buffer + 34) != setup.length || size < kHeaderSize + setup.length) {
    return Fail(kErrorInvalidParameter);
  }
  const int done = device.Control(setup, buffer + kHeaderSize);
  if (done < 0) return Fail(kErrorBadCommand);
  if (returned != nullptr) {
    *returned = kHeaderSize + ((setup.request_type & 0x80) ? static_cast<uint32_t>(done) : 0);
  }
  SetLastError(kErrorSuccess);
  return true;
}

bool BulkRead(const std::shared_ptr<UsbDevice>& device, const uint8_t* header, uint32_t in_size,
              uint8_t* out, uint32_t out_size, uint32_t* returned, Overlapped* overlapped) {
  if (header == nullptr || in_size < kHeaderSize || (out == nullptr && out_size > 0)) {
    return Fail(kErrorInvalidParameter);
  }
  const uint8_t endpoint = header[13];
  static const std::atomic<bool> never{false};
  // Without an overlapped record the call blocks until the read ends, on a cancel flag that is
  // never set. With one it only probes, and kWouldBlock leads to the thread below.
  const int done = device->BulkIn(endpoint, out, out_size, never, overlapped == nullptr);
  if (done >= 0) {
    if (returned != nullptr) *returned = static_cast<uint32_t>(done);
    if (overlapped != nullptr) {
      overlapped->bytes = static_cast<uint32_t>(done);
      overlapped->status = kErrorSuccess;
      Signal(overlapped->event);
    }
    SetLastError(kErrorSuccess);
    return true;
  }
  if (done != UsbDevice::kWouldBlock) return Fail(kErrorGenFailure);
  auto* pending = new (std::nothrow) PendingIo;
  if (pending == nullptr) return Fail(kErrorNotEnoughMemory);
  pending->device = device;
  // Both fields are set before the thread starts; set afterwards, the pending status could
  // overwrite a result the thread had already stored.
  overlapped->internal = pending;
  overlapped->status = kErrorIoPending;
  try {
    // The thread writes to out and overlapped after this call has returned, so the caller must
    // keep both alive until the read is reaped. The captured device pointer keeps the device alive
    // even if its handle is closed.
    pending->thread = std::thread([device, endpoint, out, out_size, overlapped, pending] {
      const int n = device->BulkIn(endpoint, out, out_size, pending->cancel, true);
      overlapped->bytes = n >= 0 ? static_cast<uint32_t>(n) : 0;
      overlapped->status =
          n >= 0 ? kErrorSuccess : (pending->cancel ? kErrorOperationAborted : kErrorGenFailure);
      // Signalled last, so a waiter that wakes finds bytes and status filled in.
      Signal(overlapped->event);
    });
  } catch (const std::system_error&) {
    // No thread to finish the read: the read fails instead of the process.
    overlapped->internal = nullptr;
    delete pending;
    return Fail(kErrorNotEnoughMemory);
  }
  return Fail(kErrorIoPending);
}

}  // namespace

bool DeviceIoControl(Handle handle, uint32_t code, void* in, uint32_t in_size, void* out,
                     uint32_t out_size, uint32_t* returned, Overlapped* overlapped) {
  const std::shared_ptr<UsbDevice> device = DeviceOf(handle);
  if (!device) return Fail(kErrorInvalidHandle);
  // Cleared up front, so a request that fails after this point reports no bytes.
  if (returned != nullptr) *returned = 0;
  switch (code) {
    case kVendorRequestCode:
      // Vendor requests work in place: an answer lands behind the header in the same buffer, so
      // input and output must be one buffer of one size.
      if (in == nullptr || in != out || in_size != out_size) return Fail(kErrorInvalidParameter);
      return VendorRequest(*device, static_cast<uint8_t*>(in), in_size, returned);
    case kBulkReadCode:
      // Takes the shared pointer, unlike the vendor request, because a pending read can outlast
      // this call.
      return BulkRead(device, static_cast<const uint8_t*>(in), in_size, static_cast<uint8_t*>(out),
                      out_size, returned, overlapped);
    case kDeviceCheckCode: {
      if (out == nullptr || out_size < 1) return Fail(kErrorInvalidParameter);
      if (!device->Check(static_cast<uint8_t*>(out))) return Fail(kErrorBadCommand);
      if (returned != nullptr) *returned = 1;
      break;
    }
    case kPowerStateSetCode: {
      if (in == nullptr || in_size < 4) return Fail(kErrorInvalidParameter);
      const auto state = static_cast<int32_t>(Le32(static_cast<const uint8_t*>(in)));
      if (!device->SetPowerState(state)) return Fail(kErrorBadCommand);
      if (out != nullptr && out_size >= 4) std::memcpy(out, in, 4);
      if (returned != nullptr) *returned = 4;
      break;
    }
    case kPowerStateGetCode: {
      if (out == nullptr || out_size < 4) return Fail(kErrorInvalidParameter);
      int32_t state = 0;
      if (!device->GetPowerState(&state)) return Fail(kErrorBadCommand);
      std::memcpy(out, &state, 4);
      if (returned != nullptr) *returned = 4;
      break;
    }
    default:
      return Fail(kErrorInvalidParameter);
  }
  SetLastError(kErrorSuccess);
  return true;
}

bool GetOverlappedResult(Handle handle, Overlapped* overlapped, uint32_t* bytes) {
  if (overlapped == nullptr) return Fail(kErrorInvalidParameter);
  auto* pending = static_cast<PendingIo*>(overlapped->internal);
  if (pending != nullptr) {
    // Waits for the read if it is still running, and must precede the delete because the thread
    // reads pending->cancel. With internal cleared, a second call returns the stored result again.
    pending->thread.join();
    delete pending;
    overlapped->internal = nullptr;
  }
  (void)handle;
  if (bytes != nullptr) *bytes = overlapped->bytes;
  if (overlapped->status != kErrorSuccess) return Fail(overlapped->status);
  SetLastError(kErrorSuccess);
  return true;
}

bool CancelIo(Handle handle, Overlapped* overlapped) {
  if (overlapped == nullptr) return Fail(kErrorInvalidParameter);
  auto* pending = static_cast<PendingIo*>(overlapped->internal);
  if (pending != nullptr) {
    // Set before the wake-up, so a read that wakes finds the flag already true.
    pending->cancel = true;
    pending->device->WakeBulkWaiters();
  }
  // Joining here is what guarantees the buffer is no longer written to. The result is dropped
  // because an aborted status is expected; a read that finished before the cancel keeps its bytes
  // and status in the record.
  GetOverlappedResult(handle, overlapped, nullptr);
  SetLastError(kErrorSuccess);
  return true;
}

}  // namespace qxp
