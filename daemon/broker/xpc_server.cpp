#include "daemon/broker/xpc_server.h"

#include <chrono>
#include <exception>
#include <set>
#include <vector>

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
constexpr char kLockMonitorQueue[] = "com.ziruvod.identity.lockmonitor";
constexpr std::chrono::seconds kLockMonitorFirst{5};
constexpr std::chrono::seconds kLockMonitorEvery{3};

// The answer of a service that has no handler, to whatever it is asked.
class UnknownCommand final : public RequestHandler {
 public:
  explicit UnknownCommand(StringMap answer) : answer_(std::move(answer)) {}
  std::optional<StringMap> handle(const Peer&, const StringMap&) override { return answer_; }

 private:
  StringMap answer_;
};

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

XPCServer::XPCServer(HelperTable& helpers, LockCheck& locks, Handlers handlers,
                     platform::Clock& clock)
    : handlers_(handlers), clock_(clock), helpers_(helpers), locks_(locks) {
  const StringMap withMessage{{"ok", "false"}, {"message", protocol::messages::kUnknownCommand}};
  const StringMap plain{{"ok", "false"}};
  auto orUnknownCommand = [this](RequestHandler*& handler, StringMap answer) {
    if (handler != nullptr) return;
    handler = unknown_.emplace_back(std::make_unique<UnknownCommand>(std::move(answer))).get();
  };
  orUnknownCommand(handlers_.agent, withMessage);
  orUnknownCommand(handlers_.session, plain);
  orUnknownCommand(handlers_.admin, withMessage);
  orUnknownCommand(handlers_.overlay, plain);
  orUnknownCommand(handlers_.cli,
                   {{"exit", "1"}, {"output", std::string(protocol::messages::kUnknownCommand)}});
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
  helpers_.withSubscribers([](HelperTable::Subscribers& subscribers) { subscribers.clear(); });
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
    helpers_.withSubscribers(
        [id](HelperTable::Subscribers& subscribers) { subscribers.erase(id); });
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
    std::optional<StringMap> answer = service.handler->handle(peer, request);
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

// --- Lock monitor ---

void XPCServer::startLockMonitor() {
  lockQueue_ = std::make_unique<platform::dispatch::SerialQueue>(kLockMonitorQueue);
  // The server cancels the timer and waits for its tick before it goes away, so the tick may
  // use it freely.
  lockTimer_ = std::make_unique<platform::dispatch::Timer>(
      *lockQueue_, clock_, kLockMonitorFirst, kLockMonitorEvery, [this] { lockMonitorTick(); });
}

void XPCServer::lockMonitorTick() {
  // The checks below may wait for the service: they run on a copy, without the table's lock.
  const auto copied = helpers_.withSubscribers([](const HelperTable::Subscribers& subscribers) {
    std::vector<HelperTable::Subscriber> list;
    list.reserve(subscribers.size());
    for (const auto& [id, subscriber] : subscribers) list.push_back(subscriber);
    return list;
  });
  if (copied.empty()) return;

  std::set<uint32_t> handled;
  for (const HelperTable::Subscriber& subscriber : copied) {
    const uint32_t uid = subscriber.uid;
    if (!handled.insert(uid).second) continue;
    const bool locked = locks_.checkLock(uid);
    if (!locked) continue;
    const platform::xpc::Message lock = platform::xpc::encode({{"event", "lock"}});
    for (const HelperTable::Subscriber& target : copied) {
      if (target.uid == uid) target.conn->send(lock);
    }
  }
}

}  // namespace zuzudaz
