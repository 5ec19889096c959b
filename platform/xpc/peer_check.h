#pragma once

// Who may talk over a connection: the server's check of a peer it accepted, and the client's
// check of the server it reached. Not for callers.

#include <memory>
#include <optional>
#include <string>

#include "platform/log/refusal_log.h"
#include "platform/xpc/identity.h"

namespace platform::xpc::detail {

// Server: who a peer was found to be when it was accepted (as close to the accept as can be),
// held against the requirement when the connection is resumed and against every message after.
// Not thread-safe: set before the connection is handed out, then only read.
class PeerAdmission {
 public:
  PeerAdmission() = default;
  // `refusals` is the listener's log of refused peers.
  PeerAdmission(IdentityCheck found, std::shared_ptr<log::RefusalLog> refusals)
      : found_(std::move(found)), refusals_(std::move(refusals)) {}

  // Whether `peer` may be served under `requirement`; a refusal is logged.
  bool admits(const PeerCredentials& peer, const std::string& service,
              const std::optional<Requirement>& requirement) const;
  // A peer may exec another program on the same connection: false once it runs another than the
  // one admitted.
  bool stillRunsAdmitted(const PeerCredentials& peer) const {
    return runsAdmittedProgram(peer, found_);
  }

  // Tells a peer that was never greeted that it will not be served (before it is closed).
  static void sendRefusal(int fd);

 private:
  IdentityCheck found_;
  std::shared_ptr<log::RefusalLog> refusals_;
};

// Client: what the server on the other end of a connected socket was found to be.
struct ServerCheck {
  PeerCredentials server;
  IdentityCheck identity;
  std::string failure;  // why it cannot be trusted; empty when it may be, the requirement aside

  bool satisfies(const std::optional<Requirement>& requirement) const {
    return identity.outcome != IdentityCheck::Outcome::Identified || !requirement ||
           requirement->matches(identity.identity);
  }
};
// The server must run as root as an identified program, or, where this process may not see its
// program, be the daemon, the holder of its lock in the run directory.
ServerCheck checkServer(int s, IdentityResolver& resolver);

}  // namespace platform::xpc::detail
