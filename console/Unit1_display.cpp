// TForm1: the waveform display: the last run read back from the boards and drawn on Image1;
// the live view's frames and status line.
#include <QPainter>
#include <QPixmap>
#include <cstdint>

#include "Unit1.h"
#include "waveform.h"

void TForm1::Display_Data() {
  if (PageControl1->currentIndex() == 0) return;
  int32_t centre = 0, width = 0, high = 0, low = 0;
  if (!ReadInt(Edit[6], &centre) || !ReadInt(Edit[8], &width) || !ReadInt(Edit[7], &high) ||
      !ReadInt(Edit[9], &low)) {
    return;
  }
  using Read = tavrel::ConsoleModel::ReadResult;
  switch (model_.ReadRun(ComboBox[10]->currentIndex())) {
    case Read::kNoMemory:
      Edit[11]->setText(tr("メモリ領域が不足しています。"));
      return;
    case Read::kReadFailed:
      Edit[11]->setText("ReadDllData fail");
      Edit[16]->setText(QString::number(model_.retc));
      return;
    case Read::kPreReadFailed:
      Edit[11]->setText("Read pritrigger buffer failed");
      return;
    case Read::kRead:
      break;
  }
  const tavrel::ConsoleModel& m = model_;
  Edit[11]->setText(m.pre_sampled * m.no_ch > 0 ? "Read pritrigger buffer success"
                                                : "ReadDllData success");
  tavrel::WaveformView view;
  view.pre_scans = m.pre_sampled;
  view.post_scans = m.post_sampled;
  view.channels = m.no_ch;
  view.centre = centre;
  view.width = width;
  view.level_high = high;
  view.level_low = low;
  DrawOnCanvas(m.disp_buffer.get(), view);
}

void TForm1::DrawOnCanvas(const uint16_t* samples, tavrel::WaveformView view) {
  // Two's complement is drawn as the same picture as straight binary.
  view.twos_complement = model_.ad_code == 1;
  {
    QPainter painter(&canvas_);
    tavrel::DrawWaveforms(painter, canvas_.width(), canvas_.height(), samples, view);
  }
  // The picture covers the whole label: its repaints (25 a second while the live view runs)
  // need not paint the page behind it first.
  Image1->setAttribute(Qt::WA_OpaquePaintEvent, Image1->size() == canvas_.size());
  Image1->setPixmap(QPixmap::fromImage(canvas_));
}

void TForm1::DrawLiveFrame(const uint16_t* samples, int64_t rows, int32_t channels) {
  if (PageControl1->currentIndex() == 0 || rows <= 0 || channels <= 0) return;
  // Read quietly: an edit being typed into must not raise an error box 25 times a second.
  QLineEdit* const edits[4] = {Edit[6], Edit[8], Edit[7], Edit[9]};
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    const int32_t v = edits[i]->text().toInt(&ok, 10);
    if (ok) live_range_[i] = v;
  }
  tavrel::WaveformView view;
  view.post_scans = static_cast<int32_t>(rows);
  view.channels = channels;
  view.centre = live_range_[0];
  view.width = live_range_[1];
  view.level_high = live_range_[2];
  view.level_low = live_range_[3];
  DrawOnCanvas(samples, view);
}

void TForm1::ShowLiveStatus() {
  using State = tavrel::LiveView::State;
  if (!live_.enabled() || live_.state() == State::kIdle) {
    LiveStatus->clear();
    return;
  }
  QString text;
  switch (live_.state()) {
    case State::kWaiting:
      text = tr("トリガ待ち");
      break;
    case State::kSampling:
      // Not "sampling" over a picture that cannot be drawn: why not, and what to change.
      text = live_.RingTooShortToDraw()
                 ? tr("表示不可: サンプリング数を %2 より大きく、または転送サイズを小さく"
                      "（リング %1 ≤ 転送ブロック %2 スキャン）")
                       .arg(live_.RingScans())
                       .arg(live_.BlockScans())
                 : tr("サンプリング中");
      break;
    default:
      text = tr("終了");
      break;
  }
  text += "  " + tr("%1 スキャン/秒").arg(qRound64(live_.ScansPerSecond()));
  if (live_.ring()) text += "  " + tr("上書き %1").arg(live_.Skipped());
  // Set only when it changed: the view refreshes 25 times a second, its figures less often,
  // and every new text is laid out and painted again.
  if (LiveStatus->text() == text) return;
  LiveStatus->setText(text);
  LiveStatus->setToolTip(text);
  LiveStatus->setCursorPosition(0);
}
