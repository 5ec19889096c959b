// A test build of the plug-in whose view asks the daemon for "status" from inside the agent host:
// it hands the reply back as the context value "daemon-reply" ("key=value" lines) and allows.
// Only the end-to-end tests and the benchmark install it.

#include <string>

#include "platform/authorization/authorization_plugin.h"
#include "platform/base/clock.h"
#include "platform/directory/directory_node.h"
#include "platform/system/system_info.h"
#include "plugin/frame/daemon_client.h"
#include "plugin/frame/mechanism_bridge.h"
#include "plugin/frame/process_account.h"

namespace {

// Does all its work in displayView(), without showing anything: one daemon call, one context
// value, one result. It keeps only pointers and a reference, so the callbacks, the engine and the
// channel must outlive it.
class StatusView final : public varovuruz::MechanismView {
 public:
  StatusView(const AuthorizationCallbacks* callbacks, AuthorizationEngineRef engine,
             varovuruz::DaemonChannel& daemon)
      : callbacks_(callbacks), engine_(engine), daemon_(daemon) {}
  void displayView() override {
    std::string text;
    // An unreachable daemon also yields a map, with ok=false and state=unavailable. It is passed
    // on like any reply and the request is still allowed, so the client can read it.
    for (const auto& [key, value] :
         daemon_.call("status", {{"mode", "privilege"}}, varovuruz::DaemonClient::kTimeout, {})) {
      text += key + "=" + value + "\n";
    }
    // Only points at the bytes of `text`, which therefore has to live until SetContextValue has
    // been called.
    AuthorizationValue value{text.size(), text.data()};
    // The extractable flag lets the requesting client read the value. It is set before the result,
    // which ends this mechanism's turn.
    callbacks_->SetContextValue(engine_, "daemon-reply", kAuthorizationContextFlagExtractable,
                                &value);
    callbacks_->SetResult(engine_, kAuthorizationResultAllow);
  }

 private:
  const AuthorizationCallbacks* callbacks_;
  AuthorizationEngineRef engine_;
  varovuruz::DaemonChannel& daemon_;
};

class StatusViews final : public varovuruz::ViewFactory {
 public:
  explicit StatusViews(varovuruz::DaemonChannel& daemon) : daemon_(daemon) {}
  std::unique_ptr<varovuruz::MechanismView> makeView(const AuthorizationCallbacks* callbacks,
                                                     AuthorizationEngineRef engine) override {
    return std::make_unique<StatusView>(callbacks, engine, daemon_);
  }

 private:
  varovuruz::DaemonChannel& daemon_;
};

// Members are built in the order written, and later ones take references to earlier ones:
// `account` needs `directory`, `views` needs `daemon`, and `environment` needs four of them. Keep
// that order.
struct Module {
  platform::directory::LocalDirectoryNode directory;
  varovuruz::DirectoryProcessAccount account{directory};
  platform::system::LocalSystemInfo system;
  varovuruz::FrameworkLoginWindowSwitch loginWindow;
  varovuruz::AgentDaemonChannel daemon{platform::Clock::real()};
  StatusViews views{daemon};
  varovuruz::PluginEnvironment environment{views, account, system, loginWindow};
};

}  // namespace

extern "C" __attribute__((visibility("default"))) OSStatus AuthorizationPluginCreate(
    const AuthorizationCallbacks* callbacks, AuthorizationPluginRef* plugin,
    const AuthorizationPluginInterface** pluginInterface) {
  try {
    // Built on the first call and shared by later ones. It sits inside the try because its
    // construction may throw too, and no exception may cross the C interface.
    static Module module;
    return varovuruz::authorizationPluginCreate(module.environment, callbacks, plugin,
                                                pluginInterface);
  } catch (...) {
    return errAuthorizationInternal;
  }
}
