// The sampling clock (source byte and 32-bit divider) and the scan clock (16-bit divider).
#include "clock_requests.h"

#include "config_requests.h"
#include "quenlix.h"
#include "transport.h"

namespace qx {

namespace {

// These masks are ORed into SettingsDone beside 0x80, 0x03, 0x04 and 0x40 from the configuration
// requests. No two overlap and together they fill 0xFF, so that byte has no bit left for another
// setting.
constexpr uint32_t kDoneClock = 0x30;
constexpr uint32_t kDoneScanClock = 0x08;
constexpr uint64_t kMinMicrosPerChannel = 4;
constexpr uint64_t kMax20MHzPeriod = 214748364;   // µs; x 20 still fits 32 bits
constexpr uint64_t kMax16MHzPeriod = 262143999;   // µs; x 16.384 still fits 32 bits
constexpr uint32_t kMax20MHzScanInterval = 3276;  // µs; x 20 still fits 16 bits

// Indexes the table without a check, so the caller must refuse codes above 5 first, as
// SetClockOnBoard does.
uint8_t MasterClockSource(uint32_t source) {
  using namespace protocol;
  static const uint8_t kSources[] = {0,
                                     kClockBase16M,
                                     kClockExternal,
                                     kClockExternal | kClockRisingEdge,
                                     kClockExternal | kClockBase16M,
                                     kClockExternal | kClockBase16M | kClockRisingEdge};
  return kSources[source];
}

// The divider for a period given as a time on a master; 0 and the divider, or an error.
int32_t PeriodDivider(Slot slot, const ClockSettings& c, uint32_t* divider) {
  static const uint64_t kUnitMicros[] = {1000000, 1000, 1};
  if (c.unit > 2) return QX_E_CLOCK_PERIOD;
  // Widening before the multiplication keeps the product exact: the largest value in seconds gives
  // about 4.3e15 µs, far beyond 32 bits.
  const uint64_t period = static_cast<uint64_t>(c.value) * kUnitMicros[c.unit];
  const auto channels = static_cast<uint64_t>(Board.ChannelCount[slot]);
  // The count cannot be zero here, since open sets it to 1 and Quenlix_Set_SampCh accepts nothing
  // lower. The division drops the remainder, so the period becomes a whole number of µs per
  // channel: 1 ms over 3 channels gives 333 µs each and 999 µs in all.
  const uint64_t per_channel = period / channels;
  if (per_channel < kMinMicrosPerChannel) return QX_E_INTERVAL;
  const uint64_t rounded = channels * per_channel;
  switch (c.source) {
    case 0:
      if (rounded > kMax20MHzPeriod) return QX_E_CLOCK_PERIOD;
      *divider = static_cast<uint32_t>(protocol::Counts20M(rounded));
      return QX_SUCCESS;
    case 1:
      // The limit is tested on the time, before the conversion. Converting one channel's share and
      // then multiplying keeps the divider an exact multiple of the channel count, which
      // converting the whole period by 16.384 would not ensure.
      if (rounded > kMax16MHzPeriod) return QX_E_CLOCK_PERIOD;
      *divider = static_cast<uint32_t>(channels * protocol::Counts16M(per_channel));
      return QX_SUCCESS;
    default: {
      if (c.external_hz <= 0) return QX_E_CLOCK_PERIOD;
      const uint64_t counts = protocol::ExternalCounts(rounded, c.external_hz);
      // A divider that does not fit 32 bits would be sent cut: refuse the period instead.
      if (counts > UINT32_MAX) return QX_E_CLOCK_PERIOD;
      *divider = static_cast<uint32_t>(counts);
      return QX_SUCCESS;
    }
  }
}

}  // namespace

int32_t SetClockOnBoard(int32_t id, const ClockSettings& c) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(id, &slot, true); rc != QX_SUCCESS) return rc;
  const bool slave = IsSlave(slot);
  if (slave) {
    // A slave always runs on the external clock. Only the 16M base bit is taken from the request,
    // for the same three source codes that carry it on a master.
    const bool base16 = c.source == 1 || c.source == 4 || c.source == 5;
    Board.ClockSource[slot] =
        protocol::kClockExternal | (base16 ? protocol::kClockBase16M : uint8_t{0});
  } else {
    if (c.source > 5) return QX_E_CLOCK_SOURCE;
    Board.ClockSource[slot] = MasterClockSource(c.source);
  }
  // A slave sends divider 1 in either mode, and its value and unit are not examined. An unknown
  // mode is still refused.
  uint32_t divider = 1;
  if (c.mode == 0) {
    if (!slave) {
      if (const int32_t rc = PeriodDivider(slot, c, &divider); rc != QX_SUCCESS) return rc;
    }
  } else if (c.mode == 1) {
    if (!slave) {
      divider = c.value;
      const uint64_t total = static_cast<uint64_t>(Board.ChannelCount[slot]) * c.value;
      const uint8_t source = Board.ClockSource[slot];
      // The minimum applies to the whole scan, not to one channel. On the 20 MHz base 80 counts
      // are 4 µs, so with 4 channels a divider of 20 passes and 19 (76 counts) is refused.
      // External sources have no minimum, and neither does a board whose run control byte is
      // exactly kRunTriggerMode2, so the trigger mode should be set before the clock.
      const uint64_t minimum = source == 0 ? 80 : source == protocol::kClockBase16M ? 66 : 0;
      if (total < minimum && Board.RunControl[slot] != protocol::kRunTriggerMode2) {
        return QX_E_CLOCK_RATIO;
      }
    }
  } else {
    return QX_E_CLOCK_MODE;
  }
  Board.SampleDivider[slot] = divider;
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  // The divider travels low byte first, whatever the host's byte order: 20000 (0x4E20) is sent as
  // 20 4E 00 00.
  for (int i = 0; i < 4; ++i) page[i] = static_cast<uint8_t>(divider >> (8 * i));
  if (!VendorOut(Board.DeviceHandle[slot], protocol::kRequestClock, Board.ClockSource[slot], 0, 4,
                 page.data())) {
    return QX_E_REQUEST;
  }
  // Marked only after the request went through, so a failed one does not count as a setting made.
  Board.SettingsDone[slot] |= kDoneClock;
  return QX_SUCCESS;
}

int32_t SetScanSpeedOnBoard(int32_t id, int32_t mode, int32_t value) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(id, &slot, true); rc != QX_SUCCESS) return rc;
  if (mode != 0 && mode != 1) return QX_E_CLOCK_MODE;
  // The time base comes from the source stored by the last clock request, so the clock has to be
  // set first. Changing it later does not recompute a scan divider already sent.
  const bool base16 = (Board.ClockSource[slot] & protocol::kClockBase16M) != 0;
  uint32_t divider = 0;
  if (mode == 0) {
    // This also turns away negative values, which the unsigned cast below would make huge.
    if (value < 4) return QX_E_INTERVAL;
    const auto micros = static_cast<uint64_t>(value);
    if (!base16 && micros > kMax20MHzScanInterval) return QX_E_INTERVAL;
    const uint64_t counts = base16 ? protocol::Counts16M(micros) : protocol::Counts20M(micros);
    // This is the effective upper limit on the 16M base: 4000 µs x 16.384 is 65536, one more than
    // 16 bits hold.
    if (counts > 0xFFFF) return QX_E_INTERVAL;
    divider = static_cast<uint32_t>(counts);
  } else {
    if (value < (base16 ? 66 : 80) || value > 0xFFFF) return QX_E_CLOCK_RATIO;
    divider = static_cast<uint32_t>(value);
  }
  // Both branches have limited the divider to 0xFFFF, so the cast loses nothing.
  Board.ScanDivider[slot] = static_cast<uint16_t>(divider);
  RequestPage page;
  if (!page) return QX_E_NO_MEMORY;
  qxp::Sleep(1);
  if (!VendorOut(Board.DeviceHandle[slot], protocol::kRequestScanClock, Board.ScanDivider[slot], 0,
                 0, page.data())) {
    return QX_E_REQUEST;
  }
  Board.SettingsDone[slot] |= kDoneScanClock;
  return QX_SUCCESS;
}

}  // namespace qx

using namespace qx;

// The casts turn negative arguments into large unsigned numbers, so the upper-bound checks on
// source and unit catch them too.
extern "C" QUENLIX_API int32_t Quenlix_Set_Clock(int32_t clk_source, int32_t set_mode,
                                                 int32_t time_unit, int32_t clk_period,
                                                 int32_t exclk_freq) {
  if (Board.BoardCount == 0) return QX_E_NOT_OPEN;
  // time_unit carries the number and clk_period its unit code, whatever the names suggest.
  const ClockSettings c{static_cast<uint32_t>(clk_source), static_cast<uint32_t>(set_mode),
                        static_cast<uint32_t>(time_unit), static_cast<uint32_t>(clk_period),
                        exclk_freq};
  return ForEveryBoard([&c](int32_t id) { return SetClockOnBoard(id, c); });
}

extern "C" QUENLIX_API int32_t Quenlix_Set_ScanSpeed(int32_t ScanClockMode,
                                                     int32_t Scanclockvalue) {
  if (Board.BoardCount == 0) return QX_E_NOT_OPEN;
  return ForEveryBoard(
      [=](int32_t id) { return SetScanSpeedOnBoard(id, ScanClockMode, Scanclockvalue); });
}
