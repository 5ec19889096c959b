#pragma once

#include <optional>

#include "daemon/broker/console_restorer.h"
#include "daemon/broker/request_handler.h"

namespace zuzudaz {

class Store;

// The overlay service "com.ziruvod.identity.overlay": the overlay at the stock login window asks
// whether the Ziruvod sign-in should be there ("state") and puts it back ("restoreLogin").
class OverlayService final : public RequestHandler {
 public:
  // Both must outlive the service.
  OverlayService(const Store& store, ConsoleRestorer& consoleRestore);

  // The service's handler; every request gets an answer.
  StringMap handleOverlay(const Peer& peer, const StringMap& request);
  std::optional<StringMap> handle(const Peer& peer, const StringMap& request) override {
    return handleOverlay(peer, request);
  }

 private:
  const Store& store_;
  ConsoleRestorer& consoleRestore_;
};

}  // namespace zuzudaz
