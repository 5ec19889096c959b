#pragma once

#include <functional>
#include <optional>
#include <string>

#include "daemon/broker/broker_context.h"

namespace zuzudaz {

// What the broker tells the plug-in before a sign-in method is chosen: "status" and the
// macOS-password fallback of an approval prompt.
class SignInStatus {
 public:
  // The Touch ID state offered to an approval prompt ("ready", "setup" or "").
  using TouchIdState =
      std::function<std::string(const AppConfig&, const std::optional<UserRecord>&)>;
  // True while the asset sync holds a tenant logo; empty: no logo.
  using HasLogo = std::function<bool()>;

  SignInStatus(BrokerContext& context, TouchIdState touchIdState, HasLogo hasLogo);

  // The agent command "status".
  Dict status(Mode mode);
  // The agent command "passwordFallback".
  Dict passwordFallback();
  // True when the configuration asks for offline codes only and someone can use one.
  bool offlineOnly(const AppConfig& config, const DaemonState& state) const;

 private:
  bool promptFallbackAllowed(const AppConfig& config) const;
  bool anyOfflineSecret(const DaemonState& state) const;

  BrokerContext& ctx_;
  Store& store_;
  TouchIdState touchIdState_;
  HasLogo hasLogo_;
};

}  // namespace zuzudaz
