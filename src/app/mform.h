// The main window: starts and stops the HTTPS server and shows its state every three seconds.
#pragma once

#include <QStringList>
#include <QWidget>
#include <memory>
#include <string>

#include "app/windowcontroller.h"

class QTimer;

namespace Ui {
class TMain_Form;
}

namespace tilara {

class Clock;
class TChatApp;

// The Qt form around the shared window logic (TWindowController): its widgets come from
// mform.ui, and it shows the state that the controller gives it.
class TMain_Form : public QWidget, private TWindowView {
  Q_OBJECT

 public:
  // `baseDir` is the folder the server's files are found in (with its trailing separator),
  // `clock` the source of every time, `arguments` the command line without the program name.
  // Nothing is loaded until the window is first shown.
  TMain_Form(std::string baseDir, std::shared_ptr<const Clock> clock, QStringList arguments,
             QWidget* parent = nullptr);
  ~TMain_Form() override;  // shutdownServer(), unless it ran already

  // The chat application, or null before the window was first shown.
  [[nodiscard]] TChatApp* chatApp() const { return controller_.chatApp(); }
  [[nodiscard]] bool serverRunning() const { return controller_.serverRunning(); }

  // Stops a running server and waits once, bounded, for the connections it served to end. False
  // when some still run: the chat application is then kept for them (chatApp() is null), and the
  // program must end without destructors or exit handlers. Later calls return true at once.
  [[nodiscard]] bool shutdownServer() { return controller_.shutdownServer(); }

 public slots:
  void Start_ButtonClick();
  void Stop_ButtonClick();
  void OnStatusTimer();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void showState(const TWindowState& state) override;
  void showError(const std::string& text) override;
  [[nodiscard]] bool captionsFit() const;
  void fitCaptions();

  std::unique_ptr<Ui::TMain_Form> ui_;
  QTimer* Status_Timer;  // owned by the window
  bool shown_ = false;
  TWindowController controller_;  // last: its destructor may still show a state
};

}  // namespace tilara
