// The Quenlix board's wire protocol, as both sides see it: the vendor requests by name, the
// bulk endpoint, the status bits, the run-control and clock-source bits, the memory step and
// the clock arithmetic. The library, the simulated board, the USB backend, the tools, the
// console and the tests all take these numbers from here, so that the two ends of the cable
// cannot disagree.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx::protocol {

// bmRequestType of the board's vendor requests: host to device, device to host.
inline constexpr uint8_t kVendorOut = 0x40;
inline constexpr uint8_t kVendorIn = 0xC0;

// bRequest codes. "in" requests answer with a data stage; the others send one (or none).
enum Request : uint8_t {
  kRequestStart = 0x21,             // driver start: the board prepares for requests
  kRequestReady = 0x22,             // in, 1 byte: kReadyByte once the board is ready
  kRequestStop = 0x23,              // driver stop
  kRequestScanEntry = 0x24,         // value: channel << 8 | scan-list position
  kRequestChannelCount = 0x25,      // value: (channels - 1) << 8
  kRequestInputMode = 0x26,         // value: input-mode byte
  kRequestTrigger = 0x27,           // value: level 1 << 8 | trigger code; data: level 2
  kRequestClock = 0x28,             // value: clock-source byte; data: 32-bit divider
  kRequestScanClock = 0x29,         // data: 16-bit scan-clock divider
  kRequestMemory = 0x2A,            // value: pre-trigger memory code (steps of kMemoryStepWords)
  kRequestRunControl = 0x2B,        // value: run-control byte; data: 32-bit scan count
  kRequestStatusBytes = 0x2C,       // in, 2 bytes: status bytes 0 and 1
  kRequestStatusPoll = 0x2D,        // in, kStatusPollBytes: see StatusPoll below
  kRequestAnnounceBlock = 0x2E,     // data: 32-bit word count of the next bulk read
  kRequestAnnounceMemory = 0x2F,    // data: 32-bit byte count of the memory read, 32-bit zero
  kRequestOneScan = 0x30,           // one scan, delivered on the bulk endpoint
  kRequestPreTriggerCount = 0x31,   // in, 3 bytes: 24-bit byte count held before the trigger
  kRequestServicePolarity = 0x32,   // service-request input polarity
  kRequestServiceState = 0x33,      // in: service-request state
  kRequestServiceClear = 0x34,      // clears the service request
  kRequestAuxOut = 0x35,            // value: the four auxiliary outputs
  kRequestAuxIn = 0x36,             // in: the auxiliary inputs
  kRequestFirmware = 0x37,          // in: firmware version
  kRequestClearFlags = 0x38,        // value: flags to clear
  kRequestSerial = 0x39,            // in: serial number
  kRequestBoardId = 0x40,           // in: the board ID set on its switch
  kRequestCalibrationRead = 0x41,   // in: one calibration byte
  kRequestCalibrationWrite = 0x42,  // one calibration byte
  kRequestEeprom = 0x43,            // value: EEPROM operation
  kRequestRomWrite = 0x44,          // ROM write (serial number, erase)
  kRequestParameters = 0x46,        // in: parameter block
  kRequestHardwareStatus = 0x48,    // in: hardware status
  kRequestMemoryAddress = 0x49,     // in or out: pre-trigger memory address
  kRequestSamplingNumber = 0x4A,    // in, 4 bytes: words sampled
};

// The value of kRequestRomWrite that writes the serial number.
inline constexpr uint16_t kSerialWriteValue = 0x2FFD;
// Every serial number (13 characters) begins with the board model's prefix.
inline constexpr char kSerialPrefix[] = "QLX16";
inline constexpr size_t kSerialPrefixLength = sizeof(kSerialPrefix) - 1;

// The bulk IN endpoint the board sends samples and memory on.
inline constexpr uint8_t kBulkEndpoint = 0x86;
// What kRequestReady answers once the board is ready.
inline constexpr uint8_t kReadyByte = 0x2F;

// The status poll's answer: status bytes 0 and 1, aux input, service request, a 32-bit counter
// (little-endian), then the 24-bit count of bytes available (words: (count + 1) / 2).
inline constexpr uint32_t kStatusPollBytes = 11;

// Status byte 0.
inline constexpr uint8_t kStatus0Running = 0x01;
inline constexpr uint8_t kStatus0Error = 0x08;  // the FIFO overflowed
inline constexpr uint8_t kStatus0Error2 = 0x10;
inline constexpr uint8_t kStatus0Finished = 0x80;
// Status byte 1.
inline constexpr uint8_t kStatus1Triggered = 0x01;
inline constexpr uint8_t kStatus1WrapLatch = 0x08;  // set by the library, not the board
inline constexpr uint8_t kStatus1MemoryWrapped = 0x10;
inline constexpr uint8_t kStatus1Bit5 = 0x20;

// The run-control byte.
inline constexpr uint8_t kRunBit = 0x01;
inline constexpr uint8_t kRunRingOff = 0x02;  // single run (ring mode when clear)
inline constexpr uint8_t kRunStopFunction = 0x04;
inline constexpr uint8_t kRunPreTrigger = 0x10;
inline constexpr uint8_t kRunTriggerMode2 = 0x80;  // also ends the run after its scans

// The trigger code: a source in the top three bits and, for the internal trigger, a condition
// on the first scanned channel against the two levels.
inline constexpr uint8_t kTriggerSourceMask = 0xE0;
inline constexpr uint8_t kTriggerSoftware = 0x80;
inline constexpr uint8_t kTriggerExternal = 0x40;  // the input, or a slave's master's trigger
inline constexpr uint8_t kTriggerInternal = 0x20;
inline constexpr uint8_t kTriggerConditionMask = 0x1C;
inline constexpr uint8_t kTriggerBelow = 0x00;        // under level 1
inline constexpr uint8_t kTriggerInside = 0x04;       // from level 1 to level 2
inline constexpr uint8_t kTriggerFalling = 0x08;      // falls through level 1 (or the edge)
inline constexpr uint8_t kTriggerDualFalling = 0x0C;  // falls through either level
inline constexpr uint8_t kTriggerAbove = 0x10;        // over level 1
inline constexpr uint8_t kTriggerOutside = 0x14;      // under level 1 or over level 2
inline constexpr uint8_t kTriggerRising = 0x18;       // rises through level 1 (or the edge)
inline constexpr uint8_t kTriggerDualRising = 0x1C;   // rises through either level

// The input-mode byte.
inline constexpr uint8_t kInputDifferential = 0x40;
inline constexpr uint8_t kInputTwosComplement = 0x02;

// The clock-source byte.
inline constexpr uint8_t kClockExternal = 0x10;    // an external clock drives the divider
inline constexpr uint8_t kClockBase16M = 0x20;     // the 16.384 MHz base instead of 20 MHz
inline constexpr uint8_t kClockRisingEdge = 0x80;  // external clock: count rising edges

// The pre-trigger memory comes in steps of this many words (memory codes 1 to 7).
inline constexpr uint32_t kMemoryStepWords = 1048576;

// Full scale of one sign of each input range code (the range byte's low two bits), in volts.
inline constexpr double kRangeVolts[4] = {10.24, 5.12, 2.56, 1.28};

// The two internal clock bases, in counts per second.
inline constexpr double kBase20MHz = 20e6;
inline constexpr double kBase16M = 16.384e6;

// Counts of the 20 MHz base in `micros` microseconds.
constexpr uint64_t Counts20M(uint64_t micros) {
  return micros * 20;
}

// Counts of the 16.384 MHz base in `micros` microseconds, rounded as the board expects.
constexpr uint64_t Counts16M(uint64_t micros) {
  return (micros * 16384 + 616) / 1000;
}

// Counts of an external clock of `hz` (> 0) in `micros` microseconds: rounded up, at least one.
constexpr uint64_t ExternalCounts(uint64_t micros, int64_t hz) {
  const auto clock_ps = static_cast<uint64_t>(1000000000000LL / hz);
  const uint64_t period_ps = micros * 1000000;
  return period_ps < clock_ps ? 1 : (period_ps + clock_ps - 1) / clock_ps;
}

// The sampling period, in microseconds, that a divider of the internal base named by a
// clock-source byte gives; 0 for an external clock, whose rate the byte does not tell.
constexpr double DividerPeriodMicros(uint8_t clock_source, uint32_t divider) {
  if ((clock_source & kClockExternal) != 0) return 0;
  return divider * 1e6 / ((clock_source & kClockBase16M) != 0 ? kBase16M : kBase20MHz);
}

}  // namespace qx::protocol
