/*
 * Packs requests into little-endian byte buffers and passes them to the driver through
 * qxp::DeviceIoControl. A vendor request keeps header and data together in one buffer that serves
 * as input and output, while a bulk read sends only the header and has the driver fill the
 * caller's buffer. Vendor requests, bulk reads and the device check hold Board.TransportLock until
 * they return, so a bulk read waiting for its data keeps the other two out; the power-state calls
 * do not take the lock. Failures come back as 0, and nothing is retried here.
 */
#include "transport.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "board_table.h"

namespace qx {

namespace {

void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Time-outs are counted in whole steps, so a limit of 25 ms gives up after the third step, at
// about 30 ms.
constexpr uint32_t kWaitStepMs = 10;
constexpr uint32_t kInlineData = 64;

}  // namespace

// Fields are written byte by byte because offsets 30 and 34 are not aligned for 32-bit stores.
// Those two tell where the data starts, directly behind the header, and how long it is; a bulk
// header leaves them zero.
void BuildRequestHeader(uint8_t* header, uint8_t request_type, uint8_t request, uint16_t value,
                        uint16_t index, uint16_t length, bool vendor, uint8_t endpoint) {
  std::memset(header, 0, kRequestHeaderSize);
  header[0] = request_type;
  header[1] = request;
  PutLe16(header + 2, value);
  PutLe16(header + 4, index);
  PutLe16(header + 6, length);
  PutLe32(header + 8, vendor ? 1 : 0);
  header[13] = endpoint;
  if (vendor) {
    PutLe32(header + 30, kRequestHeaderSize);
    PutLe32(header + 34, length);
  }
}

// Only the low 16 bits of value, index and length are sent. On a short answer the result is still
// 1 and the rest of `data` keeps its old content.
int SendVendorRequest(qxp::Handle handle, uint8_t recipient, uint8_t type, Direction direction,
                      uint8_t request, uint32_t value, uint32_t index, uint32_t length,
                      uint8_t* data) {
  std::lock_guard lock(*Board.TransportLock);
  const auto wlength = static_cast<uint16_t>(length);
  const uint32_t size = kRequestHeaderSize + wlength;
  // Requests carry at most a 64-byte page; longer ones go to the heap.
  uint8_t inline_buffer[kRequestHeaderSize + kInlineData];
  std::unique_ptr<uint8_t[]> heap;
  uint8_t* buffer = inline_buffer;
  if (wlength > kInlineData) {
    heap.reset(new (std::nothrow) uint8_t[size]);
    if (!heap) return 0;
    buffer = heap.get();
  }
  // Recipient fills bits 0-1, type bits 5-6 and direction bit 7: recipient 0, type 2 and direction
  // 1 give 0xC0.
  const auto request_type =
      static_cast<uint8_t>((recipient & 0x03) | ((type & 0x03) << 5) | ((direction & 0x01) << 7));
  BuildRequestHeader(buffer, request_type, request, static_cast<uint16_t>(value),
                     static_cast<uint16_t>(index), wlength, true, 0);
  if (direction == kDeviceToHost) {
    // The buffer is also the driver's input, so leftover stack or heap bytes are cleared first.
    std::memset(buffer + kRequestHeaderSize, 0, wlength);
  } else if (wlength > 0) {
    std::memcpy(buffer + kRequestHeaderSize, data, wlength);
  }
  uint32_t returned = 0;
  // A failed call is a failure whatever the last-error value says: a stale value must never
  // turn an unopened device into a board that answered zeros.
  const bool ok = qxp::DeviceIoControl(handle, qxp::kVendorRequestCode, buffer, size, buffer, size,
                                       &returned, nullptr) &&
                  qxp::GetLastError() != qxp::kErrorBadCommand;
  if (!ok) return 0;
  // The returned count includes the header: an 11-byte answer arrives as kRequestHeaderSize + 11.
  if (direction == kDeviceToHost && returned > kRequestHeaderSize) {
    const uint32_t answer = std::min<uint32_t>(returned - kRequestHeaderSize, wlength);
    std::memcpy(data, buffer + kRequestHeaderSize, answer);
  }
  return 1;
}

// Takes bytes but returns 16-bit words, rounded down: 7 delivered bytes count as 3 words.
uint32_t BulkRead(qxp::Handle handle, uint8_t endpoint, void* buffer, uint32_t bytes,
                  uint32_t timeout_ms) {
  if (handle == qxp::kInvalidHandle) return 0;
  std::lock_guard lock(*Board.TransportLock);
  uint8_t header[kRequestHeaderSize];
  BuildRequestHeader(header, 0, 0, 0, 0, 0, false, endpoint);
  qxp::Event* event = qxp::CreateEvent();
  if (event == nullptr) return 0;
  qxp::Overlapped overlapped;
  overlapped.event = event;
  uint32_t delivered = 0;
  bool ok = qxp::DeviceIoControl(handle, qxp::kBulkReadCode, header, kRequestHeaderSize, buffer,
                                 bytes, &delivered, &overlapped);
  if (!ok && qxp::GetLastError() == qxp::kErrorIoPending) {
    uint32_t waited = 0;
    while (!qxp::WaitEvent(event, kWaitStepMs)) {
      waited += kWaitStepMs;
      if (timeout_ms != kBulkWaitForever && waited >= timeout_ms) {
        qxp::CancelIo(handle, &overlapped);
        break;
      }
    }
    // Collected after a cancel too, so words that arrived before the time-out still count if the
    // call succeeds.
    ok = qxp::GetOverlappedResult(handle, &overlapped, &delivered);
  }
  qxp::CloseEvent(event);
  // The words really delivered: a short read must never count as the bytes asked for.
  return ok ? std::min(delivered, bytes) / 2 : 0;
}

int CheckDevice(qxp::Handle handle, uint8_t* answer) {
  // The check is a transfer on the default pipe too: never beside the monitor's poll.
  std::lock_guard lock(*Board.TransportLock);
  uint32_t returned = 0;
  return qxp::DeviceIoControl(handle, qxp::kDeviceCheckCode, nullptr, 0, answer, 1, &returned,
                              nullptr)
             ? 1
             : 0;
}

int SendPowerState(qxp::Handle handle, int32_t state) {
  uint8_t bytes[4];
  PutLe32(bytes, static_cast<uint32_t>(state));
  uint32_t returned = 0;
  return qxp::DeviceIoControl(handle, qxp::kPowerStateSetCode, bytes, 4, bytes, 4, &returned,
                              nullptr)
             ? 1
             : 0;
}

// `*state` is written only on success. The top byte is widened to unsigned before its shift, so
// four 0xFF bytes give -1 without shifting into a sign bit.
int ReadPowerState(qxp::Handle handle, int32_t* state) {
  uint8_t bytes[4] = {};
  uint32_t returned = 0;
  if (!qxp::DeviceIoControl(handle, qxp::kPowerStateGetCode, bytes, 4, bytes, 4, &returned,
                            nullptr)) {
    return 0;
  }
  *state = static_cast<int32_t>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) |
                                (static_cast<uint32_t>(bytes[3]) << 24));
  return 1;
}

}  // namespace qx
