// TForm1: the settings routines, which turn the controls into the form's fields, and the
// parameter set, which sends those fields to the boards.
#include <QColor>
#include <QPalette>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

#include "Unit1.h"
#include "quenlix_acquire.h"
#include "quenlix_settings.h"
#include "qx/protocol.h"  // the internal clocks' base frequencies

// ---------------------------------------------------------------------------------------------
// Settings routines.

void TForm1::Trigger_Sence() {
  // The trigger list holds the layer's trigger kinds in their order.
  const int index = ComboBox[8]->currentIndex();
  if (index < 0 || index >= static_cast<int>(std::size(qxa::kTriggerKinds))) {
    trg_source = trg_type = 0;
    return;
  }
  trg_source = qxa::kTriggerKinds[index].source;
  trg_type = qxa::kTriggerKinds[index].type;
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

namespace {

// The calls of a parameter set in the order they are sent (qxa::SendCall). The form's own
// checks run before the call they belong to.
enum Stage {
  kTrigger = static_cast<int>(qxa::SendCall::kTrigger),
  kSampCh = static_cast<int>(qxa::SendCall::kSampCh),
  kClock = static_cast<int>(qxa::SendCall::kClock),
  kInpMode = static_cast<int>(qxa::SendCall::kInpMode),
  kTransferSize = static_cast<int>(qxa::SendCall::kTransferSize),
  kSampLoop = static_cast<int>(qxa::SendCall::kSampLoop),
  kPlusMessage = static_cast<int>(qxa::SendCall::kPlusMessage),
  kServiceReqPol = static_cast<int>(qxa::SendCall::kServiceReqPol),
};

// The form's fields as the arguments of the exports.
void FillArguments(const TForm1& form, qxa::ExportArguments* args) {
  args->trg_mode = form.trg_mode;
  args->trg_source = form.trg_source;
  args->trg_type = form.trg_type;
  args->level1 = form.trig_level1;
  args->level2 = form.trig_level2;
  args->stop = form.StopFunc;
  args->channels = form.no_ch;
  std::copy(std::begin(form.scan_order), std::end(form.scan_order), args->order);
  args->range = form.range;
  args->clk_source = form.clk_source;
  args->clk_mode = form.set_mode;
  args->time_unit = form.time_unit;
  args->clk_period = form.clk_period;
  args->ext_freq = form.exclk_freq;
  args->scan_mode = form.ScanClockMode;
  args->scan_value = form.Scanclockvalue;
  args->inp_mode = form.inp_mode;
  args->ad_code = form.ad_code;
  args->transfer_code = form.transfersize;
  std::copy(std::begin(form.Memory_size), std::end(form.Memory_size), args->memory.begin());
  args->loop = form.ringmode;
  std::copy(std::begin(form.MessageRequest), std::end(form.MessageRequest),
            args->event_mask.begin());
}

}  // namespace

void TForm1::Button4Click() {
  ParameterSetSteps();
}

void TForm1::ParameterSetSteps() {
  // The status line after each call, on failure and on success; the service request's
  // polarity is set without a word, whatever its result.
  const QString texts[kServiceReqPol][2] = {
      {"Trigger Fail", "Trigger set success"},
      {"Set sampch fail", "Set sampch success"},
      {"Set clock fail", "Set clock success"},
      {"ScanSpeed set fail", "ScanClock set success"},
      {"SetInpMode fail", "SetInpMode success"},
      {"Transfersize set fail.", "Set transfersize success."},
      {"PritriggermemorySize set fail", "PritriggerMemorySize set success"},
      {tr("Quenlix_Set_SampLoop 失敗"), tr("Quenlix_Set_SampLoop 成功")},
      {tr("Set MessageRequest 失敗"), tr("Set MessageRequest 成功")}};
  // Runs the form's checks of `stage`, which fill the fields its call sends. False stops the
  // parameter set (the check has told the operator why).
  const auto check = [this](int stage) {
    switch (stage) {
      case kTrigger:
        if (!TriggerCheck()) return false;
        TriggerChange();
        for (int i = 0; i < num_board; ++i) {
          if (UsableBoard(i)) Memory_size[board_no[i]] = ComboBox[10]->currentIndex();
        }
        return true;
      case kSampCh:
        InputModeCheck();
        return true;
      case kClock:
        return ScanSpeedCheck() && ClockModeCheck();
      case kInpMode:
        AdCodeCheck();
        return true;
      case kTransferSize:
        transfersize = ComboBox[9]->currentIndex();
        return true;
      case kSampLoop:
        OnCheck1();
        return true;
      case kPlusMessage:
        // Events Message_Get reacts to: board 0 may post trigger, progress, wrap and service
        // request; the other boards progress and wrap (trigger events come from board 0 only,
        // and service requests are cleared on board 0).
        for (int i = 0; i < num_board; ++i) {
          if (UsableBoard(i)) {
            MessageRequest[board_no[i]] =
                board_no[i] == 0 ? QX_EVENT_MASK_DEFAULT_MASTER : QX_EVENT_MASK_DEFAULT_OTHER;
          }
        }
        return true;
      default:
        return true;
    }
  };

  std::vector<int> ids;
  for (int i = 0; i < num_board; ++i) {
    if (UsableBoard(i)) ids.push_back(board_no[i]);
  }
  qxa::ExportArguments args;
  // The trigger is set only while board 0 is open, and its checks run only then.
  args.send_trigger = OpenedBoard[0] == 1;
  FillArguments(*this, &args);
  // The last stage whose checks have run. A stage's checks run before the first call at or
  // after it, so that they run in their order even when a per-board call has no board to go to.
  int checked = args.send_trigger ? kTrigger - 1 : kTrigger;
  const auto observer = [&](qxa::StepPhase phase, const qxa::SendStep& step) {
    const int stage = static_cast<int>(step.which);
    if (phase == qxa::StepPhase::kBefore) {
      while (checked < stage) {
        if (!check(++checked)) return false;
      }
      FillArguments(*this, &args);
      return true;
    }
    if (stage == kServiceReqPol) return true;
    retc = step.code;
    // Any result but 0 stops here, QX_E_COUNT_DEFERRED of Quenlix_Set_SampCh too.
    Edit[11]->setText(texts[stage][retc == 0 ? 1 : 0]);
    return retc == 0;
  };
  // The observer has shown every result the form shows; the polarity's is not one of them.
  qxa::Failure failure;
  qxa::SendSettings(ids, &args, observer, &failure);
}
