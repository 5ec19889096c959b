#pragma once

// The mechanism view's older sign-in screen, which lived inside the agent host's own window: a QR
// pane, an offline pane and a user-name-and-password pane switched by a reachability check. The
// view still carries its fields, outlets and handlers, but no interface file connects the
// outlets, nothing starts its timers or observes its notification, and the live view never calls
// it. Every handler therefore skips what is not connected, and none starts a timer: the live view
// behaves exactly as if this code were absent. Everything runs on the host's main thread.

#include <QPointer>
#include <QVariant>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/dispatch.h"
#include "platform/ui/main_thread.h"
#include "plugin/frame/legacy/app_configuration.h"

class QLabel;
class QLineEdit;
class QObject;
class QPushButton;
class QWidget;

namespace varovuruz {

// Declared by the older screen; nothing posts or observes it.
inline constexpr char CallVC1Method[] = "CallVC1Method";

class LegacyInViewSignIn {
 public:
  using TimerId = platform::ui::MainThread::TimerId;

  // `reachability` answers the screen's network question (the shared monitor in the agent).
  explicit LegacyInViewSignIn(const NetworkReachability& reachability);
  LegacyInViewSignIn(const LegacyInViewSignIn&) = delete;
  LegacyInViewSignIn& operator=(const LegacyInViewSignIn&) = delete;
  virtual ~LegacyInViewSignIn() = default;

  // Panes of the older screen.
  QPointer<QWidget> tabOtherUser, tabOffline, tabOnline;

  QPointer<QLineEdit> mNameTextField, mIPPasswordSecureTextField, mPPasswordSecureTextField;
  std::optional<std::string> mUserName;
  QPointer<QWidget> backgroundWindow;
  std::optional<TimerId> pollingTimer;
  double pollingTime = 5.0;
  std::optional<TimerId> authModeTimer;
  double authModeTime = 5.0;
  std::optional<TimerId> apiPoolTimer;
  double apiPoolTime = 5.0;
  std::optional<TimerId> refreshQRCodeTimer;
  double refreshQRCodeTime = 355.0;
  std::optional<TimerId> authInitModeTimer;
  double authInitModeTime = 3.0;
  bool bIsFirstAuth = false;
  std::string usertype = "local";
  std::string domain;
  QPointer<QLineEdit> offline_username, offline_pin;
  QPointer<QLabel> infoMsg;
  QPointer<QLineEdit> username, password;
  QPointer<QPushButton> signIn, otherUser, passwordLessUser;
  QPointer<QLabel> imageView, defaultimageView, otherUserLabel, passwordlessUserLabel;
  QPointer<QWidget> progressIndicator;
  QPointer<QLabel> timerLabel;
  QPointer<QLineEdit> UserLogin_txtUsername, UserLogin_txtPassword;
  QPointer<QLabel> UserLogin_errorLabel;
  QPointer<QPushButton> UserLogin_proceedBtn;
  QPointer<QWidget> tabUserLogin;
  QPointer<QWidget> progressQRCodeLoading;
  QPointer<QLabel> txtQRCodeLoading;
  std::string email, appID, encShareSecret;
  bool UserLogin_passwordMode = false;
  std::string mfaSecret;
  bool lockScreenMode = false;
  // Made idle: no work is ever put on it, so it never starts a thread.
  platform::dispatch::ConcurrentQueue queueMsg{"com.RorezovCP.Queue"};
  std::string sMode = "locked";

  void InitQRCodeEx();
  void startApiPoolThread();
  void authModeEx();
  void otherUserClick(QObject* sender);
  void passwordlessUserClick(QObject* sender);
  void signInClick(QObject* sender);
  void signInOffineClick(QObject* sender);
  void showHideControls(bool bPasswordLessUser);
  // The notification arrives as its object: a map of texts.
  void remoteLoadView(const QVariant& noti);
  void activeTiming();
  // Runs nothing: there is no privileged script runner, and no command runner may exist here.
  std::string shellAdmin(const std::string& command);

  void process_login(const std::string& userName, const std::string& passWord);
  void write_log(const std::string& value);
  void loadConfigSettings();
  void refreshQRCodeEx();
  void gotoNextScreen();
  void closeClick(QObject* sender);
  void restartClick(QObject* sender);
  void shutdownClick(QObject* sender);
  void userLogin_procedd_click(QObject* sender);
  void userLogin_cancel_click(QObject* sender);

  // Runs the handler an interface file names by its selector ("otherUserClick:", "authModeEx",
  // "remoteLoadViewWithNoti:", ...) with `argument` as the notification's object; false for a
  // name the screen does not expose.
  bool performSelector(std::string_view selector, const QVariant& argument = {});

 protected:
  // The panes the mechanism view hides before opening a screen of its own, where connected.
  void hideLegacyPanes();
  // The older screen's user name and password fields, where connected.
  void enableLegacyFields(bool enabled);

 private:
  // Whether the given outlet is connected and not hidden.
  static bool showing(const QWidget* outlet);

  const NetworkReachability& reachability_;
};

}  // namespace varovuruz
