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
//
// The prompt owns the shared pieces: the request queue, the end of the evaluation, the online
// state, the method shown and the status line. Each method's pane (approval_*_pane.h) owns its
// widgets, timers and request state; the window (approval_window.h) its layout and key monitor;
// RequestingProgram the header's texts.

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/authorization/authorization_plugin.h"
#include "platform/ui/main_thread.h"
#include "plugin/frame/daemon_client.h"
#include "plugin/frame/request_queue.h"
#include "plugin/frame/tenant_branding.h"
#include "plugin/screens/approval_code_pane.h"
#include "plugin/screens/approval_fallback_pane.h"
#include "plugin/screens/approval_link_pane.h"
#include "plugin/screens/approval_pane_host.h"
#include "plugin/screens/approval_push_pane.h"
#include "plugin/screens/approval_qr_pane.h"
#include "plugin/screens/approval_requests.h"
#include "plugin/screens/approval_touch_id_pane.h"
#include "plugin/screens/approval_window.h"
#include "plugin/screens/mechanism_view.h"
#include "plugin/screens/requesting_program.h"
#include "plugin/screens/session_accounts.h"

namespace varovuruz {

class SegmentedControl;

// What the panel needs of the world, built once by the plug-in's entry; tests give fakes. All of it
// outlives every panel.
struct ApprovalEnvironment {
  platform::ui::MainThread& main;
  DaemonChannel& daemon;
  TenantBranding& branding;
  const SessionAccounts& accounts;
};

class PrivilegePrompt final : public ApprovalController, private ApprovalPaneHost {
 public:
  using Method = ApprovalMethod;
  static std::optional<Method> methodFromRaw(int raw);

  // The level the panel sits at: just above the screen shield, or floating while the system's
  // Touch ID prompt has to show above it.
  static constexpr int kShieldingWindowLevel = 2147483628;
  static constexpr int kPanelLevel = kShieldingWindowLevel + 1;
  static constexpr int kFloatingLevel = 3;

  static constexpr double kTick = 1.0;
  static constexpr double kStatusInterval = 5.0;
  static constexpr double kQrRenewal = 120.0;
  static constexpr double kTimeout = 30.0;
  static constexpr size_t kMaxInfoPlistBytes = RequestingProgram::kMaxInfoPlistBytes;
  static constexpr std::chrono::milliseconds kInfoPlistDeadline =
      RequestingProgram::kInfoPlistDeadline;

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
  static std::string appName(const std::string& path) { return RequestingProgram::appName(path); }
  static std::string purpose(const std::string& right) { return RequestingProgram::purpose(right); }

  void finish(const std::string& user, const std::string& password) override;
  void cancelClicked();
  // A close of the panel counts as cancel; the panel itself is closed by stop().
  bool windowShouldClose();
  void stop();

  void showMethod(Method m) override;
  void applyOnline(bool o, bool f);
  // The panes' controls.
  void sendPush() { push_.send(); }
  void approveClicked() { code_.approve(); }
  void linkClicked() { link_.link(); }
  void fallbackClicked() { fallback_.approve(); }

  // For the host and for inspection.
  QWidget* window() const;
  QWidget* widget(const char* name) const;
  SegmentedControl* segments() const { return panel ? panel->tabs() : nullptr; }
  Method method() const { return method_; }
  bool finished() const override { return finished_; }
  bool busy() const { return requests_.polling(); }
  bool online() const { return online_; }
  bool fallbackAllowed() const { return fallback_.allowed(); }
  const std::string& account() const override { return account_; }
  const std::string& grant() const override { return grant_; }
  const std::string& qrId() const { return qr_.id(); }
  const std::string& pushId() const { return push_.id(); }
  const std::string& touchIdId() const { return touchId_.id(); }
  const std::string& touchIdState() const { return touchId_.state(); }
  int windowLevel() const;
  // Requests sent and not yet handled on the GUI thread.
  int requestsInFlight() const;

 private:
  // What a status request found out, handed to the GUI thread.
  struct Status;

  void buildPanel(const std::string& title, const std::string& detail);
  void tabChanged();
  // The key monitor: true when the event was used (and is not passed on).
  bool handleKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers);
  void tick();
  void statusArrived(const Status& status, double t);
  void applyTouchId(const std::string& s);

  // ApprovalPaneHost.
  void setStatus(const std::string& text) override;
  bool finishIfApproved(const Reply& reply) override;
  bool handlePollState(const Reply& reply) override;
  void refreshOnline(bool force) override;
  void recheckOnline() override;
  void goOffline() override;
  void floatPanel() override;
  void restorePanel() override;

  AuthorizationCallbacks callbacks_;
  AuthorizationEngineRef engine_;
  ApprovalEnvironment env_;
  platform::ui::MainThread& main_;
  std::unique_ptr<RequestQueue> queue_;
  ApprovalRequests requests_;

  ApprovalQrPane qr_;
  ApprovalPushPane push_;
  ApprovalCodePane code_;
  ApprovalLinkPane link_;
  ApprovalFallbackPane fallback_;
  ApprovalTouchIdPane touchId_;
  QPointer<ApprovalWindow> panel;

  platform::ui::MainThread::TimerId timer = 0;
  bool finished_ = false;
  bool online_ = false;
  Method method_ = Method::qr;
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
