#include "daemon/broker/xpc_server.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

#include "daemon/broker/broker.h"
#include "daemon/core/store.h"
#include "platform/directory/directory_node.h"
#include "protocol/messages.h"
#include "protocol/requirements.h"

namespace zuzudaz {
namespace {

using platform::xpc::Connection;
using platform::xpc::ErrorKind;
using platform::xpc::Event;
using platform::xpc::Message;

constexpr char kWorkQueue[] = "com.ziruvod.identity.xpc.work";

// The answer of a service to a command it does not know.
XPCServer::Handler orUnknownCommand(XPCServer::Handler handler, XPCServer::StringMap answer) {
  if (handler) return handler;
  return [answer = std::move(answer)](XPCServer&, const XPCServer::Peer&,
                                      const XPCServer::StringMap&) {
    return std::optional<XPCServer::StringMap>(answer);
  };
}

// The agent service hands out stored Mac passwords, so beyond its code identity its peer must run
// as root or as the agent host's own account. The account is looked up for each peer: the
// directory may gain it after the daemon started.
bool agentHostUid(uid_t uid) {
  if (uid == 0) return true;
  auto entry = platform::directory::LocalDirectoryNode().getpwnam(XPCServer::agentAccount);
  return entry.has_value() && entry->uid == uid;
}

// The overlay runs at the login window, as root, and "restoreLogin" changes the console's rule and
// ends the login windows: nobody else may ask.
bool overlayUid(uid_t uid) { return uid == 0; }

}  // namespace

XPCServer::XPCServer(Store& store, Broker& broker, TenantAssets& assets, Handlers handlers,
                     platform::Clock& clock)
    : clock_(clock), store_(store), broker_(broker), assets_(assets) {
  const StringMap withMessage{{"ok", "false"}, {"message", protocol::messages::kUnknownCommand}};
  const StringMap plain{{"ok", "false"}};
  handlers_.agent = orUnknownCommand(std::move(handlers.agent), withMessage);
  handlers_.session = orUnknownCommand(std::move(handlers.session), plain);
  handlers_.admin = orUnknownCommand(std::move(handlers.admin), withMessage);
  handlers_.overlay = orUnknownCommand(std::move(handlers.overlay), plain);
  handlers_.cli = orUnknownCommand(
      std::move(handlers.cli), {{"exit", "1"}, {"output", protocol::messages::kUnknownCommand}});
  work_ = std::make_unique<platform::dispatch::ConcurrentQueue>(kWorkQueue, 64, clock_);
}

XPCServer::~XPCServer() { stop(); }

void XPCServer::start() {
  if (started_) return;
  started_ = true;
  listen(
      {std::string(agentService), protocol::Requirements::agent(), handlers_.agent, agentHostUid});
  listen(
      {std::string(sessionService), protocol::Requirements::session(), handlers_.session, nullptr});
  listen({std::string(adminService), protocol::Requirements::admin(), handlers_.admin, nullptr});
  listen({std::string(overlayService), protocol::Requirements::overlay(), handlers_.overlay,
          overlayUid});
  listen({std::string(cliService), protocol::Requirements::cli(), handlers_.cli, nullptr});
  startLockMonitor();
}

void XPCServer::stop() {
  // The lock monitor goes first, so that no tick reaches a helper or the broker while the
  // services close. Destroying the timer waits for a tick under way; the queue then drains
  // firings already posted, which find the timer cancelled.
  lockTimer_.reset();
  lockQueue_.reset();

  // Once a listener is cancelled nothing more reaches its queue; draining the queues then lets
  // their last events reach the work queue, which finishes the requests under way.
  for (auto& listener : listeners_) listener->cancel();
  listeners_.clear();
  queues_.clear();
  work_.reset();
  withSubscribers([](Subscribers& subscribers) { subscribers.clear(); });

  // The console restore last: until the work queue has drained, a request may still start it.
  // Its timer is touched only on its own queue, and its tick needs none of the above.
  if (consoleRestoreQueue_) {
    consoleRestoreQueue_->sync([this] { consoleRestoreTimer_.reset(); });
    consoleRestoreQueue_.reset();
  }
}

XPCServer::StringMap XPCServer::decode(const Message& message) {
  return platform::xpc::decode(message);
}

void XPCServer::listen(Service spec) {
  spec.rejected = std::make_unique<platform::log::RefusalLog>(
      dlog(), "rejected clients of " + spec.name, clock_);
  const Service& service = *services_.emplace_back(std::make_unique<Service>(std::move(spec)));
  auto& queue =
      *queues_.emplace_back(std::make_unique<platform::dispatch::SerialQueue>(service.name));
  platform::xpc::Options options;
  options.clock = &clock_;
  std::string error;
  auto listener = platform::xpc::Listener::create(
      service.name, queue,
      [this, &service](std::shared_ptr<Connection> peer) { onPeer(service, peer); }, options,
      &error);
  if (!listener) {
    // The daemon goes on without this service rather than not at all.
    dlog().error("listener for %{public}s failed: %{public}s", {service.name, error});
    return;
  }
  listeners_.push_back(std::move(listener));
  dlog().info("listening on %{public}s", {service.name});
}

void XPCServer::onPeer(const Service& service, const Peer& peer) {
  try {
    if (peer->setPeerRequirement(service.requirement) != 0) {
      peer->cancel();
      return;
    }
    const uid_t uid = peer->euid();
    if (service.admitsUid && !service.admitsUid(uid)) {
      service.rejected->refused(uid, "rejected a client of %{public}s: uid %u may not use it",
                                {service.name, uid});
      peer->cancel();
      return;
    }
    std::weak_ptr<Connection> weak = peer;
    const Connection::Id id = peer->id();
    peer->setEventHandler([this, &service, weak, id, uid](const Event& event) {
      onPeerEvent(service, weak, id, uid, event);
    });
    peer->resume();
  } catch (...) {
    dlog().error("could not take on a client of %{public}s", {service.name});
    peer->cancel();
  }
}

void XPCServer::onPeerEvent(const Service& service, const std::weak_ptr<Connection>& weak,
                            Connection::Id id, uid_t uid, const Event& event) {
  if (const auto* error = std::get_if<platform::xpc::Error>(&event)) {
    if (error->kind == ErrorKind::PeerRequirementFailed) {
      service.rejected->refused(
          uid, "rejected a client of %{public}s: code signature does not match", {service.name});
    }
    withSubscribers([id](Subscribers& subscribers) { subscribers.erase(id); });
    return;
  }
  const auto* message = std::get_if<Message>(&event);
  auto peer = weak.lock();
  if (message == nullptr || !peer) return;
  try {
    StringMap request = decode(*message);
    // Only the request's identity is needed for the reply; the request itself may be large.
    std::optional<Message> reply = message->createReply();
    work_->async(
        [this, &service, peer, reply = std::move(reply), request = std::move(request)]() mutable {
          handle(service, peer, std::move(reply), request);
        });
  } catch (...) {
    dlog().error("a request on %{public}s could not be taken on; its connection is closed",
                 {service.name});
    peer->cancel();
  }
}

void XPCServer::handle(const Service& service, const Peer& peer, std::optional<Message> reply,
                       const StringMap& request) {
  try {
    std::optional<StringMap> answer = service.handler(*this, peer, request);
    if (!answer || !reply) return;
    for (const auto& [key, value] : *answer) reply->setString(key, value);
    peer->send(*reply);
  } catch (...) {
    // The client must not wait for an answer that will never come. What went wrong stays out of
    // the log: it may quote the request, which can hold a password.
    dlog().error("a request on %{public}s failed; its connection is closed", {service.name});
    peer->cancel();
  }
}

// --- Session service and helper events ---

namespace {

// Orders subscriptions across every server of the process; only the order matters.
std::atomic<uint64_t> subscriptionCount{0};

// Where helpers' replies are taken in. Its own queue: the threads waiting for those replies may
// be tasks of the global queue, which must not be left without a thread to wake them. Lives for
// the whole process, since a reply may come in after its server is gone.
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

XPCServer::StringMap XPCServer::handleSession(const Peer& peer, const StringMap& request) {
  auto cmd = request.find("cmd");
  const std::string command = cmd == request.end() ? std::string() : cmd->second;
  if (command == "subscribe") {
    const uint32_t uid = peer->euid();
    withSubscribers([&](Subscribers& subscribers) {
      // The request runs on the work queue, so its connection's error event may already have
      // been handled; an entry added after that would never leave. Checked under the table's
      // lock: a connection still open here has its removal still to come.
      if (peer->closed()) return;
      subscribers[peer->id()] = Subscriber{peer, uid, ++subscriptionCount};
    });
    return {{"ok", "true"}};
  }
  if (command == "state") {
    const auto config = store().config();
    return {{"ok", "true"}, {"ziruvod", config && config->loginZiruvod() ? "true" : "false"}};
  }
  return {{"ok", "false"}};
}

bool XPCServer::hasHelper(uint32_t uid) {
  return withSubscribers([uid](const Subscribers& subscribers) {
    for (const auto& [id, subscriber] : subscribers) {
      if (subscriber.uid == uid) return true;
    }
    return false;
  });
}

std::optional<HelperChannel::Dict> XPCServer::askHelper(uint32_t uid, const Dict& request,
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
                          StringMap reply = decode(*message);
                          std::lock_guard<std::mutex> guard(answer->mutex);
                          answer->reply = std::move(reply);
                        }
                        answer->arrived.signal();
                      });
  if (!answer->arrived.waitUntil(deadline)) return std::nullopt;
  std::lock_guard<std::mutex> guard(answer->mutex);
  return answer->reply;
}

void XPCServer::deliverLock(uint32_t uid) {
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
