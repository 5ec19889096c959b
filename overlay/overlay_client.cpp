#include "overlay/overlay_client.h"

#include <string>

#include "protocol/daemon_client.h"
#include "protocol/keys.h"
#include "protocol/services.h"

namespace duzevizuvu {

StringMap OverlayClient::call(std::string_view cmd, platform::Clock::Duration timeout,
                              platform::Clock* clock) {
  // The request's own connection, wait and result: a reply that comes after the wait ended is
  // dropped with the connection and never reaches the caller.
  auto reply = protocol::DaemonClient::call(protocol::Services::overlay,
                                            {{std::string(protocol::Keys::cmd), std::string(cmd)}},
                                            timeout, clock);
  return reply.value_or(StringMap{});
}

}  // namespace duzevizuvu
