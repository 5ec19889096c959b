#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/base/clock.h"

namespace zuzudaz {

// The daemon's way to the session helpers that run in people's graphical sessions: each helper
// subscribes on the session service, and the daemon then sends it events on that connection.
class HelperChannel {
 public:
  using Dict = std::map<std::string, std::string>;

  virtual ~HelperChannel() = default;

  // True while some helper of the uid is subscribed.
  virtual bool hasHelper(uint32_t uid) = 0;
  // Sends `request` to one subscribed helper of the uid (the most recently subscribed one) and
  // waits for its reply for at most `timeout` on the daemon's clock. Nothing when no helper of the
  // uid is subscribed (at once), when the time-out passes first, or when the connection failed
  // instead of replying (at once).
  virtual std::optional<Dict> askHelper(uint32_t uid, const Dict& request,
                                        platform::Clock::Duration timeout) = 0;
  // Sends {"event": "lock"}, with no reply asked for, to every subscribed helper of the uid.
  virtual void deliverLock(uint32_t uid) = 0;
};

// A channel that reaches nobody: no helper is ever subscribed.
class NoHelpers final : public HelperChannel {
 public:
  bool hasHelper(uint32_t) override { return false; }
  std::optional<Dict> askHelper(uint32_t, const Dict&, platform::Clock::Duration) override {
    return std::nullopt;
  }
  void deliverLock(uint32_t) override {}
};

}  // namespace zuzudaz
