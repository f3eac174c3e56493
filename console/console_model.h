// tavrel::ConsoleModel: what the operator console holds and does, without its window. The run
// state, the settings as the form's routines leave them, and every call the console makes into
// the library and the acquisition layer live here; TForm1 lays out the controls, reads them into
// this model and shows what it answers. The fields keep the console's historical names, so that
// a routine of the form reads as it always has.
//
// The calls into the library are made in the console's order: a parameter set sends what
// qxa::SendSettings sends, the form's checks of each call running just before it (ParameterSet);
// the run is the layer's (qxa::Acquisition, the boards attached to it as the console opened
// them): it is started with what the parameter set sent and described (StartRun), ends with the
// boards' status, the display's read and the stop (FinishRun, ReadBoards, ReadRun), and is saved
// from the library's buffers with the layer's description (SaveRun). Not thread-safe: the form
// calls it from its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quenlix.h"
#include "quenlix_acquire.h"
#include "quenlix_acquisition.h"
#include "quenlix_run.h"
#include "quenlix_settings.h"
#include "run_saver.h"

namespace tavrel {

class ConsoleModel {
 public:
  // A model of no boards detected, its runs owned by an Acquisition of its own.
  ConsoleModel();

  // ---- State, as the operator's actions leave it.

  // Detection (Detect): boards counted and their IDs by position; 255 or above: no usable ID.
  uint16_t num_board = 0;
  uint16_t board_no[16] = {};
  int32_t retc = 0;               // the result of the last library call shown
  int32_t SelectedBoard = 0;      // the board the display, the direct I/O and service requests use
  uint16_t OpenedBoard[16] = {};  // by board ID: 1 while open
  // Settings, as the form's routines fill them in; Arguments() sends them.
  int32_t no_ch = 0;             // channels a scan
  int32_t Memory_size[16] = {};  // pre-trigger memory code, by board ID
  int32_t StopFunc = 0;          // the trigger's stop argument
  int32_t trg_mode = 0;          // 1: pre-trigger
  int32_t trg_source = 0;        // trigger source and type (qxa::kTriggerKinds)
  int32_t trg_type = 0;
  int32_t trig_level1 = 0;  // trigger levels, low and high
  int32_t trig_level2 = 0;
  int32_t ringmode = 0;         // 1: ring (loop) sampling
  int32_t clk_source = 0;       // 0, 1 internal; 2, 3 external
  int32_t set_mode = 0;         // 1: the external clock divided (time_unit is the divider)
  int32_t time_unit = 0;        // the clock's value, in the unit clk_period names
  int32_t clk_period = 0;       // 0 s, 1 ms, 2 µs
  int32_t exclk_freq = 0;       // external clock frequency, Hz
  int32_t scan_order[16] = {};  // channel of each conversion
  int32_t range = 0;
  int32_t inp_mode = 0;        // 1: differential
  int32_t ad_code = 0;         // 1: two's complement
  int32_t transfersize = 0;    // transfer size code
  int32_t Scanclockvalue = 0;  // scan interval, µs, or counts when ScanClockMode is 1
  int32_t ScanClockMode = 0;
  int32_t MessageRequest[16] = {};  // event mask, by board ID
  double sampclockval = 0.0;        // the period as shown, in its unit
  // The run.
  int32_t post_samp = 0;       // scans asked for after the trigger
  int32_t InSamplingMode = 0;  // 1 from a single run's start to its end
  int32_t TestCount = 0;       // runs started
  int32_t data_count = 0;
  // The display's read (ReadRun): scans after and before the trigger, and their words.
  int32_t post_sampled = 0;
  int32_t pre_sampled = 0;
  int32_t pre_position = 0;
  std::unique_ptr<uint16_t[]> disp_buffer;
  // How long the end of a run waits for its boards to go idle.
  std::chrono::milliseconds idle_wait = qxa::kIdleWaitLimit;

  // True for a detected board (by position) whose ID the per-board calls may use (0..15).
  bool UsableBoard(int position) const { return board_no[position] < 16; }
  // The usable detected board IDs, in the order of detection.
  std::vector<int> BoardIds() const;

  // ---- Boards.

  // Detects the boards (Quenlix_Open_Driver): num_board, board_no and retc. The library first
  // stops and closes boards opened before, so none is marked open after it. `notes` (may be
  // null) gets what the device list said of entries that gave no usable board. Returns retc.
  int32_t Detect(std::vector<std::string>* notes);
  // Opens the detected boards (Quenlix_Start_Driver), their events posted to `window`; on
  // success the usable ones are marked open. Returns retc.
  int32_t Open(QxWindow* window);

  // The call of a close that failed.
  enum class CloseStep { kNone, kStopDriver, kStopLoop, kCloseDriver };
  // Closes the boards: a single run's boards with Quenlix_Stop_Driver (then no longer marked
  // open), a ring's by ending its loop (qxa::Acquisition::EndRing), then Quenlix_Close_Driver. The
  // display's data is dropped first. Returns the step that failed (retc its code; nothing after it
  // is called), or kNone.
  CloseStep Close();

  // ---- Settings. Each routine takes the controls' values and fills in the fields.

  // The trigger kind at `index` of qxa::kTriggerKinds; source and type 0 for any other index.
  void SetTriggerKind(int index);
  // The pre-trigger memory code of every usable board.
  void SetMemory(int code);
  // The scan: the channels before the first that is not `enabled`, `order` the channel of
  // each conversion, the range; differential input takes two channels a conversion.
  void SetInputs(const bool (&enabled)[16], const int (&order)[16], int range_code,
                 bool differential);
  // The scan interval: `entered` in µs (at least 4) or, `millis`, in ms; with the `divider`
  // clock mode as counts of the internal base (16.384 MHz with `base16`, else 20 MHz). True
  // when an entry in µs below 4 was raised to 4.
  bool SetScanSpeed(int32_t entered, bool millis, bool divider, bool base16);
  // The clock source and its mode (1: divided external clock).
  void SetClock(int source, int mode);
  // The sampling period `entered` in `unit` (0 s, 1 ms, 2 µs), at least the scan of no_ch
  // channels and at most 2^31-1 µs; an internal clock is given it in µs. Set SetClock and
  // SetScanSpeed first.
  void SetPeriod(int32_t entered, int unit);
  // The period as it is shown: a whole number in the largest unit (0 s, 1 ms, 2 µs) in which
  // the period of SetPeriod is whole.
  struct ShownPeriod {
    int64_t value;
    int unit;
  };
  ShownPeriod PeriodAsShown();
  // The period SetPeriod left, µs.
  int64_t AdjustedPeriodUs() const { return adjusted_period_us_; }
  // An external clock of `hz`: its period in µs from 1000 Hz up, else in ms. False for 0 Hz,
  // whose period cannot be told (the frequency is kept, the period is not).
  bool SetExternalFrequency(int32_t hz);
  // The events the form reacts to, on every usable board: trigger, progress, wrap and service
  // request on board 0, progress and wrap on the others.
  void SetDefaultMessages();

  // What each call of a parameter set sends, from the fields; the trigger only while board 0
  // is open.
  qxa::ExportArguments Arguments() const;
  // The settings the arguments send (qxa::SettingsOf), as the layer names them: the
  // pre-trigger memory is board 0's, a frequency an external clock left is dropped.
  qxa::Settings SentSettings() const;

  // Runs the form's checks of a call (which read the controls into the fields); false stops
  // the parameter set (the check has told the operator why).
  using StageCheck = std::function<bool(qxa::SendCall stage)>;
  // Told the result of each call but the service request's polarity.
  using StageShown = std::function<void(qxa::SendCall stage, int32_t code)>;
  // A parameter set: sends Arguments() to the usable boards (qxa::SendSettings), running
  // `check` for each call before the first call at or after it (the trigger's only while it is
  // sent) and telling `shown` of each result. Any result but 0 stops it there, retc the code.
  // True when every call was made and succeeded. A run started after a set that stopped is
  // not saved: what the boards hold from the stopping call on is not known.
  bool ParameterSet(const StageCheck& check, const StageShown& shown);

  // ---- The run.

  // Why a run did not start.
  enum class StartRefusal { kNone, kNoPreTriggerMemory, kSoftPreTrigger, kStartFailed };
  // Starts a run of `scans` scans after the trigger with what the last parameter set sent
  // (qxa::Acquisition::StartSent, retc its result), unless a pre-trigger run lacks memory on a
  // board or has the software trigger. `starting` (may be empty) is called just before the
  // start. On success InSamplingMode is 1, TestCount counts the run and the layer has described
  // it (SentSettings, the usable boards, the start time).
  StartRefusal StartRun(int32_t scans, const std::function<void()>& starting);
  // Stops the run (qxa::Acquisition::StopSent): the boards reported an error or were lost.
  // The run has then ended (InSamplingMode 0): its data can be saved.
  void StopRun();

  // How a run ended: `idle` 0 when every board went idle, 1 when `board` was still busy after
  // idle_wait, else the first failing status read's code, of `board`.
  struct RunEnd {
    int32_t idle = 0;
    int board = -1;
  };
  // The end of a run the boards announced: waits for the boards to go idle, clears their
  // flags, calls `finished` (which may read the boards and the run: ReadBoards, ReadRun) and
  // stops the run. A board still busy stops the run at once, without `finished`.
  RunEnd FinishRun(const std::function<void()>& finished);

  // One board's status (Quenlix_Get_Status): its position and ID, the result, the scans
  // taken and held, and the status bytes.
  struct BoardStatus {
    int position = 0;
    int id = 0;
    int32_t code = 0;
    int32_t scans = 0;
    int32_t pre = 0;
    int32_t status[2] = {};
  };
  // The status of every usable board, in detection order; with `stop_at_failure` none after
  // the first that failed (result below 0).
  std::vector<BoardStatus> ReadBoards(bool stop_at_failure);

  // What the display's read gave.
  enum class ReadResult { kRead, kNoMemory, kReadFailed, kPreReadFailed };
  // Reads the run of SelectedBoard into disp_buffer as the display shows it, as the layer reads
  // a finished run (qxa::ReadSingleRunInto): its scans after the trigger (post_sampled, at
  // least 1, as board 0 counts them) after the pre-trigger history it holds in the memory of
  // `memory_code` (pre_sampled; none when board 0 holds none). retc is the failing read's
  // code; disp_buffer is then empty.
  ReadResult ReadRun(int memory_code);
  // Clears the service request of SelectedBoard. Returns its result.
  int32_t ClearServiceRequest();

  // ---- Saving the last single run.

  // Notes the description of a run started since the last look (TestCount), as the layer
  // made it at the start: the settings sent, the boards, the start time.
  void NoteRun();
  // True when the run last noted is a single run that has finished while the boards are open,
  // started after a parameter set that made every call.
  bool CanSave() const;
  // For such a run started after a parameter set that stopped, the export whose check or call
  // stopped it ("Quenlix_Set_TransferSize"): the run's settings are not known and it is not
  // saved. Empty otherwise.
  std::string SettingsUnknownAt() const;
  // What a save did: saved, or which step failed, on which board, with which code or words.
  struct SaveOutcome {
    enum class Kind { kSaved, kNothing, kSettingsUnknown, kNoMemory, kPreRead, kRead, kWrite };
    Kind kind = Kind::kSaved;
    int board = -1;
    int32_t code = 0;
    std::string error;         // kWrite: SaveRun's words; kSettingsUnknown: the stopping export
    int64_t scans = 0;         // the scans after the trigger written
    bool interrupted = false;  // the run was stopped before all its scans were taken
  };
  // Saves the last single run to `path` (tavrel::SaveRun): every board's scans read as the
  // display reads them (qxa::ReadSingleRunInto: the history every board holds first), the
  // run described as the layer described it at its start. A board whose status cannot be read
  // (pulled) gives the scans that arrived from it, its serial number and firmware as far as
  // they can be read; when that cuts the run short the file says so with the status read's
  // failure. `writing` (may be empty)
  // is told the words to be written once they are read, and gives the progress callback.
  // Nothing is written unless CanSave(); the run stays in the library for another try.
  SaveOutcome SaveRun(const std::string& path,
                      const std::function<SaveProgress(int64_t words)>& writing);

  // ---- Direct I/O.

  // What a direct read gave.
  enum class DirectResult { kDone, kNotOpen, kFailed };
  // One scan of board 0 (Quenlix_Get_OneScan) of no_ch channels (made 1 to 16) into `scan`;
  // words it does not write stay zero. retc is its result.
  DirectResult OneScan(int16_t (&scan)[16]);
  // The auxiliary input of SelectedBoard (Quenlix_In_Aux) and its output (Quenlix_Out_Aux).
  // Return retc.
  int32_t ReadAux(uint8_t* state);
  int32_t WriteAux(int value);

 private:
  int64_t adjusted_period_us_ = 0;  // the period of the last SetPeriod, µs
  int32_t saved_run_count_ = 0;     // TestCount of the run last_run_ describes
  qxa::RunDescription last_run_;    // the last run started: settings, boards, start time
  int64_t last_run_scans_ = 0;      // its scans after the trigger
  int64_t started_scans_ = 0;       // the scans after the trigger of the last run started
  // The export that stopped the last parameter set (empty: it made every call, or none was
  // made), as it was when the last run started, and for the run last_run_ describes.
  std::string set_stopped_at_;
  std::string started_set_stopped_at_;
  std::string last_run_set_stopped_at_;
  // The run last noted is a finished single run, the boards open.
  bool RunFinished() const;
  // The owner of the console's runs, the boards attached to it as the console opened them
  // (held by pointer: a model is moved as a whole).
  std::unique_ptr<qxa::Acquisition> acquisition_;
};

}  // namespace tavrel
