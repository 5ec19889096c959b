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

#include "platform/authorization/authorization_plugin.h"
#include "testing/plugin_script.h"

namespace {

std::map<std::string, std::string> script() {
  return testing_support::plugin_script::read("/etc/ziruvod/test-plugin");
}

void record(const std::string& line) {
  testing_support::plugin_script::record("/var/log/test-plugin.log", line, 0666);
}

struct Plugin {
  const AuthorizationCallbacks* callbacks;
};

struct Mechanism {
  Plugin* plugin;
  AuthorizationEngineRef engine;
  std::string id;
};

std::string hint(const Mechanism& m, const char* key) {
  const AuthorizationValue* value = nullptr;
  if (m.plugin->callbacks->GetHintValue(m.engine, key, &value) != 0 || value == nullptr) {
    return "<none>";
  }
  return std::string(static_cast<const char*>(value->data), value->length);
}

void setValue(const Mechanism& m, const char* key, uint32_t flags, const std::string& bytes) {
  AuthorizationValue value{bytes.size(), const_cast<char*>(bytes.data())};
  m.plugin->callbacks->SetContextValue(m.engine, key, flags, &value);
}

// The credentials as the sign-in screens write them, and two more values: bytes that are not
// text (an extractable one) and one the client must never see.
void writeCredentials(const Mechanism& m) {
  auto values = script();
  setValue(m, "username", kAuthorizationContextFlagExtractable,
           values["username"] + std::string(1, '\0'));
  setValue(m, "password", kAuthorizationContextFlagExtractable,
           values["password"] + std::string(1, '\0'));
  setValue(m, "blob", kAuthorizationContextFlagExtractable, std::string("\0\x01\xfe\xff tail", 8));
  setValue(m, "hidden", 0, "not for the client");
}

OSStatus pluginDestroy(AuthorizationPluginRef plugin) {
  record("plugin-destroy");
  delete static_cast<Plugin*>(plugin);
  return errAuthorizationSuccess;
}

OSStatus mechanismCreate(AuthorizationPluginRef plugin, AuthorizationEngineRef engine,
                         AuthorizationMechanismId id, AuthorizationMechanismRef* mechanism) {
  static const char* const kKnown[] = {
      "allow",     "later", "nested", "exit-after-allow", "deny", "cancel",
      "undefined", "wait",  "crash",  "invoke-error",
  };
  *mechanism = nullptr;
  bool known = false;
  for (const char* k : kKnown) known = known || (id != nullptr && std::strcmp(id, k) == 0);
  record(std::string("mechanism ") + (id != nullptr ? id : "<null>") + (known ? "" : " refused"));
  if (!known) return errAuthorizationInternal;
  *mechanism = new Mechanism{static_cast<Plugin*>(plugin), engine, id};
  return errAuthorizationSuccess;
}

OSStatus mechanismInvoke(AuthorizationMechanismRef mechanism) {
  auto* m = static_cast<Mechanism*>(mechanism);
  const AuthorizationValue* user = nullptr;
  std::string prior =
      m->plugin->callbacks->GetContextValue(m->engine, "username", nullptr, &user) == 0 ? "set"
                                                                                        : "none";
  record("invoke " + m->id + " pid=" + std::to_string(getpid()) +
         " euid=" + std::to_string(geteuid()) + " right=" + hint(*m, "authorize-right") +
         " client=" + hint(*m, "client-path") + " context=" + prior);
  const AuthorizationCallbacks* cb = m->plugin->callbacks;
  if (m->id == "allow") {
    writeCredentials(*m);
    cb->SetResult(m->engine, kAuthorizationResultAllow);
  } else if (m->id == "later") {
    AuthorizationEngineRef engine = m->engine;
    Mechanism copy = *m;
    QTimer::singleShot(0, QCoreApplication::instance(), [copy, cb, engine] {
      writeCredentials(copy);
      cb->SetResult(engine, kAuthorizationResultAllow);
    });
  } else if (m->id == "nested") {
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [m, cb, &loop] {
      writeCredentials(*m);
      cb->SetResult(m->engine, kAuthorizationResultAllow);
      QTimer::singleShot(0, &loop, &QEventLoop::quit);
    });
    loop.exec();
    record("returned " + m->id);
  } else if (m->id == "exit-after-allow") {
    writeCredentials(*m);
    cb->SetResult(m->engine, kAuthorizationResultAllow);
    record("exiting");
    _exit(0);
  } else if (m->id == "deny") {
    cb->SetResult(m->engine, kAuthorizationResultDeny);
  } else if (m->id == "cancel") {
    cb->SetResult(m->engine, kAuthorizationResultUserCanceled);
  } else if (m->id == "undefined") {
    cb->SetResult(m->engine, kAuthorizationResultUndefined);
  } else if (m->id == "crash") {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    raise(SIGSEGV);
  } else if (m->id == "invoke-error") {
    return errAuthorizationInternal;
  }
  return errAuthorizationSuccess;
}

OSStatus mechanismDeactivate(AuthorizationMechanismRef mechanism) {
  auto* m = static_cast<Mechanism*>(mechanism);
  record("deactivate " + m->id);
  return m->plugin->callbacks->DidDeactivate(m->engine);
}

OSStatus mechanismDestroy(AuthorizationMechanismRef mechanism) {
  auto* m = static_cast<Mechanism*>(mechanism);
  record("destroy " + m->id);
  delete m;
  return errAuthorizationSuccess;
}

const AuthorizationPluginInterface kTable = {
    kAuthorizationPluginInterfaceVersion,
    pluginDestroy,
    mechanismCreate,
    mechanismInvoke,
    mechanismDeactivate,
    mechanismDestroy,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) OSStatus AuthorizationPluginCreate(
    const AuthorizationCallbacks* callbacks, AuthorizationPluginRef* plugin,
    const AuthorizationPluginInterface** pluginInterface) {
  record("create pid=" + std::to_string(getpid()) + " euid=" + std::to_string(geteuid()));
  *plugin = nullptr;
  *pluginInterface = nullptr;
  if (script()["create"] == "fail") return errAuthorizationInternal;
  *plugin = new Plugin{callbacks};
  *pluginInterface = &kTable;
  return errAuthorizationSuccess;
}
