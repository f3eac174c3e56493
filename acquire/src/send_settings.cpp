// The settings as the arguments of the library's exports, sent in the console's order.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "quenlix.h"
#include "quenlix_acquire.h"

namespace qxa {

// Turns Settings into the integer arguments of the library's exports, sends them, and can rebuild
// Settings from such arguments. ArgumentsOf fills one ExportArguments, and SendSettings passes its
// values to the exports in a fixed order. Every call goes through Sender, which tells the observer
// before and after and ends the send at the first failure or refusal. Settings that went out
// before that point stay applied. ApplySettings joins both halves without an observer.
const char* SendCallName(SendCall call) {
  constexpr const char* kNames[kSendCallCount] = {
      "Quenlix_Set_Trigger",       "Quenlix_Set_SampCh",   "Quenlix_Set_Clock",
      "Quenlix_Set_ScanSpeed",     "Quenlix_Set_InpMode",  "Quenlix_Set_TransferSize",
      "Quenlix_Set_Memory",        "Quenlix_Set_SampLoop", "Quenlix_Plus_Message",
      "Quenlix_Set_ServiceReq_Pol"};
  // The enum's value is the index, so kNames must keep the order of SendCall. A value outside the
  // table gives an empty name.
  const auto i = static_cast<size_t>(call);
  return i < std::size(kNames) ? kNames[i] : "";
}

namespace {

int32_t EventMask(const Settings& s, int id) {
  // A negative mask asks for the defaults, and board 0 has a different default from the others.
  // SettingsOf compares with this result to recover the -1.
  int32_t mask = s.event_mask >= 0
                     ? s.event_mask
                     : (id == 0 ? QX_EVENT_MASK_DEFAULT_MASTER : QX_EVENT_MASK_DEFAULT_OTHER);
  // Ring runs need the wrap events: the position a board reports is within the ring, and the
  // wraps tell how many laps lie behind it.
  if (s.ring) mask |= QX_EVENT_MASK_WRAP;
  return mask;
}

// Runs the export calls of one step, telling the observer before and after each.
class Sender {
 public:
  // Keeps a reference to the observer, which must live until the last step. The temporary that
  // ApplySettings passes does, as it lasts for the whole SendSettings call.
  Sender(const StepObserver& observer, Failure* failure) : observer_(observer), failure_(failure) {}

  // Calls `call()` as step `which` of `board`; its result `also_ok` counts as success too.
  // False when the send ends here.
  template <typename Call>
  bool Step(SendCall which, int board, Call call, int32_t also_ok = QX_SUCCESS) {
    const char* name = SendCallName(which);
    // A refusal here skips the call and leaves *failure untouched, so a false result does not
    // always come with a failure. An empty observer is not asked.
    if (observer_ && !observer_(StepPhase::kBefore, SendStep{name, board, 0, which})) {
      return false;
    }
    const int32_t code = call();
    const bool ok = code == QX_SUCCESS || code == also_ok;
    // Recorded before the observer hears of the result, so the failure is kept whatever the
    // observer answers.
    if (!ok) *failure_ = Failure{name, board, code, {}};
    if (observer_ && !observer_(StepPhase::kAfter, SendStep{name, board, code, which})) {
      return false;
    }
    return ok;
  }

  // Step `which` once per board of `ids`, with the board's ID.
  template <typename Call>
  bool PerBoard(SendCall which, const std::vector<int>& ids, Call call,
                int32_t also_ok = QX_SUCCESS) {
    // Boards before the failing one have already taken the setting. An empty list makes no call
    // and succeeds.
    for (const int id : ids) {
      if (!Step(
              which, id, [&] { return call(id); }, also_ok))
        return false;
    }
    return true;
  }

 private:
  const StepObserver& observer_;
  Failure* failure_;
};

}  // namespace

ExportArguments ArgumentsOf(const Settings& s) {
  ExportArguments a;
  // The clamp keeps the lookup in the table but corrects nothing: trigger 12 would go out as kind
  // 10. Check is what refuses such values.
  const TriggerKind& kind = kTriggerKinds[std::clamp(s.trigger, 0, 10)];
  a.trg_mode = s.pre_trigger_memory_code != 0 ? 1 : 0;
  a.trg_source = kind.source;
  a.trg_type = kind.type;
  a.level1 = s.level_low;
  a.level2 = s.level_high;
  a.channels = static_cast<int32_t>(s.channels.size());
  std::copy_n(s.channels.begin(), std::min<size_t>(s.channels.size(), 16), a.order);
  a.range = s.range;
  // A divider counts only with an external source, 2 or higher, so one left over from other
  // settings does not affect an internal clock.
  const bool divided = s.clock_source >= 2 && s.external_divider != 0;
  int64_t period = s.period_us;
  if (s.clock_source >= 2 && period == 0 && s.external_clock_hz > 0) {
    // Without a period, one period of the external clock is used, rounded up to whole
    // microseconds: 300 Hz gives 3334. EffectivePeriodSeconds fills in the same value.
    period = static_cast<int64_t>(std::ceil(1e6 / static_cast<double>(s.external_clock_hz)));
  }
  constexpr int32_t kMicroseconds = 2;
  a.clk_source = s.clock_source;
  a.clk_mode = divided ? 1 : 0;
  // One argument carries either the divider or the period, and clk_mode tells which.
  a.time_unit = static_cast<int32_t>(divided ? s.external_divider : period);
  a.clk_period = kMicroseconds;
  a.ext_freq = static_cast<int32_t>(s.external_clock_hz);
  a.scan_mode = 0;  // the scan interval in microseconds
  a.scan_value = s.scan_interval_us;
  a.inp_mode = s.input_mode;
  a.ad_code = s.code;
  a.transfer_code = s.transfer_size_code;
  a.loop = s.ring ? 1 : 0;
  // All 16 IDs are filled whichever boards exist, so SendSettings can index by board ID.
  for (int id = 0; id < 16; ++id) {
    a.memory[id] = s.pre_trigger_memory_code;
    a.event_mask[id] = EventMask(s, id);
  }
  return a;
}

// Not an exact inverse: a period that ArgumentsOf filled in comes back as a given one, an unknown
// trigger pair becomes trigger 0, and differing boards are reduced to the first of `ids`.
Settings SettingsOf(const ExportArguments& a, const std::vector<int>& ids) {
  Settings s;
  s.channels.assign(a.order, a.order + std::clamp(a.channels, 0, 16));
  s.range = a.range;
  s.input_mode = a.inp_mode;
  s.code = a.ad_code;
  const auto kind = std::find_if(
      std::begin(kTriggerKinds), std::end(kTriggerKinds),
      [&](const TriggerKind& k) { return k.source == a.trg_source && k.type == a.trg_type; });
  s.trigger = kind == std::end(kTriggerKinds) ? 0 : static_cast<int>(kind - kTriggerKinds);
  s.level_low = a.level1;
  s.level_high = a.level2;
  // The memory code counts only in trigger mode 1. The mask with 15 keeps the index within the 16
  // entries.
  s.pre_trigger_memory_code = a.trg_mode == 1 && !ids.empty() ? a.memory[ids.front() & 15] : 0;
  s.clock_source = a.clk_source;
  // The clock as sent: a period in its unit (0 s, 1 ms, 2 µs), or an external divider.
  constexpr int64_t kUnitMicroseconds[3] = {1000000, 1000, 1};
  if (a.clk_mode == 1) {
    s.external_divider = a.time_unit;
    s.period_us = 0;
  } else {
    s.external_divider = 0;
    // Widened before the multiplication, since 3000 in seconds is 3,000,000,000 us and would
    // overflow 32 bits.
    s.period_us = int64_t{a.time_unit} * kUnitMicroseconds[std::clamp(a.clk_period, 0, 2)];
  }
  s.external_clock_hz = a.ext_freq;
  if (a.scan_mode == 1) {
    // A divider of the internal base clock: the whole microseconds it counts.
    const int64_t base_hz = a.clk_source == 1 ? 16384000 : 20000000;
    // A value of 200 at 20 MHz gives 10 us; a remainder is dropped.
    s.scan_interval_us = static_cast<int>(int64_t{a.scan_value} * 1000000 / base_hz);
  } else {
    s.scan_interval_us = a.scan_value;
  }
  s.transfer_size_code = a.transfer_code;
  s.ring = a.loop == 1;
  Settings defaults;
  // The ring flag must match first, because EventMask adds the wrap events to ring runs and the
  // default masks would otherwise look like custom ones.
  defaults.ring = s.ring;
  const bool default_masks = std::all_of(ids.begin(), ids.end(), [&](int id) {
    return a.event_mask[id & 15] == EventMask(defaults, id);
  });
  s.event_mask = default_masks || ids.empty() ? -1 : a.event_mask[ids.front() & 15];
  return s;
}

bool SendSettings(const std::vector<int>& ids, ExportArguments* args, const StepObserver& observer,
                  Failure* failure) {
  Sender send(observer, failure);
  ExportArguments& a = *args;
  constexpr int kAll = -1;
  // Calls that address no single board report the board as -1.
  if (a.send_trigger && !send.Step(SendCall::kTrigger, kAll, [&] {
        return Quenlix_Set_Trigger(a.trg_mode, a.trg_source, a.trg_type, a.level1, a.level2,
                                   a.stop);
      })) {
    return false;
  }
  if (!send.PerBoard(
          SendCall::kSampCh, ids,
          [&](int id) { return Quenlix_Set_SampCh(id, a.channels, a.order, a.range); },
          // The scan list went out; the count follows the next trigger.
          QX_E_COUNT_DEFERRED) ||
      !send.Step(SendCall::kClock, kAll,
                 [&] {
                   return Quenlix_Set_Clock(a.clk_source, a.clk_mode, a.time_unit, a.clk_period,
                                            a.ext_freq);
                 }) ||
      !send.Step(SendCall::kScanSpeed, kAll,
                 [&] { return Quenlix_Set_ScanSpeed(a.scan_mode, a.scan_value); }) ||
      !send.PerBoard(SendCall::kInpMode, ids,
                     [&](int id) { return Quenlix_Set_InpMode(id, a.inp_mode, a.ad_code); }) ||
      !send.Step(SendCall::kTransferSize, kAll,
                 [&] { return Quenlix_Set_TransferSize(a.transfer_code); }) ||
      !send.PerBoard(SendCall::kMemory, ids,
                     [&](int id) { return Quenlix_Set_Memory(id, a.memory[id & 15]); }) ||
      !send.Step(SendCall::kSampLoop, kAll, [&] { return Quenlix_Set_SampLoop(a.loop); }) ||
      !send.PerBoard(SendCall::kPlusMessage, ids,
                     [&](int id) { return Quenlix_Plus_Message(id, a.event_mask[id & 15]); })) {
    return false;
  }
  if ((a.event_mask[0] & QX_EVENT_MASK_SERVICE) != 0) {
    return send.Step(SendCall::kServiceReqPol, 0, [] { return Quenlix_Set_ServiceReq_Pol(0, 1); });
  }
  return true;
}

// Does not check the settings. With no observer to refuse a step, false here always means that
// *failure was filled.
bool ApplySettings(const std::vector<int>& ids, const Settings& s, Failure* failure) {
  ExportArguments args = ArgumentsOf(s);
  return SendSettings(ids, &args, {}, failure);
}

}  // namespace qxa
