/*
 * Events become tasks here: EventDispatch pairs each one with the handler set at that moment, its
 * poster queues the task, and the task ends in runHandler, which logs whatever the handler throws.
 */
#include "platform/xpc/event_delivery.h"

#include <exception>

#include "platform/xpc/support.h"

namespace platform::xpc::detail {

void runHandler(const EventHandler& handler, const Event& event) {
  try {
    handler(event);
  } catch (const std::exception& e) {
    xpcLogger().error("an event handler threw: %s", {e.what()});
  } catch (...) {
    xpcLogger().error("an event handler threw a non-standard exception");
  }
}

void SerialDelivery::post(dispatch::Task task) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    tasks_.push_back(std::move(task));
    // A drain is already queued or running and will take this task too: it clears running_ only
    // under this lock, with tasks_ empty.
    if (running_) return;
    running_ = true;
  }
  // The captured pointer keeps this object alive until the drain has run.
  queue_.async([self = shared_from_this()] { self->drain(); });
}

void SerialDelivery::drain() {
  while (true) {
    dispatch::Task task;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (tasks_.empty()) {
        running_ = false;
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();  // tasks run handlers through runHandler and do not throw
  }
}

void EventDispatch::setHandler(EventHandler handler) {
  handler_ = handler ? std::make_shared<const EventHandler>(std::move(handler)) : nullptr;
}

void EventDispatch::post(Event event) const {
  if (!handler_) return;
  post_([h = handler_, event = std::move(event)] { runHandler(*h, event); });
}

}  // namespace platform::xpc::detail
