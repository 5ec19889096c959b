#pragma once

// A window's requests to the daemon. They run one at a time on a thread of the window's own, and
// their replies are handed back to the GUI thread while the window lives. When the window goes
// (close(), or the destructor), the request in flight is let go at once, what waits is dropped,
// and no reply reaches the GUI thread any more: work left over touches neither the window nor what
// the process tears down as it ends, and the window does not wait for the daemon's answer. What
// must still reach the daemon (a cancel, the end of something a late reply started) is sent beside
// the requests, never behind them, and close() gives it kParting at most.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "platform/ui/main_thread.h"
#include "plugin/frame/daemon_client.h"

namespace varovuruz {

class RequestQueue {
 public:
  using Reply = DaemonClient::Reply;
  using Task = std::function<void()>;
  // A message to the daemon: its command and arguments.
  using Message = std::pair<std::string, Reply>;
  // The message that ends what a reply started (a push, a Touch ID prompt); none when it started
  // nothing.
  using Undo = std::function<std::optional<Message>(const Reply&)>;

  // How long a parting message, and a request in flight that may have started something, still
  // have once the window goes.
  static constexpr std::chrono::seconds kParting{2};
  static constexpr double kTimeout = DaemonClient::kTimeout;

  struct State;

  // What a task of the queue uses. It stays usable once the queue has closed: every call then
  // fails at once and nothing more reaches the GUI thread.
  class Handle {
   public:
    // Sends `cmd` and waits for its reply; the failure reply at once when the queue closes.
    Reply call(const std::string& cmd, const Reply& args, double timeout = kTimeout) const;
    // Runs `task` on the GUI thread, unless the queue has closed by then.
    void toMain(Task task) const;
    bool closed() const;

   private:
    friend class RequestQueue;
    explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // `daemon` outlives the queue, and any call of it that ignores its stop (close() leaves such a
  // call running).
  RequestQueue(std::string label, platform::ui::MainThread& main, DaemonChannel& daemon);
  ~RequestQueue();  // closes
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  Handle handle() const { return Handle(state_); }
  // Runs `task` on the queue's thread after what was submitted before; dropped once closed.
  void async(Task task);
  // Sends `cmd` on the queue and hands the reply to `done` on the GUI thread while the queue is
  // open. A request that may start something at the daemon names its `undo`: when its reply
  // started something and the queue closes before `done` has seen it, the queue sends what `undo`
  // gives as a parting message; such a request in flight at the close has kParting to answer.
  void request(const std::string& cmd, Reply args, std::function<void(const Reply&)> done,
               Undo undo = {});
  // Sends `cmd` now, beside the request in flight rather than behind it; the reply is ignored. It
  // reaches the daemon even when the window goes right after: close() waits for it.
  void notify(const std::string& cmd, Reply args);
  // The window goes. Waits kParting at most, for parting messages and a request that may have
  // started something; everything still running after that is let go. Once is enough.
  void close();
  bool closed() const;
  // Tasks, requests and parting messages not yet ended (handled, dropped or sent).
  int inFlight() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace varovuruz
