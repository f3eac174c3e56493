#include "console_model.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>
#include <new>
#include <optional>

#include "qx/protocol.h"  // the internal clocks' base frequencies

namespace tavrel {

namespace {

// The step of a failed read of a finished run that read the scans after the trigger (else it
// read the history).
constexpr const char* kPostReadStep = "Quenlix_Read_DllData";

// The scans of the last run that arrived from board `id`, at most `most`: the largest n for
// which scan n - 1 can be read. Nothing is asked of the board.
int64_t ScansArrived(int id, int64_t most, int64_t channels) {
  int16_t scan[16] = {};
  const auto bytes = static_cast<int32_t>(std::clamp<int64_t>(channels, 1, 16) * 2);
  int64_t low = 0, high = std::max<int64_t>(most, 0);  // arrived: at least low, at most high
  while (low < high) {
    const int64_t n = low + (high - low + 1) / 2;
    if (Quenlix_Read_DllData(id, 1, static_cast<int32_t>(n - 1), scan, bytes) == QX_SUCCESS) {
      low = n;
    } else {
      high = n - 1;
    }
  }
  return low;
}

ConsoleModel::SaveOutcome Failed(ConsoleModel::SaveOutcome::Kind kind, int board = -1,
                                 int32_t code = 0) {
  ConsoleModel::SaveOutcome outcome;
  outcome.kind = kind;
  outcome.board = board;
  outcome.code = code;
  return outcome;
}

}  // namespace

ConsoleModel::ConsoleModel()
    : acquisition_(std::make_unique<qxa::Acquisition>("tavrel " QX_VERSION)) {}

std::vector<int> ConsoleModel::BoardIds() const {
  std::vector<int> ids;
  for (int i = 0; i < num_board; ++i) {
    if (UsableBoard(i)) ids.push_back(board_no[i]);
  }
  return ids;
}

// ---------------------------------------------------------------------------------------------
// Boards.

int32_t ConsoleModel::Detect(std::vector<std::string>* notes) {
  // A detection stops and closes the boards a former one opened.
  std::fill(std::begin(OpenedBoard), std::end(OpenedBoard), 0);
  retc = Quenlix_Open_Driver(&num_board, board_no);
  if (notes != nullptr) *notes = qxa::DeviceListNotes();
  return retc;
}

int32_t ConsoleModel::Open(QxWindow* window) {
  retc = Quenlix_Start_Driver(window);
  if (retc == 0) {
    for (const int id : BoardIds()) OpenedBoard[id] = 1;
  }
  return retc;
}

ConsoleModel::CloseStep ConsoleModel::Close() {
  disp_buffer.reset();
  if (ringmode == 0) {
    retc = Quenlix_Stop_Driver();
    if (retc != 0) return CloseStep::kStopDriver;
    for (const int id : BoardIds()) OpenedBoard[id] = 0;
  } else {
    retc = acquisition_->EndRing();
    if (retc != 0) return CloseStep::kStopLoop;
  }
  retc = Quenlix_Close_Driver();
  return retc != 0 ? CloseStep::kCloseDriver : CloseStep::kNone;
}

// ---------------------------------------------------------------------------------------------
// Settings.

void ConsoleModel::SetTriggerKind(int index) {
  if (index < 0 || index >= static_cast<int>(std::size(qxa::kTriggerKinds))) {
    trg_source = trg_type = 0;
    return;
  }
  trg_source = qxa::kTriggerKinds[index].source;
  trg_type = qxa::kTriggerKinds[index].type;
}

void ConsoleModel::SetMemory(int code) {
  for (const int id : BoardIds()) Memory_size[id] = code;
}

void ConsoleModel::SetInputs(const bool (&enabled)[16], const int (&order)[16], int range_code,
                             bool differential) {
  no_ch = 16;
  for (int k = 15; k >= 0; --k) {
    if (!enabled[k]) no_ch = k;
  }
  std::copy(std::begin(order), std::end(order), scan_order);
  range = range_code;
  if (differential) no_ch = (no_ch + 1) / 2;
}

bool ConsoleModel::SetScanSpeed(int32_t entered, bool millis, bool divider, bool base16) {
  int32_t a = entered;
  bool raised = false;
  if (millis) {
    a = static_cast<int32_t>(std::clamp<int64_t>(int64_t{a} * 1000, INT32_MIN, INT32_MAX));
  } else if (a < 4) {
    a = 4;
    raised = true;
  }
  if (divider) {
    const double per_us = (base16 ? qx::protocol::kBase16M : qx::protocol::kBase20MHz) / 1e6;
    // Counts beyond 32 bits are sent as the largest value, which the library refuses.
    a = static_cast<int32_t>(std::clamp<double>(std::ceil(a * per_us), INT32_MIN, INT32_MAX));
  }
  Scanclockvalue = a;
  // Counts of the scan clock are its divider: the library must not read them as microseconds.
  ScanClockMode = divider ? 1 : 0;
  return raised;
}

void ConsoleModel::SetClock(int source, int mode) {
  clk_source = source;
  set_mode = mode;
}

void ConsoleModel::SetPeriod(int32_t entered, int unit) {
  static const int64_t kUnitMicros[] = {1000000, 1000, 1};
  int64_t v = entered * kUnitMicros[std::clamp(unit, 0, 2)];
  v = std::max(v, int64_t{Scanclockvalue} * no_ch);
  // A period that does not fit the library's 32-bit argument is sent as the largest that does.
  v = std::min<int64_t>(v, INT32_MAX);
  adjusted_period_us_ = v;
  clk_period = 2;
  if (clk_source == 0 || clk_source == 1) time_unit = static_cast<int32_t>(v);
}

ConsoleModel::ShownPeriod ConsoleModel::PeriodAsShown() {
  ShownPeriod shown{adjusted_period_us_, 2};
  if (shown.value != 0 && shown.value % 1000000 == 0) {
    shown = {shown.value / 1000000, 0};
  } else if (shown.value != 0 && shown.value % 1000 == 0) {
    shown = {shown.value / 1000, 1};
  }
  sampclockval = static_cast<double>(shown.value);
  return shown;
}

bool ConsoleModel::SetExternalFrequency(int32_t hz) {
  exclk_freq = hz;
  if (hz == 0) return false;
  if (hz >= 1000) {
    time_unit = static_cast<int32_t>(std::ceil(1000000.0 / hz));
  } else {
    time_unit = static_cast<int32_t>(std::ceil(1000.0 / hz));
    clk_period = 1;
  }
  return true;
}

void ConsoleModel::SetDefaultMessages() {
  // Trigger events come from board 0 only, and service requests are cleared on board 0.
  for (const int id : BoardIds()) {
    MessageRequest[id] = id == 0 ? QX_EVENT_MASK_DEFAULT_MASTER : QX_EVENT_MASK_DEFAULT_OTHER;
  }
}

qxa::ExportArguments ConsoleModel::Arguments() const {
  qxa::ExportArguments args;
  args.send_trigger = OpenedBoard[0] == 1;
  args.trg_mode = trg_mode;
  args.trg_source = trg_source;
  args.trg_type = trg_type;
  args.level1 = trig_level1;
  args.level2 = trig_level2;
  args.stop = StopFunc;
  args.channels = no_ch;
  std::copy(std::begin(scan_order), std::end(scan_order), args.order);
  args.range = range;
  args.clk_source = clk_source;
  args.clk_mode = set_mode;
  args.time_unit = time_unit;
  args.clk_period = clk_period;
  args.ext_freq = exclk_freq;
  args.scan_mode = ScanClockMode;
  args.scan_value = Scanclockvalue;
  args.inp_mode = inp_mode;
  args.ad_code = ad_code;
  args.transfer_code = transfersize;
  std::copy(std::begin(Memory_size), std::end(Memory_size), args.memory.begin());
  args.loop = ringmode;
  std::copy(std::begin(MessageRequest), std::end(MessageRequest), args.event_mask.begin());
  return args;
}

qxa::Settings ConsoleModel::SentSettings() const {
  const bool first_usable = num_board > 0 && UsableBoard(0);
  qxa::Settings s =
      qxa::SettingsOf(Arguments(), first_usable ? std::vector<int>{board_no[0]} : BoardIds());
  if (!first_usable) s.pre_trigger_memory_code = 0;
  // The frequency field keeps what an external clock was given; an internal clock has none.
  if (s.clock_source < 2) s.external_clock_hz = 0;
  return s;
}

bool ConsoleModel::ParameterSet(const StageCheck& check, const StageShown& shown) {
  const std::vector<int> ids = BoardIds();
  qxa::ExportArguments args = Arguments();
  constexpr int kTrigger = static_cast<int>(qxa::SendCall::kTrigger);
  // The last stage whose checks have run. A stage's checks run before the first call at or
  // after it, so that they run in their order even when a per-board call has no board to go to.
  int checked = args.send_trigger ? kTrigger - 1 : kTrigger;
  std::optional<qxa::SendCall> stopped;  // the call whose check or result stopped the set
  const auto observer = [&](qxa::StepPhase phase, const qxa::SendStep& step) {
    const int stage = static_cast<int>(step.which);
    if (phase == qxa::StepPhase::kBefore) {
      while (checked < stage) {
        const auto next = static_cast<qxa::SendCall>(++checked);
        if (check && !check(next)) {
          stopped = next;
          return false;
        }
        if (next == qxa::SendCall::kPlusMessage) SetDefaultMessages();
      }
      const bool send_trigger = args.send_trigger;
      args = Arguments();
      args.send_trigger = send_trigger;
      return true;
    }
    if (step.which == qxa::SendCall::kServiceReqPol) return true;
    retc = step.code;
    // Any result but 0 stops here, QX_E_COUNT_DEFERRED of Quenlix_Set_SampCh too.
    if (shown) shown(step.which, retc);
    if (retc != 0) stopped = step.which;
    return retc == 0;
  };
  // The polarity's result stops nothing and is shown nowhere.
  qxa::Failure failure;
  const bool sent = qxa::SendSettings(ids, &args, observer, &failure);
  // The boards hold what the calls before the stop sent and, from there on, whatever they
  // held before: a run started now has settings nobody knows.
  set_stopped_at_.clear();
  if (!sent) set_stopped_at_ = stopped ? qxa::SendCallName(*stopped) : failure.step;
  return sent;
}

// ---------------------------------------------------------------------------------------------
// The run.

ConsoleModel::StartRefusal ConsoleModel::StartRun(int32_t scans,
                                                  const std::function<void()>& starting) {
  post_samp = scans;
  for (const int id : BoardIds()) {
    if (trg_mode == 1 && Memory_size[id] == 0) return StartRefusal::kNoPreTriggerMemory;
  }
  if (trg_mode == 1 && trg_source == 0) return StartRefusal::kSoftPreTrigger;
  if (starting) starting();
  // The run is the layer's: it starts the boards as the parameter set left them and
  // describes the run with what that sent.
  acquisition_->AttachBoards(BoardIds());
  acquisition_->SettingsSent(SentSettings());
  retc =
      acquisition_->StartSent(post_samp, "Tavrel: sampling run " + std::to_string(TestCount + 1));
  if (retc != 0) return StartRefusal::kStartFailed;
  InSamplingMode = 1;
  ++TestCount;
  started_scans_ = post_samp;
  started_set_stopped_at_ = set_stopped_at_;
  return StartRefusal::kNone;
}

void ConsoleModel::StopRun() {
  acquisition_->StopSent();
  // The run is over: no end will be announced for it when board 0 is the board that was lost.
  InSamplingMode = 0;
}

ConsoleModel::RunEnd ConsoleModel::FinishRun(const std::function<void()>& finished) {
  // A board whose status read fails (gone, or the run ended by the close button) will not
  // become idle: it is waited for no more, and the first such failure is the result.
  const std::vector<int> ids = BoardIds();
  const qxa::IdleWait wait = qxa::AwaitBoardsIdle(ids, idle_wait);
  RunEnd end;
  if (wait.busy_board >= 0) {
    end = {1, wait.busy_board};
    acquisition_->StopSent();
    return end;
  }
  if (wait.failure != 0) end = {wait.failure, wait.failed_board};
  for (const int id : ids) Quenlix_Clear_Flags(id, 255);
  InSamplingMode = 0;
  // What the boards that answered delivered is still shown and drawn.
  if (finished) finished();
  acquisition_->StopSent();
  return end;
}

std::vector<ConsoleModel::BoardStatus> ConsoleModel::ReadBoards(bool stop_at_failure) {
  std::vector<BoardStatus> read;
  for (int i = 0; i < num_board; ++i) {
    if (!UsableBoard(i)) continue;
    BoardStatus b;
    b.position = i;
    b.id = board_no[i];
    b.code = Quenlix_Get_Status(b.id, &b.scans, &b.pre, b.status);
    read.push_back(b);
    if (stop_at_failure && b.code < 0) break;
  }
  return read;
}

ConsoleModel::ReadResult ConsoleModel::ReadRun(int memory_code) {
  int32_t status[2] = {};
  if (num_board > 0 && UsableBoard(0)) {
    Quenlix_Get_Status(board_no[0], &post_sampled, &pre_sampled, status);
  }
  if (post_sampled == 0) post_sampled = 1;
  const bool wrapped = (status[1] & QX_STATUS1_MEMORY_WRAPPED) != 0;
  disp_buffer.reset();
  // The run is read as every reader of the layer reads a finished run: the history a board
  // holds, then its scans after the trigger. Board 0 tells whether there is history.
  qxa::Settings s;
  s.channels = qxa::FirstChannels(no_ch);
  s.pre_trigger_memory_code = pre_sampled > 0 || wrapped ? memory_code : 0;
  const int64_t words = qxa::SingleRunMaxRows(s, post_sampled) * no_ch;
  disp_buffer.reset(words > 0 && words < INT32_MAX / 2 ? new (std::nothrow) uint16_t[words]()
                                                       : nullptr);
  if (!disp_buffer && words > 0) return ReadResult::kNoMemory;
  qxa::SingleRunLayout layout;
  qxa::Failure failure;
  if (!qxa::ReadSingleRunInto({SelectedBoard}, s, post_sampled, disp_buffer.get(), &layout,
                              &failure)) {
    retc = failure.code;
    disp_buffer.reset();
    return failure.step == kPostReadStep ? ReadResult::kReadFailed : ReadResult::kPreReadFailed;
  }
  pre_sampled = static_cast<int32_t>(layout.trigger_row);
  pre_position = 0;
  return ReadResult::kRead;
}

int32_t ConsoleModel::ClearServiceRequest() {
  return Quenlix_Clear_ServiceReq(SelectedBoard);
}

// ---------------------------------------------------------------------------------------------
// Saving.

void ConsoleModel::NoteRun() {
  if (TestCount == saved_run_count_) return;
  // A run was started since: the layer described it when it started it.
  saved_run_count_ = TestCount;
  last_run_ = acquisition_->run();
  last_run_scans_ = started_scans_;
  last_run_set_stopped_at_ = started_set_stopped_at_;
}

bool ConsoleModel::RunFinished() const {
  const bool open = num_board > 0 && UsableBoard(0) && OpenedBoard[board_no[0]] == 1;
  return saved_run_count_ > 0 && !last_run_.settings.ring && InSamplingMode == 0 && open &&
         !last_run_.boards.empty();
}

bool ConsoleModel::CanSave() const {
  return RunFinished() && last_run_set_stopped_at_.empty();
}

std::string ConsoleModel::SettingsUnknownAt() const {
  return RunFinished() ? last_run_set_stopped_at_ : std::string();
}

ConsoleModel::SaveOutcome ConsoleModel::SaveRun(
    const std::string& path, const std::function<SaveProgress(int64_t words)>& writing) {
  using Kind = SaveOutcome::Kind;
  NoteRun();
  if (!RunFinished()) return Failed(Kind::kNothing);
  if (!CanSave()) {
    SaveOutcome outcome = Failed(Kind::kSettingsUnknown);
    outcome.error = last_run_set_stopped_at_;
    return outcome;
  }
  qxa::RunDescription run = last_run_;
  const qxa::Settings& s = run.settings;
  const auto channels = static_cast<int64_t>(s.channels.size());
  // The scans after the trigger every board took: fewer than the run asked for when it was
  // stopped early or a board was lost, and the file then says it was cut short.
  int64_t post = last_run_scans_;
  qxa::Failure lost;  // the first board whose status could not be read
  for (qxa::BoardIdentity& board : run.boards) {
    int32_t scans = 0, pre = 0, status[2] = {};
    const int32_t rc = Quenlix_Get_Status(board.id, &scans, &pre, status);
    if (rc < 0) {
      // A board that is gone no longer answers; what it delivered is still in the library.
      post = std::min(post, ScansArrived(board.id, post, channels));
      if (lost.step.empty()) {
        lost = qxa::Failure{"sampling", board.id, rc,
                            "board " + std::to_string(board.id) +
                                " stopped answering during the run (Quenlix_Get_Status failed: " +
                                std::to_string(rc) + ", " + Quenlix_ResultText(rc) + ")"};
      }
    } else {
      post = std::min<int64_t>(post, std::max(scans, 0));
    }
    char serial[14] = {};
    if (Quenlix_Get_SerialNumber(board.id, serial, sizeof serial) == QX_SUCCESS) {
      board.serial = serial;
    }
    int32_t firmware = -1;
    if (Quenlix_Get_FirmVer(board.id, &firmware) == QX_SUCCESS) board.firmware = firmware;
  }
  // A lost board that had delivered every scan leaves the data whole.
  const bool cut_short = post < last_run_scans_;
  run.interrupted = cut_short && lost.step.empty();
  if (cut_short && !lost.step.empty()) run.failure = lost.Describe();
  const size_t room = static_cast<size_t>(qxa::SingleRunMaxRows(s, post) * channels);
  const qxa::SampleBuffer memory(run.boards.size() * room);
  if (memory.data() == nullptr && room > 0) return Failed(Kind::kNoMemory);
  // Read as the display reads it, and as every reader of the layer reads a finished run.
  qxa::SingleRunLayout layout;
  qxa::Failure failure;
  if (!qxa::ReadSingleRunInto(run.ids(), s, post, memory.data(), &layout, &failure)) {
    return Failed(failure.step == kPostReadStep ? Kind::kRead : Kind::kPreRead, failure.board,
                  failure.code);
  }
  run.trigger_row = layout.trigger_row;
  const int64_t rows = layout.rows;
  std::vector<const uint16_t*> boards;
  for (size_t b = 0; b < run.boards.size(); ++b) {
    boards.push_back(memory.data() + b * static_cast<size_t>(rows * channels));
  }
  const SaveProgress progress =
      writing ? writing(static_cast<int64_t>(boards.size()) * rows * channels) : SaveProgress{};
  SaveOutcome outcome;
  outcome.scans = post;
  outcome.interrupted = cut_short;
  if (!tavrel::SaveRun(path, run, boards, rows, progress, &outcome.error)) {
    outcome.kind = Kind::kWrite;
  }
  return outcome;
}

// ---------------------------------------------------------------------------------------------
// Direct I/O.

ConsoleModel::DirectResult ConsoleModel::OneScan(int16_t (&scan)[16]) {
  no_ch = std::clamp(no_ch, 1, 16);
  SelectedBoard = 0;
  if (OpenedBoard[SelectedBoard] != 1) return DirectResult::kNotOpen;
  retc = Quenlix_Get_OneScan(SelectedBoard, scan, no_ch * 2);
  return retc != 0 ? DirectResult::kFailed : DirectResult::kDone;
}

int32_t ConsoleModel::ReadAux(uint8_t* state) {
  retc = Quenlix_In_Aux(SelectedBoard, state);
  return retc;
}

int32_t ConsoleModel::WriteAux(int value) {
  retc = Quenlix_Out_Aux(SelectedBoard, value);
  return retc;
}

}  // namespace tavrel
