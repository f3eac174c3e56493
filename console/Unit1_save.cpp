// TForm1: saving the last single run to a file (the model's SaveRun, through the writers of
// quenlix-acq): the file dialog, the progress dialog and what the operator is told.
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <algorithm>
#include <memory>
#include <string>

#include "Unit1.h"

namespace {

// Runs of at least this many words show a progress dialog while they are saved.
constexpr int64_t kProgressDialogWords = int64_t{1} << 22;

}  // namespace

QString TForm1::SettingsUnknownText() const {
  return tr("パラメータセットが %1 で失敗したため、この実行の設定は分かりません。"
            "パラメータセットをやり直してからサンプリングしてください")
      .arg(QString::fromStdString(model_.SettingsUnknownAt()));
}

void TForm1::UpdateSaveButton() {
  model_.NoteRun();
  SaveButton->setEnabled(model_.CanSave());
  // A finished run that is not saved because its settings are not known says why.
  const bool unknown = !model_.SettingsUnknownAt().empty();
  SaveButton->setToolTip(unknown ? SettingsUnknownText() : QString());
  if (unknown && refused_run_ != model_.TestCount) {
    refused_run_ = model_.TestCount;
    LiveStatus->setText(SettingsUnknownText());
    LiveStatus->setCursorPosition(0);
  }
}

void TForm1::SaveButtonClick() {
  const QString path =
      QFileDialog::getSaveFileName(this, tr("サンプリングデータの保存"), QDir::homePath(),
                                   tr("CSV (*.csv);;HDF5 (*.h5 *.hdf5);;すべてのファイル (*)"));
  if (!path.isEmpty()) SaveLastRun(path);
}

// Always returns false, so that a caller can report and leave in one statement.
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
  std::unique_ptr<QProgressDialog> dialog;
  const auto writing = [&](int64_t words) -> tavrel::SaveProgress {
    if (words >= kProgressDialogWords) {
      dialog =
          std::make_unique<QProgressDialog>(tr("保存中… %1").arg(path), tr("中止"), 0, 1000, this);
      dialog->setObjectName("SaveProgress");
      dialog->setWindowModality(Qt::WindowModal);
      dialog->setMinimumDuration(500);
    }
    LiveStatus->setText(tr("保存中…"));
    return [&](int64_t done, int64_t total) {
      if (!dialog) return true;
      dialog->setValue(static_cast<int>(done * 1000 / std::max<int64_t>(total, 1)));
      return !dialog->wasCanceled();
    };
  };
  const tavrel::ConsoleModel::SaveOutcome saved =
      model_.SaveRun(QFile::encodeName(path).toStdString(), writing);
  // "ID=<board> ... (<code>: <its text>)" of a failed call.
  const auto failed = [&](const QString& text) {
    return SaveFailed(text.arg(saved.board)
                          .arg(saved.code)
                          .arg(QString::fromUtf8(Quenlix_ResultText(saved.code))));
  };
  using Kind = tavrel::ConsoleModel::SaveOutcome::Kind;
  switch (saved.kind) {
    case Kind::kNothing:
      return SaveFailed(tr("保存できる単発サンプリングのデータがありません"));
    case Kind::kSettingsUnknown:
      return SaveFailed(SettingsUnknownText());
    case Kind::kNoMemory:
      return SaveFailed(tr("メモリ領域が不足しています。"));
    case Kind::kPreRead:
      return failed(tr("ID=%1 のプリトリガデータを読めません（%2: %3）"));
    case Kind::kRead:
      return failed(tr("ID=%1 のデータを読めません（%2: %3）"));
    case Kind::kWrite:
      return SaveFailed(
          tr("%1 に保存できませんでした:\n%2")
              .arg(QDir::toNativeSeparators(path), QString::fromStdString(saved.error)));
    case Kind::kSaved:
      break;
  }
  LiveStatus->setText(saved.interrupted
                          ? tr("保存しました（途中で止まった実行: %1 スキャン）: %2")
                                .arg(saved.scans)
                                .arg(QDir::toNativeSeparators(path))
                          : tr("保存しました: %1").arg(QDir::toNativeSeparators(path)));
  LiveStatus->setCursorPosition(0);
  return true;
}
