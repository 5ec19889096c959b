// The module the agent host loads: it builds the plug-in's environment once per load and hands
// the engine's calls to the frame.

#include "platform/authorization/authorization_plugin.h"
#include "platform/directory/directory_node.h"
#include "platform/log/log.h"
#include "platform/system/system_info.h"
#include "plugin/frame/mechanism_bridge.h"
#include "plugin/frame/process_account.h"

namespace {

const platform::log::Logger& logger() {
  static const platform::log::Logger instance("plugin");
  return instance;
}

// This build carries no sign-in screens: every invoke ends its evaluation with an internal error
// instead of waiting for a result that would never come.
class NoScreens final : public varovuruz::ViewFactory {
 public:
  std::unique_ptr<varovuruz::MechanismView> makeView(const AuthorizationCallbacks*,
                                                     AuthorizationEngineRef) override {
    logger().error("this build has no sign-in screens");
    return nullptr;
  }
};

struct Module {
  platform::directory::LocalDirectoryNode directory;
  varovuruz::DirectoryProcessAccount account{directory};
  platform::system::LocalSystemInfo system;
  varovuruz::FrameworkLoginWindowSwitch loginWindow;
  NoScreens views;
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
