// The login window's sign-in against authd's service in this process (with a scripted agent host),
// the console-state file it keeps, and the login framework that hands the console back to it.

#include "platform/loginwindow/login_window.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/authorization/authd_server.h"
#include "platform/authorization/engine.h"
#include "platform/loginwindow/login_framework.h"
#include "platform/system/system_info.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/support/temp_root.h"

namespace platform::loginwindow {
namespace {

namespace fs = std::filesystem;
using authorization::AgentLauncher;
using authorization::AgentRequest;
using authorization::AgentSession;
using authorization::Context;
using authorization::MechanismOutcome;
using authorization::StartRefusal;

// The stock login, answered with the scripted name and password.
class TypedLogin final : public AgentLauncher {
 public:
  // Plays one login screen: it notes which mechanism it was asked to run and fills in the scripted
  // credentials. Both values carry a NUL inside their length, as the real screens send them. It
  // allows even a wrong password, so a refusal has to come from the rule's later checks.
  class Session final : public AgentSession {
   public:
    explicit Session(TypedLogin& login) : login_(login) {}
    MechanismOutcome run(std::string_view mechanism, Context& context, int) override {
      login_.mechanisms.emplace_back(mechanism);
      context["username"] = {1, login_.user + std::string(1, '\0')};
      context["password"] = {1, login_.password + std::string(1, '\0')};
      return MechanismOutcome::Allow;
    }

   private:
    TypedLogin& login_;
  };
  // Never refuses to start. The session keeps a reference to this launcher, which must therefore
  // outlive it.
  std::unique_ptr<AgentSession> start(const AgentRequest&, StartRefusal& refusal) override {
    refusal = StartRefusal::None;
    return std::make_unique<Session>(*this);
  }
  std::string user;
  std::string password;
  std::vector<std::string> mechanisms;
};

// Runs the service and the login window in one process on a temporary root. The members depend on
// those above them: the engine is built from the rights, directory and login, and the server from
// the engine. They are destroyed in reverse, so the window goes first and the root last.
class LoginWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::addUser(directory, "alice", 501, 20, "alice pw", false);
    std::string error;
    ASSERT_TRUE(server.start(root.runDir() + "/authd", &error)) << error;
  }

  // Reads the console through the same class that `run` consults, so these tests check the file as
  // its reader understands it.
  std::optional<system::ConsoleUser> console() const {
    return system::LocalSystemInfo().consoleUser();
  }

  testing_support::TempRoot root;
  directory::LocalDirectoryNode directory;
  authorization::RightsDatabase rights;
  TypedLogin login;
  authorization::Engine engine{rights, directory, login};
  authorization::Server server{engine};
  LoginWindow window{directory, Clock::real()};
};

// The first check makes sure that `/var/run` is missing, so the write also proves that the
// directory gets created. The mode is masked with 07777 to drop the file-type bits and leave the
// permission bits to compare.
TEST_F(LoginWindowTest, ConsoleFileIsWrittenForTheSessionLayer) {
  ASSERT_FALSE(fs::exists(root.path("/var/run")));
  ASSERT_TRUE(writeConsoleUser("alice", 501));
  EXPECT_EQ(root.readFile("/var/run/ziruvod-console-user"), "alice 501\n");
  struct stat st {};
  ASSERT_EQ(stat(consoleUserFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  auto user = console();
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->name, "alice");
  EXPECT_EQ(user->uid, 501u);

  ASSERT_TRUE(writeLoginWindowAtConsole());
  EXPECT_EQ(console(), std::nullopt) << "the login window holds the console: nobody is there";
}

// The uid and the lower-case name in the file can come only from the directory record, since the
// script supplies neither.
TEST_F(LoginWindowTest, StockLoginSignsTheVerifiedUserIn) {
  login.user = "ALICE";  // typed in another case: the record's short name is recorded
  login.password = "alice pw";
  EXPECT_EQ(window.signIn(), errAuthorizationSuccess);
  EXPECT_EQ(login.mechanisms, std::vector<std::string>{"loginwindow:login"});
  EXPECT_EQ(root.readFile("/var/run/ziruvod-console-user"), "alice 501\n");
}

// A known line is put in the console file first, so finding it unchanged shows that a denied
// sign-in writes nothing. The engine's status must come through as it is, not as the internal
// error `signIn` uses for its own failures.
TEST_F(LoginWindowTest, RefusedSignInLeavesTheConsoleAlone) {
  testing_support::writeRule(
      rights, "system.login.console",
      testing_support::mechanismsRule({"loginwindow:login", "builtin:authenticate,privileged"}, 2));
  ASSERT_TRUE(writeLoginWindowAtConsole());
  login.user = "alice";
  login.password = "wrong";
  EXPECT_EQ(window.signIn(), errAuthorizationDenied);
  EXPECT_EQ(login.mechanisms.size(), 2u);
  EXPECT_EQ(root.readFile("/var/run/ziruvod-console-user"), "loginwindow 0\n");
}

// A rule of class `allow` grants the right without running a login, so there is no username to
// read. The missing file shows that `signIn` stopped before it wrote anything.
TEST_F(LoginWindowTest, GrantedWithoutAVerifiedUserRecordsNobody) {
  testing_support::writeRule(rights, "system.login.console",
                             "<key>class</key><string>allow</string>");
  EXPECT_EQ(window.signIn(), errAuthorizationInternal);
  EXPECT_FALSE(fs::exists(consoleUserFile()));
}

// The second case hides one plug-in mechanism between two built-in ones, so looking at only the
// first or last entry would not pass.
TEST_F(LoginWindowTest, TheStockLoginIsARuleOfNoPlugIn) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"loginwindow:login", "builtin:authenticate,privileged"}, true},
      {{"builtin:policy-banner", "Varovuruz:invoke", "builtin:authenticate,privileged"}, false},
      {{"TestPlugin:allow"}, false},
  };
  EXPECT_TRUE(LoginWindow::stockLoginShows()) << "the database's own rule";
  for (const auto& [mechanisms, stock] : cases) {
    testing_support::writeRule(rights, "system.login.console",
                               testing_support::mechanismsRule(mechanisms, 2));
    // The index picks a name to label a failure without running off the list: 1 % 3 is 1, the
    // plug-in in the second case, while 1 % 1 is 0 for the list of one.
    EXPECT_EQ(LoginWindow::stockLoginShows(), stock) << mechanisms[1 % mechanisms.size()];
  }
  testing_support::writeRule(rights, "system.login.console",
                             "<key>class</key><string>allow</string>");
  EXPECT_FALSE(LoginWindow::stockLoginShows()) << "no login shows at all";
}

// Loads the built shared object the way a client would: copied to its installed place under the
// temporary root, opened there and searched by symbol name. The inherited members supply the login
// window it talks to.
class LoginFrameworkTest : public LoginWindowTest {
 protected:
  void SetUp() override {
    LoginWindowTest::SetUp();
    std::string path = root.path(std::string(kLoginFrameworkPath));
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(LOGIN_FRAMEWORK_PATH, path);
    handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    switchToLoginWindow =
        reinterpret_cast<SwitchToLoginWindowFunction>(dlsym(handle, kSwitchSymbol));
    ASSERT_NE(switchToLoginWindow, nullptr);
  }
  // Runs even when an assertion in SetUp failed, so the handle may still be null.
  void TearDown() override {
    if (handle != nullptr) dlclose(handle);
  }
  void* handle = nullptr;
  SwitchToLoginWindowFunction switchToLoginWindow = nullptr;
};

// The first call finds no socket and must fail without help from the window. `run` is not active
// here, so the changed file shows that the switch handler itself records the new state before the
// caller gets its answer. The framework accepts only a peer with uid 0, and the peer is this test
// process, so the 0 needs the test to run as root.
TEST_F(LoginFrameworkTest, HandsTheConsoleBackToTheLoginWindow) {
  EXPECT_EQ(switchToLoginWindow(), -1) << "no login window to ask";
  ASSERT_TRUE(writeConsoleUser("alice", 501));
  ASSERT_TRUE(window.listen());
  EXPECT_EQ(switchToLoginWindow(), 0);
  EXPECT_EQ(root.readFile("/var/run/ziruvod-console-user"), "loginwindow 0\n");
}

// Talks to the socket directly, because the framework can send only the right text. `SWITCH` with
// its newline has the same 7 bytes in length as the real request, so the difference in case alone
// must get it turned away.
TEST_F(LoginFrameworkTest, OnlyTheExactRequestSwitches) {
  ASSERT_TRUE(writeConsoleUser("alice", 501));
  ASSERT_TRUE(window.listen());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = root.runDir() + "/loginwindow";
  // Copying one byte less than the array holds leaves the zeroed last byte in place as the
  // terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(write(fd, "SWITCH\n", 7), 7);
  char reply[8];
  EXPECT_EQ(read(fd, reply, sizeof reply), 0) << "closed without an answer";
  close(fd);
  EXPECT_EQ(root.readFile("/var/run/ziruvod-console-user"), "alice 501\n");
}

// Uses a second window in an inner scope, since the fixture's own lives until after the test body
// and its destructor could not be observed.
TEST_F(LoginWindowTest, ItsSwitchSocketGoesWhenItEnds) {
  const std::string socket = root.runDir() + "/" + std::string(kSwitchSocket);
  {
    LoginWindow other{directory, Clock::real()};
    ASSERT_TRUE(other.listen());
    EXPECT_TRUE(fs::exists(socket));
  }
  EXPECT_FALSE(fs::exists(socket)) << "no stale socket for callers to find";
}

// These are the mangled names of `platform::runDir()` and `platform::systemRoot()`, helpers from
// the platform's base code. Finding either would mean that the object exposes internals beside its
// one entry point, where they could clash with copies in the program that loads it.
TEST_F(LoginFrameworkTest, ExportsNothingButTheSwitch) {
  EXPECT_EQ(dlsym(handle, "_ZN8platform6runDirB5cxx11Ev"), nullptr);
  EXPECT_EQ(dlsym(handle, "_ZN8platform10systemRootB5cxx11Ev"), nullptr);
}

}  // namespace
}  // namespace platform::loginwindow
