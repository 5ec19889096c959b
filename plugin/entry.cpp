// The module the agent host loads: it builds the plug-in's environment once per load and hands
// the engine's calls to the frame.

#include "platform/authorization/authorization_plugin.h"
#include "platform/base/clock.h"
#include "platform/directory/directory_node.h"
#include "platform/log/log.h"
#include "platform/system/system_info.h"
#include "platform/ui/main_thread.h"
#include "plugin/frame/daemon_client.h"
#include "plugin/frame/mechanism_bridge.h"
#include "plugin/frame/process_account.h"
#include "plugin/frame/tenant_branding.h"
#include "plugin/screens/approval_panel.h"
#include "plugin/screens/login_system.h"
#include "plugin/screens/mechanism_view.h"
#include "plugin/screens/screens.h"
#include "plugin/screens/session_accounts.h"
#include "plugin/screens/signin_window.h"

namespace {

// What the windows share, made once the host's application object exists (the first window asks
// for it) and kept for the life of the process: requests still in flight may read the main
// thread's clock and reach the daemon.
struct WindowSeams {
  explicit WindowSeams(const platform::system::SystemInfo& system)
      : accounts(system), login(system) {}
  platform::ui::QtMainThread main;
  varovuruz::AgentDaemonChannel daemon{platform::Clock::real()};
  varovuruz::DaemonTenantBranding branding{daemon};
  varovuruz::SystemSessionAccounts accounts;
  varovuruz::HostLoginSystem login;
  varovuruz::SystemScreens screens;
};

WindowSeams& windowSeams();

std::unique_ptr<varovuruz::SignInController> makeSignInWindow() {
  WindowSeams& seams = windowSeams();
  return std::make_unique<varovuruz::RorezovSignInEx>(varovuruz::SignInEnvironment{
      seams.main, seams.daemon, seams.branding, seams.login, seams.screens});
}

std::unique_ptr<varovuruz::ApprovalController> makeApprovalPanel(
    const AuthorizationCallbacks& callbacks, AuthorizationEngineRef engine) {
  WindowSeams& seams = windowSeams();
  return std::make_unique<varovuruz::PrivilegePrompt>(
      callbacks, engine,
      varovuruz::ApprovalEnvironment{seams.main, seams.daemon, seams.branding, seams.accounts});
}

struct Module {
  platform::directory::LocalDirectoryNode directory;
  varovuruz::DirectoryProcessAccount account{directory};
  platform::system::LocalSystemInfo system;
  varovuruz::FrameworkLoginWindowSwitch loginWindow;
  varovuruz::ScreensViewFactory views{account, system, varovuruz::Connectivity::sharedInstance(),
                                      makeSignInWindow, makeApprovalPanel};
  varovuruz::PluginEnvironment environment{views, account, system, loginWindow};
};

Module& module() {
  static Module instance;
  return instance;
}

WindowSeams& windowSeams() {
  static auto* instance = new WindowSeams(module().system);
  return *instance;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) OSStatus AuthorizationPluginCreate(
    const AuthorizationCallbacks* callbacks, AuthorizationPluginRef* plugin,
    const AuthorizationPluginInterface** pluginInterface) {
  try {
    return varovuruz::authorizationPluginCreate(module().environment, callbacks, plugin,
                                                pluginInterface);
  } catch (...) {
    if (plugin != nullptr) *plugin = nullptr;
    if (pluginInterface != nullptr) *pluginInterface = nullptr;
    return errAuthorizationInternal;
  }
}

extern "C" __attribute__((visibility("default"))) void SwitchToLoginWindowEx(void) {
  try {
    varovuruz::FrameworkLoginWindowSwitch().switchToLoginWindow();
  } catch (...) {
  }
}
