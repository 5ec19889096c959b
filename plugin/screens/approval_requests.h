#pragma once

// The approval panel's requests to the daemon and its timers. Replies, ticks and controls reach
// the panel only while it is open; the panel's tick waits while a poll is on its way.

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/main_thread.h"
#include "plugin/frame/daemon_client.h"
#include "plugin/frame/request_queue.h"

namespace varovuruz {

class ApprovalRequests {
 public:
  using Reply = DaemonClient::Reply;
  using Done = std::function<void(const Reply&)>;
  using TimerId = platform::ui::MainThread::TimerId;

  ApprovalRequests(RequestQueue& queue, platform::ui::MainThread& main);
  ApprovalRequests(const ApprovalRequests&) = delete;
  ApprovalRequests& operator=(const ApprovalRequests&) = delete;
  ~ApprovalRequests();

  // Sends `cmd` on the queue; `done` runs on the GUI thread while the panel is open. `undo` names
  // what ends the thing the reply started, for when the panel is gone before the reply.
  void send(const std::string& cmd, Reply args, Done done, RequestQueue::Undo undo = {});
  // Sends the poll `cmd` for `id`; polling() holds until its reply is handled.
  void poll(const std::string& cmd, const std::string& id, Done done);
  bool polling() const { return polling_; }
  // A cancel: sent at once, beside whatever request is in flight, and still sent when the panel
  // goes right after.
  void sendCancel(const std::string& cmd, const std::string& id);

  TimerId everySecond(std::function<void()> action);
  void cancelTimer(TimerId& id);
  // `action`, run only while the panel is open.
  std::function<void()> whileOpen(std::function<void()> action) const;
  // Seconds since 1970 on the main thread's clock.
  double now() const;
  // The panel goes: nothing reaches it any more.
  void shut();

 private:
  RequestQueue& queue_;
  platform::ui::MainThread& main_;
  std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
  bool polling_ = false;
};

}  // namespace varovuruz
