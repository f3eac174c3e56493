// TForm1: detecting and opening the boards, the run, its board events and progress, the
// boards' status, and closing.
#include <QApplication>
#include <algorithm>
#include <vector>

#include "Unit1.h"
#include "Unit1_private.h"
#include "quenlix_acquire.h"

using tavrel::form::kMemoryStepWords;

// ---------------------------------------------------------------------------------------------
// Detect, open, close.

void TForm1::Button2Click() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  retc = Quenlix_Open_Driver(&num_board, board_no);
  // Entries of the device list that gave no board the library serves follow the status, with
  // the reason (the whole text is the field's tool tip).
  QString notes;
  for (const std::string& note : qxa::DeviceListNotes()) {
    notes += (notes.isEmpty() ? ": " : "; ") + QString::fromStdString(note);
  }
  if (retc != 0) {
    Edit[11]->setText(tr("QUENLIXが見当たりません") + notes);
  } else {
    Edit[11]->setText(tr("QUENLIX発見") + notes);
    Edit[10]->setText(QString::number(num_board));
    for (int i = 0; i < num_board; ++i) ComboBox[11]->addItem(QString::number(board_no[i]));
    ComboBox[11]->setCurrentIndex(0);
    // The boards the live view can show, the selected board first chosen.
    LiveBoard->clear();
    for (int i = 0; i < num_board; ++i) {
      if (UsableBoard(i)) LiveBoard->addItem(QString::number(board_no[i]));
    }
    LiveBoard->setCurrentIndex(std::max(0, LiveBoard->findText(QString::number(SelectedBoard))));
  }
  QApplication::restoreOverrideCursor();
}

void TForm1::Button3Click() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  retc = Quenlix_Start_Driver(EventWindow());
  if (retc != 0) {
    Edit[11]->setText(tr("Quenlix_Start_Driver 失敗"));
    Edit[16]->setText(QString("retc = %1").arg(retc));
  } else {
    for (int i = 0; i < num_board; ++i) {
      if (UsableBoard(i)) OpenedBoard[board_no[i]] = 1;
    }
    Edit[11]->setText(tr("Quenlix_Start_Driver 成功"));
  }
  QApplication::restoreOverrideCursor();
}

void TForm1::Button7Click() {
  live_.Stop();
  disp_buffer.reset();
  if (ringmode == 0) {
    retc = Quenlix_Stop_Driver();
    if (retc != 0) {
      Edit[11]->setText(tr("Quenlix_Stop_Driver 失敗"));
      return;
    }
    for (int i = 0; i < num_board; ++i) {
      if (UsableBoard(i)) OpenedBoard[board_no[i]] = 0;
    }
    Edit[11]->setText(tr("Quenlix_Stop_Driver 成功"));
  } else {
    retc = Quenlix_Stop_Samp_Loop();
    if (retc != 0) {
      Edit[11]->setText("Stop samp fail");
      return;
    }
    Edit[11]->setText("Stop samp success");
  }
  retc = Quenlix_Close_Driver();
  if (retc != 0) {
    Edit[11]->setText(tr("Quenlix_Close_Driver 失敗"));
  } else {
    Edit[11]->setText(tr("Quenlix_Close_Driver 成功"));
    Button[5]->setText(tr("サンプリング"));
  }
}

// ---------------------------------------------------------------------------------------------
// Sampling, board events and status.

void TForm1::Button5Click() {
  if (!ReadInt(Edit[5], &post_samp)) return;
  for (int i = 0; i < num_board; ++i) {
    if (UsableBoard(i) && trg_mode == 1 && Memory_size[board_no[i]] == 0) {
      Edit[11]->setText(tr("プリトリガバッファがない"));
      return;
    }
  }
  if (trg_mode == 1 && trg_source == 0) {
    Edit[11]->setText(tr("即トリガでプリトリガは不可"));
    return;
  }
  live_.MarkStart();
  retc = Quenlix_Start_Samp(post_samp);
  if (retc != 0) {
    Edit[11]->setText("Sampling start fail");
    Edit[16]->setText(QString::number(retc));
    return;
  }
  Edit[11]->setText("Sampling start success");
  InSamplingMode = 1;
  ++TestCount;
  Edit[12]->setText(QString::number(TestCount));
  Button[5]->setText(ringmode == 1 ? "Samp Stop" : "In Sampling");
  StartLiveView();
}

void TForm1::StartLiveView() {
  if (no_ch <= 0 || post_samp <= 0) return;
  tavrel::LiveView::Run run;
  bool ok = false;
  run.board = LiveBoard->currentText().toInt(&ok);
  if (!ok) run.board = SelectedBoard;
  run.channels = no_ch;
  run.scans = post_samp;
  run.ring = ringmode == 1;
  run.block_scans = int64_t{1} << std::clamp(transfersize, 0, 30);
  if (clk_source == 0 || clk_source == 1) {
    run.period_us = static_cast<double>(adjusted_period_us_);
  } else if (set_mode == 0) {
    run.period_us = time_unit * (clk_period == 1 ? 1000.0 : 1.0);
  }
  live_.Start(run);
}

int32_t TForm1::AwaitIdle(int* board) {
  // A board whose status read fails (gone, or the run ended by the close button) will not
  // become idle: it is waited for no more, and the first such failure is the result.
  std::vector<int> ids;
  for (int i = 0; i < num_board; ++i) {
    if (UsableBoard(i)) ids.push_back(board_no[i]);
  }
  const qxa::IdleWait wait = qxa::AwaitBoardsIdle(ids, qxa::kIdleWaitLimit);
  if (wait.busy_board >= 0) {
    *board = wait.busy_board;
    return 1;
  }
  if (wait.failure != 0) *board = wait.failed_board;
  return wait.failure;
}

void TForm1::FinishRun() {
  live_.Stop();
  int board = -1;
  const int32_t idle = AwaitIdle(&board);
  if (idle == 1) {
    Edit[11]->setText(tr("ID=%1 のボードが停止しません").arg(board));
    Quenlix_Stop_Samp();
    Button[5]->setText(tr("サンプリング"));
    return;
  }
  for (int i = 0; i < num_board; ++i) {
    if (UsableBoard(i)) Quenlix_Clear_Flags(board_no[i], 255);
  }
  InSamplingMode = 0;
  StatusCheck();
  Edit[11]->setText(tr("指定サンプリング終了"));
  Button[5]->setText(tr("サンプリング"));
  // What the boards that answered delivered is still shown and drawn.
  Display_Data();
  Quenlix_Stop_Samp();
  if (idle != 0) {
    Edit[11]->setText(tr("ID=%1 のボードの状態を読めません（%2: %3）")
                          .arg(board)
                          .arg(idle)
                          .arg(QString::fromUtf8(Quenlix_ResultText(idle))));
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
      Quenlix_Stop_Samp();
      StatusCheck();
      Edit[11]->setText(tr("エラーフラグ"));
      break;
    case QX_EVENT_LOST:
      live_.Stop();
      Quenlix_Stop_Samp();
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
      Quenlix_Clear_ServiceReq(SelectedBoard);
      break;
    default:
      break;
  }
  Edit[16]->setText(QString::number(data_count));
}

void TForm1::StatusCheck() {
  int32_t scans[16] = {}, pre[16] = {}, status[16][2] = {};
  int32_t failures = 0;
  for (int i = 0; i < num_board; ++i) {
    if (!UsableBoard(i)) continue;
    const int b = board_no[i];
    const int32_t r = Quenlix_Get_Status(b, &scans[b], &pre[b], status[b]);
    if (r != 0) {
      Edit[11]->setText(tr("GetStatus 失敗"));
      failures += r;
    }
    if (failures != 0) continue;
    const int32_t word = status[b][1] * 256 + status[b][0];
    (i == 0 ? Edit[15] : Edit[16])->setText(QString::number(word));
    if (i == 0) Edit[17]->setText(QString::number(scans[b]));
    if ((status[b][1] & QX_STATUS1_MEMORY_WRAPPED) != 0 && no_ch != 0) {
      Edit[18]->setText(QString::number(ComboBox[10]->currentIndex() * kMemoryStepWords / no_ch));
    } else {
      // Without a channel count the library's own count of held scans is shown.
      Edit[18]->setText(QString::number(pre[b]));
    }
  }
}

void TForm1::RequestProgress() {
  progress_.Request();
}

void TForm1::ProgressCheck() {
  ++progress_refreshes_;
  // While a run lasts the library answers from its transfer counts (result 1, busy).
  for (int i = 0; i < num_board; ++i) {
    if (!UsableBoard(i)) continue;
    int32_t scans = 0, pre = 0, status[2] = {};
    if (Quenlix_Get_Status(board_no[i], &scans, &pre, status) < 0) return;
    if (i == 0) {
      Edit[17]->setText(QString::number(scans));
      Edit[15]->setText(QString::number(status[1] * 256 + status[0]));
    }
  }
}
