#pragma once

// The plug-in's only channel to the daemon: one request to the agent service on a fresh
// connection that pins the daemon, waited for on the calling thread.

#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/clock.h"

namespace varovuruz {

struct DaemonClient {
  using Reply = std::map<std::string, std::string>;

  static constexpr double kTimeout = 30.0;

  static const std::string& service();
  // The requirement the daemon must satisfy before anything is sent.
  static const std::string& daemonRequirement();
  // What every failure becomes.
  static Reply failureReply();
};

// What the screens, the texts and the tenant logo ask of the daemon; tests answer in its place.
// Callable from any thread.
class DaemonChannel {
 public:
  using Reply = DaemonClient::Reply;
  virtual ~DaemonChannel() = default;
  // Sends {"cmd": cmd} followed by `args` (an argument named "cmd" replaces the command) and
  // returns the string entries of the reply, or DaemonClient::failureReply() when the daemon is
  // not there, fails its requirement, breaks the connection or does not answer within `timeout`
  // seconds, and at once when `stop` is requested. Blocks: never call it on the GUI thread.
  virtual Reply call(std::string_view cmd, const Reply& args, double timeout,
                     std::stop_token stop) = 0;
};

// The daemon itself: keys and values are cut at their first NUL, and the time-out is measured on
// `clock`.
class AgentDaemonChannel final : public DaemonChannel {
 public:
  explicit AgentDaemonChannel(platform::Clock& clock) : clock_(clock) {}
  Reply call(std::string_view cmd, const Reply& args, double timeout,
             std::stop_token stop) override;

 private:
  platform::Clock& clock_;
};

}  // namespace varovuruz
