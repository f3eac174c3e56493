// TForm1: the Tavrel operator console's single window. Every control is a child whose
// objectName is its control name; board events arrive as Qt events of type 6166.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

#include "board_event_bridge.h"  // tavrel::BoardEvent, the events this form receives
#include "live_view.h"
#include "progress_throttle.h"
#include "quenlix.h"
#include "quenlix_run.h"
#include "waveform.h"

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // The window record handed to the library: posts board events to this form, counting the
  // ring wraps on the way for the live view.
  QxWindow* EventWindow() { return tavrel::WrapCountingWindow(*board_events_.Window()); }

  // Text of the last error reported to the operator in a message box (tests read it).
  QString LastConversionError() const { return last_conversion_error_; }
  // How often the progress figures were refreshed (tests read it).
  int ProgressRefreshes() const { return progress_refreshes_; }

  // Form state, as the operator's actions leave it.
  uint16_t num_board = 0;
  uint16_t board_no[16] = {};
  int32_t retc = 0;
  int32_t SelectedBoard = 0;
  uint16_t OpenedBoard[16] = {};
  int32_t no_ch = 0;
  int32_t Memory_size[16] = {};
  int32_t StopFunc = 0;
  int32_t trg_mode = 0;
  int32_t trg_source = 0;
  int32_t trg_type = 0;
  int32_t trig_level1 = 0;
  int32_t trig_level2 = 0;
  int32_t ringmode = 0;
  int32_t clk_source = 0;
  int32_t set_mode = 0;
  int32_t time_unit = 0;
  int32_t clk_period = 0;
  int32_t exclk_freq = 0;
  int32_t post_samp = 0;
  int32_t post_sampled = 0;
  int32_t pre_sampled = 0;
  int32_t pre_position = 0;
  int32_t scan_order[16] = {};
  int32_t range = 0;
  int32_t inp_mode = 0;
  int32_t ad_code = 0;
  int32_t transfersize = 0;
  int32_t Scanclockvalue = 0;
  int32_t MessageRequest[16] = {};
  int32_t InSamplingMode = 0;
  int32_t data_count = 0;
  int32_t ScanClockMode = 0;
  double sampclockval = 0.0;
  int32_t TestCount = 0;
  std::unique_ptr<uint16_t[]> disp_buffer;

  // Controls.
  QTabWidget* PageControl1;
  QWidget* TabSheet1;
  QWidget* TabSheet2;
  QGroupBox* GroupBox1;
  QGroupBox* GroupBox2;
  QGroupBox* GroupBox3;
  QPlainTextEdit* Memo1;
  QLabel* Image1;
  QComboBox* ComboBox[29] = {};  // ComboBox1..ComboBox28 at their numbers
  QLineEdit* Edit[19] = {};      // Edit1..Edit18 at their numbers
  QPushButton* Button[12] = {};  // Button1..Button11 at their numbers
  QCheckBox* CheckBox[18] = {};  // CheckBox1..CheckBox17 at their numbers
  // The live view's controls beside the display: on/off, the time it spans in seconds, the
  // board it shows, and its status line (state, scans per second, scans skipped in a ring).
  QCheckBox* LiveCheck;
  QDoubleSpinBox* LiveSpan;
  QComboBox* LiveBoard;
  QLineEdit* LiveStatus;
  // Saves the last single run to a file ("保存…"), beside the live-view controls: enabled
  // once a single run has finished, while the boards stay open.
  QPushButton* SaveButton;

  // Operator actions and settings routines.
  void FormCreate();
  void Button2Click();
  void Button3Click();
  void Button4Click();
  void Button5Click();
  void Button6Click() { Display_Data(); }
  void Button7Click();
  void Button8Click();
  void Button9Click() { StatusCheck(); }
  void Button10Click();
  void Button11Click();
  void ComboBox1Change();
  void ComboBox4Change() { TriggerChange(); }
  void ComboBox5Change() { ComboBox1Change(); }
  void ComboBox8Change() { Trigger_Sence(); }
  void ComboBox10Change();
  void Edit7Change();
  void Edit9Change();
  void Message_Get(uintptr_t wparam, intptr_t lparam);
  void Trigger_Sence();
  bool TriggerCheck();
  void TriggerChange();
  void InputModeCheck();
  void AdCodeCheck();
  void OnCheck1();
  bool ScanSpeedCheck();
  bool ClockModeCheck();
  void SampClockAdjust();
  void StatusCheck();
  void Display_Data();
  // Asks for a file name and saves the last single run there (SaveLastRun).
  void SaveButtonClick();
  // Saves the last single run to `path`: every board's data read from the library as the
  // end-of-run display reads it (the pre-trigger history first), written by the writers of
  // quenlix-acq as HDF5 for a name ending in .h5 or .hdf5, else as CSV (tavrel::SaveRun). A
  // large run shows its progress. True when the file was written whole. False when no single
  // run has finished, its data cannot be read or the file cannot be written: an error box and
  // LastSaveError() say why, and the run stays in the library for another try.
  bool SaveLastRun(const QString& path);
  // Why the last save failed; empty after one that succeeded.
  QString LastSaveError() const { return last_save_error_; }

  // The drawing surface behind Image1.
  const QImage& Canvas() const { return canvas_; }
  // The live view of the running run.
  tavrel::LiveView& Live() { return live_; }
  // Draws `rows` scans of `channels` samples (a board's words, in the run's A/D code) on
  // Image1 as the live view does: the display range and trigger levels of the edits, no
  // trigger marker. Edits that hold no integer keep the range last drawn with.
  void DrawLiveFrame(const uint16_t* samples, int64_t rows, int32_t channels);

 protected:
  bool event(QEvent* e) override;

 private:
  void BuildForm();
  void BuildSamplingGroup();
  void BuildRangeGroup();
  void BuildFunctionsGroup();
  void BuildLiveControls();
  QLineEdit* MakeEdit(int number, QWidget* parent, int x, int y, int w);
  QComboBox* MakeCombo(int number, QWidget* parent, int x, int y, int w, const QStringList& items);
  QPushButton* MakeButton(int number, QWidget* parent, int x, int y, int w, const QString& text);
  void MakeLabel(QWidget* parent, int x, int y, const QString& text);

  // A decimal integer from an edit; on text that is not one, reports it and returns false.
  bool ReadInt(QLineEdit* edit, int32_t* value);
  void ReportConversionError(const QString& text);
  // Shows `message` in a non-modal error box.
  void ReportError(const QString& message);
  // Detected board IDs the per-board loops may use (0..15 only).
  bool UsableBoard(int position) const { return board_no[position] < 16; }
  // Shows the run's progress from the board's transfer counts.
  void ProgressCheck();
  // A progress event: refreshes at once, or at the end of the current interval.
  void RequestProgress();
  // Waits, bounded, until every detected board is idle. 0 when all are; 1 when one is still
  // busy at the bound; else the first failing status read's code. `board` names the board.
  int32_t AwaitIdle(int* board);
  // The end of a requested run: status, flags, display, stop.
  void FinishRun();
  // Sends the form's settings to the detected boards (qxa::SendSettings), running the form's
  // checks before the calls they belong to and showing each call's result in Edit11.
  void ParameterSetSteps();
  // Draws `samples` as the display does: two's complement codes as the straight-binary codes of
  // the same input, so that the picture and the display centre are those of straight binary.
  void DrawOnCanvas(const uint16_t* samples, tavrel::WaveformView view);
  // Starts the live view on the run just started.
  void StartLiveView();
  // Shows the live view's state and figures in LiveStatus.
  void ShowLiveStatus();
  // Notes the settings of a run started since the last look (TestCount) and enables the save
  // button when a single run has finished and the boards are still open. Run by save_state_
  // once the operator's action or the board event that may have changed it is handled.
  void UpdateSaveButton();
  // The settings the last parameter set sent, as the acquisition layer names them.
  qxa::Settings SentSettings() const;
  // Shows a failed save in an error box and keeps its text for LastSaveError().
  bool SaveFailed(const QString& message);

  QTimer save_state_;
  int32_t saved_run_count_ = 0;   // TestCount of the run last_run_ describes
  qxa::RunDescription last_run_;  // the last run started: settings, boards, start time
  int64_t last_run_scans_ = 0;    // its scans after the trigger
  QString last_save_error_;
  QImage canvas_;
  QString last_conversion_error_;
  int64_t adjusted_period_us_ = 0;  // v of the last clock computation, for the display
  tavrel::ProgressThrottle progress_{[this] { ProgressCheck(); }};
  int progress_refreshes_ = 0;
  int32_t live_range_[4] = {32768, 32768, 155, 100};  // centre, width, high, low last drawn
  tavrel::LiveView live_{
      [this](const qxa::LiveWindow& w) { DrawLiveFrame(w.data(), w.rows(), no_ch); },
      [this] { ShowLiveStatus(); }};
  // Last, so that it is destroyed first: no board event reaches a half-destroyed form.
  tavrel::BoardEventBridge board_events_{this};
};
