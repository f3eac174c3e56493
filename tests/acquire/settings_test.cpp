// What the settings mean on the board (the sampling period they give) and what a failure says.
#include <string>

#include "quenlix_acquire.h"
#include "support.h"

namespace {

using qxa::Settings;

TEST(EffectivePeriod, IsWhatTheBoardsClockCounts) {
  const struct {
    const char* name;
    int channels;
    int clock_source;
    int64_t period_us;
    int64_t ext_freq_hz;
    int ext_divider;
    double seconds;
  } cases[] = {
      {"defaults", 16, 0, 64, 0, 0, 64e-6},
      // Whole microseconds per channel: 3 x 33 us.
      {"int20_per_channel", 3, 0, 100, 0, 0, 99e-6},
      // 16 x 66 counts of 16.384 MHz (4 us a channel, rounded as the board expects).
      {"int16", 16, 1, 64, 0, 0, 16.0 * 66 / 16.384e6},
      {"no_channel", 0, 0, 64, 0, 0, 0},
      {"external_without_frequency", 4, 2, 100, 0, 0, 0},
      {"external_divider", 4, 3, 100, 1000000, 20, 20e-6},
      // 99 us: whole clock periods of 1 us for whole microseconds per channel.
      {"external_period", 3, 2, 100, 1000000, 0, 99e-6},
      // No period: one clock period, at least one count.
      {"external_one_period", 16, 3, 0, 999, 0, 1.0 / 999},
  };
  for (const auto& c : cases) {
    Settings s;
    s.channels = qxa::FirstChannels(c.channels);
    s.clock_source = c.clock_source;
    s.period_us = c.period_us;
    s.external_clock_hz = c.ext_freq_hz;
    s.external_divider = c.ext_divider;
    EXPECT_DOUBLE_EQ(qxa::EffectivePeriodSeconds(s), c.seconds) << c.name;
  }
}

TEST(FailureText, NamesTheCallItsBoardAndItsCode) {
  const std::string lost = Quenlix_ResultText(QX_E_TRANSFER_SIZE);
  const struct {
    qxa::Failure failure;
    std::string text;
  } cases[] = {
      {{"Quenlix_Set_TransferSize", -1, QX_E_TRANSFER_SIZE, {}},
       "Quenlix_Set_TransferSize failed: " + std::to_string(QX_E_TRANSFER_SIZE) + " (" + lost +
           ")"},
      {{"Quenlix_Set_TransferSize", 1, QX_E_TRANSFER_SIZE, "code 14"},
       "Quenlix_Set_TransferSize (board 1) failed: " + std::to_string(QX_E_TRANSFER_SIZE) + " (" +
           lost + "): code 14"},
      // An event's code, as a run's failure gives it.
      {{"Quenlix_Start_Samp", 0, QX_EVENT_LOST, "the cable"},
       "Quenlix_Start_Samp (board 0) returned " + std::to_string(QX_EVENT_LOST) + ": the cable"},
      {{"Quenlix_Open_Driver", 2, 0, "no board"}, "Quenlix_Open_Driver (board 2): no board"},
      // A step of the layer's own: no board and no code shown.
      {{"allocation", 1, 0, "no room for 2 boards"}, "allocation: no room for 2 boards"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.failure.Describe(), c.text);
}

TEST(PeriodNote, SaysThePeriodTheBoardsSampleAtWhenItIsNotTheOneGiven) {
  struct Case {
    int channels;
    int64_t period_us;
    int clock_source;
    const char* note;
  };
  const Case cases[] = {
      {16, 64, 0, ""},
      {16, 100, 0,
       "the boards sample every 96us: 100us rounded down to a multiple of the 16 channels"},
      {3, 1000, 1,
       "the boards sample every 999us: 1000us rounded down to a multiple of the 3 channels"},
      {5, 100, 0, ""},
      {16, 100, 2, ""},  // an external clock's period is its own
  };
  for (const Case& c : cases) {
    Settings s;
    s.channels = qxa::FirstChannels(c.channels);
    s.period_us = c.period_us;
    s.clock_source = c.clock_source;
    s.external_clock_hz = c.clock_source >= 2 ? 1000000 : 0;
    EXPECT_EQ(qxa::PeriodNote(s), c.note) << c.channels << " " << c.period_us;
  }
}

}  // namespace
