// The real login window's switch socket against callers under other uids, each a process of its
// own calling the installed login framework: only root, the agent account and the person at the
// console move the console to the login window; a person who trickles requests and one who crowds
// the socket with idle connections do not make root's switch fail, nor do many processes that
// connect and close as fast as they can; the socket goes when the login window ends. Waits are
// bounded waits for another process.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/fd.h"
#include "platform/base/unix_socket.h"
#include "platform/directory/directory_node.h"
#include "platform/loginwindow/login_window.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::waitUntil;

constexpr uid_t kAlice = 501;
constexpr uid_t kBob = 502;
constexpr uid_t kAgent = 92;
constexpr uid_t kNobody = 65534;
constexpr char kFramework[] =
    "/System/Library/PrivateFrameworks/login.framework/Versions/Current/login";

class LoginSwitchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the login window runs as root";
    testing_support::addUser(directory, "alice", kAlice, 20, "alice pw", false);
    testing_support::addUser(directory, "bob", kBob, 20, "bob pw", false);
    testing_support::addUser(directory, "_securityagent", kAgent, kAgent, "agent pw", false);
    fs::create_directories(fs::path(root.path(kFramework)).parent_path());
    fs::copy_file(LOGIN_FRAMEWORK_PATH, root.path(kFramework));
    ASSERT_EQ(chmod(root.path(kFramework).c_str(), 0755), 0);
    aliceAtConsole();
    loginWindow = std::make_unique<ChildProcess>(std::vector<std::string>{LOGINWINDOW_PATH});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(socket()); }, 30s));
  }
  void TearDown() override {
    if (loginWindow) {
      loginWindow->signal(SIGTERM);
      EXPECT_EQ(loginWindow->wait(60s), 0);
    }
  }

  std::string socket() const { return root.runDir() + "/loginwindow"; }
  std::string console() const { return root.readFile("/var/run/ziruvod-console-user"); }
  // Written as the login window writes it (whole: a login window that looks while it is being
  // written never finds nobody at the console and starts a sign-in).
  void atConsole(const char* name, uid_t uid) {
    ASSERT_TRUE(platform::loginwindow::writeConsoleUser(name, uid));
  }
  void aliceAtConsole() { atConsole("alice", kAlice); }

  // What SACSwitchToLoginWindow returned to a process of `uid`; none when it did not return.
  std::optional<std::string> switchAs(uid_t uid) {
    ChildProcess caller({SWITCH_CALLER_PATH, "switch", root.path(kFramework)}, {}, uid);
    return caller.readValue("result", 30s);
  }
  // Root's request that is not one, closed unanswered once read: by then the login window has
  // taken every connection made before it. False when it was not closed within a generous time.
  bool wrongRequestClosed() {
    platform::UniqueFd fd = platform::unix_socket::connectTo(socket());
    if (!fd.ok() || ::send(fd.get(), "x", 1, MSG_NOSIGNAL) != 1) return false;
    pollfd p{fd.get(), POLLIN, 0};
    char c;
    return ::poll(&p, 1, 30000) == 1 && ::recv(fd.get(), &c, 1, 0) == 0;
  }
  // A process of `uid` that keeps `count` connections to the switch socket.
  std::unique_ptr<ChildProcess> holding(uid_t uid, size_t count, bool trickle) {
    std::vector<std::string> argv{SWITCH_CALLER_PATH, "hold", socket(), std::to_string(count)};
    if (trickle) argv.push_back("trickle");
    auto holder = std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, uid);
    EXPECT_EQ(holder->readLine(30s), std::optional<std::string>("ready"));
    return holder;
  }

  testing_support::TempRoot root;
  platform::directory::LocalDirectoryNode directory;
  std::unique_ptr<ChildProcess> loginWindow;
};

TEST_F(LoginSwitchE2E, OnlyRootTheAgentAccountAndThePersonAtTheConsoleSwitch) {
  for (uid_t other : {kBob, kNobody}) {
    EXPECT_EQ(switchAs(other), std::optional<std::string>("-1")) << other;
    EXPECT_EQ(console(), "alice 501\n") << other << " took alice's console";
  }
  EXPECT_EQ(switchAs(kAlice), std::optional<std::string>("0"));
  EXPECT_TRUE(waitUntil([&] { return console() == "loginwindow 0\n"; }, 30s));
  for (uid_t admitted : {kAgent, uid_t{0}}) {
    aliceAtConsole();
    EXPECT_EQ(switchAs(admitted), std::optional<std::string>("0")) << admitted;
  }
  ASSERT_TRUE(platform::loginwindow::writeLoginWindowAtConsole());
  EXPECT_EQ(switchAs(kAlice), std::optional<std::string>("-1")) << "no longer at the console";

  // A clean stop leaves no socket behind.
  loginWindow->signal(SIGTERM);
  EXPECT_EQ(loginWindow->wait(60s), 0);
  loginWindow.reset();
  EXPECT_FALSE(fs::exists(socket()));
}

// A caller admitted when it connected is asked again when its request is whole: the person who
// has left the console meanwhile does not take it from the one who is there now.
TEST_F(LoginSwitchE2E, TheCallerMustStillBeAtTheConsoleWhenItsRequestIsWhole) {
  struct Case {
    const char* what;
    const char* consoleThen;  // who is at the console when bob's request is whole
    uid_t consoleThenUid;
    const char* answer;
    const char* consoleAfter;
  };
  // The refusal first, while the login window still waits for a switch: a switch it made would
  // show in the console file.
  const Case cases[] = {
      {"alice took the console", "alice", kAlice, "", "alice 501\n"},
      {"bob still at the console", "bob", kBob, "ok", "loginwindow 0\n"},
  };
  for (const Case& c : cases) {
    atConsole("bob", kBob);
    ChildProcess bob({SWITCH_CALLER_PATH, "halves", socket()}, {}, kBob);
    ASSERT_EQ(bob.readLine(30s), std::optional<std::string>("half")) << c.what;
    // Two turns of the login window later it has taken bob's connection, and read his half,
    // while bob was at the console.
    ASSERT_TRUE(wrongRequestClosed()) << c.what;
    ASSERT_TRUE(wrongRequestClosed()) << c.what;
    atConsole(c.consoleThen, c.consoleThenUid);
    bob.writeLine("rest");
    EXPECT_EQ(bob.readValue("answer", 30s), std::optional<std::string>(c.answer)) << c.what;
    EXPECT_EQ(bob.wait(30s), std::optional<int>(0)) << c.what;
    // The console is written before the answer, and a refused caller is closed after its check.
    EXPECT_EQ(console(), c.consoleAfter) << c.what;
  }
}

TEST_F(LoginSwitchE2E, ATricklingOrCrowdingUserDoesNotMakeRootsSwitchFail) {
  // alice may switch and trickles her requests; bob may not and holds idle connections.
  auto trickler = holding(kAlice, 18, true);
  auto crowd = holding(kBob, 18, false);
  for (int round = 1; round <= 3; ++round) {
    aliceAtConsole();
    EXPECT_EQ(switchAs(0), std::optional<std::string>("0")) << "round " << round;
  }
  EXPECT_TRUE(trickler->running());
  EXPECT_TRUE(crowd->running());
}

// Someone who may not switch runs many processes that only connect and close, never waiting for
// room in the login window's queue. Root's switch (the remote lock) and the person's at the
// console (the screen lock) each go through every time.
TEST_F(LoginSwitchE2E, AFloodOfConnectionsThatMayNotAskDoesNotMakeASwitchFail) {
  constexpr int kFloodProcesses = 120;
  std::vector<std::unique_ptr<ChildProcess>> flood;
  for (int i = 0; i < kFloodProcesses; ++i) {
    flood.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{SWITCH_CALLER_PATH, "flood", socket()}, std::vector<std::string>{},
        kBob));
  }
  for (auto& process : flood) {
    ASSERT_EQ(process->readLine(30s), std::optional<std::string>("ready"));
  }
  for (int round = 1; round <= 3; ++round) {
    for (uid_t caller : {uid_t{0}, kAlice}) {
      aliceAtConsole();
      EXPECT_EQ(switchAs(caller), std::optional<std::string>("0"))
          << "uid " << caller << ", round " << round;
    }
  }
  for (auto& process : flood) EXPECT_TRUE(process->running()) << "the flood went on throughout";
}

}  // namespace
