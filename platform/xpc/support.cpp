/*
 * Small helpers over the system's clock and socket calls, plus the service name check and the
 * default error texts. Socket failures are returned to the caller, not logged here.
 */
#include "platform/xpc/support.h"

#include <sys/socket.h>
#include <time.h>

namespace platform::xpc {

// Built on the first call, once even if threads race, so it works during static initialization
// too.
const log::Logger& xpcLogger() {
  static const log::Logger instance("xpc");
  return instance;
}

std::chrono::nanoseconds bootTimeNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

bool validServiceName(std::string_view name) {
  // With no slash in the allowed set and no leading dot, a name cannot leave its directory or be
  // "." or "..".
  if (name.empty() || name.size() > 96 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<PeerCredentials> socketPeer(int fd) {
  struct ucred cred {};
  socklen_t length = sizeof cred;
  // For a connected stream socket the kernel reports the credentials recorded at connect time, not
  // the peer's current ones.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::nullopt;
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

bool enablePassCred(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

namespace detail {

const char* describe(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Interrupted:
      return "connection interrupted";
    case ErrorKind::Invalid:
      return "connection invalid";
    case ErrorKind::PeerRequirementFailed:
      return "peer requirement failed";
    case ErrorKind::TimedOut:
      return "timed out";
    case ErrorKind::TooLarge:
      return "message too large";
  }
  // Reached only by a value outside the enumerators.
  return "error";
}

Error makeError(ErrorKind kind, std::string description) {
  return Error{kind, std::move(description)};
}

}  // namespace detail
}  // namespace platform::xpc
