// Configuration and clock requests, checked against what the simulated boards were sent.
#include "board_table.h"
#include "clock_requests.h"
#include "config_requests.h"
#include "qx/platform.h"
#include "support.h"

namespace {

using qx::Board;
using qxtest::BoardTest;
using qxtest::CountRequests;
using qxtest::Log;

// Two started boards: board 0 (master) on bus 0, board 1 (slave) on bus 1.
class ConfigTest : public BoardTest {
 protected:
  // Setters on a board that is open but not started return QX_E_NOT_STARTED before looking at
  // their arguments, so each test here begins from a started pair.
  void SetUp() override { OpenAndStart("sim:0,sim:1"); }

  // The last request with this code that a board was sent.
  static QxSimTransfer Last(int bus, int request) {
    // Stays zero-filled when no request matches, so a caller that expects zero needs other
    // evidence that a request was sent.
    QxSimTransfer found{};
    for (const auto& t : Log(bus)) {
      if (t.request == request) found = t;
    }
    return found;
  }
};

// One row holds a single trigger setting and what each role makes of it. A code is compared only
// when its rc is QX_SUCCESS, so failing rows carry 0 there as filler.
struct TriggerCase {
  const char* name;
  int32_t source, type, level1, level2;
  int32_t master_rc, master_code;
  int32_t slave_rc, slave_code;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name on failure
// instead of the raw bytes of the struct.
void PrintTo(const TriggerCase& c, std::ostream* os) {
  *os << c.name;
}

class TriggerCodes : public ConfigTest, public ::testing::WithParamInterface<TriggerCase> {};

// Sends identical settings to both roles. For sources 1 and 2 the slave's code is 0x48 whatever
// the type, and a bad type fails only on the master; bad sources and bad levels fail on both.
TEST_P(TriggerCodes, MasterAndSlave) {
  const TriggerCase& c = GetParam();
  const qx::TriggerSettings t{0, c.source, c.type, c.level1, c.level2, 0};
  struct {
    int32_t id, rc, code;
  } const boards[] = {{0, c.master_rc, c.master_code}, {1, c.slave_rc, c.slave_code}};
  for (const auto& b : boards) {
    // Limits the request count below to this call.
    QxSim_LogClear(b.id);
    EXPECT_EQ(qx::SetTriggerOnBoard(b.id, t), b.rc) << "board " << b.id;
    // A rejected setting must be caught before anything reaches the board, so the simulated
    // registers are not compared.
    if (b.rc != QX_SUCCESS) {
      EXPECT_EQ(CountRequests(b.id, qx::protocol::kRequestTrigger), 0) << "board " << b.id;
      continue;
    }
    EXPECT_EQ(QxSim_Get(b.id, "trigger_code"), b.code) << "board " << b.id;
    // Level 1 reaches the board as 8 bits and level 2 as 16. In HighLevelByte, 0x1FF arrives as
    // 0xFF and 0x12345 as 0x2345, with no error for the lost high bits.
    EXPECT_EQ(QxSim_Get(b.id, "trigger_level1"), c.level1 & 0xFF);
    EXPECT_EQ(QxSim_Get(b.id, "trigger_level2"), c.level2 & 0xFFFF);
  }
}

// Level 1 must lie below level 2: 50 and 50 fail. Type 4 needs a wider gap, so 100 and 101 fail
// while 100 and 102 pass. The level check also applies to the slave, although the slave ignores
// the type.
INSTANTIATE_TEST_SUITE_P(
    Table, TriggerCodes,
    ::testing::Values(
        TriggerCase{"Software", 0, 9, 0, 1, 0, 0x80, 0, 0x88},
        TriggerCase{"InternalFalling", 1, 0, 10, 20, 0, 0x28, 0, 0x48},
        TriggerCase{"InternalRising", 1, 1, 10, 20, 0, 0x38, 0, 0x48},
        TriggerCase{"LevelMinus", 1, 2, 10, 20, 0, 0x20, 0, 0x48},
        TriggerCase{"LevelPlus", 1, 3, 10, 20, 0, 0x30, 0, 0x48},
        TriggerCase{"OutOfRange", 1, 4, 100, 102, 0, 0x34, 0, 0x48},
        TriggerCase{"InRange", 1, 5, 100, 102, 0, 0x24, 0, 0x48},
        TriggerCase{"DualMinus", 1, 6, 10, 20, 0, 0x2C, 0, 0x48},
        TriggerCase{"DualPlus", 1, 7, 10, 20, 0, 0x3C, 0, 0x48},
        TriggerCase{"InternalBadType", 1, 9, 10, 20, QX_E_TRIGGER_TYPE, 0, 0, 0x48},
        TriggerCase{"ExternalFalling", 2, 0, 10, 20, 0, 0x48, 0, 0x48},
        TriggerCase{"ExternalRising", 2, 1, 10, 20, 0, 0x58, 0, 0x48},
        TriggerCase{"ExternalBadType", 2, 2, 10, 20, QX_E_TRIGGER_TYPE, 0, 0, 0x48},
        TriggerCase{"BadSource", 3, 0, 10, 20, QX_E_TRIGGER_SOURCE, 0, QX_E_TRIGGER_SOURCE, 0},
        TriggerCase{"WindowGapOne", 1, 4, 100, 101, QX_E_TRIGGER_LEVEL, 0, QX_E_TRIGGER_LEVEL, 0},
        TriggerCase{"LevelsEqual", 1, 1, 50, 50, QX_E_TRIGGER_LEVEL, 0, QX_E_TRIGGER_LEVEL, 0},
        TriggerCase{"HighLevelByte", 1, 1, 0x1FF, 0x12345, 0, 0x38, 0, 0x48}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows the run control byte as calls build on each other. Mode 2 with a last argument of 1
// gives 0x84, and a sample loop of 0 adds 0x02 to make 0x86.
TEST_F(ConfigTest, TriggerModesShapeRunControl) {
  EXPECT_EQ(Quenlix_Set_Trigger(1, 0, 0, 0, 1, 0), QX_SUCCESS);
  EXPECT_EQ(Board.RunControl[0], 0x12);
  EXPECT_EQ(Quenlix_Set_Trigger(2, 0, 0, 0, 1, 1), QX_SUCCESS);
  EXPECT_EQ(Board.RunControl[0], 0x84);
  EXPECT_EQ(Quenlix_Set_SampLoop(0), QX_SUCCESS);
  EXPECT_EQ(Board.RunControl[0], 0x86);
  // Setting the trigger again with a last argument of 0 drops the 0x04 bit, which the loop setter
  // alone leaves in place, so the next value is 0x82 and not 0x86.
  EXPECT_EQ(Quenlix_Set_Trigger(2, 0, 0, 0, 1, 0), QX_SUCCESS);
  EXPECT_EQ(Quenlix_Set_SampLoop(0), QX_SUCCESS);
  EXPECT_EQ(Board.RunControl[0], 0x82);
  EXPECT_EQ(Quenlix_Set_SampLoop(1), QX_SUCCESS);
  // Read from board 1 to show that the loop setter covers both boards. A loop count of 1 leaves
  // the 0x02 bit clear.
  EXPECT_EQ(Board.RunControl[1], 0x80);
  EXPECT_EQ(Board.SampleLoop, 1u);
  EXPECT_EQ(Quenlix_Set_Trigger(3, 0, 0, 0, 1, 0), QX_E_TRIGGER_MODE);
}

// Until a trigger has been set, the scan entries go out at once but the channel count is held
// back. The call reports this with QX_E_COUNT_DEFERRED even though its scan list was sent.
TEST_F(ConfigTest, ChannelCountWaitsForTheTrigger) {
  int32_t order[16] = {3, 1, 2};
  EXPECT_EQ(Quenlix_Set_SampCh(0, 3, order, 2), QX_E_COUNT_DEFERRED);
  EXPECT_EQ(Board.SettingsDone[0], 0x80u);
  EXPECT_EQ(CountRequests(0, qx::protocol::kRequestScanEntry), 3);
  EXPECT_EQ(CountRequests(0, qx::protocol::kRequestChannelCount), 0);
  EXPECT_EQ(QxSim_Get(0, "scan_0"), 3);
  EXPECT_EQ(QxSim_Get(0, "range"), 2);
  // Setting the trigger releases the held count. It travels as count minus one in the high byte,
  // so 3 channels become 0x0200.
  ASSERT_EQ(Quenlix_Set_Trigger(0, 0, 0, 0, 1, 0), QX_SUCCESS);
  // The pending count request carries the count of the deferred call.
  EXPECT_EQ(Last(0, qx::protocol::kRequestChannelCount).value, 0x0200);
  EXPECT_EQ(Board.ChannelCountState[0], 2);
  EXPECT_EQ(Board.SettingsDone[0], 0xC0u);
}

TEST_F(ConfigTest, ScanListPositionsAndCount) {
  // With the trigger already set, the count request follows the scan list within the same call
  // instead of being deferred.
  ASSERT_EQ(Quenlix_Set_Trigger(0, 0, 0, 0, 1, 0), QX_SUCCESS);
  int32_t order[16];
  for (int i = 0; i < 16; ++i) order[i] = 15 - i;
  // Drops the trigger request from the log, so that index 0 below is the first scan entry.
  QxSim_LogClear(0);
  EXPECT_EQ(Quenlix_Set_SampCh(0, 16, order, 3), QX_SUCCESS);
  const auto log = Log(0);
  // Must stop the test on a mismatch, because the checks below index the log up to 16. The 17
  // requests are 16 entries and one count.
  ASSERT_EQ(log.size(), 17u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(log[i].request, qx::protocol::kRequestScanEntry);
    // The channel sits in the high byte and the scan position in the low byte. The first entry is
    // 0x0F00 (channel 15, position 0) and the last is 0x000F.
    EXPECT_EQ(log[i].value, ((15 - i) << 8) | i);
    EXPECT_EQ(log[i].index, 3);
  }
  EXPECT_EQ(log[16].request, qx::protocol::kRequestChannelCount);
  EXPECT_EQ(log[16].value, 0x0F00);
  // 0x80 marks the scan list and 0x40 the trigger; the low bits 0x03 appear when the count is sent
  // directly, and the deferred route ends at 0xC0 without them.
  EXPECT_EQ(Board.SettingsDone[0], 0xC3u);
  EXPECT_EQ(Quenlix_Set_SampCh(0, 1, order, 0), QX_SUCCESS);
  // The log still holds the earlier 0x0F00, so zero here comes from the new request for one
  // channel and not from the empty default of Last.
  EXPECT_EQ(Last(0, qx::protocol::kRequestChannelCount).value, 0);
}

// Most calls carry several bad arguments, and the code returned shows which check runs first:
// board id range, board presence, channel count, range, then the list pointer.
TEST_F(ConfigTest, ArgumentChecksComeInOrder) {
  int32_t order[16] = {};
  EXPECT_EQ(Quenlix_Set_SampCh(16, 0, order, 9), QX_E_BAD_ID);
  EXPECT_EQ(Quenlix_Set_SampCh(5, 0, order, 9), QX_E_NO_BOARD);
  EXPECT_EQ(Quenlix_Set_SampCh(0, 0, order, 9), QX_E_CHANNELS);
  EXPECT_EQ(Quenlix_Set_SampCh(0, 17, order, 0), QX_E_CHANNELS);
  EXPECT_EQ(Quenlix_Set_SampCh(0, 1, order, 4), QX_E_RANGE);
  EXPECT_EQ(Quenlix_Set_SampCh(0, 1, nullptr, 0), QX_E_BUFFER_SHORT);
  EXPECT_EQ(Quenlix_Set_InpMode(0, 2, 7), QX_E_INPUT_MODE);
  EXPECT_EQ(Quenlix_Set_Memory(0, 8), QX_E_MEMORY_SIZE);
  // None of the rejected calls may have sent a request, not even part of a scan list.
  EXPECT_EQ(CountRequests(0, qx::protocol::kRequestScanEntry) +
                CountRequests(0, qx::protocol::kRequestInputMode) +
                CountRequests(0, qx::protocol::kRequestMemory),
            0);
}

// Reopens the boards without starting them. The arguments are bad as well, so the result shows
// that the started check wins.
TEST_F(ConfigTest, NotStartedComesBeforeArguments) {
  Quenlix_Stop_Driver();
  Quenlix_Close_Driver();
  ASSERT_EQ(qxtest::OpenBoards().rc, QX_SUCCESS);
  int32_t order[16] = {};
  EXPECT_EQ(Quenlix_Set_SampCh(0, 99, order, 0), QX_E_NOT_STARTED);
  EXPECT_EQ(Quenlix_Set_Trigger(9, 0, 0, 0, 1, 0), QX_E_NOT_STARTED);
  EXPECT_EQ(Quenlix_Set_TransferSize(99), QX_E_NOT_STARTED);
}

// Setters write the board table as they go and do not roll back, so a failed call can leave new
// values behind for later calls to build on.
TEST_F(ConfigTest, FailedChecksKeepTheFieldsChangedBeforeThem) {
  // The first setting is accepted and stored as 0x40 before the second, 5, is rejected.
  EXPECT_EQ(Quenlix_Set_InpMode(0, 1, 5), QX_E_AD_CODE);
  EXPECT_EQ(Board.InputMode[0], 0x40);
  // Mode 1 has already produced 0x12, and source 1 its base code 0x20, by the time type 9 is
  // refused.
  EXPECT_EQ(qx::SetTriggerOnBoard(0, {1, 1, 9, 0, 1, 0}), QX_E_TRIGGER_TYPE);
  EXPECT_EQ(Board.RunControl[0], 0x12);
  EXPECT_EQ(Board.TriggerCode[0], 0x20);
  // Here the arguments are valid and the request itself fails; the table keeps the new memory code
  // all the same.
  QxSim_FailRequest(0, qx::protocol::kRequestMemory, 1);
  EXPECT_EQ(Quenlix_Set_Memory(0, 3), QX_E_REQUEST);
  EXPECT_EQ(Board.PreTriggerMemory[0], 0x63);
}

// The first setting controls bit 0x40 and the second gives the low bits, so turning the first off
// must leave 0x02 untouched.
TEST_F(ConfigTest, InputModeBits) {
  EXPECT_EQ(Quenlix_Set_InpMode(1, 1, 1), QX_SUCCESS);
  EXPECT_EQ(QxSim_Get(1, "input_mode"), 0x42);
  EXPECT_EQ(Quenlix_Set_InpMode(1, 0, 1), QX_SUCCESS);
  EXPECT_EQ(QxSim_Get(1, "input_mode"), 0x02);
  EXPECT_EQ(Board.SettingsDone[1], 0x04u);
}

// Board 0 is made to fail because it comes first: the error must be returned, yet board 1 must
// still receive its trigger.
TEST_F(ConfigTest, AllBoardSetterAttemptsEveryBoard) {
  QxSim_FailRequest(0, qx::protocol::kRequestTrigger, 1);
  EXPECT_EQ(Quenlix_Set_Trigger(0, 1, 1, 10, 20, 0), QX_E_REQUEST);
  EXPECT_EQ(QxSim_Get(1, "trigger_code"), 0x48);
  EXPECT_EQ(Board.SettingsDone[1], 0x40u);
}

TEST_F(ConfigTest, RequestPageFailureSendsNothing) {
  // The request needs memory of its own, so one failed allocation has to end the call before
  // anything is sent.
  qxp::FailNextAllocations(1);
  EXPECT_EQ(Quenlix_Set_InpMode(0, 0, 0), QX_E_NO_MEMORY);
  EXPECT_EQ(CountRequests(0, qx::protocol::kRequestInputMode), 0);
}

// With 16 channels, code 0 gives 32 and code 13 gives 32 x 8192 = 262144. Codes outside 0 to 13
// are rejected and leave the stored sizes alone.
TEST_F(ConfigTest, TransferSizeFollowsChannelCount) {
  Board.ChannelCount[0] = 16;
  Board.ChannelCount[1] = 16;
  EXPECT_EQ(Quenlix_Set_TransferSize(0), QX_SUCCESS);
  EXPECT_EQ(Board.TransferSize[0], 32u);
  EXPECT_EQ(Quenlix_Set_TransferSize(13), QX_SUCCESS);
  EXPECT_EQ(Board.TransferSize[0], 262144u);
  EXPECT_EQ(Quenlix_Set_TransferSize(14), QX_E_TRANSFER_SIZE);
  EXPECT_EQ(Quenlix_Set_TransferSize(-1), QX_E_TRANSFER_SIZE);
  EXPECT_EQ(Board.TransferSize[1], 262144u);
}

TEST_F(ConfigTest, AllMasterTurnsSlavesIntoMasters) {
  EXPECT_EQ(Quenlix_Set_All_Master(1), QX_SUCCESS);
  EXPECT_EQ(Quenlix_Set_Trigger(0, 1, 1, 10, 20, 0), QX_SUCCESS);
  // 0x38 is the master's code for a rising internal trigger; as a slave, board 1 would have
  // received 0x48.
  EXPECT_EQ(QxSim_Get(1, "trigger_code"), 0x38);
  EXPECT_EQ(Quenlix_Set_All_Master(0), QX_SUCCESS);
}

// Uses the plain fixture because ConfigTest would already have opened a master. A refused request
// must leave the flag clear.
TEST_F(BoardTest, AllMasterNeedsTheMaster) {
  Configure("sim:3");
  ASSERT_EQ(qxtest::OpenBoards().rc, QX_E_NO_MASTER);
  EXPECT_EQ(Quenlix_Set_All_Master(1), QX_E_NO_MASTER);
  EXPECT_EQ(Board.AllMaster, 0u);
}

// One row is a clock setting for the master with a given channel count. As in the trigger table,
// the last two fields are compared only on success.
struct ClockCase {
  const char* name;
  int32_t channels, source, mode, value, unit, external_hz;
  int32_t rc;
  int clock_source;
  // Unsigned because the longest periods need dividers such as 4294967280, beyond a signed 32-bit
  // value.
  uint32_t divider;
};

void PrintTo(const ClockCase& c, std::ostream* os) {
  *os << c.name;
}

class ClockCases : public ConfigTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockCases, Master) {
  const ClockCase& c = GetParam();
  // Written straight into the table, since the shortest interval and the rounding depend on the
  // channel count and no scan list is needed for this check.
  Board.ChannelCount[0] = c.channels;
  QxSim_LogClear(0);
  // The cast turns a value of -1 into 4294967295, so NegativeIsHuge fails as too long a period,
  // not as a negative number.
  const qx::ClockSettings s{static_cast<uint32_t>(c.source), static_cast<uint32_t>(c.mode),
                            static_cast<uint32_t>(c.value), static_cast<uint32_t>(c.unit),
                            c.external_hz};
  EXPECT_EQ(qx::SetClockOnBoard(0, s), c.rc);
  if (c.rc != QX_SUCCESS) {
    EXPECT_EQ(CountRequests(0, qx::protocol::kRequestClock), 0);
    return;
  }
  EXPECT_EQ(QxSim_Get(0, "clock_source"), c.clock_source);
  EXPECT_EQ(QxSim_Get(0, "sample_divider"), c.divider);
  // A successful clock call sets both of these bits; the mask ignores the others.
  EXPECT_EQ(Board.SettingsDone[0] & 0x30, 0x30u);
}

// Mode 0 takes a period in seconds, milliseconds or microseconds (units 0, 1, 2). Each channel
// needs 4 microseconds, so 16 channels need 64. The period is cut to whole channels: 14 over 3
// channels becomes 12, and 12 x 20 = 240. Source 1 counts 16.384 per microsecond, rounded up, so
// 100 gives 1639. Dividers must fit 32 bits. Mode 1 takes the divider itself: with source 0, 5 x
// 16 channels = 80 passes and 4 x 16 = 64 does not, while an external clock may use 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ClockCases,
    ::testing::Values(ClockCase{"Period20M", 16, 0, 0, 64, 2, 0, 0, 0x00, 1280},
                      ClockCase{"TooShortPerChannel", 16, 0, 0, 63, 2, 0, QX_E_INTERVAL, 0, 0},
                      ClockCase{"RoundedToWholeChannels", 3, 0, 0, 14, 2, 0, 0, 0x00, 240},
                      ClockCase{"Period16M", 1, 1, 0, 100, 2, 0, 0, 0x20, 1639},
                      ClockCase{"Longest20M", 1, 0, 0, 214748364, 2, 0, 0, 0x00, 4294967280u},
                      ClockCase{"TooLong20M", 1, 0, 0, 214748365, 2, 0, QX_E_CLOCK_PERIOD, 0, 0},
                      ClockCase{"Seconds20M", 1, 0, 0, 214, 0, 0, 0, 0x00, 4280000000u},
                      ClockCase{"TooLongSeconds", 1, 0, 0, 215, 0, 0, QX_E_CLOCK_PERIOD, 0, 0},
                      ClockCase{"Milliseconds", 2, 0, 0, 5, 1, 0, 0, 0x00, 100000},
                      ClockCase{"Longest16M", 1, 1, 0, 262143999, 2, 0, 0, 0x20, 4294967280u},
                      ClockCase{"TooLong16M", 1, 1, 0, 262144000, 2, 0, QX_E_CLOCK_PERIOD, 0, 0},
                      ClockCase{"NegativeIsHuge", 1, 0, 0, -1, 2, 0, QX_E_CLOCK_PERIOD, 0, 0},
                      ClockCase{"BadUnit", 1, 0, 0, 100, 3, 0, QX_E_CLOCK_PERIOD, 0, 0},
                      ClockCase{"External1MHz", 16, 2, 0, 64, 2, 1000000, 0, 0x10, 64},
                      ClockCase{"ExternalRising", 16, 3, 0, 64, 2, 3000000, 0, 0x90, 193},
                      ClockCase{"ExternalSlowerThanPeriod", 4, 4, 0, 16, 2, 1000, 0, 0x30, 1},
                      ClockCase{"ExternalNoFrequency", 4, 5, 0, 16, 2, 0, QX_E_CLOCK_PERIOD, 0, 0},
                      ClockCase{"ExternalDividerPast32Bits", 1, 2, 0, 2000000000, 2, 1000000000,
                                QX_E_CLOCK_PERIOD, 0, 0},
                      ClockCase{"Divider20M", 16, 0, 1, 5, 2, 0, 0, 0x00, 5},
                      ClockCase{"Divider20MTooSmall", 16, 0, 1, 4, 2, 0, QX_E_CLOCK_RATIO, 0, 0},
                      ClockCase{"Divider16MTooSmall", 1, 1, 1, 65, 2, 0, QX_E_CLOCK_RATIO, 0, 0},
                      ClockCase{"Divider16M", 1, 1, 1, 66, 2, 0, 0, 0x20, 66},
                      ClockCase{"DividerExternal", 16, 2, 1, 1, 2, 0, 0, 0x10, 1},
                      ClockCase{"BadSource", 1, 6, 0, 100, 2, 0, QX_E_CLOCK_SOURCE, 0, 0},
                      ClockCase{"BadMode", 1, 0, 2, 100, 2, 0, QX_E_CLOCK_MODE, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The slave ignores the requested period and keeps only which clock family was asked for: 0x30 for
// sources 1, 4 and 5, otherwise 0x10.
TEST_F(ConfigTest, SlaveAlwaysGetsExternalClockDividedByOne) {
  for (int32_t source : {0, 1, 2, 3, 4, 5, 9}) {
    const bool base16 = source == 1 || source == 4 || source == 5;
    // Source 9 fails on the master but the slave is still set. It follows source 5, which left
    // 0x30, so reading 0x10 shows that a new request arrived.
    EXPECT_EQ(Quenlix_Set_Clock(source, 0, 64, 2, 1000000), source == 9 ? QX_E_CLOCK_SOURCE : 0);
    EXPECT_EQ(QxSim_Get(1, "clock_source"), base16 ? 0x30 : 0x10);
    EXPECT_EQ(QxSim_Get(1, "sample_divider"), 1);
  }
  // The mode is still checked on a slave, although its divider is fixed.
  EXPECT_EQ(qx::SetClockOnBoard(1, {0, 7, 64, 2, 0}), QX_E_CLOCK_MODE);
}

TEST_F(ConfigTest, DividerMinimumWaivedInTriggerMode2) {
  Board.ChannelCount[0] = 1;
  // Must precede the clock call, which looks at the stored trigger mode. A divider of 10 on one
  // channel would otherwise fall below the minimum of 80.
  ASSERT_EQ(Quenlix_Set_Trigger(2, 0, 0, 0, 1, 0), QX_SUCCESS);
  EXPECT_EQ(qx::SetClockOnBoard(0, {0, 1, 10, 2, 0}), QX_SUCCESS);
}

// Source 3 is stored as 0x90 before the bad mode is found, and the failure does not restore the
// old byte.
TEST_F(ConfigTest, FailedClockCheckKeepsTheSourceByte) {
  EXPECT_EQ(qx::SetClockOnBoard(0, {3, 2, 64, 2, 0}), QX_E_CLOCK_MODE);
  EXPECT_EQ(Board.ClockSource[0], 0x90);
}

struct ScanCase {
  const char* name;
  bool base16;
  int32_t mode, value, rc;
  int divider;
};

void PrintTo(const ScanCase& c, std::ostream* os) {
  *os << c.name;
}

class ScanCases : public ConfigTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanCases, Master) {
  const ScanCase& c = GetParam();
  // Scan speed has no clock source argument; it takes the base clock from the byte an earlier
  // clock call stored, which is set by hand here.
  Board.ClockSource[0] = c.base16 ? 0x20 : 0x00;
  QxSim_LogClear(0);
  EXPECT_EQ(qx::SetScanSpeedOnBoard(0, c.mode, c.value), c.rc);
  if (c.rc == QX_SUCCESS) {
    EXPECT_EQ(QxSim_Get(0, "scan_divider"), c.divider);
    EXPECT_EQ(Board.SettingsDone[0], 0x08u);
  } else {
    EXPECT_EQ(CountRequests(0, qx::protocol::kRequestScanClock), 0);
  }
}

// The scan divider must fit 16 bits: 3276 x 20 = 65520 passes and 3277 x 20 = 65540 does not. On
// the other base clock 3999 x 16.384 rounds up to 65520, while 4000 gives exactly 65536, one too
// many. The shortest interval is 4 microseconds, giving 80 or 66, and mode 1 applies those same
// minimums to a divider passed directly.
INSTANTIATE_TEST_SUITE_P(
    Table, ScanCases,
    ::testing::Values(ScanCase{"Longest20M", false, 0, 3276, 0, 65520},
                      ScanCase{"TooLong20M", false, 0, 3277, QX_E_INTERVAL, 0},
                      ScanCase{"Shortest", false, 0, 4, 0, 80},
                      ScanCase{"TooShort", false, 0, 3, QX_E_INTERVAL, 0},
                      ScanCase{"Longest16M", true, 0, 3999, 0, 65520},
                      ScanCase{"TooLong16M", true, 0, 4000, QX_E_INTERVAL, 0},
                      ScanCase{"Shortest16M", true, 0, 4, 0, 66},
                      ScanCase{"Divider20M", false, 1, 80, 0, 80},
                      ScanCase{"Divider20MTooSmall", false, 1, 79, QX_E_CLOCK_RATIO, 0},
                      ScanCase{"Divider16M", true, 1, 66, 0, 66},
                      ScanCase{"Divider16MTooSmall", true, 1, 65, QX_E_CLOCK_RATIO, 0},
                      ScanCase{"DividerTooLarge", false, 1, 65536, QX_E_CLOCK_RATIO, 0},
                      ScanCase{"BadMode", false, 2, 100, QX_E_CLOCK_MODE, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
