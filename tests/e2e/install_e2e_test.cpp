// `cmake --install` into a temporary system root: the tree it lays out (owners, modes, the
// code-identity table), each installed program as the peer checks see it, and the installed
// daemon, authd and login window at work.

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/authorization/property_list.h"
#include "platform/base/json.h"
#include "platform/system/session_state.h"
#include "platform/system/system_info.h"
#include "platform/xpc/identity.h"
#include "protocol/requirements.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/daemon_harness/daemon_harness.h"
#include "testing/support/run_program.h"
#include "testing/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Paths here are written as on an installed system; the tests put the temporary root in front with
// `root.path()`. As these are plain C strings, joining one to a literal needs the
// `std::string(...)` wrapper around the first operand.
constexpr const char* kToolDir = "/usr/local/libexec/ziruvod";
constexpr const char* kLoginWindowDir =
    "/System/Library/CoreServices/loginwindow.app/Contents/MacOS";

// One program the install must lay down, with the row expected for it in the code-identity table.
// `path` leaves out the temporary root, while the table's keys include it.
struct Program {
  std::string path;
  std::string identifier;
  // Empty for the rows anchored at "apple", and compared with the table's value like the other
  // fields.
  std::string teamOU;
  std::string anchor;
};

// Built once, on the first call, and shared by reference. The check goes from this list to the
// table, so a newly installed program is covered only once it has a row here.
const std::vector<Program>& installedPrograms() {
  static const std::vector<Program> programs = {
      {"/usr/local/bin/zuzudaz", "com.ziruvod.zuzudaz", "D8AV2IZU4D", "developer"},
      {std::string(kToolDir) + "/authd", "com.apple.authd", "", "apple"},
      {std::string(kToolDir) + "/SecurityAgent", "com.apple.SecurityAgent", "", "apple"},
      {std::string(kToolDir) + "/security", "com.apple.security", "", "apple"},
      {std::string(kToolDir) + "/defaults", "com.apple.defaults", "", "apple"},
      {std::string(kToolDir) + "/createhomedir", "com.apple.createhomedir", "", "apple"},
      {std::string(kToolDir) + "/ps", "com.apple.ps", "", "apple"},
      {std::string(kToolDir) + "/pkill", "com.apple.pkill", "", "apple"},
      {std::string(kToolDir) + "/pmset", "com.apple.pmset", "", "apple"},
      {std::string(kLoginWindowDir) + "/loginwindow", "com.apple.loginwindow", "", "apple"},
      {std::string(kLoginWindowDir) + "/loginwindow-session", "com.apple.loginwindow.session", "",
       "apple"},
      {"/Applications/Dudadoza.app/Contents/MacOS/dudadoza", "com.ziruvod.dudadoza", "D8AV2IZU4D",
       "developer"},
      {"/Applications/Diruzivaz.app/Contents/MacOS/diruzivaz", "com.ziruvod.diruzivaz",
       "D8AV2IZU4D", "developer"},
      {"/Applications/Duzevizuvu.app/Contents/MacOS/duzevizuvu", "com.ziruvod.duzevizuvu",
       "D8AV2IZU4D", "developer"},
  };
  return programs;
}

// gtest builds a new fixture for each test, so each one gets its own root and its own fresh
// install, and may change the tree without affecting the others. The tests read that tree through
// `root`, and start programs from it either stopped, through `identityOf`, or for real.
class InstallE2E : public ::testing::Test {
 protected:
  // Either the skip or a failed assertion here keeps the test body from running, so the bodies can
  // rely on a complete tree and on being root. `--prefix` is what sends the install below the
  // temporary root instead of the configured prefix.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the installed tree is root-owned";
    auto installed = testing_support::runProgram(
        {CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", root.root()});
    ASSERT_EQ(installed.exit, 0) << installed.out;
  }

  // The installed program's identity as a peer check sees it: the program is started stopped
  // right after its exec, so /proc shows it, and is killed after the look.
  platform::xpc::IdentityCheck identityOf(const std::string& path) {
    // The child asks to be traced, so a successful `execl` stops it with SIGTRAP before the new
    // program runs its first instruction. The daemon or login window can thus be looked at without
    // doing any work.
    pid_t pid = fork();
    if (pid == 0) {
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      execl(path.c_str(), path.c_str(), nullptr);
      // Reached only if `execl` failed. `_exit` leaves without running the exit handlers and
      // buffered output copied from the test process.
      _exit(127);
    }
    int status = 0;
    // Returns at the trap after the exec. Looking earlier could find the forked copy of the test
    // binary under this pid instead of the installed program.
    waitpid(pid, &status, 0);
    timespec now{};
    // The clock that process start times in /proc are counted on. It is read after the stop, so
    // the program began before the moment handed to the resolver.
    clock_gettime(CLOCK_BOOTTIME, &now);
    auto check = platform::xpc::systemIdentityResolver()->resolve(
        {pid, 0, 0}, std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
    // SIGKILL ends even a trace-stopped process without letting it continue; the second `waitpid`
    // then reaps it, so no zombie is left for each program looked at.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return check;
  }

  testing_support::TempRoot root;
};

TEST_F(InstallE2E, EveryProgramIsRootOwnedAndListedAsItsPeersRequire) {
  auto table = platform::json::parseObject(root.readFile("/etc/ziruvod/code-identities.json"));
  ASSERT_TRUE(table.has_value());
  for (const Program& program : installedPrograms()) {
    std::string path = root.path(program.path);
    // The file and every directory up to the root: root-owned, writable by no one else.
    for (fs::path p = path; p.string().size() >= root.root().size(); p = p.parent_path()) {
      // `lstat` judges a symbolic link itself and not its target. Linux gives links mode 0777, so
      // a link in the path would fail the mode check below.
      struct stat st {};
      ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_uid, 0u) << p;
      // Masks the write bits of group and others: 0755 & 022 is 0 and passes, 0775 & 022 is 020
      // and fails.
      EXPECT_EQ(st.st_mode & 022, 0u) << p;
      // The root itself has been checked by now; its parents belong to the machine and not to the
      // install.
      if (p.string() == root.root()) break;
    }
    // The table is keyed by the full path, temporary root included.
    auto entry = table->find(path);
    ASSERT_NE(entry, table->end()) << path;
    EXPECT_EQ((*entry)["identifier"], program.identifier);
    EXPECT_EQ((*entry)["teamOU"], program.teamOU);
    EXPECT_EQ((*entry)["anchor"], program.anchor);

    auto check = identityOf(path);
    ASSERT_EQ(check.outcome, platform::xpc::IdentityCheck::Outcome::Identified)
        << path << ": " << check.reason;
    EXPECT_EQ(check.identity.identifier, program.identifier);
  }

  auto daemon = platform::xpc::Requirement::parse(protocol::Requirements::daemon());
  auto agent = platform::xpc::Requirement::parse(protocol::Requirements::agent());
  // Fatal, because the lines below dereference both.
  ASSERT_TRUE(daemon && agent);
  EXPECT_TRUE(daemon->matches(identityOf(root.path("/usr/local/bin/zuzudaz")).identity));
  EXPECT_TRUE(
      agent->matches(identityOf(root.path(std::string(kToolDir) + "/SecurityAgent")).identity));
  // The counter-example: a requirement that accepted any installed program would pass the two
  // checks above but fail here.
  EXPECT_FALSE(daemon->matches(identityOf(root.path(std::string(kToolDir) + "/authd")).identity));

  for (const char* other :
       {"/usr/local/lib/pam/pam_ziruvod.so.2",
        "/System/Library/PrivateFrameworks/login.framework/Versions/Current/login",
        "/etc/ziruvod/code-identities.json"}) {
    struct stat st {};
    ASSERT_EQ(stat(root.path(other).c_str(), &st), 0) << other;
    EXPECT_EQ(st.st_uid, 0u) << other;
    // The mask keeps the setuid, setgid and sticky bits, so these must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << other;
  }
  for (const char* table : {"/etc/ziruvod/session-agents", "/etc/ziruvod/loginwindow-agents",
                            "/Library/Security/SecurityAgentPlugins"}) {
    EXPECT_TRUE(fs::is_directory(root.path(table))) << table;
  }
}

TEST_F(InstallE2E, TheDaemonsJobFileStartsTheInstalledDaemonAsRoot) {
  const std::string job = "/Library/LaunchDaemons/com.ziruvod.zuzudaz.plist";
  // Unlike the walk in the test above, this one stops before the root itself.
  for (fs::path p = root.path(job); p.string() != root.root(); p = p.parent_path()) {
    struct stat st {};
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 0u) << p;
    EXPECT_EQ(st.st_mode & 022, 0u) << p;
  }
  struct stat st {};
  ASSERT_EQ(lstat(root.path(job).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  auto plist = platform::authorization::parseXml(root.readFile(job));
  ASSERT_TRUE(plist) << root.readFile(job);
  EXPECT_EQ(platform::authorization::stringValue(plist.get(), "Label"), "com.ziruvod.zuzudaz");
  EXPECT_EQ(platform::authorization::boolValue(plist.get(), "RunAtLoad"), true);
  // No user named: the job runs as root. No option: the daemon's own start.
  EXPECT_FALSE(platform::authorization::stringValue(plist.get(), "UserName"));
  auto arguments = platform::authorization::stringList(plist.get(), "ProgramArguments");
  ASSERT_TRUE(arguments);
  // Comparing the whole list also rules out extra arguments. The path must carry the temporary
  // root, so the install has to write its prefix into the job file.
  ASSERT_EQ(*arguments, std::vector<std::string>{root.path("/usr/local/bin/zuzudaz")});
  auto daemon = platform::xpc::Requirement::parse(protocol::Requirements::daemon());
  ASSERT_TRUE(daemon);
  EXPECT_TRUE(daemon->matches(identityOf(arguments->front()).identity));
}

TEST_F(InstallE2E, InstallingAgainKeepsOtherEntriesOfTheTable) {
  auto text = root.readFile("/etc/ziruvod/code-identities.json");
  auto table = platform::json::parseObject(text);
  ASSERT_TRUE(table);
  (*table)["/opt/other/program"] = {
      {"identifier", "com.example.other"}, {"teamOU", ""}, {"anchor", "developer"}};
  // The file now holds the installed entries plus a foreign one, and the same install command runs
  // over it.
  root.writeFile("/etc/ziruvod/code-identities.json", table->dump(), 0644);
  auto again =
      testing_support::runProgram({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", root.root()});
  ASSERT_EQ(again.exit, 0) << again.out;
  auto merged = platform::json::parseObject(root.readFile("/etc/ziruvod/code-identities.json"));
  ASSERT_TRUE(merged);
  // With N installed entries, both sides are N + 1: an entry dropped or added by the second
  // install would change the count.
  EXPECT_EQ(merged->size(), table->size());
  EXPECT_EQ((*merged)["/opt/other/program"]["identifier"], "com.example.other");
}

TEST_F(InstallE2E, TheInstalledProgramsServe) {
  root.writeFile("/System/Library/CoreServices/SystemVersion.plist",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                 "<key>ProductVersion</key><string>14.5</string></dict></plist>\n");
  fs::create_directories(root.path("/etc/pam.d"));
  // The installed programs find their tools (and authd its agent host) under the root.
  unsetenv("ZIRUVOD_TOOL_DIR");

  // The daemon from the installed tree, asked through its command-line service by its own
  // installed program (whose identity the service requires).
  {
    // The inner block destroys this daemon object before authd and the login window are started.
    testing_support::DaemonProcess daemon(root.path("/usr/local/bin/zuzudaz"),
                                          root.path("/daemon.log"));
    // The services must be up before `--status` asks them, so a failure here ends the test and
    // shows the daemon's log.
    ASSERT_TRUE(daemon.awaitServices(root.runDir())) << root.readFile("/daemon.log");
    auto status = testing_support::runProgram({root.path("/usr/local/bin/zuzudaz"), "--status"});
    EXPECT_EQ(status.exit, 0) << status.out;
    EXPECT_TRUE(platform::json::parseObject(status.out).has_value()) << status.out;
  }

  // authd and the login window from the installed tree sign a person in at the stock login.
  platform::directory::LocalDirectoryNode directory;
  testing_support::addUser(directory, "alice", 501, 20, "alice pw", false);
  testing_support::addUser(directory, "_securityagent", 92, 92, "unused pw", false);
  // Lets Qt programs run without a display. It is set before authd and the login window start
  // because they inherit the environment.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  testing_support::AuthdProcess authd(
      root.path(std::string(kToolDir) + "/authd"),
      R"({"answers": [{"action": "ok", "user": "alice", "password": "alice pw"}]})");
  // The login window signs in through authd, so it is started only once authd is ready.
  ASSERT_TRUE(authd.ready());
  {
    testing_support::ChildProcess loginwindow(
        {root.path(std::string(kLoginWindowDir) + "/loginwindow")});
    // The sign-in runs in other processes, so its result is polled for at most 60 seconds. While
    // nobody is at the console the user is empty and the condition stays false.
    EXPECT_TRUE(testing_support::waitUntil(
        [] {
          auto user = platform::system::LocalSystemInfo().consoleUser();
          return user && user->name == "alice";
        },
        60s));
    EXPECT_TRUE(platform::system::windowServerSessionPresent());
    // Has to come before the SIGTERM below, while there is still a running login window to match.
    auto pkill = testing_support::runProgram(
        {root.path(std::string(kToolDir) + "/pkill"), "-U", "0", "-x", "loginwindow"});
    EXPECT_EQ(pkill.exit, 0) << pkill.out;
    loginwindow.signal(SIGTERM);
    // An exit status of 0 means the login window handled the SIGTERM and ended by itself.
    EXPECT_EQ(loginwindow.wait(60s), 0);
  }
  // Stopped last, after the login window that depends on it has gone.
  EXPECT_EQ(authd.stop(), 0);
}

}  // namespace
