// The waveform display: draws one run of a board on any QPainter surface with move-to/line-to
// semantics and the console's pixel coordinates.
#pragma once

#include <QPainter>
#include <cstdint>

namespace tavrel {

struct WaveformView {
  int32_t pre_scans = 0;   // pre-trigger scans at the start of the samples
  int32_t post_scans = 0;  // post-trigger scans after them
  int32_t channels = 0;    // samples per scan
  int32_t centre = 32768;  // display centre, a sample code
  int32_t width = 32768;   // display half-width, a sample code (0 counts as 1)
  int32_t level_high = 0;  // 8-bit trigger levels
  int32_t level_low = 0;
  // Two's complement codes (centred on 0) are drawn as the straight-binary codes with the sign
  // bit flipped, so that 0 V sits on the centre line as in straight binary.
  bool twos_complement = false;
};

// The pen colour of channel k (0..15).
QColor ChannelColour(int channel);

// Draws frame, centre line, trigger marker, trigger levels and every channel of `samples`
// ((pre_scans + post_scans) x channels words, scan-major; null draws the frame alone) on a
// w x h surface. Above about two scans per pixel column each channel is drawn as the span its
// samples cover in every column plus the step into the next one, which covers the same pixels
// as drawing every segment. On a 32-bit QImage painted on plainly (no clip, transform,
// opacity, antialiasing or other composition mode) those lines are written into the image
// directly, with exactly the pixels QPainter gives them.
void DrawWaveforms(QPainter& painter, int w, int h, const uint16_t* samples,
                   const WaveformView& view);

// The same, every line drawn by QPainter: the reference the direct writing must match pixel
// for pixel.
void DrawWaveformsThroughPainter(QPainter& painter, int w, int h, const uint16_t* samples,
                                 const WaveformView& view);

// The same, drawing every segment: the reference the reduced drawing must match.
void DrawWaveformsEverySegment(QPainter& painter, int w, int h, const uint16_t* samples,
                               const WaveformView& view);

}  // namespace tavrel
