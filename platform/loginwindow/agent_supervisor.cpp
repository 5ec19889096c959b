#include "platform/loginwindow/agent_supervisor.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/spawn.h"
#include "platform/log/log.h"

namespace platform::loginwindow {
namespace {

const log::Logger& logger() {
  static const log::Logger instance("loginwindow");
  return instance;
}

// The system's own variables an agent needs to find the same system and display (and the cookie
// file a display that admits only its holders asks for).
constexpr const char* kPassedThrough[] = {"ZIRUVOD_ROOT", "ZIRUVOD_RUN_DIR", "ZIRUVOD_TOOL_DIR",
                                          "DISPLAY",      "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                                          "XAUTHORITY"};

// Only an agent that finished its work ends with status 0. A signal from anyone but the
// supervisor is a loss, not a request: the out-of-memory killer sends SIGKILL.
bool finished(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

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
  ProcessSpec spec;
  spec.program = agent.program;
  spec.arguments = {agent.program};
  spec.arguments.insert(spec.arguments.end(), agent.arguments.begin(), agent.arguments.end());
  spec.environment = environment_;
  // Nothing it reads comes from here. A person's agent gets no descriptor of root's either (a log
  // file it could write to through our standard output or error would take forged lines):
  // spawnProcess puts the null device at every standard descriptor of a child of another user.
  spec.descriptors = {{0, ChildDescriptor::kNullDevice}};
  spec.credentials = ChildCredentials{identity_.uid, identity_.gid, identity_.groups};
  spec.directories = {identity_.home.empty() ? "/" : identity_.home, "/"};
  spec.defaultSignals = allSignals();
  SpawnResult started = spawnProcess(spec);
  if (!started.started()) {
    logger().error("agent %{public}s cannot be started: %{public}s",
                   {agent.label, std::strerror(started.error)});
    return std::nullopt;
  }
  return started.pid;
}

AgentSupervisor::AgentSupervisor(Clock& clock, AgentStarter& starter)
    : clock_(clock), starter_(starter) {}

void AgentSupervisor::start(std::vector<AgentSpec> agents) {
  for (auto& spec : agents) {
    agents_.push_back(Agent{std::move(spec), std::nullopt, std::nullopt, clock_.now(), 0});
    launch(agents_.back());
  }
}

void AgentSupervisor::launch(Agent& agent, bool quietly) {
  agent.restartAt.reset();
  agent.startedAt = clock_.now();
  agent.pid = starter_.start(agent.spec);
  // An agent that ran before and cannot start again now (no process left for this user, say) is
  // tried again a period later; one that never started is left to its starter's error line.
  if (!agent.pid && agent.restarts > 0) agent.restartAt = agent.startedAt + kThrottle;
  if (agent.pid && !quietly) logger().info("agent %{public}s started", {agent.spec.label});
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
      // As a service manager's keep-alive does: the session keeps its agent, and a crash loop
      // costs one start and this one line per period.
      ++agent.restarts;
      agent.restartAt = std::max(clock_.now(), agent.startedAt + kThrottle);
      logger().error(
          "agent %{public}s ended (%{public}s) again; restarting it at most once every "
          "%d s",
          {agent.spec.label, describeWaitStatus(status), static_cast<int64_t>(kThrottle.count())});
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
    if (agent.restartAt && *agent.restartAt <= clock_.now()) {
      launch(agent, agent.restarts > std::size(kBackoff));
    }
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
