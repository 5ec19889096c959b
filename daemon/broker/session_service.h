#pragma once

#include <optional>

#include "daemon/broker/helper_table.h"
#include "daemon/broker/request_handler.h"

namespace zuzudaz {

class Store;

// The session service "com.ziruvod.identity.session": the session helpers subscribe here
// ("subscribe") and ask whether the login window uses the Ziruvod sign-in ("state").
class SessionService final : public RequestHandler {
 public:
  // Both must outlive the service.
  SessionService(HelperTable& helpers, const Store& store);

  // The service's handler; every request gets an answer.
  StringMap handleSession(const Peer& peer, const StringMap& request);
  std::optional<StringMap> handle(const Peer& peer, const StringMap& request) override {
    return handleSession(peer, request);
  }

 private:
  HelperTable& helpers_;
  const Store& store_;
};

}  // namespace zuzudaz
