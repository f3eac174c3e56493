// TForm1: saving the last single run to a file, through the writers of quenlix-acq.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Unit1.h"
#include "Unit1_private.h"
#include "quenlix_acquire.h"
#include "run_saver.h"

using tavrel::form::kMemoryStepWords;

namespace {

// Runs of at least this many words show a progress dialog while they are saved.
constexpr int64_t kProgressDialogWords = int64_t{1} << 22;
// The most bytes one read of the library may deliver (its byte counts are 32-bit).
constexpr int64_t kMostReadBytes = int64_t{1} << 30;

}  // namespace

qxa::Settings TForm1::SentSettings() const {
  qxa::Settings s;
  s.channels.assign(scan_order, scan_order + std::clamp(no_ch, 0, 16));
  s.range = range;
  s.input_mode = inp_mode;
  s.ad_code = ad_code;
  const auto kind = std::find_if(
      std::begin(qxa::kTriggerKinds), std::end(qxa::kTriggerKinds),
      [this](const qxa::TriggerKind& k) { return k.source == trg_source && k.type == trg_type; });
  s.trigger = static_cast<int>(kind - std::begin(qxa::kTriggerKinds)) % 11;
  s.level_low = trig_level1;
  s.level_high = trig_level2;
  s.memory_code = trg_mode == 1 && num_board > 0 && UsableBoard(0) ? Memory_size[board_no[0]] : 0;
  s.clock_source = clk_source;
  // The clock as sent: a period in its unit (0 s, 1 ms, 2 µs), or an external divider.
  constexpr int64_t kUnitMicroseconds[3] = {1000000, 1000, 1};
  if (set_mode == 1) {
    s.ext_divider = time_unit;
    s.period_us = 0;
  } else {
    s.period_us = int64_t{time_unit} * kUnitMicroseconds[std::clamp(clk_period, 0, 2)];
  }
  s.ext_freq_hz = clk_source >= 2 ? exclk_freq : 0;
  s.scan_interval_us = Scanclockvalue * (ScanClockMode == 1 ? 1000 : 1);
  s.transfer_code = transfersize;
  s.ring = ringmode == 1;
  return s;
}

void TForm1::UpdateSaveButton() {
  if (TestCount != saved_run_count_) {
    // A run was started since: its settings are those last sent.
    saved_run_count_ = TestCount;
    last_run_ = qxa::RunDescription{};
    last_run_.tool = "tavrel " QX_VERSION;
    last_run_.invocation = QString("Tavrel: sampling run %1").arg(TestCount).toStdString();
    qxa::StampRun(&last_run_);
    last_run_.settings = SentSettings();
    last_run_.sample_period_s = qxa::EffectivePeriodSeconds(last_run_.settings);
    for (int i = 0; i < num_board; ++i) {
      if (UsableBoard(i)) last_run_.boards.push_back(qxa::BoardIdentity{board_no[i], "", -1});
    }
    last_run_scans_ = post_samp;
  }
  const bool open = num_board > 0 && UsableBoard(0) && OpenedBoard[board_no[0]] == 1;
  SaveButton->setEnabled(saved_run_count_ > 0 && !last_run_.settings.ring && InSamplingMode == 0 &&
                         open && !last_run_.boards.empty());
}

void TForm1::SaveButtonClick() {
  const QString path =
      QFileDialog::getSaveFileName(this, tr("サンプリングデータの保存"), QDir::homePath(),
                                   tr("CSV (*.csv);;HDF5 (*.h5 *.hdf5);;すべてのファイル (*)"));
  if (!path.isEmpty()) SaveLastRun(path);
}

bool TForm1::SaveFailed(const QString& message) {
  last_save_error_ = message;
  LiveStatus->setText(tr("保存できませんでした"));
  // Not modal: the operator reads it while the run stays in the library for another try.
  auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), message, QMessageBox::Ok, this);
  box->setObjectName("SaveError");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->show();
  return false;
}

bool TForm1::SaveLastRun(const QString& path) {
  UpdateSaveButton();
  last_save_error_.clear();
  if (!SaveButton->isEnabled()) {
    return SaveFailed(tr("保存できる単発サンプリングのデータがありません"));
  }
  qxa::RunDescription run = last_run_;
  const qxa::Settings& s = run.settings;
  const auto channels = static_cast<int64_t>(s.channels.size());
  // The scans after the trigger every board took, as the display counts them: fewer than the
  // run asked for when it was stopped early, and the file then says it was cut short.
  int64_t post = last_run_scans_;
  // Each board's history as the display counts it; the rows before the trigger are the
  // newest scans of history every board holds.
  std::vector<int64_t> held;
  for (qxa::BoardIdentity& board : run.boards) {
    int32_t scans = 0, pre = 0, status[2] = {};
    const int32_t rc = Quenlix_Get_Status(board.id, &scans, &pre, status);
    if (rc < 0) {
      return SaveFailed(tr("ID=%1 のボードの状態を読めません（%2: %3）")
                            .arg(board.id)
                            .arg(rc)
                            .arg(QString::fromUtf8(Quenlix_ResultText(rc))));
    }
    if ((status[1] & QX_STATUS1_MEMORY_WRAPPED) != 0 && channels != 0) {
      pre = static_cast<int32_t>(s.memory_code * kMemoryStepWords / channels);
    }
    held.push_back(s.memory_code != 0 ? pre : 0);
    post = std::min<int64_t>(post, std::max(scans, 0));
    char serial[14] = {};
    if (Quenlix_Get_SerialNumber(board.id, serial, sizeof serial) == QX_SUCCESS) {
      board.serial = serial;
    }
    int32_t firmware = -1;
    if (Quenlix_Get_FirmVer(board.id, &firmware) == QX_SUCCESS) board.firmware = firmware;
  }
  run.trigger_row = *std::min_element(held.begin(), held.end());
  run.interrupted = post < last_run_scans_;
  const int64_t rows = run.trigger_row + post;
  const qxa::SampleBuffer memory(run.boards.size() * static_cast<size_t>(rows * channels));
  if (memory.data() == nullptr && rows * channels > 0) {
    return SaveFailed(tr("メモリ領域が不足しています。"));
  }
  std::vector<const uint16_t*> boards;
  // Read in pieces the library's 32-bit byte counts can hold.
  const int64_t piece = std::max<int64_t>(1, kMostReadBytes / std::max<int64_t>(1, channels * 2));
  for (size_t b = 0; b < run.boards.size(); ++b) {
    const int id = run.boards[b].id;
    uint16_t* const dest = memory.data() + b * static_cast<size_t>(rows * channels);
    boards.push_back(dest);
    const int64_t pre = run.trigger_row;
    if (pre * channels > 0) {
      const int32_t rc = Quenlix_Read_DirectRam(
          id, static_cast<int32_t>(pre), static_cast<int32_t>(held[b] - pre),
          reinterpret_cast<int16_t*>(dest), static_cast<int32_t>(pre * channels * 2));
      if (rc != QX_SUCCESS) {
        return SaveFailed(tr("ID=%1 のプリトリガデータを読めません（%2: %3）")
                              .arg(id)
                              .arg(rc)
                              .arg(QString::fromUtf8(Quenlix_ResultText(rc))));
      }
    }
    for (int64_t done = 0; done < post;) {
      const int64_t n = std::min(piece, post - done);
      const int32_t rc =
          Quenlix_Read_DllData(id, static_cast<int32_t>(n), static_cast<int32_t>(done),
                               reinterpret_cast<int16_t*>(dest + (pre + done) * channels),
                               static_cast<int32_t>(n * channels * 2));
      if (rc != QX_SUCCESS) {
        return SaveFailed(tr("ID=%1 のデータを読めません（%2: %3）")
                              .arg(id)
                              .arg(rc)
                              .arg(QString::fromUtf8(Quenlix_ResultText(rc))));
      }
      done += n;
    }
  }

  std::unique_ptr<QProgressDialog> dialog;
  if (static_cast<int64_t>(boards.size()) * rows * channels >= kProgressDialogWords) {
    dialog =
        std::make_unique<QProgressDialog>(tr("保存中… %1").arg(path), tr("中止"), 0, 1000, this);
    dialog->setObjectName("SaveProgress");
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setMinimumDuration(500);
  }
  LiveStatus->setText(tr("保存中…"));
  const tavrel::SaveProgress progress = [&](int64_t done, int64_t total) {
    if (!dialog) return true;
    dialog->setValue(static_cast<int>(done * 1000 / std::max<int64_t>(total, 1)));
    return !dialog->wasCanceled();
  };
  std::string error;
  if (!tavrel::SaveRun(QFile::encodeName(path).toStdString(), run, boards, rows, progress,
                       &error)) {
    return SaveFailed(tr("%1 に保存できませんでした:\n%2")
                          .arg(QDir::toNativeSeparators(path), QString::fromStdString(error)));
  }
  LiveStatus->setText(run.interrupted ? tr("保存しました（途中で止まった実行: %1 スキャン）: %2")
                                            .arg(post)
                                            .arg(QDir::toNativeSeparators(path))
                                      : tr("保存しました: %1").arg(QDir::toNativeSeparators(path)));
  LiveStatus->setCursorPosition(0);
  return true;
}
