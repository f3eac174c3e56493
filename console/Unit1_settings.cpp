// TForm1: the settings routines, which read the controls into the model's fields, and the
// parameter set, which the model sends to the boards.
#include <QColor>
#include <QPalette>
#include <cstdint>

#include "Unit1.h"
#include "quenlix_settings.h"

// ---------------------------------------------------------------------------------------------
// Settings routines.

void TForm1::Trigger_Sence() {
  // The trigger list holds the layer's trigger kinds in their order.
  model_.SetTriggerKind(ComboBox[8]->currentIndex());
}

bool TForm1::TriggerCheck() {
  Trigger_Sence();
  return ReadInt(Edit[7], &model_.trig_level2) && ReadInt(Edit[9], &model_.trig_level1);
}

void TForm1::Edit7Change() {
  // An intermediate text while typing ("", "-") is checked when the value is used.
  bool ok = false;
  const int32_t v = Edit[7]->text().toInt(&ok, 10);
  if (ok) model_.trig_level2 = v;
}

void TForm1::Edit9Change() {
  bool ok = false;
  const int32_t v = Edit[9]->text().toInt(&ok, 10);
  if (ok) model_.trig_level1 = v;
}

void TForm1::TriggerChange() {
  const int m = ComboBox[4]->currentIndex();
  if (m == 1 && ComboBox[10]->currentIndex() == 0) ComboBox[10]->setCurrentIndex(1);
  if (m == 0 && ComboBox[10]->currentIndex() != 0) ComboBox[10]->setCurrentIndex(0);
  model_.trg_mode = m;
}

void TForm1::ComboBox10Change() {
  model_.SetMemory(ComboBox[10]->currentIndex());
}

void TForm1::InputModeCheck() {
  bool enabled[16] = {};
  int order[16] = {};
  for (int k = 0; k < 16; ++k) {
    enabled[k] = CheckBox[k + 2]->isChecked();
    order[k] = ComboBox[k + 13]->currentIndex();
  }
  model_.SetInputs(enabled, order, ComboBox[12]->currentIndex(), ComboBox[7]->currentIndex() == 1);
}

void TForm1::AdCodeCheck() {
  model_.inp_mode = ComboBox[7]->currentIndex();
  model_.ad_code = ComboBox[6]->currentIndex();
}

void TForm1::OnCheck1() {
  model_.ringmode = CheckBox[1]->isChecked() ? 1 : 0;
  CheckBox[1]->setText(model_.ringmode ? "Ring ON" : "Ring OFF");
}

bool TForm1::ScanSpeedCheck() {
  int32_t a = 0;
  if (!ReadInt(Edit[2], &a)) return false;
  if (model_.SetScanSpeed(a, ComboBox[3]->currentIndex() == 1, ComboBox[5]->currentIndex() == 1,
                          ComboBox[1]->currentIndex() == 1)) {
    Edit[2]->setText("4");
  }
  return true;
}

bool TForm1::ClockModeCheck() {
  model_.SetClock(ComboBox[1]->currentIndex(), ComboBox[5]->currentIndex());
  int32_t entered = 0;
  if (!ReadInt(Edit[1], &entered)) return false;
  model_.SetPeriod(entered, ComboBox[2]->currentIndex());
  SampClockAdjust();
  if (model_.clk_source == 0 || model_.clk_source == 1) return true;
  if (model_.set_mode == 0) {
    int32_t f = 0;
    if (!ReadInt(Edit[3], &f)) return false;
    if (!model_.SetExternalFrequency(f)) {
      ReportError(tr("クロック周波数が 0 Hz では外部クロックの周期を求められません"));
      return false;
    }
    return true;
  }
  // Only the divider field is enabled here; the frequency keeps its previous value.
  return ReadInt(Edit[4], &model_.time_unit);
}

void TForm1::SampClockAdjust() {
  // A divider stays as the operator typed it. A period is shown as it is sent, as a whole
  // number in the largest unit in which it is whole, so that the next parameter set reads
  // back the same period.
  if (ComboBox[5]->currentIndex() == 1) return;
  const tavrel::ConsoleModel::ShownPeriod shown = model_.PeriodAsShown();
  Edit[1]->setText(QString::number(shown.value));
  ComboBox[2]->setCurrentIndex(shown.unit);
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

void TForm1::Button4Click() {
  ParameterSetSteps();
}

bool TForm1::CheckStage(qxa::SendCall stage) {
  switch (stage) {
    case qxa::SendCall::kTrigger:
      if (!TriggerCheck()) return false;
      TriggerChange();
      model_.SetMemory(ComboBox[10]->currentIndex());
      return true;
    case qxa::SendCall::kSampCh:
      InputModeCheck();
      return true;
    case qxa::SendCall::kClock:
      return ScanSpeedCheck() && ClockModeCheck();
    case qxa::SendCall::kInpMode:
      AdCodeCheck();
      return true;
    case qxa::SendCall::kTransferSize:
      model_.transfersize = ComboBox[9]->currentIndex();
      return true;
    case qxa::SendCall::kSampLoop:
      OnCheck1();
      return true;
    default:
      // The event masks Message_Get reacts to are the model's own (SetDefaultMessages).
      return true;
  }
}

void TForm1::ParameterSetSteps() {
  // The status line after each call, on failure and on success; the service request's
  // polarity is set without a word, whatever its result.
  const QString texts[qxa::kSendCallCount - 1][2] = {
      {"Trigger Fail", "Trigger set success"},
      {"Set sampch fail", "Set sampch success"},
      {"Set clock fail", "Set clock success"},
      {"ScanSpeed set fail", "ScanClock set success"},
      {"SetInpMode fail", "SetInpMode success"},
      {"Transfersize set fail.", "Set transfersize success."},
      {"PritriggermemorySize set fail", "PritriggerMemorySize set success"},
      {tr("Quenlix_Set_SampLoop 失敗"), tr("Quenlix_Set_SampLoop 成功")},
      {tr("Set MessageRequest 失敗"), tr("Set MessageRequest 成功")}};
  model_.ParameterSet([this](qxa::SendCall stage) { return CheckStage(stage); },
                      [&](qxa::SendCall stage, int32_t code) {
                        Edit[11]->setText(texts[static_cast<int>(stage)][code == 0 ? 1 : 0]);
                      });
}
