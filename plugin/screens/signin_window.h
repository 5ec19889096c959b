#pragma once

// The sign-in window at the login window: it asks the daemon for the state of the machine, shows
// the QR code the phone app scans (renewed every 140 s, polled every second on the poll queue)
// or the offline pane, and ends the evaluation once: the context written and the result allow
// after a successful sign-in. Widgets live on the GUI thread only; the poll queue sees nothing
// but the guarded poll state and never waits for the window, nor the window for it.

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/authorization/authorization_plugin.h"
#include "platform/directory/password_check.h"
#include "platform/ui/main_thread.h"
#include "plugin/frame/daemon_client.h"
#include "plugin/frame/request_queue.h"
#include "plugin/screens/mechanism_view.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace varovuruz {

class CircularProgress;

// What the window needs of the world; tests give fakes. The main thread and its clock outlive
// every window.
struct SignInEnvironment {
  platform::ui::MainThread* main = nullptr;
  DaemonChannel* daemon = nullptr;  // outlives every window too
  // The local directory's password check (the texts without their terminating NUL). A password
  // the daemon handed back after the person proved themselves is not held by the wait that typed
  // guesses earn.
  std::function<bool(const std::string& user, const std::string& password,
                     platform::directory::PasswordOrigin origin)>
      checkPassword;
  // Whether the person's desktop is up, so the window may close after a sign-in.
  std::function<bool()> desktopLoaded;
  // Ends the hosting process after a sign-in.
  std::function<void()> terminate;
  // The daemon's texts and tenant logo, loaded before the window is laid out.
  std::function<void()> loadTexts;
  std::function<std::optional<QImage>()> tenantLogo;
  // The desktop picture the backdrops show; none: plain grey.
  std::function<std::optional<QImage>()> desktopPicture;
  // The main screen's frame; unset: the primary screen's geometry. None: there is no main screen.
  std::function<std::optional<QRect>()> mainScreenFrame;
};

// The agent's environment: `daemon`, root's password check, Texts::shared(), the desktop picture
// below.
SignInEnvironment defaultSignInEnvironment(platform::ui::MainThread& main, DaemonChannel& daemon);

// The desktop picture of the main screen: the image at the path named by the first line of
// <root>/etc/ziruvod/desktop-picture, itself resolved under the system root. None when the file
// is missing or empty, or the image does not load.
std::optional<QImage> loadDesktopPicture();

// The recipients a push can go to, from the status reply's "pushUsers": (local, name) pairs.
std::vector<std::pair<std::string, std::string>> parsePushUsers(const std::string& json);

class RorezovSignInEx final : public SignInController {
 public:
  static constexpr double kPollInterval = 1.0;
  static constexpr double kStartDelay = 0.5;
  static constexpr double kReachabilityInterval = 5.0;
  static constexpr double kOfflineRetry = 10.0;
  static constexpr double kQrLifetime = 140.0;
  static constexpr double kInfoShown = 6.0;

  explicit RorezovSignInEx(SignInEnvironment environment);
  ~RorezovSignInEx() override;

  void setPrivilegeMode(bool on) override { isPrivilegeMode = on; }
  void setMechCallbacks(const AuthorizationCallbacks& callbacks) override {
    mechCallbacks = callbacks;
  }
  void setMechEngine(AuthorizationEngineRef engine) override { mechEngine = engine; }
  void setMechView(EXNameAndPasswordEx* view) override { mechEXNameAndPasswordEx = view; }
  void showWindow() override;
  void close() override;
  bool closed() const override { return closed_; }
  // After a sign-in the ring stays until the person's desktop is up.
  bool outlivesMechanism() const override { return finished_ && authEndTimer != 0 && !closed_; }

  // Timer targets and state switches.
  void InitQRCodeEx();
  void SetOnLineMode();
  void SetOfflineMode();
  void goOffline();
  void processPoolServiceThread();
  void showInfo(const std::string& text);
  void closeWindow();
  // The backdrop follows the main screen; the footer is centred 25 pt above its bottom again.
  void adjustBackgroundToScreen();
  // `origin`: typed into the form, or handed back by the daemon on one of the other roads.
  void process_login(const std::string& userName, const std::string& passWord,
                     platform::directory::PasswordOrigin origin);
  // The password buttons, the form and the hand-over to the stock login window.
  void defaultlogin_click();
  void showPasswordForm();
  void signInClick();
  void passwordless_click();
  void handOverToStockLogin();
  // Push to the phone of a chosen account.
  void configurePushRecipient();
  void pushRecipientChanged(int index);
  void sendPushNotification_click();
  void processPushNotificationPoolServiceThread();
  void showPushCancel(bool show);
  void cancelPush_click();
  void pushFinished(const std::string& message);
  // The offline code and the remote unlock.
  void offline_submitClick();
  void processPoolAutoUnlockThread();
  // The enrolment pane: one password to link, create or re-sync the Mac account.
  void showUserLoginScreen(const std::string& prefillUsername, const std::string& grant, bool fixed,
                           const std::string& kind);
  static std::pair<std::string, std::string> enrollTexts(const std::string& kind);
  QLabel* enrollHelpLabel() const;
  void userlogin_ProceedClick();
  void userlogin_CanelClick();

  // The window and its parts, for the host and for inspection.
  QWidget* window() const { return window_; }
  QWidget* outlet(const char* name) const;
  const std::vector<QPointer<QWidget>>& backdrops() const { return backdrops_; }
  bool finished() const { return finished_; }
  bool servicePolling() const { return servicePolling_; }
  bool pushPolling() const { return pushPolling_; }
  bool unlockPolling() const { return unlockPolling_; }
  bool enrolling() const { return enrollInFlight_; }
  bool sendingOfflineCode() const { return offlineInFlight_; }
  bool lockedPending() const;
  const std::string& currentPushId() const { return pushId; }
  QComboBox* chooser() const { return pushChooser; }
  QLineEdit* accountField() const { return pushAccountField; }
  QPushButton* cancelButton() const { return pushCancelBtn; }
  std::string qrId() const;
  // Every daemon request of the window runs here, one at a time.
  RequestQueue& pollQueue() { return *requests_; }

 private:
  void showQrImage();
  void signInWith(const DaemonClient::Reply& reply);
  struct Status;
  struct PollState;

  void buildLayout();
  void connectActions();
  void prepareUI();
  void createBackgroundWindow();
  void loopThroughSubviews(QWidget* view);
  void applyPasswordLoginSetting();
  void focusField(QWidget* field);
  QLabel* qrHelpLabel() const;
  void stopTimer(platform::ui::MainThread::TimerId& id);
  void restartPollTimer();
  static Status readStatus(const DaemonClient::Reply& reply);
  void applyStatus(const Status& status, bool online);
  void applyStatusSettings(const Status& status);
  void applyLateStatus(const Status& status);
  // The pane the service poll owns for the state it is in: the QR code or the offline code.
  void showServicePane();
  bool servicePaneShows() const;
  void observeScreenChanges();
  void handlePoll(const std::string& state, const DaemonClient::Reply& reply);
  void handlePushPoll(const DaemonClient::Reply& reply);
  void restartUnlockTimer();
  void showPasswordButtons(bool show);
  void makeRoom(const QRect& chooserFrame);
  void showSuccess();
  // Runs `work` on the GUI thread if the window still lives and has not finished. Callable from
  // the poll queue: it touches nothing but the shared state.
  static void toMain(const std::shared_ptr<PollState>& state,
                     std::function<void(RorezovSignInEx&)> work);

  static bool initMainCP(PollState& state);
  static void doServicePoll(const std::shared_ptr<PollState>& state);
  static void doUnlockPoll(const std::shared_ptr<PollState>& state);

  SignInEnvironment env_;
  platform::ui::MainThread& main_;
  std::unique_ptr<RequestQueue> requests_;
  std::shared_ptr<PollState> poll_;

  std::optional<AuthorizationCallbacks> mechCallbacks;
  std::optional<AuthorizationEngineRef> mechEngine;
  EXNameAndPasswordEx* mechEXNameAndPasswordEx = nullptr;
  bool isPrivilegeMode = false;

  // Filled from the first status reply.
  std::string pushUser, pushLocalUser, pushUserName;
  std::vector<std::pair<std::string, std::string>> pushUsers;
  bool listUsers = true;
  bool passwordLoginAllowed = true;
  bool passwordOnStockScreen = false;
  std::optional<QImage> tenantLogo;

  // The push under way: its job id, and the counter that every cancel and way back moves on.
  std::string pushId;
  uint64_t pushGeneration = 0;
  uint64_t pushSends_ = 0;
  // The grant being answered, and the account name the daemon fixed for it.
  std::string enrollGrant;
  std::optional<std::string> enrollFixedUser_;

  platform::ui::MainThread::TimerId authInitModeTimer = 0, authPoolTimer = 0, authEndTimer = 0,
                                    infoHideTimer = 0, authPushNotificationPoolTimer = 0,
                                    authAutoUnlockTimer = 0;
  bool servicePolling_ = false;
  bool pushPolling_ = false;
  bool unlockPolling_ = false;
  bool enrollInFlight_ = false;
  bool offlineInFlight_ = false;
  // Moved on by every pane the person opens and every way back; a reply whose request left
  // before that changes no pane.
  uint64_t paneGeneration_ = 0;
  bool finished_ = false;
  bool closed_ = false;
  bool shown_ = false;

  QPointer<QWidget> window_;
  std::vector<QPointer<QWidget>> backdrops_;
  QPointer<QWidget> backgroundWindow;
  std::unique_ptr<QObject> screenChangeObserver;
  // Outlets.
  QLabel *offlineImageView = nullptr, *onlineImageView = nullptr, *centerQRCodeImageView = nullptr,
         *backgroundImageView = nullptr, *brandingImageView = nullptr, *infoMsg = nullptr,
         *lblMainInfoTitle = nullptr, *copyRightView = nullptr;
  QWidget *tabOnline = nullptr, *tabPushNotification = nullptr, *tabOffline = nullptr,
          *tabUserlogin = nullptr, *tabOtherUser = nullptr;
  QLineEdit *username = nullptr, *password = nullptr, *UserLogin_txtUsername = nullptr,
            *UserLogin_txtPassword = nullptr, *Offline_txtUsername = nullptr,
            *Offline_txtCode = nullptr;
  QPushButton *UserLogin_proceedBtn = nullptr, *pushNotificationBtn = nullptr,
              *retrypushNotificationBtn = nullptr, *QrCodeLoginBtn = nullptr,
              *DefaultLoginBtn = nullptr;
  CircularProgress* circularProgressbarView = nullptr;
  // Made in code by the push flow, kept for the window's life.
  QComboBox* pushChooser = nullptr;
  QLineEdit* pushAccountField = nullptr;
  QPushButton* pushCancelBtn = nullptr;
};

}  // namespace varovuruz
