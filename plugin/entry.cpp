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
#include "plugin/screens/approval_panel.h"
#include "plugin/screens/mechanism_view.h"
#include "plugin/screens/signin_window.h"

namespace {

// The GUI thread's timers, made once the host's application object exists and kept for the life
// of the process (requests still in flight may read its clock).
platform::ui::MainThread& mainThread() {
  static auto* instance = new platform::ui::QtMainThread();
  return *instance;
}

// The daemon, kept as long for the same reason.
varovuruz::DaemonChannel& daemon() {
  static auto* instance = new varovuruz::AgentDaemonChannel(platform::Clock::real());
  return *instance;
}

std::unique_ptr<varovuruz::SignInController> makeSignInWindow() {
  return std::make_unique<varovuruz::RorezovSignInEx>(
      varovuruz::defaultSignInEnvironment(mainThread(), daemon()));
}

std::unique_ptr<varovuruz::ApprovalController> makeApprovalPanel(
    const AuthorizationCallbacks& callbacks, AuthorizationEngineRef engine) {
  return std::make_unique<varovuruz::PrivilegePrompt>(
      callbacks, engine, varovuruz::defaultApprovalEnvironment(mainThread(), daemon()));
}

struct Module {
  platform::directory::LocalDirectoryNode directory;
  varovuruz::DirectoryProcessAccount account{directory};
  platform::system::LocalSystemInfo system;
  varovuruz::FrameworkLoginWindowSwitch loginWindow;
  varovuruz::ScreensViewFactory views{account, system, makeSignInWindow, makeApprovalPanel};
  varovuruz::PluginEnvironment environment{views, account, system, loginWindow};
};

Module& module() {
  static Module instance;
  return instance;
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
