// A stand-in for the approval prompt in end-to-end runs of `sudo`: an authorization plug-in whose
// one mechanism, "invoke", writes the scripted user name and password into the context the way the
// prompt does (UTF-8 with a terminating NUL inside the length, extractable) and allows.
// Script, <root>/etc/ziruvod/pam-test-plugin: lines "username=…" and "password=…".
// Record, <root>/var/log/pam-test-plugin.log: one line per invocation,
// "invoke right=<authorize-right> client=<client-path> euid=<uid>".

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "platform/authorization/authorization_plugin.h"
#include "testing/plugin_script.h"

namespace {

// Returned by value, so the lookups in mechanismInvoke() may add keys to their own copy.
std::map<std::string, std::string> script() {
  return testing_support::plugin_script::read("/etc/ziruvod/pam-test-plugin");
}

void record(const std::string& line) {
  testing_support::plugin_script::record("/var/log/pam-test-plugin.log", line, 0644);
}

// Allocated by AuthorizationPluginCreate() and deleted by pluginDestroy(). The callback table
// belongs to the caller.
struct Plugin {
  const AuthorizationCallbacks* callbacks;
};

// Takes over the plug-in's callback pointer, so later entry points need nothing but the mechanism
// reference. `engine` has to accompany each callback.
struct Mechanism {
  const AuthorizationCallbacks* callbacks;
  AuthorizationEngineRef engine;
};

std::string hint(const Mechanism& m, const char* key) {
  const AuthorizationValue* value = nullptr;
  if (m.callbacks->GetHintValue(m.engine, key, &value) != 0 || value == nullptr) return "<none>";
  return std::string(static_cast<const char*>(value->data), value->length);
}

// The NUL is appended by hand because size() leaves out the string's own terminator: "abc" goes
// out as 4 bytes, an empty text as 1. `bytes` has to live until the call returns, as `value`
// points into it.
void setText(const Mechanism& m, const char* key, const std::string& text) {
  std::string bytes = text + std::string(1, '\0');
  AuthorizationValue value{bytes.size(), bytes.data()};
  m.callbacks->SetContextValue(m.engine, key, kAuthorizationContextFlagExtractable, &value);
}

OSStatus pluginDestroy(AuthorizationPluginRef plugin) {
  delete static_cast<Plugin*>(plugin);
  return errAuthorizationSuccess;
}

// Clears the out parameter first, so a refused id leaves a null mechanism behind.
OSStatus mechanismCreate(AuthorizationPluginRef plugin, AuthorizationEngineRef engine,
                         AuthorizationMechanismId id, AuthorizationMechanismRef* mechanism) {
  *mechanism = nullptr;
  if (id == nullptr || std::strcmp(id, "invoke") != 0) return errAuthorizationInternal;
  *mechanism = new Mechanism{static_cast<Plugin*>(plugin)->callbacks, engine};
  return errAuthorizationSuccess;
}

// Records before it reads the script, then sets both values before it reports the result.
OSStatus mechanismInvoke(AuthorizationMechanismRef mechanism) {
  auto* m = static_cast<Mechanism*>(mechanism);
  record("invoke right=" + hint(*m, "authorize-right") + " client=" + hint(*m, "client-path") +
         " euid=" + std::to_string(geteuid()));
  auto values = script();
  // A key the script lacks comes back as an empty string, so the context value is then a lone NUL.
  setText(*m, "username", values["username"]);
  setText(*m, "password", values["password"]);
  return m->callbacks->SetResult(m->engine, kAuthorizationResultAllow);
}

OSStatus mechanismDeactivate(AuthorizationMechanismRef mechanism) {
  auto* m = static_cast<Mechanism*>(mechanism);
  return m->callbacks->DidDeactivate(m->engine);
}

OSStatus mechanismDestroy(AuthorizationMechanismRef mechanism) {
  delete static_cast<Mechanism*>(mechanism);
  return errAuthorizationSuccess;
}

// Filled by position, so the entries must stay in the order of the interface's members.
const AuthorizationPluginInterface kTable = {
    kAuthorizationPluginInterfaceVersion,
    pluginDestroy,
    mechanismCreate,
    mechanismInvoke,
    mechanismDeactivate,
    mechanismDestroy,
};

}  // namespace

// Hands out a new Plugin per call, while the static table is shared by them all.
extern "C" __attribute__((visibility("default"))) OSStatus AuthorizationPluginCreate(
    const AuthorizationCallbacks* callbacks, AuthorizationPluginRef* plugin,
    const AuthorizationPluginInterface** pluginInterface) {
  *plugin = new Plugin{callbacks};
  *pluginInterface = &kTable;
  return errAuthorizationSuccess;
}
