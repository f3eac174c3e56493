// Finding, opening and closing boards through the exports.
#include <cstring>

#include "qx/platform.h"
#include "support.h"

namespace {

using qxtest::BoardTest;
using qxtest::OpenBoards;

// One device list with the expected result. Cells of the table beyond the listed board numbers
// must read 255.
struct OpenCase {
  const char* name;
  const char* devices;
  int32_t rc;
  int num_board;  // -1: not written
  std::vector<uint16_t> board_no;
};

void PrintTo(const OpenCase& c, std::ostream* os) {
  *os << c.devices;
}

class OpenCases : public BoardTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenCases, ResultAndTable) {
  const OpenCase& c = GetParam();
  Configure(c.devices);
  const auto r = OpenBoards();
  EXPECT_EQ(r.rc, c.rc) << c.devices;
  // 0xBEEF marks a count that the call left alone, which is what each failing row expects.
  EXPECT_EQ(r.num_board, c.num_board < 0 ? 0xBEEF : c.num_board) << c.devices;
  for (size_t i = 0; i < 16; ++i) {
    const uint16_t want = i < c.board_no.size() ? c.board_no[i] : 255;
    EXPECT_EQ(r.board_no[i], want) << c.devices << " cell " << i;
  }
}

// The count covers opened devices, the table only identified boards. With the middle device silent
// the count is 3 but just 0 and 7 are listed, with no gap between them. Device order is kept, not
// sorted, and board 0 is the master that must be present.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenCases,
    ::testing::Values(OpenCase{"NoBoard", "", QX_E_REQUEST, -1, {}},
                      OpenCase{"NoMaster", "sim:3", QX_E_NO_MASTER, -1, {}},
                      OpenCase{"MasterFirst", "sim:0,sim:2", QX_SUCCESS, 2, {0, 2}},
                      OpenCase{"SlotOrderKept", "sim:2,sim:0", QX_SUCCESS, 2, {2, 0}},
                      OpenCase{"Duplicate", "sim:1,sim:0,sim:1", QX_E_DUPLICATE_ID, -1, {}},
                      OpenCase{
                          "SilentMiddle", "sim:0,sim:5/id_fails=1,sim:7", QX_SUCCESS, 3, {0, 7}},
                      // An ID outside 0..15 leaves the board out like an unanswered request.
                      OpenCase{"IdAbove15", "sim:0,sim:40", QX_SUCCESS, 2, {0}}),
    [](const auto& info) { return std::string(info.param.name); });

// After a failed open the other exports must answer that nothing is open, while closing still
// succeeds so that cleanup code can call it unconditionally.
TEST_F(BoardTest, NothingOpenAnswersNotOpen) {
  Configure("");
  ASSERT_EQ(OpenBoards().rc, QX_E_REQUEST);
  int32_t version = 0;
  EXPECT_EQ(Quenlix_Start_Driver(nullptr), QX_E_NOT_OPEN);
  EXPECT_EQ(Quenlix_Stop_Driver(), QX_E_NOT_OPEN);
  EXPECT_EQ(Quenlix_Plus_Message(0, 1), QX_E_NOT_OPEN);
  EXPECT_EQ(Quenlix_Get_LibVer(&version), QX_E_NOT_OPEN);
  EXPECT_EQ(Quenlix_Start_Samp(10), QX_E_NOT_OPEN);
  EXPECT_EQ(Quenlix_Close_Driver(), QX_SUCCESS);
}

TEST_F(BoardTest, BoardIdUsesLow16BitsAndChecksRange) {
  Configure("sim:0,sim:3");
  ASSERT_EQ(OpenBoards().rc, QX_SUCCESS);
  // 65536 + 3 is 0x10003, whose low 16 bits are 3, an open board. 16 fails the range check,
  // whereas 4 passes it but has no board behind it.
  EXPECT_EQ(Quenlix_Plus_Message(65536 + 3, 0), QX_SUCCESS);
  EXPECT_EQ(Quenlix_Plus_Message(16, 0), QX_E_BAD_ID);
  EXPECT_EQ(Quenlix_Plus_Message(4, 0), QX_E_NO_BOARD);
  EXPECT_EQ(Quenlix_Plus_Message(-1, 0), QX_E_BAD_ID);  // 0xFFFF
}

TEST_F(BoardTest, UnansweredBoardKeepsItsHandleBehindTheOthers) {
  Configure("sim:0,sim:5/id_fails=1,sim:7");
  ASSERT_EQ(OpenBoards().rc, QX_SUCCESS);
  // Logs are numbered by device position, not board ID: board 7 is log 2. They are cleared so that
  // only requests from starting are counted.
  QxSim_LogClear(0);
  QxSim_LogClear(1);
  QxSim_LogClear(2);
  // Starting board 7 must reach the third device, not the silent second one.
  EXPECT_EQ(Quenlix_Start_Driver(nullptr), QX_SUCCESS);
  EXPECT_EQ(qxtest::CountRequests(1, qx::protocol::kRequestStart), 0);
  EXPECT_EQ(qxtest::CountRequests(2, qx::protocol::kRequestStart), 1);
}

TEST_F(BoardTest, OpenTwiceKeepsOnlySecondSetOpen) {
  Configure("sim:0,sim:2");
  const auto first = OpenBoards();
  const auto second = OpenBoards();
  EXPECT_EQ(first.rc, QX_SUCCESS);
  EXPECT_EQ(second.rc, QX_SUCCESS);
  EXPECT_EQ(0, std::memcmp(first.board_no, second.board_no, sizeof first.board_no));
  // Two handles and not four: the second open must release the first set before or while it
  // replaces it.
  EXPECT_EQ(qxp::OpenHandleCount(), 2);
}

TEST_F(BoardTest, CloseTwiceIsHarmless) {
  Configure("sim:0");
  ASSERT_EQ(OpenBoards().rc, QX_SUCCESS);
  EXPECT_EQ(Quenlix_Close_Driver(), QX_SUCCESS);
  EXPECT_EQ(Quenlix_Close_Driver(), QX_SUCCESS);
}

TEST_F(BoardTest, FailedDeviceOpenNeverReadsAsMaster) {
  Configure("sim:0,sim:1");
  qxp::SetLastError(0);
  // Only the first device, board 0, fails to open; board 1 still opens. The last error is set to 0
  // beforehand, so a stale code cannot influence the outcome.
  qxp::FailNextDeviceOpens(1);
  const auto r = OpenBoards();
  // The master's device could not be opened: it is not in the table, so no master is open.
  EXPECT_EQ(r.rc, QX_E_NO_MASTER);
}

TEST_F(BoardTest, EnumerationRetriesAreBounded) {
  Configure("sim:0,sim:1");
  // A thousand failures are far more than the retries allowed, so an unbounded loop would show as
  // a very long call.
  qxp::FailNextEnumerations(1000, qxp::kErrorInvalidUserBuffer);
  const auto r = OpenBoards();
  // Drops the failures not yet used up, which would otherwise carry over into later tests.
  qxp::FailNextEnumerations(0, 0);
  // The call returns: every index asked to be retried past the bound and was skipped, so no
  // board could be identified.
  EXPECT_EQ(r.rc, QX_E_NO_MASTER);
}

TEST_F(BoardTest, EnumerationRetrySucceedsOnSameIndex) {
  Configure("sim:0,sim:1");
  qxp::FailNextEnumerations(3, qxp::kErrorInvalidUserBuffer);
  const auto r = OpenBoards();
  EXPECT_EQ(r.rc, QX_SUCCESS);
  // Three failures stay within the bound. Finding both boards shows that the index was tried again
  // and not skipped.
  EXPECT_EQ(r.num_board, 2);
}

TEST_F(BoardTest, NullOutPointersAreRefused) {
  uint16_t num = 0;
  uint16_t ids[16];
  // Each pointer is null in turn with the other valid, so both checks are exercised separately.
  EXPECT_EQ(Quenlix_Open_Driver(nullptr, ids), QX_E_BUFFER_SHORT);
  EXPECT_EQ(Quenlix_Open_Driver(&num, nullptr), QX_E_BUFFER_SHORT);
}

}  // namespace
