// Keeping agents up: restarts of a crashing agent on the manual clock, and the real start of an
// agent as a person.

#include "platform/loginwindow/agent_supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/log/log.h"
#include "testing/support/temp_root.h"

namespace platform::loginwindow {
namespace {

using namespace std::chrono_literals;

// Replaces real processes by numbers. An attempt is recorded with its label and time even when it
// fails, but only a success takes an id, so the id given out last is nextPid - 1.
class FakeStarter final : public AgentStarter {
 public:
  std::optional<pid_t> start(const AgentSpec& agent) override {
    starts.emplace_back(agent.label, clock.now());
    if (failing) return std::nullopt;
    return nextPid++;
  }
  explicit FakeStarter(Clock& c) : clock(c) {}
  Clock& clock;
  std::vector<std::pair<std::string, Clock::TimePoint>> starts;
  pid_t nextPid = 1000;
  bool failing = false;
};

// Puts the supervisor, its starter and the test on one manual clock, so that pauses of seconds
// pass at once and start times compare exactly.
class AgentSupervisorTest : public ::testing::Test {
 protected:
  // Lets the clock run to the next restart (if any) and starts what is due.
  bool runToNextRestart() {
    auto next = supervisor.nextRestart();
    if (!next) return false;
    clock.set(*next);
    supervisor.restartDue();
    return true;
  }
  // Declared before the starter and the supervisor, which keep references to it.
  ManualClock clock;
  FakeStarter starter{clock};
  AgentSupervisor supervisor{clock, starter};
  log::Capture log;
};

int crashed() { return SIGSEGV; }  // a wait status: ended by SIGSEGV
// An exit code sits in the second byte of a wait status, a signal number in the low bits:
// exitedWith(1) is 256.
int exitedWith(int code) { return code << 8; }

// The pauses of 1, 2 and 4 s put the restarts at 1, 3 and 7 s. From the fourth crash on kBackoff
// is used up, and as each run lasts 0 s, the next start falls a full kThrottle after the last: 17,
// 27 and so on to 97 s.
TEST_F(AgentSupervisorTest, ACrashingAgentComesBackAfterGrowingPausesThenOnceEveryTenSeconds) {
  const auto t0 = clock.now();
  supervisor.start({AgentSpec{"crasher", "/x", {}}, AgentSpec{"steady", "/y", {}}});
  ASSERT_EQ(starter.starts.size(), 2u);
  pid_t crasher = 1000;
  // Each start ends at once; the quick restarts first, then a long crash loop.
  for (int round = 0; round < 12; ++round) {
    // Round 3 is the first crash past the quick restarts; clearing here leaves the crash loop's
    // lines alone in the log.
    if (static_cast<size_t>(round) == std::size(AgentSupervisor::kBackoff)) log.clear();
    ASSERT_TRUE(supervisor.exited(crasher, crashed())) << "round " << round;
    ASSERT_TRUE(runToNextRestart()) << "the agent was left down in round " << round;
    crasher = starter.nextPid - 1;
  }
  std::vector<std::chrono::seconds> times;
  for (const auto& [label, at] : starter.starts) {
    if (label == "crasher")
      times.push_back(std::chrono::duration_cast<std::chrono::seconds>(at - t0));
  }
  EXPECT_EQ(times, (std::vector<std::chrono::seconds>{0s, 1s, 3s, 7s, 17s, 27s, 37s, 47s, 57s, 67s,
                                                      77s, 87s, 97s}));
  // Beyond the quick restarts: one line for each period of the crash loop, and nothing else.
  const auto lines = log.lines();
  // Rounds 3 to 11 log one line each. Their starts are quiet: restarts is at least 4 by then, more
  // than the three pauses, so launch() writes no started line.
  EXPECT_EQ(lines.size(), 9u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, log::Level::Error);
    EXPECT_EQ(line.message,
              "agent crasher ended (signal 11) again; restarting it at most once every 10 s");
  }
  // The order is that of the table, not of the ids, so the restarted crasher still comes first.
  EXPECT_EQ(supervisor.running(), (std::vector<pid_t>{crasher, 1001})) << "both run";
  EXPECT_EQ(supervisor.stop(), (std::vector<pid_t>{crasher, 1001}));
  EXPECT_FALSE(supervisor.nextRestart().has_value()) << "the session is over";
}

// The period runs from the last start, not from the crash. After a run of 2 s, 8 s are left; after
// 10 or 59 s, none, since exited() takes the later of now and startedAt plus 10 s. At 60 s the
// count returns to 0 and the first pause, 1 s, applies again.
TEST_F(AgentSupervisorTest, InTheCrashLoopAStartWaitsOnlyForTheRestOfItsPeriod) {
  struct Case {
    Clock::Duration ran;
    Clock::Duration pause;
  };
  for (const Case& c : {Case{0s, 10s}, Case{2s, 8s}, Case{9500ms, 500ms}, Case{10s, 0s},
                        Case{59s, 0s}, Case{AgentSupervisor::kStableRun, 1s}}) {
    // A new supervisor begins each case with a count of 0. The starter is shared and its ids run
    // on, so they are taken from nextPid rather than written as 1000.
    AgentSupervisor fresh(clock, starter);
    fresh.start({AgentSpec{"agent", "/x", {}}});
    // The quick restarts, used up.
    for (size_t i = 0; i < std::size(AgentSupervisor::kBackoff); ++i) {
      ASSERT_TRUE(fresh.exited(starter.nextPid - 1, crashed()));
      clock.set(*fresh.nextRestart());
      fresh.restartDue();
    }
    clock.advance(c.ran);
    ASSERT_TRUE(fresh.exited(starter.nextPid - 1, crashed()));
    ASSERT_TRUE(fresh.nextRestart().has_value());
    EXPECT_EQ(*fresh.nextRestart() - clock.now(), c.pause)
        << "ran " << std::chrono::duration_cast<std::chrono::milliseconds>(c.ran).count() << " ms";
  }
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct EndCase {
  const char* name;
  int status;
  bool restarted;
};

class AgentEndTest : public AgentSupervisorTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(AgentEndTest, OnlyAFinishedAgentStaysDown) {
  supervisor.start({AgentSpec{"agent", "/x", {}}});
  ASSERT_TRUE(supervisor.exited(1000, GetParam().status));
  // The first call cleared the id, so the second finds no agent that has it.
  EXPECT_FALSE(supervisor.exited(1000, GetParam().status)) << "an id is handled once";
  EXPECT_EQ(supervisor.nextRestart().has_value(), GetParam().restarted);
  // A pending restart keeps the supervisor from being idle although nothing runs.
  EXPECT_EQ(supervisor.idle(), !GetParam().restarted);
  const std::string how = describeWaitStatus(GetParam().status);
  if (GetParam().restarted) {
    EXPECT_TRUE(log.has(log::Level::Error, "agent agent ended (" + how + "); restarting in 1 s"))
        << "a lost agent is an error";
    ASSERT_TRUE(runToNextRestart());
    EXPECT_EQ(supervisor.running(), std::vector<pid_t>{1001});
  } else {
    EXPECT_TRUE(log.has(log::Level::Info, "agent agent ended (" + how + ")"));
  }
}

// Signals from anyone but the supervisor (the out-of-memory killer's SIGKILL among them) lose the
// agent; it comes back.
INSTANTIATE_TEST_SUITE_P(
    Statuses, AgentEndTest,
    ::testing::Values(EndCase{"ExitZero", exitedWith(0), false},
                      EndCase{"ExitOne", exitedWith(1), true}, EndCase{"Terminated", SIGTERM, true},
                      EndCase{"Interrupted", SIGINT, true}, EndCase{"HungUp", SIGHUP, true},
                      EndCase{"Killed", SIGKILL, true}, EndCase{"Aborted", SIGABRT, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The ids must still be recognised after stop(): exited() clears them before it looks at stopped_,
// and that is how idle() becomes true. Without the stop, both statuses would bring the agent back.
TEST_F(AgentSupervisorTest, AgentsEndedByTheSupervisorsStopStayDown) {
  supervisor.start({AgentSpec{"a", "/x", {}}, AgentSpec{"b", "/y", {}}});
  EXPECT_EQ(supervisor.stop(), (std::vector<pid_t>{1000, 1001}));
  ASSERT_TRUE(supervisor.exited(1000, SIGTERM));
  ASSERT_TRUE(supervisor.exited(1001, SIGKILL)) << "one that outlived the grace";
  EXPECT_TRUE(supervisor.idle());
  EXPECT_FALSE(supervisor.nextRestart().has_value());
  EXPECT_EQ(starter.starts.size(), 2u);
}

// Each run lasts exactly kStableRun, which is enough to reset the count, so every pause is 1 s.
// Six restarts and the first start make 7.
TEST_F(AgentSupervisorTest, ALongRunStartsTheCountAfresh) {
  supervisor.start({AgentSpec{"agent", "/x", {}}});
  pid_t pid = 1000;
  for (int round = 0; round < 6; ++round) {
    clock.advance(AgentSupervisor::kStableRun);
    ASSERT_TRUE(supervisor.exited(pid, crashed()));
    ASSERT_TRUE(runToNextRestart()) << "round " << round;
    pid = starter.nextPid - 1;
    EXPECT_EQ(clock.now() - starter.starts.back().second, 0s);
  }
  EXPECT_EQ(starter.starts.size(), 7u);
}

// When stop() comes, one agent waits for its restart and the other runs: the first loses its
// restart time, the second is returned to be signalled.
TEST_F(AgentSupervisorTest, StopEndsRestarts) {
  supervisor.start({AgentSpec{"a", "/x", {}}, AgentSpec{"b", "/y", {}}});
  ASSERT_TRUE(supervisor.exited(1000, crashed()));
  EXPECT_EQ(supervisor.stop(), std::vector<pid_t>{1001});
  EXPECT_FALSE(supervisor.nextRestart().has_value());
  clock.advance(1h);
  supervisor.restartDue();
  ASSERT_TRUE(supervisor.exited(1001, crashed()));
  EXPECT_EQ(starter.starts.size(), 2u);
  EXPECT_TRUE(supervisor.idle());
}

// After a failed first start restarts is still 0, so launch() sets no restart time.
TEST_F(AgentSupervisorTest, AnAgentThatCannotStartStaysDown) {
  starter.failing = true;
  supervisor.start({AgentSpec{"a", "/x", {}}});
  EXPECT_TRUE(supervisor.idle());
  EXPECT_FALSE(supervisor.nextRestart().has_value());
}

// The attempts at 1 and 11 s fail and the one at 21 s succeeds. launch() tries again because the
// crash already raised restarts to 1.
TEST_F(AgentSupervisorTest, ARestartThatCannotStartIsTriedAgainAPeriodLater) {
  supervisor.start({AgentSpec{"a", "/x", {}}});
  ASSERT_TRUE(supervisor.exited(1000, crashed()));
  starter.failing = true;
  ASSERT_TRUE(runToNextRestart());  // the restart at 1 s finds no way to start
  ASSERT_EQ(supervisor.nextRestart(), clock.now() + AgentSupervisor::kThrottle);
  ASSERT_TRUE(runToNextRestart());
  starter.failing = false;
  ASSERT_TRUE(runToNextRestart());
  // Failed attempts count here too: 0, 1, 11 and 21 s. From the second to the last it is 20 s.
  ASSERT_EQ(starter.starts.size(), 4u);
  EXPECT_EQ(starter.starts.back().second - starter.starts[1].second,
            2 * AgentSupervisor::kThrottle);
  EXPECT_FALSE(supervisor.idle());
  EXPECT_FALSE(supervisor.nextRestart().has_value());
}

// The real start, as a person, of the test agent.
class ProcessAgentStarterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "starting as another uid needs root";
    // Only the system's own variables pass; clear the display ones the test run may carry.
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XAUTHORITY", "ZIRUVOD_TOOL_DIR"}) {
      if (const char* value = getenv(name)) saved.emplace_back(name, value);
      unsetenv(name);
    }
    home = root.path("/Users/alice");
    std::filesystem::create_directories(home);
    // The agent runs as uid 501 and must be able to create its report in this directory.
    ASSERT_EQ(chown(home.c_str(), 501, 20), 0);
    report = home + "/report";
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
    // The id stays -1 when no agent was started, and kill() with -1 would signal every process
    // this one may signal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // The report's lines, once the agent has written it.
  std::multimap<std::string, std::string> awaitReport() {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    std::multimap<std::string, std::string> lines;
    std::ifstream in(report);
    std::string line;
    while (std::getline(in, line)) {
      // Split at the first sign only: env=HOME=/x gives the key env and the value HOME=/x.
      size_t eq = line.find('=');
      lines.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return lines;
  }
  testing_support::TempRoot root;
  std::string home;
  std::string report;
  pid_t pid = -1;
  std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(ProcessAgentStarterTest, RunsAsThePersonWithACleanStart) {
  // Not among the names ProcessAgentStarter passes on, so the agent's environment below must lack
  // it.
  setenv("ZIRUVOD_TEST_SECRET", "not for agents", 1);
  // The display the login window shows on, and the cookie file it admits its holders with.
  setenv("DISPLAY", ":7", 1);
  setenv("XAUTHORITY", "/run/day/display-cookie", 1);
  int stray = open("/dev/null", O_RDONLY);  // inherited by default; must not reach the agent
  ASSERT_GE(stray, 3);
  // Root's standard output and error are its log file while the agent starts.
  const std::string rootLog = root.path("/root.log");
  int log = open(rootLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  // Text still buffered for the old output would otherwise end up in the log file.
  fflush(stdout);
  fflush(stderr);
  int savedOut = fcntl(1, F_DUPFD_CLOEXEC, 3), savedErr = fcntl(2, F_DUPFD_CLOEXEC, 3);
  // dup2 leaves descriptors 1 and 2 without the close-on-exec flag, so the agent would inherit the
  // log file if the spawn did not replace them.
  dup2(log, 1);
  dup2(log, 2);
  // The constructor reads the environment, so the variables must be set before it; unsetting them
  // later does not affect this starter.
  ProcessAgentStarter starter(AgentIdentity{"alice", 501, 20, {20, 80}, home, "/bin/zsh"});
  auto started = starter.start(AgentSpec{"probe", TEST_AGENT_PATH, {report}});
  // Restored before the result is checked, so that a failure is printed to the test's own output.
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  close(log);
  close(stray);
  unsetenv("ZIRUVOD_TEST_SECRET");
  unsetenv("DISPLAY");
  unsetenv("XAUTHORITY");
  ASSERT_TRUE(started.has_value());
  // Kept for TearDown, which ends the agent even when a check below fails.
  pid = *started;
  auto lines = awaitReport();
  auto one = [&](const std::string& key) {
    auto it = lines.find(key);
    return it == lines.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(one("pid"), std::to_string(pid));
  EXPECT_EQ(one("uid"), "501");
  EXPECT_EQ(one("gid"), "20");
  EXPECT_EQ(one("groups"), "20,80");
  EXPECT_EQ(one("fds"), "0,1,2");
  for (int fd : {0, 1, 2}) {
    std::error_code error;
    // With an error code given, a link that cannot be read yields an empty path and fails the
    // comparison instead of throwing.
    EXPECT_EQ(std::filesystem::read_symlink(
                  "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error),
              "/dev/null")
        << "descriptor " << fd << " of the agent";
  }
  EXPECT_EQ(one("cwd"), home);
  std::vector<std::string> env;
  for (auto [it, end] = lines.equal_range("env"); it != end; ++it) env.push_back(it->second);
  // The expected list is alphabetical, unlike the order in which the starter builds it;
  // equal_range keeps the order of the report's lines.
  EXPECT_EQ(env,
            (std::vector<std::string>{
                "DISPLAY=:7", "HOME=" + home, "LOGNAME=alice", "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                "SHELL=/bin/zsh", "USER=alice", "XAUTHORITY=/run/day/display-cookie",
                "ZIRUVOD_ROOT=" + root.root(), "ZIRUVOD_RUN_DIR=" + root.runDir()}));
  EXPECT_EQ(one("sid"), std::to_string(getsid(0))) << "an agent stays in its session";
}

// The failed start is seen by the caller as no id and one error line that carries the label and
// the system's reason.
TEST_F(ProcessAgentStarterTest, AProgramThatCannotRunIsReported) {
  log::Capture log;
  ProcessAgentStarter starter(AgentIdentity{"alice", 501, 20, {20}, home, "/bin/sh"});
  EXPECT_EQ(starter.start(AgentSpec{"gone", root.path("/nothing"), {}}), std::nullopt);
  EXPECT_TRUE(log.contains("agent gone cannot be started: No such file or directory"));
}

}  // namespace
}  // namespace platform::loginwindow
