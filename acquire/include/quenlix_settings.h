// The settings of an acquisition, once for every front end: their table (kSettingRows: each
// setting's one name, its field, option, values, limits and help), what may be sent (Check),
// how text is read into them (ParseSetting and the Parse functions), and how they become the
// arguments of the library's exports, sent in the console's order (ArgumentsOf, SendSettings),
// and back (SettingsOf).
// quenlix-acq, the Python package and the console all go through here, so a rule or a step is
// written once.
//
// A setting has one name (SettingRow::key): the key of the files' JSON `settings`, the Python
// package's keyword and the name a Problem carries. OptionName gives quenlix-acq's option.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "qx/protocol.h"

namespace qxa {

struct Failure;

// The eleven trigger kinds: name, trigger source and type as the library takes them.
struct TriggerKind {
  const char* name;  // the option's and Python's name ("level+")
  int source;        // trg_source of Quenlix_Set_Trigger
  int type;          // trg_type of Quenlix_Set_Trigger
};
// The kinds by their index, the trigger setting's code.
inline constexpr TriggerKind kTriggerKinds[11] = {
    {"soft", 0, 0},  {"level+", 1, 3},    {"level-", 1, 2},   {"rise", 1, 1},
    {"fall", 1, 0},  {"out-range", 1, 4}, {"in-range", 1, 5}, {"dual+", 1, 7},
    {"dual-", 1, 6}, {"ext-rise", 2, 1},  {"ext-fall", 2, 0}};

// Full scale of one sign of each range code, in volts: the boards' own range table.
inline constexpr const double (&kRangeVolts)[4] = qx::protocol::kRangeVolts;

// Names of the clock sources, input modes and output codes, by their code; the input modes'
// and codes' earlier names, still read (and what a raw description of format 1 holds).
inline constexpr const char* kClockNames[4] = {"int20", "int16", "ext-fall", "ext-rise"};
inline constexpr const char* kInputModeNames[2] = {"single_ended", "differential"};
inline constexpr const char* kAdCodeNames[2] = {"straight_binary", "twos_complement"};
inline constexpr const char* kOldInputModeNames[2] = {"single", "diff"};
inline constexpr const char* kOldAdCodeNames[2] = {"binary", "twos"};

// Words of pre-trigger memory per memory code step.
inline constexpr int64_t kMemoryStepWords = qx::protocol::kMemoryStepWords;

// The longest sampling period each internal clock counts, in microseconds (20 and 16.384
// counts a microsecond must fit 32 bits), and the scan interval's limits.
inline constexpr int64_t kLongestPeriodUs[2] = {214748364, 262143999};
inline constexpr int kShortestScanIntervalUs = 4;
inline constexpr int kLongestScanIntervalUs = 3276;

// What is sent to the boards. The defaults are the console's: 16 channels in order, ±10.24 V,
// single-ended, straight binary, software trigger with levels 100 and 155, no pre-trigger
// memory, internal 20 MHz clock, 64 µs, scan interval 4 µs, transfer size 13, single run.
struct Settings {
  std::vector<int> channels{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};  // scan order
  int range = 0;        // index into kRangeVolts
  int input_mode = 0;   // 0 single-ended, 1 differential
  int code = 0;         // 0 straight binary, 1 two's complement
  int trigger = 0;      // index into kTriggerKinds
  int level_low = 100;  // trigger levels, 0..255
  // The upper trigger level, above level_low.
  int level_high = 155;
  int pre_trigger_memory_code =
      0;  // pre-trigger memory x kMemoryStepWords; nonzero: pre-trigger mode
  int64_t pre_trigger_scans = 0;  // history kept before the trigger row; 0: what the memory holds
  int clock_source = 0;    // 0 internal 20 MHz, 1 internal 16.384 MHz, 2 external falling, 3 rising
  int64_t period_us = 64;  // sampling period; with an external clock 0 means one clock period
  int64_t external_clock_hz = 0;  // external clock frequency
  int64_t external_divider = 0;   // nonzero: external clock divided by this instead of a period
  // The time between the channels of a scan, and the transfer blocks' size code (2^code
  // scans).
  int scan_interval_us = 4;
  int transfer_size_code = 13;
  int event_mask = -1;  // -1: QX_EVENT_MASK_DEFAULT_MASTER on board 0, _OTHER on the others
  bool ring = false;    // ring (loop) sampling; wrap events are then always asked for

  // Forms given in the user's units, worked into the fields above by Settle (which clears
  // them): trigger levels in volts (NaN: none), the pre-trigger history as a time in
  // microseconds (0: none).
  double level_low_volts = std::numeric_limits<double>::quiet_NaN();
  double level_high_volts = std::numeric_limits<double>::quiet_NaN();
  int64_t pre_trigger_us = 0;
};

// The input range in volts (full scale of one sign) of a range code; 0 for a code out of 0-3.
// The scaling of codes to volts is ScalingOf (quenlix_run.h).
double RangeVolts(int range);

// The sampling period in seconds that the settings give the board.
double EffectivePeriodSeconds(const Settings& s);

// What a front end tells the user when the boards sample at another period than the one given
// (the internal clocks count whole microseconds a channel, so the period is rounded down to a
// multiple of the channel count): "the boards sample every 96us: 100us rounded down to a
// multiple of the 16 channels"; empty when they sample at the period given or the clock is
// external.
std::string PeriodNote(const Settings& s);

// ---- The table of settings.

// How a setting's value is given as text, and what the files' JSON holds.
enum class SettingKind {
  kChannels,  // a scan list "0-3,8"; the JSON a list of channel numbers
  kRange,     // a range code 0-3 or its volts; the JSON the code
  kNames,     // a code by its name, an earlier name or its number; the JSON the name or code
  kWhole,     // a whole number (0x hexadecimal too)
  kMicros,    // whole microseconds, as a time with its unit ("64us") or a rate ("10kHz");
              // the JSON the number
  kFlag,      // true or false
  kLevel,     // a trigger level: its code 0-255 or volts with their unit ("0.5V", "-200mV");
              // the JSON the code (and its volts beside it)
  kHistory,   // pre-trigger history: a scan count or a time with its unit ("10ms"); the JSON
              // the scans
};

// One setting. Each front end is made from these rows: quenlix-acq's options and --help, the
// Python package's keywords, the files' JSON `settings` and the words of Check.
struct SettingRow {
  const char* key;      // the one name: JSON key, Python keyword, Problem::setting
  const char* field;    // the member of Settings
  const char* option;   // quenlix-acq's option ("--level-low")
  const char* arg;      // the option's argument in --help ("N")
  const char* old_key;  // the Python keyword before key, still taken; nullptr: none
  const char* section;  // the group of --help it is listed in
  // How its value is read and written.
  SettingKind kind;
  const char* const* names;               // kNames: value names by code; else nullptr
  const char* const* old_names;           // kNames: earlier names by code, still read; else nullptr
  int name_count;                         // entries of names (and old_names)
  bool json_name;                         // kNames: the JSON holds the name (false: the code)
  int64_t lo, hi;                         // the field's values Check accepts (codes for names)
  const char* unit;                       // "us", "Hz" or ""
  const char* noun;                       // how Check names a value ("a level"); "" for none
  const char* note;                       // words Check adds after the limits; "" for none
  const char* help;                       // what it is, in --help and the Python package's help
  int64_t (*get)(const Settings&);        // the field (a flag as 0 or 1); nullptr for kChannels
  void (*set)(Settings&, int64_t value);  // sets it; nullptr for kChannels
};

// Every setting, in the order of the fields of Settings (and of the JSON `settings`).
inline constexpr int kSettingCount = 17;
extern const SettingRow kSettingRows[kSettingCount];

// Keys the JSON `settings` holds beside the rows' (worked out from them; a front end given
// them back takes them by TakeDerived): range_volts after range, trigger_source and
// trigger_type after trigger, level_low_volts and level_high_volts after their levels.
inline constexpr const char* kDerivedSettingKeys[5] = {
    "range_volts", "trigger_source", "trigger_type", "level_low_volts", "level_high_volts"};

// The row of a setting by its key or its earlier Python keyword; nullptr for any other name.
const SettingRow* FindSetting(std::string_view name);

// What Check accepts, in words ("a level 0-255", "int20, int16, ext-fall or ext-rise (0-3)").
std::string DomainText(const SettingRow& row);

// The value of the row's field in `s` as quenlix-acq takes it ("0-15", "64us", "soft", "-1").
std::string ValueText(const SettingRow& row, const Settings& s);

// The row's --help line: its help, DomainText and the default (ValueText of Settings{}).
std::string HelpText(const SettingRow& row);

// The code a kNames row's `text` names: a name, an earlier name, or the number "0" to
// name_count - 1. -1 for anything else.
int NameIndex(const SettingRow& row, std::string_view text);

// Sets the row's field of `*s` from `text` as quenlix-acq takes it. A whole number is taken as
// any value of its field's type and left to Check; a range, a name, a scan list and a time
// must be one. False with `error` saying what is wrong in words that name no setting
// ("expected ..., got '...'"), `*s` untouched; kFlag rows take no text (false).
bool ParseSetting(const SettingRow& row, std::string_view text, Settings* s, std::string* error);

// ---- What may be sent.

// A setting the boards cannot be given as it is. `setting` is its key (SettingRow::key);
// `text` says what is wrong in words that start with a verb and do not name the setting
// itself ("must be below level_high (by 2 for the range triggers)"), naming other settings as
// the Python package does; `option_text` is the same with quenlix-acq's option names ("must be
// below --level-high (...)").
struct Problem {
  std::string setting;      // the setting's key
  std::string text;         // what is wrong, with the settings' keys
  std::string option_text;  // what is wrong, with quenlix-acq's options
};

// quenlix-acq's option of a setting by its key or earlier keyword ("level_low" gives
// "--level-low", "input_mode" "--input"), or nullptr for a name that is no setting.
const char* OptionName(std::string_view setting);

// "--level-low must be below --level-high (...)": a problem as quenlix-acq prints it.
std::string OptionLine(const Problem& problem);

// Every problem of `s`, in the order of the fields of Settings (a rule between two settings
// is reported on the one the front ends name: channels for differential input, level_low for
// the level order, pre_trigger_memory_code for a software trigger, period_us for the scan it
// must hold, external_clock_hz and external_divider for the clock, ring for pre-trigger
// memory). Empty when the settings can be sent. With an external clock the period is left to
// the library, which refuses less than 4 µs per channel.
std::vector<Problem> Check(const Settings& s);

// ---- The user's units.

// The volts trigger level `level` (0-255) stands for in range code `range`: the board compares
// the first channel of the scan list, as a straight binary code, with level x 256, whatever
// the output code. 0 for a range out of 0-3.
double LevelVolts(int range, int level);

// The volts between two neighbouring levels in range code `range` (range volts / 128); 0 for a
// range out of 0-3.
double LevelStepVolts(int range);

// The level nearest to `volts` in range code `range` (0-255). -1 when `volts` is outside the
// range (beyond its full scale of either sign) or the range is out of 0-3.
int LevelOfVolts(int range, double volts);

// The fewest whole scans that cover `seconds` at the settings' period (EffectivePeriodSeconds);
// 0 for a time of 0 or less or a period of 0.
int64_t ScansCovering(const Settings& s, double seconds);

// The most pre-trigger history the largest memory (code 7) holds at the settings' channel
// count, in scans; 0 without channels.
int64_t MostHistoryScans(const Settings& s);

// Works the forms given in the user's units into the fields (levels in volts into codes in the
// settings' range, a pre-trigger time into scans at their period; a pre-trigger history of
// scans then chooses the smallest memory code that holds it), clears those forms, and returns
// every problem: the forms that cannot be worked in (a voltage outside the range, naming it; a
// history beyond the largest memory, naming the most it holds), then Check's. Empty when the
// settings can be sent. Every front end calls this (not Check alone) on what it was given.
std::vector<Problem> Settle(Settings* s);

// The problem of a pre-trigger memory code given beside a history (Settle's result `s`) that
// chose another: "pre_trigger chooses pre_trigger_memory_code 1, not 3; give one of them".
Problem MemoryConflict(const Settings& s, int given_code);

// The derived keys as given beside the rows' keys (an output's JSON settings handed back to a
// front end); each absent unless its `has_` flag is set.
struct DerivedSettings {
  bool has_range_volts = false;       // range_volts was given
  double range_volts = 0;             // volts of kRangeVolts
  bool has_trigger_source = false;    // trigger_source was given
  int64_t trigger_source = 0;         // TriggerKind::source
  bool has_trigger_type = false;      // trigger_type was given
  int64_t trigger_type = 0;           // TriggerKind::type
  bool has_level_low_volts = false;   // level_low_volts was given
  double level_low_volts = 0;         // LevelVolts of the range and level_low
  bool has_level_high_volts = false;  // level_high_volts was given
  double level_high_volts = 0;        // LevelVolts of the range and level_high
};

// Takes the derived keys `d` into `*s`, whose other fields hold the settings given (or the
// current ones where a key was not given). range_volts must be volts of kRangeVolts; it sets
// the range when `range_given` is false, else it must be the range's. trigger_source and
// trigger_type must be those of the trigger kind of s->trigger; level_low_volts and
// level_high_volts the volts of their levels in the range (of the level a voltage given for it
// sets). Returns a problem per derived
// key that is refused, named by that key, whose text names the key it is derived from
// ("contradicts range 0 (10.24 V)"); empty when every one agrees. `*s` changes only by the
// range that range_volts sets, and only when it is refused for nothing.
std::vector<Problem> TakeDerived(const DerivedSettings& d, bool range_given, Settings* s);

// ---- Text read into settings. Each returns true with the value set, or false with `error`
// saying what is wrong in words that name no setting ("expected ..., got '...'"); the output
// is untouched on failure.

// A whole decimal (or 0x hexadecimal) number within [lo, hi]. False, and `value` untouched,
// for anything else.
bool ParseWhole(std::string_view text, int64_t lo, int64_t hi, int64_t* value);

// A time with its unit as whole microseconds above 0: "64us", "64µs", "1.5ms", "0.5s", or a
// rate as ParseRate takes it with its unit ("10kHz"). A number without a unit is refused with
// what it most likely meant ("0.0001 needs a unit: did you mean 100us?"), as are times that are
// not whole microseconds or exceed 2147483647 µs.
bool ParsePeriod(std::string_view text, int64_t* micros, std::string* error);

// A sampling rate as the whole microseconds of its period: "10kHz", "15.625kHz", "1MHz",
// "50Hz", also "10k" and a bare number of hertz. Refused: a rate of 0 or less, and one whose
// period is not whole microseconds (naming the nearest that is).
bool ParseRate(std::string_view text, int64_t* micros, std::string* error);

// A duration in seconds above 0: "30s", "2min", "1h", "500ms", "64us", or bare seconds "30".
bool ParseDuration(std::string_view text, double* seconds, std::string* error);

// A trigger level: its code as a whole number (any int32, left to Check; `volts` set to NaN),
// or volts with their unit ("0.5V", "-200mV", "150uV"; `code` untouched). A bare number that is
// not whole is refused with the unit it most likely lacked.
bool ParseLevel(std::string_view text, int* code, double* volts, std::string* error);

// Pre-trigger history: a scan count 0 or more ("157"; `micros` set to 0), or a time with its
// unit as whole microseconds above 0 ("10ms", "0.5s"; `scans` set to 0).
bool ParseHistory(std::string_view text, int64_t* scans, int64_t* micros, std::string* error);

// A scan list "0-3,8": channels 0-15 and ascending ranges of them, in the order given, 1 to
// 16 entries. A channel may come more than once (each position is a conversion of it).
bool ParseChannels(std::string_view text, std::vector<int>* channels, std::string* error);

// A range as its code "0" to "3" or its volts "10.24", "5.12", "2.56", "1.28".
bool ParseRange(std::string_view text, int* code, std::string* error);

// Indexes of names (NameIndex of their rows): a trigger kind (kTriggerKinds), a clock source
// (kClockNames), an input mode (kInputModeNames or kOldInputModeNames), an output code
// (kAdCodeNames or kOldAdCodeNames), each also by its number. -1 for text that is none of them.
int TriggerIndex(std::string_view text);
int ClockIndex(std::string_view text);
int InputIndex(std::string_view text);
int CodeIndex(std::string_view text);

// ---- Sending.

// Every board ID, 0 to 15.
inline const std::vector<int> kAllBoardIds{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// What each Quenlix_Set_* call of a parameter set gets, in its argument order.
struct ExportArguments {
  bool send_trigger = true;  // false: no Quenlix_Set_Trigger (the console skips it while
                             // board 0 is not open)
  // Quenlix_Set_Trigger(trg_mode, trg_source, trg_type, level1, level2, stop)
  int32_t trg_mode = 0, trg_source = 0, trg_type = 0, level1 = 0, level2 = 0;
  int32_t stop = 0;
  // Quenlix_Set_SampCh(id, channels, order, range) per board
  int32_t channels = 0;
  int32_t order[16] = {};
  int32_t range = 0;
  // Quenlix_Set_Clock(clk_source, clk_mode, time_unit, clk_period, ext_freq): time_unit is the
  // value (the divider in mode 1), clk_period its unit code (0 s, 1 ms, 2 µs)
  int32_t clk_source = 0, clk_mode = 0, time_unit = 0, clk_period = 0, ext_freq = 0;
  // Quenlix_Set_ScanSpeed(scan_mode, scan_value)
  int32_t scan_mode = 0, scan_value = 0;
  // Quenlix_Set_InpMode(id, inp_mode, ad_code) per board
  int32_t inp_mode = 0, ad_code = 0;
  // Quenlix_Set_TransferSize(transfer_code)
  int32_t transfer_code = 0;
  // Quenlix_Set_Memory(id, memory[id]) per board, indexed by board ID
  std::array<int32_t, 16> memory{};
  // Quenlix_Set_SampLoop(loop)
  int32_t loop = 0;
  // Quenlix_Plus_Message(id, event_mask[id]) per board, indexed by board ID; then
  // Quenlix_Set_ServiceReq_Pol(0, 1) when event_mask[0] has QX_EVENT_MASK_SERVICE
  std::array<int32_t, 16> event_mask{};
};

// The arguments `s` gives every board ID: the trigger mode 1 with pre-trigger memory, the
// clock in µs (one external clock period for period 0 with an external clock), the divider
// mode with an external divider, the event mask of each board (see Settings::event_mask) with
// the wrap event added in ring mode. `s` is taken as it is: Check it first.
ExportArguments ArgumentsOf(const Settings& s);

// The settings that `a` sends, read back: the inverse of ArgumentsOf.
//   a:   the arguments, as ArgumentsOf gives them or as a front end fills them in itself (a
//        period in seconds or milliseconds, a scan clock given as a divider of the internal
//        clock).
//   ids: the boards the arguments go to; the pre-trigger memory is the first one's (0 when `ids`
//        is empty or the trigger mode is not 1), and the event mask is -1 when every board of
//        `ids` gets its default mask (Settings::event_mask), else the first one's.
// Returns the settings: the trigger kind of the trigger source and type (the software trigger
// for a pair that is none), the period in µs, and a scan divider as the whole µs of scan
// interval it counts. Arguments that Settings cannot name (stop, send_trigger) are not read.
// ArgumentsOf(SettingsOf(a)) == a for the arguments ArgumentsOf gives settings that pass Check;
// SettingsOf(ArgumentsOf(s)) == s for those settings, except for values ArgumentsOf fills in or
// leaves unsent, which come back as sent: the clock period for period 0 with an external clock,
// the period with an external divider (0), a divider with an internal clock (0), the wrap event
// in a ring's explicit event mask.
Settings SettingsOf(const ExportArguments& a, const std::vector<int>& ids = kAllBoardIds);

// The export calls of a send, in the order SendSettings makes them.
enum class SendCall {
  kTrigger,        // Quenlix_Set_Trigger
  kSampCh,         // Quenlix_Set_SampCh, per board
  kClock,          // Quenlix_Set_Clock
  kScanSpeed,      // Quenlix_Set_ScanSpeed
  kInpMode,        // Quenlix_Set_InpMode, per board
  kTransferSize,   // Quenlix_Set_TransferSize
  kMemory,         // Quenlix_Set_Memory, per board
  kSampLoop,       // Quenlix_Set_SampLoop
  kPlusMessage,    // Quenlix_Plus_Message, per board
  kServiceReqPol,  // Quenlix_Set_ServiceReq_Pol
};
// The number of SendCall values.
inline constexpr int kSendCallCount = 10;

// The export's name of a call of a send ("Quenlix_Set_Trigger"); "" for a value that is no call.
const char* SendCallName(SendCall call);

// One export call of a send: the export's name, the board ID of a per-board call (-1 for a
// call for every board; 0 for Quenlix_Set_ServiceReq_Pol), its result (0 before the call),
// and which call of the send it is.
struct SendStep {
  const char* call;  // the export's name
  int board;         // the board ID of a per-board call; -1 for every board
  int32_t code;      // the export's result; 0 before the call
  SendCall which;    // which call of the send it is
};

// When a StepObserver is told of a step: just before the call or just after it.
enum class StepPhase { kBefore, kAfter };

// Told of each export call of a send: with kBefore just before it (code 0; the observer may
// still change the fields of the arguments this and later steps read), with kAfter just after
// it with the export's own result (QX_E_COUNT_DEFERRED of Quenlix_Set_SampCh as returned).
// Returning false stops the send there: nothing more is called.
using StepObserver = std::function<bool(StepPhase phase, const SendStep& step)>;

// Sends `*args` to the open boards `ids`, in the console's order: Quenlix_Set_Trigger (if
// args->send_trigger), Quenlix_Set_SampCh per board, Quenlix_Set_Clock, Quenlix_Set_ScanSpeed,
// Quenlix_Set_InpMode per board, Quenlix_Set_TransferSize, Quenlix_Set_Memory per board,
// Quenlix_Set_SampLoop, Quenlix_Plus_Message per board, and Quenlix_Set_ServiceReq_Pol(0, 1)
// when board 0's mask asks for the service request. Each field of *args is read at its step,
// after the observer's kBefore. The first result other than 0 fails the send with `failure`
// set to the step, its board (-1 for a call for every board) and the code; QX_E_COUNT_DEFERRED
// of Quenlix_Set_SampCh counts as success (the trigger was sent before it or is not sent by
// this send). True when every step was sent; false on a failure, or when `observer` (may be
// empty) stopped the send, then with `failure` untouched. Every open board must be given the
// settings: the library starts only boards whose settings are complete.
bool SendSettings(const std::vector<int>& ids, ExportArguments* args, const StepObserver& observer,
                  Failure* failure);

// ArgumentsOf(s) sent by SendSettings with no observer.
bool ApplySettings(const std::vector<int>& ids, const Settings& s, Failure* failure);

}  // namespace qxa
