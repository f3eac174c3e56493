// TForm1: the waveform display: the last run read back from the boards and drawn on Image1;
// the live view's frames and status line.
#include <QPainter>
#include <QPixmap>
#include <cstdint>
#include <new>

#include "Unit1.h"
#include "Unit1_private.h"
#include "waveform.h"

using tavrel::form::kMemoryStepWords;

void TForm1::Display_Data() {
  if (PageControl1->currentIndex() == 0) return;
  int32_t centre = 0, width = 0, high = 0, low = 0;
  if (!ReadInt(Edit[6], &centre) || !ReadInt(Edit[8], &width) || !ReadInt(Edit[7], &high) ||
      !ReadInt(Edit[9], &low)) {
    return;
  }
  int32_t status[2] = {};
  if (num_board > 0 && UsableBoard(0)) {
    Quenlix_Get_Status(board_no[0], &post_sampled, &pre_sampled, status);
  }
  if (post_sampled == 0) post_sampled = 1;
  if ((status[1] & QX_STATUS1_MEMORY_WRAPPED) != 0 && no_ch != 0) {
    pre_sampled = ComboBox[10]->currentIndex() * kMemoryStepWords / no_ch;
  }
  disp_buffer.reset();
  const int64_t words = (int64_t{pre_sampled} + post_sampled) * no_ch;
  disp_buffer.reset(words > 0 && words < INT32_MAX / 2 ? new (std::nothrow) uint16_t[words]()
                                                       : nullptr);
  if (!disp_buffer && words > 0) {
    Edit[11]->setText(tr("メモリ領域が不足しています。"));
    return;
  }
  retc = Quenlix_Read_DllData(SelectedBoard, post_sampled, 0,
                              reinterpret_cast<int16_t*>(disp_buffer.get()) + pre_sampled * no_ch,
                              post_sampled * no_ch * 2);
  if (retc != 0) {
    Edit[11]->setText("ReadDllData fail");
    disp_buffer.reset();
    Edit[16]->setText(QString::number(retc));
    return;
  }
  Edit[11]->setText("ReadDllData success");
  pre_position = 0;
  if (pre_sampled * no_ch > 0) {
    retc = Quenlix_Read_DirectRam(SelectedBoard, pre_sampled, pre_position,
                                  reinterpret_cast<int16_t*>(disp_buffer.get()),
                                  pre_sampled * no_ch * 2);
    if (retc != 0) {
      Edit[11]->setText("Read pritrigger buffer failed");
      disp_buffer.reset();
      return;
    }
    Edit[11]->setText("Read pritrigger buffer success");
  }
  tavrel::WaveformView view;
  view.pre_scans = pre_sampled;
  view.post_scans = post_sampled;
  view.channels = no_ch;
  view.centre = centre;
  view.width = width;
  view.level_high = high;
  view.level_low = low;
  DrawOnCanvas(disp_buffer.get(), view);
}

void TForm1::DrawOnCanvas(const uint16_t* samples, tavrel::WaveformView view) {
  // Two's complement is drawn as the same picture as straight binary.
  view.twos_complement = ad_code == 1;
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
                 ? tr("表示できません: リング %1 ≤ 転送ブロック %2 スキャン"
                      "（サンプリング数を %2 より大きくするか、転送サイズを小さくしてください）")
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
