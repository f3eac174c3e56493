#include "waveform.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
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

// Lowest and highest code of each of C channels over `scans` scans, C known to the compiler so
// that it keeps the figures in registers.
template <int C>
void SpanOf(const uint16_t* scan, int64_t scans, uint16_t flip, uint16_t* lo, uint16_t* hi) {
  uint16_t l[C], h[C];
  std::copy(lo, lo + C, l);
  std::copy(hi, hi + C, h);
  for (int64_t i = 0; i < scans; ++i, scan += C) {
    for (int k = 0; k < C; ++k) {
      const uint16_t code = scan[k] ^ flip;
      l[k] = std::min(l[k], code);
      h[k] = std::max(h[k], code);
    }
  }
  std::copy(l, l + C, lo);
  std::copy(h, h + C, hi);
}

using SpanFunction = void (*)(const uint16_t*, int64_t, uint16_t, uint16_t*, uint16_t*);

template <int... C>
constexpr std::array<SpanFunction, sizeof...(C)> SpanTable(std::integer_sequence<int, C...>) {
  return {&SpanOf<C + 1>...};
}

// The span function for `channels` per scan (1..16).
SpanFunction SpanFor(int channels) {
  static constexpr auto kTable = SpanTable(std::make_integer_sequence<int, kMaxChannels>());
  return channels == kMaxChannels ? &SpanOf16 : kTable[channels - 1];
}

// Per column and channel: the lowest and highest straight-binary code, and the codes of the
// column's first and last scan (the ends of the step into the next column). Every column holds
// scans, as there are more scans than columns.
struct Columns {
  int w = 0;
  int channels = 0;
  std::vector<uint16_t> low, high, first, last;  // column-major: [x * channels + k]
};

void Reduce(const uint16_t* samples, int64_t total, const WaveformView& view, int w, Columns* c) {
  const int channels = view.channels;
  const uint16_t flip = FlipOf(view);
  const auto size = static_cast<size_t>(w) * channels;
  c->w = w;
  c->channels = channels;
  c->low.assign(size, 0xFFFF);
  c->high.assign(size, 0);
  c->first.resize(size);
  c->last.resize(size);
  const SpanFunction span = channels <= kMaxChannels ? SpanFor(channels) : nullptr;
  auto code = [flip](uint16_t sample) -> uint16_t { return sample ^ flip; };
  // Scans of column x are those with (w * j) / total == x: up to ceil((x + 1) * total / w).
  int64_t j = 0;
  for (int x = 0; x < w && j < total; ++x) {
    const int64_t end = x < w - 1 ? ((x + 1) * total + w - 1) / w : total;
    if (end <= j) continue;
    const size_t at = static_cast<size_t>(x) * channels;
    uint16_t* lo = &c->low[at];
    uint16_t* hi = &c->high[at];
    const uint16_t* scan = samples + static_cast<size_t>(j) * channels;
    std::transform(scan, scan + channels, &c->first[at], code);
    if (span != nullptr) {
      span(scan, end - j, flip, lo, hi);
    } else {
      for (int64_t i = j; i < end; ++i, scan += channels) {
        for (int k = 0; k < channels; ++k) {
          lo[k] = std::min(lo[k], code(scan[k]));
          hi[k] = std::max(hi[k], code(scan[k]));
        }
      }
    }
    scan = samples + static_cast<size_t>(end - 1) * channels;
    std::transform(scan, scan + channels, &c->last[at], code);
    j = end;
  }
}

// Each channel as QPainter lines: per column the span of its codes, and the step from the last
// scan of the column before to the first of this one.
void DrawColumnsThroughPainter(QPainter& p, const Columns& c, const Scale& s) {
  std::vector<QLine> lines;
  lines.reserve(static_cast<size_t>(c.w) * 2);
  for (int k = 0; k < c.channels; ++k) {
    lines.clear();
    for (int x = 0; x < c.w; ++x) {
      const size_t i = static_cast<size_t>(x) * c.channels + k;
      if (x > 0) {
        const size_t from = i - c.channels;
        lines.emplace_back(x - 1, s.ClippedRow(c.last[from]), x, s.ClippedRow(c.first[i]));
      }
      lines.emplace_back(x, s.ClippedRow(c.high[i]), x, s.ClippedRow(c.low[i]));
    }
    p.setPen(ChannelColour(k));
    p.drawLines(lines.data(), static_cast<int>(lines.size()));
  }
}

// The image `p` paints on when the rasteriser below gives exactly its pixels: a 32-bit image
// of at least w x h, painted on unclipped, untransformed, opaque and aliased, and not shared (a
// shared image would be copied by writing to it, behind the painter's back). Null otherwise.
QImage* DirectTarget(QPainter& p, int w, int h) {
  QPaintDevice* device = p.device();
  if (device == nullptr || device->devType() != QInternal::Image) return nullptr;
  auto* image = static_cast<QImage*>(device);
  const QImage::Format format = image->format();
  const bool plain = format == QImage::Format_RGB32 || format == QImage::Format_ARGB32 ||
                     format == QImage::Format_ARGB32_Premultiplied;
  if (!plain || w <= 0 || h <= 0 || image->width() < w || image->height() < h ||
      !image->isDetached() || !p.deviceTransform().isIdentity() || p.hasClipping() ||
      p.renderHints().testFlag(QPainter::Antialiasing) || p.opacity() != 1.0 ||
      p.compositionMode() != QPainter::CompositionMode_SourceOver) {
    return nullptr;
  }
  return image;
}

// The channels' pixels as QPainter's aliased pen of width 1 sets them, without QPainter. Every
// channel is first laid into a column-major map of which channel owns each pixel (later
// channels over earlier ones, as they are drawn), which spans fill as runs of bytes; the map is
// then written into the image row by row.
class ColumnRasteriser {
 public:
  // Columns are padded to whole tiles of kTile x kTile pixels (the padding owned by none).
  ColumnRasteriser(int w, int h)
      : w_(w), h_(h), stride_(Padded(h)), owner_(static_cast<size_t>(Padded(w)) * stride_, 0) {}

  // The span between rows y0 and y1 of column x, both included, in either order.
  void Span(int x, int y0, int y1, uint8_t colour) {
    if (y0 > y1) std::swap(y0, y1);
    std::memset(&owner_[static_cast<size_t>(x) * stride_ + y0], colour, y1 - y0 + 1);
  }

  // The line from (x - 1, a) to (x, b). Lines at most 45 degrees steep set a in the first
  // column and b in the second. Steeper ones take the rows from a towards b, without b, in the
  // first column, and b in the second; but stepping down, QPainter moves along the rows in
  // 16.16 fixed point by 1/n of a column (n = b - a, truncated), from half a step before a,
  // so that the last row reaches the second column only when the rounding lets it.
  void Step(int x, int a, int b, uint8_t colour) {
    const int n = b - a;
    if (n >= -1 && n <= 1) {
      Span(x - 1, a, a, colour);
      Span(x, b, b, colour);
    } else if (n < 0) {
      Span(x - 1, b + 1, a, colour);
      Span(x, b, b, colour);
    } else {
      constexpr int64_t kOne = 1 << 16;
      const int64_t step = kOne / n;
      Span(x - 1, a, b - 1, colour);
      const bool reaches = (n + 1) * step - (step >> 1) >= kOne;
      Span(reaches ? x : x - 1, b, b, colour);
    }
  }

  // Writes the owned pixels into `image` with `colours[owner - 1]`, a tile at a time: its
  // columns of the map are turned into rows, and rows that no channel owns are passed over.
  void WriteTo(QImage* image, const QRgb* colours) const {
    const auto line = static_cast<size_t>(image->bytesPerLine()) / sizeof(QRgb);
    auto* pixels = reinterpret_cast<QRgb*>(image->bits());
    for (int x0 = 0; x0 < w_; x0 += kTile) {
      const int columns = std::min(kTile, w_ - x0);
      for (int y0 = 0; y0 < h_; y0 += kTile) {
        alignas(16) uint8_t rows[kTile][kTile];
        Transpose(&owner_[static_cast<size_t>(x0) * stride_ + y0], rows);
        const int count = std::min(kTile, h_ - y0);
        for (int j = 0; j < count; ++j) {
          uint64_t halves[2];
          std::memcpy(halves, rows[j], sizeof halves);
          if ((halves[0] | halves[1]) == 0) continue;
          QRgb* out = pixels + (y0 + j) * line + x0;
          for (int i = 0; i < columns; ++i) {
            if (rows[j][i] != 0) out[i] = colours[rows[j][i] - 1];
          }
        }
      }
    }
  }

 private:
  static constexpr int kTile = 16;
  static int Padded(int n) { return (n + kTile - 1) / kTile * kTile; }

  // rows[j][i] = the byte at `from + i * stride_ + j`: a tile of the column-major map turned
  // row-major.
  void Transpose(const uint8_t* from, uint8_t (*rows)[kTile]) const {
#if defined(__SSE2__)
    __m128i r[kTile];
    for (int i = 0; i < kTile; ++i) {
      r[i] = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(from + static_cast<size_t>(i) * stride_));
    }
    // Bytes, then pairs, quadruples and halves of columns interleaved: each step doubles the
    // run of one row's bytes.
    __m128i a[kTile], b[kTile];
    for (int i = 0; i < kTile; i += 2) {
      a[i] = _mm_unpacklo_epi8(r[i], r[i + 1]);
      a[i + 1] = _mm_unpackhi_epi8(r[i], r[i + 1]);
    }
    for (int g = 0; g < kTile; g += 4) {
      b[g] = _mm_unpacklo_epi16(a[g], a[g + 2]);
      b[g + 1] = _mm_unpackhi_epi16(a[g], a[g + 2]);
      b[g + 2] = _mm_unpacklo_epi16(a[g + 1], a[g + 3]);
      b[g + 3] = _mm_unpackhi_epi16(a[g + 1], a[g + 3]);
    }
    for (int q = 0; q < 4; ++q) {
      const __m128i low_lo = _mm_unpacklo_epi32(b[q], b[4 + q]);
      const __m128i low_hi = _mm_unpackhi_epi32(b[q], b[4 + q]);
      const __m128i high_lo = _mm_unpacklo_epi32(b[8 + q], b[12 + q]);
      const __m128i high_hi = _mm_unpackhi_epi32(b[8 + q], b[12 + q]);
      const __m128i t[4] = {
          _mm_unpacklo_epi64(low_lo, high_lo), _mm_unpackhi_epi64(low_lo, high_lo),
          _mm_unpacklo_epi64(low_hi, high_hi), _mm_unpackhi_epi64(low_hi, high_hi)};
      for (int m = 0; m < 4; ++m) {
        _mm_store_si128(reinterpret_cast<__m128i*>(rows[4 * q + m]), t[m]);
      }
    }
#else
    for (int i = 0; i < kTile; ++i) {
      for (int j = 0; j < kTile; ++j) rows[j][i] = from[static_cast<size_t>(i) * stride_ + j];
    }
#endif
  }

  int w_;
  int h_;
  int stride_;  // bytes from one column of the map to the next
  std::vector<uint8_t> owner_;
};

void RasteriseColumns(QImage* image, int h, const Columns& c, const Scale& s) {
  ColumnRasteriser r(c.w, h);
  for (int k = 0; k < c.channels; ++k) {
    const auto colour = static_cast<uint8_t>((k & (kMaxChannels - 1)) + 1);
    for (int x = 0; x < c.w; ++x) {
      const size_t i = static_cast<size_t>(x) * c.channels + k;
      if (x > 0) r.Step(x, s.ClippedRow(c.last[i - c.channels]), s.ClippedRow(c.first[i]), colour);
      r.Span(x, s.ClippedRow(c.high[i]), s.ClippedRow(c.low[i]), colour);
    }
  }
  QRgb colours[kMaxChannels];
  for (int k = 0; k < kMaxChannels; ++k) colours[k] = ChannelColour(k).rgb();
  r.WriteTo(image, colours);
}

// The reduced drawing; `direct` lets the channels be rasterised without QPainter where that
// gives the same pixels.
void DrawReduced(QPainter& p, int w, int h, const uint16_t* samples, const WaveformView& view,
                 bool direct) {
  const int64_t total = int64_t{view.pre_scans} + view.post_scans;
  if (total <= kScansPerColumnDrawnWhole * w || samples == nullptr) {
    DrawWaveformsEverySegment(p, w, h, samples, view);
    return;
  }
  const Scale s = MakeScale(view, h);
  DrawFrame(p, w, h, view, s);
  if (DrawStub(p, samples, view, s) || view.channels <= 0) return;
  Columns columns;
  Reduce(samples, total, view, w, &columns);
  QImage* image = direct ? DirectTarget(p, w, h) : nullptr;
  if (image != nullptr) {
    RasteriseColumns(image, h, columns, s);
  } else {
    DrawColumnsThroughPainter(p, columns, s);
  }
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
  DrawReduced(p, w, h, samples, view, true);
}

void DrawWaveformsThroughPainter(QPainter& p, int w, int h, const uint16_t* samples,
                                 const WaveformView& view) {
  DrawReduced(p, w, h, samples, view, false);
}
}  // namespace tavrel
