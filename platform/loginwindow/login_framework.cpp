// The private login framework stand-in: a shared object that exports only SACSwitchToLoginWindow.
// It asks the login window, over its socket in the run directory, to take the console back. The
// login window is trusted only behind a root-owned directory that no one else can write, and only
// when it runs as root.

#include "platform/loginwindow/login_framework.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/base/paths.h"
#include "platform/base/unix_socket.h"

namespace {

namespace lw = platform::loginwindow;

// The login window answers as soon as it has taken the console; a caller is never held longer.
constexpr int kReplyMillis = 5000;

int connectLoginWindow() {
  std::string dir = platform::runDir();
  if (platform::unix_socket::untrustedDirectory(dir)) return -1;
  platform::UniqueFd fd =
      platform::unix_socket::connectTo(dir + "/" + std::string(lw::kSwitchSocket));
  ucred peer{};
  socklen_t length = sizeof peer;
  if (!fd.ok() || getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.uid != 0) {
    return -1;
  }
  return fd.release();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int SACSwitchToLoginWindow(void) {
  int fd = connectLoginWindow();
  if (fd < 0) return -1;
  bool done = send(fd, lw::kSwitchRequest.data(), lw::kSwitchRequest.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(lw::kSwitchRequest.size());
  std::string reply;
  while (done && reply.size() < lw::kSwitchDone.size()) {
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, kReplyMillis);
    if (n < 0 && errno == EINTR) continue;
    char buffer[8];
    ssize_t got = n > 0 ? read(fd, buffer, sizeof buffer) : -1;
    if (got <= 0) break;
    reply.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return reply == lw::kSwitchDone ? 0 : -1;
}
