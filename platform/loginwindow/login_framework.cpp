// The private login framework stand-in: a shared object that exports only SACSwitchToLoginWindow.
// It asks the login window, over its socket in the run directory, to take the console back. The
// login window is trusted only behind a root-owned directory that no one else can write, and only
// when it runs as root.

#include "platform/loginwindow/login_framework.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/base/paths.h"
#include "platform/base/unix_socket.h"

namespace {

namespace lw = platform::loginwindow;

// The whole call, from the connection to the answer, takes at most this long: the login window
// answers as soon as it has taken the console.
constexpr std::chrono::seconds kCallTime{5};

using Deadline = std::chrono::steady_clock::time_point;

std::chrono::milliseconds left(Deadline deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
}

int connectLoginWindow(Deadline deadline) {
  std::string dir = platform::runDir();
  if (platform::unix_socket::untrustedDirectory(dir)) return -1;
  auto address = platform::unix_socket::addressOf(dir + "/" + std::string(lw::kSwitchSocket));
  platform::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!address || !fd.ok()) return -1;
  // A connection waits for room in the login window's queue no longer than the call may take.
  auto wait = left(deadline);
  if (wait.count() <= 0) return -1;
  timeval limit{static_cast<time_t>(wait.count() / 1000),
                static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return -1;
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (rc != 0 && errno == EINTR && left(deadline).count() > 0);
  ucred peer{};
  socklen_t length = sizeof peer;
  if (rc != 0 || getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.uid != 0) {
    return -1;
  }
  return fd.release();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int SACSwitchToLoginWindow(void) {
  const Deadline deadline = std::chrono::steady_clock::now() + kCallTime;
  int fd = connectLoginWindow(deadline);
  if (fd < 0) return -1;
  bool done = send(fd, lw::kSwitchRequest.data(), lw::kSwitchRequest.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(lw::kSwitchRequest.size());
  std::string reply;
  while (done && reply.size() < lw::kSwitchDone.size()) {
    auto wait = left(deadline);
    if (wait.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(wait.count()));
    if (n < 0 && errno == EINTR) continue;
    char buffer[8];
    ssize_t got = n > 0 ? read(fd, buffer, sizeof buffer) : -1;
    if (got <= 0) break;
    reply.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return reply == lw::kSwitchDone ? 0 : -1;
}
