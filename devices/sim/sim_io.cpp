// The simulated board's direct I/O, service-request and maintenance requests.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "sim_board.h"

namespace qxsim {

namespace {
// Answers single setup requests mostly straight from the register array v_: writes store fields of
// the setup packet there, and reads copy register bytes into the data stage, low byte first. A
// handler returns the number of bytes it delivers, 0 for an accepted write and -1 for a request it
// refuses. The one-scan request differs: it prepares scan_ and switches bulk_, so its words leave
// through the next bulk read in DeliverBulk.
constexpr int kParameterBytes = 62;
constexpr int kSerialBytes = 13;
}  // namespace

// Bits 8-11 of the value hold the channel count less one, so 0x0300 asks for 4 channels and yields
// 8 bytes; the maximum of 16 just fills the 32-byte scan_.
int SimBoard::OnOneScan(const qxp::SetupPacket& setup, uint8_t*) {
  // One scan of the current scan list, as a run's first scan would read.
  const int channels = ((setup.value >> 8) & 0x0F) + 1;
  // Sample takes its settings from run_, so a temporary run stands in for the real one, which must
  // come back unchanged before mutex_ is released.
  const Run saved = run_;
  run_ = Run{};
  run_.channels = channels;
  run_.pattern = static_cast<int>(v_[kPattern]);
  for (int k = 0; k < 16; ++k) run_.channel_of[k] = static_cast<int>(v_[kScan0 + k] & 0x0F);
  run_.range = static_cast<int>(v_[kRange] & 0x03);
  run_.twos_complement = (v_[kInputMode] & qx::protocol::kInputTwosComplement) != 0;
  for (int k = 0; k < channels; ++k) {
    const uint16_t word = Sample(0, k, one_scans_);
    scan_[2 * k] = static_cast<uint8_t>(word);
    scan_[2 * k + 1] = static_cast<uint8_t>(word >> 8);
  }
  run_ = saved;
  ++one_scans_;
  scan_bytes_ = static_cast<uint32_t>(2 * channels);
  bulk_ = Bulk::kScan;
  return 0;
}

int SimBoard::OnServicePolarity(const qxp::SetupPacket& setup, uint8_t*) {
  v_[kServicePolarity] = setup.value;
  return 0;
}

int SimBoard::OnServiceState(const qxp::SetupPacket& setup, uint8_t* data) {
  if (setup.length < 1) return -1;
  data[0] = v_[kServiceRequest] != 0 ? 1 : 0;
  return 1;
}

int SimBoard::OnServiceClear(const qxp::SetupPacket&, uint8_t*) {
  v_[kServiceRequest] = 0;
  return 0;
}

int SimBoard::OnAuxOut(const qxp::SetupPacket& setup, uint8_t*) {
  v_[kAuxOut] = setup.value & 0x0F;
  return 0;
}

int SimBoard::OnAuxIn(const qxp::SetupPacket& setup, uint8_t* data) {
  if (setup.length < 1) return -1;
  data[0] = static_cast<uint8_t>(v_[kAuxIn]);
  return 1;
}

int SimBoard::OnFirmware(const qxp::SetupPacket& setup, uint8_t* data) {
  if (setup.length < 2) return -1;
  data[0] = static_cast<uint8_t>(v_[kFirmwareVersion]);
  data[1] = static_cast<uint8_t>(v_[kFirmwareVersion] >> 8);
  return 2;
}

int SimBoard::OnClearFlags(const qxp::SetupPacket& setup, uint8_t*) {
  v_[kFlagsCleared] = setup.value;
  // Advance does nothing while overflow is set, so bit 3 lets an active run move on; a paced run
  // still too far behind overflows again at the next Advance.
  if ((setup.value & 0x08) != 0) run_.overflow = false;
  return 0;
}

int SimBoard::OnSerial(const qxp::SetupPacket& setup, uint8_t* data) {
  if (setup.length < kSerialBytes) return -1;
  std::memcpy(data, serial_, kSerialBytes);
  return kSerialBytes;
}

int SimBoard::OnCalibrationRead(const qxp::SetupPacket& setup, uint8_t* data) {
  if (setup.length < 1) return -1;
  const auto it = calibration_.find(setup.value);
  // An address never written reads as 0x80.
  data[0] = it == calibration_.end() ? 0x80 : it->second;
  return 1;
}

int SimBoard::OnCalibrationWrite(const qxp::SetupPacket& setup, uint8_t*) {
  // The value to store travels in the index field; there is no data stage.
  calibration_[setup.value] = static_cast<uint8_t>(setup.index);
  return 0;
}

int SimBoard::OnEeprom(const qxp::SetupPacket& setup, uint8_t*) {
  v_[kEepromMode] = setup.value;
  return 0;
}

int SimBoard::OnRomWrite(const qxp::SetupPacket& setup, uint8_t* data) {
  // Value 0 with a single 0xFF byte only records the erase; serial_ and calibration_ keep their
  // contents.
  if (setup.value == 0 && setup.length == 1 && data[0] == 0xFF) {
    v_[kRomErased] = 1;
    return 0;
  }
  if (setup.value == qx::protocol::kSerialWriteValue && setup.length == kSerialBytes) {
    std::memcpy(serial_, data, kSerialBytes);
    return 0;
  }
  return -1;
}

int SimBoard::OnParameters(const qxp::SetupPacket& setup, uint8_t* data) {
  if (setup.length < kParameterBytes) return -1;
  // The block depends on the board ID: board 2 returns 2, 3, up to 63.
  for (int i = 0; i < kParameterBytes; ++i) data[i] = static_cast<uint8_t>(i + board_id_);
  return kParameterBytes;
}

int SimBoard::OnHardwareStatus(const qxp::SetupPacket& setup, uint8_t* data) {
  // Two bytes per channel plus 19: 4 channels need 27 bytes, 16 need 51.
  const int length = 2 * std::clamp(static_cast<int>(v_[kChannelCount]), 1, 16) + 19;
  if (setup.length < length) return -1;
  std::memset(data, 0, setup.length);
  data[0] = static_cast<uint8_t>(setup.value);
  return length;
}

int SimBoard::OnMemoryAddress(const qxp::SetupPacket& setup, uint8_t* data) {
  if (setup.length < 3 || setup.value > 5) return -1;
  long long& reg = v_[kMemAddr0 + setup.value];
  // Bit 7 of the request type means device to host. Registers 0-3 can only be read here and 4-5
  // only written, 24 bits at a time: bytes 34 12 01 store 0x011234.
  if ((setup.request_type & 0x80) != 0) {
    if (setup.value > 3) return -1;
    for (int i = 0; i < 3; ++i) data[i] = static_cast<uint8_t>(reg >> (8 * i));
    return 3;
  }
  if (setup.value < 4) return -1;
  reg = data[0] | (data[1] << 8) | (data[2] << 16);
  return 0;
}

}  // namespace qxsim
