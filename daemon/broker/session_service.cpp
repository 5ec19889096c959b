/*
 * Answers a session helper's request by its "cmd": one command enters the peer in the helper
 * table, the other reads the configuration from the store anew each time.
 */
#include "daemon/broker/session_service.h"

#include <string>

#include "daemon/core/store.h"

namespace zuzudaz {

SessionService::SessionService(HelperTable& helpers, const Store& store)
    : helpers_(helpers), store_(store) {}

RequestHandler::StringMap SessionService::handleSession(const Peer& peer,
                                                        const StringMap& request) {
  auto cmd = request.find("cmd");
  // A request without "cmd" becomes an empty command and ends at the final refusal.
  const std::string command = cmd == request.end() ? std::string() : cmd->second;
  if (command == "subscribe") {
    helpers_.subscribe(peer);
    return StringMap{{"ok", "true"}};
  }
  if (command == "state") {
    const auto config = store_.config();
    return StringMap{{"ok", "true"},
                     {"ziruvod", config && config->loginZiruvod() ? "true" : "false"}};
  }
  return StringMap{{"ok", "false"}};
}

}  // namespace zuzudaz
