// Direct I/O, status, service-request and maintenance requests against the request log.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "board_table.h"
#include "driver_control.h"
#include "qx/platform.h"
#include "support.h"

namespace {

using qx::Board;
using qxtest::CountRequests;
using qxtest::Log;

// Board 0 started on bus 0; board 1 opened on bus 1 but not started.
class IoTest : public qxtest::BoardTest {
 protected:
  // Opening and starting the boards send transfers of their own, so both logs are cleared last.
  // The tests can then count from zero and expect exactly the transfers they cause themselves. The
  // ASSERTs stop a test whose boards did not come up.
  void SetUp() override {
    // The aux_in and service_request values are the answers ReadsAnswerFromTheBoard expects back,
    // so a change here has to be matched there.
    Configure("sim:0/pattern=0/aux_in=0x0C/service_request=1,sim:1/pattern=0");
    ASSERT_EQ(qxtest::OpenBoards().rc, QX_SUCCESS);
    ASSERT_EQ(qx::StartBoard(0), QX_SUCCESS);
    QxSim_LogClear(0);
    QxSim_LogClear(1);
  }

  // Returns the single logged transfer of a bus. A function with a return value cannot use ASSERT,
  // so an empty log is reported by EXPECT and answered with a zeroed transfer, which avoids
  // reading log[0] out of range.
  static QxSimTransfer Only(int bus) {
    const auto log = Log(bus);
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? QxSimTransfer{} : log[0];
  }
};

// The call is held as a function because the table is built before any fixture exists. It runs
// inside the test body, after SetUp has started board 0. With request -1, value and index are not
// looked at.
struct SentCase {
  const char* name;
  std::function<int32_t()> call;
  int32_t rc;
  int request;  // -1: nothing sent
  int value;
  int index;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SentCase. Without it a failure would print the raw bytes of the case.
void PrintTo(const SentCase& c, std::ostream* os) {
  *os << c.name;
}

class SentCases : public IoTest, public ::testing::WithParamInterface<SentCase> {};

// A call that is refused must leave the log empty, so a bad argument has to be caught before the
// first transfer. An accepted call must send exactly one.
TEST_P(SentCases, RequestAndResult) {
  const SentCase& c = GetParam();
  EXPECT_EQ(c.call(), c.rc);
  if (c.request < 0) {
    EXPECT_EQ(QxSim_LogCount(0), 0);
    return;
  }
  const QxSimTransfer t = Only(0);
  EXPECT_EQ(t.request, c.request);
  EXPECT_EQ(t.value, c.value);
  EXPECT_EQ(t.index, c.index);
}

// The expected numbers show how arguments are packed. Clear_Flags keeps nine bits and shifts them
// left by three: 255 gives 0x07F8, 0x100 gives 0x0800, and 0x200 falls outside and gives 0.
// Set_Calibration puts the low byte of 0x105 under the 2, making value 0x0205, and sends 0xAB from
// 0x1AB as the index. Polarity 0x10001 passes as 1 because the high bits are dropped before the
// range check, while 2 is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, SentCases,
    ::testing::Values(
        SentCase{"OutAuxLowBits", [] { return Quenlix_Out_Aux(0, 0x1A); }, 0,
                 qx::protocol::kRequestAuxOut, 0x0A, 0},
        SentCase{"ClearFlags255", [] { return Quenlix_Clear_Flags(0, 255); }, 0,
                 qx::protocol::kRequestClearFlags, 0x07F8, 0},
        SentCase{"ClearFlags100", [] { return Quenlix_Clear_Flags(0, 0x100); }, 0,
                 qx::protocol::kRequestClearFlags, 0x0800, 0},
        SentCase{"ClearFlags200", [] { return Quenlix_Clear_Flags(0, 0x200); }, 0,
                 qx::protocol::kRequestClearFlags, 0, 0},
        SentCase{"Polarity2", [] { return Quenlix_Set_ServiceReq_Pol(0, 2); }, QX_E_POLARITY, -1, 0,
                 0},
        SentCase{"Polarity10001", [] { return Quenlix_Set_ServiceReq_Pol(0, 0x10001); }, 0,
                 qx::protocol::kRequestServicePolarity, 1, 0},
        SentCase{"ClearServiceRequest", [] { return Quenlix_Clear_ServiceReq(0); }, 0,
                 qx::protocol::kRequestServiceClear, 0, 0},
        SentCase{"HardwareStatus", [] { return Quenlix_Get_HardwareStatus(0); }, 0,
                 qx::protocol::kRequestHardwareStatus, 0, 0},
        SentCase{"Calibration", [] { return Quenlix_Set_Calibration(0, 0x105, 0x1AB, 2); }, 0,
                 qx::protocol::kRequestCalibrationWrite, 0x0205, 0xAB},
        SentCase{"EraseRom", [] { return Quenlix_EraseRom(0); }, 0, qx::protocol::kRequestRomWrite,
                 0, 0},
        SentCase{"SerialPrefixWrong", [] { return Quenlix_Set_SerialNumber(0, "ABCDE12345678"); },
                 QX_E_SERIAL_PREFIX, -1, 0, 0},
        SentCase{"SerialTooShort", [] { return Quenlix_Set_SerialNumber(0, "QLX"); },
                 QX_E_SERIAL_PREFIX, -1, 0, 0},
        SentCase{"SerialWrite", [] { return Quenlix_Set_SerialNumber(0, "QLX16ABCDEFGH"); }, 0,
                 qx::protocol::kRequestRomWrite, 0x2FFD, 0},
        SentCase{"MemoryAddressSelector6",
                 [] {
                   // The lambda captures nothing, so it needs a local as a valid target. With a
                   // null pointer the call could fail for the pointer and not for selector 6.
                   uint32_t a = 0;
                   return Quenlix_Get_MemoryAddress(0, 6, &a);
                 },
                 QX_E_SELECTOR, -1, 0, 0},
        SentCase{"EepromMode1", [] { return Quenlix_Handring_Eeprom(0, 1); }, 0,
                 qx::protocol::kRequestEeprom, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A scan takes two bytes per channel, so 16 channels need 32 bytes. A size of 31 is refused before
// anything is sent. With 34 the bulk read still asks for 32, since the length follows the channel
// count and not the buffer size.
TEST_F(IoTest, OneScanNeedsRoomAndNoStart) {
  // The driver's own channel count is set by hand, as board 1 has not been started with a
  // configuration.
  Board.ChannelCount[1] = 16;
  QxSim_Set(1, "pattern", 0);
  int16_t scan[17];
  std::memset(scan, 0x55, sizeof scan);
  EXPECT_EQ(Quenlix_Get_OneScan(1, scan, 31), QX_E_BUFFER_SHORT);
  EXPECT_EQ(QxSim_LogCount(1), 0);
  EXPECT_EQ(Quenlix_Get_OneScan(1, scan, 34), QX_SUCCESS);  // not started: still runs
  const auto log = Log(1);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].request, qx::protocol::kRequestOneScan);
  // The high byte holds the channel count less one: 16 - 1 = 0x0F.
  EXPECT_EQ(log[0].value, 0x0F00);
  EXPECT_EQ(log[1].endpoint, qx::protocol::kBulkEndpoint);
  EXPECT_EQ(log[1].bulk_bytes, 32u);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(scan[k], 0x1000 + k);  // counter pattern of board 1
  // The seventeenth element is a guard. It still holds the memset filler, which shows that nothing
  // was written past the 32 bytes.
  EXPECT_EQ(scan[16], 0x5555);
  uint8_t state = 0;
  // Unlike the single scan, reading the aux inputs needs a started board.
  EXPECT_EQ(Quenlix_In_Aux(1, &state), QX_E_NOT_STARTED);
}

// Each read must fill the caller's memory after its transfer has succeeded, not before. Request -1
// makes every kind of request fail, and the count of 100 is more than the calls below use up.
TEST_F(IoTest, FailedReadsLeaveTheBufferUntouched) {
  QxSim_FailRequest(0, -1, 100);
  int16_t scan[2] = {0x55, 0x55};
  EXPECT_EQ(Quenlix_Get_OneScan(0, scan, 4), QX_E_REQUEST);
  EXPECT_EQ(scan[0], 0x55);
  // A count of 0 withdraws the failures armed above, so the scan request itself gets through and
  // the failure falls on the second step.
  QxSim_FailRequest(0, -1, 0);
  QxSim_FailRequest(0, 0x100, 1);  // the bulk read of the scan fails
  EXPECT_EQ(Quenlix_Get_OneScan(0, scan, 4), QX_E_REQUEST);
  EXPECT_EQ(scan[0], 0x55);
  QxSim_FailRequest(0, -1, 100);
  uint8_t byte = 0x77;
  char serial[14] = "unchanged";
  // The initializer sets the first byte to 0x77 and the rest to zero, which is why params[0] is
  // the one compared below.
  uint8_t params[62] = {0x77};
  int32_t version = 0x77;
  uint32_t address = 0x77;
  EXPECT_EQ(Quenlix_In_Aux(0, &byte), QX_E_REQUEST);
  EXPECT_EQ(Quenlix_Get_ServiceReq(0, &byte), QX_E_REQUEST);
  EXPECT_EQ(Quenlix_Get_Calibration(0, 1, &byte, 0), QX_E_REQUEST);
  EXPECT_EQ(byte, 0x77);
  EXPECT_EQ(Quenlix_Get_SerialNumber(0, serial, 14), QX_E_REQUEST);
  EXPECT_STREQ(serial, "unchanged");
  EXPECT_EQ(Quenlix_Get_MultiPalams(0, params, 62), QX_E_REQUEST);
  EXPECT_EQ(params[0], 0x77);
  EXPECT_EQ(Quenlix_Get_FirmVer(0, &version), QX_E_REQUEST);
  EXPECT_EQ(version, 0x77);
  EXPECT_EQ(Quenlix_Get_MemoryAddress(0, 1, &address), QX_E_REQUEST);
  EXPECT_EQ(address, 0x77u);
}

// With board 0 started but not sampling, these reads go to the board. Reading the service request
// does not consume it: it stays 1 until Clear_ServiceReq, and the next read gives 0.
TEST_F(IoTest, ReadsAnswerFromTheBoard) {
  uint8_t byte = 0;
  EXPECT_EQ(Quenlix_In_Aux(0, &byte), QX_SUCCESS);
  EXPECT_EQ(byte, 0x0C);
  EXPECT_EQ(Quenlix_Get_ServiceReq(0, &byte), QX_SUCCESS);
  EXPECT_EQ(byte, 1);
  EXPECT_EQ(Quenlix_Clear_ServiceReq(0), QX_SUCCESS);
  EXPECT_EQ(Quenlix_Get_ServiceReq(0, &byte), QX_SUCCESS);
  EXPECT_EQ(byte, 0);
  QxSim_Set(0, "firmware_version", 0x1234);
  int32_t version = 0;
  EXPECT_EQ(Quenlix_Get_FirmVer(0, &version), QX_SUCCESS);
  EXPECT_EQ(version, 0x1234);
  ASSERT_EQ(Quenlix_Set_Calibration(0, 0x105, 0x1AB, 2), QX_SUCCESS);
  // Channel 5 finds what was written under 0x105, because the write kept the low byte alone. The
  // last argument, 2, has to be the same in both calls.
  EXPECT_EQ(Quenlix_Get_Calibration(0, 5, &byte, 2), QX_SUCCESS);
  EXPECT_EQ(byte, 0xAB);
}

// Sends three times as many transfers as the log can hold and checks that its memory neither grows
// past the bound nor shrinks once full.
TEST_F(IoTest, TheLogsBytesStayUnderItsBoundWhateverTheTransfers) {
  EXPECT_EQ(QxSim_LogBytes(0), 0);
  int64_t most = 0;
  for (int i = 0; i < 3 * QX_SIM_LOG_LIMIT; ++i) {
    ASSERT_EQ(Quenlix_Out_Aux(0, static_cast<uint8_t>(i & 0x0F)), QX_SUCCESS);
    // The size is sampled every 4096 transfers, so growth in the middle of the run is noticed as
    // well as the size at the end.
    if (i % 4096 == 0) most = std::max<int64_t>(most, QxSim_LogBytes(0));
  }
  most = std::max<int64_t>(most, QxSim_LogBytes(0));
  EXPECT_EQ(QxSim_LogCount(0), QX_SIM_LOG_LIMIT);
  EXPECT_LE(most, QX_SIM_LOG_BYTES);
  EXPECT_EQ(QxSim_LogBytes(0), QX_SIM_LOG_BYTES);  // full: the limit exactly, nothing spare
  // After the ring went round twice, the newest transfers are kept, oldest first.
  const auto log = Log(0);
  // The sequence numbers of the kept entries have no gap: QX_SIM_LOG_LIMIT entries span a
  // difference of one less than that.
  EXPECT_EQ(log.back().seq - log.front().seq, uint32_t{QX_SIM_LOG_LIMIT - 1});
  // The loop sent i = 0 up to 3 * limit - 1. The last third is kept, so the oldest entry comes
  // from i = 2 * limit, and its value is the low four bits of that.
  EXPECT_EQ(log.front().value, (2 * QX_SIM_LOG_LIMIT) & 0x0F);
  EXPECT_EQ(log.back().value, (3 * QX_SIM_LOG_LIMIT - 1) & 0x0F);
  QxSim_LogClear(0);
  EXPECT_EQ(QxSim_LogBytes(0), 0);
  // With the log off, transfers cost the board nothing.
  ASSERT_EQ(QxSim_Set(0, "log", 0), 0);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Quenlix_Out_Aux(0, 1), QX_SUCCESS);
  EXPECT_EQ(QxSim_LogCount(0), 0);
  EXPECT_EQ(QxSim_LogBytes(0), 0);
  // A bus without a board answers -1, which keeps it apart from a board whose log is empty.
  EXPECT_EQ(QxSim_LogBytes(99), -1);
}

TEST_F(IoTest, TheBoardKeepsItsLastTransfersOnly) {
  // A long run sends without end; the board's log keeps the newest transfers, in order.
  uint8_t byte = 0;
  for (int i = 0; i < QX_SIM_LOG_LIMIT + 100; ++i) {
    ASSERT_EQ(Quenlix_Out_Aux(0, static_cast<uint8_t>(i & 0x0F)), QX_SUCCESS);
  }
  // This read is the newest transfer. Together with the outputs, limit + 101 transfers were sent,
  // so the first 101 (i = 0 to 100) have been pushed out.
  ASSERT_EQ(Quenlix_In_Aux(0, &byte), QX_SUCCESS);
  const auto log = Log(0);
  ASSERT_EQ(log.size(), size_t{QX_SIM_LOG_LIMIT});
  EXPECT_EQ(log.back().seq - log.front().seq, uint32_t{QX_SIM_LOG_LIMIT - 1});
  EXPECT_EQ(log.back().request, qx::protocol::kRequestAuxIn);
  // The oldest kept is aux output number 101 (i = 101 of the loop).
  EXPECT_EQ(log.front().request, qx::protocol::kRequestAuxOut);
  EXPECT_EQ(log.front().value, 101 & 0x0F);
}

// The address pointer works in both directions: selector 4 sends the caller's value, low byte
// first, so 0x302010 leaves as 0x10, 0x20, 0x30. Selector 2 fills the caller's variable from the
// bytes the board returned.
TEST_F(IoTest, MemoryAddressBytes) {
  uint32_t address = 0x302010;
  ASSERT_EQ(Quenlix_Get_MemoryAddress(0, 4, &address), QX_SUCCESS);
  EXPECT_EQ(Log(0).back().data[0], 0x10);
  EXPECT_EQ(Log(0).back().data[2], 0x30);
  EXPECT_EQ(QxSim_Get(0, "mem_addr_4"), 0x302010);
  // Selector 2 as the board answers it: low, middle, high byte.
  qx::Board.SlotState[0].Running = 0;
  QxSimTransfer t{};
  address = 0;
  ASSERT_EQ(Quenlix_Get_MemoryAddress(0, 2, &address), QX_SUCCESS);
  // The log is indexed from the oldest entry, so the transfer just made is at count - 1.
  ASSERT_EQ(QxSim_LogGet(0, QxSim_LogCount(0) - 1, &t), 0);
  EXPECT_EQ(address, static_cast<uint32_t>(t.data[0] | (t.data[1] << 8) | (t.data[2] << 16)));
}

// Running is set by hand, so no sampling really takes place. While it is set, calls must not send
// requests of their own: outputs are stored in AuxOut, inputs come from the caches, and clearing
// the service request is refused.
TEST_F(IoTest, WhileSamplingAnswersComeFromTheCaches) {
  Board.SlotState[0].Running = 1;
  Board.AuxInCache[0] = 0x05;
  Board.ServiceReqCache[0] = 1;
  uint8_t byte = 0;
  uint32_t address = 0x1234;
  EXPECT_EQ(Quenlix_Out_Aux(0, 0x1A), QX_SUCCESS);
  // The same four-bit mask applies as on the direct path: 0x1A is stored as 0x0A.
  EXPECT_EQ(Board.AuxOut[0], 0x0A);
  EXPECT_EQ(Quenlix_In_Aux(0, &byte), QX_SUCCESS);
  EXPECT_EQ(byte, 0x05);
  EXPECT_EQ(Quenlix_Get_ServiceReq(0, &byte), QX_SUCCESS);
  EXPECT_EQ(byte, 1);
  EXPECT_EQ(Quenlix_Clear_ServiceReq(0), QX_E_BUSY_SAMPLING);
  EXPECT_EQ(Quenlix_Get_MemoryAddress(0, 1, &address), QX_SUCCESS);
  // The memory address call reports success here but neither asks the board nor changes the
  // variable, so a caller cannot take success as proof of a fresh value.
  EXPECT_EQ(address, 0x1234u);
  EXPECT_EQ(QxSim_LogCount(0), 0);
  // The flag was forced on by hand and has to be taken back before the fixture is torn down.
  Board.SlotState[0].Running = 0;
}

// Bits 0 to 7 leave the latch alone; bit 8 resets it in the driver in addition to being sent to
// the board. The latch is a single variable, not one per board.
TEST_F(IoTest, ClearFlagsBit8ClearsTheWrapLatch) {
  Board.WrapLatch = 1;
  EXPECT_EQ(Quenlix_Clear_Flags(0, 0xFF), QX_SUCCESS);
  EXPECT_EQ(Board.WrapLatch, 1);
  EXPECT_EQ(Quenlix_Clear_Flags(0, 0x100), QX_SUCCESS);
  EXPECT_EQ(Board.WrapLatch, 0);
}

// A serial number is 13 characters and the caller's buffer needs one more for the terminator, so
// 13 is too short and 14 is enough.
TEST_F(IoTest, SerialNumberBuffers) {
  char serial[14];
  EXPECT_EQ(Quenlix_Get_SerialNumber(1, serial, 13), QX_E_BUFFER_SHORT);
  ASSERT_EQ(Quenlix_Get_SerialNumber(1, serial, 14), QX_SUCCESS);  // not started: still works
  EXPECT_EQ(std::string(serial), std::string(QX_SERIAL_PREFIX) + "10000001");
  ASSERT_EQ(Quenlix_Set_SerialNumber(1, "QLX16NEW"), QX_SUCCESS);  // short: padded with zeros
  const auto sent = Log(1).back();
  EXPECT_EQ(sent.length, 13);
  // The length is given explicitly because the logged bytes are raw data. The transfer is 13 bytes
  // long whatever the text length, so the eight characters are followed by padding from data[8]
  // on.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.data), 8), "QLX16NEW");
  EXPECT_EQ(sent.data[8], 0);
}

// The block is 62 bytes: 61 is refused, and a size of 64 still writes only 62. Byte 61 is the last
// one filled and byte 62 keeps the filler.
TEST_F(IoTest, ParameterBlock) {
  uint8_t params[64];
  std::memset(params, 0x55, sizeof params);
  EXPECT_EQ(Quenlix_Get_MultiPalams(1, params, 61), QX_E_BUFFER_SHORT);
  EXPECT_EQ(Quenlix_Get_MultiPalams(1, params, 64), QX_SUCCESS);
  EXPECT_EQ(params[61], 61 + 1);
  EXPECT_EQ(params[62], 0x55);
}

// Power state works on board 1, which is open but not started. Once the board is detached both
// calls fail at the request, and the state variable keeps its old value.
TEST_F(IoTest, PowerStateAndLibraryVersion) {
  int32_t state = 0;
  EXPECT_EQ(Quenlix_SetPowerState(1, 3), QX_SUCCESS);
  EXPECT_EQ(Quenlix_GetPowerState(1, &state), QX_SUCCESS);
  EXPECT_EQ(state, 3);
  QxSim_Detach(1);
  state = 0x77;
  EXPECT_EQ(Quenlix_SetPowerState(1, 1), QX_E_REQUEST);
  EXPECT_EQ(Quenlix_GetPowerState(1, &state), QX_E_REQUEST);
  EXPECT_EQ(state, 0x77);
  int32_t version = 0;
  // The library version takes no board number, so it is answered although board 1 is gone.
  EXPECT_EQ(Quenlix_Get_LibVer(&version), QX_SUCCESS);
  EXPECT_EQ(version, 261);
}

// Mode 0 blocks the calling thread for about three seconds, so this test is slow by design.
// EepromBusy must be down again on every way out tried here: success, a failed request and a
// failed allocation.
TEST_F(IoTest, EepromModeZeroWaitsAndAlwaysClearsBusy) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Quenlix_Handring_Eeprom(0, 0), QX_SUCCESS);
  // The steady clock is used because a change of the system time cannot disturb it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
  EXPECT_EQ(Board.EepromBusy, 0);
  QxSim_FailRequest(0, qx::protocol::kRequestEeprom, 1);
  EXPECT_EQ(Quenlix_Handring_Eeprom(0, 1), QX_E_REQUEST);
  EXPECT_EQ(Board.EepromBusy, 0);
  qxp::FailNextAllocations(1);
  EXPECT_EQ(Quenlix_Handring_Eeprom(0, 1), QX_E_NO_MEMORY);
  EXPECT_EQ(Board.EepromBusy, 0);
  EXPECT_EQ(Quenlix_Handring_Eeprom(1, 1), QX_E_NOT_STARTED);
}

// Null pointers must be refused before any transfer, which the empty log at the end confirms. The
// sizes passed along are large enough, so the null pointer is the sole reason for the refusal.
TEST_F(IoTest, NullOutPointersAreRefused) {
  EXPECT_EQ(Quenlix_In_Aux(0, nullptr), QX_E_BUFFER_SHORT);
  EXPECT_EQ(Quenlix_Get_ServiceReq(0, nullptr), QX_E_BUFFER_SHORT);
  EXPECT_EQ(Quenlix_Get_MemoryAddress(0, 0, nullptr), QX_E_BUFFER_SHORT);
  EXPECT_EQ(Quenlix_Get_OneScan(0, nullptr, 100), QX_E_BUFFER_SHORT);
  EXPECT_EQ(Quenlix_Get_FirmVer(0, nullptr), QX_E_BUFFER_SHORT);
  EXPECT_EQ(Quenlix_Get_Calibration(0, 0, nullptr, 0), QX_E_BUFFER_SHORT);
  EXPECT_EQ(Quenlix_Get_SerialNumber(0, nullptr, 14), QX_E_BUFFER_SHORT);
  EXPECT_EQ(Quenlix_Set_SerialNumber(0, nullptr), QX_E_BUFFER_SHORT);
  EXPECT_EQ(Quenlix_Get_MultiPalams(0, nullptr, 62), QX_E_BUFFER_SHORT);
  EXPECT_EQ(Quenlix_GetPowerState(0, nullptr), QX_E_BUFFER_SHORT);
  EXPECT_EQ(Quenlix_Get_LibVer(nullptr), QX_E_BUFFER_SHORT);
  EXPECT_EQ(Quenlix_Get_Status(0, nullptr, nullptr, nullptr), QX_E_BUFFER_SHORT);
  EXPECT_EQ(Quenlix_Get_Samplingnumber(0, nullptr), QX_E_BUFFER_SHORT);
  // Here the missing acquisition is reported first, ahead of the null pointer, so the result
  // differs from the others.
  EXPECT_EQ(Quenlix_Read_DllData(0, 1, 0, nullptr, 100), QX_E_NOT_ACQUIRED);
  EXPECT_EQ(QxSim_LogCount(0), 0);
}

}  // namespace
