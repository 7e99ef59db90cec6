// The main window: starts and stops the HTTPS server and shows its state every three seconds.
#pragma once

#include <QStringList>
#include <QWidget>
#include <memory>
#include <string>

class QTimer;

namespace Ui {
class TMain_Form;
}

namespace tilara {

class Clock;
class TChatApp;
class TServerControl;

class TMain_Form : public QWidget {
  Q_OBJECT

 public:
  // `baseDir` is the folder the server's files are found in (with its trailing separator),
  // `clock` the source of every time, `arguments` the command line without the program name.
  // Nothing is loaded until the window is first shown.
  TMain_Form(std::string baseDir, std::shared_ptr<const Clock> clock, QStringList arguments,
             QWidget* parent = nullptr);
  ~TMain_Form() override;  // shutdownServer(), unless it ran already

  // The chat application, or null before the window was first shown.
  [[nodiscard]] TChatApp* chatApp() const { return chatApp_.get(); }
  [[nodiscard]] bool serverRunning() const;

  // Stops a running server and waits once, bounded, for the connections it served to end. False
  // when some still run: the chat application is then kept for them (chatApp() is null), and the
  // program must end without destructors or exit handlers. Later calls return true at once.
  [[nodiscard]] bool shutdownServer();

 public slots:
  void Start_ButtonClick();
  void Stop_ButtonClick();
  void OnStatusTimer();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void OnShow();
  [[nodiscard]] bool captionsFit() const;
  void fitCaptions();

  std::unique_ptr<Ui::TMain_Form> ui_;
  QTimer* Status_Timer;  // owned by the window
  const std::string baseDir_;
  const std::shared_ptr<const Clock> clock_;
  const QStringList arguments_;
  bool shown_ = false;
  bool shutDown_ = false;  // shutdownServer ran
  std::unique_ptr<TChatApp> chatApp_;
  std::unique_ptr<TServerControl> control_;
};

}  // namespace tilara
