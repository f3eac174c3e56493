// Host services the Quenlix library expects, written for Linux: a thread-local last-error value,
// page-granular memory, threads that park and resume, device enumeration, device open and the
// device I/O control that stands in for the board's kernel driver.
//
// Every call sets the calling thread's last-error value: kErrorSuccess on success, the cause on
// failure. Nothing here knows what a vendor request means.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qxp {

// Last-error values the library tells apart.
inline constexpr int32_t kErrorSuccess = 0;
inline constexpr int32_t kErrorAccessDenied = 5;           // the device cannot be opened now
inline constexpr int32_t kErrorInvalidHandle = 6;          // no such open device
inline constexpr int32_t kErrorNotEnoughMemory = 8;        // an allocation failed
inline constexpr int32_t kErrorBadCommand = 22;            // the device failed a control transfer
inline constexpr int32_t kErrorGenFailure = 31;            // the device failed a bulk transfer
inline constexpr int32_t kErrorInvalidParameter = 87;      // buffers or code the driver refuses
inline constexpr int32_t kErrorNotLocked = 158;            // releasing memory that is not held
inline constexpr int32_t kErrorNoMoreItems = 259;          // enumeration ran past the last device
inline constexpr int32_t kErrorOperationAborted = 995;     // a pending transfer was cancelled
inline constexpr int32_t kErrorIoPending = 997;            // the transfer completes later
inline constexpr int32_t kErrorDeviceNotConnected = 1167;  // the device is gone
inline constexpr int32_t kErrorInvalidUserBuffer = 1784;   // enumeration asks to be retried

int32_t GetLastError();
void SetLastError(int32_t error);

// Zero-filled page-aligned memory. FreePages(nullptr) fails with kErrorNotLocked.
void* AllocPages(size_t bytes);
bool FreePages(void* memory);

// Threads. A thread created suspended runs its entry only after the first ResumeThread. Each
// thread has a parking token: SuspendSelf waits for it and ResumeThread gives it, so a resume
// that comes before the park is not lost. CloseThread waits for the thread to end and frees it.
struct Thread;
using ThreadEntry = void (*)(void* arg);
Thread* CreateThread(ThreadEntry entry, void* arg, bool suspended, uint32_t* thread_id);
bool ResumeThread(Thread* thread);
void SuspendSelf();
bool CloseThread(Thread* thread);
// Sleep(0) yields the processor (sched_yield); other values block for that many milliseconds.
void Sleep(uint32_t milliseconds);
// Each thread also has a wake token, apart from its parking token. Doze blocks the calling
// thread for up to `microseconds` or until WakeThread gives the token, whichever comes first,
// and takes the token: true if woken, false if the time ran out. A wake given while the thread
// was not dozing is kept for its next doze, so none is lost. On a thread that CreateThread did
// not create, Doze just sleeps and returns false. Doze(0) yields.
bool Doze(uint32_t microseconds);
// Gives `thread`'s wake token. False with kErrorInvalidHandle for nullptr.
bool WakeThread(Thread* thread);

// Device handles. 0 is never a valid handle.
using Handle = uintptr_t;
inline constexpr Handle kInvalidHandle = ~Handle{0};

// Enumeration of the present devices of the device list, in bus order.
struct DeviceInfoSet;
DeviceInfoSet* GetClassDevices();  // nullptr on failure
// Fails with kErrorNoMoreItems past the last device.
bool EnumDeviceInterface(DeviceInfoSet* set, uint32_t index);
// Copies interface `index`'s path (NUL-terminated) into `path`. With too small a buffer it fails
// with kErrorInvalidUserBuffer and stores the size needed in `required`.
bool GetDeviceInterfacePath(DeviceInfoSet* set, uint32_t index, char* path, uint32_t size,
                            uint32_t* required);
void DestroyDeviceInfoSet(DeviceInfoSet* set);

// Opens a device path; kInvalidHandle on failure.
Handle CreateDevice(const char* path);
bool CloseDevice(Handle handle);

// A manual-reset event, signalled when an overlapped transfer completes.
struct Event;
Event* CreateEvent();
// True when the event is signalled within `milliseconds`.
bool WaitEvent(Event* event, uint32_t milliseconds);
void CloseEvent(Event* event);

// State of one overlapped transfer; owned by the caller until the transfer has completed or been
// cancelled.
struct Overlapped {
  Event* event = nullptr;
  uint32_t bytes = 0;  // bytes delivered, once complete
  int32_t status = 0;  // kErrorSuccess or the failure, once complete
  void* internal = nullptr;
};

// Driver control codes.
inline constexpr uint32_t kVendorRequestCode = 0x220020;
inline constexpr uint32_t kBulkReadCode = 0x22004B;
inline constexpr uint32_t kDeviceCheckCode = 0x220014;
inline constexpr uint32_t kPowerStateSetCode = 0x22001C;
inline constexpr uint32_t kPowerStateGetCode = 0x220018;

// The driver stand-in. kVendorRequestCode: `in` and `out` are the same request header plus data
// area; a failed control transfer fails with kErrorBadCommand. kBulkReadCode: `in` is the
// 38-byte header naming the endpoint, `out` receives the data in place; with `overlapped` the
// call may fail with kErrorIoPending and complete later (signalling overlapped->event). The
// power-state and device-check codes take the buffers of their codes.
bool DeviceIoControl(Handle handle, uint32_t code, void* in, uint32_t in_size, void* out,
                     uint32_t out_size, uint32_t* returned, Overlapped* overlapped);
// Reaps a completed overlapped transfer (waiting for it if needed): true and the bytes delivered
// on success, false with its failure otherwise.
bool GetOverlappedResult(Handle handle, Overlapped* overlapped, uint32_t* bytes);
// Cancels a pending overlapped transfer and waits until the device no longer touches its buffer.
bool CancelIo(Handle handle, Overlapped* overlapped);

// Test hooks: the next `count` allocations, thread creations or enumeration steps fail (the
// enumeration steps with `error`).
void FailNextAllocations(int count);
void FailNextThreadCreations(int count);
void FailNextEnumerations(int count, int32_t error);
void FailNextDeviceOpens(int count);
// Test hook: every Sleep(n) and Doze(n) with n > 0 lasts n x `scale` from now on; 0 makes
// it a yield. The pauses happen in the same order, they just take less time, so fuzzing is not
// held up by the library's deliberate waits. Only test and fuzz programs call it: neither the
// exports nor the environment reach it, so applications always sleep the full time.
void SetSleepScale(double scale);
// Number of device handles open now (for leak checks).
int OpenHandleCount();

}  // namespace qxp
