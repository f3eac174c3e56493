// The operator console, driven through its named controls against simulated boards.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "Unit1.h"
#include "language.h"
#include "quenlix_sim.h"
#include "qx/protocol.h"
#include "wait_scale.h"
#include "waveform.h"

namespace {

// Runs the event loop until `done()` or a generous bound.
bool PumpUntil(const std::function<bool()>& done, int limit_ms = 20000) {
  // The predicate is tested before the clock, so a condition that already holds returns true
  // without handling an event. It runs once per pass, and several tests use it to collect samples
  // as a side effect. On a timeout the result is false and nothing fails here, which lets tests
  // that merely want to pump for a fixed time ignore it.
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // The short sleep gives the library's worker threads time to run and keeps the loop from
    // spinning when the queue is empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The clock and scan-clock requests a board was sent: request, value and divider bytes.
std::vector<std::tuple<int, int, int>> ClockRequests(int bus) {
  std::vector<std::tuple<int, int, int>> sent;
  for (int i = 0; i < QxSim_LogCount(bus); ++i) {
    QxSimTransfer t{};
    QxSim_LogGet(bus, i, &t);
    if (t.endpoint == 0 && (t.request == qx::protocol::kRequestClock ||
                            t.request == qx::protocol::kRequestScanClock)) {
      // The divider is put together from four bytes, lowest first: FA 00 00 00 gives 250.
      const int divider = t.data[0] | t.data[1] << 8 | t.data[2] << 16 | t.data[3] << 24;
      // A scan-clock request gets 0 in the divider place, so comparing two lists does not depend
      // on data bytes that are no divider.
      sent.emplace_back(t.request, t.value, t.request == qx::protocol::kRequestClock ? divider : 0);
    }
  }
  return sent;
}

// Counts the logged requests on endpoint 0. A negative value matches any value, so a count of 0
// with -1 shows that the request was not sent at all.
int CountSent(int bus, int request, int value = -1) {
  int n = 0;
  for (int i = 0; i < QxSim_LogCount(bus); ++i) {
    QxSimTransfer t{};
    QxSim_LogGet(bus, i, &t);
    n += t.endpoint == 0 && t.request == request && (value < 0 || t.value == value);
  }
  return n;
}

// What h5dump (at `h5dump`) prints with `args` for the HDF5 file `file`.
QString H5Dump(const QString& h5dump, const QStringList& args, const QString& file) {
  QProcess p;
  p.start(h5dump, args + QStringList{file});
  EXPECT_TRUE(p.waitForFinished(60000));
  return QString::fromUtf8(p.readAllStandardOutput());
}

// Gives each test a new form and leaves the library closed and the simulator reset behind it. The
// form is made in SetUp and not in a constructor, so ConsoleSaveTest can call TearDown and SetUp
// between its cases to start over within one test.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { form = std::make_unique<TForm1>(); }
  void TearDown() override {
    // Sampling is stopped first, then the driver, then the boards are closed, and the form goes
    // after them: the library posts events to a window, which must outlive the posting. The
    // results are ignored, since some tests never open a board. The simulator is reset last, when
    // nothing uses its boards any more.
    Quenlix_Stop_Samp();
    Quenlix_Stop_Driver();
    Quenlix_Close_Driver();
    form.reset();
    QxSim_Reset();
  }
  // The status line of the console. Handlers report success or failure here, so most tests follow
  // a click with a check of this text.
  QString Status() const { return form->Edit[11]->text(); }
  // Detects and opens the boards of `list`.
  void DetectAndOpen(const char* list) {
    // A failed assertion leaves this helper but not the test that called it, so the test goes on
    // with boards that are not open. The first message in the log is then the one that matters.
    ASSERT_GE(QxSim_Configure(list), 1);
    // Detection has to come before opening. The status is checked after each click, so a failure
    // shows at its own step.
    form->Button[2]->click();
    ASSERT_EQ(Status(), "QUENLIX発見");
    form->Button[3]->click();
    ASSERT_EQ(Status(), "Quenlix_Start_Driver 成功");
  }

  std::unique_ptr<TForm1> form;
};

// Looks the controls up by object name, while other tests use the arrays: "Button4" here is
// Button[4] there. A renamed control makes findChild return null and ends the run at that line.
TEST_F(ConsoleTest, ControlsByNameWithDefaults) {
  EXPECT_EQ(form->size(), QSize(783, 839));
  EXPECT_EQ(form->findChild<QPushButton*>("Button4")->text(), "パラメータセット");
  EXPECT_EQ(form->findChild<QComboBox*>("ComboBox8")->count(), 11);
  EXPECT_EQ(form->findChild<QComboBox*>("ComboBox9")->currentIndex(), 13);
  // One-digit items are written with full-width digits and two-digit ones with ASCII digits, so
  // the comparison is of exact characters and not of numbers.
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

// Each entry of the trigger list is the trigger source and type the board takes for it.
TEST_F(ConsoleTest, EveryTriggerEntryGivesItsSourceAndType) {
  const struct {
    int source, type;
  } kExpected[] = {{0, 0}, {1, 3}, {1, 2}, {1, 1}, {1, 0}, {1, 4},
                   {1, 5}, {1, 7}, {1, 6}, {2, 1}, {2, 0}};
  ASSERT_EQ(form->ComboBox[8]->count(), static_cast<int>(std::size(kExpected)));
  for (int i = 0; i < form->ComboBox[8]->count(); ++i) {
    form->Model().trg_source = form->Model().trg_type = -1;
    form->ComboBox[8]->setCurrentIndex(i);
    form->Trigger_Sence();
    EXPECT_EQ(form->Model().trg_source, kExpected[i].source) << "entry " << i;
    EXPECT_EQ(form->Model().trg_type, kExpected[i].type) << "entry " << i;
  }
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
  ASSERT_NE(form->Model().disp_buffer, nullptr);
  EXPECT_EQ(form->Model().disp_buffer[5], 5);  // counter pattern of board 0
  form->Button[7]->click();
  EXPECT_EQ(Status(), "Quenlix_Close_Driver 成功");
  EXPECT_EQ(form->Model().disp_buffer, nullptr);
  EXPECT_EQ(form->Model().OpenedBoard[0], 0);
}

// Entries that give no board the library serves follow the detection's status with the
// reason, as quenlix-acq --list and Python's open say them.
TEST_F(ConsoleTest, DetectionNamesTheEntriesNotUsed) {
  const QString left_out = "\" left out: the library serves board IDs 0..15 only";
  const struct {
    const char* devices;
    QStringList ids;  // boards the live view offers
    QString status;
  } kCases[] = {
      {"sim:0,sim:20", {"0"}, "QUENLIX発見: device list entry \"sim:20" + left_out},
      {"sim:0,sim:15", {"0", "15"}, "QUENLIX発見"},
      {"sim:0,sim:16,sim:255/paced=0",
       {"0"},
       "QUENLIX発見: device list entry \"sim:16" + left_out +
           "; device list entry \"sim:255/paced=0" + left_out},
      {"sim:20", {}, "QUENLIXが見当たりません: device list entry \"sim:20" + left_out},
      {"sim:0,sim:x",
       {"0"},
       "QUENLIX発見: device list entry \"sim:x\" skipped: board ID must be 0..255"},
  };
  for (const auto& c : kCases) {
    form = std::make_unique<TForm1>();
    QxSim_Configure(c.devices);
    form->Button[2]->click();
    EXPECT_EQ(Status(), c.status) << c.devices;
    QStringList offered;
    for (int i = 0; i < form->LiveBoard->count(); ++i) offered << form->LiveBoard->itemText(i);
    EXPECT_EQ(offered, c.ids) << c.devices;
    Quenlix_Close_Driver();
  }
}

// Presses the parameter button in three states and expects a different message in each: no board
// found, a board found but not opened, and an open board with transfer entry 20 chosen.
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
  EXPECT_EQ(CountSent(0, qx::protocol::kRequestMemory, 0x61), 1);
  form->Button[5]->click();
  EXPECT_EQ(Status(), "即トリガでプリトリガは不可");
  form->Model().Memory_size[0] = 0;
  form->Button[5]->click();
  EXPECT_EQ(Status(), "プリトリガバッファがない");
  EXPECT_EQ(CountSent(0, qx::protocol::kRequestRunControl), 0);
}

TEST_F(ConsoleTest, StatusFiguresOfAWrappedMemory) {
  DetectAndOpen("sim:0/status1_set=0x10");
  form->ComboBox[10]->setCurrentIndex(2);
  form->Model().no_ch = 16;
  form->Button[9]->click();
  EXPECT_EQ(form->Edit[18]->text(), "131072");
  EXPECT_EQ(form->Edit[15]->text(), QString::number(0x10 * 256));
  form->Model().no_ch = 0;  // no division by zero: the held scans are shown
  form->Button[9]->click();
  EXPECT_EQ(form->Edit[18]->text(), "0");
}

TEST_F(ConsoleTest, OneScanLines) {
  DetectAndOpen("sim:0");
  form->Button[4]->click();
  form->Button[8]->click();
  EXPECT_EQ(Status(), "Quenlix_Get_OneScan 成功");
  // Sixteen parts also mean that the text does not end in a line break, which would give a
  // seventeenth, empty part.
  const QStringList lines = form->Memo1->toPlainText().split('\n');
  ASSERT_EQ(lines.size(), 16);
  EXPECT_EQ(lines[0], "CH0 = 8000H");  // channel 0's sine starts at 0 V
  EXPECT_TRUE(lines[15].startsWith("CH15 = "));
}

TEST_F(ConsoleTest, OneScanNeedsAnOpenBoard) {
  form->Button[8]->click();
  EXPECT_EQ(Status(), "Quenlixがオープンされていません");
  EXPECT_EQ(form->Model().no_ch, 1);
}

// The output takes one character, 0 to 9 or an upper-case A to F. Other input falls into three
// kinds of refusal, each with its own text, and none of them may reach the board.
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
    // The log is cleared for each case, so the count below covers this click alone.
    QxSim_LogClear(0);
    form->Edit[14]->setText(c.text);
    form->Button[11]->click();
    EXPECT_EQ(Status(), c.status) << c.text;
    // For a refused text c.sent is -1, which makes CountSent match any value: the expected 0 then
    // says that no output request of any kind went out.
    EXPECT_EQ(CountSent(0, qx::protocol::kRequestAuxOut, c.sent), c.sent < 0 ? 0 : 1) << c.text;
  }
  form->Button[10]->click();
  // The input byte is shown as two upper-case hexadecimal digits without a prefix.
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
    EXPECT_EQ(form->Model().time_unit, c.time_unit) << c.period;
    EXPECT_EQ(form->Model().clk_period, c.clk_period) << c.period;
    EXPECT_EQ(form->Model().Scanclockvalue, c.scan_value) << c.period;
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
    EXPECT_EQ(form->Model().time_unit, unit) << freq;
    EXPECT_EQ(form->Model().clk_period, clk_period) << freq;
  }
}

TEST_F(ConsoleTest, ScanSlotsCountTheLeadingRun) {
  form->CheckBox[7]->setChecked(false);  // slot 5
  form->InputModeCheck();
  EXPECT_EQ(form->Model().no_ch, 5);
  form->ComboBox[7]->setCurrentIndex(1);
  form->InputModeCheck();
  EXPECT_EQ(form->Model().no_ch, 3);
}

// Checks that a bad number is kept as a text and not shown in a dialog that waits: a modal box
// opened by the click would keep click() from returning, and the test would hang.
TEST_F(ConsoleTest, ConversionErrorIsReportedWithoutBlocking) {
  form->Edit[7]->setText("-");
  form->Edit[9]->setText("");
  // A lone minus sign or an empty field is what an operator passes through while typing, so
  // neither counts as an error yet.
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
  EXPECT_NE(form->Model().disp_buffer, nullptr);
}

// The layer's waits for boards a thousandth as long for as long as it lives, then full again.
class ShortWaits {
 public:
  ShortWaits() { qxa::internal::SetWaitScale(0.001); }
  ~ShortWaits() { qxa::internal::SetWaitScale(1); }
  ShortWaits(const ShortWaits&) = delete;
  ShortWaits& operator=(const ShortWaits&) = delete;
};

// The wait's 10 s bound is cut to 10 ms: the run is still far from its end when the wait gives
// up.
TEST_F(ConsoleTest, EndOfRunWaitIsBoundedAndNamesTheBusyBoard) {
  const ShortWaits waits;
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
  ASSERT_EQ(form->Model().num_board, 2);
  EXPECT_EQ(form->Model().board_no[1], 255);  // counted, but without an ID
  form->Button[4]->click();
  EXPECT_EQ(Status(), "Set MessageRequest 成功");
  form->Button[9]->click();
  EXPECT_NE(Status(), "GetStatus 失敗");
}

// A parameter set writes the values it settled on back into the fields, and the next press reads
// those. If the written-back figure meant something else than the typed one, the clock would drift
// from press to press. The test presses twice in each of 4 x 2 x 3 = 24 combinations and compares
// what the board was sent.
TEST_F(ConsoleTest, SecondParameterSetSendsTheSameClockRequests) {
  DetectAndOpen("sim:0/paced=0");
  const char* const kUnitNames[] = {"s", "ms", "us"};
  // Per unit: what is typed in Edit1, and in period mode what it shows after the first press.
  struct Entry {
    const char* typed;
    const char* shown;
    // A period in whole milliseconds is shown in the larger unit: 2000 us comes back as 2 ms. 1500
    // ms is no whole number of seconds and stays.
    int shown_unit;
  } const kEntries[3] = {{"3", "3", 0}, {"1500", "1500", 1}, {"2000", "2", 1}};
  for (int source = 0; source < 4; ++source) {
    for (int mode = 0; mode < 2; ++mode) {
      for (int unit = 0; unit < 3; ++unit) {
        const std::string name = "source " + std::to_string(source) + " mode " +
                                 std::to_string(mode) + " unit " + kUnitNames[unit];
        form->ComboBox[1]->setCurrentIndex(source);
        form->ComboBox[5]->setCurrentIndex(mode);
        form->ComboBox1Change();
        form->ComboBox[2]->setCurrentIndex(unit);
        form->Edit[1]->setText(kEntries[unit].typed);
        // The external frequency only in period mode; in divider mode it stays empty.
        form->Edit[3]->setText(source >= 2 && mode == 0 ? "10000" : "");
        form->Edit[4]->setText(source >= 2 && mode == 1 ? "100" : "");
        std::vector<std::tuple<int, int, int>> sent[2];
        for (auto& requests : sent) {
          // Cleared before each press, so each of the two lists holds the requests of one press.
          QxSim_LogClear(0);
          form->Button[4]->click();
          ASSERT_EQ(Status(), "Set MessageRequest 成功") << name;
          requests = ClockRequests(0);
        }
        // One clock request and one scan-clock request. Without this check two empty lists would
        // count as equal.
        EXPECT_EQ(sent[0].size(), 2u) << name;
        EXPECT_EQ(sent[0], sent[1]) << name;
        const bool divider = mode == 1;
        // In divider mode the field is left as typed, and so is the unit: nothing is converted
        // between units there.
        EXPECT_EQ(form->Edit[1]->text(), divider ? kEntries[unit].typed : kEntries[unit].shown)
            << name;
        EXPECT_EQ(form->ComboBox[2]->currentIndex(), divider ? unit : kEntries[unit].shown_unit)
            << name;
      }
    }
  }
  // Several combinations leave Edit3 or Edit4 empty. No error here means that a field is read just
  // in the modes that use it.
  EXPECT_TRUE(form->LastConversionError().isEmpty());
}

TEST_F(ConsoleTest, ExternalDividerFromTheDefaultsReadsOnlyTheDivider) {
  DetectAndOpen("sim:0/paced=0");
  form->ComboBox[1]->setCurrentIndex(2);
  form->ComboBox[5]->setCurrentIndex(1);
  form->ComboBox1Change();
  ASSERT_FALSE(form->Edit[3]->isEnabled());
  ASSERT_TRUE(form->Edit[3]->text().isEmpty());
  form->Edit[4]->setText("250");
  form->Button[4]->click();
  EXPECT_EQ(Status(), "Set MessageRequest 成功");
  EXPECT_TRUE(form->LastConversionError().isEmpty());
  EXPECT_EQ(form->Model().time_unit, 250);
  EXPECT_EQ(form->Model().exclk_freq, 0);  // kept
  EXPECT_EQ(std::get<2>(ClockRequests(0).at(0)), 250);
}

// "0" is a valid integer, so it passes the conversion, but a clock of 0 Hz has no period. The
// error has to speak of 0 Hz and not of a bad number, and neither clock request may go out.
TEST_F(ConsoleTest, ZeroHertzExternalClockSaysWhatIsWrong) {
  DetectAndOpen("sim:0/paced=0");
  form->ComboBox[1]->setCurrentIndex(3);
  form->ComboBox1Change();
  form->Edit[3]->setText("0");
  QxSim_LogClear(0);
  form->Button[4]->click();
  EXPECT_EQ(Status(), "Set sampch success");  // ended at the clock step
  EXPECT_TRUE(ClockRequests(0).empty());
  EXPECT_TRUE(form->LastConversionError().contains("0 Hz"))
      << form->LastConversionError().toStdString();
  EXPECT_FALSE(form->LastConversionError().contains("valid integer"));
}

TEST_F(ConsoleTest, ScanClockCountsBeyond32BitsAreNotSentAsGarbage) {
  DetectAndOpen("sim:0/paced=0");
  form->ComboBox[5]->setCurrentIndex(1);  // divider: the scan period becomes 20 MHz counts
  form->Edit[2]->setText("200000");
  form->ComboBox[3]->setCurrentIndex(1);  // 200 s
  form->Edit[1]->setText("100");
  QxSim_LogClear(0);
  form->Button[4]->click();
  EXPECT_EQ(form->Model().Scanclockvalue, INT32_MAX);
  EXPECT_EQ(Status(), "ScanSpeed set fail");
  for (const auto& [request, value, divider] : ClockRequests(0))
    EXPECT_NE(request, qx::protocol::kRequestScanClock);
}

TEST_F(ConsoleTest, BoardGoneAtTheEndOfARunIsNamedAndBoardZeroIsStillDrawn) {
  DetectAndOpen("sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0");
  form->Button[4]->click();
  form->PageControl1->setCurrentIndex(1);
  form->Button[5]->click();
  ASSERT_TRUE(PumpUntil([&] { return form->Button[5]->text() == "サンプリング"; }));
  // Board 1 is pulled before the end of the run is handled again.
  QxSim_Detach(1);
  form->Model().disp_buffer.reset();
  form->Message_Get(0, QX_EVENT_FINISHED);
  // Named with its code and what the code means, not as a board that does not stop.
  EXPECT_EQ(Status(), QString("ID=1 のボードの状態を読めません（%1: %2）")
                          .arg(QX_E_REQUEST)
                          .arg(Quenlix_ResultText(QX_E_REQUEST)));
  ASSERT_NE(form->Model().disp_buffer, nullptr);
  EXPECT_EQ(form->Model().disp_buffer[5], 5);  // board 0's counter pattern
}

// Counts the board events it is given, by board and code.
class EventCounter : public QObject {
 public:
  // Passes events of other types to QObject, which still needs its own. Casting before the type
  // check would read fields that such an event does not have.
  bool event(QEvent* e) override {
    if (e->type() != tavrel::BoardEvent::kType) return QObject::event(e);
    const auto* board_event = static_cast<tavrel::BoardEvent*>(e);
    // Tells the bridge that the event has left the queue. Until then a further wrap or progress
    // event of the same board is not queued, so without this call the second wrap in the test
    // below would not arrive.
    board_event->Taken();
    ++counts[{static_cast<int>(board_event->wparam), static_cast<int>(board_event->lparam)}];
    return true;
  }
  // Filled from event(), which runs on the thread that processes the events, so it needs no lock
  // even though another thread posts.
  std::map<std::pair<int, int>, int> counts;
};

// Posts 20,000 rounds of wrap and progress for two boards, 80,000 events in all, and expects one
// of each kind per board. Trigger events in between are not merged, since each stands for
// something that happened once.
TEST(BoardEventBridge, WrapsAndProgressWaitInTheQueueOnceAndTheOtherEventsAll) {
  EventCounter receiver;
  tavrel::BoardEventBridge bridge(&receiver);
  QxWindow* window = bridge.Window();
  // A fast board with a small ring: a library thread posts far faster than the window takes.
  std::thread board([window] {
    for (int i = 0; i < 20000; ++i) {
      for (int id : {0, 3}) {
        window->post(window->context, QX_BOARD_EVENT_MESSAGE, id, QX_EVENT_WRAP);
        window->post(window->context, QX_BOARD_EVENT_MESSAGE, id, QX_EVENT_PROGRESS);
      }
      // True for i = 0, 1000, ... 19000, which makes 20 trigger events.
      if (i % 1000 == 0) window->post(window->context, QX_BOARD_EVENT_MESSAGE, 0, QX_EVENT_TRIGGER);
    }
  });
  // The thread is joined before any event is processed. If events were taken while it still
  // posted, merged ones could be queued again and the counts of 1 below would not hold.
  board.join();
  QCoreApplication::processEvents();
  using Key = std::pair<int, int>;
  for (const Key& key : {Key{0, QX_EVENT_WRAP}, Key{0, QX_EVENT_PROGRESS}, Key{3, QX_EVENT_WRAP},
                         Key{3, QX_EVENT_PROGRESS}}) {
    EXPECT_EQ(receiver.counts[key], 1) << key.first << " " << key.second;
  }
  // The extra parentheses are needed: the comma inside the braces would otherwise split the
  // macro's argument in two.
  EXPECT_EQ((receiver.counts[Key{0, QX_EVENT_TRIGGER}]), 20);
  // Once taken, the next wrap is queued again.
  window->post(window->context, QX_BOARD_EVENT_MESSAGE, 3, QX_EVENT_WRAP);
  window->post(window->context, QX_BOARD_EVENT_MESSAGE, 0, QX_EVENT_FINISHED);
  QCoreApplication::processEvents();
  EXPECT_EQ((receiver.counts[Key{3, QX_EVENT_WRAP}]), 2);
  EXPECT_EQ((receiver.counts[Key{0, QX_EVENT_FINISHED}]), 1);
}

TEST_F(ConsoleTest, ProgressEventsAreCoalescedAndTheLastIsShown) {
  DetectAndOpen("sim:0/paced=0");
  // postEvent takes ownership of the event, so it is made with new and not deleted here.
  QCoreApplication::postEvent(form.get(), new tavrel::BoardEvent(0, QX_EVENT_PROGRESS));
  QCoreApplication::processEvents();
  ASSERT_EQ(form->ProgressRefreshes(), 1);  // the first refreshes at once
  // A marker that the next refresh overwrites. The burst below arrives after the first refresh, so
  // the marker goes away only if the events held back still lead to one.
  form->Edit[17]->setText("stale");
  for (int i = 0; i < 2000; ++i) {
    QCoreApplication::postEvent(form.get(), new tavrel::BoardEvent(0, QX_EVENT_PROGRESS));
  }
  EXPECT_TRUE(PumpUntil([&] { return form->Edit[17]->text() != "stale"; }));
  // 2000 events must lead to far fewer refreshes. The bound is loose because the number depends on
  // how fast the queue is emptied.
  EXPECT_LT(form->ProgressRefreshes(), 200);
}

// ---------------------------------------------------------------------------------------------
// The live view.

QImage Draw(const std::vector<uint16_t>& samples, const tavrel::WaveformView& view,
            bool every_segment = false);

// Turns a picture into a number, so a set of them can count different pictures without keeping
// each one. Two pictures with the same hash would merely lower the count.
size_t PictureKey(const QImage& image) {
  return qHashBits(image.constBits(), static_cast<size_t>(image.sizeInBytes()));
}

// The requests the console itself sent a board, in order: the workers' status polls, block
// announcements and bulk reads left out, and repeats of one request (an idle wait's status
// reads, whose number depends on timing) counted once.
std::vector<std::string> ConsoleRequests(int bus) {
  std::vector<std::string> sent;
  for (int i = 0; i < QxSim_LogCount(bus); ++i) {
    QxSimTransfer t{};
    QxSim_LogGet(bus, i, &t);
    if (t.endpoint != 0 || t.request == qx::protocol::kRequestStatusPoll ||
        t.request == qx::protocol::kRequestAnnounceBlock ||
        t.request == qx::protocol::kRequestAnnounceMemory) {
      continue;
    }
    // The console's own status reads (a progress refresh held past the end of a run reads the
    // idle boards once more) come as often as its timers fire, view or no view.
    if (t.request == qx::protocol::kRequestStatusBytes ||
        t.request == qx::protocol::kRequestPreTriggerCount) {
      continue;
    }
    // A request is compared by its fields, its data and whether it succeeded, all in one text. The
    // data is cut at 64 bytes; beyond that the length alone is compared.
    std::string r = std::to_string(t.request) + " " + std::to_string(t.value) + " " +
                    std::to_string(t.index) + " " + std::to_string(t.length) + " " +
                    std::to_string(t.ok);
    for (int b = 0; b < t.length && b < 64; ++b) r += " " + std::to_string(t.data[b]);
    // Repeats are dropped only when they follow each other directly. The same request sent again
    // after a different one is kept, so the order still counts.
    if (sent.empty() || sent.back() != r) sent.push_back(std::move(r));
  }
  return sent;
}

// The live view's tests count frames and the console's own status reads over a run, which a
// sanitizer slows too much to be told apart from a fault; the plain build runs them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_LIVE_TIMING_UNDER_A_SANITIZER() \
  GTEST_SKIP() << "the live view's frames and status reads depend on timing under a sanitizer"
#else
// An expression without effect, so that the call with its semicolon is a statement in both builds.
// The other form returns from the function it stands in, so the macro has to be used in the test
// body itself and not in a helper.
#define SKIP_LIVE_TIMING_UNDER_A_SANITIZER() (void)0
#endif

// Checks the first and last scan of the live window against its board's counter pattern of 16
// channels (board b's words are 0x1000 x b above board 0's): the rows are the scans the window
// says they are.
void ExpectCounterWindow(const qxa::LiveWindow& w) {
  // The window must hold at least one row: with none, the second entry would be -1 and read before
  // the data. With one row, both entries are the same.
  for (const int64_t r : {int64_t{0}, w.rows() - 1}) {
    for (int k = 0; k < 16; ++k) {
      // The cast wraps the expected value as the board's 16-bit words do. Channel 5 of scan 4096
      // on board 1 is 65536 + 5 + 4096 = 69637, which is 4101 as a word. The pattern repeats every
      // 4096 scans.
      ASSERT_EQ(w.data()[r * 16 + k],
                static_cast<uint16_t>((w.first_scan() + r) * 16 + k + 0x1000 * w.id()))
          << "row " << r << " of a window from scan " << w.first_scan();
    }
  }
}

// The scans per second the live status shows.
double LiveRate(const TForm1& form) {
  // Takes the second word, skipping the empty parts that the double spaces make. It works where
  // the state is a single word, as in "Sampling  15625 scans/s"; in "Waiting for the trigger" the
  // second word is "for" and the result is 0.
  return form.LiveStatus->text().section(' ', 1, 1, QString::SectionSkipEmpty).toDouble();
}

TEST_F(ConsoleTest, LiveViewFollowsAPacedSingleRun) {
  SKIP_LIVE_TIMING_UNDER_A_SANITIZER();
  DetectAndOpen("sim:0/pattern=0/paced=1");
  form->Edit[5]->setText("20000");  // 1.28 s at 64 us
  form->Button[4]->click();
  form->PageControl1->setCurrentIndex(1);
  form->Button[5]->click();
  ASSERT_EQ(Status(), "Sampling start success");
  std::set<size_t> pictures;
  bool sampling_shown = false;
  ASSERT_TRUE(PumpUntil([&] {
    // The end is tested first, so the pictures and the state text gathered below come from the
    // time while the run goes.
    if (form->Button[5]->text() == "サンプリング") return true;
    pictures.insert(PictureKey(form->Canvas()));
    sampling_shown = sampling_shown || form->LiveStatus->text().startsWith("サンプリング中");
    const qxa::LiveWindow* w = form->Live().Window();
    // There may be no window, or one without rows, until the first frame has been made.
    if (w != nullptr && w->rows() > 0) ExpectCounterWindow(*w);
    return false;
  }));
  // Ten different pictures are few for a run of over a second, which leaves room for a slow
  // machine.
  EXPECT_GE(pictures.size(), 10u);  // the picture changed while the run went
  EXPECT_TRUE(sampling_shown);
  EXPECT_TRUE(form->LiveStatus->text().startsWith("終了"))
      << form->LiveStatus->text().toStdString();
  EXPECT_FALSE(form->LiveStatus->text().contains("上書き"));  // a single run skips nothing
  // After the end the rate is the run's mean, not that of the last, empty half second.
  const double rate = LiveRate(*form);
  EXPECT_GT(rate, 15625 / 4) << form->LiveStatus->text().toStdString();
  EXPECT_LT(rate, 15625 * 4) << form->LiveStatus->text().toStdString();
  // The window spans the default second: 15,625 scans of 64 us.
  EXPECT_EQ(form->Live().Window()->rows(), 15625);
  EXPECT_EQ(Status(), "ReadDllData success");  // the end of the run drew as before
}

TEST_F(ConsoleTest, LiveRateOfABoardChosenMidRunIsItsOwn) {
  SKIP_LIVE_TIMING_UNDER_A_SANITIZER();
  DetectAndOpen("sim:0/pattern=0/paced=1,sim:1/pattern=0/paced=1");
  form->PageControl1->setCurrentIndex(1);
  // A ring run at 64 us: board 1 is chosen once it has 0.6 s of scans behind it.
  form->CheckBox[1]->setChecked(true);
  form->ComboBox[9]->setCurrentIndex(8);  // blocks of 256 scans
  // 65536 scans are 256 blocks of 256.
  form->Edit[5]->setText("65536");
  form->Button[4]->click();
  form->Button[5]->click();
  ASSERT_EQ(Status(), "Sampling start success");
  // 10,000 scans at 64 us are 0.64 s, so board 1 has a backlog by now that the view has not seen.
  ASSERT_TRUE(PumpUntil([&] { return form->Live().Written() > 10000; }));
  form->LiveBoard->setCurrentIndex(form->LiveBoard->findText("1"));
  // Qt emits activated for a choice made by the user and not for setCurrentIndex, so the signal is
  // sent by hand.
  emit form->LiveBoard->activated(form->LiveBoard->currentIndex());
  ASSERT_EQ(form->Live().board(), 1);
  double highest = 0;
  QElapsedTimer timer;
  timer.start();
  PumpUntil([&] {
    // The highest figure is kept, because a wrong rate would show up just once, shortly after the
    // change of board. If the backlog of 10,000 scans were counted in the first half second it
    // would add 20,000 scans/s to the real 15,625, above the limit of 31,250.
    highest = std::max(highest, form->Live().ScansPerSecond());
    return timer.elapsed() > 1500;
  });
  // Not the board's whole count over the first half second.
  EXPECT_GT(highest, 15625 / 4);
  EXPECT_LT(highest, 15625 * 2);
  form->Button[7]->click();
}

TEST(ConsoleLive, ABoardChosenMidRingCountsOnlyTheScansItMissedSinceThen) {
  SKIP_LIVE_TIMING_UNDER_A_SANITIZER();
  // Ring runs at 64 us with blocks of 256 scans: board 1 is chosen before its ring has lapped,
  // and after it has lapped several times. The view keeps up with the board (a frame every
  // 40 ms is 625 scans, well within the ring), so it skips nothing from then on.
  struct Case {
    const char* name;
    int64_t ring;    // scans
    int64_t chosen;  // board 0's scans when board 1 is chosen
  };
  const Case cases[] = {
      {"before the first lap", 65536, 10000},
      {"after several laps", 4096, 5 * 4096},
  };
  for (const Case& c : cases) {
    // This test does not use the fixture, so it sets up the simulator, makes its own form and
    // resets the simulator itself, once for each case.
    ASSERT_EQ(QxSim_Configure("sim:0/pattern=0/paced=1,sim:1/pattern=0/paced=1"), 2);
    {
      TForm1 form;
      form.Button[2]->click();
      form.Button[3]->click();
      form.PageControl1->setCurrentIndex(1);
      form.CheckBox[1]->setChecked(true);
      form.ComboBox[9]->setCurrentIndex(8);  // blocks of 256 scans
      form.Edit[5]->setText(QString::number(c.ring));
      form.Button[4]->click();
      form.Button[5]->click();
      ASSERT_EQ(form.Edit[11]->text(), "Sampling start success") << c.name;
      // The wait is on board 0, the one shown so far. In the second case it ends after 20,480
      // scans, about 1.3 s, when the ring of 4096 has been filled five times.
      ASSERT_TRUE(PumpUntil([&] { return form.Live().Written() > c.chosen; })) << c.name;
      form.LiveBoard->setCurrentIndex(form.LiveBoard->findText("1"));
      emit form.LiveBoard->activated(form.LiveBoard->currentIndex());
      ASSERT_EQ(form.Live().board(), 1) << c.name;
      const int frames = form.Live().Frames();
      QElapsedTimer timer;
      timer.start();
      PumpUntil([&] { return timer.elapsed() > 600; });
      // In 600 ms a frame every 40 ms makes about 15; more than five shows that the view goes on
      // with the new board.
      EXPECT_GT(form.Live().Frames(), frames + 5) << c.name;
      const qxa::LiveWindow& w = *form.Live().Window();
      EXPECT_EQ(w.id(), 1) << c.name;
      // The window reports the board's whole count, including what was written before the board
      // was chosen, while the skipped count below starts at the choice. In the 600 ms board 1
      // writes about 9375 scans, more than two laps of the smaller ring, so a view that fell
      // behind would show it.
      EXPECT_GT(w.written(), c.chosen) << c.name;
      EXPECT_EQ(w.skipped(), 0) << c.name << ": of " << w.written() << " scans";
      ExpectCounterWindow(w);
      EXPECT_TRUE(form.LiveStatus->text().endsWith("上書き 0"))
          << c.name << ": " << form.LiveStatus->text().toStdString();
      // The boards are closed before the form goes out of scope and the simulator is reset.
      form.Button[7]->click();
    }
    QxSim_Reset();
  }
}

TEST_F(ConsoleTest, LiveRateOfARunTooShortToMeasureIsItsSetRate) {
  // A single run over before the view saw it move twice.
  DetectAndOpen("sim:0/pattern=0/paced=1");
  form->PageControl1->setCurrentIndex(1);
  form->Edit[5]->setText("200");
  form->Button[4]->click();
  form->Button[5]->click();
  ASSERT_TRUE(PumpUntil([&] { return form->Button[5]->text() == "サンプリング"; }));
  EXPECT_TRUE(form->LiveStatus->text().startsWith("終了"));
  // 200 scans take 12.8 ms, less than the time between two frames, so no rate can be measured. The
  // set rate is shown instead, 1 s / 64 us = 15625, and the comparison can be exact.
  EXPECT_EQ(LiveRate(*form), 15625) << form->LiveStatus->text().toStdString();
}

TEST_F(ConsoleTest, LiveViewOfARingSaysWhatItSkipped) {
  SKIP_LIVE_TIMING_UNDER_A_SANITIZER();
  // Paced at the default 64 us: the ring of 4 blocks of 64 scans laps every 16 ms, so a few
  // times between two frames, yet never while one frame's rows are copied.
  DetectAndOpen("sim:0/pattern=0");
  form->CheckBox[1]->setChecked(true);
  form->ComboBox[9]->setCurrentIndex(6);  // blocks of 64 scans
  form->Edit[5]->setText("256");
  form->Button[4]->click();
  ASSERT_EQ(Status(), "Set MessageRequest 成功");
  form->PageControl1->setCurrentIndex(1);
  form->Button[5]->click();
  ASSERT_EQ(Status(), "Sampling start success");
  std::set<int64_t> firsts;
  ASSERT_TRUE(PumpUntil([&] {
    const qxa::LiveWindow* w = form->Live().Window();
    if (w != nullptr && w->rows() > 0) {
      ExpectCounterWindow(*w);
      // A set of first scans: ten different values mean that the window moved at least nine times.
      firsts.insert(w->first_scan());
    }
    return firsts.size() >= 10;  // the frames moved along the run
  }));
  form->Button[7]->click();
  // The window is still there after the close, so the final figures can be compared with the final
  // text.
  const qxa::LiveWindow& w = *form->Live().Window();
  EXPECT_GT(w.skipped(), 0);
  // The scans shown and the scans skipped do not overlap, so together they cannot exceed what the
  // board wrote.
  EXPECT_LE(w.skipped() + w.rows(), w.written());
  const QString status = form->LiveStatus->text();
  EXPECT_TRUE(status.startsWith("終了")) << status.toStdString();
  EXPECT_TRUE(status.endsWith(QString("上書き %1").arg(w.skipped()))) << status.toStdString();
}

TEST(ConsoleLive, ARingNoLongerThanATransferBlockIsDrawnOrSaysWhyNot) {
  SKIP_LIVE_TIMING_UNDER_A_SANITIZER();
  // Rings within one block of 8192 scans (the default transfer size 13) at 64 us. The worker
  // moves a block once the board holds one or the ring's rest, or after its longest rest: the
  // default ring of 1000 scans fills before that rest ends, so every block rewrites the whole
  // ring and no scan can be read safely; a ring of 8000 takes several blocks to fill, and the
  // scans of the current lap behind the write position can be drawn.
  struct Case {
    const char* ring;
    bool drawn;  // frames are drawn; otherwise the status line says why not
  };
  const QString why =
      "表示不可: サンプリング数を 8192 より大きく、または転送サイズを小さく"
      "（リング %1 ≤ 転送ブロック 8192 スキャン）";
  for (const Case& c : {Case{"1000", false}, Case{"8000", true}}) {
    SCOPED_TRACE(c.ring);
    ASSERT_EQ(QxSim_Configure("sim:0/pattern=0/paced=1,sim:1/pattern=0/paced=1"), 2);
    {
      TForm1 form;
      form.Button[2]->click();
      form.Button[3]->click();
      ASSERT_EQ(form.Edit[5]->text(), "1000");
      ASSERT_EQ(form.ComboBox[9]->currentIndex(), 13);
      form.Edit[5]->setText(c.ring);
      form.CheckBox[1]->setChecked(true);
      form.Button[4]->click();
      ASSERT_EQ(form.Edit[11]->text(), "Set MessageRequest 成功");
      form.PageControl1->setCurrentIndex(1);
      form.Button[5]->click();
      ASSERT_EQ(form.Edit[11]->text(), "Sampling start success");
      std::set<size_t> pictures;
      ASSERT_TRUE(PumpUntil([&] {
        const qxa::LiveWindow* w = form.Live().Window();
        if (w != nullptr && w->rows() > 0) {
          ExpectCounterWindow(*w);
          EXPECT_LE(w->rows(), QString(c.ring).toInt());
        }
        if (!c.drawn) {
          // Over several laps: each lap is counted once as overwritten.
          return form.LiveStatus->text().startsWith(why.arg(c.ring)) &&
                 form.Live().Written() > 10 * QString(c.ring).toInt();
        }
        pictures.insert(PictureKey(form.Canvas()));
        // A refresh that finds the ring's last block just written reads nothing, once a lap.
        EXPECT_FALSE(form.LiveStatus->text().startsWith("表示不可"))
            << form.LiveStatus->text().toStdString();
        return form.Live().Frames() >= 5 && pictures.size() >= 5;
      })) << "frames "
          << form.Live().Frames() << ", written " << form.Live().Written() << ": "
          << form.LiveStatus->text().toStdString();
      form.Button[7]->click();
      const qxa::LiveWindow& w = *form.Live().Window();
      EXPECT_LE(w.skipped() + w.rows(), w.written());
    }
    QxSim_Reset();
  }
}

// Runs the same session with the live view on and off and compares what the boards were sent and
// what was drawn at the end. This keeps the view a pure onlooker: it may read the samples in
// memory but must not add, drop or reorder a request.
TEST(ConsoleLive, RequestsAndEndOfRunPictureAreTheSameWithTheViewOnAndOff) {
  SKIP_LIVE_TIMING_UNDER_A_SANITIZER();
  std::vector<std::string> requests[2][2];
  QImage pictures[2];
  // The results are indexed by this flag: index 1 is the session with the view and index 0 the one
  // without.
  for (const bool on : {true, false}) {
    ASSERT_EQ(QxSim_Configure("sim:0/pattern=1/paced=1,sim:1/pattern=1/paced=1"), 2);
    {
      TForm1 form;
      form.LiveCheck->setChecked(on);
      form.Button[2]->click();
      form.Button[3]->click();
      // A single run, shown live, drawn at its end.
      form.Edit[5]->setText("8000");
      form.Button[4]->click();
      form.PageControl1->setCurrentIndex(1);
      form.Button[5]->click();
      ASSERT_TRUE(PumpUntil([&] { return form.Button[5]->text() == "サンプリング"; }));
      // Shows that the check box did switch the view. Without this the two sessions could agree
      // because neither had a view.
      EXPECT_EQ(form.Live().Frames() > 0, on);
      // A deep copy, since the form and its canvas are gone by the time the two pictures are
      // compared.
      pictures[on] = form.Canvas().copy();
      // A ring run, shown live for a while and closed.
      form.CheckBox[1]->setChecked(true);
      form.ComboBox[9]->setCurrentIndex(8);  // blocks of 256 scans
      form.Edit[5]->setText("65536");
      form.Button[4]->click();
      form.Button[5]->click();
      EXPECT_EQ(form.Edit[11]->text(), "Sampling start success");
      const int frames = form.Live().Frames();
      QElapsedTimer timer;
      timer.start();
      PumpUntil([&] { return timer.elapsed() > 600; });
      EXPECT_EQ(form.Live().Frames() > frames, on);
      form.Button[7]->click();
      EXPECT_EQ(form.Edit[11]->text(), "Quenlix_Close_Driver 成功");
    }
    // Read after the form is gone, so the requests of closing are included, and before the reset,
    // which clears the simulator.
    for (int bus = 0; bus < 2; ++bus) requests[on][bus] = ConsoleRequests(bus);
    QxSim_Reset();
  }
  for (int bus = 0; bus < 2; ++bus) {
    // More than 20 requests, so the equality below cannot come from two nearly empty logs.
    EXPECT_GT(requests[0][bus].size(), 20u);
    EXPECT_EQ(requests[1][bus], requests[0][bus]) << "board " << bus;
  }
  EXPECT_EQ(pictures[1], pictures[0]);
}

TEST(ConsoleLive, StatusTextsOfARingInBothLanguages) {
  struct Case {
    const char* lang;
    const char* waiting;
    const char* sampling;
    const char* running;  // the pattern of every text while the ring goes
    const char* done;
    const char* skipped;  // the last figure, the scans the layer counted as overwritten
  };
  const Case cases[] = {
      {"ja", "トリガ待ち  0 スキャン/秒  上書き 0", "サンプリング中",
       "^(トリガ待ち|サンプリング中)  \\d+ スキャン/秒  上書き \\d+$",
       "^終了  \\d+ スキャン/秒  上書き \\d+$", "  上書き %1"},
      {"en", "Waiting for the trigger  0 scans/s  0 overwritten", "Sampling",
       "^(Waiting for the trigger|Sampling)  \\d+ scans/s  \\d+ overwritten$",
       "^Done  \\d+ scans/s  \\d+ overwritten$", "  %1 overwritten"},
  };
  for (const Case& c : cases) {
    if (std::string(c.lang) == "en") {
      // The translation is installed before the form is made, because the form takes its texts
      // while it is built.
      ASSERT_TRUE(tavrel::InstallTranslation("en"));
    } else {
      tavrel::RemoveTranslation();
    }
    ASSERT_EQ(QxSim_Configure("sim:0/pattern=0/paced=1"), 1);
    {
      TForm1 form;
      form.Button[2]->click();
      form.Button[3]->click();
      form.CheckBox[1]->setChecked(true);
      form.ComboBox[9]->setCurrentIndex(6);  // blocks of 64 scans
      form.Edit[5]->setText("256");
      form.Button[4]->click();
      form.PageControl1->setCurrentIndex(1);
      form.Button[5]->click();
      // Read right after the click, before any event is processed, so the text is still the first
      // one and its figures are 0.
      EXPECT_EQ(form.LiveStatus->text(), QString::fromUtf8(c.waiting)) << c.lang;
      const QRegularExpression running(QString::fromUtf8(c.running));
      // Every text shown until the rate of a sampling board is up matches.
      std::set<QString> texts;
      EXPECT_TRUE(PumpUntil([&] {
        texts.insert(form.LiveStatus->text());
        // The state is tested before the rate: LiveRate can read a number only where the state is
        // a single word, and the English waiting text is longer.
        return form.LiveStatus->text().startsWith(QString::fromUtf8(c.sampling)) &&
               LiveRate(form) > 0;
      })) << form.LiveStatus->text().toStdString();
      for (const QString& text : texts) {
        EXPECT_TRUE(running.match(text).hasMatch()) << c.lang << ": " << text.toStdString();
      }
      EXPECT_EQ(form.LiveStatus->toolTip(), form.LiveStatus->text());
      form.Button[7]->click();
      const QString done = form.LiveStatus->text();
      EXPECT_TRUE(QRegularExpression(QString::fromUtf8(c.done)).match(done).hasMatch())
          << c.lang << ": " << done.toStdString();
      EXPECT_TRUE(done.endsWith(QString::fromUtf8(c.skipped).arg(form.Live().Skipped())))
          << done.toStdString();
    }
    QxSim_Reset();
  }
  // A translation applies to the whole application. It is removed so that the tests after this
  // one, which compare Japanese texts, find them.
  tavrel::RemoveTranslation();
}

TEST_F(ConsoleTest, TwosComplementIsDrawnAsStraightBinary) {
  DetectAndOpen("sim:0/pattern=1/paced=0");
  form->Edit[5]->setText("3000");
  form->PageControl1->setCurrentIndex(1);
  QImage pictures[2];
  for (const int code : {0, 1}) {
    form->ComboBox[6]->setCurrentIndex(code);
    form->Button[4]->click();
    form->Button[5]->click();
    ASSERT_TRUE(PumpUntil([&] { return form->Button[5]->text() == "サンプリング"; }));
    ASSERT_EQ(Status(), "ReadDllData success");
    pictures[code] = form->Canvas().copy();
  }
  EXPECT_EQ(pictures[1], pictures[0]);
  // The board did deliver two's complement codes: drawn as unsigned words they would wrap.
  std::vector<uint16_t> raw(form->Model().disp_buffer.get(),
                            form->Model().disp_buffer.get() + 3000 * 16);
  tavrel::WaveformView view;
  view.post_scans = 3000;
  view.channels = 16;
  view.level_high = 155;
  view.level_low = 100;
  EXPECT_NE(Draw(raw, view), pictures[1]);
  for (uint16_t& w : raw) w ^= 0x8000;
  EXPECT_EQ(Draw(raw, view), pictures[0]);
}

TEST_F(ConsoleTest, LongStatusTextsAreReadableWhole) {
  const QString text = QString("ID=1 のボードの状態を読めません（%1: %2）")
                           .arg(QX_E_REQUEST)
                           .arg(Quenlix_ResultText(QX_E_REQUEST));
  form->show();
  form->Edit[11]->setText(text);
  EXPECT_EQ(form->Edit[11]->text(), text);         // the text itself is unchanged
  EXPECT_EQ(form->Edit[11]->toolTip(), text);      // whole, on hovering
  // QLineEdit puts the cursor at the end when its text is set and scrolls there, which would hide
  // the beginning of a long message.
  EXPECT_EQ(form->Edit[11]->cursorPosition(), 0);  // shown from its beginning
}

TEST_F(ConsoleTest, SixteenPacedBoardsLeaveTheWindowResponsive) {
  std::string list;
  for (int id = 0; id < 16; ++id) list += (id ? ",sim:" : "sim:") + std::to_string(id) + "/paced=1";
  DetectAndOpen(list.c_str());
  form->Edit[5]->setText("15625");  // one second of 16 channels at 64 us
  form->Button[4]->click();
  ASSERT_EQ(Status(), "Set MessageRequest 成功");
  form->PageControl1->setCurrentIndex(1);
  form->Button[5]->click();
  ASSERT_EQ(Status(), "Sampling start success");
  // A click queued behind the boards' events is served while the run goes, again and again.
  int served_while_running = 0;
  // At most one timer is waiting at a time. Without this flag each pass of the loop would queue
  // another, and the count would say nothing about how soon a click is served.
  bool queued = false;
  ASSERT_TRUE(PumpUntil(
      [&] {
        if (form->Button[5]->text() == "サンプリング") return true;
        if (!queued) {
          queued = true;
          QTimer::singleShot(0, form.get(), [&] {
            queued = false;
            // The button's text is read when the timer fires and not when it is queued, so a timer
            // served after the end is not counted.
            served_while_running += form->Button[5]->text() == "In Sampling";
          });
        }
        return false;
      },
      60000));
  EXPECT_GE(served_while_running, 10);
  EXPECT_GT(form->Live().Frames(), 0);
  // The end event, posted behind every progress event, was handled: the queue was drained.
  EXPECT_GT(form->ProgressRefreshes(), 0);
  EXPECT_EQ(Status(), "ReadDllData success");
}

// Every text the form shows: window title, tabs, group titles, labels, buttons, check boxes and
// combo-box items.
std::set<QString> FormTexts(const TForm1& form) {
  std::set<QString> texts = {form.windowTitle()};
  for (int i = 0; i < form.PageControl1->count(); ++i) texts.insert(form.PageControl1->tabText(i));
  for (const auto* box : form.findChildren<QGroupBox*>()) texts.insert(box->title());
  // Empty labels, such as those that hold a picture, are left out. Line edits are not collected at
  // all, so their contents do not count as texts of the form.
  for (const auto* label : form.findChildren<QLabel*>()) {
    if (!label->text().isEmpty()) texts.insert(label->text());
  }
  // QAbstractButton covers push buttons and check boxes in one search.
  for (const auto* button : form.findChildren<QAbstractButton*>()) texts.insert(button->text());
  for (const auto* combo : form.findChildren<QComboBox*>()) {
    for (int i = 0; i < combo->count(); ++i) texts.insert(combo->itemText(i));
  }
  return texts;
}

bool HasJapanese(const QString& text) {
  // Kana with CJK punctuation, the common ideographs, and the full-width forms. The last range
  // matters because digits such as ０ have no kana or ideograph in them and would otherwise pass as
  // translated. The expression is compiled once and kept.
  static const QRegularExpression japanese(
      "[\\x{3000}-\\x{30FF}\\x{4E00}-\\x{9FFF}\\x{FF00}-\\x{FFEF}]");
  return text.contains(japanese);
}

TEST(ConsoleLanguage, ChosenFromOptionThenLocale) {
  // The option wins over the environment. LANGUAGE comes before LC_ALL and LANG, LC_ALL before
  // LANG, and an empty LANGUAGE counts as not set. Of a list such as "ja:en" the first entry
  // decides. No locale, or the C locale, gives Japanese, and a language that is neither Japanese
  // nor English gives English.
  struct {
    const char* option;
    std::map<std::string, const char*> env;
    const char* language;
  } const cases[] = {
      {"", {}, "ja"},
      {"", {{"LANG", "ja_JP.UTF-8"}}, "ja"},
      {"", {{"LANG", "en_US.UTF-8"}}, "en"},
      {"", {{"LANG", "C.UTF-8"}}, "ja"},
      {"", {{"LANG", "de_DE.UTF-8"}}, "en"},
      {"", {{"LANGUAGE", "en"}, {"LANG", "ja_JP.UTF-8"}}, "en"},
      {"", {{"LANGUAGE", "ja:en"}, {"LC_ALL", "en_GB.UTF-8"}}, "ja"},
      {"", {{"LC_ALL", "en_GB.UTF-8"}, {"LANG", "ja_JP.UTF-8"}}, "en"},
      {"", {{"LANGUAGE", ""}, {"LC_MESSAGES", "en_US"}}, "en"},
      {"en", {{"LANG", "ja_JP.UTF-8"}}, "en"},
      {"ja", {{"LANGUAGE", "en"}}, "ja"},
  };
  for (const auto& c : cases) {
    // The environment is handed in as a function, so the cases do not change the variables of the
    // test process. Like the real getenv it returns null for a name that is not set.
    const auto getenv = [&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second;
    };
    EXPECT_EQ(tavrel::ChooseLanguage(c.option, getenv), c.language)
        << c.option << " " << c.env.size();
  }
  EXPECT_EQ(tavrel::LangOption({"tavrel", "--lang", "en"}), "en");
  EXPECT_EQ(tavrel::LangOption({"tavrel", "--lang=ja"}), "ja");
  // The option without a value gives an empty string, the same as no option, so the locale then
  // decides.
  EXPECT_EQ(tavrel::LangOption({"tavrel", "--lang"}), "");
}

TEST(ConsoleLanguage, JapaneseTextsStayAsTheyAre) {
  TForm1 form;
  const std::set<QString> texts = FormTexts(form);
  for (const char* text : {"入力チャンネル設定",
                           "サンプリング表示",
                           "サンプリング条件設定",
                           "入力レンジ・スキャン設定",
                           "その他の機能",
                           "スキャンクロック選択",
                           "内部（１６．３８４ＭＨｚ）",
                           "外部（↑）",
                           "サンプリングクロック",
                           "μＳ",
                           "スキャンクロック周期（内部）",
                           "トリガモード",
                           "プリトリガ",
                           "クロック指定",
                           "分周比",
                           "クロック周波数",
                           "クロック分周比",
                           "サンプリング数",
                           "バイナリ/2'Comp",
                           "２の補数",
                           "入力モード",
                           "差動",
                           "トリガ源",
                           "デュアルスロープ（－）",
                           "外部エッジ↓",
                           "転送サイズ",
                           "メモリサイズ",
                           "ＣＳＶファイル保存",
                           "表示範囲",
                           "中心",
                           "±幅",
                           "トリガレベル",
                           "レベル（高）",
                           "レベル（低）",
                           "ボード検出",
                           "ボード枚数",
                           "オープン",
                           "パラメータセット",
                           "サンプリング",
                           "データ表示",
                           "クローズ",
                           "入力レンジ設定",
                           "スキャン順序",
                           "入力チャンネル",
                           "±１．２８Ｖ",
                           "スキャン９",
                           "スキャン10",
                           "チャンネル０",
                           "チャンネル15",
                           "１スキャン",
                           "汎用入力",
                           "汎用出力",
                           "ステータス",
                           "ポストサンプル",
                           "プリサンプル",
                           "７",
                           "23"}) {
    // A set holds a text once however many controls show it, so 1 means present.
    EXPECT_EQ(texts.count(QString::fromUtf8(text)), 1u) << text;
  }
  QxSim_Configure("");
  form.Button[2]->click();
  EXPECT_EQ(form.Edit[11]->text(), "QUENLIXが見当たりません");
}

TEST(ConsoleLanguage, QtsOwnDialogTextsFollowTheConsolesLanguage) {
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  if (!QFile::exists(folder + "/qtbase_ja.qm")) {
    GTEST_SKIP() << "Qt's Japanese translations are not installed in " << folder.toStdString();
  }
  // Looks the text up anew on each call, so it reflects the translators installed at that moment.
  const auto cancel = [] { return QCoreApplication::translate("QPlatformTheme", "Cancel"); };
  ASSERT_TRUE(tavrel::InstallTranslation("ja"));
  EXPECT_EQ(cancel(), QString::fromUtf8("キャンセル"));
  ASSERT_TRUE(tavrel::InstallTranslation("en"));
  // Going from Japanese to English without a removal in between has to take Qt's Japanese
  // translator out, or this text would stay Japanese.
  EXPECT_EQ(cancel(), "Cancel");
  tavrel::RemoveTranslation();
  EXPECT_EQ(cancel(), "Cancel");
}

TEST(ConsoleLanguage, EveryTextOfTheFormHasAnEnglishTranslation) {
  ASSERT_TRUE(tavrel::InstallTranslation("en"));
  {
    TForm1 form;
    for (const QString& text : FormTexts(form)) {
      EXPECT_FALSE(HasJapanese(text)) << text.toStdString();
    }
    EXPECT_EQ(form.Button[4]->text(), "Set parameters");
    EXPECT_EQ(form.CheckBox[2]->text(), "Scan 0");
    EXPECT_EQ(form.ComboBox[28]->itemText(15), "Channel 15");
    // Texts set by the handlers are translated when they are shown.
    QxSim_Configure("");
    // A text set after the form was built takes a different path from the texts of the controls,
    // so it is checked separately.
    form.Button[2]->click();
    EXPECT_EQ(form.Edit[11]->text(), "No Quenlix board found");
    form.Message_Get(0, 99);
    EXPECT_EQ(form.Edit[16]->text(), "0");
    form.Message_Get(0, QX_EVENT_LOST);
    EXPECT_FALSE(HasJapanese(form.Edit[11]->text()));
  }
  tavrel::RemoveTranslation();
  // A form made after the removal is Japanese again, so the installed language leaves nothing
  // behind.
  TForm1 form;
  EXPECT_EQ(form.Button[4]->text(), "パラメータセット");
  QxSim_Reset();
}

// Drawing on a plain image.
QImage Draw(const std::vector<uint16_t>& samples, const tavrel::WaveformView& view,
            bool every_segment) {
  // The size of the console's picture, so the results can be compared pixel by pixel with the
  // form's canvas.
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
  // Scan j of n is drawn in column W x j / (n - 1): 690 x 200 / 1199 = 115. The marker is one
  // pixel wide, so both neighbours have to be white.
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
  // The range shown is 1000 - 100 to 1000 + 100. The code 5000 lies above it and 10 below it, and
  // both have to stay on the surface as lines along its edges.
  view.centre = 1000;
  view.width = 100;
  std::vector<uint16_t> samples;
  for (int j = 0; j < 100; ++j) samples.insert(samples.end(), {5000, 10});
  const QImage image = Draw(samples, view);
  EXPECT_EQ(image.pixel(300, 0), qRgb(0, 0, 0));      // channel 0 above the top: row 0
  EXPECT_EQ(image.pixel(300, 472), qRgb(0, 0, 255));  // channel 1 below the bottom: last row
}

// With one scan the divisor n - 1 in the column formula is 0, so this case is drawn by itself: a
// short line that ends at column 20, for channel 0 alone.
TEST(Waveform, SingleScanIsAStubOfChannelZero) {
  tavrel::WaveformView view;
  view.post_scans = 1;
  view.channels = 2;
  std::vector<uint16_t> samples = {32768, 20000};
  const QImage image = Draw(samples, view);
  // 32768 x 473 / 65536 is 236 in whole numbers, so the row is 473 - 236 = 237.
  const int y = 473 - 32768 * 473 / 65536;
  EXPECT_EQ(image.pixel(20, y), qRgb(0, 0, 0));
  EXPECT_EQ(image.pixel(21, y), qRgb(255, 255, 255));
  EXPECT_EQ(image.pixel(10, 473 - 20000 * 473 / 65536), qRgb(255, 255, 255));  // no channel 1
}

// The first and the last row of `colour` in column x of `image`; -1 where it has none.
std::pair<int, int> ColumnExtent(const QImage& image, int x, QRgb colour) {
  int top = -1, bottom = -1;
  // Rows 0 and 472 belong to the frame, which could have the colour that is looked for.
  for (int y = 1; y < 472; ++y) {
    if (image.pixel(x, y) == colour) {
      if (top < 0) top = y;
      bottom = y;
    }
  }
  return {top, bottom};
}

// Every column of the reduced drawing covers the rows of `colour` that the every-segment
// drawing covers. The step between columns may rasterise a pixel apart from the same step in a
// polyline.
void ExpectTheSameColumns(const QImage& reduced, const QImage& every, QRgb colour) {
  for (int x = 1; x < 689; ++x) {
    const auto [top, bottom] = ColumnExtent(reduced, x, colour);
    const auto [every_top, every_bottom] = ColumnExtent(every, x, colour);
    // The tolerance of one row does not hide a missing line: an empty column gives -1 while a
    // drawn one gives at least 1, a difference of 2 or more.
    ASSERT_NEAR(top, every_top, 1) << "column " << x;
    ASSERT_NEAR(bottom, every_bottom, 1) << "column " << x;
  }
}

TEST(Waveform, ReducedDrawingCoversTheSamePixels) {
  tavrel::WaveformView view;
  view.post_scans = 200000;
  view.channels = 1;
  // A fixed seed gives the same walk in each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<uint16_t> samples(200000);
  int v = 32768;
  for (auto& s : samples) {
    // The cast comes before the subtraction because the generator's numbers are unsigned and a
    // small one minus 1000 would wrap. The step lies between -1000 and 1000.
    v = std::clamp(v + static_cast<int>(random() % 2001) - 1000, 0, 65535);
    s = static_cast<uint16_t>(v);
  }
  // Every column covers the same rows either way (the whole surface is cleared first, so no
  // earlier outline stands in for a drawn pixel).
  ExpectTheSameColumns(Draw(samples, view), Draw(samples, view, true), qRgb(0, 0, 0));
}

TEST(Waveform, ReducedDrawingOfSixteenChannelsCoversTheSamePixels) {
  tavrel::WaveformView view;
  view.post_scans = 100000;
  view.channels = 16;
  std::mt19937 random(11);
  std::vector<uint16_t> samples(static_cast<size_t>(view.post_scans) * 16);
  int v[16] = {};
  for (size_t i = 0; i < samples.size(); ++i) {
    // The samples are interleaved by scan, so i % 16 is the channel, and each channel goes on with
    // a walk of its own.
    int& level = v[i % 16];
    level = std::clamp(level + static_cast<int>(random() % 2001) - 1000, -32768, 32767);
    samples[i] = static_cast<uint16_t>(level + 32768);
  }
  // Channel 15 is drawn last, so its colour (fuchsia) shows wherever it was drawn.
  ExpectTheSameColumns(Draw(samples, view), Draw(samples, view, true), qRgb(255, 0, 255));
}

TEST(Waveform, ReducedDrawingOfAnyChannelCountCoversTheSamePixels) {
  // The last channel, drawn last in a colour of its own, covers in every column the rows it
  // covers when every segment is drawn.
  for (const int channels : {2, 3, 5, 8, 13}) {
    tavrel::WaveformView view;
    view.post_scans = 30000;
    view.channels = channels;
    std::mt19937 random(channels);
    std::vector<uint16_t> samples(static_cast<size_t>(view.post_scans) * channels);
    std::vector<int> level(channels, 32768);
    for (size_t i = 0; i < samples.size(); ++i) {
      int& v = level[i % channels];
      v = std::clamp(v + static_cast<int>(random() % 2001) - 1000, 0, 65535);
      samples[i] = static_cast<uint16_t>(v);
    }
    SCOPED_TRACE(std::to_string(channels) + " channels");
    // The helper's assertions end the helper alone; this wrapper makes them end the test as well,
    // and the trace adds the channel count to the message.
    ASSERT_NO_FATAL_FAILURE(ExpectTheSameColumns(Draw(samples, view), Draw(samples, view, true),
                                                 tavrel::ChannelColour(channels - 1).rgb()));
  }
}

TEST(Waveform, TwosComplementCodesDrawTheStraightBinaryPicture) {
  struct Case {
    int scans, channels;
    bool every_segment;
  };
  // A single scan (the stub), every segment, the reduced path of 16 channels and of fewer.
  for (const Case c :
       {Case{1, 3, false}, Case{500, 3, true}, Case{50000, 16, false}, Case{50000, 5, false}}) {
    tavrel::WaveformView view;
    view.post_scans = c.scans;
    view.channels = c.channels;
    view.level_high = 155;
    view.level_low = 100;
    std::mt19937 random(5);
    std::vector<uint16_t> binary(static_cast<size_t>(c.scans) * c.channels);
    for (auto& w : binary) w = static_cast<uint16_t>(random());
    std::vector<uint16_t> twos(binary);
    for (auto& w : twos) w ^= 0x8000;
    tavrel::WaveformView twos_view = view;
    twos_view.twos_complement = true;
    EXPECT_EQ(Draw(twos, twos_view, c.every_segment), Draw(binary, view, c.every_segment))
        << c.scans << " scans of " << c.channels << " channels";
    // The same words without the flag have to give another picture, which shows that the flag is
    // what made the two above equal.
    EXPECT_NE(Draw(twos, view, c.every_segment), Draw(binary, view, c.every_segment));
  }
}

// The reduced drawing on `format`, its lines written directly or drawn by QPainter.
QImage DrawReducedOn(QImage::Format format, int w, int h, const std::vector<uint16_t>& samples,
                     const tavrel::WaveformView& view, bool through_painter) {
  QImage image(w, h, format);
  // A colour that the drawing does not use, so a pixel that one path leaves unwritten and the
  // other writes makes the images differ.
  image.fill(qRgb(1, 2, 3));
  QPainter painter(&image);
  if (through_painter) {
    tavrel::DrawWaveformsThroughPainter(painter, w, h, samples.data(), view);
  } else {
    tavrel::DrawWaveforms(painter, w, h, samples.data(), view);
  }
  return image;
}

// Compares the lines written straight into the image with those drawn by QPainter, without the
// one-row tolerance of the tests above. The cases vary the size, channel count, signal, range,
// code and pixel format, since each of them can change which pixels a step between columns covers.
TEST(Waveform, ReducedDrawingHasQPaintersPixelsExactly) {
  enum class Signal { kWalk, kNoise, kSine, kSquare };
  struct Case {
    int w, h, channels, scans;
    Signal signal;
    int32_t centre, width;
    bool twos_complement;
    QImage::Format format;
  };
  constexpr auto kRgb32 = QImage::Format_RGB32;
  const Case cases[] = {
      {690, 473, 16, 200000, Signal::kWalk, 32768, 32768, false, kRgb32},
      {690, 473, 16, 100000, Signal::kSine, 32768, 32768, false, kRgb32},
      {690, 473, 16, 100000, Signal::kSine, 32768, 32768, true, kRgb32},
      {690, 473, 1, 5000, Signal::kNoise, 32768, 32768, false, kRgb32},  // steps of every size
      {690, 473, 5, 20000, Signal::kSquare, 32768, 32768, false, kRgb32},
      {690, 473, 3, 20000, Signal::kWalk, 30000, 500, false, kRgb32},  // clipped at both edges
      {690, 473, 8, 20000, Signal::kNoise, 0, 0, false, kRgb32},       // a width of 0 counts as 1
      {690, 473, 16, 50000, Signal::kNoise, 32768, 32768, false, QImage::Format_ARGB32},
      {690, 473, 16, 50000, Signal::kWalk, 32768, 32768, false,
       QImage::Format_ARGB32_Premultiplied},
      {101, 37, 16, 5000, Signal::kNoise, 32768, 32768, false, kRgb32},
      {7, 1000, 2, 100, Signal::kSquare, 32768, 32768, false, kRgb32},
      {690, 2, 4, 3000, Signal::kNoise, 32768, 32768, false, kRgb32},
      {690, 473, 16, 50000, Signal::kWalk, 32768, 32768, false, QImage::Format_RGB16},  // drawn by
                                                                                        // QPainter
  };
  for (const Case& c : cases) {
    tavrel::WaveformView view;
    view.post_scans = c.scans;
    view.channels = c.channels;
    view.centre = c.centre;
    view.width = c.width;
    view.level_high = 155;
    view.level_low = 100;
    view.twos_complement = c.twos_complement;
    std::mt19937 random(c.scans + c.channels);
    std::vector<uint16_t> samples(static_cast<size_t>(c.scans) * c.channels);
    std::vector<int> level(c.channels, 32768);
    for (size_t i = 0; i < samples.size(); ++i) {
      const int k = static_cast<int>(i % c.channels);
      const auto j = static_cast<double>(i / c.channels);
      int v = 0;
      switch (c.signal) {
        case Signal::kWalk:
          v = level[k] = std::clamp(level[k] + static_cast<int>(random() % 2001) - 1000, 0, 65535);
          break;
        case Signal::kNoise:
          v = static_cast<int>(random() % 65536);
          break;
        case Signal::kSine:
          // The codes run from 2768 to 62768. The period is 2 pi x (50 + 7k) scans, about 314 for
          // channel 0, and differs from channel to channel so the lines cross.
          v = static_cast<int>(32768 + 30000 * std::sin(j / (50 + 7 * k)));
          break;
        case Signal::kSquare:
          // Changes level every 40 + k scans, which gives long vertical steps, at a different
          // place for each channel.
          v = (static_cast<int>(j) / (40 + k)) % 2 != 0 ? 60000 : 5000 + 1000 * k;
          break;
      }
      samples[i] = static_cast<uint16_t>(v ^ (c.twos_complement ? 0x8000 : 0));
    }
    const QImage direct = DrawReducedOn(c.format, c.w, c.h, samples, view, false);
    const QImage painted = DrawReducedOn(c.format, c.w, c.h, samples, view, true);
    ASSERT_EQ(direct, painted) << c.w << " x " << c.h << ", " << c.channels << " channels, "
                               << c.scans << " scans, signal " << static_cast<int>(c.signal);
  }
}

TEST(Waveform, StepsOfEveryLengthAndDirectionHaveQPaintersPixels) {
  // One channel of three equal scans per column: every column is one row, and the step into
  // the next column goes from row a to row b. Every pair (a, b) of the console's 473 rows
  // follows once. Code (473 - y) * 16 is drawn on row y with this range.
  constexpr int kW = 690, kH = 473;
  tavrel::WaveformView view;
  view.channels = 1;
  // The range runs from 0 to 473 x 16 = 7568, so each row is 16 codes high and the code (473 - y)
  // x 16 falls exactly on row y.
  view.centre = kH * 8;
  view.width = kH * 8;
  std::vector<int> rows;
  for (int a = 0; a < kH; ++a) {
    for (int b = 0; b < kH; ++b) rows.insert(rows.end(), {a, b});
  }
  int compared = 0;
  // Moves on by one column less than the picture has, so the step between two pictures is drawn in
  // the second one and no pair is lost at the seam.
  for (size_t from = 0; from < rows.size(); from += kW - 1) {
    // Each picture starts with the column the last one ended with.
    std::vector<uint16_t> samples;
    for (size_t i = from; i < from + kW; ++i) {
      // The last picture is filled up by repeating the last row.
      const int y = rows[std::min(i, rows.size() - 1)];
      samples.insert(samples.end(), 3, static_cast<uint16_t>((kH - y) * 16));
    }
    view.post_scans = static_cast<int32_t>(samples.size());
    const QImage direct = DrawReducedOn(QImage::Format_RGB32, kW, kH, samples, view, false);
    const QImage painted = DrawReducedOn(QImage::Format_RGB32, kW, kH, samples, view, true);
    ASSERT_EQ(direct, painted) << "steps from pair " << from / 2;
    ++compared;
  }
  // The number of pictures is rounded up: 473 x 473 pairs are 447,458 rows, and divided by 689
  // that makes 650.
  EXPECT_EQ(compared, static_cast<int>((rows.size() + kW - 2) / (kW - 1)));
}

TEST(Waveform, ReducedDrawingOnAClippedOrScaledPainterIsQPaintersOwn) {
  // The direct writing stands aside wherever QPainter would do otherwise.
  tavrel::WaveformView view;
  view.post_scans = 20000;
  view.channels = 4;
  std::mt19937 random(3);
  std::vector<uint16_t> samples(20000 * 4);
  for (auto& w : samples) w = static_cast<uint16_t>(random());
  // Each variant sets one painter state before drawing: a clip, a scale, antialiasing, an opacity
  // or a composition mode. Pixels written directly would ignore it, so both functions have to end
  // in QPainter's result.
  for (int variant = 0; variant < 5; ++variant) {
    QImage images[2];
    for (int i = 0; i < 2; ++i) {
      images[i] = QImage(690, 473, QImage::Format_RGB32);
      images[i].fill(Qt::white);
      QPainter painter(&images[i]);
      switch (variant) {
        case 0:
          painter.setClipRect(100, 50, 300, 200);
          break;
        case 1:
          painter.scale(0.5, 0.75);
          break;
        case 2:
          painter.setRenderHint(QPainter::Antialiasing);
          break;
        case 3:
          painter.setOpacity(0.5);
          break;
        default:
          painter.setCompositionMode(QPainter::CompositionMode_Xor);
          break;
      }
      if (i == 0) {
        tavrel::DrawWaveforms(painter, 690, 473, samples.data(), view);
      } else {
        tavrel::DrawWaveformsThroughPainter(painter, 690, 473, samples.data(), view);
      }
    }
    EXPECT_EQ(images[0], images[1]) << "variant " << variant;
  }
}

TEST(Waveform, LongRunsReachTheLastColumn) {
  // 4,200,000 scans: W x j overflows 32 bits from j = 3,112,296 on.
  tavrel::WaveformView view;
  view.post_scans = 4200000;
  view.channels = 2;
  std::vector<uint16_t> samples(static_cast<size_t>(view.post_scans) * 2);
  for (int32_t j = 0; j < view.post_scans; ++j) {
    samples[2 * static_cast<size_t>(j)] = 8192;
    // Channel 1 (blue) rises from row ~460 to row ~10 across the run.
    samples[2 * static_cast<size_t>(j) + 1] =
        static_cast<uint16_t>(1400 + int64_t{j} * 60000 / view.post_scans);
  }
  const QImage image = Draw(samples, view);
  const QRgb blue = qRgb(0, 0, 255);
  auto blue_rows = [&](int x) {
    std::vector<int> rows;
    for (int y = 0; y < 473; ++y) {
      if (image.pixel(x, y) == blue) rows.push_back(y);
    }
    return rows;
  };
  // A column that fell back to the left edge because of an overflow would leave columns on the
  // right without any blue.
  for (int x = 0; x < 690; ++x) ASSERT_FALSE(blue_rows(x).empty()) << "column " << x;
  // The last scan (code 61399) lands in the last column; the first (1400) in the first.
  EXPECT_EQ(blue_rows(689).front(), 473 - 61399 * 473 / 65536);
  EXPECT_EQ(blue_rows(0).back(), 473 - 1400 * 473 / 65536);
}

TEST(Waveform, EarlierPicturesAreClearedToTheEdge) {
  tavrel::WaveformView view;
  view.post_scans = 10;
  view.channels = 1;
  view.level_high = view.level_low = 0;  // both level lines below the surface
  std::vector<uint16_t> samples(10, 32768);
  QImage image(690, 473, QImage::Format_RGB32);
  // A colour that is not used in the drawing marks pixels of an earlier picture; a single one left
  // over fails the test.
  image.fill(qRgb(1, 2, 3));
  {
    QPainter painter(&image);
    tavrel::DrawWaveforms(painter, 690, 473, samples.data(), view);
  }
  int left = 0;
  for (int y = 0; y < 473; ++y) {
    for (int x = 0; x < 690; ++x) left += image.pixel(x, y) == qRgb(1, 2, 3);
  }
  EXPECT_EQ(left, 0);
  EXPECT_EQ(image.pixel(689, 471), qRgb(0, 0, 0));  // the frame's right edge
  EXPECT_EQ(image.pixel(300, 472), qRgb(0, 0, 0));  // and its bottom
}

// ---- Saving the last run.

// quenlix-acq of this build, beside the test's directory.
QString AcqProgram() {
  return QDir(QCoreApplication::applicationDirPath()).filePath("../tools/quenlix-acq/quenlix-acq");
}

QByteArray FileBytes(const QString& path) {
  QFile file(path);
  // A file that cannot be opened gives an empty array, the same as an empty file, so the tests
  // check the contents or the size as well as equality.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class ConsoleSaveTest : public ConsoleTest {
 protected:
  // Detects and opens `list`, sets the parameters and runs a single run of `scans` scans to
  // its end.
  void RunToTheEnd(const char* list, int scans) {
    DetectAndOpen(list);
    form->Edit[5]->setText(QString::number(scans));
    form->Button[4]->click();
    ASSERT_EQ(Status(), "Set MessageRequest 成功");
    form->PageControl1->setCurrentIndex(1);
    form->Button[5]->click();
    ASSERT_EQ(Status(), "Sampling start success");
    // The button's text comes back first and the save button may follow a little later, so the two
    // are waited for one after the other.
    ASSERT_TRUE(PumpUntil([&] { return form->Button[5]->text() == "サンプリング"; }));
    ASSERT_TRUE(PumpUntil([&] { return form->SaveButton->isEnabled(); }));
  }
  // Lives as long as the fixture object, so the files stay when a test calls TearDown and SetUp
  // between its cases, and they are removed with it at the end.
  QTemporaryDir dir;
};

// Saves a run from the console, makes the same run with the command-line tool on the same
// simulated boards, and expects files that are equal byte for byte. The rows are checked first, so
// the two cannot agree on a wrong or empty file.
TEST_F(ConsoleSaveTest, CsvIsQuenlixAcqsCsvOfTheSameRun) {
  ASSERT_TRUE(QFile::exists(AcqProgram())) << "build quenlix-acq: " << AcqProgram().toStdString();
  struct {
    const char* name;
    int code;             // ComboBox6
    int range;            // ComboBox12
    int scan_slots;       // scan slots checked from the first
    bool pre_trigger;     // level+ trigger after 500 scans, one step of history
    QStringList options;  // the same settings as quenlix-acq's options
  } const cases[] = {
      {"defaults", 0, 0, 16, false, {}},
      {"twos-range2-three",
       1,
       2,
       3,
       false,
       {"--code", "twos", "--range", "2", "--channels", "0-2"}},
      {"pre-trigger", 0, 0, 16, true, {"--trigger", "level+", "--pre-memory", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* const boards = c.pre_trigger ? "sim:0/pattern=0/paced=0/trigger_after=500,"
                                               "sim:1/pattern=0/paced=0/trigger_after=500"
                                             : "sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0";
    form->ComboBox[6]->setCurrentIndex(c.code);
    form->ComboBox[12]->setCurrentIndex(c.range);
    // Set for all 16 slots in each case, checked from the first on, because the channel count is
    // the length of the leading run.
    for (int k = 0; k < 16; ++k) form->CheckBox[k + 2]->setChecked(k < c.scan_slots);
    if (c.pre_trigger) {
      form->ComboBox[4]->setCurrentIndex(1);
      form->ComboBox4Change();
      form->ComboBox[8]->setCurrentIndex(1);
      form->ComboBox8Change();
    }
    RunToTheEnd(boards, 3000);
    const QString mine = dir.filePath(QString(c.name) + "-console.csv");
    ASSERT_TRUE(form->SaveLastRun(mine)) << form->LastSaveError().toStdString();
    const QByteArray saved = FileBytes(mine);
    // Board 0's counter pattern, then board 1's, in every row; the last line says it is whole.
    const QList<QByteArray> lines = saved.split('\n');
    const int history = c.pre_trigger ? 500 : 0;  // scans before the trigger
    // Besides the scans there are a header, the closing line and the empty part after the last
    // line break. With history that makes 500 + 3000 + 3 = 3503.
    ASSERT_EQ(lines.size(), history + 3000 + 3);
    EXPECT_TRUE(lines[0].startsWith("b0_ch0,b0_ch1,b0_ch2,")) << lines[0].toStdString();
    // The counter pattern starts at 0 with the trigger, so this row is the first one after the
    // history.
    EXPECT_TRUE(lines[history + 1].startsWith("0,1,2,")) << lines[history + 1].toStdString();
    EXPECT_EQ(lines[history + 3001],
              "# complete: " + QByteArray::number(history + 3000) + " scans");

    QProcess acq;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The tool is a process of its own and gets its boards through the environment: the same list,
    // so it sees the same signals.
    env.insert("QUENLIX_DEVICES", boards);
    acq.setProcessEnvironment(env);
    const QString theirs = dir.filePath(QString(c.name) + "-acq.csv");
    acq.start(AcqProgram(), QStringList{"--scans", "3000", "-o", theirs} + c.options);
    ASSERT_TRUE(acq.waitForFinished(60000));
    ASSERT_EQ(acq.exitCode(), 0) << acq.readAllStandardError().toStdString();
    EXPECT_EQ(saved, FileBytes(theirs));
    // Closes the boards and makes a new form, so the settings of one case do not reach the next.
    // TearDown has to come first, as it stops the library while the old form still exists.
    TearDown();
    SetUp();
  }
}

TEST_F(ConsoleSaveTest, Hdf5HoldsEveryWordAndTheRunsDescription) {
  const QString h5dump = QStandardPaths::findExecutable("h5dump");
  if (h5dump.isEmpty()) GTEST_SKIP() << "h5dump (hdf5-tools) is not installed";
  RunToTheEnd("sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0", 2500);
  const QString path = dir.filePath("run.H5");
  ASSERT_TRUE(form->SaveLastRun(path)) << form->LastSaveError().toStdString();
  const auto dump = [&](const QStringList& args) { return H5Dump(h5dump, args, path); };
  for (const int board : {0, 1}) {
    const QString set = QString("/run/board_%1/input").arg(board);
    EXPECT_TRUE(dump({"-H", "-d", set}).contains("DATASPACE  SIMPLE { ( 2500, 16 )"))
        << dump({"-H", "-d", set}).toStdString();
    const QString words = dir.filePath(QString("board%1.bin").arg(board));
    dump({"-d", set, "-b", "LE", "-o", words});
    const QByteArray bytes = FileBytes(words);
    ASSERT_EQ(bytes.size(), 2500 * 16 * 2);
    const auto* w = reinterpret_cast<const uint16_t*>(bytes.constData());
    int wrong = 0;
    for (int i = 0; i < 2500 * 16; ++i) wrong += w[i] != static_cast<uint16_t>(i + 0x1000 * board);
    EXPECT_EQ(wrong, 0) << set.toStdString();
  }
  EXPECT_TRUE(dump({"-d", "/run/complete"}).contains("(0): 1"));
  EXPECT_TRUE(dump({"-a", "/run/tool"}).contains("\"tavrel "))
      << dump({"-a", "/run/tool"}).toStdString();
  EXPECT_TRUE(dump({"-a", "/run/settings"}).contains("range_volts"))
      << dump({"-a", "/run/settings"}).toStdString();
}

TEST_F(ConsoleSaveTest, AFailedSaveLosesNothingAndASecondTryWorks) {
  RunToTheEnd("sim:0/pattern=0/paced=0", 1000);
  struct {
    QString path;
    const char* reason;
  } const bad[] = {
      {dir.filePath("missing/run.csv"), "No such file or directory"},
      {"/dev/full", "No space left on device"},
      {dir.filePath("missing/run.h5"), "No such file or directory"},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(form->SaveLastRun(b.path)) << b.path.toStdString();
    EXPECT_TRUE(form->LastSaveError().contains(b.reason)) << form->LastSaveError().toStdString();
    EXPECT_TRUE(form->LastSaveError().contains(b.path)) << form->LastSaveError().toStdString();
    // The message is a box owned by the form. SaveLastRun has already returned, so the box does
    // not hold up the caller.
    EXPECT_NE(form->findChild<QMessageBox*>("SaveError"), nullptr);
    // The run is still kept after a failure, and the operator can try again with another path.
    EXPECT_TRUE(form->SaveButton->isEnabled());
  }
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("missing")));
  const QString good = dir.filePath("run.csv");
  ASSERT_TRUE(form->SaveLastRun(good)) << form->LastSaveError().toStdString();
  // A successful save clears the error of the attempts before it.
  EXPECT_TRUE(form->LastSaveError().isEmpty());
  const QList<QByteArray> lines = FileBytes(good).split('\n');
  ASSERT_EQ(lines.size(), 1000 + 3);
  QByteArray last;  // scan 999 of the counter pattern
  // Scan 999 starts at 999 x 16 = 15984 and ends at 15999.
  for (int k = 0; k < 16; ++k) last += (k ? "," : "") + QByteArray::number(999 * 16 + k);
  EXPECT_EQ(lines[1000], last);
  EXPECT_EQ(lines[1001], "# complete: 1000 scans");
}

// The display and the save read a run with pre-trigger history alike: the picture's words
// of each board are that board's columns of the saved file, history first.
TEST_F(ConsoleSaveTest, TheDisplayAndTheSaveReadAPreTriggerRunAlike) {
  form->ComboBox[4]->setCurrentIndex(1);  // level+ trigger
  form->ComboBox4Change();
  form->ComboBox[8]->setCurrentIndex(1);  // one step of history
  form->ComboBox8Change();
  RunToTheEnd("sim:0/pattern=0/paced=0/trigger_after=500,sim:1/pattern=0/paced=0/trigger_after=500",
              2000);
  const QString path = dir.filePath("pre.csv");
  ASSERT_TRUE(form->SaveLastRun(path)) << form->LastSaveError().toStdString();
  const QList<QByteArray> lines = FileBytes(path).split('\n');
  ASSERT_EQ(lines.size(), 500 + 2000 + 3);
  for (const int board : {0, 1}) {
    SCOPED_TRACE(board);
    form->Model().SelectedBoard = board;
    form->Button[6]->click();
    ASSERT_EQ(Status(), "Read pritrigger buffer success");
    const tavrel::ConsoleModel& m = form->Model();
    ASSERT_NE(m.disp_buffer, nullptr);
    ASSERT_EQ(m.pre_sampled, 500);
    ASSERT_EQ(m.post_sampled, 2000);
    int wrong = 0;
    for (int32_t r = 0; r < 500 + 2000; ++r) {
      const QList<QByteArray> cells = lines[r + 1].split(',');
      for (int k = 0; k < 16; ++k) {
        wrong += cells.value(board * 16 + k).toInt() != m.disp_buffer[r * 16 + k];
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(ConsoleSaveTest, ARunStoppedEarlyIsSavedAsTakenAndSaysItWasCutShort) {
  // A paced run of 200,000 scans (12.8 s) stopped by a second press of the sampling button,
  // which the second board refuses, stopping both: the scans every board took are saved.
  DetectAndOpen("sim:0/pattern=0/paced=1,sim:1/pattern=0/paced=1");
  form->Edit[5]->setText("200000");
  form->Button[4]->click();
  form->PageControl1->setCurrentIndex(1);
  form->Button[5]->click();
  ASSERT_EQ(Status(), "Sampling start success");
  // Every board past 5000 scans before the stop (the live view's board may lead the other).
  ASSERT_TRUE(PumpUntil([&] {
    for (const int id : {0, 1}) {
      int32_t scans = 0, pre = 0, status[2] = {};
      if (Quenlix_Get_Status(id, &scans, &pre, status) < 0 || scans <= 5000) return false;
    }
    return true;
  }));
  form->Button[5]->click();
  ASSERT_TRUE(PumpUntil([&] { return form->Button[5]->text() == "サンプリング"; }));
  ASSERT_TRUE(PumpUntil([&] { return form->SaveButton->isEnabled(); }));
  int64_t taken = 200000;
  for (const int id : {0, 1}) {
    int32_t scans = 0, pre = 0, status[2] = {};
    ASSERT_GE(Quenlix_Get_Status(id, &scans, &pre, status), 0);
    taken = std::min<int64_t>(taken, scans);
  }
  ASSERT_GT(taken, 5000);
  ASSERT_LT(taken, 200000);

  const QString csv = dir.filePath("short.csv");
  ASSERT_TRUE(form->SaveLastRun(csv)) << form->LastSaveError().toStdString();
  EXPECT_TRUE(form->LiveStatus->text().contains(QString::number(taken)))
      << form->LiveStatus->text().toStdString();
  const QList<QByteArray> lines = FileBytes(csv).split('\n');
  ASSERT_EQ(lines.size(), taken + 3);
  // Each row is board 0's counter pattern, then board 1's (0x1000 above it).
  int wrong = 0;
  for (int64_t r = 0; r < taken; ++r) {
    const QList<QByteArray> cells = lines[static_cast<int>(r + 1)].split(',');
    wrong += cells.size() != 32;
    for (int k = 0; k < cells.size() && k < 32; ++k) {
      wrong += cells[k].toInt() != static_cast<uint16_t>(r * 16 + k % 16 + 0x1000 * (k / 16));
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(lines[static_cast<int>(taken + 1)],
            "# incomplete: interrupted after " + QByteArray::number(taken) + " scans");

  const QString h5dump = QStandardPaths::findExecutable("h5dump");
  if (h5dump.isEmpty()) GTEST_SKIP() << "h5dump (hdf5-tools) is not installed";
  const QString h5 = dir.filePath("short.h5");
  ASSERT_TRUE(form->SaveLastRun(h5)) << form->LastSaveError().toStdString();
  const auto dump = [&](const QStringList& args) { return H5Dump(h5dump, args, h5); };
  EXPECT_TRUE(dump({"-H", "-d", "/run/board_1/input"})
                  .contains(QString("DATASPACE  SIMPLE { ( %1, 16 )").arg(taken)))
      << dump({"-H", "-d", "/run/board_1/input"}).toStdString();
  EXPECT_TRUE(dump({"-d", "/run/complete"}).contains("(0): 0"));
  EXPECT_TRUE(dump({"-d", "/run/status"}).contains("incomplete: interrupted"))
      << dump({"-d", "/run/status"}).toStdString();
}

// A run started after a parameter set that stopped at a call has settings nobody knows (the
// boards hold what they held before from that call on): it is not saved, and the save button
// says why; a whole parameter set and a new run can be saved again.
TEST_F(ConsoleSaveTest, ARunAfterAParameterSetThatStoppedIsNotSaved) {
  RunToTheEnd("sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0", 1000);
  EXPECT_TRUE(form->SaveButton->toolTip().isEmpty());
  form->ComboBox[9]->setCurrentIndex(20);  // offered, but beyond what the boards take
  form->Button[4]->click();
  ASSERT_EQ(Status(), "Transfersize set fail.");
  form->Button[5]->click();  // sampling still starts, as it always has
  ASSERT_EQ(Status(), "Sampling start success");
  ASSERT_TRUE(PumpUntil([&] { return form->Button[5]->text() == "サンプリング"; }));
  QCoreApplication::processEvents();
  EXPECT_FALSE(form->SaveButton->isEnabled());
  EXPECT_TRUE(form->SaveButton->toolTip().contains("Quenlix_Set_TransferSize"))
      << form->SaveButton->toolTip().toStdString();
  EXPECT_TRUE(form->LiveStatus->text().contains("Quenlix_Set_TransferSize"))
      << form->LiveStatus->text().toStdString();
  const QString refused = dir.filePath("t.h5");
  EXPECT_FALSE(form->SaveLastRun(refused));
  EXPECT_TRUE(form->LastSaveError().contains("Quenlix_Set_TransferSize"))
      << form->LastSaveError().toStdString();
  EXPECT_FALSE(QFileInfo::exists(refused));

  // A whole parameter set after the run does not make that run's settings known.
  form->ComboBox[9]->setCurrentIndex(13);
  form->Button[4]->click();
  ASSERT_EQ(Status(), "Set MessageRequest 成功");
  QCoreApplication::processEvents();
  EXPECT_FALSE(form->SaveButton->isEnabled());
  EXPECT_FALSE(form->SaveLastRun(refused));
  form->Button[5]->click();
  ASSERT_EQ(Status(), "Sampling start success");
  ASSERT_TRUE(PumpUntil([&] { return form->Button[5]->text() == "サンプリング"; }));
  ASSERT_TRUE(PumpUntil([&] { return form->SaveButton->isEnabled(); }));
  EXPECT_TRUE(form->SaveButton->toolTip().isEmpty());
  const QString good = dir.filePath("good.csv");
  ASSERT_TRUE(form->SaveLastRun(good)) << form->LastSaveError().toStdString();
  EXPECT_EQ(FileBytes(good).split('\n').value(1001), "# complete: 1000 scans");
}

// A board pulled during a run, whichever it is: the scans every board delivered are saved,
// word for word, and the file says the run was cut short and why.
TEST_F(ConsoleSaveTest, ARunWithABoardPulledIsSavedAsTakenWhicheverBoardItWas) {
  const QString h5dump = QStandardPaths::findExecutable("h5dump");
  for (const int pulled : {0, 1}) {
    SCOPED_TRACE(pulled);
    const std::string list = std::string("sim:0/pattern=0/paced=1") +
                             (pulled == 0 ? "/detach_after=300" : "") + ",sim:1/pattern=0/paced=1" +
                             (pulled == 1 ? "/detach_after=300" : "");
    DetectAndOpen(list.c_str());
    for (int k = 0; k < 16; ++k) form->CheckBox[k + 2]->setChecked(k < 4);
    form->ComboBox[9]->setCurrentIndex(8);
    form->Edit[5]->setText("1000000");
    form->Button[4]->click();
    ASSERT_EQ(Status(), "Set MessageRequest 成功");
    form->PageControl1->setCurrentIndex(1);
    form->Button[5]->click();
    ASSERT_EQ(Status(), "Sampling start success");
    ASSERT_TRUE(PumpUntil([&] { return form->SaveButton->isEnabled(); }, 60000));

    const QString csv = dir.filePath(QString("pulled%1.csv").arg(pulled));
    ASSERT_TRUE(form->SaveLastRun(csv)) << form->LastSaveError().toStdString();
    const QList<QByteArray> lines = FileBytes(csv).split('\n');
    ASSERT_GT(lines.size(), 3);
    const int64_t rows = lines.size() - 3;
    EXPECT_LT(rows, 1000000);
    EXPECT_TRUE(lines[0].startsWith("b0_ch0,b0_ch1,b0_ch2,b0_ch3,b1_ch0,"))
        << lines[0].toStdString();
    int wrong = 0;  // board 0's counter pattern of 4 channels, then board 1's
    for (int64_t r = 0; r < rows; ++r) {
      const QList<QByteArray> cells = lines[static_cast<int>(r + 1)].split(',');
      wrong += cells.size() != 8;
      for (int k = 0; k < cells.size() && k < 8; ++k) {
        wrong += cells[k].toInt() != static_cast<uint16_t>(r * 4 + k % 4 + 0x1000 * (k / 4));
      }
    }
    EXPECT_EQ(wrong, 0);
    const QByteArray trailer = lines[static_cast<int>(rows + 1)];
    EXPECT_TRUE(trailer.startsWith("# incomplete: sampling: board " + QByteArray::number(pulled) +
                                   " stopped answering during the run"))
        << trailer.toStdString();
    EXPECT_TRUE(trailer.endsWith(" after " + QByteArray::number(rows) + " scans"))
        << trailer.toStdString();
    EXPECT_TRUE(form->LiveStatus->text().contains(QString::number(rows)))
        << form->LiveStatus->text().toStdString();

    if (!h5dump.isEmpty()) {
      const QString h5 = dir.filePath(QString("pulled%1.h5").arg(pulled));
      ASSERT_TRUE(form->SaveLastRun(h5)) << form->LastSaveError().toStdString();
      const auto dump = [&](const QStringList& args) { return H5Dump(h5dump, args, h5); };
      for (const int board : {0, 1}) {
        const QString set = QString("/run/board_%1/input").arg(board);
        const QString words = dir.filePath(QString("pulled%1-board%2.bin").arg(pulled).arg(board));
        dump({"-d", set, "-b", "LE", "-o", words});
        const QByteArray bytes = FileBytes(words);
        ASSERT_EQ(bytes.size(), rows * 4 * 2) << set.toStdString();
        const auto* w = reinterpret_cast<const uint16_t*>(bytes.constData());
        int off = 0;
        for (int64_t i = 0; i < rows * 4; ++i) {
          off += w[i] != static_cast<uint16_t>(i + 0x1000 * board);
        }
        EXPECT_EQ(off, 0) << set.toStdString();
      }
      EXPECT_TRUE(dump({"-d", "/run/complete"}).contains("(0): 0"));
      EXPECT_TRUE(
          dump({"-d", "/run/status"})
              .contains(QString("incomplete: sampling: board %1 stopped answering").arg(pulled)))
          << dump({"-d", "/run/status"}).toStdString();
    }
    TearDown();
    SetUp();
  }
  if (h5dump.isEmpty()) GTEST_SKIP() << "h5dump (hdf5-tools) is not installed";
}

TEST_F(ConsoleSaveTest, SaveButtonIsEnabledOnlyAfterASingleRunWhileTheBoardsAreOpen) {
  // Events are processed before the button is checked, so a pending update of its state has taken
  // effect.
  QCoreApplication::processEvents();
  EXPECT_FALSE(form->SaveButton->isEnabled());
  EXPECT_EQ(form->SaveButton->text(), "保存…");
  // Saving without a finished run is refused in the function as well and not just by the disabled
  // button, and no empty file is left behind.
  EXPECT_FALSE(form->SaveLastRun(dir.filePath("none.csv")));
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("none.csv")));
  DetectAndOpen("sim:0/pattern=0");
  form->Button[4]->click();
  QCoreApplication::processEvents();
  EXPECT_FALSE(form->SaveButton->isEnabled());  // open, but no run yet
  form->PageControl1->setCurrentIndex(1);
  form->Button[5]->click();
  ASSERT_TRUE(PumpUntil([&] { return form->Button[5]->text() == "サンプリング"; }));
  ASSERT_TRUE(PumpUntil([&] { return form->SaveButton->isEnabled(); }));
  // A run that lasts far longer than the test: disabled while it goes.
  form->Edit[5]->setText("100000000");
  form->Button[4]->click();
  form->Button[5]->click();
  ASSERT_EQ(Status(), "Sampling start success");
  QCoreApplication::processEvents();
  EXPECT_FALSE(form->SaveButton->isEnabled());
  // The run before this one had ended and could be saved; starting a new one takes that away, also
  // for a direct call.
  EXPECT_FALSE(form->SaveLastRun(dir.filePath("during.csv")));
  form->Button[7]->click();
  QCoreApplication::processEvents();
  // Closing the boards disables saving too.
  EXPECT_FALSE(form->SaveButton->isEnabled());
}

}  // namespace

int main(int argc, char** argv) {
  // Set before the application object is made, because Qt chooses its platform plugin in that
  // constructor. With this one no display is needed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Widgets need an application object, so one is made here for all tests and lives until they
  // have run.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
