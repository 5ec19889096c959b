#include "platform/xpc/peer_check.h"

#include <sys/socket.h>

#include "platform/base/paths.h"
#include "platform/base/pid_file.h"
#include "platform/xpc/frame.h"
#include "platform/xpc/support.h"

namespace platform::xpc::detail {

bool PeerAdmission::admits(const PeerCredentials& peer, const std::string& service,
                           const std::optional<Requirement>& requirement) const {
  std::string reason;
  if (found_.outcome != IdentityCheck::Outcome::Identified) {
    reason = found_.reason;
  } else if (requirement && !requirement->matches(found_.identity)) {
    reason = "identity " + found_.identity.identifier + " does not satisfy the requirement";
  }
  if (reason.empty()) return true;
  refusals_->refused(peer.uid, "refused pid %d uid %u on %{public}s: %{public}s",
                     {peer.pid, peer.uid, service, reason});
  return false;
}

void PeerAdmission::sendRefusal(int fd) {
  // A few bytes on a socket nothing was written to yet: they fit, or the peer is not worth a wait.
  static const std::string refusal = *encodeFrame(FrameKind::Refusal, 0, 0, {});
  [[maybe_unused]] auto n = ::send(fd, refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

ServerCheck checkServer(int s, IdentityResolver& resolver) {
  ServerCheck result;
  const auto connectedAt = bootTimeNow();
  auto server = socketPeer(s);
  if (!server) {
    result.failure = "the server's credentials are unreadable";
    return result;
  }
  result.server = *server;
  if (server->uid != 0) {
    result.failure = "the server does not run as root";
    return result;
  }
  result.identity = resolver.resolve(*server, connectedAt);
  if (result.identity.outcome == IdentityCheck::Outcome::Refused) {
    result.failure = "the server is not an identified program: " + result.identity.reason;
    return result;
  }
  if (result.identity.outcome == IdentityCheck::Outcome::Unreadable) {
    // This process may not see the server's program: the server must be the daemon, the one
    // process that holds its lock in the root-only run directory (any other root program could
    // serve a socket there).
    std::string why;
    auto daemon = PidFile::holder(daemonLockPath(), &why);
    if (!daemon) {
      result.failure = "the server cannot be told to be the daemon: " + why;
    } else if (*daemon != server->pid) {
      result.failure = "the server is pid " + std::to_string(server->pid) + ", the daemon pid " +
                       std::to_string(*daemon);
    }
  }
  return result;
}

}  // namespace platform::xpc::detail
