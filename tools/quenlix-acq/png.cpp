/*
 * Turns the sample codes of a finished run into a PNG picture, a panel per board stacked
 * downwards, and writes it to a descriptor the caller has opened. WritePng checks the sizes, makes
 * sure a Qt application exists, then has DrawPanel paint each board into one image held in memory.
 * DrawPanel first finds the volt and time spans of the data, and the grid, waveforms, trigger
 * marks and labels all go through the two mappings built from them. Encoding starts only after
 * painting has ended, and the descriptor sees nothing until the whole picture is encoded.
 */
#include "png.h"

#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace acq {

namespace {

// One panel per board.
constexpr int kWidth = 1100;
constexpr int kPanelHeight = 380;
// These margins leave a plot of 908 by 306 pixels: 1100 - 72 - 120 across and 380 - 30 - 44 down.
// The right one holds the legend, the bottom one the tick labels and the axis title.
constexpr int kLeft = 72, kRight = 120, kTop = 30, kBottom = 44;

// Sixteen colours told apart on white, a channel's by its position in the scan list.
constexpr QRgb kColours[16] = {0x1f77b4, 0xd62728, 0x2ca02c, 0xff7f0e, 0x9467bd, 0x8c564b,
                               0xe377c2, 0x17becf, 0xbcbd22, 0x7f7f7f, 0x393b79, 0xad494a,
                               0x637939, 0x8c6d31, 0x7b4173, 0x3182bd};

// Qt's own notes about the platform it draws on (no XDG_RUNTIME_DIR, say) say nothing about the
// picture: only its critical and fatal messages reach standard error.
void QuietQtNotes(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtCriticalMsg || type == QtFatalMsg) {
    std::fprintf(stderr, "quenlix-acq: %s\n", text.toLocal8Bit().constData());
  }
}

// Text needs a QGuiApplication; quenlix-acq has none, so one is made on the offscreen platform.
void EnsureGuiApplication() {
  // An application that already exists is used as it is, and its message handler is left alone.
  if (QGuiApplication::instance() != nullptr) return;
  qInstallMessageHandler(QuietQtNotes);
  // A platform chosen in the environment is kept; offscreen needs no display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // QGuiApplication keeps references to argc and argv, so these must live as long as it does,
  // hence static.
  static int argc = 1;
  static char name[] = "quenlix-acq";
  static char* argv[] = {name, nullptr};
  static std::unique_ptr<QGuiApplication> app = std::make_unique<QGuiApplication>(argc, argv);
}

// About `count` round tick values from lo to hi: steps of 1, 2 or 5 x 10^n.
std::vector<double> Ticks(double lo, double hi, int count, double* step_out) {
  // Needs hi > lo, or the logarithm has no finite value. From -1.1 to 1.1 with count 6, raw is
  // 0.367 and magnitude 0.1, so the step becomes 0.5 and the ticks run from -1 to 1, five of them.
  const double raw = (hi - lo) / std::max(count, 1);
  const double magnitude = std::pow(10, std::floor(std::log10(raw)));
  double step = magnitude;
  // raw is below ten times magnitude, so the last factor reaches it when the smaller ones do not.
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    step = m * magnitude;
    if (step >= raw) break;
  }
  std::vector<double> ticks;
  // The small allowance keeps a last tick that repeated adding has pushed just past hi.
  for (double t = std::ceil(lo / step) * step; t <= hi + step * 1e-9; t += step) {
    // A sum that misses zero by rounding is made exactly 0, so that its label cannot read "-0.0".
    ticks.push_back(std::fabs(t) < step * 1e-9 ? 0 : t);
  }
  *step_out = step;
  return ticks;
}

// A tick's label with as many decimals as its step needs.
QString TickText(double value, double step) {
  // A step of 0.5 gives 1 decimal, 0.02 gives 2, and 20 is clamped to 0. The 1e-9 keeps a step
  // such as 0.001 from gaining a decimal when its logarithm comes out just under -3.
  const int decimals = std::clamp(static_cast<int>(-std::floor(std::log10(step) + 1e-9)), 0, 6);
  return QString::number(value, 'f', decimals);
}

// One board's data as DrawPanel takes it. The samples are borrowed and lie scan after scan, rows x
// channels codes; row `pre` is the trigger scan, at time zero.
struct Panel {
  const uint16_t* samples;
  int64_t rows, channels, pre;
  double period;
  qxa::Scaling scaling;
};

// Paints one board inside `area`. The order matters: later strokes cover earlier ones, so the grid
// comes first and the frame and legend last.
void DrawPanel(QPainter& p, const QRect& area, const Panel& d, const qxa::RunDescription& run,
               int board, int level_low, int level_high) {
  const QRect plot(area.left() + kLeft, area.top() + kTop, area.width() - kLeft - kRight,
                   area.height() - kTop - kBottom);
  // The volts axis spans the data, a little beyond it.
  double lo = 1e300, hi = -1e300;
  for (int64_t i = 0; i < d.rows * d.channels; ++i) {
    const double v = d.scaling.Volts(d.samples[i]);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // A flat signal would make y_of divide by zero; one steady at 2 V gets an axis from 1 to 3 V
  // before the padding.
  if (!(hi > lo)) {
    lo -= 1;
    hi += 1;
  }
  const double pad = (hi - lo) * 0.05;
  lo -= pad;
  hi += pad;
  // With 100 history rows of 1000 at 1 ms, time runs from -0.1 s to 0.899 s. The end is kept at
  // least a period after the start, so a single scan does not make x_of divide by zero.
  const double t0 = -static_cast<double>(d.pre) * d.period;
  const double t1 = std::max(static_cast<double>(d.rows - 1 - d.pre) * d.period, t0 + d.period);
  const auto x_of = [&](double t) { return plot.left() + (t - t0) / (t1 - t0) * plot.width(); };
  // Pixel rows count downwards, so the volts are subtracted from the bottom edge.
  const auto y_of = [&](double v) { return plot.bottom() - (v - lo) / (hi - lo) * plot.height(); };

  QFont font = p.font();
  font.setPixelSize(12);
  p.setFont(font);
  const QFontMetrics metrics(font);
  // Grid and ticks.
  double step = 0;
  p.setPen(QPen(QColor(0xe0, 0xe0, 0xe0), 1));
  const std::vector<double> yt = Ticks(lo, hi, 6, &step);
  for (const double v : yt) {
    const int y = static_cast<int>(std::lround(y_of(v)));
    p.setPen(QPen(QColor(0xe4, 0xe4, 0xe4), 1));
    p.drawLine(plot.left(), y, plot.right(), y);
    p.setPen(Qt::black);
    p.drawLine(plot.left() - 4, y, plot.left(), y);
    const QString text = TickText(v, step);
    p.drawText(plot.left() - 8 - metrics.horizontalAdvance(text), y + metrics.ascent() / 2, text);
  }
  double tstep = 0;
  // Milliseconds for a run shorter than a second.
  const double unit = t1 - t0 < 1 ? 1e-3 : 1;
  // Ticks are chosen in the unit shown, so that the labels are round in milliseconds too; x_of
  // takes seconds, hence the multiplication by `unit` below.
  const std::vector<double> xt = Ticks(t0 / unit, t1 / unit, 8, &tstep);
  for (const double t : xt) {
    const int x = static_cast<int>(std::lround(x_of(t * unit)));
    p.setPen(QPen(QColor(0xe4, 0xe4, 0xe4), 1));
    p.drawLine(x, plot.top(), x, plot.bottom());
    p.setPen(Qt::black);
    p.drawLine(x, plot.bottom(), x, plot.bottom() + 4);
    const QString text = TickText(t, tstep);
    p.drawText(x - metrics.horizontalAdvance(text) / 2, plot.bottom() + 6 + metrics.ascent(), text);
  }
  // Axis titles and the panel's title.
  p.drawText(plot.left() + plot.width() / 2 - 80, area.bottom() - 6,
             unit < 1 ? "time from the trigger (ms)" : "time from the trigger (s)");
  // The turn for the upright title must be undone, or everything painted after it would be rotated
  // too.
  p.save();
  p.translate(area.left() + 16, plot.top() + plot.height() / 2 + 20);
  p.rotate(-90);
  p.drawText(0, 0, "volts");
  p.restore();
  QFont bold = font;
  bold.setBold(true);
  p.setFont(bold);
  const qxa::BoardIdentity& who = run.boards[static_cast<size_t>(board)];
  p.drawText(
      plot.left(), area.top() + 20,
      QString("board %1%2")
          .arg(who.id)
          .arg(who.serial.empty() ? QString() : QString("  (serial %1)").arg(who.serial.c_str())));
  p.setFont(font);
  const char* kind = run.settings.trigger >= 0 && run.settings.trigger < 11
                         ? qxa::kTriggerKinds[run.settings.trigger].name
                         : "?";
  p.drawText(plot.left() + 300, area.top() + 20,
             QString("trigger %1   %2 scans   %3 s per scan   %4 history rows")
                 .arg(kind)
                 .arg(d.rows)
                 .arg(d.period, 0, 'g', 6)
                 .arg(d.pre));

  // The waveforms: with more scans than columns, each column's minimum to maximum per channel,
  // as a band; the widest bands first, so that the narrower ones stay in sight.
  p.setClipRect(plot.adjusted(0, -1, 1, 1));
  // Smoothing is for the waveforms only and is switched off after them, but the clip set above
  // stays on for the trigger marks as well.
  p.setRenderHint(QPainter::Antialiasing, true);
  const auto v_at = [&](int64_t row, int64_t c) {
    return d.scaling.Volts(d.samples[row * d.channels + c]);
  };
  // With no more scans than pixel columns, each scan gets its own point.
  if (d.rows <= plot.width()) {
    for (int64_t c = 0; c < d.channels; ++c) {
      // Colours repeat after sixteen channels; the legend uses the same index, so the two agree.
      p.setPen(QPen(QColor(kColours[c % 16]), 1.2));
      QPolygonF line;
      for (int64_t r = 0; r < d.rows; ++r) {
        line << QPointF(x_of(static_cast<double>(r - d.pre) * d.period), y_of(v_at(r, c)));
      }
      p.drawPolyline(line);
    }
  } else {
    const int w = plot.width();
    std::vector<std::vector<double>> mins(d.channels, std::vector<double>(w)),
        maxs(d.channels, std::vector<double>(w));
    std::vector<std::pair<double, int64_t>> order;
    for (int64_t c = 0; c < d.channels; ++c) {
      double span = 0;
      for (int col = 0; col < w; ++col) {
        // The columns share out the rows without gap or overlap: 2000 scans over 908 columns give
        // scans 0 and 1 to column 0, and 2 and 3 to column 1, which also looks back at scan 1. The
        // product is taken in 64 bits.
        const int64_t first = d.rows * col / w;
        const int64_t last = std::max(first + 1, d.rows * (col + 1) / w);
        // From the column before's last scan, so that a steep edge stays joined.
        double cmin = v_at(first > 0 ? first - 1 : first, c), cmax = cmin;
        for (int64_t r = first; r < last; ++r) {
          const double v = v_at(r, c);
          cmin = std::min(cmin, v);
          cmax = std::max(cmax, v);
        }
        mins[c][col] = cmin;
        maxs[c][col] = cmax;
        span += cmax - cmin;
      }
      // The negated sum of the column heights makes the ascending sort put the widest band first;
      // equal ones go by channel position.
      order.emplace_back(-span, c);
    }
    std::sort(order.begin(), order.end());
    for (const auto& [span, c] : order) {
      QColor colour(kColours[c % 16]);
      QPolygonF band;
      QPolygonF top, bottom;
      for (int col = 0; col < w; ++col) {
        // Half a pixel outwards on both sides keeps a band visible where minimum and maximum are
        // equal.
        top << QPointF(plot.left() + col, y_of(maxs[c][col]) - 0.5);
        bottom << QPointF(plot.left() + col, y_of(mins[c][col]) + 0.5);
      }
      band = top;
      // The lower edge is added from right to left, so that the outline runs round the band
      // instead of crossing itself.
      for (auto it = bottom.rbegin(); it != bottom.rend(); ++it) band << *it;
      QColor fill = colour;
      // A faint fill, 28 of 255, lets the bands painted earlier show through.
      fill.setAlpha(28);
      p.setPen(Qt::NoPen);
      p.setBrush(fill);
      p.drawPolygon(band);
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(colour, 1.8));
      p.drawPolyline(top);
      p.drawPolyline(bottom);
    }
  }
  p.setRenderHint(QPainter::Antialiasing, false);
  // The trigger: a mark at its scan, and the levels the analog triggers compare with.
  const bool analog = run.settings.trigger >= 0 && run.settings.trigger < 11 &&
                      qxa::kTriggerKinds[run.settings.trigger].source == 1;
  if (analog) {
    p.setPen(QPen(QColor(0x60, 0x60, 0x60), 1, Qt::DotLine));
    // Level, edge and slope triggers compare with the low level alone.
    const int type = qxa::kTriggerKinds[run.settings.trigger].type;
    const bool both = type >= 4;
    for (const int level : {level_low, level_high}) {
      if (level == level_high && !both) continue;
      const double v = qxa::LevelVolts(run.settings.range, level);
      // A level outside the data's span is left out; the axis is not stretched to reach it.
      if (v < lo || v > hi) continue;
      const int y = static_cast<int>(std::lround(y_of(v)));
      p.drawLine(plot.left(), y, plot.right(), y);
      p.drawText(plot.right() - 90, y - 3, QString("level %1 V").arg(v, 0, 'g', 4));
    }
  }
  // Time zero is the trigger scan; without history rows the mark falls on the plot's left edge.
  const int xt0 = static_cast<int>(std::lround(x_of(0)));
  p.setPen(QPen(Qt::black, 1.5, Qt::DashLine));
  p.drawLine(xt0, plot.top(), xt0, plot.bottom());
  // The legend lies outside the plot and would be cut away if clipping stayed on.
  p.setClipping(false);
  p.setPen(Qt::black);
  p.drawText(
      xt0 + 4, plot.top() + metrics.ascent() + 2,
      analog ? QString("trigger (ch %1)").arg(run.settings.channels[0]) : QString("trigger"));
  p.setPen(QPen(Qt::black, 1));
  p.setBrush(Qt::NoBrush);
  p.drawRect(plot);
  // The legend, a channel a line.
  const int lx = plot.right() + 14;
  int ly = plot.top() + 4;
  // The lines share the plot's height within 12 to 20 pixels: 16 channels get 19 each, 4 channels
  // get the full 20.
  const int line_height =
      std::clamp(static_cast<int>(plot.height() / std::max<int64_t>(d.channels, 1)), 12, 20);
  for (int64_t c = 0; c < d.channels; ++c) {
    p.setPen(QPen(QColor(kColours[c % 16]), 3));
    p.drawLine(lx, ly + line_height / 2, lx + 18, ly + line_height / 2);
    p.setPen(Qt::black);
    p.drawText(lx + 24, ly + line_height / 2 + metrics.ascent() / 2 - 1,
               QString("ch %1").arg(run.settings.channels[static_cast<size_t>(c)]));
    ly += line_height;
  }
}

}  // namespace

// Panel b pairs boards[b], which must hold (pre + post) x channels codes, with run.boards[b]. The
// descriptor is written from its current position and left open; when a write fails midway, the
// bytes already written stay in the file.
bool WritePng(int fd, const std::string& path, const qxa::RunDescription& run,
              const std::vector<const uint16_t*>& boards, int64_t pre, int64_t post, int level_low,
              int level_high, std::string* error) {
  const int panels = static_cast<int>(boards.size());
  const auto channels = static_cast<int64_t>(run.settings.channels.size());
  // Checked before any Qt object is made. DrawPanel indexes run.boards by panel, so there must be
  // at least as many identities as data pointers.
  if (panels == 0 || channels == 0 || pre + post <= 0 || pre + post > INT32_MAX ||
      run.boards.size() < boards.size()) {
    *error = "nothing to draw";
    return false;
  }
  EnsureGuiApplication();
  QImage image(kWidth, kPanelHeight * panels, QImage::Format_RGB32);
  image.fill(Qt::white);
  {
    // The inner block ends the painter before the image is encoded.
    QPainter painter(&image);
    for (int b = 0; b < panels; ++b) {
      // A period that is not positive is replaced by 1 s, since a zero one would leave the time
      // axis without a span.
      const Panel d{boards[b],
                    pre + post,
                    channels,
                    pre,
                    run.sample_period_s > 0 ? run.sample_period_s : 1,
                    run.scaling()};
      DrawPanel(painter, QRect(0, kPanelHeight * b, kWidth, kPanelHeight), d, run, b, level_low,
                level_high);
    }
  }
  // Encoded in memory, then written: libpng never meets a failing write (which it leaves by a
  // long jump that leaks the encoder's memory), and the system's own reason is kept.
  QByteArray encoded;
  QBuffer buffer(&encoded);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) {
    *error = "writing " + path + " failed: the picture could not be encoded";
    return false;
  }
  const char* data = encoded.constData();
  size_t left = static_cast<size_t>(encoded.size());
  while (left > 0) {
    // A write may take only part of the data, so the loop goes on from where it stopped.
    const ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing sets no errno; it is reported as a full device rather than tried
    // for ever.
    if (n <= 0) {
      *error = std::string("writing ")
                   .append(path)
                   .append(" failed: ")
                   .append(std::strerror(n < 0 ? errno : ENOSPC));
      return false;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace acq
