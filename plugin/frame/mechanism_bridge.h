#pragma once

// The bridge between the authorization engine's plug-in interface and the plug-in: the entry
// classes that wrap the engine's callbacks, the mechanism factory that accepts only "invoke" and
// decides whether to run at all, and the mechanism that shows the mechanism view. Everything runs
// on the host's main thread. The engine's callbacks and references are never freed here.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/authorization/authorization_plugin.h"
#include "platform/system/system_info.h"
#include "plugin/frame/process_account.h"

namespace varovuruz {

// The view a mechanism shows; the screens decide what that is.
class MechanismView {
 public:
  virtual ~MechanismView() = default;
  virtual void displayView() = 0;
};

// Makes the mechanism view for an engine; null when it cannot.
class ViewFactory {
 public:
  virtual ~ViewFactory() = default;
  virtual std::unique_ptr<MechanismView> makeView(const AuthorizationCallbacks* callbacks,
                                                  AuthorizationEngineRef engine) = 0;
};

// Hands the console back to the login window.
class LoginWindowSwitch {
 public:
  virtual ~LoginWindowSwitch() = default;
  virtual void switchToLoginWindow() = 0;
};

// Opens the login framework at `frameworkPath` lazily, calls "SACSwitchToLoginWindow" when it has
// it and closes the framework again; nothing happens when it cannot be opened.
void switchToLoginWindowEx(const std::string& frameworkPath);

// The switch through the login framework installed under the system root.
class FrameworkLoginWindowSwitch final : public LoginWindowSwitch {
 public:
  void switchToLoginWindow() override;
};

// What the plug-in's factory relies on; owned by the module's entry and alive while it is loaded.
struct PluginEnvironment {
  ViewFactory& views;
  const ProcessAccount& account;
  const platform::system::SystemInfo& system;
  LoginWindowSwitch& loginWindow;
};

class EXAuthorizationMechanism;

class EXAuthorizationPlugin {
 public:
  EXAuthorizationPlugin() = default;
  virtual ~EXAuthorizationPlugin() = default;
  EXAuthorizationPlugin(const EXAuthorizationPlugin&) = delete;
  EXAuthorizationPlugin& operator=(const EXAuthorizationPlugin&) = delete;

  const AuthorizationCallbacks* engineCallback() const { return mEngineInterface; }
  // Keeps the callbacks and writes the interface table's address through `pluginInterface`.
  EXAuthorizationPlugin* initWithCallbacks(const AuthorizationCallbacks* callbacks,
                                           const AuthorizationPluginInterface** pluginInterface);
  // The same for the callbacks already held; null (and nothing written) for any others.
  EXAuthorizationPlugin* setCallbacks(const AuthorizationCallbacks* callbacks,
                                      const AuthorizationPluginInterface** pluginInterface);
  // A new mechanism for the engine reference, owned by the caller; null when refused.
  virtual EXAuthorizationMechanism* mechanism(AuthorizationMechanismId mechanismId,
                                              AuthorizationEngineRef engineRef);

 protected:
  const AuthorizationCallbacks* mEngineInterface = nullptr;
  void* _internal = nullptr;
};

class EXAuthorizationMechanism {
 public:
  EXAuthorizationMechanism() = default;
  virtual ~EXAuthorizationMechanism() = default;
  EXAuthorizationMechanism(const EXAuthorizationMechanism&) = delete;
  EXAuthorizationMechanism& operator=(const EXAuthorizationMechanism&) = delete;

  EXAuthorizationMechanism* initWithPlugin(EXAuthorizationPlugin* plugin,
                                           AuthorizationEngineRef engineRef);

  // Each passes the engine reference and its arguments to the callback of that name and returns
  // its status unchanged.
  OSStatus requestInterrupt();
  OSStatus setResult(AuthorizationResult result);
  OSStatus didDeactivate();
  OSStatus getContext(AuthorizationString key, AuthorizationContextFlags* flags,
                      const AuthorizationValue** value);
  OSStatus setContext(AuthorizationString key, AuthorizationContextFlags flags,
                      const AuthorizationValue* value);
  OSStatus getHint(AuthorizationString key, const AuthorizationValue** value);
  OSStatus setHint(AuthorizationString key, const AuthorizationValue* value);
  OSStatus getArguments(const AuthorizationValueVector** arguments);
  OSStatus getSession(AuthorizationSessionId* sessionId);

  virtual OSStatus invoke();
  virtual OSStatus deactivate();

  // Convenience accessors. A value is none when the call fails or gives no bytes.
  std::optional<std::string> hintNSData(AuthorizationString key);
  std::optional<std::string> contextNSData(AuthorizationString key);
  std::optional<std::string> contextString(AuthorizationString key);
  std::optional<std::string> hintString(AuthorizationString key);
  // Written without a terminating NUL; none writes length 0 and no bytes.
  void setContextString(const std::optional<std::string>& text, AuthorizationContextFlags flags,
                        AuthorizationString key);
  void setHintString(const std::optional<std::string>& text, AuthorizationString key);
  // True when the value has exactly `size` bytes; they are copied to `buffer` when given.
  bool hintData(void* buffer, size_t size, AuthorizationString key);
  bool contextData(void* buffer, size_t size, AuthorizationContextFlags* flags,
                   AuthorizationString key);
  bool setContextData(const void* data, size_t size, AuthorizationContextFlags flags,
                      AuthorizationString key);

 protected:
  EXAuthorizationPlugin* mPluginRef = nullptr;  // not owned
  AuthorizationEngineRef mEngineRef = nullptr;
  void* _internal = nullptr;

 private:
  const AuthorizationCallbacks& callbacks() const;
};

class EXAuthPlugin final : public EXAuthorizationPlugin {
 public:
  explicit EXAuthPlugin(PluginEnvironment& environment) : environment_(environment) {}
  // Only "invoke", and not for the agent account while someone is at the console: the console
  // goes back to the login window instead.
  EXAuthorizationMechanism* mechanism(AuthorizationMechanismId mechanismId,
                                      AuthorizationEngineRef engineRef) override;

 private:
  PluginEnvironment& environment_;
};

class EXAuthPluginMechanism final : public EXAuthorizationMechanism {
 public:
  explicit EXAuthPluginMechanism(ViewFactory& views) : views_(views) {}
  // Makes the view on the first call and shows it on every call; errAuthorizationInternal when
  // the view cannot be made, so the evaluation ends instead of waiting for a result.
  OSStatus invoke() override;
  // Releases the view, then reports the deactivation.
  OSStatus deactivate() override;

 private:
  ViewFactory& views_;
  std::unique_ptr<MechanismView> mNameAndPassword;
};

// The plug-in's AuthorizationPluginCreate: on success the plug-in object and the interface table;
// otherwise errAuthorizationInternal with both out-pointers null.
OSStatus authorizationPluginCreate(PluginEnvironment& environment,
                                   const AuthorizationCallbacks* callbacks,
                                   AuthorizationPluginRef* plugin,
                                   const AuthorizationPluginInterface** pluginInterface);

// The interface table every plug-in object hands out.
const AuthorizationPluginInterface& pluginInterfaceTable();

}  // namespace varovuruz
