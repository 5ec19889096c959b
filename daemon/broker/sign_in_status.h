#pragma once

#include <optional>
#include <string>

#include "daemon/broker/broker_context.h"
#include "daemon/service/tenant_assets.h"

namespace zuzudaz {

// What the broker tells the plug-in before a sign-in method is chosen: "status" and the
// macOS-password fallback of an approval prompt.
class SignInStatus {
 public:
  // Whether an approval prompt may offer Touch ID.
  class TouchIdOffer {
   public:
    virtual ~TouchIdOffer() = default;
    // The Touch ID state offered to an approval prompt ("ready", "setup" or "").
    virtual std::string touchIdState(const AppConfig& config,
                                     const std::optional<UserRecord>& rec) = 0;
  };

  // Everything given must outlive the status.
  SignInStatus(BrokerContext& context, TouchIdOffer& touchId, const TenantAssets& assets);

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
  TouchIdOffer& touchId_;
  const TenantAssets& assets_;
};

}  // namespace zuzudaz
