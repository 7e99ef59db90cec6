#include "app/mform.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QMessageBox>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "chat/chatapp_class.h"
#include "server/servercontrol.h"
#include "ui_mform.h"

namespace tilara {

namespace {

const char* const kStoppedText = "остановлен";
const char* const kStartingText = "Запуск";
constexpr int kStatusIntervalMs = 3000;
// How long the program waits, once its window is closed, for connections that are still being
// served. A client that sends nothing holds its connection far longer; the program does not hang
// on it.
constexpr std::chrono::milliseconds kConnectionsExitWait{5000};
// The smallest point size the captions shrink to on systems with wide fonts.
constexpr qreal kSmallestPointSize = 6.0;

// Whether the widget shows its whole caption in its fixed geometry.
bool captionFits(const QWidget& widget) {
  if (widget.hasHeightForWidth()) return widget.heightForWidth(widget.width()) <= widget.height();
  const QSize hint = widget.sizeHint();
  return hint.width() <= widget.width() && hint.height() <= widget.height();
}

}  // namespace

TMain_Form::TMain_Form(std::string baseDir, std::shared_ptr<const Clock> clock,
                       QStringList arguments, QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::TMain_Form>()),
      Status_Timer(new QTimer(this)),
      baseDir_(std::move(baseDir)),
      clock_(std::move(clock)),
      arguments_(std::move(arguments)) {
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

TMain_Form::~TMain_Form() {
  static_cast<void>(shutdownServer());
}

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

bool TMain_Form::serverRunning() const {
  return control_ && control_->running();
}

void TMain_Form::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!shown_) {
    shown_ = true;
    // Centred once the window exists, so its frame is counted where the platform knows it.
    QRect frame = frameGeometry();
    frame.moveCenter(screen()->availableGeometry().center());
    move(frame.topLeft());
    OnShow();
  }
}

void TMain_Form::closeEvent(QCloseEvent* event) {
  // The window closes at once: waiting for connections here would freeze it. The program waits
  // for them once, after its window is gone.
  if (serverRunning()) Stop_ButtonClick();
  event->accept();
}

void TMain_Form::OnShow() {
  chatApp_ = std::make_unique<TChatApp>(baseDir_, clock_);
  control_ = std::make_unique<TServerControl>(*chatApp_);
  if (!arguments_.isEmpty() && arguments_.first() == QLatin1String("auto")) Start_ButtonClick();
}

void TMain_Form::Start_ButtonClick() {
  ui_->Start_Button->setEnabled(false);
  ui_->Stop_Button->setEnabled(true);
  try {
    control_->start();
  } catch (const std::exception& e) {
    // The start is abandoned where it failed; Stop returns the window to its stopped state.
    QMessageBox::critical(this, windowTitle(), QString::fromStdString(e.what()));
    return;
  }
  ui_->State_Label->setText(kStartingText);
  Status_Timer->start();
}

void TMain_Form::Stop_ButtonClick() {
  control_->stop();
  Status_Timer->stop();
  ui_->State_Label->setText(kStoppedText);
  ui_->Stop_Button->setEnabled(false);
  ui_->Start_Button->setEnabled(true);
}

void TMain_Form::OnStatusTimer() {
  ui_->State_Label->setText(QString::fromStdString(chatApp_->getStatusText()));
}

bool TMain_Form::shutdownServer() {
  if (!control_ || shutDown_) return true;
  shutDown_ = true;
  if (control_->running()) Stop_ButtonClick();
  const bool idle = control_->waitForConnections(kConnectionsExitWait);
  if (!idle) {
    // Connection threads still use the chat state; it must outlive them, so it is never freed.
    static_cast<void>(chatApp_.release());
  }
  return idle;
}

}  // namespace tilara
