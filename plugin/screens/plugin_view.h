#pragma once

// The base of every view a mechanism shows in the agent host: it keeps the engine's callbacks and
// engine reference and answers the host's questions about views and keys. The engine's data
// belongs to the engine; nothing here frees it. Everything runs on the host's main thread.

#include "platform/authorization/authorization_plugin.h"
#include "plugin/frame/mechanism_bridge.h"

class QWidget;

namespace varovuruz {

// The host's buttons.
enum class PluginViewButton : int { Cancel = 0, Ok = 1 };
// The kinds of view the host may ask for.
enum class PluginViewType : int { IdentityAndCredentials = 0, Credentials = 1 };

class PluginView : public MechanismView {
 public:
  PluginView(const AuthorizationCallbacks* callbacks, AuthorizationEngineRef engineRef)
      : callbacks_(callbacks), engineRef_(engineRef) {}
  PluginView(const PluginView&) = delete;
  PluginView& operator=(const PluginView&) = delete;

  const AuthorizationCallbacks* callbacks() const { return callbacks_; }
  AuthorizationEngineRef engineRef() const { return engineRef_; }

  // Shows nothing of its own.
  void displayView() override {}
  virtual void buttonPressed(PluginViewButton) {}
  // The view the host embeds; none by default.
  virtual QWidget* viewForType(PluginViewType) { return nullptr; }
  virtual void didActivate() {}
  virtual void setEnabled(bool) {}
  virtual QWidget* firstKeyView() const { return nullptr; }
  virtual QWidget* firstResponder() const { return nullptr; }
  virtual QWidget* lastKeyView() const { return nullptr; }

 private:
  const AuthorizationCallbacks* callbacks_;
  AuthorizationEngineRef engineRef_;
};

}  // namespace varovuruz
