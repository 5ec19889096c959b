/*
 * Implements the public Connection as a thin handle over a shared Core, which owns the socket and
 * the state. Requirement and handler are set under the core's mutex, and resume() then starts the
 * connection. The send variants all end in the core and differ in the frame kind and in how an
 * answer is awaited.
 */
#include <cerrno>

#include "platform/xpc/connection_core.h"

namespace platform::xpc {

Connection::Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::createClient(std::string serviceName,
                                                     std::string_view requirement,
                                                     dispatch::Queue* queue, Options options) {
  auto parsed = Requirement::parse(requirement);
  if (!parsed) return nullptr;
  auto delivery =
      std::make_shared<detail::SerialDelivery>(queue != nullptr ? *queue : dispatch::globalQueue());
  auto core =
      std::make_shared<Core>(Core::Role::Client, std::move(serviceName), std::move(options),
                             [delivery](dispatch::Task task) { delivery->post(std::move(task)); });
  core->requirement = std::move(parsed);
  // A bad name still returns a connection, already closed as Invalid, whereas a requirement that
  // does not parse returns null.
  if (!validServiceName(core->service)) {
    std::lock_guard<std::mutex> guard(core->mutex);
    core->closeLocked(ErrorKind::Invalid, "not a service name");
  }
  std::shared_ptr<Connection> connection(new Connection(core));
  // Held weakly, so the core does not keep its own handle alive; a connect left to another thread
  // locks it for as long as it runs.
  core->owner = connection;
  return connection;
}

int Connection::setPeerRequirement(std::string_view text) {
  auto parsed = Requirement::parse(text);
  std::lock_guard<std::mutex> guard(core_->mutex);
  // Bad text gives EINVAL even after resume(); EALREADY is for text that parses but comes too
  // late. Either way the earlier requirement stays.
  if (!parsed) return EINVAL;
  if (core_->resumed || core_->state == Core::State::Closed) return EALREADY;
  core_->requirement = std::move(parsed);
  return 0;
}

void Connection::setEventHandler(EventHandler handler) {
  std::lock_guard<std::mutex> guard(core_->mutex);
  // Closing drops the handler to break a cycle with a handler that holds this connection; one
  // stored afterwards would not be dropped by another close.
  if (core_->state == Core::State::Closed) return;
  core_->events.setHandler(std::move(handler));
}

void Connection::resume() { core_->resume(); }

void Connection::cancel() { core_->cancel(); }

void Connection::send(const Message& message) {
  const auto kind =
      message.kind() == MessageKind::Reply ? detail::FrameKind::Reply : detail::FrameKind::Plain;
  core_->send(message, kind, std::nullopt);
}

void Connection::sendWithReply(const Message& message, dispatch::Queue& queue,
                               EventHandler handler) {
  // If the connection is closed or the message too large, the waiter is completed with an error
  // instead.
  core_->send(message, detail::FrameKind::WantsReply,
              detail::PendingReply{&queue, std::move(handler), nullptr});
}

Event Connection::sendWithReplySync(const Message& message,
                                    std::optional<Clock::Duration> timeout) {
  return core_->sendWithReplySync(message, timeout);
}

uid_t Connection::euid() const {
  std::lock_guard<std::mutex> guard(core_->mutex);
  // A client's connect may fill in the peer on another thread, hence the lock.
  return core_->peer.uid;
}

bool Connection::closed() const {
  std::lock_guard<std::mutex> guard(core_->mutex);
  return core_->state == Core::State::Closed;
}

pid_t Connection::pid() const {
  std::lock_guard<std::mutex> guard(core_->mutex);
  return core_->peer.pid;
}

Connection::Id Connection::id() const { return core_->id; }

}  // namespace platform::xpc
