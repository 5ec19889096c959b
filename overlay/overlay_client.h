#pragma once

// The overlay's only channel to the daemon: one command on a fresh connection to the overlay
// service, the daemon pinned, an answer within a bounded time.

#include <chrono>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/xpc/xpc.h"

namespace duzevizuvu {

using StringMap = platform::xpc::StringMap;

struct OverlayClient {
  static constexpr std::chrono::seconds kTimeout{5};
  // Sends {"cmd": cmd} and returns the reply's string entries; empty when the daemon is not there,
  // refuses this program, fails its own check, breaks the connection or does not answer within
  // `timeout` (on `clock`; the real clock when null). Blocks: never call it on the GUI thread.
  static StringMap call(std::string_view cmd, platform::Clock::Duration timeout = kTimeout,
                        platform::Clock* clock = nullptr);
};

// What the overlay window asks of the daemon; tests answer in the daemon's place.
class DaemonChannel {
 public:
  virtual ~DaemonChannel() = default;
  // Blocks for at most the client's time-out; called off the GUI thread, possibly concurrently.
  virtual StringMap call(std::string_view cmd) = 0;
};

// The daemon itself, each call with the 5 s limit measured on `clock`.
class OverlayDaemonChannel final : public DaemonChannel {
 public:
  explicit OverlayDaemonChannel(platform::Clock& clock) : clock_(clock) {}
  StringMap call(std::string_view cmd) override {
    return OverlayClient::call(cmd, OverlayClient::kTimeout, &clock_);
  }

 private:
  platform::Clock& clock_;
};

}  // namespace duzevizuvu
