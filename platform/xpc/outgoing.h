#pragma once

// What a connection sends that is not written yet, and a server's hello held back for the reply
// to the first request. Not for callers.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/clock.h"

namespace platform::xpc::detail {

// The bytes waiting for the peer's socket. A server's hello waits in front of them while the
// first request's handler is given its message, and when that request wants a reply, until the
// first thing sent to the peer (at most kHelloHold): the hello and the reply leave in one write,
// one wake-up of the client for both. Not thread-safe: the connection's lock guards it.
class Outgoing {
 public:
  // A peer that stops reading gets its connection closed once this much waits to be written to
  // it.
  static constexpr size_t kMaxBytes = 64u << 20;
  // How long a server holds its hello back for the reply to the first request, on the
  // connection's clock; the hello goes on the loop's next turn after that (within its tick).
  static constexpr std::chrono::milliseconds kHelloHold{10};

  enum class Added {
    First,     // nothing was waiting (a held hello aside): write now if the connection may
    Behind,    // behind bytes still waiting to be written
    Overflow,  // too much waits: everything was dropped
  };
  // Adds a frame to send; a held hello leaves with it.
  Added add(std::string_view bytes);
  struct WriteFailure {
    int error;  // errno of the write
    std::string reason;
  };
  // Writes as much as `fd` takes now. On a failed write everything is dropped and the failure
  // returned.
  std::optional<WriteFailure> writeTo(int fd);
  bool empty() const { return bytes_.empty(); }
  void clear() { bytes_.clear(); }

  // Server: puts `hello` ahead of anything sent to the peer before it was admitted, and holds it.
  void holdHello(std::string hello);
  // Whether a held hello (and what follows it) keeps the socket from being written.
  bool held() const { return held_; }
  // Ends the hold; true when something was held, to be written now.
  bool release();
  // A message that wants a reply has come: a held hello may wait for the reply.
  void requestCame() { requestWaiting_ = true; }
  bool requestWaiting() const { return requestWaiting_; }
  // The hold outlasts the first turn, from `now` until the reply or kHelloHold.
  void waitForReply(Clock::TimePoint now);
  bool waitsForReply() const { return waitsForReply_; }
  bool holdExpired(Clock::TimePoint now) const {
    return waitsForReply_ && now - heldSince_ >= kHelloHold;
  }

 private:
  std::string bytes_;  // not written yet (before the check: everything sent so far)
  bool held_ = false;
  bool requestWaiting_ = false;
  bool waitsForReply_ = false;
  Clock::TimePoint heldSince_{};
};

}  // namespace platform::xpc::detail
