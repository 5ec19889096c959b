#pragma once

// The messages a connection sent that wait for their replies. Not for callers.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/dispatch.h"
#include "platform/xpc/xpc.h"

namespace platform::xpc::detail {

// Where a synchronous send waits for its reply.
struct SyncSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Event> result;
};

// A sent message that wants a reply: a handler on a queue, or a waiting caller.
struct PendingReply {
  dispatch::Queue* queue = nullptr;
  EventHandler handler;
  std::shared_ptr<SyncSlot> slot;

  // Hands `event` to the waiting caller, or posts the handler with it to its queue.
  void complete(Event event) &&;
};

// The ids of the messages a connection sends, and the replies still owed for them, each
// completed exactly once. Thread-safe. Lock order: the connection's lock (when held) before this
// one; a reply is completed after this lock is let go of, so a slot's lock is never taken under
// it.
class PendingReplies {
 public:
  // The id of the next message sent.
  uint64_t nextId();
  void add(uint64_t id, PendingReply reply);
  // Completes the reply owed for `id`; false when none is (a synchronous send that timed out).
  bool complete(uint64_t id, Event event);
  // Forgets the reply owed for `id`, uncompleted; false when none is.
  bool forget(uint64_t id);
  // Completes every reply owed with `error`.
  void failAll(const Error& error);

 private:
  std::mutex mutex_;
  std::map<uint64_t, PendingReply> owed_;
  uint64_t nextId_ = 1;
};

}  // namespace platform::xpc::detail
