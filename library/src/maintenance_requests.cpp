// Board maintenance: versions, calibration bytes, serial number, EEPROM and ROM, the parameter
// block and the device power state.
#include <cstring>
#include <string_view>

#include "board_table.h"
#include "quenlix.h"
#include "transport.h"
#include "workers.h"

namespace qx {

namespace {

constexpr int32_t kLibraryVersion = 0x105;
// Length without a terminating zero; a caller's buffer for the serial number needs one byte more.
constexpr int32_t kSerialBytes = 13;
constexpr int32_t kParameterBytes = 62;
constexpr uint32_t kEepromWaitMs = 3000;

// The prefix applications see is the one the boards carry.
static_assert(std::string_view(QX_SERIAL_PREFIX) == protocol::kSerialPrefix);

// The bank is the high byte and the item the low byte: item 5 of bank 2 is 0x0205. The item is cut
// to 8 bits first, so item 0x105 means item 5 and cannot spill into the next bank.
uint32_t CalibrationAddress(int32_t item, int32_t bank) {
  return (static_cast<uint32_t>(bank) * 256 + (static_cast<uint32_t>(item) & 0xFF)) & 0xFFFF;
}

// Reads `length` bytes with a device-to-host request and copies them to `out` on success only.
int32_t ReadBlock(Slot slot, uint8_t request, uint32_t value, uint32_t length, void* out) {
  // The reply goes through a request page, so `out` keeps its contents when the request fails.
  // `length` must fit both the page and `out`; callers check their buffer or pass a local array of
  // that size.
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  if (!VendorIn(Board.DeviceHandle[slot], request, value, 0, length, page.data())) {
    return QX_E_REQUEST;
  }
  std::memcpy(out, page.data(), length);
  return QX_SUCCESS;
}

}  // namespace

}  // namespace qx

using namespace qx;

extern "C" QUENLIX_API int32_t Quenlix_Get_LibVer(int32_t* version) {
  // The version is a constant of the library, but it is given out only while at least one board is
  // open.
  if (Board.BoardCount == 0) return QX_E_NOT_OPEN;
  if (version == nullptr) return QX_E_BUFFER_SHORT;
  *version = kLibraryVersion;
  return QX_SUCCESS;
}

extern "C" QUENLIX_API int32_t Quenlix_Get_FirmVer(int32_t board_id, int32_t* version) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, true); rc != QX_SUCCESS) return rc;
  if (version == nullptr) return QX_E_BUFFER_SHORT;
  uint8_t bytes[2];
  const int32_t rc = ReadBlock(slot, protocol::kRequestFirmware, 0, 2, bytes);
  // Low byte first: 0x34, 0x12 gives 0x1234. The caller's value changes only after a successful
  // read.
  if (rc == QX_SUCCESS) *version = bytes[0] | (bytes[1] << 8);
  return rc;
}

extern "C" QUENLIX_API int32_t Quenlix_Get_Calibration(int32_t board_id, int32_t cal_item,
                                                       uint8_t* cal_data, int32_t cal_bank) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, true); rc != QX_SUCCESS) return rc;
  if (cal_data == nullptr) return QX_E_BUFFER_SHORT;
  return ReadBlock(slot, protocol::kRequestCalibrationRead, CalibrationAddress(cal_item, cal_bank),
                   1, cal_data);
}

extern "C" QUENLIX_API int32_t Quenlix_Set_Calibration(int32_t board_id, int32_t cal_item,
                                                       int32_t cal_data, int32_t cal_bank) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, true); rc != QX_SUCCESS) return rc;
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  // The address travels in the value field and the new byte in the index field, so the request has
  // no data and its length is 0. Only the low 8 bits of `cal_data` are used: 0x1FF writes 0xFF.
  return VendorOut(Board.DeviceHandle[slot], protocol::kRequestCalibrationWrite,
                   CalibrationAddress(cal_item, cal_bank), static_cast<uint32_t>(cal_data) & 0xFF,
                   0, page.data())
             ? QX_SUCCESS
             : QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Get_SerialNumber(int32_t board_id, char* buffer,
                                                        int32_t size) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  // 13 characters and the terminating zero, so a buffer of 13 bytes is refused.
  if (size < kSerialBytes + 1 || buffer == nullptr) return QX_E_BUFFER_SHORT;
  char serial[kSerialBytes];
  const int32_t rc = ReadBlock(slot, protocol::kRequestSerial, 0, kSerialBytes, serial);
  if (rc != QX_SUCCESS) return rc;
  std::memcpy(buffer, serial, kSerialBytes);
  // The 13 bytes read hold no terminator that could be relied on, so it is added here.
  buffer[kSerialBytes] = '\0';
  return QX_SUCCESS;
}

extern "C" QUENLIX_API int32_t Quenlix_Set_SerialNumber(int32_t board_id, const char* serial) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  if (serial == nullptr) return QX_E_BUFFER_SHORT;
  // At most 13 characters are read, and none past a terminating zero.
  const size_t length = strnlen(serial, kSerialBytes);
  // sizeof counts the literal's terminating zero, which must not take part in the comparison.
  const size_t prefix = sizeof(QX_SERIAL_PREFIX) - 1;
  // The length is tested first, so memcmp does not read past the end of a string shorter than the
  // prefix. A string longer than 13 characters is not refused; its first 13 are used.
  if (length < prefix || std::memcmp(serial, QX_SERIAL_PREFIX, prefix) != 0) {
    return QX_E_SERIAL_PREFIX;
  }
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  std::memcpy(page.data(), serial, length);
  return VendorOut(Board.DeviceHandle[slot], protocol::kRequestRomWrite,
                   protocol::kSerialWriteValue, 0, kSerialBytes, page.data())
             ? QX_SUCCESS
             : QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Handring_Eeprom(int32_t board_id, int32_t mode) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, true); rc != QX_SUCCESS) return rc;
  // One flag covers all boards: while it is set the monitor skips its polls, whichever board is
  // being worked on. It is set before the workers are woken, so that they find it when they look.
  Board.EepromBusy = 1;
  WakeEveryWorker();
  // The result if no page can be had. That case does not return early, because EepromBusy must be
  // cleared on every path.
  int32_t rc = QX_E_NO_MEMORY;
  {
    RequestPage page;
    if (page) {
      const bool ok = VendorOut(Board.DeviceHandle[slot], protocol::kRequestEeprom,
                                static_cast<uint32_t>(mode) & 0xFFFF, 0, 0, page.data());
      // Mode 0 holds the caller for 3 seconds, also when the request failed. EepromBusy stays set
      // for that time, which keeps the monitor's polls off the boards.
      if (mode == 0) qxp::Sleep(kEepromWaitMs);
      rc = ok ? QX_SUCCESS : QX_E_REQUEST;
    }
  }
  // Cleared only after the wait and after the page has gone out of scope; from here on the monitor
  // may poll again.
  Board.EepromBusy = 0;
  return rc;
}

extern "C" QUENLIX_API int32_t Quenlix_EraseRom(int32_t board_id) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  // Uses the same request as the serial number write, told apart by a value of 0 and a single data
  // byte of 0xFF.
  page[0] = 0xFF;
  return VendorOut(Board.DeviceHandle[slot], protocol::kRequestRomWrite, 0, 0, 1, page.data())
             ? QX_SUCCESS
             : QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Get_MultiPalams(int32_t board_id, uint8_t* buffer,
                                                       int32_t size) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  // Exactly 62 bytes are written on success; the rest of a larger buffer is left alone.
  if (size < kParameterBytes || buffer == nullptr) return QX_E_BUFFER_SHORT;
  return ReadBlock(slot, protocol::kRequestParameters, 0, kParameterBytes, buffer);
}

extern "C" QUENLIX_API int32_t Quenlix_SetPowerState(int32_t board_id, int32_t power_state) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  // A driver that refuses the call is reported, not passed over as success.
  return SendPowerState(Board.DeviceHandle[slot], power_state) ? QX_SUCCESS : QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_GetPowerState(int32_t board_id, int32_t* power_state) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  // Checked here because ReadPowerState is given the caller's pointer directly, with no local copy
  // in between.
  if (power_state == nullptr) return QX_E_BUFFER_SHORT;
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  return ReadPowerState(Board.DeviceHandle[slot], power_state) ? QX_SUCCESS : QX_E_REQUEST;
}
