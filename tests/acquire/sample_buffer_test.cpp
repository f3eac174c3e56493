// Sample memory: the words asked for on a page boundary (as the huge-page advice needs),
// none when nothing or too much is asked, and handed over by a move.
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "quenlix_acquire.h"
#include "support.h"

namespace {

TEST(SampleBuffer, HoldsTheWordsAskedForOnAPageBoundary) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (const size_t words : {size_t{1}, size_t{2049}, (size_t{1} << 20) + 3}) {
    SCOPED_TRACE(words);
    const qxa::SampleBuffer buffer(words);
    ASSERT_NE(buffer.data(), nullptr);
    EXPECT_EQ(buffer.size(), words);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % page, 0u);
    // Every word is there to write.
    buffer.data()[0] = 0x1234;
    buffer.data()[words - 1] = 0xABCD;
    EXPECT_EQ(buffer.data()[0], words == 1 ? 0xABCD : 0x1234);
    EXPECT_EQ(buffer.data()[words - 1], 0xABCD);
  }
}

TEST(SampleBuffer, IsEmptyWhenNothingOrMoreThanTheAddressSpaceIsAsked) {
  // The last two: byte counts that wrap round to 2 and 0 bytes.
  for (const size_t words : {size_t{0}, std::numeric_limits<size_t>::max() / 4,
                             (std::numeric_limits<size_t>::max() / 2) + 2,
                             (std::numeric_limits<size_t>::max() / 2) + 1}) {
    SCOPED_TRACE(words);
    const qxa::SampleBuffer buffer(words);
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.size(), 0u);
  }
  const qxa::SampleBuffer none;
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_EQ(none.size(), 0u);
}

TEST(SampleBuffer, AMoveHandsTheMemoryOver) {
  qxa::SampleBuffer first(100);
  uint16_t* const memory = first.data();
  ASSERT_NE(memory, nullptr);
  memory[99] = 7;
  qxa::SampleBuffer second(std::move(first));
  EXPECT_EQ(second.data(), memory);
  EXPECT_EQ(second.size(), 100u);
  EXPECT_EQ(first.data(), nullptr);  // NOLINT(bugprone-use-after-move): moved from is empty
  EXPECT_EQ(first.size(), 0u);
  qxa::SampleBuffer third(10);  // its own memory is given back for what is moved in
  third = std::move(second);
  EXPECT_EQ(third.data(), memory);
  EXPECT_EQ(third.size(), 100u);
  EXPECT_EQ(third.data()[99], 7);
  EXPECT_EQ(second.data(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(second.size(), 0u);
}

}  // namespace
