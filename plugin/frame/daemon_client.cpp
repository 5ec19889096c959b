/*
 * Sends one command with its arguments to the agent service and blocks until there is a reply, a
 * time-out or a stop request. Callers see only string maps: when no reply comes back, the map from
 * failureReply() stands in for it.
 */
#include "plugin/frame/daemon_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "protocol/daemon_client.h"
#include "protocol/keys.h"
#include "protocol/requirements.h"
#include "protocol/services.h"

namespace varovuruz {
namespace {

// A key or a value travels as a C string.
std::string cString(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

}  // namespace

const std::string& DaemonClient::service() {
  static const std::string name(protocol::Services::agent);
  return name;
}

const std::string& DaemonClient::daemonRequirement() { return protocol::Requirements::daemon(); }

DaemonClient::Reply DaemonClient::failureReply() {
  return {{std::string(protocol::Keys::ok), "false"},
          {std::string(protocol::Keys::state), "unavailable"}};
}

DaemonChannel::Reply AgentDaemonChannel::call(std::string_view cmd, const Reply& args,
                                              double timeout, std::stop_token stop) {
  Reply request;
  request[std::string(protocol::Keys::cmd)] = cString(cmd);
  // Keys that become equal once cut at a NUL share one entry, and the later one wins.
  for (const auto& [key, value] : args) request[cString(key)] = cString(value);
  // A year is as good as forever and still fits the clock's duration.
  double seconds = std::isfinite(timeout) && timeout > 0 ? std::min(timeout, 3.2e7) : 0.0;
  // Infinity, like NaN and negative values, has become 0 seconds by now, not an endless wait.
  // Fractions finer than the clock's tick are dropped.
  auto wait =
      std::chrono::duration_cast<platform::Clock::Duration>(std::chrono::duration<double>(seconds));
  auto reply = protocol::DaemonClient::call(DaemonClient::service(), request, wait, &clock_,
                                            std::move(stop));
  return reply ? *reply : DaemonClient::failureReply();
}

}  // namespace varovuruz
