// The one channel to the driver: vendor requests, bulk reads, and three small control codes.
// Everything above speaks in vendor requests and bulk reads.
#pragma once

#include <cstdint>

#include "qx/platform.h"

namespace qx {

inline constexpr uint32_t kRequestHeaderSize = 38;
inline constexpr uint32_t kBulkWaitForever = 0xFFFFFFFF;
// A single scan is ready at once; a board that does not deliver it in this time has failed.
inline constexpr uint32_t kBulkTimeoutOneScanMs = 5000;

enum Direction : uint8_t { kHostToDevice = 0, kDeviceToHost = 1 };
inline constexpr uint8_t kRecipientDevice = 0;
inline constexpr uint8_t kTypeVendor = 2;

// Fills the 38-byte header that leads every buffer handed to the driver. A vendor request
// carries the setup packet, transfer kind 1 and its data area at offset 38; a bulk transfer
// (request_type 0, endpoint set) carries only the endpoint.
void BuildRequestHeader(uint8_t* header, uint8_t request_type, uint8_t request, uint16_t value,
                        uint16_t index, uint16_t length, bool vendor, uint8_t endpoint);

// One control transfer on the default pipe under TransportLock. `data` holds `length` bytes:
// sent for host to device, the answer for device to host (left untouched on failure).
// Returns 1 on success, 0 on failure.
int SendVendorRequest(qxp::Handle handle, uint8_t recipient, uint8_t type, Direction direction,
                      uint8_t request, uint32_t value, uint32_t index, uint32_t length,
                      uint8_t* data);

// Shorthand for the vendor requests to the device that the library sends.
inline int VendorOut(qxp::Handle handle, uint8_t request, uint32_t value, uint32_t index,
                     uint32_t length, uint8_t* data) {
  return SendVendorRequest(handle, kRecipientDevice, kTypeVendor, kHostToDevice, request, value,
                           index, length, data);
}
inline int VendorIn(qxp::Handle handle, uint8_t request, uint32_t value, uint32_t index,
                    uint32_t length, uint8_t* data) {
  return SendVendorRequest(handle, kRecipientDevice, kTypeVendor, kDeviceToHost, request, value,
                           index, length, data);
}

// One bulk IN transfer into `buffer` under TransportLock, waited for in 10 ms steps for at most
// `timeout_ms` (then cancelled and failed). Returns the words delivered (bytes / 2, truncated),
// 0 on failure. The invalid handle fails at once without taking the lock.
uint32_t BulkRead(qxp::Handle handle, uint8_t endpoint, void* buffer, uint32_t bytes,
                  uint32_t timeout_ms = kBulkWaitForever);

// Device check (0x220014) under TransportLock: 1 on success, 0 on failure.
int CheckDevice(qxp::Handle handle, uint8_t* answer);
// Power state set and get (0x22001C, 0x220018): 1 on success, 0 on failure.
int SendPowerState(qxp::Handle handle, int32_t state);
int ReadPowerState(qxp::Handle handle, int32_t* state);

}  // namespace qx
