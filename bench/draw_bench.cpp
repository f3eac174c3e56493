// Waveform drawing: 16 channels of 1,000,000 scans onto the console's 690 x 473 surface, the
// reduced drawing beside drawing every segment. Prints "name: value unit" lines.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "best_time.h"
#include "waveform.h"

namespace {

// The image is made once, outside the timing, and reused; each timed round includes setting up and
// ending its own painter, so drawing is finished before the clock is read.
double Milliseconds(void (*draw)(QPainter&, int, int, const uint16_t*, const tavrel::WaveformView&),
                    const std::vector<uint16_t>& samples, const tavrel::WaveformView& view,
                    int rounds) {
  QImage image(690, 473, QImage::Format_RGB32);
  return BestMilliseconds(rounds, [&] {
    QPainter painter(&image);
    draw(painter, 690, 473, samples.data(), view);
  });
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  tavrel::WaveformView view;
  view.channels = 16;
  view.post_scans = 1000000;
  std::vector<uint16_t> samples(static_cast<size_t>(view.channels) * view.post_scans);
  // The fixed seed gives the same signal on every run, so timings from separate runs compare.
  std::mt19937 random(1);
  int v[16] = {};
  for (size_t i = 0; i < samples.size(); ++i) {
    int& level = v[i % 16];
    // Each channel walks by -300 to 300 a scan, held to -32768..32767: from 32700 a step of +300
    // gives 65768, clamped to 65535, so level 32767 and sample 65535.
    level = std::clamp(level + static_cast<int>(random() % 601) - 300 + 32768, 0, 65535) - 32768;
    samples[i] = static_cast<uint16_t>(level + 32768);
  }
  // Any argument, not just --reduced-only, raises the rounds from 5 to 50.
  std::printf("draw_16x1000000_reduced: %.1f ms\n",
              Milliseconds(tavrel::DrawWaveforms, samples, view, argc > 1 ? 50 : 5));
  if (argc > 1 && std::string(argv[1]) == "--reduced-only") return 0;
  std::printf("draw_16x1000000_every_segment: %.1f ms\n",
              Milliseconds(tavrel::DrawWaveformsEverySegment, samples, view, 1));
  return 0;
}
