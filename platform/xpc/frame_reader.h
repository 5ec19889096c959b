#pragma once

// The frames a peer sends, cut out of what is read from its socket. Not for callers.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/base/clock.h"
#include "platform/xpc/frame.h"
#include "platform/xpc/identity.h"

namespace platform::xpc::detail {

struct ReadResult {
  enum class Type { Data, Again, End, Broken, Foreign } type;
  std::string reason;
};

// Reads a connection's socket (every chunk must come from the admitted peer), cuts whole frames
// off the front of what came and times a frame that is not complete yet. It has no lock: it is
// the reader's alone, the loop's that watches the socket or a caller's that holds it (the
// connection hands the socket to one at a time).
class FrameReader {
 public:
  // A peer's frame must arrive whole this soon after its first byte, or its connection is closed:
  // a half-sent frame must not hold a reader (and a place on the service) for ever.
  static constexpr auto kFrameTime = std::chrono::seconds(5);

  // One read from the peer. Bytes written by any other holder of the socket, or without
  // credentials, break the connection.
  ReadResult readFrom(int s, const PeerCredentials& expected);

  // The next whole frame of the chunk read, with its body's size; nullopt when the rest is not
  // complete. An impossible length or a malformed body sets `error`.
  struct Next {
    std::optional<Frame> frame;
    size_t size = 0;
    std::string error;
  };
  Next next();
  // Drops the frames taken from the chunk. True when an unfinished frame began in it, to be
  // timed from `readAt` (when `timed`).
  bool finishChunk(Clock::TimePoint readAt, bool timed);

  bool timing() const { return frameStarted_.has_value(); }
  // Not reading for now: the clock of the unfinished frame starts again.
  void restartTiming(Clock::TimePoint now) { frameStarted_ = now; }
  bool overdue(Clock::TimePoint now) const { return now - *frameStarted_ >= kFrameTime; }
  // The connection ended: what was read goes.
  void clear();

 private:
  std::string in_;    // received bytes of frames not complete yet
  size_t taken_ = 0;  // of `in_`, by the frames of this chunk
  // When the first byte of the unfinished frame in `in_` came, on the connection's clock.
  std::optional<Clock::TimePoint> frameStarted_;
};

}  // namespace platform::xpc::detail
