// TForm1: direct I/O: one scan of board 0 and the auxiliary input and output.
#include <cstdint>

#include "Unit1.h"

void TForm1::Button8Click() {
  // Words the library does not write stay zero.
  int16_t scan[16] = {};
  using Direct = tavrel::ConsoleModel::DirectResult;
  // OneScan clamps no_ch to 1..16 and selects board 0 before it checks that the board is open, so
  // the loop below stays inside scan.
  switch (model_.OneScan(scan)) {
    case Direct::kNotOpen:
      Edit[11]->setText(tr("Quenlixがオープンされていません"));
      return;
    case Direct::kFailed:
      Edit[11]->setText(tr("Quenlix_Get_OneScan 失敗"));
      return;
    case Direct::kDone:
      break;
  }
  Edit[11]->setText(tr("Quenlix_Get_OneScan 成功"));
  for (int k = 0; k < model_.no_ch; ++k) {
    // The cast drops the sign: a word of -1 is shown as FFFFH.
    Memo1->appendPlainText(QString("CH%1 = %2H")
                               .arg(k)
                               .arg(static_cast<uint16_t>(scan[k]), 4, 16, QChar('0'))
                               .toUpper());
  }
}

void TForm1::Button10Click() {
  uint8_t state = 0;
  if (model_.ReadAux(&state) != 0) {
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
  // An empty text sorts before "0" and is refused here, as is a lower-case digit, which sorts
  // after "F".
  if (s > "F" || s < "0") {
    Edit[11]->setText(tr("設定値範囲外"));
    return;
  }
  // Characters between "9" and "A", such as ":", are the last non-digits left, so the conversion
  // below gives 0 to 15.
  if (s > "9" && s < "A") {
    Edit[11]->setText(tr("設定値不良"));
    return;
  }
  const int value = s.toInt(nullptr, 16);
  Edit[11]->setText(model_.WriteAux(value) != 0 ? tr("汎用出力失敗") : tr("汎用出力完"));
}
