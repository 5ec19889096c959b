// A person's session: its files, the sweep of stale ones, and the session program started by the
// launcher with a table holding the test agent.

#include "platform/loginwindow/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/log/log.h"
#include "platform/loginwindow/agent_table.h"
#include "platform/loginwindow/session_launcher.h"
#include "platform/system/audit_session.h"
#include "platform/system/session_state.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/support/temp_root.h"

namespace platform::loginwindow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These are paths inside the system root; root.path() gives the real place on disk. The audit file
// is named after the session, the marker after the person.
std::string auditFile(pid_t sid) { return "/var/run/ziruvod-audit/" + std::to_string(sid); }
std::string markerFile(uint32_t uid) { return "/var/run/ziruvod-desktop/" + std::to_string(uid); }

class SessionFilesTest : public ::testing::Test {
 protected:
  // The writers set owner 0 on what they create, so the tests need root to run.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "session files are root-owned";
  }
  testing_support::TempRoot root;
  log::Capture log;
};

TEST_F(SessionFilesTest, TheAuditFileIsWhatThePamModuleReads) {
  // The file is written for the session this process is in, not for its own pid, because
  // getaudit_addr below answers for the caller's session. The flags 0x10 must come back as the
  // graphical-access bit.
  ASSERT_TRUE(writeAuditSession(getsid(0), 501));
  EXPECT_EQ(root.readFile(auditFile(getsid(0))), "auid=501\nflags=0x10\n");
  auditinfo_addr_t info{};
  ASSERT_EQ(getaudit_addr(&info, sizeof info), 0) << std::strerror(errno);
  EXPECT_EQ(info.ai_auid, 501u);
  EXPECT_EQ(info.ai_flags, static_cast<au_asflgs_t>(AU_SESSION_FLAG_HAS_GRAPHIC_ACCESS));
  struct stat st {};
  ASSERT_EQ(stat(root.path(auditFile(getsid(0))).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(SessionFilesTest, FilesAreNeverWrittenThroughALink) {
  root.writeFile("/etc/target", "untouched", 0644);
  // The directories are made by hand because the links must be in place before the first write.
  fs::create_directories(root.path("/var/run/ziruvod-audit"));
  fs::create_directories(root.path("/var/run/ziruvod-desktop"));
  ASSERT_EQ(symlink(root.path("/etc/target").c_str(), root.path(auditFile(4242)).c_str()), 0);
  ASSERT_EQ(symlink(root.path("/etc/target").c_str(), root.path(markerFile(501)).c_str()), 0);
  ASSERT_TRUE(writeAuditSession(4242, 501));
  // The marker names this test's own process, which is running, so the desktop can count as loaded
  // for 501.
  ASSERT_TRUE(writeDesktopMarker(501, getpid()));
  EXPECT_EQ(root.readFile("/etc/target"), "untouched");
  EXPECT_FALSE(fs::is_symlink(root.path(auditFile(4242))));
  EXPECT_TRUE(system::desktopLoaded(501));
}

TEST_F(SessionFilesTest, RemovalLeavesAnotherSessionsMarker) {
  ASSERT_TRUE(writeAuditSession(4242, 501));
  ASSERT_TRUE(writeDesktopMarker(501, getpid()));
  // Session 4242 owns the audit file, but the marker of 501 names this process. The first call
  // therefore takes the audit file alone, and the second, made with the pid in the marker, takes
  // the marker.
  removeSessionFiles(4242, 501);
  EXPECT_FALSE(fs::exists(root.path(auditFile(4242))));
  EXPECT_TRUE(system::desktopLoaded(501)) << "the marker names another session";
  removeSessionFiles(getpid(), 501);
  EXPECT_FALSE(system::desktopLoaded(501));
}

TEST_F(SessionFilesTest, TheSweepRemovesWhatNoRunningSessionOwns) {
  pid_t gone = fork();
  // The child leaves with _exit so that it runs none of the test program's exit handlers. Once it
  // is reaped below, its id names no process.
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  ASSERT_TRUE(writeAuditSession(getpid(), 501));   // a running leader
  ASSERT_TRUE(writeAuditSession(gone, 502));       // its leader is gone
  ASSERT_TRUE(writeAuditSession(getppid(), 503));  // from an earlier boot
  // The parent still runs, so it is the age of the file that makes it stale: both its times are
  // set to 1000 seconds after the start of 1970.
  timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, root.path(auditFile(getppid())).c_str(), old, 0), 0);
  ASSERT_TRUE(writeDesktopMarker(501, getpid()));
  ASSERT_TRUE(writeDesktopMarker(502, gone));

  // The three are the audit files of the ended child and of the parent, and the marker of 502. The
  // audit file and marker that name this process stay.
  EXPECT_EQ(sweepStaleSessionFiles(), 3u);
  EXPECT_TRUE(fs::exists(root.path(auditFile(getpid()))));
  EXPECT_FALSE(fs::exists(root.path(auditFile(gone))));
  EXPECT_FALSE(fs::exists(root.path(auditFile(getppid()))));
  EXPECT_TRUE(fs::exists(root.path(markerFile(501))));
  EXPECT_FALSE(fs::exists(root.path(markerFile(502))));
  EXPECT_TRUE(log.contains("removed the audit session file " + std::to_string(gone)));
  EXPECT_TRUE(log.contains("removed the desktop marker 502"));
}

TEST_F(SessionFilesTest, AnAdministratorGetsTheAdminGroup) {
  directory::LocalDirectoryNode directory;
  testing_support::addUser(directory, "alice", 501, 20, "pw", true);
  testing_support::addUser(directory, "bob", 502, 20, "pw", false);
  auto alice = personIdentity(directory, "alice");
  auto bob = personIdentity(directory, "bob");
  ASSERT_TRUE(alice && bob);
  // The primary group 20 comes first, and the admin group 80 is added for alice alone. Her home is
  // expected under the test's root, as personIdentity maps it there.
  EXPECT_EQ(alice->groups, (std::vector<gid_t>{20, 80}));
  EXPECT_EQ(bob->groups, (std::vector<gid_t>{20}));
  EXPECT_EQ(alice->uid, 501u);
  EXPECT_EQ(alice->home, root.path("/Users/alice"));
  EXPECT_FALSE(personIdentity(directory, "carol").has_value());
}

// The launcher with the real session program, whose table holds the test agent.
class SessionLauncherTest : public SessionFilesTest {
 protected:
  void SetUp() override {
    SessionFilesTest::SetUp();
    // GTEST_SKIP in the base SetUp returns from that function only, so without this check the
    // setup below would go on without root.
    if (IsSkipped()) return;
    testing_support::addUser(directory, "alice", 501, 20, "pw", false);
    fs::create_directories(root.path("/Users/alice"));
    // The agent runs as alice and writes its report into this directory, so she must own it.
    ASSERT_EQ(chown(root.path("/Users/alice").c_str(), 501, 20), 0);
    // The empty file puts the directories in place; the copy then overwrites it with the real test
    // agent.
    root.writeFile("/usr/libexec/test-agent", "", 0755);
    fs::copy_file(TEST_AGENT_PATH, root.path("/usr/libexec/test-agent"),
                  fs::copy_options::overwrite_existing);
    chmod(root.path("/usr/libexec/test-agent").c_str(), 0755);
    for (const char* dir : {"/usr", "/usr/libexec", "/etc", "/etc/ziruvod"}) {
      fs::create_directories(root.path(dir));
      // The mode is set outright because new directories are subject to the umask, and uid 501
      // must be able to reach the agent program.
      chmod(root.path(dir).c_str(), 0755);
    }
  }
  // Writes one agent entry whose first argument is the report path. Lines in `extra` follow it, so
  // "argument=--exit" and "argument=0" become the second and third arguments.
  void table(std::string_view dir, const std::string& report, const std::string& extra = "") {
    root.writeFile(std::string(dir) + "/probe",
                   "program=/usr/libexec/test-agent\nargument=" + report + "\n" + extra, 0644);
  }
  // Waits for the agent's report and splits each line at its first '=', so "uid=501" is stored as
  // "501" under "uid"; the env lines are left out. If no report comes within 20 seconds the map is
  // empty, and the comparisons fail instead of the test hanging.
  std::map<std::string, std::string> awaitReport(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    std::map<std::string, std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (line.compare(0, eq, "env") != 0) lines[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return lines;
  }
  // Signal 0 only tests whether the id exists. An ended process keeps its id until its parent
  // reaps it, so true here means reaped, not merely ended.
  static bool awaitGone(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return kill(pid, 0) != 0;
  }
  directory::LocalDirectoryNode directory;
};

TEST_F(SessionLauncherTest, ASessionLivesAsLongAsItsProcesses) {
  std::string report = root.path("/Users/alice/report");
  table(kSessionAgentsDir, report);
  SessionLauncher launcher(SESSION_PROGRAM_PATH);
  ASSERT_TRUE(launcher.startSession("alice", 501));
  auto sid = launcher.session(501);
  ASSERT_TRUE(sid.has_value());
  auto lines = awaitReport(report);
  EXPECT_EQ(lines["uid"], "501");
  EXPECT_EQ(lines["sid"], std::to_string(*sid)) << "the agent runs in the new session";
  // The two numbers are the audit uid and the session flags in decimal: 16 is the 0x10 of the
  // audit file.
  EXPECT_EQ(lines["audit"], "501 16") << "its session is a graphical login of alice";
  EXPECT_EQ(lines["fds"], "0,1,2");
  EXPECT_EQ(root.readFile(auditFile(*sid)), "auid=501\nflags=0x10\n");
  // The desktop counts as up once the agents have been started.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The session program writes the marker after it has started the agents, so the report can be
  // there first and the marker has to be waited for.
  while (!system::desktopLoaded(501) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(system::desktopLoaded(501));

  EXPECT_FALSE(launcher.startSession("alice", 501)) << "one session per person";
  // Coming back to a running session is normal: logged at the normal level, not as an error.
  EXPECT_TRUE(
      log.has(log::Level::Default,
              "uid 501 signed in again while its session runs; no second session is started"));
  // The refused start must leave the first session's leader in place.
  EXPECT_EQ(launcher.session(501), sid);

  // The person's last process ends: so does the session, and its files go with it.
  ASSERT_EQ(kill(std::stoi(lines["pid"]), SIGTERM), 0);
  // The watcher removes the files before it drops the session from the launcher's map, so once
  // this returns they can be checked without polling.
  ASSERT_TRUE(launcher.awaitSessionEnd(501, 20s));
  EXPECT_FALSE(fs::exists(root.path(auditFile(*sid))));
  EXPECT_FALSE(system::desktopLoaded(501));
  EXPECT_FALSE(fs::exists(root.path(markerFile(501))));
}

TEST_F(SessionLauncherTest, AnAgentThatExitsAtOnceEndsASessionOfNothingElse) {
  std::string report = root.path("/Users/alice/report");
  table(kSessionAgentsDir, report, "argument=--exit\nargument=0\n");
  SessionLauncher launcher(SESSION_PROGRAM_PATH);
  ASSERT_TRUE(launcher.startSession("alice", 501));
  auto sid = *launcher.session(501);
  ASSERT_TRUE(launcher.awaitSessionEnd(501, 20s));
  EXPECT_FALSE(fs::exists(root.path(auditFile(sid))));
  EXPECT_FALSE(fs::exists(root.path(markerFile(501))));
  // The watcher also reaps the leader before it drops the session, so the id should be free by
  // now.
  EXPECT_TRUE(awaitGone(sid)) << "the session program was reaped";
}

TEST_F(SessionLauncherTest, LoginWindowAgentsRunAsRootUntilTurnedOff) {
  std::string report = root.path("/var/tmp/report");
  fs::create_directories(root.path("/var/tmp"));
  table(kLoginWindowAgentsDir, report);
  SessionLauncher launcher(SESSION_PROGRAM_PATH);
  launcher.showLoginWindowAgents(true);
  // This is the pid of the session program in its loginwindow mode, not of the agent, whose own
  // pid comes from the report.
  auto supervisor = launcher.loginWindowAgents();
  ASSERT_TRUE(supervisor.has_value());
  launcher.showLoginWindowAgents(true);
  EXPECT_EQ(launcher.loginWindowAgents(), supervisor) << "one set of agents at a time";
  auto lines = awaitReport(report);
  EXPECT_EQ(lines["uid"], "0");
  // In this mode the session program writes no audit file, so the agent's audit lookup has to
  // fail.
  EXPECT_EQ(lines["audit"], "error " + std::to_string(ENOSYS)) << "no graphical audit session";
  launcher.showLoginWindowAgents(false);
  // Turning the agents off sends SIGTERM and forgets the pid at once, while the processes end in
  // their own time; hence the two waits below.
  EXPECT_FALSE(launcher.loginWindowAgents().has_value());
  EXPECT_TRUE(awaitGone(std::stoi(lines["pid"])));
  EXPECT_TRUE(awaitGone(*supervisor));
}

}  // namespace
}  // namespace platform::loginwindow
