#include "platform/loginwindow/session_launcher.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/spawn.h"
#include "platform/log/log.h"
#include "platform/loginwindow/session.h"

namespace platform::loginwindow {
namespace {

const log::Logger& logger() {
  static const log::Logger instance("loginwindow");
  return instance;
}

}  // namespace

SessionLauncher::SessionLauncher(std::string sessionProgram)
    : program_(std::move(sessionProgram)) {}

SessionLauncher::~SessionLauncher() {
  std::map<pid_t, std::thread> watchers;
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [uid, pid] : sessions_) ::kill(pid, SIGTERM);
    if (agents_) ::kill(*agents_, SIGTERM);
    watchers.swap(watchers_);
    finished.swap(finished_);
  }
  for (auto& [pid, thread] : watchers) thread.join();
  for (auto& thread : finished) thread.join();
}

std::optional<pid_t> SessionLauncher::spawn(const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = program_;
  spec.arguments = {program_};
  spec.arguments.insert(spec.arguments.end(), args.begin(), args.end());
  // The session program leads a session of its own: its id is the session's.
  spec.newSession = true;
  // It is root's own program and keeps the login window's standard descriptors for its log lines;
  // it hands none of them to the agents it starts as the person.
  SpawnResult started = spawnProcess(spec);
  if (!started.started()) {
    logger().error("cannot start %{public}s: %{public}s", {program_, std::strerror(started.error)});
    return std::nullopt;
  }
  return started.pid;
}

void SessionLauncher::watch(pid_t pid, std::optional<uint32_t> uid) {
  watchers_.emplace(
      pid, std::thread([this, pid, uid] {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
        // The files go while the ended leader still holds its id.
        if (uid) removeSessionFiles(pid, *uid);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(mutex_);
        if (uid) {
          auto it = sessions_.find(*uid);
          if (it != sessions_.end() && it->second == pid) sessions_.erase(it);
          logger().notice("the session of uid %u is over", {*uid});
        } else if (agents_ == pid) {
          agents_.reset();
        }
        auto self = watchers_.find(pid);
        if (self != watchers_.end()) {
          finished_.push_back(std::move(self->second));
          watchers_.erase(self);
        }
        changed_.notify_all();
      }));
}

bool SessionLauncher::startSession(const std::string& name, uint32_t uid) {
  std::lock_guard lock(mutex_);
  // Watchers that are done have left their lock already.
  for (auto& thread : finished_) thread.join();
  finished_.clear();
  if (sessions_.count(uid) != 0) {
    // A person coming back to the session they left (after a lock, a switch): the normal case.
    logger().notice("uid %u signed in again while its session runs; no second session is started",
                    {uid});
    return false;
  }
  auto pid = spawn({"session", name});
  if (!pid) return false;
  sessions_[uid] = *pid;
  watch(*pid, uid);
  return true;
}

std::optional<pid_t> SessionLauncher::session(uint32_t uid) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(uid);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

bool SessionLauncher::awaitSessionEnd(uint32_t uid, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return sessions_.count(uid) == 0; });
}

void SessionLauncher::showLoginWindowAgents(bool on) {
  std::lock_guard lock(mutex_);
  if (on && !agents_) {
    agents_ = spawn({"loginwindow"});
    if (agents_) watch(*agents_, std::nullopt);
  } else if (!on && agents_) {
    // Its watcher reaps it; a later start does not wait for that.
    ::kill(*agents_, SIGTERM);
    agents_.reset();
  }
}

std::optional<pid_t> SessionLauncher::loginWindowAgents() {
  std::lock_guard lock(mutex_);
  return agents_;
}

}  // namespace platform::loginwindow
