/*
 * Passes the panel's commands to the request queue and its timers to the main thread, wrapping
 * reply and timer callbacks so that they check the shared `open_` flag first. The callbacks hold
 * that flag by shared_ptr, so they may outlive this object. shut() turns it false for good.
 */
#include "plugin/screens/approval_requests.h"

#include <chrono>

namespace varovuruz {

ApprovalRequests::ApprovalRequests(RequestQueue& queue, platform::ui::MainThread& main)
    : queue_(queue), main_(main) {}

ApprovalRequests::~ApprovalRequests() { shut(); }

void ApprovalRequests::shut() { *open_ = false; }

double ApprovalRequests::now() const {
  return std::chrono::duration<double>(main_.clock().now().time_since_epoch()).count();
}

void ApprovalRequests::send(const std::string& cmd, Reply args, Done done,
                            RequestQueue::Undo undo) {
  queue_.request(
      cmd, std::move(args),
      [open = open_, done = std::move(done)](const Reply& reply) {
        if (done && *open) done(reply);
      },
      std::move(undo));
}

void ApprovalRequests::poll(const std::string& cmd, const std::string& id, Done done) {
  polling_ = true;
  send(cmd, {{"id", id}}, [this, done = std::move(done)](const Reply& reply) {
    // Cleared before `done` runs, so `done` can send the next poll without losing its mark.
    polling_ = false;
    done(reply);
  });
}

void ApprovalRequests::sendCancel(const std::string& cmd, const std::string& id) {
  queue_.notify(cmd, {{"id", id}});
}

ApprovalRequests::TimerId ApprovalRequests::everySecond(std::function<void()> action) {
  return main_.repeat(std::chrono::seconds(1), whileOpen(std::move(action)));
}

void ApprovalRequests::cancelTimer(TimerId& id) {
  // 0 means no timer, so cancelling twice is harmless.
  if (id != 0) main_.cancel(id);
  id = 0;
}

std::function<void()> ApprovalRequests::whileOpen(std::function<void()> action) const {
  return [open = open_, action = std::move(action)] {
    if (*open) action();
  };
}

}  // namespace varovuruz
