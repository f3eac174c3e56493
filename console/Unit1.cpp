// TForm1: construction, board event delivery and the conversions every part of the form uses.
// The rest is split by concern: Unit1_form.cpp builds the controls, Unit1_settings.cpp holds
// the settings routines and the parameter set, Unit1_run.cpp detection, opening, the run and
// its events, Unit1_io.cpp the direct I/O, Unit1_display.cpp the waveform display,
// Unit1_save.cpp the save. Each reads its controls into the model (console_model.h), which
// makes the calls, and shows what the model answers.
#include "Unit1.h"

#include <QMessageBox>

#include "Unit1_private.h"

using tavrel::form::kImageHeight;
using tavrel::form::kImageWidth;

TForm1::TForm1(QWidget* parent)
    : QWidget(parent), canvas_(kImageWidth, kImageHeight, QImage::Format_RGB32) {
  setObjectName("Form1");
  BuildForm();
  FormCreate();
}

TForm1::~TForm1() = default;

bool TForm1::event(QEvent* e) {
  if (e->type() == tavrel::BoardEvent::kType) {
    const auto* board_event = static_cast<tavrel::BoardEvent*>(e);
    board_event->Taken();
    Message_Get(board_event->wparam, board_event->lparam);
    return true;
  }
  return QWidget::event(e);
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
