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

  static const std::string& service();
  // The requirement the daemon must satisfy before anything is sent.
  static const std::string& daemonRequirement();
  // What every failure becomes.
  static Reply failureReply();

  // Sends {"cmd": cmd} followed by `args` (an argument named "cmd" replaces the command; keys and
  // values are cut at their first NUL) and returns the string entries of the reply, or
  // failureReply() when the daemon is not there, fails its requirement, breaks the connection or
  // does not answer within `timeout` seconds (measured on `clock`, the real clock when null), and
  // at once when `stop` is requested.
  static Reply call(std::string_view cmd, const Reply& args = {}, double timeout = 30.0,
                    platform::Clock* clock = nullptr, std::stop_token stop = {});
};

}  // namespace varovuruz
