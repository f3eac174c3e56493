// TForm1: the Tavrel operator console's single window. Every control is a child whose
// objectName is its control name; board events arrive as Qt events of type 6166. The form lays
// out the controls and binds them to its tavrel::ConsoleModel, which holds the run state and
// makes the calls into the library.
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
#include "console_model.h"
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

  // The run state, the settings and the calls into the library, without the window.
  tavrel::ConsoleModel& Model() { return model_; }
  const tavrel::ConsoleModel& Model() const { return model_; }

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
  // once a single run has finished, while the boards stay open, unless the parameter set
  // before it stopped (its tool tip then says at which call).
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
  // Shows the run's progress from the board's transfer counts.
  void ProgressCheck();
  // A progress event: refreshes at once, or at the end of the current interval.
  void RequestProgress();
  // The end of a requested run (the model's FinishRun): status, display, the texts.
  void FinishRun();
  // Sends the form's settings to the detected boards (the model's ParameterSet), running the
  // form's checks before the calls they belong to and showing each call's result in Edit11.
  void ParameterSetSteps();
  // Runs the form's checks of a call of the parameter set, reading the controls into the model.
  bool CheckStage(qxa::SendCall stage);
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
  // Why the last run is not saved when the parameter set before it stopped, naming the call.
  QString SettingsUnknownText() const;
  // Shows a failed save in an error box and keeps its text for LastSaveError().
  bool SaveFailed(const QString& message);

  tavrel::ConsoleModel model_;
  QTimer save_state_;
  QString last_save_error_;
  int32_t refused_run_ = 0;  // the last run (TestCount) whose refused save LiveStatus told
  QImage canvas_;
  QString last_conversion_error_;
  tavrel::ProgressThrottle progress_{[this] { ProgressCheck(); }};
  int progress_refreshes_ = 0;
  int32_t live_range_[4] = {32768, 32768, 155, 100};  // centre, width, high, low last drawn
  tavrel::LiveView live_{
      [this](const qxa::LiveWindow& w) { DrawLiveFrame(w.data(), w.rows(), model_.no_ch); },
      [this] { ShowLiveStatus(); }};
  // Last, so that it is destroyed first: no board event reaches a half-destroyed form.
  tavrel::BoardEventBridge board_events_{this};
};
