#pragma once

// The approval panel for administrator and sudo requests: it names the program that asks and why,
// names the account at the console that must approve, and lets the person approve with a QR code,
// a push, an offline code or Touch ID, link an account not linked on this Mac yet with its macOS
// password, or give the plain macOS password where the daemon allows it. It ends the evaluation
// once, with allow (user name and password in the context) or user-cancelled; it never denies.
//
// Widgets and fields live on the GUI thread. Every daemon request runs on the panel's own request
// queue "com.ziruvod.identity.prompt"; its reply is handed back to the GUI thread, where it is
// dropped when the panel has gone. Cancels go beside the requests, never behind them.

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/authorization/authorization_plugin.h"
#include "platform/ui/main_thread.h"
#include "plugin/frame/daemon_client.h"
#include "plugin/frame/request_queue.h"
#include "plugin/screens/mechanism_view.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace varovuruz {

class SegmentedControl;
class ApprovalWindow;

// What the panel needs of the world; tests give fakes. The main thread and its clock outlive every
// panel.
struct ApprovalEnvironment {
  platform::ui::MainThread* main = nullptr;
  DaemonChannel* daemon = nullptr;  // outlives every panel too
  // The daemon's texts and tenant logo, loaded before the panel is laid out.
  std::function<void()> loadTexts;
  std::function<std::optional<QImage>()> tenantLogo;
  // The user at the console; none when there is none.
  std::function<std::optional<std::string>()> consoleUserName;
  // The name of the user this process runs as.
  std::function<std::string()> processUserName;
};

// The agent's environment: `daemon`, the console user file, Texts::shared().
ApprovalEnvironment defaultApprovalEnvironment(platform::ui::MainThread& main,
                                               DaemonChannel& daemon);

class PrivilegePrompt final : public ApprovalController {
 public:
  enum class Method : int { qr = 0, push = 1, code = 2, touchId = 3 };
  static std::optional<Method> methodFromRaw(int raw);

  // The level the panel sits at: just above the screen shield, or floating while the system's
  // Touch ID prompt has to show above it.
  static constexpr int kShieldingWindowLevel = 2147483628;
  static constexpr int kPanelLevel = kShieldingWindowLevel + 1;
  static constexpr int kFloatingLevel = 3;

  static constexpr double kTick = 1.0;
  static constexpr double kStatusInterval = 5.0;
  static constexpr double kQrRenewal = 120.0;
  static constexpr double kPushCooldown = 15.0;
  static constexpr double kTimeout = 30.0;
  // Info.plist files beyond this size are not read, nor one that takes longer than this to read.
  static constexpr size_t kMaxInfoPlistBytes = 1 << 20;
  static constexpr std::chrono::milliseconds kInfoPlistDeadline{500};

  PrivilegePrompt(const AuthorizationCallbacks& callbacks, AuthorizationEngineRef engine,
                  ApprovalEnvironment environment);
  PrivilegePrompt() = delete;
  PrivilegePrompt(const PrivilegePrompt&) = delete;
  PrivilegePrompt& operator=(const PrivilegePrompt&) = delete;
  ~PrivilegePrompt() override;

  void show() override;
  // Closes the panel for good without a result (the view replaced it).
  void close() override;

  // The engine's hint as trimmed text; none when the call fails or the value is absent or empty.
  std::optional<std::string> hint(const char* name) const;
  static std::string appName(const std::string& path);
  static std::string purpose(const std::string& right);

  void finish(const std::string& user, const std::string& password);
  void cancelClicked();
  // A close of the panel counts as cancel; the panel itself is closed by stop().
  bool windowShouldClose();
  void stop();

  // Layout and switching.
  void buildPanel(const std::string& title, const std::string& detail);
  void showMethod(Method m);
  void tabChanged();
  // The key monitor: true when the event was used (and is not passed on).
  bool handleKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers);

  // Online state, QR code and push.
  void refreshOnline(bool force);
  void applyOnline(bool o, bool f);
  void poll(const std::string& cmd, const std::string& id, bool isPush);
  void sendPush();
  void cancelPush();
  int cooldownRemaining() const;
  void startCooldown();
  void updateSendAgain();

  // Offline code, link and macOS password.
  void approveClicked();
  void linkClicked();
  void fallbackClicked();

  // Touch ID.
  void applyTouchId(const std::string& s);
  void showTouchIdIdle(const std::optional<std::string>& message);
  void touchIdClicked();
  void startTouchId();
  void pollTouchId();
  void cancelTouchId();
  void turnOnTouchId();

  // For the host and for inspection.
  QWidget* window() const;
  QWidget* widget(const char* name) const;
  SegmentedControl* segments() const { return tabs; }
  Method method() const { return method_; }
  bool finished() const { return finished_; }
  bool busy() const { return busy_; }
  bool online() const { return online_; }
  bool fallbackAllowed() const { return fallback_; }
  const std::string& account() const { return account_; }
  const std::string& grant() const { return grant_; }
  const std::string& qrId() const { return qrId_; }
  const std::string& pushId() const { return pushId_; }
  const std::string& touchIdId() const { return touchIdId_; }
  const std::string& touchIdState() const { return touchIdState_; }
  int windowLevel() const;
  // Requests sent and not yet handled on the GUI thread.
  int requestsInFlight() const;

 private:
  struct Shared;
  using Handler = std::function<void(PrivilegePrompt&, const DaemonClient::Reply&)>;

  void tick();
  double now() const;
  // Sends `cmd` on the queue; `done` runs on the GUI thread while the panel lives. `undo` names
  // what ends the thing the reply started, for when the panel is gone before the reply.
  void send(const std::string& cmd, DaemonClient::Reply args, Handler done,
            RequestQueue::Undo undo = {});
  // A cancel: sent at once, beside whatever request is in flight, and still sent when the panel
  // goes right after.
  void sendCancel(const std::string& cmd, const std::string& id);
  // A pushStart reply for the push the panel is waiting for.
  void pushReply(const DaemonClient::Reply& reply);
  void restorePanel();
  void setLevel(int level);
  void setStatus(const std::string& text);
  void cancelTimer(platform::ui::MainThread::TimerId& id);

  AuthorizationCallbacks callbacks_;
  AuthorizationEngineRef engine_;
  ApprovalEnvironment env_;
  platform::ui::MainThread& main_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<RequestQueue> queue_;

  QPointer<ApprovalWindow> panel;
  bool keyMonitor = false;
  QObject* keyMonitorObject_ = nullptr;
  SegmentedControl* tabs = nullptr;
  QWidget *qrPane = nullptr, *pushPane = nullptr, *codePane = nullptr, *linkPane = nullptr,
          *fallbackPane = nullptr, *touchPane = nullptr;
  QLineEdit* fallbackField = nullptr;
  QPushButton* fallbackButton = nullptr;
  QLabel* fallbackHelp = nullptr;
  QLabel* qrView = nullptr;
  QLabel *pushTitle = nullptr, *pushDetail = nullptr;
  QPushButton* pushAgain = nullptr;
  QLineEdit* codeField = nullptr;
  QPushButton* approveButton = nullptr;
  QLineEdit* passwordField = nullptr;
  QPushButton* linkButton = nullptr;
  QLabel *touchTitle = nullptr, *touchDetail = nullptr;
  QPushButton* touchButton = nullptr;
  QLabel* statusLabel = nullptr;
  QPushButton* cancelButton = nullptr;

  bool fallback_ = false;
  std::string touchIdState_;
  std::string touchIdId_;
  // Moved on by every start and cancel: a start's reply for an older one finds nobody waiting.
  uint64_t touchIdGeneration_ = 0;
  uint64_t pushGeneration_ = 0;
  bool touchIdTried = false;
  std::string touchIdReason;
  platform::ui::MainThread::TimerId timer = 0;
  std::optional<double> lastPushSent;
  platform::ui::MainThread::TimerId cooldownTimer = 0;
  bool busy_ = false;
  bool finished_ = false;
  bool online_ = false;
  Method method_ = Method::qr;
  std::string qrId_;
  double qrIssued = 0;
  std::string pushId_;
  std::string grant_;
  double lastHealthCheck = 0;
  // A status request is on its way; a forced one was asked for meanwhile.
  bool statusInFlight_ = false;
  bool statusAgain_ = false;
  std::string account_;
  std::optional<QImage> tenantLogo;
  bool shown_ = false;
};

}  // namespace varovuruz
