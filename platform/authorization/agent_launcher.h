#pragma once

// How authd runs the agent host: one host process per evaluation that needs one, started with a
// private socket pair as its only channel, as the agent account at the login window and as root
// for prompts. One interactive evaluation runs at a time; the others wait their turn, and give it
// up when their client goes away.

#include <sys/types.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/authorization/engine.h"
#include "platform/directory/directory_node.h"

namespace platform::authorization {

// Turns interactive evaluations into a queue, first come first served.
class InteractiveSlot {
 public:
  // Waits for the slot. False when `watchFd` (a client connection; -1 for none) shows its peer
  // gone or talking out of turn first.
  bool acquire(int watchFd);
  void release();
  // How many evaluations wait for the slot.
  size_t waiting();

 private:
  std::mutex mutex_;
  bool busy_ = false;
  std::deque<int> waiters_;  // an eventfd per waiter, woken when the slot is handed over
};

// One scripted answer for the host's own prompts (the credentials prompt and the stock login).
struct ScriptedAnswer {
  bool ok = false;  // press OK with `user` and `password`; else Cancel
  std::string user;
  std::string password;
};

// Answers armed by root when authd starts, taken in order; once used up, prompts wait for a
// person as they always do.
class Responder {
 public:
  explicit Responder(std::vector<ScriptedAnswer> answers);
  // Reads {"answers": [{"action": "ok"|"cancel", "user": "…", "password": "…"}, …]} from a file
  // that only root can have written or can read: owned by root, mode without any group or other
  // bits, not a link. Null with `error` set otherwise.
  static std::shared_ptr<Responder> load(const std::string& path, std::string* error);
  std::optional<ScriptedAnswer> next();

 private:
  std::mutex mutex_;
  std::deque<ScriptedAnswer> answers_;
};

// The UI script armed by root when authd starts (see ui_script.h): each host started takes the
// next part; once they are used up, hosts run none.
class UiScript {
 public:
  explicit UiScript(std::vector<std::string> parts);
  // Reads a script from a file that passes the same checks as the responder's; every part must
  // parse. Null with `error` set otherwise.
  static std::shared_ptr<UiScript> load(const std::string& path, std::string* error);
  std::optional<std::string> next();

 private:
  std::mutex mutex_;
  std::deque<std::string> parts_;
};

class ProcessAgentLauncher final : public AgentLauncher {
 public:
  // `hostPath` is the agent host program; `responder` and `uiScript` may be null.
  ProcessAgentLauncher(std::string hostPath, const directory::DirectoryNode& directory,
                       std::shared_ptr<Responder> responder,
                       std::shared_ptr<UiScript> uiScript = nullptr);
  // Kills the hosts still leaving, and reaps them.
  ~ProcessAgentLauncher() override;

  std::unique_ptr<AgentSession> start(const AgentRequest& request, bool& aborted) override;
  // Takes a host that was told to end: it is reaped once it has left (or killed after a grace)
  // and the interactive slot is handed on then.
  void retire(pid_t pid, int fd, int pidFd);

  InteractiveSlot& slot() { return slot_; }
  const std::string& hostPath() const { return hostPath_; }
  Responder* responder() const { return responder_.get(); }
  UiScript* uiScript() const { return uiScript_.get(); }

 private:
  std::string hostPath_;
  const directory::DirectoryNode& directory_;
  std::shared_ptr<Responder> responder_;
  std::shared_ptr<UiScript> uiScript_;
  InteractiveSlot slot_;
  struct Retiring {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  int stopFd_ = -1;
  std::mutex retiringMutex_;
  std::vector<Retiring> retiring_;
};

}  // namespace platform::authorization
