#pragma once

// Keeps the agents of one table running: starts each once, restarts one that crashed a few times
// with a growing pause, and from then on at most once in a while for as long as the supervision
// lasts, so a session never loses an agent for good and a broken agent can never turn into a
// storm of restarts or of log lines. Only an agent that ends with status 0, or one that ends after
// the supervision stopped, stays down: an agent ended by a signal someone else sent (the
// out-of-memory killer's SIGKILL, a stray SIGTERM) is lost and comes back.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/loginwindow/agent_table.h"

namespace platform::loginwindow {

// Starts one agent's process; the process id, or nullopt (with an error line) when it could not
// be started at all.
class AgentStarter {
 public:
  virtual ~AgentStarter() = default;
  virtual std::optional<pid_t> start(const AgentSpec& agent) = 0;
};

// Who an agent runs as, and the environment it gets.
struct AgentIdentity {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
  std::string home;
  std::string shell;
};

// Starts agents as `identity`: its uid, gid and groups, in its home (else "/"), with standard
// input on the null device, standard output and error as this process has them only when the
// agent runs as this process's user (on the null device for anyone else) and no other descriptor,
// default signal handling, and only HOME, USER, LOGNAME, SHELL, PATH and the system's own
// variables (system root, run directory, tool directory, display and its cookie file) in the
// environment.
class ProcessAgentStarter final : public AgentStarter {
 public:
  explicit ProcessAgentStarter(AgentIdentity identity);
  std::optional<pid_t> start(const AgentSpec& agent) override;

 private:
  AgentIdentity identity_;
  std::vector<std::string> environment_;
};

class AgentSupervisor {
 public:
  using TimePoint = Clock::TimePoint;

  // The pause before each of the first restarts.
  static constexpr std::chrono::seconds kBackoff[] = {
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
  // Once those are used up, an agent that keeps ending starts at most once in this long, with one
  // log line each time.
  static constexpr std::chrono::seconds kThrottle{10};
  // A run at least this long starts the count of restarts afresh.
  static constexpr std::chrono::seconds kStableRun{60};

  AgentSupervisor(Clock& clock, AgentStarter& starter);

  void start(std::vector<AgentSpec> agents);
  // The process `pid` ended with wait status `status`; false when it is none of the agents.
  bool exited(pid_t pid, int status);
  // Starts the agents whose pause is over.
  void restartDue();
  // When the next restart is due; none when none waits.
  std::optional<TimePoint> nextRestart() const;
  // Ends the supervision: no restarts from now on. The running agents' ids, to be signalled.
  std::vector<pid_t> stop();

  std::vector<pid_t> running() const;
  // No agent runs and none waits for a restart.
  bool idle() const;

 private:
  struct Agent {
    AgentSpec spec;
    std::optional<pid_t> pid;
    std::optional<TimePoint> restartAt;
    TimePoint startedAt;
    size_t restarts = 0;
  };
  void launch(Agent& agent, bool quietly = false);

  Clock& clock_;
  AgentStarter& starter_;
  std::vector<Agent> agents_;
  bool stopped_ = false;
};

// A wait status as a short text: "exit status N" or "signal N".
std::string describeWaitStatus(int status);

}  // namespace platform::loginwindow
