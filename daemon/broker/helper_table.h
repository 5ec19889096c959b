#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "daemon/broker/helper_channel.h"
#include "platform/base/clock.h"
#include "platform/xpc/xpc.h"

namespace zuzudaz {

// The table of subscribed session helpers, the daemon's way back to a user's session: the session
// service adds a helper's connection, the server removes it when it closes, and the broker and the
// lock monitor reach helpers through it.
class HelperTable final : public HelperChannel {
 public:
  using Peer = std::shared_ptr<platform::xpc::Connection>;

  // A subscribed session helper: its connection and the effective uid it had when it subscribed.
  struct Subscriber {
    Peer conn;
    uint32_t uid = 0;
    // Grows with every subscription (a repeated one on the same connection too): the helper asked
    // is the uid's most recent one, not a connection about to report that it is gone.
    uint64_t sequence = 0;
  };
  // Keyed by the connection's identity: one entry per connection.
  using Subscribers = std::map<platform::xpc::Connection::Id, Subscriber>;

  // `clock` times the waits for helpers' replies.
  explicit HelperTable(platform::Clock& clock) : clock_(clock) {}
  HelperTable(const HelperTable&) = delete;
  HelperTable& operator=(const HelperTable&) = delete;

  // Reads or changes the table under its lock: fn(Subscribers&), whose result is returned. Only
  // to insert, remove, look up or copy entries: never send or wait inside.
  template <class Fn>
  auto withSubscribers(Fn&& fn) {
    std::lock_guard<std::mutex> guard(lock_);
    return std::forward<Fn>(fn)(subscribers_);
  }

  // Enters the peer as a helper of its effective uid, unless its connection has closed already.
  void subscribe(const Peer& peer);

  bool hasHelper(uint32_t uid) override;
  std::optional<Dict> askHelper(uint32_t uid, const Dict& request,
                                platform::Clock::Duration timeout) override;
  void deliverLock(uint32_t uid) override;

 private:
  platform::Clock& clock_;
  std::mutex lock_;
  Subscribers subscribers_;
};

}  // namespace zuzudaz
