#pragma once

// The view the plug-in's mechanism shows: on each displayView it decides whether the evaluation
// is a second pass after a hand-over to the stock login (allow at once), a sign-in at the login
// window (the sign-in window) or an approval, and hands the engine's callbacks to the screen it
// opens. The screens write the context values and set the result themselves.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/system/system_info.h"
#include "plugin/frame/process_account.h"
#include "plugin/screens/mechanism_view_legacy.h"
#include "plugin/screens/plugin_view.h"

namespace varovuruz {

class EXNameAndPasswordEx;

// What the view needs of a sign-in window.
class SignInController {
 public:
  virtual ~SignInController() = default;
  virtual void setPrivilegeMode(bool on) = 0;
  virtual void setMechCallbacks(const AuthorizationCallbacks& callbacks) = 0;
  virtual void setMechEngine(AuthorizationEngineRef engine) = 0;
  virtual void setMechView(EXNameAndPasswordEx* view) = 0;
  virtual void showWindow() = 0;
  // Ends the window for good: timers stopped, windows and backdrops closed, no further result.
  virtual void close() = 0;
  // The window has been closed for good.
  virtual bool closed() const = 0;
  // The window must outlive the mechanism that showed it: after a sign-in the success screen
  // stays until the person's desktop is up, and then ends the host.
  virtual bool outlivesMechanism() const = 0;

  // The mechanism that showed `window` is gone (the host deactivates it right after its result).
  // A window that must outlive it is kept until it has closed; any other is closed now. Either is
  // let go on a later call once closed. GUI thread only.
  static void mechanismEnded(std::unique_ptr<SignInController> window);
};

using SignInFactory = std::function<std::unique_ptr<SignInController>()>;

// What the view needs of an approval panel.
class ApprovalController {
 public:
  virtual ~ApprovalController() = default;
  virtual void show() = 0;
  // Ends the panel for good: timers stopped, panel closed, no further result.
  virtual void close() = 0;
};

using ApprovalFactory = std::function<std::unique_ptr<ApprovalController>(
    const AuthorizationCallbacks& callbacks, AuthorizationEngineRef engine)>;

// Also carries the older in-view sign-in screen, which nothing starts.
class EXNameAndPasswordEx final : public PluginView, public LegacyInViewSignIn {
 public:
  EXNameAndPasswordEx(const AuthorizationCallbacks* callbacks, AuthorizationEngineRef engineRef,
                      const ProcessAccount& account, const platform::system::SystemInfo& system,
                      const NetworkReachability& reachability, SignInFactory signIn,
                      ApprovalFactory approval = {});
  ~EXNameAndPasswordEx() override;

  void displayView() override;
  void buttonPressed(PluginViewButton button) override;
  QWidget* viewForType(PluginViewType type) override;
  void didActivate() override;
  void setEnabled(bool enabled) override;

  // The context value "password" / "username" as text with every NUL removed; none without an
  // engine, when the call fails, the value is absent or its bytes are not UTF-8.
  std::optional<std::string> passwordContext();
  std::optional<std::string> usernameContext();

  SignInController* signInWindow() const { return RorezovCPSignIn.get(); }
  ApprovalController* approvalPrompt() const { return privilegePrompt.get(); }
  std::optional<bool> useIPView() const { return mUseIPView; }

 private:
  void refreshEngine();
  std::optional<std::string> contextText(const char* key);
  void setResult(AuthorizationResult result);
  void approval(bool passwordPresent);

  const ProcessAccount& account_;
  const platform::system::SystemInfo& system_;
  SignInFactory signIn_;
  ApprovalFactory approval_;

  std::optional<AuthorizationCallbacks> mechCallbacks;
  std::optional<AuthorizationEngineRef> mechEngine;
  std::unique_ptr<SignInController> RorezovCPSignIn;
  std::unique_ptr<ApprovalController> privilegePrompt;
  std::optional<bool> mUseIPView;
};

// Makes the mechanism view on the given account, system, network and sign-in windows.
class ScreensViewFactory final : public ViewFactory {
 public:
  ScreensViewFactory(const ProcessAccount& account, const platform::system::SystemInfo& system,
                     const NetworkReachability& reachability, SignInFactory signIn,
                     ApprovalFactory approval = {})
      : account_(account),
        system_(system),
        reachability_(reachability),
        signIn_(std::move(signIn)),
        approval_(std::move(approval)) {}
  std::unique_ptr<MechanismView> makeView(const AuthorizationCallbacks* callbacks,
                                          AuthorizationEngineRef engine) override;

 private:
  const ProcessAccount& account_;
  const platform::system::SystemInfo& system_;
  const NetworkReachability& reachability_;
  SignInFactory signIn_;
  ApprovalFactory approval_;
};

}  // namespace varovuruz
