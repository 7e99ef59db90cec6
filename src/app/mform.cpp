#include "app/mform.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QMessageBox>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/windowserver.h"
#include "chat/chatapp_class.h"
#include "ui_mform.h"

namespace tilara {

namespace {

// Whether the widget shows its whole caption in its fixed geometry.
bool captionFits(const QWidget& widget) {
  if (widget.hasHeightForWidth()) return widget.heightForWidth(widget.width()) <= widget.height();
  const QSize hint = widget.sizeHint();
  return hint.width() <= widget.width() && hint.height() <= widget.height();
}

std::vector<std::string> toStdStrings(const QStringList& list) {
  std::vector<std::string> result;
  result.reserve(static_cast<std::size_t>(list.size()));
  for (const QString& item : list) result.push_back(item.toStdString());
  return result;
}

}  // namespace

TMain_Form::TMain_Form(std::string baseDir, std::shared_ptr<const Clock> clock,
                       QStringList arguments, QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::TMain_Form>()),
      Status_Timer(new QTimer(this)),
      controller_(std::move(baseDir), std::move(clock), toStdStrings(arguments), *this,
                  makeWindowServer) {
  ui_->setupUi(this);
  // The form names Segoe UI for the title; where it is missing the system's sans serif stands in
  // rather than whatever font matching would pick. Only family and weight are set, so the title
  // still takes its size from the form.
  if (!QFontDatabase::hasFamily(ui_->Label3->font().family())) {
    QFont font;
    font.setFamily(QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
    font.setBold(true);
    ui_->Label3->setFont(font);
  }
  fitCaptions();
  setFixedSize(width(), height());

  Status_Timer->setObjectName("Status_Timer");
  Status_Timer->setInterval(kStatusIntervalMs);
  connect(Status_Timer, &QTimer::timeout, this, &TMain_Form::OnStatusTimer);
  connect(ui_->Start_Button, &QPushButton::clicked, this, &TMain_Form::Start_ButtonClick);
  connect(ui_->Stop_Button, &QPushButton::clicked, this, &TMain_Form::Stop_ButtonClick);
}

TMain_Form::~TMain_Form() = default;

bool TMain_Form::captionsFit() const {
  const auto children = findChildren<QWidget*>();
  return std::all_of(children.begin(), children.end(),
                     [](const QWidget* child) { return captionFits(*child); });
}

void TMain_Form::fitCaptions() {
  // The pixel layout was made for Segoe UI at 9 pt; a wider system font (DejaVu Sans on Linux)
  // would clip the captions, so the whole form's type shrinks until every caption fits.
  QFont formFont = font();
  while (!captionsFit() && formFont.pointSizeF() - 0.5 >= kSmallestPointSize) {
    formFont.setPointSizeF(formFont.pointSizeF() - 0.5);
    setFont(formFont);
  }
}

void TMain_Form::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!shown_) {
    shown_ = true;
    // Centred once the window exists, so its frame is counted where the platform knows it.
    QRect frame = frameGeometry();
    frame.moveCenter(screen()->availableGeometry().center());
    move(frame.topLeft());
    controller_.onShow();
  }
}

void TMain_Form::closeEvent(QCloseEvent* event) {
  // The window closes at once: waiting for connections here would freeze it. The program waits
  // for them once, after its window is gone.
  controller_.windowClosing();
  event->accept();
}

void TMain_Form::Start_ButtonClick() {
  controller_.startClicked();
}

void TMain_Form::Stop_ButtonClick() {
  controller_.stopClicked();
}

void TMain_Form::OnStatusTimer() {
  controller_.statusTick();
}

void TMain_Form::showState(const TWindowState& state) {
  ui_->Start_Button->setEnabled(state.startEnabled);
  ui_->Stop_Button->setEnabled(state.stopEnabled);
  ui_->State_Label->setText(QString::fromStdString(state.stateText));
  if (state.timerActive != Status_Timer->isActive()) {
    if (state.timerActive) {
      Status_Timer->start();
    } else {
      Status_Timer->stop();
    }
  }
}

void TMain_Form::showError(const std::string& text) {
  QMessageBox::critical(this, windowTitle(), QString::fromStdString(text));
}

}  // namespace tilara
