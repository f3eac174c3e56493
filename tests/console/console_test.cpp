// The operator console, driven through its named controls against simulated boards.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "Unit1.h"
#include "quenlix_sim.h"
#include "waveform.h"

namespace {

// Runs the event loop until `done()` or a generous bound.
bool PumpUntil(const std::function<bool()>& done, int limit_ms = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int CountSent(int bus, int request, int value = -1) {
  int n = 0;
  for (int i = 0; i < QxSim_LogCount(bus); ++i) {
    QxSimTransfer t{};
    QxSim_LogGet(bus, i, &t);
    n += t.endpoint == 0 && t.request == request && (value < 0 || t.value == value);
  }
  return n;
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { form = std::make_unique<TForm1>(); }
  void TearDown() override {
    Quenlix_Stop_Samp();
    Quenlix_Stop_Driver();
    Quenlix_Close_Driver();
    form.reset();
    QxSim_Reset();
  }
  QString Status() const { return form->Edit[11]->text(); }
  // Detects and opens the boards of `list`.
  void DetectAndOpen(const char* list) {
    ASSERT_GE(QxSim_Configure(list), 1);
    form->Button[2]->click();
    ASSERT_EQ(Status(), "QUENLIX発見");
    form->Button[3]->click();
    ASSERT_EQ(Status(), "Quenlix_Start_Driver 成功");
  }

  std::unique_ptr<TForm1> form;
};

TEST_F(ConsoleTest, ControlsByNameWithDefaults) {
  EXPECT_EQ(form->size(), QSize(783, 839));
  EXPECT_EQ(form->findChild<QPushButton*>("Button4")->text(), "パラメータセット");
  EXPECT_EQ(form->findChild<QComboBox*>("ComboBox8")->count(), 11);
  EXPECT_EQ(form->findChild<QComboBox*>("ComboBox9")->currentIndex(), 13);
  EXPECT_EQ(form->findChild<QComboBox*>("ComboBox9")->itemText(0), "０");
  EXPECT_EQ(form->findChild<QComboBox*>("ComboBox9")->itemText(23), "23");
  EXPECT_EQ(form->findChild<QCheckBox*>("CheckBox17")->text(), "スキャン15");
  EXPECT_EQ(form->findChild<QComboBox*>("ComboBox28")->currentIndex(), 15);
  EXPECT_EQ(form->findChild<QLineEdit*>("Edit17")->text(), "Edit17");
  EXPECT_FALSE(form->findChild<QLineEdit*>("Edit3")->isEnabled());
  EXPECT_FALSE(form->findChild<QPushButton*>("Button1")->isEnabled());
  EXPECT_EQ(form->findChild<QGroupBox*>("GroupBox1")->geometry(), QRect(48, 56, 697, 233));
  EXPECT_EQ(form->findChild<QLabel*>("Image1")->size(), QSize(690, 473));
}

TEST_F(ConsoleTest, OperatorPathFromDetectToClose) {
  DetectAndOpen("sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0");
  EXPECT_EQ(form->Edit[10]->text(), "2");
  EXPECT_EQ(form->ComboBox[11]->itemText(1), "1");
  form->Button[4]->click();
  EXPECT_EQ(Status(), "Set MessageRequest 成功");
  EXPECT_EQ(form->CheckBox[1]->text(), "Ring OFF");
  form->PageControl1->setCurrentIndex(1);
  form->Button[5]->click();
  EXPECT_EQ(Status(), "Sampling start success");
  EXPECT_EQ(form->Edit[12]->text(), "1");
  EXPECT_TRUE(PumpUntil([&] { return form->Button[5]->text() == "サンプリング"; }));
  EXPECT_EQ(Status(), "ReadDllData success");
  EXPECT_EQ(form->Edit[17]->text(), "1000");
  EXPECT_EQ(form->Edit[16]->text(), "0");
  // The waveforms were drawn: the canvas holds more than the white background and frame.
  int drawn = 0;  // channel 15, drawn last, is the only fuchsia line
  for (int x = 1; x < 689; ++x) {
    for (int y = 1; y < 472; ++y) drawn += form->Canvas().pixel(x, y) == qRgb(255, 0, 255);
  }
  EXPECT_GT(drawn, 600);
  ASSERT_NE(form->disp_buffer, nullptr);
  EXPECT_EQ(form->disp_buffer[5], 5);  // counter pattern of board 0
  form->Button[7]->click();
  EXPECT_EQ(Status(), "Quenlix_Close_Driver 成功");
  EXPECT_EQ(form->disp_buffer, nullptr);
  EXPECT_EQ(form->OpenedBoard[0], 0);
}

TEST_F(ConsoleTest, ParameterSetBeforeDetectAndBeforeOpen) {
  QxSim_Configure("");
  form->Button[2]->click();
  EXPECT_EQ(Status(), "QUENLIXが見当たりません");
  form->Button[4]->click();
  EXPECT_EQ(Status(), "Set clock fail");
  QxSim_Configure("sim:0");
  form->Button[2]->click();
  form->Button[4]->click();
  EXPECT_EQ(Status(), "Set sampch fail");
  form->Button[3]->click();
  form->ComboBox[9]->setCurrentIndex(20);
  form->Button[4]->click();
  EXPECT_EQ(Status(), "Transfersize set fail.");
}

TEST_F(ConsoleTest, StartGuardsForPreTrigger) {
  DetectAndOpen("sim:0/paced=0");
  form->ComboBox[4]->setCurrentIndex(1);
  form->ComboBox4Change();
  EXPECT_EQ(form->ComboBox[10]->currentIndex(), 1);
  form->Button[4]->click();
  ASSERT_EQ(Status(), "Set MessageRequest 成功");
  EXPECT_EQ(CountSent(0, 0x2A, 0x61), 1);
  form->Button[5]->click();
  EXPECT_EQ(Status(), "即トリガでプリトリガは不可");
  form->Memory_size[0] = 0;
  form->Button[5]->click();
  EXPECT_EQ(Status(), "プリトリガバッファがない");
  EXPECT_EQ(CountSent(0, 0x2B), 0);
}

TEST_F(ConsoleTest, StatusFiguresOfAWrappedMemory) {
  DetectAndOpen("sim:0/status1_set=0x10");
  form->ComboBox[10]->setCurrentIndex(2);
  form->no_ch = 16;
  form->Button[9]->click();
  EXPECT_EQ(form->Edit[18]->text(), "131072");
  EXPECT_EQ(form->Edit[15]->text(), QString::number(0x10 * 256));
  form->no_ch = 0;  // no division by zero: the held scans are shown
  form->Button[9]->click();
  EXPECT_EQ(form->Edit[18]->text(), "0");
}

TEST_F(ConsoleTest, OneScanLines) {
  DetectAndOpen("sim:0");
  form->Button[4]->click();
  form->Button[8]->click();
  EXPECT_EQ(Status(), "Quenlix_Get_OneScan 成功");
  const QStringList lines = form->Memo1->toPlainText().split('\n');
  ASSERT_EQ(lines.size(), 16);
  EXPECT_EQ(lines[0], "CH0 = 8000H");  // channel 0's sine starts at 0 V
  EXPECT_TRUE(lines[15].startsWith("CH15 = "));
}

TEST_F(ConsoleTest, OneScanNeedsAnOpenBoard) {
  form->Button[8]->click();
  EXPECT_EQ(Status(), "Quenlixがオープンされていません");
  EXPECT_EQ(form->no_ch, 1);
}

TEST_F(ConsoleTest, AuxOutputChecks) {
  DetectAndOpen("sim:0/aux_in=0xA5");
  struct {
    const char* text;
    const char* status;
    int sent;  // value, or -1
  } const cases[] = {{"F", "汎用出力完", 15},   {"7", "汎用出力完", 7},
                     {"a", "設定値範囲外", -1}, {"G", "設定値範囲外", -1},
                     {"", "設定値範囲外", -1},  {":", "設定値不良", -1},
                     {"?", "設定値不良", -1},   {"10", "設定値不適当", -1}};
  for (const auto& c : cases) {
    QxSim_LogClear(0);
    form->Edit[14]->setText(c.text);
    form->Button[11]->click();
    EXPECT_EQ(Status(), c.status) << c.text;
    EXPECT_EQ(CountSent(0, 0x35, c.sent), c.sent < 0 ? 0 : 1) << c.text;
  }
  form->Button[10]->click();
  EXPECT_EQ(form->Edit[13]->text(), "A5");
}

TEST_F(ConsoleTest, ClockAndScanSettings) {
  struct {
    const char* period;
    int unit;
    const char* scan;
    int scan_unit;
    int time_unit, clk_period, scan_value;
    const char* shown;
    int shown_unit;
  } const cases[] = {{"64", 2, "4", 0, 64, 2, 4, "64", 2},
                     {"10", 2, "4", 0, 64, 2, 4, "64", 2},
                     {"2", 1, "4", 0, 2000, 2, 4, "2", 1},
                     {"10", 2, "1", 0, 64, 2, 4, "64", 2},
                     {"100", 2, "0", 1, 100, 2, 0, "100", 2}};
  for (const auto& c : cases) {
    form->Edit[1]->setText(c.period);
    form->ComboBox[2]->setCurrentIndex(c.unit);
    form->Edit[2]->setText(c.scan);
    form->ComboBox[3]->setCurrentIndex(c.scan_unit);
    form->InputModeCheck();
    ASSERT_TRUE(form->ScanSpeedCheck());
    ASSERT_TRUE(form->ClockModeCheck());
    EXPECT_EQ(form->time_unit, c.time_unit) << c.period;
    EXPECT_EQ(form->clk_period, c.clk_period) << c.period;
    EXPECT_EQ(form->Scanclockvalue, c.scan_value) << c.period;
    EXPECT_EQ(form->Edit[1]->text(), c.shown) << c.period;
    EXPECT_EQ(form->ComboBox[2]->currentIndex(), c.shown_unit) << c.period;
  }
  EXPECT_EQ(form->Edit[2]->text(), "0");
  form->ComboBox[1]->setCurrentIndex(2);
  form->ComboBox[3]->setCurrentIndex(0);
  form->Edit[2]->setText("4");
  for (auto [freq, unit, clk_period] : {std::tuple{"999", 2, 1}, std::tuple{"1000", 1000, 2}}) {
    form->Edit[3]->setText(freq);
    ASSERT_TRUE(form->ScanSpeedCheck());
    ASSERT_TRUE(form->ClockModeCheck());
    EXPECT_EQ(form->time_unit, unit) << freq;
    EXPECT_EQ(form->clk_period, clk_period) << freq;
  }
}

TEST_F(ConsoleTest, ScanSlotsCountTheLeadingRun) {
  form->CheckBox[7]->setChecked(false);  // slot 5
  form->InputModeCheck();
  EXPECT_EQ(form->no_ch, 5);
  form->ComboBox[7]->setCurrentIndex(1);
  form->InputModeCheck();
  EXPECT_EQ(form->no_ch, 3);
}

TEST_F(ConsoleTest, ConversionErrorIsReportedWithoutBlocking) {
  form->Edit[7]->setText("-");
  form->Edit[9]->setText("");
  EXPECT_TRUE(form->LastConversionError().isEmpty());
  form->Edit[5]->setText("abc");
  form->Button[5]->click();
  EXPECT_EQ(form->LastConversionError(), "'abc' is not a valid integer value");
}

TEST_F(ConsoleTest, DisplayDoesNothingOnTheFirstPageAndKeepsOneBuffer) {
  DetectAndOpen("sim:0/pattern=0/paced=0");
  form->Button[4]->click();
  form->Button[5]->click();
  ASSERT_TRUE(PumpUntil([&] { return form->Button[5]->text() == "サンプリング"; }));
  const QImage before = form->Canvas();
  form->Edit[11]->setText("unchanged");
  form->Button[6]->click();  // first page shown: nothing happens
  EXPECT_EQ(Status(), "unchanged");
  EXPECT_EQ(form->Canvas(), before);
  form->PageControl1->setCurrentIndex(1);
  form->Button[6]->click();
  form->Button[6]->click();
  EXPECT_EQ(Status(), "ReadDllData success");
  EXPECT_NE(form->disp_buffer, nullptr);
}

TEST_F(ConsoleTest, EndOfRunWaitIsBoundedAndNamesTheBusyBoard) {
  DetectAndOpen("sim:0/pattern=0");
  form->Button[4]->click();
  form->Edit[5]->setText("100000000");  // a run far longer than the wait
  form->Button[5]->click();
  ASSERT_EQ(Status(), "Sampling start success");
  form->Message_Get(0, QX_EVENT_FINISHED);
  EXPECT_EQ(Status(), "ID=0 のボードが停止しません");
  EXPECT_EQ(form->Button[5]->text(), "サンプリング");
}

TEST_F(ConsoleTest, DetectedEntriesOutsideTheIdRangeAreSkipped) {
  DetectAndOpen("sim:0,sim:1/id_fails=1");
  ASSERT_EQ(form->num_board, 2);
  EXPECT_EQ(form->board_no[1], 255);  // counted, but without an ID
  form->Button[4]->click();
  EXPECT_EQ(Status(), "Set MessageRequest 成功");
  form->Button[9]->click();
  EXPECT_NE(Status(), "GetStatus 失敗");
}

// Drawing on a plain image.
QImage Draw(const std::vector<uint16_t>& samples, const tavrel::WaveformView& view,
            bool every_segment = false) {
  QImage image(690, 473, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  if (every_segment) {
    tavrel::DrawWaveformsEverySegment(painter, 690, 473, samples.data(), view);
  } else {
    tavrel::DrawWaveforms(painter, 690, 473, samples.data(), view);
  }
  return image;
}

TEST(Waveform, TriggerMarkerColumn) {
  tavrel::WaveformView view;
  view.pre_scans = 200;
  view.post_scans = 1000;
  view.channels = 1;
  std::vector<uint16_t> samples(1200, 0);  // drawn on the bottom row
  const QImage image = Draw(samples, view);
  const int x = 690 * 200 / 1199;
  EXPECT_EQ(image.pixel(x, 5), qRgb(255, 0, 0));
  EXPECT_EQ(image.pixel(x - 1, 5), qRgb(255, 255, 255));
  EXPECT_EQ(image.pixel(x + 1, 5), qRgb(255, 255, 255));
  EXPECT_EQ(image.pixel(300, 472), qRgb(0, 0, 0));
}

TEST(Waveform, SamplesOutOfRangeAreClipped) {
  tavrel::WaveformView view;
  view.post_scans = 100;
  view.channels = 2;
  view.centre = 1000;
  view.width = 100;
  std::vector<uint16_t> samples;
  for (int j = 0; j < 100; ++j) samples.insert(samples.end(), {5000, 10});
  const QImage image = Draw(samples, view);
  EXPECT_EQ(image.pixel(300, 0), qRgb(0, 0, 0));      // channel 0 above the top: row 0
  EXPECT_EQ(image.pixel(300, 472), qRgb(0, 0, 255));  // channel 1 below the bottom: last row
}

TEST(Waveform, SingleScanIsAStubOfChannelZero) {
  tavrel::WaveformView view;
  view.post_scans = 1;
  view.channels = 2;
  std::vector<uint16_t> samples = {32768, 20000};
  const QImage image = Draw(samples, view);
  const int y = 473 - 32768 * 473 / 65536;
  EXPECT_EQ(image.pixel(20, y), qRgb(0, 0, 0));
  EXPECT_EQ(image.pixel(21, y), qRgb(255, 255, 255));
  EXPECT_EQ(image.pixel(10, 473 - 20000 * 473 / 65536), qRgb(255, 255, 255));  // no channel 1
}

TEST(Waveform, ReducedDrawingCoversTheSamePixels) {
  tavrel::WaveformView view;
  view.post_scans = 200000;
  view.channels = 1;
  std::mt19937 random(7);
  std::vector<uint16_t> samples(200000);
  int v = 32768;
  for (auto& s : samples) {
    v = std::clamp(v + static_cast<int>(random() % 2001) - 1000, 0, 65535);
    s = static_cast<uint16_t>(v);
  }
  // Every column covers the same rows either way.
  const QImage reduced = Draw(samples, view);
  const QImage every = Draw(samples, view, true);
  auto extent = [](const QImage& image, int x) {
    int top = -1, bottom = -1;
    for (int y = 1; y < 472; ++y) {
      if (image.pixel(x, y) == qRgb(0, 0, 0)) {
        if (top < 0) top = y;
        bottom = y;
      }
    }
    return std::pair(top, bottom);
  };
  for (int x = 1; x < 689; ++x) ASSERT_EQ(extent(reduced, x), extent(every, x)) << "column " << x;
}

TEST(Waveform, ReducedDrawingOfSixteenChannelsCoversTheSamePixels) {
  tavrel::WaveformView view;
  view.post_scans = 100000;
  view.channels = 16;
  std::mt19937 random(11);
  std::vector<uint16_t> samples(static_cast<size_t>(view.post_scans) * 16);
  int v[16] = {};
  for (size_t i = 0; i < samples.size(); ++i) {
    int& level = v[i % 16];
    level = std::clamp(level + static_cast<int>(random() % 2001) - 1000, -32768, 32767);
    samples[i] = static_cast<uint16_t>(level + 32768);
  }
  const QImage reduced = Draw(samples, view);
  const QImage every = Draw(samples, view, true);
  // Channel 15 is drawn last, so its colour shows wherever it was drawn.
  const QRgb fuchsia = qRgb(255, 0, 255);
  for (int x = 1; x < 689; ++x) {
    int top[2] = {-1, -1}, bottom[2] = {-1, -1};
    for (int y = 1; y < 472; ++y) {
      for (int i = 0; i < 2; ++i) {
        if ((i == 0 ? reduced : every).pixel(x, y) == fuchsia) {
          if (top[i] < 0) top[i] = y;
          bottom[i] = y;
        }
      }
    }
    // The step between columns may rasterise a pixel apart from the same step in a polyline.
    ASSERT_NEAR(top[0], top[1], 1) << "column " << x;
    ASSERT_NEAR(bottom[0], bottom[1], 1) << "column " << x;
  }
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
