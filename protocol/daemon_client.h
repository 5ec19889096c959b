#pragma once

#include <optional>
#include <stop_token>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/xpc/xpc.h"

namespace protocol {

// One request on a fresh connection to one of the daemon's services, the daemon pinned by its
// requirement; the connection is closed once the reply is in.
struct DaemonClient {
  // The string entries of the reply; none when the daemon is not there, refused this process, the
  // connection broke, or no reply came within `timeout` (measured on `clock`, the real clock when
  // null; no time-out waits as long as the daemon takes), or once `stop` is requested: the caller
  // is then let go at once.
  static std::optional<platform::xpc::StringMap> call(
      std::string_view service, const platform::xpc::StringMap& request,
      std::optional<platform::Clock::Duration> timeout, platform::Clock* clock = nullptr,
      std::stop_token stop = {});
};

}  // namespace protocol
