#include "Unit1.h"

#include <QApplication>
#include <QMessageBox>
#include <QPainter>
#include <QScrollBar>
#include <cmath>
#include <functional>
#include <mutex>
#include <new>

#include "quenlix_acquire.h"
#include "qx/protocol.h"
#include "waveform.h"

namespace {

// The form that board events go to; cleared when it is destroyed so that a late event from a
// library thread is dropped instead of reaching a deleted window.
std::mutex live_form_mutex;
TForm1* live_form = nullptr;

void PostBoardEvent(void*, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (message != QX_BOARD_EVENT_MESSAGE) return;
  std::lock_guard lock(live_form_mutex);
  if (live_form != nullptr) {
    QCoreApplication::postEvent(live_form, new tavrel::BoardEvent(wparam, lparam));
  }
}

constexpr int kFormWidth = 783;
constexpr int kFormHeight = 839;
constexpr int kImageWidth = 690;
constexpr int kImageHeight = 473;
constexpr int kMemoryStepWords = qx::protocol::kMemoryStepWords;
// The end-of-run status wait gives up after this long.
// Progress events can arrive far faster than the window can show them: the progress figures
// are refreshed at most once per this interval, and once more after the last event.
constexpr int kProgressIntervalMs = 33;

// "０".."９" in full-width digits below 10, "10".. above; the translation may use plain digits.
QString Number(int n) {
  static const char* const kDigits[] = {
      QT_TRANSLATE_NOOP("TForm1", "０"), QT_TRANSLATE_NOOP("TForm1", "１"),
      QT_TRANSLATE_NOOP("TForm1", "２"), QT_TRANSLATE_NOOP("TForm1", "３"),
      QT_TRANSLATE_NOOP("TForm1", "４"), QT_TRANSLATE_NOOP("TForm1", "５"),
      QT_TRANSLATE_NOOP("TForm1", "６"), QT_TRANSLATE_NOOP("TForm1", "７"),
      QT_TRANSLATE_NOOP("TForm1", "８"), QT_TRANSLATE_NOOP("TForm1", "９")};
  if (n >= 10) return QString::number(n);
  return QCoreApplication::translate("TForm1", kDigits[n]);
}

QStringList Numbered(const QString& prefix, int count) {
  QStringList items;
  for (int i = 0; i < count; ++i) items << prefix + Number(i);
  return items;
}

}  // namespace

TForm1::TForm1(QWidget* parent)
    : QWidget(parent), canvas_(kImageWidth, kImageHeight, QImage::Format_RGB32) {
  setObjectName("Form1");
  window_ = QxWindow{PostBoardEvent, nullptr};
  {
    std::lock_guard lock(live_form_mutex);
    live_form = this;
  }
  BuildForm();
  FormCreate();
}

TForm1::~TForm1() {
  std::lock_guard lock(live_form_mutex);
  if (live_form == this) live_form = nullptr;
}

bool TForm1::event(QEvent* e) {
  if (e->type() == tavrel::BoardEvent::kType) {
    const auto* board_event = static_cast<tavrel::BoardEvent*>(e);
    Message_Get(board_event->wparam, board_event->lparam);
    return true;
  }
  return QWidget::event(e);
}

// ---------------------------------------------------------------------------------------------
// Building the form.

QLineEdit* TForm1::MakeEdit(int number, QWidget* parent, int x, int y, int w) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString("Edit%1").arg(number));
  edit->setGeometry(x, y, w, 21);
  edit->setAlignment(Qt::AlignRight);
  Edit[number] = edit;
  return edit;
}

QComboBox* TForm1::MakeCombo(int number, QWidget* parent, int x, int y, int w,
                             const QStringList& items) {
  auto* combo = new QComboBox(parent);
  combo->setObjectName(QString("ComboBox%1").arg(number));
  combo->setGeometry(x, y, w, 21);
  combo->addItems(items);
  ComboBox[number] = combo;
  return combo;
}

QPushButton* TForm1::MakeButton(int number, QWidget* parent, int x, int y, int w,
                                const QString& text) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString("Button%1").arg(number));
  button->setGeometry(x, y, w, 25);
  Button[number] = button;
  return button;
}

void TForm1::MakeLabel(QWidget* parent, int x, int y, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->move(x, y);
  label->adjustSize();
}

void TForm1::BuildForm() {
  setWindowTitle(tr("Quenlix ボード サンプルプログラム"));
  progress_timer_.setSingleShot(true);
  progress_timer_.setInterval(kProgressIntervalMs);
  connect(&progress_timer_, &QTimer::timeout, this, &TForm1::ProgressTimerElapsed);
  setFixedSize(kFormWidth, kFormHeight);
  QFont font("Tahoma");
  font.setPixelSize(11);
  setFont(font);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Button);

  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName("PageControl1");
  PageControl1->setGeometry(24, 16, 737, 801);
  TabSheet1 = new QWidget;
  TabSheet1->setObjectName("TabSheet1");
  TabSheet2 = new QWidget;
  TabSheet2->setObjectName("TabSheet2");
  PageControl1->addTab(TabSheet1, tr("入力チャンネル設定"));
  PageControl1->addTab(TabSheet2, tr("サンプリング表示"));

  GroupBox1 = new QGroupBox(tr("サンプリング条件設定"), this);
  GroupBox1->setObjectName("GroupBox1");
  GroupBox1->setGeometry(48, 56, 697, 233);
  BuildSamplingGroup();
  BuildRangeGroup();
  BuildFunctionsGroup();

  Image1 = new QLabel(TabSheet2);
  Image1->setObjectName("Image1");
  Image1->setGeometry(24, 272, kImageWidth, kImageHeight);
  canvas_.fill(Qt::white);
  Image1->setPixmap(QPixmap::fromImage(canvas_));
  GroupBox1->raise();
}

void TForm1::BuildSamplingGroup() {
  QWidget* g = GroupBox1;
  MakeLabel(g, 8, 20, tr("スキャンクロック選択"));
  MakeCombo(1, g, 8, 36, 150,
            {tr("内部（２０ＭＨｚ）"), tr("内部（１６．３８４ＭＨｚ）"), tr("外部（↓）"),
             tr("外部（↑）")});
  MakeLabel(g, 8, 62, tr("サンプリングクロック"));
  MakeEdit(1, g, 8, 78, 90);
  MakeCombo(2, g, 102, 78, 56, {tr("Ｓ"), tr("ｍＳ"), tr("μＳ")});
  MakeLabel(g, 8, 104, tr("スキャンクロック周期（内部）"));
  MakeEdit(2, g, 8, 120, 90);
  MakeCombo(3, g, 102, 120, 56, {tr("μＳ"), tr("ｍＳ")});
  MakeLabel(g, 8, 146, tr("トリガモード"));
  MakeCombo(4, g, 8, 162, 150, {tr("ポストトリガ"), tr("プリトリガ")});

  MakeLabel(g, 172, 20, tr("クロック指定"));
  MakeCombo(5, g, 172, 36, 120, {tr("周期"), tr("分周比")});
  MakeLabel(g, 172, 62, tr("クロック周波数"));
  MakeEdit(3, g, 172, 78, 120);
  MakeLabel(g, 172, 104, tr("クロック分周比"));
  MakeEdit(4, g, 172, 120, 120);
  MakeLabel(g, 172, 146, tr("サンプリング数"));
  MakeEdit(5, g, 172, 162, 120);

  MakeLabel(g, 306, 20, tr("バイナリ/2'Comp"));
  MakeCombo(6, g, 306, 36, 110, {tr("バイナリ"), tr("２の補数")});
  MakeLabel(g, 306, 62, tr("入力モード"));
  MakeCombo(7, g, 306, 78, 110, {tr("シングル"), tr("差動")});
  MakeLabel(g, 306, 104, tr("トリガ源"));
  MakeCombo(8, g, 306, 120, 150,
            {tr("ソフトトリガ"), tr("内部レベル＋"), tr("内部レベル－"), tr("内部エッジ↑"),
             tr("内部エッジ↓"), tr("内部アウトレンジ"), tr("内部インレンジ"),
             tr("デュアルスロープ（＋）"), tr("デュアルスロープ（－）"), tr("外部エッジ↑"),
             tr("外部エッジ↓")});
  CheckBox[1] = new QCheckBox("RingOn/Off", g);
  CheckBox[1]->setObjectName("CheckBox1");
  CheckBox[1]->setGeometry(306, 146, 110, 20);
  MakeLabel(g, 306, 170, tr("転送サイズ"));
  MakeCombo(9, g, 306, 186, 70, Numbered("", 24));
  MakeLabel(g, 382, 170, tr("メモリサイズ"));
  MakeCombo(10, g, 382, 186, 70, Numbered("", 8));
  MakeButton(1, g, 306, 208, 146, tr("ＣＳＶファイル保存"));

  MakeLabel(g, 466, 20, tr("表示範囲"));
  MakeLabel(g, 466, 36, tr("中心"));
  MakeEdit(6, g, 512, 34, 58);
  MakeLabel(g, 466, 60, tr("±幅"));
  MakeEdit(8, g, 512, 58, 58);
  MakeLabel(g, 466, 84, tr("トリガレベル"));
  MakeLabel(g, 466, 100, tr("レベル（高）"));
  MakeEdit(7, g, 540, 98, 50);
  MakeLabel(g, 466, 124, tr("レベル（低）"));
  MakeEdit(9, g, 540, 122, 50);

  MakeButton(2, g, 600, 16, 90, tr("ボード検出"));
  MakeCombo(11, g, 600, 44, 90, {});
  MakeLabel(g, 172, 191, tr("ボード枚数"));
  MakeEdit(10, g, 232, 188, 60);
  MakeButton(3, g, 600, 70, 90, tr("オープン"));
  MakeEdit(11, g, 466, 150, 224)->setAlignment(Qt::AlignLeft);
  MakeButton(4, g, 600, 96, 90, tr("パラメータセット"));
  MakeButton(5, g, 600, 122, 90, tr("サンプリング"));
  MakeEdit(12, g, 466, 176, 60);
  MakeButton(6, g, 530, 176, 75, tr("データ表示"));
  MakeButton(7, g, 610, 176, 80, tr("クローズ"));
  MakeEdit(16, g, 466, 204, 224)->setAlignment(Qt::AlignLeft);
}

void TForm1::BuildRangeGroup() {
  GroupBox2 = new QGroupBox(tr("入力レンジ・スキャン設定"), TabSheet1);
  GroupBox2->setObjectName("GroupBox2");
  GroupBox2->setGeometry(20, 272, 345, 489);
  QWidget* g = GroupBox2;
  MakeLabel(g, 8, 18, tr("入力レンジ設定"));
  MakeLabel(g, 120, 18, tr("スキャン順序"));
  MakeLabel(g, 230, 18, tr("入力チャンネル"));
  MakeCombo(12, g, 8, 36, 104,
            {tr("±１０．２４Ｖ"), tr("±５．１２Ｖ"), tr("±２．５６Ｖ"), tr("±１．２８Ｖ")});
  const QStringList channels = Numbered(tr("チャンネル"), 16);
  for (int k = 0; k < 16; ++k) {
    const int number = k + 2;
    auto* box = new QCheckBox(tr("スキャン") + Number(k), g);
    box->setObjectName(QString("CheckBox%1").arg(number));
    box->setGeometry(120, 36 + 27 * k, 100, 21);
    CheckBox[number] = box;
    MakeCombo(k + 13, g, 230, 36 + 27 * k, 104, channels);
  }
}

void TForm1::BuildFunctionsGroup() {
  GroupBox3 = new QGroupBox(tr("その他の機能"), TabSheet1);
  GroupBox3->setObjectName("GroupBox3");
  GroupBox3->setGeometry(460, 272, 257, 204);
  QWidget* g = GroupBox3;
  MakeButton(8, g, 8, 20, 90, tr("１スキャン"));
  MakeButton(9, g, 104, 20, 90, "GetStatus");
  MakeButton(10, g, 8, 50, 90, tr("汎用入力"));
  MakeEdit(13, g, 104, 52, 60);
  MakeButton(11, g, 8, 80, 90, tr("汎用出力"));
  MakeEdit(14, g, 104, 82, 60);
  MakeLabel(g, 8, 114, tr("ステータス"));
  MakeEdit(15, g, 104, 112, 100);
  MakeLabel(g, 8, 140, tr("ポストサンプル"));
  MakeEdit(17, g, 104, 138, 100)->setText("Edit17");
  MakeLabel(g, 8, 166, tr("プリサンプル"));
  MakeEdit(18, g, 104, 164, 100)->setText("Edit18");

  Memo1 = new QPlainTextEdit(TabSheet1);
  Memo1->setObjectName("Memo1");
  Memo1->setGeometry(464, 496, 169, 153);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  connect(Button[2], &QPushButton::clicked, this, &TForm1::Button2Click);
  connect(Button[3], &QPushButton::clicked, this, &TForm1::Button3Click);
  connect(Button[4], &QPushButton::clicked, this, &TForm1::Button4Click);
  connect(Button[5], &QPushButton::clicked, this, &TForm1::Button5Click);
  connect(Button[6], &QPushButton::clicked, this, &TForm1::Button6Click);
  connect(Button[7], &QPushButton::clicked, this, &TForm1::Button7Click);
  connect(Button[8], &QPushButton::clicked, this, &TForm1::Button8Click);
  connect(Button[9], &QPushButton::clicked, this, &TForm1::Button9Click);
  connect(Button[10], &QPushButton::clicked, this, &TForm1::Button10Click);
  connect(Button[11], &QPushButton::clicked, this, &TForm1::Button11Click);
  // Selections made by code do not run the change handlers, as the form expects.
  connect(ComboBox[1], &QComboBox::activated, this, &TForm1::ComboBox1Change);
  connect(ComboBox[4], &QComboBox::activated, this, &TForm1::ComboBox4Change);
  connect(ComboBox[5], &QComboBox::activated, this, &TForm1::ComboBox5Change);
  connect(ComboBox[8], &QComboBox::activated, this, &TForm1::ComboBox8Change);
  connect(ComboBox[10], &QComboBox::activated, this, &TForm1::ComboBox10Change);
  connect(Edit[7], &QLineEdit::textChanged, this, &TForm1::Edit7Change);
  connect(Edit[9], &QLineEdit::textChanged, this, &TForm1::Edit9Change);
}

void TForm1::FormCreate() {
  PageControl1->setEnabled(true);
  PageControl1->setCurrentIndex(0);
  TabSheet1->setEnabled(true);
  GroupBox1->setEnabled(true);
  ComboBox[1]->setCurrentIndex(0);
  Edit[1]->setText("64");
  ComboBox[2]->setCurrentIndex(2);
  Edit[2]->setText("4");
  ComboBox[3]->setCurrentIndex(0);
  ComboBox[4]->setCurrentIndex(0);
  ComboBox[5]->setCurrentIndex(0);
  Edit[3]->clear();
  Edit[3]->setEnabled(false);
  Edit[4]->clear();
  Edit[4]->setEnabled(false);
  Edit[5]->setText("1000");
  ComboBox[6]->setCurrentIndex(0);
  ComboBox[7]->setCurrentIndex(0);
  ComboBox[8]->setCurrentIndex(0);
  ComboBox[9]->setCurrentIndex(13);
  ComboBox[10]->setCurrentIndex(0);
  Edit[6]->setText("32768");
  Edit[7]->setText("155");
  Edit[8]->setText("32768");
  Edit[9]->setText("100");
  Edit[11]->clear();
  Edit[12]->setText("0");
  ComboBox[12]->setCurrentIndex(0);
  for (int k = 0; k < 16; ++k) {
    CheckBox[k + 2]->setChecked(true);
    ComboBox[k + 13]->setCurrentIndex(k);
  }
  ComboBox[11]->setCurrentIndex(-1);
  Edit[13]->clear();
  Edit[14]->setText("F");
  Edit[15]->clear();
  Edit[16]->clear();
  Button[1]->setEnabled(false);
  Memo1->clear();
  // The edits' own change handlers must not turn the defaults into the form's fields.
  trig_level1 = 0;
  trig_level2 = 0;
}

// ---------------------------------------------------------------------------------------------
// Conversions.

void TForm1::ReportConversionError(const QString& text) {
  ReportError(QString("'%1' is not a valid integer value").arg(text));
}

void TForm1::ReportError(const QString& message) {
  last_conversion_error_ = message;
  // Not modal: the operator sees it, and nothing waits for it to be closed.
  auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), message, QMessageBox::Ok, this);
  box->setObjectName("ConversionError");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->show();
}

bool TForm1::ReadInt(QLineEdit* edit, int32_t* value) {
  bool ok = false;
  const int32_t v = edit->text().toInt(&ok, 10);
  if (!ok) {
    ReportConversionError(edit->text());
    return false;
  }
  *value = v;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Detect, open, close.

void TForm1::Button2Click() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  retc = Quenlix_Open_Driver(&num_board, board_no);
  if (retc != 0) {
    Edit[11]->setText(tr("QUENLIXが見当たりません"));
  } else {
    Edit[11]->setText(tr("QUENLIX発見"));
    Edit[10]->setText(QString::number(num_board));
    for (int i = 0; i < num_board; ++i) ComboBox[11]->addItem(QString::number(board_no[i]));
    ComboBox[11]->setCurrentIndex(0);
  }
  QApplication::restoreOverrideCursor();
}

void TForm1::Button3Click() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  retc = Quenlix_Start_Driver(EventWindow());
  if (retc != 0) {
    Edit[11]->setText(tr("Quenlix_Start_Driver 失敗"));
    Edit[16]->setText(QString("retc = %1").arg(retc));
  } else {
    for (int i = 0; i < num_board; ++i) {
      if (UsableBoard(i)) OpenedBoard[board_no[i]] = 1;
    }
    Edit[11]->setText(tr("Quenlix_Start_Driver 成功"));
  }
  QApplication::restoreOverrideCursor();
}

void TForm1::Button7Click() {
  disp_buffer.reset();
  if (ringmode == 0) {
    retc = Quenlix_Stop_Driver();
    if (retc != 0) {
      Edit[11]->setText(tr("Quenlix_Stop_Driver 失敗"));
      return;
    }
    for (int i = 0; i < num_board; ++i) {
      if (UsableBoard(i)) OpenedBoard[board_no[i]] = 0;
    }
    Edit[11]->setText(tr("Quenlix_Stop_Driver 成功"));
  } else {
    retc = Quenlix_Stop_Samp_Loop();
    if (retc != 0) {
      Edit[11]->setText("Stop samp fail");
      return;
    }
    Edit[11]->setText("Stop samp success");
  }
  retc = Quenlix_Close_Driver();
  if (retc != 0) {
    Edit[11]->setText(tr("Quenlix_Close_Driver 失敗"));
  } else {
    Edit[11]->setText(tr("Quenlix_Close_Driver 成功"));
    Button[5]->setText(tr("サンプリング"));
  }
}

// ---------------------------------------------------------------------------------------------
// Settings routines.

void TForm1::Trigger_Sence() {
  static const int32_t kTable[11][2] = {{0, 0}, {1, 3}, {1, 2}, {1, 1}, {1, 0}, {1, 4},
                                        {1, 5}, {1, 7}, {1, 6}, {2, 1}, {2, 0}};
  const int index = ComboBox[8]->currentIndex();
  if (index < 0 || index > 10) {
    trg_source = trg_type = 0;
    return;
  }
  trg_source = kTable[index][0];
  trg_type = kTable[index][1];
}

bool TForm1::TriggerCheck() {
  Trigger_Sence();
  return ReadInt(Edit[7], &trig_level2) && ReadInt(Edit[9], &trig_level1);
}

void TForm1::Edit7Change() {
  // An intermediate text while typing ("", "-") is checked when the value is used.
  bool ok = false;
  const int32_t v = Edit[7]->text().toInt(&ok, 10);
  if (ok) trig_level2 = v;
}

void TForm1::Edit9Change() {
  bool ok = false;
  const int32_t v = Edit[9]->text().toInt(&ok, 10);
  if (ok) trig_level1 = v;
}

void TForm1::TriggerChange() {
  const int m = ComboBox[4]->currentIndex();
  if (m == 1 && ComboBox[10]->currentIndex() == 0) ComboBox[10]->setCurrentIndex(1);
  if (m == 0 && ComboBox[10]->currentIndex() != 0) ComboBox[10]->setCurrentIndex(0);
  trg_mode = m;
}

void TForm1::ComboBox10Change() {
  for (int i = 0; i < num_board; ++i) {
    if (UsableBoard(i)) Memory_size[board_no[i]] = ComboBox[10]->currentIndex();
  }
}

void TForm1::InputModeCheck() {
  no_ch = 16;
  for (int k = 15; k >= 0; --k) {
    if (!CheckBox[k + 2]->isChecked()) no_ch = k;
  }
  for (int k = 0; k < 16; ++k) scan_order[k] = ComboBox[k + 13]->currentIndex();
  range = ComboBox[12]->currentIndex();
  if (ComboBox[7]->currentIndex() == 1) no_ch = (no_ch + 1) / 2;
}

void TForm1::AdCodeCheck() {
  inp_mode = ComboBox[7]->currentIndex();
  ad_code = ComboBox[6]->currentIndex();
}

void TForm1::OnCheck1() {
  ringmode = CheckBox[1]->isChecked() ? 1 : 0;
  CheckBox[1]->setText(ringmode ? "Ring ON" : "Ring OFF");
}

bool TForm1::ScanSpeedCheck() {
  int32_t a = 0;
  if (!ReadInt(Edit[2], &a)) return false;
  if (ComboBox[3]->currentIndex() == 1) {
    a = static_cast<int32_t>(std::clamp<int64_t>(int64_t{a} * 1000, INT32_MIN, INT32_MAX));
  } else if (a < 4) {
    a = 4;
    Edit[2]->setText("4");
  }
  const bool divider = ComboBox[5]->currentIndex() == 1;
  if (divider) {
    const double per_us =
        (ComboBox[1]->currentIndex() == 1 ? qx::protocol::kBase16M : qx::protocol::kBase20MHz) /
        1e6;
    // Counts beyond 32 bits are sent as the largest value, which the library refuses.
    a = static_cast<int32_t>(std::clamp<double>(std::ceil(a * per_us), INT32_MIN, INT32_MAX));
  }
  Scanclockvalue = a;
  // Counts of the scan clock are its divider: the library must not read them as microseconds.
  ScanClockMode = divider ? 1 : 0;
  return true;
}

bool TForm1::ClockModeCheck() {
  clk_source = ComboBox[1]->currentIndex();
  set_mode = ComboBox[5]->currentIndex();
  int32_t entered = 0;
  if (!ReadInt(Edit[1], &entered)) return false;
  static const int64_t kUnitMicros[] = {1000000, 1000, 1};
  const int unit = std::clamp(ComboBox[2]->currentIndex(), 0, 2);
  int64_t v = entered * kUnitMicros[unit];
  v = std::max(v, int64_t{Scanclockvalue} * no_ch);
  // A period that does not fit the library's 32-bit argument is sent as the largest that does.
  v = std::min<int64_t>(v, INT32_MAX);
  adjusted_period_us_ = v;
  SampClockAdjust();
  clk_period = 2;
  if (clk_source == 0 || clk_source == 1) {
    time_unit = static_cast<int32_t>(v);
  } else if (set_mode == 0) {
    int32_t f = 0;
    if (!ReadInt(Edit[3], &f)) return false;
    exclk_freq = f;
    if (f == 0) {
      ReportError(tr("クロック周波数が 0 Hz では外部クロックの周期を求められません"));
      return false;
    }
    if (f >= 1000) {
      time_unit = static_cast<int32_t>(std::ceil(1000000.0 / f));
    } else {
      time_unit = static_cast<int32_t>(std::ceil(1000.0 / f));
      clk_period = 1;
    }
  } else {
    // Only the divider field is enabled here; the frequency keeps its previous value.
    int32_t divider = 0;
    if (!ReadInt(Edit[4], &divider)) return false;
    time_unit = divider;
  }
  return true;
}

void TForm1::SampClockAdjust() {
  // A divider stays as the operator typed it. A period is shown as it is sent, as a whole
  // number in the largest unit in which it is whole, so that the next parameter set reads
  // back the same period.
  if (ComboBox[5]->currentIndex() == 1) return;
  int64_t shown = adjusted_period_us_;
  int unit = 2;
  if (shown != 0 && shown % 1000000 == 0) {
    shown /= 1000000;
    unit = 0;
  } else if (shown != 0 && shown % 1000 == 0) {
    shown /= 1000;
    unit = 1;
  }
  sampclockval = static_cast<double>(shown);
  Edit[1]->setText(QString::number(shown));
  ComboBox[2]->setCurrentIndex(unit);
}

void TForm1::ComboBox1Change() {
  const bool external = ComboBox[1]->currentIndex() >= 2;
  const bool divider = ComboBox[5]->currentIndex() == 1;
  auto style = [](QLineEdit* edit, bool enabled) {
    edit->setEnabled(enabled);
    QPalette palette = edit->palette();
    palette.setColor(QPalette::Base, enabled ? QColor(Qt::white) : QColor(227, 227, 227));
    edit->setPalette(palette);
  };
  style(Edit[3], external && !divider);
  style(Edit[4], external && divider);
}

// ---------------------------------------------------------------------------------------------
// Parameter set.

bool TForm1::PerBoard(const std::function<int32_t(int32_t)>& call, const QString& fail,
                      const QString& success) {
  for (int i = 0; i < num_board; ++i) {
    if (!UsableBoard(i)) continue;
    retc = call(board_no[i]);
    if (retc != 0) {
      Edit[11]->setText(fail);
      return false;
    }
    Edit[11]->setText(success);
  }
  return true;
}

void TForm1::Button4Click() {
  ParameterSetSteps();
}

void TForm1::ParameterSetSteps() {
  if (OpenedBoard[0] == 1) {
    if (!TriggerCheck()) return;
    TriggerChange();
    for (int i = 0; i < num_board; ++i) {
      if (UsableBoard(i)) Memory_size[board_no[i]] = ComboBox[10]->currentIndex();
    }
    retc = Quenlix_Set_Trigger(trg_mode, trg_source, trg_type, trig_level1, trig_level2, StopFunc);
    if (retc != 0) {
      Edit[11]->setText("Trigger Fail");
      return;
    }
    Edit[11]->setText("Trigger set success");
  }
  InputModeCheck();
  if (!PerBoard([this](int32_t id) { return Quenlix_Set_SampCh(id, no_ch, scan_order, range); },
                "Set sampch fail", "Set sampch success")) {
    return;
  }
  if (!ScanSpeedCheck() || !ClockModeCheck()) return;
  retc = Quenlix_Set_Clock(clk_source, set_mode, time_unit, clk_period, exclk_freq);
  if (retc != 0) {
    Edit[11]->setText("Set clock fail");
    return;
  }
  Edit[11]->setText("Set clock success");
  retc = Quenlix_Set_ScanSpeed(ScanClockMode, Scanclockvalue);
  if (retc != 0) {
    Edit[11]->setText("ScanSpeed set fail");
    return;
  }
  Edit[11]->setText("ScanClock set success");
  AdCodeCheck();
  if (!PerBoard([this](int32_t id) { return Quenlix_Set_InpMode(id, inp_mode, ad_code); },
                "SetInpMode fail", "SetInpMode success")) {
    return;
  }
  transfersize = ComboBox[9]->currentIndex();
  retc = Quenlix_Set_TransferSize(transfersize);
  if (retc != 0) {
    Edit[11]->setText("Transfersize set fail.");
    return;
  }
  Edit[11]->setText("Set transfersize success.");
  if (!PerBoard([this](int32_t id) { return Quenlix_Set_Memory(id, Memory_size[id]); },
                "PritriggermemorySize set fail", "PritriggerMemorySize set success")) {
    return;
  }
  OnCheck1();
  retc = Quenlix_Set_SampLoop(ringmode);
  if (retc != 0) {
    Edit[11]->setText(tr("Quenlix_Set_SampLoop 失敗"));
    return;
  }
  Edit[11]->setText(tr("Quenlix_Set_SampLoop 成功"));
  // Events Message_Get reacts to: board 0 may post trigger, progress, wrap and service
  // request; the other boards progress and wrap (trigger events come from board 0 only, and
  // service requests are cleared on board 0).
  for (int i = 0; i < num_board; ++i) {
    if (UsableBoard(i)) MessageRequest[board_no[i]] = board_no[i] == 0 ? 0x0F : 0x06;
  }
  if (!PerBoard([this](int32_t id) { return Quenlix_Plus_Message(id, MessageRequest[id]); },
                tr("Set MessageRequest 失敗"), tr("Set MessageRequest 成功"))) {
    return;
  }
  if ((MessageRequest[0] & 0x08) != 0) Quenlix_Set_ServiceReq_Pol(0, 1);
}

// ---------------------------------------------------------------------------------------------
// Sampling, board events and status.

void TForm1::Button5Click() {
  if (!ReadInt(Edit[5], &post_samp)) return;
  for (int i = 0; i < num_board; ++i) {
    if (UsableBoard(i) && trg_mode == 1 && Memory_size[board_no[i]] == 0) {
      Edit[11]->setText(tr("プリトリガバッファがない"));
      return;
    }
  }
  if (trg_mode == 1 && trg_source == 0) {
    Edit[11]->setText(tr("即トリガでプリトリガは不可"));
    return;
  }
  retc = Quenlix_Start_Samp(post_samp);
  if (retc != 0) {
    Edit[11]->setText("Sampling start fail");
    Edit[16]->setText(QString::number(retc));
    return;
  }
  Edit[11]->setText("Sampling start success");
  InSamplingMode = 1;
  ++TestCount;
  Edit[12]->setText(QString::number(TestCount));
  Button[5]->setText(ringmode == 1 ? "Samp Stop" : "In Sampling");
}

int32_t TForm1::AwaitIdle(int* board) {
  // A board whose status read fails (gone, or the run ended by the close button) will not
  // become idle: it is waited for no more, and the first such failure is the result.
  std::vector<int> ids;
  for (int i = 0; i < num_board; ++i) {
    if (UsableBoard(i)) ids.push_back(board_no[i]);
  }
  const qxa::IdleWait wait = qxa::AwaitBoardsIdle(ids, qxa::kIdleWaitLimit);
  if (wait.busy_board >= 0) {
    *board = wait.busy_board;
    return 1;
  }
  if (wait.failure != 0) *board = wait.failed_board;
  return wait.failure;
}

void TForm1::FinishRun() {
  int board = -1;
  const int32_t idle = AwaitIdle(&board);
  if (idle == 1) {
    Edit[11]->setText(tr("ID=%1 のボードが停止しません").arg(board));
    Quenlix_Stop_Samp();
    Button[5]->setText(tr("サンプリング"));
    return;
  }
  for (int i = 0; i < num_board; ++i) {
    if (UsableBoard(i)) Quenlix_Clear_Flags(board_no[i], 255);
  }
  InSamplingMode = 0;
  StatusCheck();
  Edit[11]->setText(tr("指定サンプリング終了"));
  Button[5]->setText(tr("サンプリング"));
  // What the boards that answered delivered is still shown and drawn.
  Display_Data();
  Quenlix_Stop_Samp();
  if (idle != 0) {
    Edit[11]->setText(tr("ID=%1 のボードの状態を読めません（%2: %3）")
                          .arg(board)
                          .arg(idle)
                          .arg(QString::fromUtf8(Quenlix_ResultText(idle))));
  }
}

void TForm1::Message_Get(uintptr_t, intptr_t lparam) {
  Edit[16]->setText(tr("メッセージ受信"));
  switch (lparam) {
    case QX_EVENT_FINISHED:
      FinishRun();
      break;
    case QX_EVENT_BOARD_ERROR:
      Quenlix_Stop_Samp();
      StatusCheck();
      Edit[11]->setText(tr("エラーフラグ"));
      break;
    case QX_EVENT_LOST:
      Quenlix_Stop_Samp();
      Edit[11]->setText(tr("ID=のケーブル脱落"));
      break;
    case QX_EVENT_TRIGGER:
      Edit[11]->setText("Trigger Detected");
      break;
    case QX_EVENT_PROGRESS:
      RequestProgress();
      break;
    case QX_EVENT_WRAP:
      Edit[11]->setText("RingBuffer wrap round");
      break;
    case QX_EVENT_SERVICE:
      Edit[11]->setText("Service Request Received");
      Quenlix_Clear_ServiceReq(SelectedBoard);
      break;
    default:
      break;
  }
  Edit[16]->setText(QString::number(data_count));
}

void TForm1::StatusCheck() {
  int32_t scans[16] = {}, pre[16] = {}, status[16][2] = {};
  int32_t failures = 0;
  for (int i = 0; i < num_board; ++i) {
    if (!UsableBoard(i)) continue;
    const int b = board_no[i];
    const int32_t r = Quenlix_Get_Status(b, &scans[b], &pre[b], status[b]);
    if (r != 0) {
      Edit[11]->setText(tr("GetStatus 失敗"));
      failures += r;
    }
    if (failures != 0) continue;
    const int32_t word = status[b][1] * 256 + status[b][0];
    (i == 0 ? Edit[15] : Edit[16])->setText(QString::number(word));
    if (i == 0) Edit[17]->setText(QString::number(scans[b]));
    if ((status[b][1] & 0x10) != 0 && no_ch != 0) {
      Edit[18]->setText(QString::number(ComboBox[10]->currentIndex() * kMemoryStepWords / no_ch));
    } else {
      // Without a channel count the library's own count of held scans is shown.
      Edit[18]->setText(QString::number(pre[b]));
    }
  }
}

void TForm1::RequestProgress() {
  if (progress_timer_.isActive()) {
    progress_pending_ = true;
    return;
  }
  ProgressCheck();
  progress_timer_.start();
}

void TForm1::ProgressTimerElapsed() {
  if (!progress_pending_) return;
  progress_pending_ = false;
  ProgressCheck();
  progress_timer_.start();
}

void TForm1::ProgressCheck() {
  ++progress_refreshes_;
  // While a run lasts the library answers from its transfer counts (result 1, busy).
  for (int i = 0; i < num_board; ++i) {
    if (!UsableBoard(i)) continue;
    int32_t scans = 0, pre = 0, status[2] = {};
    if (Quenlix_Get_Status(board_no[i], &scans, &pre, status) < 0) return;
    if (i == 0) {
      Edit[17]->setText(QString::number(scans));
      Edit[15]->setText(QString::number(status[1] * 256 + status[0]));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Direct I/O.

void TForm1::Button8Click() {
  no_ch = std::clamp(no_ch, 1, 16);
  SelectedBoard = 0;
  if (OpenedBoard[SelectedBoard] != 1) {
    Edit[11]->setText(tr("Quenlixがオープンされていません"));
    return;
  }
  // Words the library does not write stay zero.
  int16_t scan[16] = {};
  retc = Quenlix_Get_OneScan(SelectedBoard, scan, no_ch * 2);
  if (retc != 0) {
    Edit[11]->setText(tr("Quenlix_Get_OneScan 失敗"));
    return;
  }
  Edit[11]->setText(tr("Quenlix_Get_OneScan 成功"));
  for (int k = 0; k < no_ch; ++k) {
    Memo1->appendPlainText(QString("CH%1 = %2H")
                               .arg(k)
                               .arg(static_cast<uint16_t>(scan[k]), 4, 16, QChar('0'))
                               .toUpper());
  }
}

void TForm1::Button10Click() {
  uint8_t state = 0;
  retc = Quenlix_In_Aux(SelectedBoard, &state);
  if (retc != 0) {
    Edit[11]->setText(tr("汎用入力失敗"));
    return;
  }
  Edit[13]->setText(QString::number(state, 16).toUpper());
}

void TForm1::Button11Click() {
  const QString s = Edit[14]->text();
  if (s.size() >= 2) {
    Edit[11]->setText(tr("設定値不適当"));
    return;
  }
  if (s > "F" || s < "0") {
    Edit[11]->setText(tr("設定値範囲外"));
    return;
  }
  if (s > "9" && s < "A") {
    Edit[11]->setText(tr("設定値不良"));
    return;
  }
  const int value = s.toInt(nullptr, 16);
  retc = Quenlix_Out_Aux(SelectedBoard, value);
  Edit[11]->setText(retc != 0 ? tr("汎用出力失敗") : tr("汎用出力完"));
}

// ---------------------------------------------------------------------------------------------
// Waveform display.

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
  if ((status[1] & qx::protocol::kStatus1MemoryWrapped) != 0 && no_ch != 0) {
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
  {
    QPainter painter(&canvas_);
    tavrel::DrawWaveforms(painter, canvas_.width(), canvas_.height(), disp_buffer.get(), view);
  }
  Image1->setPixmap(QPixmap::fromImage(canvas_));
}
