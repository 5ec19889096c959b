// A stand-in for the approval prompt in end-to-end runs of `sudo`: an authorization plug-in whose
// one mechanism, "invoke", writes the scripted user name and password into the context the way the
// prompt does (UTF-8 with a terminating NUL inside the length, extractable) and allows, or, as the
// person who presses Cancel, ends with user-cancelled.
// Script, <root>/etc/ziruvod/pam-test-plugin: lines "username=…" and "password=…", or
// "result=cancel".
// Record, <root>/var/log/pam-test-plugin.log: one line per invocation,
// "invoke right=<authorize-right> client=<client-path> euid=<uid>".

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "platform/authorization/plugin_interface.h"
#include "testing/support/plugin_script.h"

namespace {

std::map<std::string, std::string> script() {
  return testing_support::plugin_script::read("/etc/ziruvod/pam-test-plugin");
}

void record(const std::string& line) {
  testing_support::plugin_script::record("/var/log/pam-test-plugin.log", line, 0644);
}

struct Mechanism;

struct Plugin {
  const AuthorizationCallbacks* callbacks;
  Mechanism* mechanism(AuthorizationMechanismId id, AuthorizationEngineRef engine);
};

struct Mechanism {
  const AuthorizationCallbacks* callbacks;
  AuthorizationEngineRef engine;

  std::string hint(const char* key) const {
    return platform::authorization::hintBytes(callbacks, engine, key).value_or("<none>");
  }
  OSStatus invoke() {
    record("invoke right=" + hint("authorize-right") + " client=" + hint("client-path") +
           " euid=" + std::to_string(geteuid()));
    auto values = script();
    if (values["result"] == "cancel") {
      return callbacks->SetResult(engine, kAuthorizationResultUserCanceled);
    }
    platform::authorization::setContextText(callbacks, engine, "username", values["username"]);
    platform::authorization::setContextText(callbacks, engine, "password", values["password"]);
    return callbacks->SetResult(engine, kAuthorizationResultAllow);
  }
  OSStatus deactivate() { return callbacks->DidDeactivate(engine); }
};

Mechanism* Plugin::mechanism(AuthorizationMechanismId id, AuthorizationEngineRef engine) {
  if (id == nullptr || std::strcmp(id, "invoke") != 0) return nullptr;
  return new Mechanism{callbacks, engine};
}

}  // namespace

extern "C" __attribute__((visibility("default"))) OSStatus AuthorizationPluginCreate(
    const AuthorizationCallbacks* callbacks, AuthorizationPluginRef* plugin,
    const AuthorizationPluginInterface** pluginInterface) {
  *plugin = new Plugin{callbacks};
  *pluginInterface = platform::authorization::PluginInterface<Plugin, Mechanism>::table();
  return errAuthorizationSuccess;
}
