// `ps` and `pkill` as the daemon runs them: the sessions ps shows, and the one process pkill may
// signal.

#include "platform/tools/process_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "testing/support/temp_root.h"

namespace platform::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the same kind of link psCommand uses for a process's path, so both give the same text.
std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }

class PsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running.
    if (geteuid() != 0) GTEST_SKIP() << "session files are root-owned";
  }
  std::string ps() {
    std::string out, err;
    EXPECT_EQ(psCommand({"-axo", "uid=,comm="}, out, err), 0) << err;
    return out;
  }
  // The file is named after the session id, and its text is given raw so that tests can also
  // describe malformed sessions.
  void session(pid_t sid, const std::string& text) {
    root.writeFile("/var/run/ziruvod-audit/" + std::to_string(sid), text, 0644);
  }
  testing_support::TempRoot root;
};

// Uid 501 is padded to five columns, which gives the two leading spaces; one more space separates
// it from the path.
const std::string kSessionLine =
    "  501 /System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow\n";

TEST_F(PsTest, ListsTheHostsProcessesAsTheDaemonReadsThem) {
  std::string out = ps();
  char expected[64];
  std::snprintf(expected, sizeof expected, "%5u ", geteuid());
  // The line break in front pins the match to the start of a line, so at least one other process
  // must be listed earlier.
  EXPECT_NE(out.find("\n" + std::string(expected) + selfPath() + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(kSessionLine), std::string::npos) << "no session runs";
}

struct SessionCase {
  const char* name;
  // A function rather than a pid, because the parameters are built before the tests run and the
  // pid must be taken during the test.
  std::function<pid_t()> leader;  // the session id to describe
  const char* text;
  bool listed;
};

// Waiting for the child removes its /proc entry, so the returned id belongs to a process that has
// ended.
pid_t endedProcess() {
  pid_t pid = fork();
  // _exit leaves without running the exit handlers or flushing the buffers copied from the test
  // process.
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

class PsSessionTest : public PsTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(PsSessionTest, ShowsOneLoginWindowPerRunningGraphicalSession) {
  session(GetParam().leader(), GetParam().text);
  std::string out = ps();
  size_t at = out.find(kSessionLine);
  EXPECT_EQ(at != std::string::npos, GetParam().listed) << out;
  // Searching again from just after the first match shows that the session is listed once only.
  if (at != std::string::npos) {
    EXPECT_EQ(out.find(kSessionLine, at + 1), std::string::npos);
  }
}

// Each later case changes one thing from "Graphical": the flags, the leader or the uid text. The
// final function turns the case name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Sessions, PsSessionTest,
    ::testing::Values(
        SessionCase{"Graphical", [] { return getpid(); }, "auid=501\nflags=0x10\n", true},
        SessionCase{"NotGraphical", [] { return getpid(); }, "auid=501\nflags=0\n", false},
        SessionCase{"LeaderGone", endedProcess, "auid=501\nflags=0x10\n", false},
        SessionCase{"Malformed", [] { return getpid(); }, "auid=x\nflags=0x10\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PsTest, OffersOnlyTheDaemonsForm) {
  std::string out, err;
  EXPECT_EQ(psCommand({"-ef"}, out, err), 1);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(err.empty());
}

// A process named "loginwindow" (a copy of sleep) stands in for the login window.
class PkillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "pkill is for root";
  }
  void TearDown() override {
    // Only children not yet reaped are in the list, since endedBy removes those it has waited for.
    // Waiting after SIGKILL leaves no zombies behind.
    for (pid_t pid : started) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // The kernel takes a process's short name from the file it executes, so a copy of sleep under
  // another name shows that name in comm. It keeps at most 15 characters, and "loginwindow" has
  // 11.
  pid_t startNamed(const std::string& name) {
    std::string program = root.path("/bin/" + name);
    fs::create_directories(fs::path(program).parent_path());
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    pid_t pid = fork();
    if (pid == 0) {
      // Sleeping 600 seconds outlasts the 20-second waits in this fixture, so the child does not
      // end by itself during one.
      execl(program.c_str(), name.c_str(), "600", nullptr);
      _exit(127);
    }
    // Recorded before the wait, so TearDown also cleans up a child that never reaches the expected
    // name.
    started.push_back(pid);
    // Wait until the child runs the program (its short name changes at exec).
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string comm;
      if (FILE* f = fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r")) {
        char buffer[64] = {};
        if (fgets(buffer, sizeof buffer, f) != nullptr) comm = buffer;
        fclose(f);
      }
      if (comm == name + "\n") break;
      std::this_thread::sleep_for(5ms);
    }
    return pid;
  }
  // Call this after startNamed: pkillCommand passes the file's modification time to
  // processStartedBy, so the file has to be written once the process exists.
  void windowServer(pid_t pid) {
    root.writeFile("/var/run/ziruvod-window-server", "pid=" + std::to_string(pid) + "\n", 0644);
  }
  int pkill(std::vector<std::string> args = {"-U", "0", "-x", "loginwindow"}) {
    std::string out, err;
    return pkillCommand(args, out, err);
  }
  // How `pid` ended: its signal, or 0 when it still runs after a short look.
  int endedBy(pid_t pid) {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      // WNOHANG returns at once, so the loop can give up after 20 seconds. A child that exits by
      // itself gives -1, which matches no signal.
      pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        started.erase(std::find(started.begin(), started.end(), pid));
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    return 0;
  }
  testing_support::TempRoot root;
  std::vector<pid_t> started;
};

TEST_F(PkillTest, TellsTheLoginWindowToAskAgain) {
  pid_t loginwindow = startNamed("loginwindow");
  windowServer(loginwindow);
  EXPECT_EQ(pkill(), 0);
  // sleep does not handle SIGHUP, so the signal ends it, and the way it ended shows which signal
  // was sent.
  EXPECT_EQ(endedBy(loginwindow), SIGHUP);
}

TEST_F(PkillTest, SignalsNothingElse) {
  // This process is running as root and is named in the file, so its short name is what rules it
  // out.
  pid_t other = startNamed("sleep");
  windowServer(other);
  EXPECT_EQ(pkill(), 1) << "the file names a process that is not the login window";
  pid_t loginwindow = startNamed("loginwindow");
  EXPECT_EQ(pkill({"-U", "0", "-x", "sleep"}), 2);
  EXPECT_EQ(pkill({"-x", "loginwindow"}), 2);
  fs::remove(root.path("/var/run/ziruvod-window-server"));
  EXPECT_EQ(pkill(), 1) << "no login window runs here";

  // Only root may restart the login window.
  windowServer(loginwindow);
  // Privileges are dropped in a child so that the test keeps root for its cleanup. The child's
  // exit status carries pkill's result, and 100 marks a failed drop.
  pid_t child = fork();
  if (child == 0) {
    // The group is changed first, because after setuid the process may no longer change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(pkill());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 3);

  EXPECT_EQ(kill(other, 0), 0);
  EXPECT_EQ(kill(loginwindow, 0), 0);
  // Signal 0 also succeeds for a child that has ended but was not waited for, so waitpid returning
  // 0 is what proves it still runs.
  EXPECT_EQ(waitpid(loginwindow, &status, WNOHANG), 0) << "still running";
}

}  // namespace
}  // namespace platform::tools
