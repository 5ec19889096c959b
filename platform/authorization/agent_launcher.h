#pragma once

// How authd runs the agent host: one host process per evaluation that needs one, started with a
// private socket pair as its only channel, as the agent account at the login window and as root
// for prompts. Interactive evaluations take turns per caller (see InteractiveSlot) and give up
// their turn when their client goes away; a prompt nobody answers ends after kPromptLimit.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <compare>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/authorization/engine.h"
#include "platform/base/clock.h"
#include "platform/directory/directory_node.h"

namespace platform::authorization {

// How long a prompt may stay open without an answer. The login window's sign-in has no limit: it
// waits for whoever comes to the console.
inline constexpr std::chrono::seconds kPromptLimit{300};

// Turns interactive evaluations into queues, one per caller: the login window's sign-in has a lane
// of its own and every other caller one per uid it asks for (ClientInfo::uid: a user's `sudo`
// waits in the user's lane, not root's). A lane runs one evaluation at a time, first come
// first served, and lets one more wait: no caller's prompt waits behind another caller's, and
// nobody can line up prompts.
class InteractiveSlot {
 public:
  struct Lane {
    bool loginWindow = false;
    uid_t uid = 0;
    auto operator<=>(const Lane&) const = default;
  };
  enum class Turn { Taken, ClientGone, Busy };

  // Waits for the lane's turn: ClientGone when `watchFd` (a client connection; -1 for none) shows
  // its peer gone or talking out of turn first; Busy at once when another already waits.
  Turn acquire(const Lane& lane, int watchFd);
  void release(const Lane& lane);
  // How many evaluations wait in the lane.
  size_t waiting(const Lane& lane);

 private:
  struct Queue {
    bool busy = false;
    std::deque<int> waiters;  // an eventfd per waiter, woken when the turn is handed over
  };
  std::mutex mutex_;
  std::map<Lane, Queue> lanes_;  // only lanes in use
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
  // `hostPath` is the agent host program; `responder` and `uiScript` may be null; `clock` times
  // the prompts.
  ProcessAgentLauncher(std::string hostPath, const directory::DirectoryNode& directory,
                       std::shared_ptr<Responder> responder,
                       std::shared_ptr<UiScript> uiScript = nullptr, Clock& clock = Clock::real());
  // Kills the hosts still leaving, and reaps them.
  ~ProcessAgentLauncher() override;

  std::unique_ptr<AgentSession> start(const AgentRequest& request, StartRefusal& refusal) override;
  // Takes a host that was told to end: it is reaped once it has left (or killed after a grace)
  // and its lane's turn is handed on then.
  void retire(pid_t pid, int fd, int pidFd, const InteractiveSlot::Lane& lane);

  InteractiveSlot& slot() { return slot_; }
  Clock& clock() const { return clock_; }
  const std::string& hostPath() const { return hostPath_; }
  Responder* responder() const { return responder_.get(); }
  UiScript* uiScript() const { return uiScript_.get(); }

 private:
  std::string hostPath_;
  const directory::DirectoryNode& directory_;
  std::shared_ptr<Responder> responder_;
  std::shared_ptr<UiScript> uiScript_;
  Clock& clock_;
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
