/*
 * Implements IPv4 TCP on POSIX sockets behind C functions that return a descriptor, count or
 * status, with negative numbers for failure. Connect, send, pull and accept share waitFor, which
 * polls one descriptor, so time limits do not depend on its blocking mode. Connect leaves its
 * descriptor non-blocking and accept returns a blocking one, which matters to a pull without a
 * time-out. A descriptor returned to the caller is the caller's to close; the failure paths close
 * their own.
 */
#include "overlay/sockets/ytcpsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace {

// Checked before the cast to uint16_t, which would wrap 70000 to 4464. Port 0 passes because
// listen uses it to ask for a free port.
bool validPort(int port) { return port >= 0 && port <= 65535; }

// Waits up to `seconds` (none: without limit) for `events` on `fd`, resuming after signals with
// the time left. poll's result: 1 ready, 0 timed out, -1 failed.
int waitFor(int fd, short events, int seconds, bool limited) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(limited ? seconds : 0);
  while (true) {
    int ms = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Time already spent becomes 0, a single check; a negative number would make poll wait
      // forever.
      ms = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

extern "C" {

// Returns -1 when the host gives no IPv4 address, -2 when the wait fails, -3 on time-out and -4
// for other failures. The time-out covers the handshake, not the name lookup; 0 or less checks
// just once.
int ytcpsocket_connect(const char* host, int port, int timeout) {
  if (host == nullptr || *host == '\0') return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return -1;
  sockaddr_in address{};
  bool usable = found->ai_family == AF_INET && found->ai_addrlen >= sizeof(sockaddr_in);
  if (usable) std::memcpy(&address, found->ai_addr, sizeof address);
  ::freeaddrinfo(found);
  if (!usable) return -1;
  if (!validPort(port)) return -4;
  address.sin_port = htons(static_cast<uint16_t>(port));

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -4;
  int started = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Both excepted errors mean that the handshake goes on in the background, so its end is awaited
  // below.
  if (started != 0 && errno != EINPROGRESS && errno != EINTR) {
    ::close(fd);
    return -4;
  }
  if (started != 0) {
    int ready = waitFor(fd, POLLOUT, timeout > 0 ? timeout : 0, true);
    if (ready < 0) {
      ::close(fd);
      return -2;
    }
    if (ready == 0) {
      ::close(fd);
      return -3;
    }
  }
  int error = 0;
  socklen_t length = sizeof error;
  // Poll also reports ready when the handshake failed; the pending socket error tells a refusal
  // from a connection.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    ::close(fd);
    return -4;
  }
  return fd;
}

int ytcpsocket_close(int fd) { return ::close(fd); }

// Returns len or -1, never a partial count; on -1 some bytes may already have gone out.
int ytcpsocket_send(int fd, const char* data, int len) {
  if (len < 0 || (data == nullptr && len > 0)) return -1;
  int sent = 0;
  while (sent < len) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
    // SIGPIPE, which by default ends the process.
    ssize_t n = ::send(fd, data + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The descriptor is non-blocking and the peer is behind: wait for room, then go on.
      if (waitFor(fd, POLLOUT, 0, false) < 0) return -1;
      continue;
    }
    if (n <= 0) return -1;
    sent += static_cast<int>(n);
  }
  return len;
}

// Without a positive time-out the descriptor's mode decides whether recv waits. The result 0
// covers a time-out, a closed peer, a recv error and an empty request; -1 means that the wait
// itself failed.
int ytcpsocket_pull(int fd, char* data, int len, int timeout) {
  if (timeout > 0) {
    int ready = waitFor(fd, POLLIN, timeout, true);
    if (ready <= 0) return ready;
  }
  if (data == nullptr || len <= 0) return 0;
  ssize_t n;
  do {
    n = ::recv(fd, data, static_cast<size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  return n <= 0 ? 0 : static_cast<int>(n);
}

int ytcpsocket_bytes_available(int fd) {
  int count = 0;
  int r = ::ioctl(fd, FIONREAD, &count);
  return r < 0 ? r : count;
}

int ytcpsocket_listen(const char* address, int port) {
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  // inet_pton takes only dotted numbers, so "localhost" and an empty address fail here, unlike in
  // connect, which looks names up.
  if (address == nullptr || ::inet_pton(AF_INET, address, &bound.sin_addr) != 1 ||
      !validPort(port)) {
    return -1;
  }
  bound.sin_port = htons(static_cast<uint16_t>(port));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Allows binding again while old connections on the port are still in TIME_WAIT.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    ::close(fd);
    return -1;
  }
  if (::listen(fd, 128) != 0) {
    ::close(fd);
    return -2;
  }
  return fd;
}

int ytcpsocket_accept(int fd, char* ip, int* port, int timeout) {
  if (waitFor(fd, POLLIN, timeout, timeout > 0) != 1) return -1;
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  int client;
  do {
    client = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  } while (client < 0 && errno == EINTR);
  if (client < 0) return -1;
  if (peer.sin_family != AF_INET || length < sizeof peer) {
    ::close(client);
    return -1;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) == nullptr) {
    ::close(client);
    return -1;
  }
  if (ip != nullptr) std::memcpy(ip, text, std::min<size_t>(std::strlen(text), 15));
  if (port != nullptr) *port = ntohs(peer.sin_port);
  return client;
}

int ytcpsocket_port(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET) {
    return -1;
  }
  return ntohs(local.sin_port);
}

int ytcpsocket_set_block(int fd, int on) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return flags;
  // Changes one bit of the flags just read, since F_SETFL replaces the whole set and would drop
  // the others.
  flags = on != 0 ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags);
}

}  // extern "C"
