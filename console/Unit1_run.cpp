// TForm1: detecting and opening the boards, the run, its board events and progress, the
// boards' status, and closing; the model makes the calls.
#include <QApplication>
#include <algorithm>
#include <string>
#include <vector>

#include "Unit1.h"
#include "Unit1_private.h"

using tavrel::form::kMemoryStepWords;

// ---------------------------------------------------------------------------------------------
// Detect, open, close.

void TForm1::Button2Click() {
  // Override cursors stack in Qt, so each one set needs its own restore; a return added in between
  // would leave the wait cursor on.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  std::vector<std::string> list_notes;
  const int32_t rc = model_.Detect(&list_notes);
  // Entries of the device list that gave no board the library serves follow the status, with
  // the reason (the whole text is the field's tool tip).
  QString notes;
  for (const std::string& note : list_notes) {
    notes += (notes.isEmpty() ? ": " : "; ") + QString::fromStdString(note);
  }
  if (rc != 0) {
    Edit[11]->setText(tr("QUENLIXが見当たりません") + notes);
  } else {
    Edit[11]->setText(tr("QUENLIX発見") + notes);
    Edit[10]->setText(QString::number(model_.num_board));
    for (int i = 0; i < model_.num_board; ++i) {
      ComboBox[11]->addItem(QString::number(model_.board_no[i]));
    }
    ComboBox[11]->setCurrentIndex(0);
    // The boards the live view can show, the selected board first chosen.
    LiveBoard->clear();
    for (const int id : model_.BoardIds()) LiveBoard->addItem(QString::number(id));
    // findText gives -1 when the selected board is not in the list; max turns that into the first
    // entry.
    LiveBoard->setCurrentIndex(
        std::max(0, LiveBoard->findText(QString::number(model_.SelectedBoard))));
  }
  QApplication::restoreOverrideCursor();
}

void TForm1::Button3Click() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const int32_t rc = model_.Open(EventWindow());
  if (rc != 0) {
    Edit[11]->setText(tr("Quenlix_Start_Driver 失敗"));
    Edit[16]->setText(QString("retc = %1").arg(rc));
  } else {
    Edit[11]->setText(tr("Quenlix_Start_Driver 成功"));
  }
  QApplication::restoreOverrideCursor();
}

void TForm1::Button7Click() {
  live_.Stop();
  using Step = tavrel::ConsoleModel::CloseStep;
  // Close ends at the first step that fails and returns that step, and its last steps are then not
  // run. Which stop step can fail depends on ringmode: kStopDriver comes from a single run's path,
  // kStopLoop from the ring's. The sampling button gets its idle text back only after a complete
  // close.
  switch (model_.Close()) {
    case Step::kStopDriver:
      Edit[11]->setText(tr("Quenlix_Stop_Driver 失敗"));
      return;
    case Step::kStopLoop:
      Edit[11]->setText("Stop samp fail");
      return;
    case Step::kCloseDriver:
      Edit[11]->setText(tr("Quenlix_Close_Driver 失敗"));
      return;
    case Step::kNone:
      Edit[11]->setText(tr("Quenlix_Close_Driver 成功"));
      Button[5]->setText(tr("サンプリング"));
      return;
  }
}

// ---------------------------------------------------------------------------------------------
// Sampling, board events and status.

void TForm1::Button5Click() {
  int32_t scans = 0;
  if (!ReadInt(Edit[5], &scans)) return;
  using Refusal = tavrel::ConsoleModel::StartRefusal;
  // The model calls MarkStart after its pre-trigger checks and just before it starts the boards,
  // so a run refused by those checks leaves no mark, while kStartFailed comes after it.
  switch (model_.StartRun(scans, [this] { live_.MarkStart(); })) {
    case Refusal::kNoPreTriggerMemory:
      Edit[11]->setText(tr("プリトリガバッファがない"));
      return;
    case Refusal::kSoftPreTrigger:
      Edit[11]->setText(tr("即トリガでプリトリガは不可"));
      return;
    case Refusal::kStartFailed:
      Edit[11]->setText("Sampling start fail");
      Edit[16]->setText(QString::number(model_.retc));
      return;
    case Refusal::kNone:
      break;
  }
  Edit[11]->setText("Sampling start success");
  Edit[12]->setText(QString::number(model_.TestCount));
  Button[5]->setText(model_.ringmode == 1 ? "Samp Stop" : "In Sampling");
  StartLiveView();
}

void TForm1::StartLiveView() {
  const tavrel::ConsoleModel& m = model_;
  if (m.no_ch <= 0 || m.post_samp <= 0) return;
  tavrel::LiveView::Run run;
  bool ok = false;
  run.board = LiveBoard->currentText().toInt(&ok);
  // An empty or non-numeric entry in the list falls back to the model's selected board.
  if (!ok) run.board = m.SelectedBoard;
  run.channels = m.no_ch;
  run.scans = m.post_samp;
  run.ring = m.ringmode == 1;
  // The transfer size is a power-of-two code: 3 gives blocks of 8 scans. The clamp keeps the shift
  // defined when the list has no selection and its index is -1.
  run.block_scans = int64_t{1} << std::clamp(m.transfersize, 0, 30);
  // Sources 0 and 1 are the internal clocks, whose period the model already holds in microseconds.
  // For an external clock given by frequency, SetExternalFrequency left time_unit in milliseconds
  // when clk_period is 1, else in microseconds: 500 Hz gives 2 and 2000 us here, 2000 Hz gives 500
  // and 500 us. An external clock with a divider sets no period.
  if (m.clk_source == 0 || m.clk_source == 1) {
    run.period_us = static_cast<double>(m.AdjustedPeriodUs());
  } else if (m.set_mode == 0) {
    run.period_us = m.time_unit * (m.clk_period == 1 ? 1000.0 : 1.0);
  }
  live_.Start(run);
}

void TForm1::FinishRun() {
  live_.Stop();
  // The callback runs once no board is busy and the flags are cleared, but before the model stops
  // the run, so status and data are read in between. It is not called when a board stays busy.
  const tavrel::ConsoleModel::RunEnd end = model_.FinishRun([this] {
    StatusCheck();
    Edit[11]->setText(tr("指定サンプリング終了"));
    Button[5]->setText(tr("サンプリング"));
    Display_Data();
  });
  // A result of 1 means a board was still busy after the wait. The callback was skipped, so the
  // button text is reset here.
  if (end.idle == 1) {
    Edit[11]->setText(tr("ID=%1 のボードが停止しません").arg(end.board));
    Button[5]->setText(tr("サンプリング"));
  } else if (end.idle != 0) {
    // Here the callback has already run, so this text replaces its message that sampling ended,
    // while the data of the boards that answered stays drawn.
    Edit[11]->setText(tr("ID=%1 のボードの状態を読めません（%2: %3）")
                          .arg(end.board)
                          .arg(end.idle)
                          .arg(QString::fromUtf8(Quenlix_ResultText(end.idle))));
  }
}

void TForm1::Message_Get(uintptr_t, intptr_t lparam) {
  Edit[16]->setText(tr("メッセージ受信"));
  switch (lparam) {
    case QX_EVENT_FINISHED:
      FinishRun();
      break;
    case QX_EVENT_BOARD_ERROR:
      live_.Stop();
      // StopRun also clears InSamplingMode, since the run ends here without passing through
      // FinishRun.
      model_.StopRun();
      StatusCheck();
      Edit[11]->setText(tr("エラーフラグ"));
      break;
    case QX_EVENT_LOST:
      live_.Stop();
      model_.StopRun();
      Edit[11]->setText(tr("ID=のケーブル脱落"));
      break;
    case QX_EVENT_TRIGGER:
      Edit[11]->setText("Trigger Detected");
      break;
    case QX_EVENT_PROGRESS:
      RequestProgress();
      break;
    case QX_EVENT_WRAP:
      Edit[11]->setText("RingBuffer wrap round");
      break;
    case QX_EVENT_SERVICE:
      Edit[11]->setText("Service Request Received");
      model_.ClearServiceRequest();
      break;
    default:
      break;
  }
  Edit[16]->setText(QString::number(model_.data_count));
}

void TForm1::StatusCheck() {
  int32_t failures = 0;
  for (const tavrel::ConsoleModel::BoardStatus& b : model_.ReadBoards(false)) {
    // Any result but 0 counts as a failure here, busy (1) included, unlike in ProgressCheck, which
    // gives up only on negative codes.
    if (b.code != 0) {
      Edit[11]->setText(tr("GetStatus 失敗"));
      failures += b.code;
    }
    // After a failure the loop goes on only to report further failures; the fields keep their
    // earlier values.
    if (failures != 0) continue;
    // The second status byte is the high one: status[1] = 2 and status[0] = 5 show as 517.
    const int32_t word = b.status[1] * 256 + b.status[0];
    (b.position == 0 ? Edit[15] : Edit[16])->setText(QString::number(word));
    if (b.position == 0) Edit[17]->setText(QString::number(b.scans));
    // Once the memory has wrapped it is full, so the scans held follow from its size: two steps
    // shared by 4 channels hold half of kMemoryStepWords scans. The channel test also keeps the
    // division from dividing by zero.
    if ((b.status[1] & QX_STATUS1_MEMORY_WRAPPED) != 0 && model_.no_ch != 0) {
      Edit[18]->setText(
          QString::number(ComboBox[10]->currentIndex() * kMemoryStepWords / model_.no_ch));
    } else {
      // Without a channel count the library's own count of held scans is shown.
      Edit[18]->setText(QString::number(b.pre));
    }
  }
}

void TForm1::RequestProgress() {
  progress_.Request();
}

void TForm1::ProgressCheck() {
  ++progress_refreshes_;
  // While a run lasts the library answers from its transfer counts (result 1, busy).
  for (const tavrel::ConsoleModel::BoardStatus& b : model_.ReadBoards(true)) {
    // ReadBoards(true) ends its list at the first negative code, so this is the last entry; boards
    // before it have already been shown.
    if (b.code < 0) return;
    // Position is the place in the detected list, not the board ID, so the fields follow the first
    // detected board whatever its ID.
    if (b.position == 0) {
      Edit[17]->setText(QString::number(b.scans));
      Edit[15]->setText(QString::number(b.status[1] * 256 + b.status[0]));
    }
  }
}
