#include "png.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <cerrno>
#include <cstring>

#include "waveform.h"

namespace acq {

bool WritePng(int fd, const std::string& path, const qxa::RunDescription& run,
              const std::vector<const uint16_t*>& boards, int64_t pre, int64_t post, int level_low,
              int level_high, std::string* error) {
  // The console's canvas size, one per board.
  constexpr int kWidth = 690;
  constexpr int kHeight = 473;
  const int panels = static_cast<int>(boards.size());
  if (panels == 0 || pre + post <= 0 || pre + post > INT32_MAX) {
    *error = "nothing to draw";
    return false;
  }
  QImage image(kWidth, kHeight * panels, QImage::Format_RGB32);
  image.fill(Qt::white);
  tavrel::WaveformView view;
  view.pre_scans = static_cast<int32_t>(pre);
  view.post_scans = static_cast<int32_t>(post);
  view.channels = static_cast<int32_t>(run.settings.channels.size());
  // Two's complement codes are centred on 0: drawn so that 0 V sits on the centre line, as in
  // straight binary.
  view.twos_complement = run.settings.code == 1;
  {
    QPainter painter(&image);
    for (int b = 0; b < panels; ++b) {
      const uint16_t* samples = boards[b];
      view.level_low = level_low;
      view.level_high = level_high;
      painter.save();
      painter.translate(0, kHeight * b);
      tavrel::DrawWaveforms(painter, kWidth, kHeight, samples, view);
      painter.restore();
    }
  }
  QFile file;
  errno = 0;
  if (!file.open(fd, QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.flush()) {
    const int cause = errno;
    *error = "writing " + path +
             " failed: " + (cause != 0 ? std::strerror(cause) : file.errorString().toStdString());
    return false;
  }
  return true;
}

}  // namespace acq
