// TForm1: building the controls and their defaults.
#include <QCoreApplication>
#include <QFont>
#include <QPalette>
#include <QPixmap>

#include "Unit1.h"
#include "Unit1_private.h"

using tavrel::form::kFormHeight;
using tavrel::form::kFormWidth;
using tavrel::form::kImageHeight;
using tavrel::form::kImageWidth;

namespace {

// "０".."９" in full-width digits below 10, "10".. above; the translation may use plain digits.
QString Number(int n) {
  // The macro only marks each digit for the translation tools and leaves the plain string in the
  // table. The lookup happens in the call to translate() below, whose context must stay "TForm1"
  // to match.
  static const char* const kDigits[] = {
      QT_TRANSLATE_NOOP("TForm1", "０"), QT_TRANSLATE_NOOP("TForm1", "１"),
      QT_TRANSLATE_NOOP("TForm1", "２"), QT_TRANSLATE_NOOP("TForm1", "３"),
      QT_TRANSLATE_NOOP("TForm1", "４"), QT_TRANSLATE_NOOP("TForm1", "５"),
      QT_TRANSLATE_NOOP("TForm1", "６"), QT_TRANSLATE_NOOP("TForm1", "７"),
      QT_TRANSLATE_NOOP("TForm1", "８"), QT_TRANSLATE_NOOP("TForm1", "９")};
  // This test also keeps the index inside the ten-entry table: 9 is the last value looked up and
  // 10 comes out as plain "10". A negative n is not caught, so callers must count from 0.
  if (n >= 10) return QString::number(n);
  return QCoreApplication::translate("TForm1", kDigits[n]);
}

// Items run from 0 to count - 1, so an item's index equals the number it shows. Numbered("", 24)
// gives "０" to "９", then "10" to "23", and index 13 reads "13".
QStringList Numbered(const QString& prefix, int count) {
  QStringList items;
  for (int i = 0; i < count; ++i) items << prefix + Number(i);
  return items;
}

}  // namespace

// The parent widget owns the edit; Edit[number] is only a way to reach it. The number must be 1 to
// 18 and used once, as a second edit with the same number would replace the pointer to the first.
// The edit is returned so that a caller can adjust it in the same statement, as the left-aligned
// message lines do.
QLineEdit* TForm1::MakeEdit(int number, QWidget* parent, int x, int y, int w) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString("Edit%1").arg(number));
  edit->setGeometry(x, y, w, 21);
  edit->setAlignment(Qt::AlignRight);
  Edit[number] = edit;
  return edit;
}

// Qt selects the first item when items are added to an empty combo box, so a list made here starts
// at index 0, and one made with no items stays at -1. Code elsewhere works with the index, so the
// order of the items matters as much as their text.
QComboBox* TForm1::MakeCombo(int number, QWidget* parent, int x, int y, int w,
                             const QStringList& items) {
  auto* combo = new QComboBox(parent);
  combo->setObjectName(QString("ComboBox%1").arg(number));
  combo->setGeometry(x, y, w, 21);
  combo->addItems(items);
  ComboBox[number] = combo;
  return combo;
}

// Only creates and registers the button. The click handlers are connected together at the end of
// BuildFunctionsGroup, so a new button needs a connection there too.
QPushButton* TForm1::MakeButton(int number, QWidget* parent, int x, int y, int w,
                                const QString& text) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString("Button%1").arg(number));
  button->setGeometry(x, y, w, 25);
  Button[number] = button;
  return button;
}

// No layout manages these labels, so adjustSize() fits each one to its text in the current font.
// No pointer is kept: the parent owns the label and nothing changes it later.
void TForm1::MakeLabel(QWidget* parent, int x, int y, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->move(x, y);
  label->adjustSize();
}

// Builds from the outside in, because each step uses widgets made by an earlier one: the tab pages
// before the groups placed on them, and GroupBox1 before BuildSamplingGroup fills it. Values are
// mostly left to FormCreate, which the constructor calls next.
void TForm1::BuildForm() {
  setWindowTitle(tr("Quenlix ボード サンプルプログラム"));
  setFixedSize(kFormWidth, kFormHeight);
  // Set before any child exists, so that the children inherit it and MakeLabel measures its texts
  // in this font.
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
  // The pages were created without a parent; addTab() hands them to the tab widget, which deletes
  // them with itself.
  PageControl1->addTab(TabSheet1, tr("入力チャンネル設定"));
  PageControl1->addTab(TabSheet2, tr("サンプリング表示"));

  // A child of the form and not of a tab page, so the sampling settings stay visible on both
  // pages. It ends at y = 56 + 233 = 289, which is why the groups and the picture on the pages
  // start at y = 272, counted from below the tab bar.
  GroupBox1 = new QGroupBox(tr("サンプリング条件設定"), this);
  GroupBox1->setObjectName("GroupBox1");
  GroupBox1->setGeometry(48, 56, 697, 233);
  BuildSamplingGroup();
  BuildRangeGroup();
  // Must come after BuildSamplingGroup: it also connects the signals of buttons, combo boxes and
  // edits created there, whose pointers are not set before that.
  BuildFunctionsGroup();

  Image1 = new QLabel(TabSheet2);
  Image1->setObjectName("Image1");
  Image1->setGeometry(24, 272, kImageWidth, kImageHeight);
  // A QImage made from a size holds undefined pixels, so it is filled before its first display.
  canvas_.fill(Qt::white);
  Image1->setPixmap(QPixmap::fromImage(canvas_));
  BuildLiveControls();
  GroupBox1->raise();
}

// The starting values are set before the signals are connected, so building these controls does
// not call into live_. The view keeps its own defaults until the operator changes something.
void TForm1::BuildLiveControls() {
  QWidget* page = TabSheet2;
  LiveCheck = new QCheckBox(tr("ライブ表示"), page);
  LiveCheck->setObjectName("LiveCheck");
  LiveCheck->setGeometry(24, 750, 84, 21);
  LiveCheck->setChecked(true);
  MakeLabel(page, 110, 754, tr("表示時間（秒）"));
  LiveSpan = new QDoubleSpinBox(page);
  LiveSpan->setObjectName("LiveSpan");
  LiveSpan->setGeometry(188, 750, 64, 21);
  // Range and decimals come before the value, since the spin box clamps and rounds what it is
  // given to the limits in force at that moment.
  LiveSpan->setRange(0.01, 600.0);
  LiveSpan->setDecimals(2);
  LiveSpan->setValue(live_.span_seconds());
  MakeLabel(page, 258, 754, tr("表示ボード"));
  LiveBoard = new QComboBox(page);
  LiveBoard->setObjectName("LiveBoard");
  LiveBoard->setGeometry(314, 750, 44, 21);
  LiveStatus = new QLineEdit(page);
  LiveStatus->setObjectName("LiveStatus");
  LiveStatus->setGeometry(362, 750, 296, 21);
  LiveStatus->setReadOnly(true);
  SaveButton = new QPushButton(tr("保存…"), page);
  SaveButton->setObjectName("SaveButton");
  SaveButton->setGeometry(662, 748, 52, 25);
  // Stays disabled until UpdateSaveButton finds a finished single run with the boards still open.
  SaveButton->setEnabled(false);
  connect(SaveButton, &QPushButton::clicked, this, &TForm1::SaveButtonClick);
  connect(LiveCheck, &QCheckBox::toggled, this, [this](bool on) { live_.SetEnabled(on); });
  connect(LiveSpan, &QDoubleSpinBox::valueChanged, this,
          [this](double seconds) { live_.SetSpanSeconds(seconds); });
  // The signal comes only from a choice by the operator, so filling the list from code does not
  // switch boards. The board id is the item's text, not its index, and text that is no integer is
  // ignored.
  connect(LiveBoard, &QComboBox::activated, this, [this] {
    bool ok = false;
    const int id = LiveBoard->currentText().toInt(&ok);
    if (ok) live_.SetBoard(id);
  });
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
  // Made by hand because it is the one check box outside the scan list; the scan boxes take
  // numbers 2 to 17.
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
  // Texts longer than the line start at their beginning, and the whole text is its tooltip.
  connect(Edit[11], &QLineEdit::textChanged, this, [this](const QString& text) {
    Edit[11]->setToolTip(text);
    Edit[11]->setCursorPosition(0);
  });
  MakeButton(4, g, 600, 96, 90, tr("パラメータセット"));
  MakeButton(5, g, 600, 122, 90, tr("サンプリング"));
  MakeEdit(12, g, 466, 176, 60);
  MakeButton(6, g, 530, 176, 75, tr("データ表示"));
  MakeButton(7, g, 610, 176, 80, tr("クローズ"));
  MakeEdit(16, g, 466, 204, 224)->setAlignment(Qt::AlignLeft);
}

// Each of the 16 rows pairs a check box, which says whether the row is scanned, with a combo box
// that names its input channel.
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
    // Row k uses CheckBox k + 2 and ComboBox k + 13: row 0 has 2 and 13, row 15 has 17 and 28, the
    // last slots of both arrays. FormCreate relies on the same offsets.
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
  // Unlike activated, textChanged also fires when code sets the text, so the defaults written by
  // FormCreate run these two handlers.
  connect(Edit[7], &QLineEdit::textChanged, this, &TForm1::Edit7Change);
  connect(Edit[9], &QLineEdit::textChanged, this, &TForm1::Edit9Change);
  // Every start, end and close of a run shows in the status line or comes by the sampling
  // and close buttons: the save button follows once the handler is done.
  save_state_.setSingleShot(true);
  connect(&save_state_, &QTimer::timeout, this, &TForm1::UpdateSaveButton);
  // A zero timeout fires once control is back in the event loop, and restarting a pending timer
  // does not add a second shot. A click that also changes Edit11 and Edit16 starts it three times
  // but runs UpdateSaveButton once.
  const auto update_save = [this] { save_state_.start(0); };
  connect(Edit[11], &QLineEdit::textChanged, this, update_save);
  connect(Edit[16], &QLineEdit::textChanged, this, update_save);
  // The clicks are connected as well because textChanged stays silent when a handler writes the
  // text that is already there.
  connect(Button[5], &QPushButton::clicked, this, update_save);
  connect(Button[7], &QPushButton::clicked, this, update_save);
}

// Runs once, after BuildForm. Setting an index from code does not emit activated, so whatever a
// selection implies for other controls has to be set here by hand.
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
  // Frequency and divider are closed to input to match ComboBox5 at index 0, which specifies the
  // clock by its period.
  Edit[3]->setEnabled(false);
  Edit[4]->clear();
  Edit[4]->setEnabled(false);
  Edit[5]->setText("1000");
  ComboBox[6]->setCurrentIndex(0);
  ComboBox[7]->setCurrentIndex(0);
  ComboBox[8]->setCurrentIndex(0);
  ComboBox[9]->setCurrentIndex(13);
  ComboBox[10]->setCurrentIndex(0);
  // Centre 32768 with a width of 32768 either way spans 0 to 65536, enough for every 16-bit
  // straight-binary code. The four display defaults equal the initial live_range_, so the two
  // should be changed together.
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
  model_.trig_level1 = 0;
  model_.trig_level2 = 0;
}
