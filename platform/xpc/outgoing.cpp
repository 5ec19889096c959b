#include "platform/xpc/outgoing.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace platform::xpc::detail {

Outgoing::Added Outgoing::add(std::string_view bytes) {
  // A held hello leaves with the first bytes sent after it.
  const bool wasEmpty = bytes_.empty() || held_;
  held_ = false;
  waitsForReply_ = false;
  bytes_.append(bytes);
  if (bytes_.size() > kMaxBytes) {
    bytes_.clear();
    return Added::Overflow;
  }
  return wasEmpty ? Added::First : Added::Behind;
}

std::optional<Outgoing::WriteFailure> Outgoing::writeTo(int fd) {
  while (!bytes_.empty()) {
    ssize_t n = ::send(fd, bytes_.data(), bytes_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      const int error = errno;
      bytes_.clear();
      return WriteFailure{error, std::string("write failed: ") + std::strerror(error)};
    }
    bytes_.erase(0, static_cast<size_t>(n));
  }
  return std::nullopt;
}

void Outgoing::holdHello(std::string hello) {
  // The hello goes first, ahead of anything sent to this peer before it was resumed.
  hello += bytes_;
  bytes_ = std::move(hello);
  held_ = true;
}

bool Outgoing::release() {
  waitsForReply_ = false;
  if (!held_) return false;
  held_ = false;
  return true;
}

void Outgoing::waitForReply(Clock::TimePoint now) {
  waitsForReply_ = true;
  heldSince_ = now;
}

}  // namespace platform::xpc::detail
