// A tiny authorization plug-in for the engine's tests. Its mechanism ids say what it does:
//   allow            writes the scripted credentials and allows, inside invoke
//   later            the same, from the host's event loop after invoke returned
//   nested           the same, from an event loop it runs inside invoke
//   exit-after-allow writes the credentials, allows and ends the host process at once
//   deny, cancel, undefined   sets that result inside invoke
//   wait             never sets a result
//   crash            the host process dies inside invoke
//   invoke-error     invoke fails without a result
//   anything else    the factory refuses it
// Script, <root>/etc/ziruvod/test-plugin, lines "key=value": "username", "password" (written with
// a terminating NUL inside the length), "create=fail" (AuthorizationPluginCreate fails).
// Record, <root>/var/log/test-plugin.log, one line per event, appended by every host process.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "platform/authorization/plugin_interface.h"
#include "testing/support/plugin_script.h"

namespace {

std::map<std::string, std::string> script() {
  return testing_support::plugin_script::read("/etc/ziruvod/test-plugin");
}

void record(const std::string& line) {
  testing_support::plugin_script::record("/var/log/test-plugin.log", line, 0666);
}

struct Mechanism;

struct Plugin {
  const AuthorizationCallbacks* callbacks;

  ~Plugin() { record("plugin-destroy"); }
  Mechanism* mechanism(AuthorizationMechanismId id, AuthorizationEngineRef engine);
};

void setValue(const AuthorizationCallbacks* cb, AuthorizationEngineRef engine, const char* key,
              uint32_t flags, const std::string& bytes) {
  AuthorizationValue value{bytes.size(), const_cast<char*>(bytes.data())};
  cb->SetContextValue(engine, key, flags, &value);
}

// The credentials as the sign-in screens write them, and two more values: bytes that are not
// text (an extractable one) and one the client must never see.
void writeCredentials(const AuthorizationCallbacks* cb, AuthorizationEngineRef engine) {
  auto values = script();
  platform::authorization::setContextText(cb, engine, "username", values["username"]);
  platform::authorization::setContextText(cb, engine, "password", values["password"]);
  setValue(cb, engine, "blob", kAuthorizationContextFlagExtractable,
           std::string("\0\x01\xfe\xff tail", 8));
  setValue(cb, engine, "hidden", 0, "not for the client");
}

struct Mechanism {
  Plugin* plugin;
  AuthorizationEngineRef engine;
  std::string id;

  ~Mechanism() { record("destroy " + id); }
  std::string hint(const char* key) const {
    return platform::authorization::hintBytes(plugin->callbacks, engine, key).value_or("<none>");
  }
  OSStatus invoke();
  OSStatus deactivate() {
    record("deactivate " + id);
    return plugin->callbacks->DidDeactivate(engine);
  }
};

Mechanism* Plugin::mechanism(AuthorizationMechanismId id, AuthorizationEngineRef engine) {
  static const char* const kKnown[] = {
      "allow",     "later", "nested", "exit-after-allow", "deny", "cancel",
      "undefined", "wait",  "crash",  "invoke-error",
  };
  bool known = false;
  for (const char* k : kKnown) known = known || (id != nullptr && std::strcmp(id, k) == 0);
  record(std::string("mechanism ") + (id != nullptr ? id : "<null>") + (known ? "" : " refused"));
  if (!known) return nullptr;
  return new Mechanism{this, engine, id};
}

OSStatus Mechanism::invoke() {
  const AuthorizationCallbacks* cb = plugin->callbacks;
  const AuthorizationValue* user = nullptr;
  std::string prior = cb->GetContextValue(engine, "username", nullptr, &user) == 0 ? "set" : "none";
  record("invoke " + id + " pid=" + std::to_string(getpid()) +
         " euid=" + std::to_string(geteuid()) + " right=" + hint("authorize-right") +
         " client=" + hint("client-path") + " context=" + prior);
  if (id == "allow") {
    writeCredentials(cb, engine);
    cb->SetResult(engine, kAuthorizationResultAllow);
  } else if (id == "later") {
    AuthorizationEngineRef ref = engine;
    QTimer::singleShot(0, QCoreApplication::instance(), [cb, ref] {
      writeCredentials(cb, ref);
      cb->SetResult(ref, kAuthorizationResultAllow);
    });
  } else if (id == "nested") {
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [this, cb, &loop] {
      writeCredentials(cb, engine);
      cb->SetResult(engine, kAuthorizationResultAllow);
      QTimer::singleShot(0, &loop, &QEventLoop::quit);
    });
    loop.exec();
    record("returned " + id);
  } else if (id == "exit-after-allow") {
    writeCredentials(cb, engine);
    cb->SetResult(engine, kAuthorizationResultAllow);
    record("exiting");
    _exit(0);
  } else if (id == "deny") {
    cb->SetResult(engine, kAuthorizationResultDeny);
  } else if (id == "cancel") {
    cb->SetResult(engine, kAuthorizationResultUserCanceled);
  } else if (id == "undefined") {
    cb->SetResult(engine, kAuthorizationResultUndefined);
  } else if (id == "crash") {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    raise(SIGSEGV);
  } else if (id == "invoke-error") {
    return errAuthorizationInternal;
  }
  return errAuthorizationSuccess;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) OSStatus AuthorizationPluginCreate(
    const AuthorizationCallbacks* callbacks, AuthorizationPluginRef* plugin,
    const AuthorizationPluginInterface** pluginInterface) {
  record("create pid=" + std::to_string(getpid()) + " euid=" + std::to_string(geteuid()));
  *plugin = nullptr;
  *pluginInterface = nullptr;
  if (script()["create"] == "fail") return errAuthorizationInternal;
  *plugin = new Plugin{callbacks};
  *pluginInterface = platform::authorization::PluginInterface<Plugin, Mechanism>::table();
  return errAuthorizationSuccess;
}
