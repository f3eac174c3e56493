// The table's names: the options it gives each setting and the value names (and earlier
// names) it takes.
#include <string>
#include <vector>

#include "quenlix_acquire.h"
#include "support.h"

namespace {

// Each row looks up one setting name and expects the command-line option it maps to. Two names may
// share an option: pre_trigger_memory_code and pre_memory both give --pre-memory, so the mapping
// cannot be inverted to a single name. EXPECT_STREQ compares characters, not addresses, and
// reports a null result as a failure.
TEST(CheckTest, OptionNames) {
  // Keys, and the Python keywords they replaced.
  const std::pair<const char*, const char*> names[] = {{"level_low", "--level-low"},
                                                       {"input_mode", "--input"},
                                                       {"code", "--code"},
                                                       {"pre_trigger_memory_code", "--pre-memory"},
                                                       {"pre_memory", "--pre-memory"},
                                                       {"ring", "--ring"},
                                                       {"scan_interval_us", "--scan-interval"},
                                                       {"scan_interval", "--scan-interval"},
                                                       {"clock_source", "--clock"},
                                                       {"clock", "--clock"},
                                                       {"transfer_size_code", "--transfer-size"},
                                                       {"transfer_size", "--transfer-size"}};
  for (const auto& [setting, option] : names) EXPECT_STREQ(qxa::OptionName(setting), option);
  // A name without an option gives a null pointer, so callers must check the result before using
  // it as text.
  EXPECT_EQ(qxa::OptionName("ad_code"), nullptr);
}

// Names and decimal indexes go through the same parsers, and several spellings may lead to one
// index.
TEST(ParseTest, NamesAndNumbers) {
  EXPECT_EQ(qxa::TriggerIndex("out-range"), 5);
  EXPECT_EQ(qxa::TriggerIndex("ext-fall"), 10);
  EXPECT_EQ(qxa::TriggerIndex("10"), 10);
  EXPECT_EQ(qxa::TriggerIndex("0"), 0);
  // 10 is the highest trigger index taken. A number past it and an unknown word both give -1, so
  // callers have one value to test.
  EXPECT_EQ(qxa::TriggerIndex("11"), -1);
  EXPECT_EQ(qxa::TriggerIndex("sideways"), -1);
  EXPECT_EQ(qxa::ClockIndex("int20"), 0);
  EXPECT_EQ(qxa::ClockIndex("ext-rise"), 3);
  EXPECT_EQ(qxa::ClockIndex("int10"), -1);
  EXPECT_EQ(qxa::InputIndex("diff"), 1);
  // The short and long spellings must keep giving the same index.
  EXPECT_EQ(qxa::InputIndex("differential"), 1);
  EXPECT_EQ(qxa::InputIndex("single_ended"), 0);
  EXPECT_EQ(qxa::CodeIndex("twos_complement"), 1);
  EXPECT_EQ(qxa::CodeIndex("binary"), 0);
  EXPECT_EQ(qxa::InputIndex("both"), -1);
  EXPECT_EQ(qxa::CodeIndex("twos"), 1);
  EXPECT_EQ(qxa::CodeIndex("gray"), -1);
}

}  // namespace
