#include "waveform.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <vector>

namespace tavrel {

namespace {

// A trigger level is the high byte of a sample code.
constexpr int32_t kLevelToCode = 256;
// Length of the stub that shows a single scan.
constexpr int kStubPixels = 20;
// Channels a board scans at most; SpanOf16 handles exactly this many.
constexpr int kMaxChannels = 16;
// More scans than this per column are reduced to each column's span instead of every segment.
constexpr int64_t kScansPerColumnDrawnWhole = 2;
// Sample codes offset so that signed 16-bit comparisons order them as unsigned.
constexpr uint16_t kSignFlip = 0x8000;

// Signed 32-bit arithmetic as the display defines it: products wrap, divisions truncate.
int32_t Mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

struct Scale {
  int32_t bottom;
  int32_t top;
  int32_t h;
  // Unclipped row of a sample code.
  int32_t Row(int32_t v) const {
    const int32_t range = top - bottom;
    return h - (range != 0 ? Mul(v - bottom, h) / range : 0);
  }
  int32_t ClippedRow(int32_t v) const {
    const int32_t y = Row(v);
    return y >= h ? h - 1 : (y < 0 ? 0 : y);
  }
};

Scale MakeScale(const WaveformView& view, int h) {
  const int32_t width = view.width == 0 ? 1 : view.width;
  return {view.centre - width, view.centre + width, h};
}

// Frame, centre line, trigger marker and trigger levels.
void DrawFrame(QPainter& p, int w, int h, const WaveformView& view, const Scale& scale) {
  // The whole surface is cleared, so nothing of an earlier display survives.
  p.fillRect(0, 0, w, h, Qt::white);
  p.setPen(Qt::black);
  const QPoint frame[] = {{0, 0}, {w - 1, 0}, {w - 1, h - 1}, {0, h - 1}, {0, 0}};
  p.drawPolyline(frame, 5);
  p.setPen(Qt::red);
  p.drawLine(0, h / 2, w, h / 2);
  if (view.pre_scans > 0) {
    const double pre = view.pre_scans;
    const double ratio =
        view.post_scans > 1 ? (pre + view.post_scans - 1) / pre : (pre + view.post_scans) / pre;
    const int x = static_cast<int>(w / ratio);
    p.drawLine(x, 0, x, h - 1);
  }
  p.setPen(Qt::blue);
  for (int32_t level : {view.level_high, view.level_low}) {
    const int32_t y = scale.Row(Mul(level, kLevelToCode));
    p.drawLine(0, y, w - 1, y);
  }
}

// Column of scan j of `total`: w * j / total, in 64 bits so that long runs reach the right edge.
int ColumnOf(int w, int64_t scan, int64_t total) {
  return static_cast<int>(std::min<int64_t>(w * scan / total, w - 1));
}

// What a sample is xor-ed with to give its straight-binary code.
uint16_t FlipOf(const WaveformView& view) {
  return view.twos_complement ? kSignFlip : 0;
}

// Single scan: a short stub of channel 0 at its first sample. True if it was drawn.
bool DrawStub(QPainter& p, const uint16_t* samples, const WaveformView& view, const Scale& s) {
  if (view.post_scans >= 2 || view.channels <= 0) return false;
  p.setPen(ChannelColour(0));
  const int32_t y = s.ClippedRow(samples[0] ^ FlipOf(view));
  p.drawLine(0, y, kStubPixels, y);
  return true;
}

// Lowest and highest straight-binary code (samples xor `flip`) of each of 16 channels over
// `scans` scans: two 8-lane registers per scan. Plain x86-64 has no unsigned 16-bit minimum,
// so codes are compared as signed values offset by 0x8000 (a two's complement sample already
// is that signed value).
void SpanOf16(const uint16_t* scan, int64_t scans, uint16_t flip, uint16_t* lo, uint16_t* hi) {
#if defined(__SSE2__)
  const __m128i offset = _mm_set1_epi16(static_cast<int16_t>(kSignFlip));
  const __m128i sample_offset = _mm_set1_epi16(static_cast<int16_t>(kSignFlip ^ flip));
  auto load = [&](const uint16_t* p) {
    return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), offset);
  };
  auto load_sample = [&](const uint16_t* p) {
    return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), sample_offset);
  };
  __m128i l0 = load(lo), l1 = load(lo + 8), h0 = load(hi), h1 = load(hi + 8);
  for (int64_t i = 0; i < scans; ++i, scan += kMaxChannels) {
    const __m128i a = load_sample(scan);
    const __m128i b = load_sample(scan + 8);
    l0 = _mm_min_epi16(l0, a);
    l1 = _mm_min_epi16(l1, b);
    h0 = _mm_max_epi16(h0, a);
    h1 = _mm_max_epi16(h1, b);
  }
  auto store = [&](uint16_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_xor_si128(v, offset));
  };
  store(lo, l0);
  store(lo + 8, l1);
  store(hi, h0);
  store(hi + 8, h1);
#else
  for (int64_t i = 0; i < scans; ++i, scan += kMaxChannels) {
    for (int k = 0; k < kMaxChannels; ++k) {
      lo[k] = std::min<uint16_t>(lo[k], scan[k] ^ flip);
      hi[k] = std::max<uint16_t>(hi[k], scan[k] ^ flip);
    }
  }
#endif
}

}  // namespace

QColor ChannelColour(int channel) {
  static const QColor kColours[kMaxChannels] = {
      {0, 0, 0},   {0, 0, 255},     {128, 128, 128}, {0, 128, 0},  {0, 255, 0},   {192, 192, 192},
      {128, 0, 0}, {160, 160, 164}, {192, 220, 192}, {0, 0, 128},  {128, 128, 0}, {128, 0, 128},
      {255, 0, 0}, {166, 202, 240}, {255, 255, 0},   {255, 0, 255}};
  return kColours[channel & (kMaxChannels - 1)];
}

void DrawWaveformsEverySegment(QPainter& p, int w, int h, const uint16_t* samples,
                               const WaveformView& view) {
  const Scale s = MakeScale(view, h);
  DrawFrame(p, w, h, view, s);
  if (samples == nullptr || DrawStub(p, samples, view, s)) return;
  const int64_t total = int64_t{view.pre_scans} + view.post_scans;
  const uint16_t flip = FlipOf(view);
  std::vector<QPoint> points(static_cast<size_t>(total));
  for (int k = 0; k < view.channels; ++k) {
    p.setPen(ChannelColour(k));
    for (int64_t j = 0; j < total; ++j) {
      const int x = j == 0 ? 0 : ColumnOf(w, j, total);
      const uint16_t code = samples[static_cast<size_t>(j) * view.channels + k] ^ flip;
      points[j] = QPoint(x, s.ClippedRow(code));
    }
    p.drawPolyline(points.data(), static_cast<int>(total));
  }
}

void DrawWaveforms(QPainter& p, int w, int h, const uint16_t* samples, const WaveformView& view) {
  const int64_t total = int64_t{view.pre_scans} + view.post_scans;
  if (total <= kScansPerColumnDrawnWhole * w || samples == nullptr) {
    DrawWaveformsEverySegment(p, w, h, samples, view);
    return;
  }
  const Scale s = MakeScale(view, h);
  DrawFrame(p, w, h, view, s);
  if (DrawStub(p, samples, view, s)) return;
  const int channels = view.channels;
  const uint16_t flip = FlipOf(view);
  // One pass over the samples: per column and channel the lowest and highest code, and the
  // first and last sample of the column (the ends of the step between columns). Rows fall as
  // codes rise, so only those samples need mapping to rows.
  std::vector<uint16_t> low(static_cast<size_t>(w) * channels, 0xFFFF);
  std::vector<uint16_t> high(static_cast<size_t>(w) * channels, 0);
  std::vector<uint16_t> first(static_cast<size_t>(w) * channels);
  std::vector<uint16_t> last(static_cast<size_t>(w) * channels);
  std::vector<char> used(w, 0);
  // Scans of column x are those with (w * j) / total == x: up to ceil((x + 1) * total / w).
  int64_t j = 0;
  for (int x = 0; x < w && j < total; ++x) {
    const int64_t end = x < w - 1 ? ((x + 1) * total + w - 1) / w : total;
    if (end <= j) continue;
    uint16_t* lo = &low[static_cast<size_t>(x) * channels];
    uint16_t* hi = &high[static_cast<size_t>(x) * channels];
    const uint16_t* scan = samples + static_cast<size_t>(j) * channels;
    auto code = [flip](uint16_t sample) -> uint16_t { return sample ^ flip; };
    std::transform(scan, scan + channels, &first[static_cast<size_t>(x) * channels], code);
    used[x] = 1;
    if (channels == kMaxChannels) {
      SpanOf16(scan, end - j, flip, lo, hi);
    } else {
      for (int64_t i = j; i < end; ++i, scan += channels) {
        for (int k = 0; k < channels; ++k) {
          lo[k] = std::min(lo[k], code(scan[k]));
          hi[k] = std::max(hi[k], code(scan[k]));
        }
      }
    }
    scan = samples + static_cast<size_t>(end - 1) * channels;
    std::transform(scan, scan + channels, &last[static_cast<size_t>(x) * channels], code);
    j = end;
  }
  std::vector<QLine> lines;
  lines.reserve(static_cast<size_t>(w) * 2);
  for (int k = 0; k < channels; ++k) {
    lines.clear();
    int previous = -1;
    for (int x = 0; x < w; ++x) {
      if (!used[x]) continue;
      const size_t i = static_cast<size_t>(x) * channels + k;
      if (previous >= 0) {
        const size_t from = static_cast<size_t>(previous) * channels + k;
        lines.emplace_back(previous, s.ClippedRow(last[from]), x, s.ClippedRow(first[i]));
      }
      lines.emplace_back(x, s.ClippedRow(high[i]), x, s.ClippedRow(low[i]));
      previous = x;
    }
    p.setPen(ChannelColour(k));
    p.drawLines(lines.data(), static_cast<int>(lines.size()));
  }
}

}  // namespace tavrel
