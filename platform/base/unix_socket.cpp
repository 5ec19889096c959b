/*
 * Checks directories and builds addresses for Unix sockets, then connects or listens with them.
 * Both connectTo and listenAt go through addressOf first, and failures are carried in errno, which
 * listenAt turns into text.
 */
#include "platform/base/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::unix_socket {

bool writableOnlyByRoot(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::string> untrustedDirectory(const std::string& dir) {
  struct stat st {};
  // lstat describes a link itself, so a link to a good directory fails the S_ISDIR test below.
  if (::lstat(dir.c_str(), &st) != 0) return "the run directory " + dir + " is missing";
  if (!S_ISDIR(st.st_mode)) return "the run directory " + dir + " is not a directory";
  if (!writableOnlyByRoot(st)) {
    return "the run directory " + dir + " is not root-owned or is writable by others";
  }
  return std::nullopt;
}

std::optional<sockaddr_un> addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit too: where sun_path has 108 bytes, 107 characters are the most.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

UniqueFd connectTo(const std::string& path) {
  auto address = addressOf(path);
  if (!address) return UniqueFd();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return fd;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
    return fd;
  }
  if (errno != EINTR) return UniqueFd();
  // An interrupted connect goes on in the background; wait for its outcome.
  pollfd p{fd.get(), POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  int error = 0;
  socklen_t length = sizeof error;
  // Being writable only says the attempt is over; SO_ERROR says how it ended.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return UniqueFd();
  if (error != 0) {
    errno = error;
    return UniqueFd();
  }
  return fd;
}

UniqueFd listenAt(const std::string& path, mode_t mode, int backlog, std::string* error) {
  // Reads errno, so it has to run before any other call can change it.
  auto fail = [&](const std::string& text) {
    if (error != nullptr) *error = text + ": " + std::strerror(errno);
    return UniqueFd();
  };
  auto address = addressOf(path);
  if (!address) return fail("the socket path is too long");
  struct stat old {};
  // lstat again: a link at the path is refused as not a socket, and its target is left alone.
  if (::lstat(path.c_str(), &old) == 0) {
    if (!S_ISSOCK(old.st_mode)) {
      errno = EEXIST;
      return fail(path + " exists and is not a socket");
    }
    if (::unlink(path.c_str()) != 0) return fail("cannot remove the old socket " + path);
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return fail("cannot make a socket");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return fail("cannot bind " + path);
  }
  // The mode is set before listening, since no client can connect until then.
  if (::chmod(path.c_str(), mode) != 0 || ::listen(fd.get(), backlog) != 0) {
    // The text is made before the unlink, which could overwrite errno. The file exists because
    // bind created it.
    UniqueFd failed = fail("cannot listen on " + path);
    ::unlink(path.c_str());
    return failed;
  }
  return fd;
}

}  // namespace platform::unix_socket
