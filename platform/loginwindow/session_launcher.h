#pragma once

// The login window's side of the sessions: it starts the session program for each person it
// signs in (one session per person), and the login-window agents while the stock login shows,
// and it clears a session's files when the session program ends, before reaping it, so that the
// session id cannot pass to another process while its files still name it.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::loginwindow {

class SessionLauncher {
 public:
  // `sessionProgram` is the path of loginwindow-session.
  explicit SessionLauncher(std::string sessionProgram);
  // Ends the login-window agents and every session this launcher started, and waits for them.
  ~SessionLauncher();
  SessionLauncher(const SessionLauncher&) = delete;
  SessionLauncher& operator=(const SessionLauncher&) = delete;

  // Starts the graphical session of `name` (uid `uid`). False with an error line when it cannot,
  // or when that person's session already runs (the person is back in it then).
  bool startSession(const std::string& name, uint32_t uid);
  // The session leader of `uid`'s running session.
  std::optional<pid_t> session(uint32_t uid);
  // Waits (at most `limit`) until `uid` has no session; for callers that end one.
  bool awaitSessionEnd(uint32_t uid, std::chrono::milliseconds limit);

  // Runs the login-window agents (on) or ends them (off).
  void showLoginWindowAgents(bool on);
  std::optional<pid_t> loginWindowAgents();

 private:
  std::optional<pid_t> spawn(const std::vector<std::string>& args);
  void watch(pid_t pid, std::optional<uint32_t> uid);

  std::string program_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint32_t, pid_t> sessions_;
  std::optional<pid_t> agents_;
  std::map<pid_t, std::thread> watchers_;
  std::vector<std::thread> finished_;
};

}  // namespace platform::loginwindow
