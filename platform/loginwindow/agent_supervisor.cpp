#include "platform/loginwindow/agent_supervisor.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/log/log.h"

namespace platform::loginwindow {
namespace {

const log::Logger& logger() {
  static const log::Logger instance("loginwindow");
  return instance;
}

// The system's own variables an agent needs to find the same system and display.
constexpr const char* kPassedThrough[] = {"ZIRUVOD_ROOT", "ZIRUVOD_RUN_DIR", "ZIRUVOD_TOOL_DIR",
                                          "DISPLAY",      "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};

// Only an agent that finished its work ends with status 0. A signal from anyone but the
// supervisor is a loss, not a request: the out-of-memory killer sends SIGKILL.
bool finished(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

[[noreturn]] void failChild(int reportFd) {
  int error = errno;
  ssize_t ignored = ::write(reportFd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

}  // namespace

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

ProcessAgentStarter::ProcessAgentStarter(AgentIdentity identity) : identity_(std::move(identity)) {
  environment_ = {"HOME=" + (identity_.home.empty() ? std::string("/") : identity_.home),
                  "USER=" + identity_.name, "LOGNAME=" + identity_.name,
                  "SHELL=" + (identity_.shell.empty() ? std::string("/bin/sh") : identity_.shell),
                  "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  for (const char* name : kPassedThrough) {
    if (const char* value = secure_getenv(name))
      environment_.push_back(std::string(name) + "=" + value);
  }
}

std::optional<pid_t> ProcessAgentStarter::start(const AgentSpec& agent) {
  // Everything the child needs is made before the fork.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(agent.program.c_str()));
  for (const auto& argument : agent.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : environment_) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const char* home = identity_.home.empty() ? "/" : identity_.home.c_str();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    logger().error("agent %{public}s cannot be started: %{public}s",
                   {agent.label, std::strerror(errno)});
    return std::nullopt;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int signal = 1; signal < NSIG; ++signal) ::signal(signal, SIG_DFL);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 0) < 0) failChild(report[1]);
    // Nothing beyond the standard three reaches the agent.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) failChild(report[1]);
    if (::setgroups(identity_.groups.size(), identity_.groups.data()) != 0 ||
        ::setresgid(identity_.gid, identity_.gid, identity_.gid) != 0 ||
        ::setresuid(identity_.uid, identity_.uid, identity_.uid) != 0) {
      failChild(report[1]);
    }
    if (::chdir(home) != 0 && ::chdir("/") != 0) failChild(report[1]);
    ::execve(argv[0], argv.data(), envp.data());
    failChild(report[1]);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    logger().error("agent %{public}s cannot be started: %{public}s",
                   {agent.label, std::strerror(errno)});
    return std::nullopt;
  }
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    logger().error("agent %{public}s cannot be started: %{public}s",
                   {agent.label, std::strerror(error)});
    return std::nullopt;
  }
  return pid;
}

AgentSupervisor::AgentSupervisor(Clock& clock, AgentStarter& starter)
    : clock_(clock), starter_(starter) {}

void AgentSupervisor::start(std::vector<AgentSpec> agents) {
  for (auto& spec : agents) {
    agents_.push_back(Agent{std::move(spec), std::nullopt, std::nullopt, clock_.now(), 0});
    launch(agents_.back());
  }
}

void AgentSupervisor::launch(Agent& agent) {
  agent.restartAt.reset();
  agent.startedAt = clock_.now();
  agent.pid = starter_.start(agent.spec);
  if (agent.pid) logger().info("agent %{public}s started", {agent.spec.label});
}

bool AgentSupervisor::exited(pid_t pid, int status) {
  for (Agent& agent : agents_) {
    if (agent.pid != pid) continue;
    agent.pid.reset();
    if (stopped_) return true;
    if (finished(status)) {
      logger().info("agent %{public}s ended (%{public}s)",
                    {agent.spec.label, describeWaitStatus(status)});
      return true;
    }
    if (clock_.now() - agent.startedAt >= kStableRun) agent.restarts = 0;
    if (agent.restarts >= std::size(kBackoff)) {
      logger().error(
          "agent %{public}s ended (%{public}s) after %d restarts; it stays down",
          {agent.spec.label, describeWaitStatus(status), static_cast<int64_t>(agent.restarts)});
      return true;
    }
    auto pause = kBackoff[agent.restarts++];
    agent.restartAt = clock_.now() + pause;
    logger().error(
        "agent %{public}s ended (%{public}s); restarting in %d s",
        {agent.spec.label, describeWaitStatus(status), static_cast<int64_t>(pause.count())});
    return true;
  }
  return false;
}

void AgentSupervisor::restartDue() {
  if (stopped_) return;
  for (Agent& agent : agents_) {
    if (agent.restartAt && *agent.restartAt <= clock_.now()) launch(agent);
  }
}

std::optional<AgentSupervisor::TimePoint> AgentSupervisor::nextRestart() const {
  std::optional<TimePoint> next;
  for (const Agent& agent : agents_) {
    if (agent.restartAt && (!next || *agent.restartAt < *next)) next = agent.restartAt;
  }
  return next;
}

std::vector<pid_t> AgentSupervisor::stop() {
  stopped_ = true;
  for (Agent& agent : agents_) agent.restartAt.reset();
  return running();
}

std::vector<pid_t> AgentSupervisor::running() const {
  std::vector<pid_t> pids;
  for (const Agent& agent : agents_) {
    if (agent.pid) pids.push_back(*agent.pid);
  }
  return pids;
}

bool AgentSupervisor::idle() const {
  for (const Agent& agent : agents_) {
    if (agent.pid || agent.restartAt) return false;
  }
  return true;
}

}  // namespace platform::loginwindow
