// The read-outs against host buffers the test fills itself.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "board_table.h"
#include "qx/platform.h"
#include "support.h"

namespace {

using qx::Board;

// One started board whose buffers hold known scans: word = scan * channels + k.
class ReadoutTest : public qxtest::BoardTest {
 protected:
  void SetUp() override { OpenAndStart("sim:0"); }
  // The test's buffers go first, while the board is still open, and the base class then closes the
  // driver.
  void TearDown() override {
    ReleaseBuffers();
    BoardTest::TearDown();
  }

  // Plants a buffer of `scans` scans but reports only `received` of them as transferred. With 2
  // channels, 2000 scans and 1000 received, the buffer has 4000 words and TransferredWords is
  // 2000, so a test can ask for scans that exist in memory but have not arrived.
  void FillData(int channels, uint32_t scans, uint32_t received) {
    ReleaseBuffers();
    Board.ChannelCount[0] = channels;
    Board.DataWords[0] = Board.DataAllocWords[0] = channels * scans;
    Board.DataBuffer[0] = static_cast<uint16_t*>(qxp::AllocPages(channels * scans * 2));
    for (uint32_t i = 0; i < channels * scans; ++i)
      Board.DataBuffer[0][i] = static_cast<uint16_t>(i);
    Board.TransferredWords[0] = channels * received;
  }

  // A pre-trigger image of `image_scans` scans; word = scan * channels + k.
  void FillImage(int channels, uint32_t image_scans, uint32_t held, bool wrapped) {
    ReleaseBuffers();
    Board.ChannelCount[0] = channels;
    Board.RunControl[0] |= 0x10;
    const uint32_t words = channels * image_scans;
    Board.MemoryWords[0] = Board.MemoryAllocWords[0] = words;
    Board.MemoryImage[0] = static_cast<uint16_t*>(qxp::AllocPages(words * 2));
    for (uint32_t i = 0; i < words; ++i) Board.MemoryImage[0][i] = static_cast<uint16_t>(i);
    Board.PreTriggerScans[0] = held;
    Board.PreTriggerWords[0] = held * channels;
    Board.StatusCache[0][1] = wrapped ? 0x10 : 0;
  }

  // A wrapped image of `words` words, word i = i, that the board last wrote up to word
  // `position` (its write position, any word).
  void FillWrappedImage(int channels, uint32_t words, uint32_t position) {
    ReleaseBuffers();
    Board.ChannelCount[0] = channels;
    Board.RunControl[0] |= 0x10;
    Board.StatusCache[0][1] = 0x10;
    Board.MemoryWords[0] = Board.MemoryAllocWords[0] = words;
    Board.MemoryImage[0] = static_cast<uint16_t*>(qxp::AllocPages(words * 2));
    for (uint32_t i = 0; i < words; ++i) Board.MemoryImage[0][i] = static_cast<uint16_t>(i);
    Board.PreTriggerScans[0] = position / channels;
    Board.PreTriggerWords[0] = position;
  }

  // Runs before every fill and again at teardown. Clearing the pointers after freeing them makes a
  // repeated call harmless, and clearing the mode bit lets FillData start outside pre-trigger
  // mode.
  void ReleaseBuffers() {
    if (Board.DataBuffer[0] != nullptr) qxp::FreePages(Board.DataBuffer[0]);
    if (Board.MemoryImage[0] != nullptr) qxp::FreePages(Board.MemoryImage[0]);
    Board.DataBuffer[0] = nullptr;
    Board.MemoryImage[0] = nullptr;
    Board.DataAllocWords[0] = Board.MemoryAllocWords[0] = 0;
    Board.RunControl[0] &= ~0x10;
  }

  // Scan numbers of a copied range of 2-channel scans, -1 for a zero-filled scan.
  static std::vector<int> Scans(const std::vector<int16_t>& dest, int channels) {
    std::vector<int> scans;
    for (size_t i = 0; i < dest.size(); i += channels) {
      // Scan 0 of two channels holds the words 0 and 1, so both words are tested to tell it from a
      // zero-filled scan. This needs at least two channels and whole scans in dest.
      scans.push_back(dest[i] == 0 && dest[i + 1] == 0 ? -1 : dest[i] / channels);
    }
    return scans;
  }

  // Half-open, and empty when both ends are equal, which is how a table row says it has no second
  // stretch.
  static std::vector<int> Range(int from, int to) {
    std::vector<int> r;
    for (int s = from; s < to; ++s) r.push_back(s);
    return r;
  }
};

TEST_F(ReadoutTest, DllDataChecksTheScansReceived) {
  FillData(2, 2000, 1000);
  std::vector<int16_t> dest(22, 0x55);
  // 990 + 10 is exactly the 1000 scans received. The first word is 990 * 2 = 1980, and 10 scans of
  // 2 channels fill exactly 40 bytes.
  EXPECT_EQ(Quenlix_Read_DllData(0, 10, 990, dest.data(), 40), QX_SUCCESS);
  EXPECT_EQ(dest[0], 1980);
  EXPECT_EQ(dest[19], 1999);
  EXPECT_EQ(dest[20], 0x55);  // beyond destBytes: untouched
  std::fill(dest.begin(), dest.end(), 0x55);
  // Scan 1001 is in the buffer but has not been received, so the read is refused and dest keeps
  // its old content.
  EXPECT_EQ(Quenlix_Read_DllData(0, 11, 990, dest.data(), 44), QX_E_NOT_ACQUIRED);
  EXPECT_EQ(dest[0], 0x55);
  EXPECT_EQ(Quenlix_Read_DllData(0, 10, 990, dest.data(), 39), QX_E_BUFFER_SHORT);
  // Asking for no scans succeeds, yet still clears all 44 bytes of dest.
  EXPECT_EQ(Quenlix_Read_DllData(0, 0, 0, dest.data(), 44), QX_SUCCESS);
  EXPECT_EQ(dest[21], 0);  // only zero-filled
}

// A negative destBytes is refused before dest is touched, by every read (it once zero-filled
// about 4 GiB past dest).
TEST_F(ReadoutTest, NegativeDestBytesIsRefusedBeforeDestIsTouched) {
  FillData(2, 100, 100);
  std::vector<int16_t> dest(8, 0x55);
  for (const int32_t bytes : {-1, -2, INT32_MIN}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(Quenlix_Read_DllData(0, 0, 0, dest.data(), bytes), QX_E_BUFFER_SHORT);
  }
  FillImage(2, 1000, 500, true);
  for (const int32_t bytes : {-1, -2, INT32_MIN}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(Quenlix_Read_PriTrig_Buff(0, 0, dest.data(), bytes), QX_E_NOT_HELD);
    EXPECT_EQ(Quenlix_Read_DirectRam(0, 0, 0, dest.data(), bytes), QX_E_NOT_HELD);
  }
  EXPECT_EQ(dest, std::vector<int16_t>(8, 0x55));
}

TEST_F(ReadoutTest, DllDataLargerDestKeepsItsTailZero) {
  FillData(2, 100, 100);
  std::vector<int16_t> dest(50, 0x55);
  // Scan 10 starts at word 20. Five scans fill 10 words, and the other 40 words that destBytes
  // covers are zeroed.
  EXPECT_EQ(Quenlix_Read_DllData(0, 5, 10, dest.data(), 100), QX_SUCCESS);
  EXPECT_EQ(dest[0], 20);
  EXPECT_EQ(dest[10], 0);
  EXPECT_EQ(dest[49], 0);
}

TEST_F(ReadoutTest, RingModeNeverReadsPastTheBuffer) {
  FillData(2, 100, 10);
  // In ring mode the received count no longer limits a read, only the buffer's 100 scans do: 50 +
  // 50 fits, 50 + 51 does not.
  Board.SampleLoop = 1;
  std::vector<int16_t> dest(400);
  EXPECT_EQ(Quenlix_Read_DllData(0, 50, 50, dest.data(), 800), QX_SUCCESS);  // no check vs 10
  EXPECT_EQ(Quenlix_Read_DllData(0, 51, 50, dest.data(), 800), QX_E_NOT_ACQUIRED);
  // Board is global and outlives the fixture, so the flag is put back by hand.
  Board.SampleLoop = 0;
}

TEST_F(ReadoutTest, NoBufferYetIsRefused) {
  ReleaseBuffers();
  Board.TransferredWords[0] = 0;
  // Ring mode takes the received count out of play, so the refusal has to come from the missing
  // buffer.
  Board.SampleLoop = 1;
  int16_t dest[8];
  EXPECT_EQ(Quenlix_Read_DllData(0, 1, 0, dest, sizeof dest), QX_E_NOT_ACQUIRED);
  Board.SampleLoop = 0;
  // With the mode bit set, the two reads get past the mode check and meet the missing image. Even
  // a request for 0 scans is refused.
  Board.RunControl[0] |= 0x10;
  EXPECT_EQ(Quenlix_Read_PriTrig_Buff(0, 1, dest, sizeof dest), QX_E_NOT_HELD);
  EXPECT_EQ(Quenlix_Read_DirectRam(0, 0, 0, dest, sizeof dest), QX_E_NOT_HELD);
}

struct PriTrigCase {
  const char* name;
  uint32_t held;
  bool wrapped;
  // On success this is the number of scans delivered, not QX_SUCCESS.
  int32_t rc;
  // The scans delivered, oldest first: [first_from, first_to) then [then_from, then_to); the
  // rest of the 100 scans stays zero.
  int first_from, first_to, then_from, then_to;
};

// GoogleTest calls this to show a failing parameter by its name instead of as raw bytes.
void PrintTo(const PriTrigCase& c, std::ostream* os) {
  *os << c.name;
}

class PriTrigCases : public ReadoutTest, public ::testing::WithParamInterface<PriTrigCase> {};

TEST_P(PriTrigCases, HundredScans) {
  const PriTrigCase& c = GetParam();
  FillImage(2, 1000, c.held, c.wrapped);
  std::vector<int16_t> dest(200, 0x55);
  EXPECT_EQ(Quenlix_Read_PriTrig_Buff(0, 100, dest.data(), 400), c.rc);
  std::vector<int> want = Range(c.first_from, c.first_to);
  for (int s : Range(c.then_from, c.then_to)) want.push_back(s);
  // Pads with -1, the mark Scans gives a zero-filled scan: M40Unwrapped expects 40 scans and then
  // 60 of these.
  want.resize(100, -1);
  EXPECT_EQ(Scans(dest, 2), want);
}

// In M40Wrapped the newest 40 scans lie at 0 to 39, so the other 60 of the 100 come from the
// image's end, 940 to 999, and are delivered first.
INSTANTIATE_TEST_SUITE_P(Table, PriTrigCases,
                         ::testing::Values(PriTrigCase{"M500", 500, false, 100, 400, 500, 0, 0},
                                           PriTrigCase{"M40Unwrapped", 40, false, 40, 0, 40, 0, 0},
                                           PriTrigCase{"M40Wrapped", 40, true, 100, 940, 1000, 0,
                                                       40}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadoutTest, PreTriggerReadsNeedPreTriggerModeAndRoom) {
  FillImage(2, 1000, 500, false);
  std::vector<int16_t> dest(200, 0x55);
  // 100 scans of 2 channels need 400 bytes. A short dest gives QX_E_NOT_HELD here, where
  // Quenlix_Read_DllData gives QX_E_BUFFER_SHORT.
  EXPECT_EQ(Quenlix_Read_PriTrig_Buff(0, 100, dest.data(), 399), QX_E_NOT_HELD);
  EXPECT_EQ(Quenlix_Read_DirectRam(0, 100, 0, dest.data(), 399), QX_E_NOT_HELD);
  EXPECT_EQ(dest[0], 0x55);
  Board.RunControl[0] &= ~0x10;
  EXPECT_EQ(Quenlix_Read_PriTrig_Buff(0, 100, dest.data(), 400), QX_E_TRIGGER_MODE);
  EXPECT_EQ(Quenlix_Read_DirectRam(0, 100, 0, dest.data(), 400), QX_E_TRIGGER_MODE);
}

TEST_F(ReadoutTest, DirectRamWrappedReturnsTheWholeMemoryOldestFirst) {
  FillImage(2, 1000, 300, true);
  std::vector<int16_t> dest(2000);
  EXPECT_EQ(Quenlix_Read_DirectRam(0, 1000, 0, dest.data(), 4000), QX_SUCCESS);
  std::vector<int> want = Range(300, 1000);
  for (int s = 0; s < 300; ++s) want.push_back(s);
  EXPECT_EQ(Scans(dest, 2), want);
}

TEST_F(ReadoutTest, DirectRamUnwrappedChecksTheHeldScans) {
  FillImage(2, 1000, 300, false);
  std::vector<int16_t> dest(200, 0x55);
  EXPECT_EQ(Quenlix_Read_DirectRam(0, 100, 50, dest.data(), 400), QX_SUCCESS);
  EXPECT_EQ(Scans(dest, 2), Range(50, 150));
  // One scan more than the 300 held.
  EXPECT_EQ(Quenlix_Read_DirectRam(0, 301, 0, dest.data(), 400), QX_E_NOT_HELD);
  std::fill(dest.begin(), dest.end(), 0x55);
  // A start past the image is refused before dest is touched.
  EXPECT_EQ(Quenlix_Read_DirectRam(0, 100, 1000, dest.data(), 400), QX_E_NOT_HELD);
  EXPECT_EQ(dest[0], 0x55);
  // The copy stops at the image end; the rest stays zero.
  EXPECT_EQ(Quenlix_Read_DirectRam(0, 100, 950, dest.data(), 400), QX_SUCCESS);
  // The start is measured against the image's 1000 scans, not the 300 held, so a read from 950
  // succeeds and delivers 50 scans.
  std::vector<int> want = Range(950, 1000);
  want.resize(100, -1);
  EXPECT_EQ(Scans(dest, 2), want);
}

// A wrapped memory whose size is no multiple of the scan: the history is the whole scans that
// end at the write position, and the words older than those are never handed out.
struct WrappedCase {
  const char* name;
  int channels;
  uint32_t words;
  uint32_t position;
  int32_t count;
  int32_t start;  // Quenlix_Read_DirectRam's
};

void PrintTo(const WrappedCase& c, std::ostream* os) {
  *os << c.name;
}

class WrappedReadouts : public ReadoutTest, public ::testing::WithParamInterface<WrappedCase> {};

TEST_P(WrappedReadouts, EveryWordComesFromItsScan) {
  const WrappedCase& c = GetParam();
  FillWrappedImage(c.channels, c.words, c.position);
  const int64_t ch = c.channels;
  const int64_t held = c.words / ch;
  // Word k of the held history, oldest first: the newest scan ends at the write position.
  auto history = [&](int64_t k) {
    return static_cast<int16_t>((c.position - held * ch + k + 2 * int64_t{c.words}) % c.words);
  };
  const auto bytes = static_cast<int32_t>(c.count * ch * 2);

  std::vector<int16_t> dest(c.count * ch, 0x55);
  const int64_t delivered = std::min<int64_t>(c.count, held);
  EXPECT_EQ(Quenlix_Read_PriTrig_Buff(0, c.count, dest.data(), bytes), delivered);
  std::vector<int16_t> want(c.count * ch, 0);
  for (int64_t k = 0; k < delivered * ch; ++k) want[k] = history((held - delivered) * ch + k);
  EXPECT_EQ(dest, want);

  std::fill(dest.begin(), dest.end(), 0x55);
  if (c.count > held) {
    EXPECT_EQ(Quenlix_Read_DirectRam(0, c.count, c.start, dest.data(), bytes), QX_E_NOT_HELD);
    EXPECT_EQ(dest, std::vector<int16_t>(c.count * ch, 0x55));
  } else {
    EXPECT_EQ(Quenlix_Read_DirectRam(0, c.count, c.start, dest.data(), bytes), QX_SUCCESS);
    // On from scan start to the newest, then again from the oldest.
    for (int64_t k = 0; k < c.count * ch; ++k) want[k] = history((c.start * ch + k) % (held * ch));
    EXPECT_EQ(dest, want);
  }
  // Only whole scans are held: a start at the part scan before the oldest is refused.
  EXPECT_EQ(Quenlix_Read_DirectRam(0, 1, static_cast<int32_t>(held), dest.data(), bytes),
            QX_E_NOT_HELD);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WrappedReadouts,
    ::testing::Values(
        // 1024 words: 204 scans of 5 and 4 words over; 341 scans of 3 and 1 word over.
        WrappedCase{"FiveChannelsAllHeld", 5, 1024, 451, 204, 0},
        WrappedCase{"FiveChannelsFromAScanOn", 5, 1024, 451, 204, 37},
        WrappedCase{"FiveChannelsFewNewest", 5, 1024, 451, 10, 200},
        WrappedCase{"FiveChannelsMoreThanHeld", 5, 1024, 451, 300, 0},
        WrappedCase{"FiveChannelsNewestAcrossTheEnd", 5, 1024, 3, 2, 203},
        WrappedCase{"FiveChannelsEndingAtTheImageEnd", 5, 1024, 0, 204, 1},
        WrappedCase{"ThreeChannelsAllHeld", 3, 1024, 500, 341, 0},
        WrappedCase{"ThreeChannelsFromAScanOn", 3, 1024, 500, 341, 100},
        WrappedCase{"ThreeChannelsMoreThanHeld", 3, 1024, 1022, 400, 0},
        // A channel count that divides the memory: the write position is a scan boundary.
        WrappedCase{"TwoChannels", 2, 1024, 600, 512, 212}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
