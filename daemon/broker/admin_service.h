#pragma once

#include <optional>
#include <string>

#include "daemon/broker/request_handler.h"
#include "daemon/service/tenant_assets.h"

namespace zuzudaz {

class Broker;
class Store;

// The admin service "com.ziruvod.identity.admin": the configuration application's channel to the
// daemon. Reading needs no authorization; every other command must carry one that an
// administrator's credentials extend to the configuration right.
class AdminService final : public RequestHandler {
 public:
  // Everything given must outlive the service; `assets` is asked for fresh texts and logo after a
  // new configuration.
  AdminService(Store& store, Broker& broker, TenantAssets& assets);

  // The service's handler; every request gets an answer.
  StringMap handleAdmin(const Peer& peer, const StringMap& request);
  std::optional<StringMap> handle(const Peer& peer, const StringMap& request) override {
    return handleAdmin(peer, request);
  }

  // True only when `auth` is the Base64 text of an authorization's external form that can be
  // extended to the right "com.ziruvod.identity.configure".
  static bool authorized(const std::string& auth);

 private:
  Store& store_;
  Broker& broker_;
  TenantAssets& assets_;
};

}  // namespace zuzudaz
