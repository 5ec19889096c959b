#pragma once

// The agent host: the process authd starts for an evaluation that needs a person. It loads
// authorization plug-ins, runs one mechanism at a time on the application's main thread, and
// forwards every context value and result a mechanism sets to authd at once, before the callback
// returns: a plug-in may end the host right after it has allowed.

#include <QObject>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/authorization/authorization_plugin.h"
#include "platform/authorization/engine_wire.h"

class QSocketNotifier;

namespace platform::agent_host {

class UiScriptRunner;

// A plug-in the host carries itself; it is reached through the plug-in interface like a loaded
// one, and no file can stand in for it.
struct BuiltinPlugin {
  std::string name;
  AuthorizationPluginCreateFunction create = nullptr;
};

// An answer the engine scripted for the host's own prompts.
struct PromptAnswer {
  bool ok = false;
  std::string user;
  std::string password;
};

// Where the plug-in `name` lives under the system root:
// /Library/Security/SecurityAgentPlugins/<name>.bundle/Contents/MacOS/<name>.
std::string pluginExecutable(std::string_view name);

class AgentHost : public QObject {
 public:
  struct Options {
    std::vector<BuiltinPlugin> builtins;
    // Receives the scripted answer (or none) before each mechanism is created.
    std::function<void(std::optional<PromptAnswer>)> armAnswer;
  };

  // `channelFd` is the host's end of authd's socket pair; the host owns it from now on.
  AgentHost(int channelFd, Options options);
  ~AgentHost() override;
  AgentHost(const AgentHost&) = delete;
  AgentHost& operator=(const AgentHost&) = delete;

  // Starts reading authd's requests. When authd says "end" or goes away, the running mechanism is
  // taken down and the application's event loop is told to exit once no window shows (a plug-in
  // may keep one past its mechanism and end the application itself), or after a limit.
  void start();
  // Deactivates and destroys the running mechanism, then destroys every plug-in. Called once the
  // event loop has ended, however it ended.
  void shutdown();

  // The UI script authd armed, once the first run brought one; else null.
  const UiScriptRunner* uiScript() const { return script_; }

  struct Mechanism;
  struct Plugin;
  struct Value;

  // For the callbacks; each checks that the engine reference is one of a live mechanism.
  static AgentHost* owner(AuthorizationEngineRef engine, Mechanism** mechanism);
  OSStatus setResult(Mechanism& mechanism, AuthorizationResult result);
  OSStatus didDeactivate(Mechanism& mechanism);
  OSStatus getContext(const char* key, AuthorizationContextFlags* flags,
                      const AuthorizationValue** value) const;
  OSStatus setContext(Mechanism& mechanism, const char* key, AuthorizationContextFlags flags,
                      const AuthorizationValue* value);
  OSStatus getHint(const char* key, const AuthorizationValue** value) const;
  OSStatus setHint(const char* key, const AuthorizationValue* value);

 private:
  struct PluginCall;
  void readChannel();
  void handle(const authorization::wire::Frame& frame);
  void run(const authorization::wire::Frame& frame);
  Plugin* plugin(const std::string& name);
  void retire(uint64_t serial);
  void destroy(Mechanism* mechanism);
  void finishCurrent(bool waitForDeactivation);
  void end();
  void leaveAfterWindows(std::chrono::steady_clock::time_point deadline);
  bool send(const authorization::wire::Frame& frame);
  void sendFailed(OSStatus status);

  int fd_;
  Options options_;
  QSocketNotifier* notifier_ = nullptr;
  std::string buffer_;
  std::map<std::string, std::unique_ptr<Plugin>> plugins_;
  std::map<std::string, std::unique_ptr<Value>, std::less<>> context_;
  std::map<std::string, std::unique_ptr<Value>, std::less<>> hints_;
  Mechanism* current_ = nullptr;
  UiScriptRunner* script_ = nullptr;  // a child of the host
  uint64_t nextSerial_ = 1;
  // Inside a plug-in's create or invoke; an event loop it runs there must not take its mechanism
  // away or start another one.
  int inPlugin_ = 0;
  bool ended_ = false;
  bool shutDown_ = false;
};

}  // namespace platform::agent_host
