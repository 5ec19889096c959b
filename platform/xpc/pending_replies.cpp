/*
 * Ties each reply to the request that is owed it. An entry leaves the map under the lock and is
 * completed only after the lock is released, so whichever of complete(), forget() and failAll()
 * removes it first settles what becomes of it.
 */
#include "platform/xpc/pending_replies.h"

#include "platform/xpc/event_delivery.h"

namespace platform::xpc::detail {

void PendingReply::complete(Event event) && {
  if (slot) {
    std::lock_guard<std::mutex> guard(slot->mutex);
    slot->result = std::move(event);
    slot->cv.notify_all();
    return;
  }
  // Handler and event move into the task because this object may be gone before the queue runs it.
  queue->async([h = std::move(handler), event = std::move(event)] { runHandler(h, event); });
}

uint64_t PendingReplies::nextId() {
  std::lock_guard<std::mutex> guard(mutex_);
  return nextId_++;
}

void PendingReplies::add(uint64_t id, PendingReply reply) {
  std::lock_guard<std::mutex> guard(mutex_);
  owed_.emplace(id, std::move(reply));
}

bool PendingReplies::complete(uint64_t id, Event event) {
  PendingReply reply;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = owed_.find(id);
    if (it == owed_.end()) return false;
    reply = std::move(it->second);
    owed_.erase(it);
  }
  std::move(reply).complete(std::move(event));
  return true;
}

bool PendingReplies::forget(uint64_t id) {
  std::lock_guard<std::mutex> guard(mutex_);
  return owed_.erase(id) == 1;
}

void PendingReplies::failAll(const Error& error) {
  std::map<uint64_t, PendingReply> all;
  {
    // Swapping the map out lets every completion run unlocked; a reply added after the swap stays
    // owed.
    std::lock_guard<std::mutex> guard(mutex_);
    all.swap(owed_);
  }
  for (auto& [id, reply] : all) std::move(reply).complete(error);
}

}  // namespace platform::xpc::detail
