#pragma once

// How a connection's events reach its handler: one at a time, in order, on the connection's
// queue, and never with an exception back into the connection. Not for callers.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/dispatch.h"
#include "platform/xpc/xpc.h"

namespace platform::xpc::detail {

// Runs one handler so that nothing it throws reaches the delivery machinery.
void runHandler(const EventHandler& handler, const Event& event);

// Delivers a client connection's events one at a time, in order, on a queue that may itself run
// tasks at the same time. Thread-safe: its own lock guards its tasks and is never held while one
// runs.
class SerialDelivery : public std::enable_shared_from_this<SerialDelivery> {
 public:
  explicit SerialDelivery(dispatch::Queue& queue) : queue_(queue) {}

  void post(dispatch::Task task);

 private:
  void drain();

  dispatch::Queue& queue_;
  std::mutex mutex_;
  std::deque<dispatch::Task> tasks_;
  bool running_ = false;
};

// A connection's event handler and where its events are posted (a client's serial delivery, a
// server peer's service queue). Not thread-safe: the connection's lock guards it.
class EventDispatch {
 public:
  using Poster = std::function<void(dispatch::Task)>;

  explicit EventDispatch(Poster post) : post_(std::move(post)) {}

  // A null handler drops the one set.
  void setHandler(EventHandler handler);
  // The handler often holds its connection; letting go of it when the connection closes ends
  // that cycle.
  void dropHandler() { handler_.reset(); }
  bool hasHandler() const { return handler_ != nullptr; }
  // For a task that runs the handler later, even once it has been dropped here.
  const std::shared_ptr<const EventHandler>& handler() const { return handler_; }

  // Posts `event` for the handler; nothing without one.
  void post(Event event) const;
  // Posts any task in the order of the events.
  void postTask(dispatch::Task task) const { post_(std::move(task)); }

 private:
  const Poster post_;
  std::shared_ptr<const EventHandler> handler_;
};

}  // namespace platform::xpc::detail
