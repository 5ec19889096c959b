/*
 * Connects the macOS authorization engine to C++ plugin and mechanism objects.
 * `authorizationPluginCreate` makes the plugin and hands the engine a function table; the plugin
 * then makes a mechanism for an evaluation, and `invoke` shows the sign-in view until `deactivate`
 * drops it. Mechanisms talk back to the engine through the callback table kept by their plugin,
 * passing their own engine reference each time. The plugin must therefore outlive its mechanisms,
 * and `initWithPlugin` must run before any other mechanism method.
 */
#include "plugin/frame/mechanism_bridge.h"

#include <dlfcn.h>

#include <cstring>

#include "platform/authorization/plugin_interface.h"
#include "platform/base/paths.h"
#include "platform/log/log.h"
#include "platform/loginwindow/login_framework.h"
#include "protocol/services.h"

namespace varovuruz {
namespace {

// Made on first use, so a failure reported while other statics are still being set up finds a
// working logger.
const platform::log::Logger& logger() {
  static const platform::log::Logger instance("plugin");
  return instance;
}

// The account the agent host runs as at the login window.
constexpr std::string_view kAgentAccount = "_securityagent";

// Shared by the function table and `authorizationPluginCreate`, so failures at either entry are
// logged in the same form, with the name of the call.
void reportFailure(const char* call, const char* what) {
  logger().error("%{public}s failed: %{public}s", {call, what});
}

// No exception reaches the engine: anything thrown ends the call as an internal error.
const AuthorizationPluginInterface& mAuthorizationPluginInterface =
    *platform::authorization::PluginInterface<EXAuthorizationPlugin, EXAuthorizationMechanism,
                                              reportFailure>::table();

// Copies the bytes, so the result does not depend on how long the engine keeps its value. The
// length decides, not a terminating zero: zero bytes inside are kept, and a length of 0 with a
// non-null pointer gives an empty string, not `std::nullopt`.
std::optional<std::string> bytesOf(OSStatus status, const AuthorizationValue* value) {
  if (status != errAuthorizationSuccess || value == nullptr || value->data == nullptr) {
    return std::nullopt;
  }
  return std::string(static_cast<const char*>(value->data), value->length);
}

}  // namespace

const AuthorizationPluginInterface& pluginInterfaceTable() { return mAuthorizationPluginInterface; }

// Does nothing when the framework or the symbol can't be found; the caller is not told. The
// library is looked up at run time, so the plugin loads even where it is missing.
void switchToLoginWindowEx(const std::string& frameworkPath) {
  void* framework = ::dlopen(frameworkPath.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (framework == nullptr) return;
  void* symbol = ::dlsym(framework, platform::loginwindow::kSwitchSymbol);
  if (symbol != nullptr) {
    // The cast must match the function's real signature, as `dlsym` gives only an untyped address.
    // The call has to come before `dlclose`, which may unload the code.
    reinterpret_cast<platform::loginwindow::SwitchToLoginWindowFunction>(symbol)();
  }
  ::dlclose(framework);
}

void FrameworkLoginWindowSwitch::switchToLoginWindow() {
  switchToLoginWindowEx(platform::systemPath(platform::loginwindow::kLoginFrameworkPath));
}

// --- EXAuthorizationPlugin ---

EXAuthorizationPlugin* EXAuthorizationPlugin::initWithCallbacks(
    const AuthorizationCallbacks* callbacks, const AuthorizationPluginInterface** pluginInterface) {
  // Keeps the engine's pointer, not a copy of the table, so the table must stay valid as long as
  // the plugin does.
  mEngineInterface = callbacks;
  *pluginInterface = &mAuthorizationPluginInterface;
  return this;
}

EXAuthorizationPlugin* EXAuthorizationPlugin::setCallbacks(
    const AuthorizationCallbacks* callbacks, const AuthorizationPluginInterface** pluginInterface) {
  // Only the very same table is accepted again; the test is on the address, not the contents. With
  // another one the result is null and `*pluginInterface` is left untouched.
  if (mEngineInterface != callbacks) {
    logger().error("mEngineInterface == callbacks does not hold");
    return nullptr;
  }
  *pluginInterface = &mAuthorizationPluginInterface;
  return this;
}

EXAuthorizationMechanism* EXAuthorizationPlugin::mechanism(AuthorizationMechanismId,
                                                           AuthorizationEngineRef engineRef) {
  // Handed out as a raw pointer that this method does not keep, so ending the object's life falls
  // to whoever receives it.
  return (new EXAuthorizationMechanism())->initWithPlugin(this, engineRef);
}

// --- EXAuthorizationMechanism ---

EXAuthorizationMechanism* EXAuthorizationMechanism::initWithPlugin(
    EXAuthorizationPlugin* plugin, AuthorizationEngineRef engineRef) {
  mPluginRef = plugin;
  mEngineRef = engineRef;
  return this;
}

// Fetched through the plugin at each call, which is why `mPluginRef` has to be set and still
// alive.
const AuthorizationCallbacks& EXAuthorizationMechanism::callbacks() const {
  return *mPluginRef->engineCallback();
}

// This and the wrappers below add only the mechanism's engine reference and return the engine's
// status unchanged.
OSStatus EXAuthorizationMechanism::requestInterrupt() {
  return callbacks().RequestInterrupt(mEngineRef);
}
OSStatus EXAuthorizationMechanism::setResult(AuthorizationResult result) {
  return callbacks().SetResult(mEngineRef, result);
}
OSStatus EXAuthorizationMechanism::didDeactivate() { return callbacks().DidDeactivate(mEngineRef); }
OSStatus EXAuthorizationMechanism::getContext(AuthorizationString key,
                                              AuthorizationContextFlags* flags,
                                              const AuthorizationValue** value) {
  return callbacks().GetContextValue(mEngineRef, key, flags, value);
}
OSStatus EXAuthorizationMechanism::setContext(AuthorizationString key,
                                              AuthorizationContextFlags flags,
                                              const AuthorizationValue* value) {
  return callbacks().SetContextValue(mEngineRef, key, flags, value);
}
OSStatus EXAuthorizationMechanism::getHint(AuthorizationString key,
                                           const AuthorizationValue** value) {
  return callbacks().GetHintValue(mEngineRef, key, value);
}
OSStatus EXAuthorizationMechanism::setHint(AuthorizationString key,
                                           const AuthorizationValue* value) {
  return callbacks().SetHintValue(mEngineRef, key, value);
}
OSStatus EXAuthorizationMechanism::getArguments(const AuthorizationValueVector** arguments) {
  return callbacks().GetArguments(mEngineRef, arguments);
}
OSStatus EXAuthorizationMechanism::getSession(AuthorizationSessionId* sessionId) {
  return callbacks().GetSessionId(mEngineRef, sessionId);
}

// Success here means only that the call went well. No result is set, so a subclass that decides an
// evaluation has to call `setResult`.
OSStatus EXAuthorizationMechanism::invoke() { return errAuthorizationSuccess; }
// With nothing of its own to tear down, the base confirms to the engine at once and passes on its
// status.
OSStatus EXAuthorizationMechanism::deactivate() { return didDeactivate(); }

std::optional<std::string> EXAuthorizationMechanism::hintNSData(AuthorizationString key) {
  // Starts as null, so a call that leaves it unset ends as `std::nullopt` in `bytesOf`.
  const AuthorizationValue* value = nullptr;
  OSStatus status = getHint(key, &value);
  return bytesOf(status, value);
}

std::optional<std::string> EXAuthorizationMechanism::contextNSData(AuthorizationString key) {
  const AuthorizationValue* value = nullptr;
  // The call needs somewhere to put the flags, but they are dropped here; use `contextData` when
  // they matter.
  AuthorizationContextFlags flags = 0;
  OSStatus status = getContext(key, &flags, &value);
  return bytesOf(status, value);
}

std::optional<std::string> EXAuthorizationMechanism::contextString(AuthorizationString key) {
  // The bytes are returned as they are, with no check that they form valid text and no trimming of
  // a trailing zero.
  return contextNSData(key);
}

std::optional<std::string> EXAuthorizationMechanism::hintString(AuthorizationString key) {
  return hintNSData(key);
}

void EXAuthorizationMechanism::setContextString(const std::optional<std::string>& text,
                                                AuthorizationContextFlags flags,
                                                AuthorizationString key) {
  AuthorizationValue value{0, nullptr};
  // Absent text is sent as length 0 with a null pointer, while an empty string has length 0 and a
  // non-null pointer; `bytesOf` tells the two apart. The length leaves out the terminating zero,
  // so "abc" goes out as 3 bytes. The cast is there only because the struct's field is not const.
  if (text) value = {text->size(), const_cast<char*>(text->data())};
  (void)setContext(key, flags, &value);
}

void EXAuthorizationMechanism::setHintString(const std::optional<std::string>& text,
                                             AuthorizationString key) {
  // Encodes absent and empty text just as `setContextString` does; hints simply carry no flags.
  AuthorizationValue value{0, nullptr};
  if (text) value = {text->size(), const_cast<char*>(text->data())};
  (void)setHint(key, &value);
}

// Demands an exact size: asked for 4 bytes, a value of 5 is refused and the buffer stays as it
// was. This suits fixed-size values, where a partial copy would be meaningless.
bool EXAuthorizationMechanism::hintData(void* buffer, size_t size, AuthorizationString key) {
  const AuthorizationValue* value = nullptr;
  if (getHint(key, &value) != errAuthorizationSuccess || value == nullptr ||
      value->data == nullptr || value->length != size) {
    return false;
  }
  // A null buffer turns the call into a test of whether a value of that size exists.
  if (buffer != nullptr) std::memcpy(buffer, value->data, size);
  return true;
}

bool EXAuthorizationMechanism::contextData(void* buffer, size_t size,
                                           AuthorizationContextFlags* flags,
                                           AuthorizationString key) {
  const AuthorizationValue* value = nullptr;
  // Held locally first, so the caller's flags change only when the whole read succeeds.
  AuthorizationContextFlags held = 0;
  if (getContext(key, &held, &value) != errAuthorizationSuccess || value == nullptr ||
      value->data == nullptr || value->length != size) {
    return false;
  }
  if (buffer != nullptr) std::memcpy(buffer, value->data, size);
  if (flags != nullptr) *flags = held;
  return true;
}

// Unlike `setContextString`, tells the caller whether the engine took the value.
bool EXAuthorizationMechanism::setContextData(const void* data, size_t size,
                                              AuthorizationContextFlags flags,
                                              AuthorizationString key) {
  AuthorizationValue value{size, const_cast<void*>(data)};
  return setContext(key, flags, &value) == errAuthorizationSuccess;
}

// --- EXAuthPlugin ---

EXAuthorizationMechanism* EXAuthPlugin::mechanism(AuthorizationMechanismId mechanismId,
                                                  AuthorizationEngineRef engineRef) {
  // The null test must come first, since a `std::string_view` can't be built from a null pointer.
  // Any other mechanism name gets no object.
  if (mechanismId == nullptr || std::string_view(mechanismId) != protocol::kMechanismId) {
    return nullptr;
  }
  auto console = environment_.system.consoleUser();
  // Having no console user counts as uid 0, the same as root, so neither leads to the switch
  // below.
  uint32_t consoleUid = console ? console->uid : 0;
  // Applies when the host runs as the login window's agent while an ordinary user holds the
  // console, say uid 501. The screen is then switched to the login window and no mechanism is made
  // for this request. With uid 0, or under another account, the normal path is taken.
  if (environment_.account.name() == kAgentAccount && consoleUid != 0) {
    environment_.loginWindow.switchToLoginWindow();
    return nullptr;
  }
  return (new EXAuthPluginMechanism(environment_.views))->initWithPlugin(this, engineRef);
}

// --- EXAuthPluginMechanism ---

OSStatus EXAuthPluginMechanism::invoke() {
  // The view is kept between calls, so a second `invoke` without a `deactivate` shows the same one
  // again instead of making another.
  if (!mNameAndPassword) {
    mNameAndPassword = views_.makeView(mPluginRef->engineCallback(), mEngineRef);
    if (!mNameAndPassword) {
      logger().error("the sign-in view could not be made; the evaluation ends");
      // Returns before `displayView`, which would otherwise be called on a null view.
      return errAuthorizationInternal;
    }
  }
  mNameAndPassword->displayView();
  // Reports that the view was asked to show, not how the sign-in went; this method sets no result
  // itself.
  return errAuthorizationSuccess;
}

OSStatus EXAuthPluginMechanism::deactivate() {
  // The view is let go before the engine is told, so the mechanism no longer holds one when the
  // engine hears of the deactivation. It also leaves the pointer null, which makes a later
  // `invoke` build a new view.
  mNameAndPassword.reset();
  (void)didDeactivate();
  // Success whatever the engine answered, unlike the base method, which returns that status.
  return errAuthorizationSuccess;
}

OSStatus authorizationPluginCreate(PluginEnvironment& environment,
                                   const AuthorizationCallbacks* callbacks,
                                   AuthorizationPluginRef* plugin,
                                   const AuthorizationPluginInterface** pluginInterface) {
  return platform::authorization::guardedCall("AuthorizationPluginCreate", reportFailure, [&] {
    // Both outputs are cleared before any check, so a caller that passed valid pointers finds null
    // in them after a failure, not leftover values.
    if (plugin != nullptr) *plugin = nullptr;
    if (pluginInterface != nullptr) *pluginInterface = nullptr;
    if (plugin == nullptr || pluginInterface == nullptr || callbacks == nullptr) {
      return errAuthorizationInternal;
    }
    // Owned here until the last check has passed, so an early return or an exception frees the
    // plugin. Only then does `release()` hand it to the engine.
    auto made = std::make_unique<EXAuthPlugin>(environment);
    const AuthorizationPluginInterface* table = nullptr;
    if (made->initWithCallbacks(callbacks, &table) == nullptr || table == nullptr) {
      return errAuthorizationInternal;
    }
    *plugin = made.release();
    *pluginInterface = table;
    return errAuthorizationSuccess;
  });
}

}  // namespace varovuruz
