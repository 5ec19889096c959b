#pragma once

// Received messages on their way to a connection's handler. Not for callers.

#include <atomic>
#include <cstddef>
#include <optional>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/xpc/event_delivery.h"

namespace platform::xpc::detail {

// The messages one read brought for the handler. Each is posted to the handler's queue, unless
// the reader could take the service queue's turn for the first: then the reader runs them itself,
// in order, once it has let go of the socket, and whatever is submitted to the queue meanwhile
// (the end of the connection, say) waits behind them. The reader's alone.
class ReadBatch {
 public:
  // Under the connection's lock, so that nothing submitted to the queue after this (the
  // connection's end, a caller's wait for the queue) can come before the message.
  void add(dispatch::Task task, const std::optional<dispatch::SerialQueue::Handle>& queue,
           const EventDispatch& events);
  // Outside the connection's lock and after the socket is let go of: a handler run here may use
  // the connection, even for a synchronous send.
  void runTaken();

 private:
  std::optional<dispatch::SerialQueue::Turn> turn_;
  std::vector<dispatch::Task> tasks_;
};

// Bytes of received messages whose handler has not run yet: reading from a peer pauses while
// too much of what it sent waits. Thread-safe.
class Backlog {
 public:
  static constexpr size_t kMaxBytes = 16u << 20;

  bool full() const { return bytes_.load(std::memory_order_relaxed) >= kMaxBytes; }
  void add(size_t size) { bytes_ += size; }
  // True when this brought it back under the cap: reading resumes.
  bool remove(size_t size) {
    const size_t before = bytes_.fetch_sub(size, std::memory_order_relaxed);
    return before >= kMaxBytes && before - size < kMaxBytes;
  }

 private:
  std::atomic<size_t> bytes_{0};
};

}  // namespace platform::xpc::detail
