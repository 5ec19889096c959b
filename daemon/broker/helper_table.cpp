#include "daemon/broker/helper_table.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace zuzudaz {

using platform::xpc::Event;
using platform::xpc::Message;

namespace {

// Orders subscriptions across every table of the process; only the order matters.
std::atomic<uint64_t> subscriptionCount{0};

// Where helpers' replies are taken in. Its own queue: the threads waiting for those replies may
// be tasks of the global queue, which must not be left without a thread to wake them. Lives for
// the whole process, since a reply may come in after its table is gone.
platform::dispatch::Queue& helperReplyQueue() {
  static auto* queue =
      new platform::dispatch::ConcurrentQueue("com.ziruvod.identity.helper-replies", 8);
  return *queue;
}

// One request to a helper: the waiter and the reply block share it, so a reply that comes after
// the wait ended still finds it alive, is stored and dropped with it.
struct HelperAnswer {
  explicit HelperAnswer(platform::Clock& clock) : arrived(0, clock) {}
  platform::dispatch::Semaphore arrived;
  std::mutex mutex;
  std::optional<HelperChannel::Dict> reply;
};

}  // namespace

void HelperTable::subscribe(const Peer& peer) {
  const uint32_t uid = peer->euid();
  withSubscribers([&](Subscribers& subscribers) {
    // The request runs on the work queue, so its connection's error event may already have been
    // handled; an entry added after that would never leave. Checked under the table's lock: a
    // connection still open here has its removal still to come.
    if (peer->closed()) return;
    subscribers[peer->id()] = Subscriber{peer, uid, ++subscriptionCount};
  });
}

bool HelperTable::hasHelper(uint32_t uid) {
  return withSubscribers([uid](const Subscribers& subscribers) {
    for (const auto& [id, subscriber] : subscribers) {
      if (subscriber.uid == uid) return true;
    }
    return false;
  });
}

std::optional<HelperChannel::Dict> HelperTable::askHelper(uint32_t uid, const Dict& request,
                                                          platform::Clock::Duration timeout) {
  // A helper that reconnected subscribes anew, so its newest subscription is the live one; an
  // older connection of the uid may not have reported its end yet.
  Peer conn = withSubscribers([uid](const Subscribers& subscribers) -> Peer {
    const Subscriber* newest = nullptr;
    for (const auto& [id, subscriber] : subscribers) {
      if (subscriber.uid == uid && (newest == nullptr || subscriber.sequence > newest->sequence)) {
        newest = &subscriber;
      }
    }
    return newest != nullptr ? newest->conn : nullptr;
  });
  if (!conn) return std::nullopt;

  auto answer = std::make_shared<HelperAnswer>(clock_);
  // The time-out counts from before the send, so the whole call takes at most that long.
  const auto deadline = clock_.now() + timeout;
  conn->sendWithReply(platform::xpc::encode(request), helperReplyQueue(),
                      [answer](const Event& event) {
                        // An error instead of a reply (the connection broke) leaves the slot
                        // empty; the waiter is woken either way.
                        if (const auto* message = std::get_if<Message>(&event)) {
                          Dict reply = platform::xpc::decode(*message);
                          std::lock_guard<std::mutex> guard(answer->mutex);
                          answer->reply = std::move(reply);
                        }
                        answer->arrived.signal();
                      });
  if (!answer->arrived.waitUntil(deadline)) return std::nullopt;
  std::lock_guard<std::mutex> guard(answer->mutex);
  return answer->reply;
}

void HelperTable::deliverLock(uint32_t uid) {
  std::vector<Peer> conns = withSubscribers([uid](const Subscribers& subscribers) {
    std::vector<Peer> found;
    for (const auto& [id, subscriber] : subscribers) {
      if (subscriber.uid == uid) found.push_back(subscriber.conn);
    }
    return found;
  });
  if (conns.empty()) return;
  const Message lock = platform::xpc::encode({{"event", "lock"}});
  for (const Peer& conn : conns) conn->send(lock);
}

}  // namespace zuzudaz
