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

namespace {

namespace lw = platform::loginwindow;

// The login window answers as soon as it has taken the console; a caller is never held longer.
constexpr int kReplyMillis = 5000;

int connectLoginWindow() {
  std::string dir = platform::runDir();
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 022) != 0) {
    return -1;
  }
  std::string path = dir + "/" + std::string(lw::kSwitchSocket);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != 0) {
    close(fd);
    return -1;
  }
  return fd;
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
