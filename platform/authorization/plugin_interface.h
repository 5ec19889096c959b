#pragma once

// The plug-in side of the authorization plug-in interface: the C table a plug-in hands the engine,
// built from two C++ classes, and the two value calls every plug-in makes.
//
//   Plugin     Mechanism* mechanism(AuthorizationMechanismId id, AuthorizationEngineRef engine)
//              a new mechanism, owned by the table from then on; null refuses the id
//   Mechanism  OSStatus invoke();  OSStatus deactivate();
//
// The table deletes both through their own types. No exception reaches the engine: a call that
// throws ends as errAuthorizationInternal, after `failed` (when given) heard of it.

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/authorization/authorization_plugin.h"

namespace platform::authorization {

using PluginFailure = void (*)(const char* call, const char* what);

// Runs one call of the interface so that no exception leaves it: one that is thrown ends the call
// as errAuthorizationInternal, after `failed` (when given) heard of it.
template <typename F>
OSStatus guardedCall(const char* call, PluginFailure failed, F&& f) noexcept {
  auto report = [&](const char* what) noexcept {
    if (failed == nullptr) return;
    try {
      failed(call, what);
    } catch (...) {
    }
  };
  try {
    return f();
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown exception");
  }
  return errAuthorizationInternal;
}

template <typename Plugin, typename Mechanism, PluginFailure failed = nullptr>
class PluginInterface {
 public:
  static const AuthorizationPluginInterface* table() {
    static const AuthorizationPluginInterface instance = {
        kAuthorizationPluginInterfaceVersion,
        pluginDestroy,
        mechanismCreate,
        mechanismInvoke,
        mechanismDeactivate,
        mechanismDestroy,
    };
    return &instance;
  }

 private:
  template <typename F>
  static OSStatus guarded(const char* call, F&& f) noexcept {
    return guardedCall(call, failed, std::forward<F>(f));
  }

  static Plugin* pluginOf(AuthorizationPluginRef ref) { return static_cast<Plugin*>(ref); }
  static Mechanism* mechanismOf(AuthorizationMechanismRef ref) {
    return static_cast<Mechanism*>(ref);
  }

  static OSStatus pluginDestroy(AuthorizationPluginRef plugin) {
    return guarded("PluginDestroy", [&] {
      delete pluginOf(plugin);
      return errAuthorizationSuccess;
    });
  }

  static OSStatus mechanismCreate(AuthorizationPluginRef plugin, AuthorizationEngineRef engine,
                                  AuthorizationMechanismId id,
                                  AuthorizationMechanismRef* mechanism) {
    return guarded("MechanismCreate", [&] {
      if (mechanism == nullptr) return errAuthorizationInternal;
      *mechanism = nullptr;
      if (plugin == nullptr) return errAuthorizationInternal;
      Mechanism* made = pluginOf(plugin)->mechanism(id, engine);
      if (made == nullptr) return errAuthorizationInternal;
      *mechanism = made;
      return errAuthorizationSuccess;
    });
  }

  static OSStatus mechanismInvoke(AuthorizationMechanismRef mechanism) {
    return guarded("MechanismInvoke", [&] {
      return mechanism == nullptr ? errAuthorizationInternal : mechanismOf(mechanism)->invoke();
    });
  }

  static OSStatus mechanismDeactivate(AuthorizationMechanismRef mechanism) {
    return guarded("MechanismDeactivate", [&] {
      return mechanism == nullptr ? errAuthorizationInternal : mechanismOf(mechanism)->deactivate();
    });
  }

  static OSStatus mechanismDestroy(AuthorizationMechanismRef mechanism) {
    return guarded("MechanismDestroy", [&] {
      delete mechanismOf(mechanism);
      return errAuthorizationSuccess;
    });
  }
};

// The hint's bytes as the engine holds them; none when the call fails or gives no value.
inline std::optional<std::string> hintBytes(const AuthorizationCallbacks* callbacks,
                                            AuthorizationEngineRef engine, const char* key) {
  const AuthorizationValue* value = nullptr;
  if (callbacks->GetHintValue(engine, key, &value) != errAuthorizationSuccess || value == nullptr ||
      (value->data == nullptr && value->length != 0)) {
    return std::nullopt;
  }
  return std::string(static_cast<const char*>(value->data), value->length);
}

// A text context value the way every sign-in screen writes one: its UTF-8 bytes with one
// terminating NUL inside the length.
inline OSStatus setContextText(
    const AuthorizationCallbacks* callbacks, AuthorizationEngineRef engine, const char* key,
    std::string_view text, AuthorizationContextFlags flags = kAuthorizationContextFlagExtractable) {
  std::string bytes(text);
  bytes.push_back('\0');
  AuthorizationValue value{bytes.size(), bytes.data()};
  OSStatus status = callbacks->SetContextValue(engine, key, flags, &value);
  // The copy may hold a password.
  std::fill(bytes.begin(), bytes.end(), '\0');
  return status;
}

}  // namespace platform::authorization
