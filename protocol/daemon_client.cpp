/*
 * One blocking exchange per call: create, resume, send, wait, cancel, decode; a failure at any of
 * these steps comes out as nullopt.
 */
#include "protocol/daemon_client.h"

#include <string>
#include <variant>

#include "protocol/requirements.h"

namespace protocol {

std::optional<platform::xpc::StringMap> DaemonClient::call(
    std::string_view service, const platform::xpc::StringMap& request,
    std::optional<platform::Clock::Duration> timeout, platform::Clock* clock,
    std::stop_token stop) {
  // A stop requested after this check is caught by the callback below, which runs at once if it is
  // constructed on a stopped token.
  if (stop.stop_requested()) return std::nullopt;
  platform::xpc::Options options;
  options.clock = clock;
  auto connection = platform::xpc::Connection::createClient(
      std::string(service), Requirements::daemon(), nullptr, options);
  if (!connection) return std::nullopt;
  connection->setEventHandler([](const platform::xpc::Event&) {});
  connection->resume();
  // Ending the connection fails its pending reply, which lets the wait below go.
  std::stop_callback abort(stop, [&connection] { connection->cancel(); });
  platform::xpc::Event reply =
      connection->sendWithReplySync(platform::xpc::encode(request), timeout);
  connection->cancel();
  // The reply may be an error event instead of a message, and has nothing to decode then.
  const auto* message = std::get_if<platform::xpc::Message>(&reply);
  if (message == nullptr) return std::nullopt;
  return platform::xpc::decode(*message);
}

}  // namespace protocol
