/*
 * Runs a read's messages on the reading thread when the queue's turn is free, and otherwise posts
 * them.
 */
#include "platform/xpc/inbound.h"

namespace platform::xpc::detail {

void ReadBatch::add(dispatch::Task task, const std::optional<dispatch::SerialQueue::Handle>& queue,
                    const EventDispatch& events) {
  if (queue && !turn_ && tasks_.empty()) {
    if (auto turn = queue->take()) turn_.emplace(std::move(*turn));
  }
  if (turn_) {
    tasks_.push_back(std::move(task));
  } else {
    events.postTask(std::move(task));
  }
}

void ReadBatch::runTaken() {
  if (!turn_) return;
  for (auto& task : tasks_) turn_->run(std::move(task));
  // The emptied tasks stay in tasks_, so a later add posts.
  turn_.reset();
}

}  // namespace platform::xpc::detail
