/*
 * Drives the plug-in frame the way the authorization engine does, and the login window switch
 * against real shared objects and a real socket. The bridge fixture creates the plug-in through
 * its entry function and then works through the interface table, while fakes for the views, the
 * account, the console and the switch steer each decision and record what happened. Tests of the
 * wrapper methods cast the plug-in reference back to its class and use the base factory. The
 * switch fixture puts a library where the framework belongs and listens on the login window's
 * socket, so a switch shows up as a connection.
 */
#include "plugin/frame/mechanism_bridge.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "plugin/frame/fake_engine.h"
#include "testing/support/temp_root.h"

namespace varovuruz {
namespace {

using testing::FakeEngine;

// A view that counts what happens to it.
struct ViewLog {
  // The log belongs to the factory, not to the view, so `released` can still be read after the
  // view is gone.
  int made = 0;
  int displayed = 0;
  int released = 0;
  const AuthorizationCallbacks* callbacks = nullptr;
  AuthorizationEngineRef engine = nullptr;
};

class FakeView final : public MechanismView {
 public:
  explicit FakeView(ViewLog& log) : log_(log) {}
  ~FakeView() override { ++log_.released; }
  void displayView() override { ++log_.displayed; }

 private:
  ViewLog& log_;
};

class FakeViews final : public ViewFactory {
 public:
  std::unique_ptr<MechanismView> makeView(const AuthorizationCallbacks* callbacks,
                                          AuthorizationEngineRef engine) override {
    // Leaves before anything is logged, so a failed attempt does not count in `made`.
    if (fail) return nullptr;
    ++log.made;
    log.callbacks = callbacks;
    log.engine = engine;
    // The view keeps a reference to the log, so this factory has to outlive the views it makes.
    return std::make_unique<FakeView>(log);
  }
  bool fail = false;
  ViewLog log;
};

class FixedSystem final : public platform::system::SystemInfo {
 public:
  std::optional<platform::system::ConsoleUser> consoleUser() const override { return console; }
  std::string computerName() const override { return "Mac"; }
  std::optional<platform::system::OSVersion> osVersion() const override { return std::nullopt; }
  // Empty means nobody is at the console.
  std::optional<platform::system::ConsoleUser> console;
};

class CountingSwitch final : public LoginWindowSwitch {
 public:
  void switchToLoginWindow() override { ++switches; }
  int switches = 0;
};

class BridgeTest : public ::testing::Test {
 protected:
  // The plug-in as the engine creates it; fails the test when it cannot.
  void create() {
    ASSERT_EQ(authorizationPluginCreate(environment, engine.callbacks(), &plugin, &table),
              errAuthorizationSuccess);
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(table, &pluginInterfaceTable());
  }
  // A test that never calls create() leaves `plugin` null and has nothing to destroy. Mechanisms
  // are gone by now, because each test ends its own before its body returns.
  void TearDown() override {
    if (plugin != nullptr) {
      EXPECT_EQ(table->PluginDestroy(plugin), errAuthorizationSuccess);
    }
  }
  // Hands the status back instead of asserting success, so refused ids can be tested as well.
  OSStatus makeMechanism(const char* id, AuthorizationMechanismRef* mechanism) {
    return table->MechanismCreate(plugin, engine.ref(), id, mechanism);
  }

  FakeViews views;
  FixedProcessAccount account{"root"};
  FixedSystem system;
  CountingSwitch loginWindow;
  // Holds references to the four fakes above, so it is declared after them, and a test can change
  // a fake after create() and the plug-in sees the change.
  PluginEnvironment environment{views, account, system, loginWindow};
  FakeEngine engine;
  AuthorizationPluginRef plugin = nullptr;
  const AuthorizationPluginInterface* table = nullptr;
};

TEST_F(BridgeTest, TheInterfaceTableIsVersionZeroAndComplete) {
  const auto& t = pluginInterfaceTable();
  EXPECT_EQ(t.version, 0u);
  EXPECT_NE(t.PluginDestroy, nullptr);
  EXPECT_NE(t.MechanismCreate, nullptr);
  EXPECT_NE(t.MechanismInvoke, nullptr);
  EXPECT_NE(t.MechanismDeactivate, nullptr);
  EXPECT_NE(t.MechanismDestroy, nullptr);
}

TEST_F(BridgeTest, APluginThatCannotBeMadeIsAnInternalErrorWithNothingHandedOut) {
  // Both start out non-null, so the null checks below prove that the failing call cleared them and
  // did not just leave them alone.
  AuthorizationPluginRef p = reinterpret_cast<AuthorizationPluginRef>(1);
  const AuthorizationPluginInterface* t = &pluginInterfaceTable();
  EXPECT_EQ(authorizationPluginCreate(environment, nullptr, &p, &t), errAuthorizationInternal);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(t, nullptr);
  // Having no place for the plug-in is refused as well. `t` is already null from the call before,
  // so the check here is that nothing is written into it.
  EXPECT_EQ(authorizationPluginCreate(environment, engine.callbacks(), nullptr, &t),
            errAuthorizationInternal);
  EXPECT_EQ(t, nullptr);
}

// Who gets a mechanism: only "invoke", and the agent account only while nobody is at the console.
TEST_F(BridgeTest, FactoryDecisions) {
  // The agent account with uid 501 at the console is refused with one switch, while uid 0 counts
  // like an empty console and gets its mechanism. "_securityagentx" shows that the account must
  // match in full, and "Invoke" for the agent with uid 501 gives no switch, so a wrong id is
  // turned away before the console matters.
  struct Case {
    const char* id;
    const char* account;
    std::optional<uint32_t> consoleUid;
    bool created;
    int switches;
  } cases[] = {
      {"invoke", "_securityagent", std::nullopt, true, 0},
      {"invoke", "_securityagent", 0, true, 0},
      {"invoke", "_securityagent", 501, false, 1},
      {"invoke", "root", 501, true, 0},
      {"invoke", "root", std::nullopt, true, 0},
      {"invoke", "_securityagentx", 501, true, 0},
      {"Invoke", "root", std::nullopt, false, 0},
      {"invoke ", "root", std::nullopt, false, 0},
      {"invok", "root", std::nullopt, false, 0},
      {"", "root", std::nullopt, false, 0},
      {nullptr, "root", std::nullopt, false, 0},
      {"Invoke", "_securityagent", 501, false, 0},
  };
  create();
  for (const Case& c : cases) {
    account.set(c.account);
    // Cleared first, so a row without a console uid does not inherit the user of the row before.
    system.console.reset();
    if (c.consoleUid) system.console = platform::system::ConsoleUser{"someone", *c.consoleUid};
    loginWindow.switches = 0;
    // Starts non-null, so a refusal passes only if MechanismCreate writes null.
    AuthorizationMechanismRef mechanism = reinterpret_cast<AuthorizationMechanismRef>(1);
    OSStatus status = makeMechanism(c.id, &mechanism);
    std::string what = std::string(c.id != nullptr ? c.id : "<null>") + " as " + c.account;
    EXPECT_EQ(status, c.created ? errAuthorizationSuccess : errAuthorizationInternal) << what;
    EXPECT_EQ(mechanism != nullptr, c.created) << what;
    EXPECT_EQ(loginWindow.switches, c.switches) << what;
    if (mechanism != nullptr) table->MechanismDestroy(mechanism);
  }
  EXPECT_EQ(views.log.made, 0) << "no view before the first invoke";
}

TEST_F(BridgeTest, InvokeShowsOneViewAgainAndDeactivateReleasesItOnce) {
  create();
  AuthorizationMechanismRef mechanism = nullptr;
  ASSERT_EQ(makeMechanism("invoke", &mechanism), errAuthorizationSuccess);
  EXPECT_EQ(table->MechanismInvoke(mechanism), errAuthorizationSuccess);
  EXPECT_EQ(table->MechanismInvoke(mechanism), errAuthorizationSuccess);
  EXPECT_EQ(views.log.made, 1);
  EXPECT_EQ(views.log.displayed, 2);
  // The view must get the same callbacks and engine reference the mechanism was created with,
  // since it is given no other way to reach the engine.
  EXPECT_EQ(views.log.callbacks, engine.callbacks());
  EXPECT_EQ(views.log.engine, engine.ref());

  EXPECT_EQ(table->MechanismDeactivate(mechanism), errAuthorizationSuccess);
  // Deactivation already destroys the view, while the mechanism itself lives on until
  // MechanismDestroy.
  EXPECT_EQ(views.log.released, 1);
  EXPECT_EQ(engine.didDeactivateCount, 1);
  EXPECT_EQ(table->MechanismDestroy(mechanism), errAuthorizationSuccess);
  EXPECT_EQ(views.log.released, 1) << "released once, not again at destruction";
  EXPECT_EQ(engine.didDeactivateCount, 1);
  EXPECT_TRUE(engine.results.empty()) << "the frame never decides the result";
}

TEST_F(BridgeTest, DestroyWithoutDeactivateReleasesTheView) {
  create();
  AuthorizationMechanismRef mechanism = nullptr;
  ASSERT_EQ(makeMechanism("invoke", &mechanism), errAuthorizationSuccess);
  table->MechanismInvoke(mechanism);
  table->MechanismDestroy(mechanism);
  // The mechanism owns its view, so destroying it is enough to release the view. The engine is not
  // told of a deactivation it never asked for.
  EXPECT_EQ(views.log.released, 1);
  EXPECT_EQ(engine.didDeactivateCount, 0);
}

TEST_F(BridgeTest, AViewThatCannotBeMadeEndsTheEvaluationInsteadOfHangingIt) {
  create();
  views.fail = true;
  AuthorizationMechanismRef mechanism = nullptr;
  ASSERT_EQ(makeMechanism("invoke", &mechanism), errAuthorizationSuccess);
  EXPECT_EQ(table->MechanismInvoke(mechanism), errAuthorizationInternal);
  views.fail = false;
  // The failure is not remembered: with no view held, the next invoke asks the factory again and
  // shows what it gets.
  EXPECT_EQ(table->MechanismInvoke(mechanism), errAuthorizationSuccess);
  EXPECT_EQ(views.log.displayed, 1);
  table->MechanismDestroy(mechanism);
  EXPECT_TRUE(engine.results.empty());
}

// A mechanism whose wrappers the test can reach.
class Probe : public EXAuthorizationMechanism {
 public:
  using EXAuthorizationMechanism::EXAuthorizationMechanism;
};

TEST_F(BridgeTest, EveryWrapperPassesItsEngineAndReturnsTheCallbacksStatus) {
  create();
  auto* base = static_cast<EXAuthorizationPlugin*>(plugin);
  // The qualified call bypasses the override, which would refuse "any", and gives a plain base
  // mechanism. The caller owns it, and the unique_ptr frees it before TearDown destroys the
  // plug-in.
  std::unique_ptr<EXAuthorizationMechanism> m(
      base->EXAuthorizationPlugin::mechanism("any", engine.ref()));
  ASSERT_TRUE(m);
  // The explicit length keeps the trailing NUL as a sixth byte; from the bare literal the string
  // would end after five.
  engine.setContext("username", std::string("alice\0", 6));
  engine.setHint("authorize-right", "com.ziruvod.identity.sudo");
  // The second round uses a failing status, to tell a status that is passed through from a wrapper
  // that always reports success.
  for (OSStatus status : {errAuthorizationSuccess, errAuthorizationDenied}) {
    engine.status = status;
    // Without this the second round's list would still hold the first round's nine calls.
    engine.calls.clear();
    AuthorizationValue value{3, const_cast<char*>("abc")};
    const AuthorizationValue* out = nullptr;
    AuthorizationContextFlags flags = 0;
    const AuthorizationValueVector* arguments = nullptr;
    AuthorizationSessionId session = nullptr;
    EXPECT_EQ(m->requestInterrupt(), status);
    EXPECT_EQ(m->setResult(kAuthorizationResultUserCanceled), status);
    EXPECT_EQ(m->didDeactivate(), status);
    EXPECT_EQ(m->getContext("username", &flags, &out), status);
    EXPECT_EQ(m->setContext("k", kAuthorizationContextFlagExtractable, &value), status);
    EXPECT_EQ(m->getHint("authorize-right", &out), status);
    EXPECT_EQ(m->setHint("h", &value), status);
    EXPECT_EQ(m->getArguments(&arguments), status);
    EXPECT_EQ(m->getSession(&session), status);
    std::vector<std::string> names;
    for (const auto& call : engine.calls) names.push_back(call.name + ":" + call.key);
    // The order is that of the calls above, and a callback without a key leaves the part after the
    // colon empty.
    EXPECT_EQ(names, (std::vector<std::string>{"RequestInterrupt:", "SetResult:", "DidDeactivate:",
                                               "GetContextValue:username", "SetContextValue:k",
                                               "GetHintValue:authorize-right", "SetHintValue:h",
                                               "GetArguments:", "GetSessionId:"}));
    // What the calls hand out or store is checked only in the successful round; a failing one
    // promises nothing about it.
    if (status == errAuthorizationSuccess) {
      EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultUserCanceled});
      EXPECT_EQ(session, engine.session);
      EXPECT_EQ(arguments, &engine.arguments);
      EXPECT_EQ(flags,
                static_cast<AuthorizationContextFlags>(kAuthorizationContextFlagExtractable));
      EXPECT_EQ(engine.context("k")->bytes, "abc");
    }
  }
  // Not cleared between the rounds, so this covers the calls of both.
  for (AuthorizationEngineRef ref : engine.refsSeen) EXPECT_EQ(ref, engine.ref());
  // The engine still answers with the denied status of the last round, so success here shows that
  // the base invoke() does not depend on a callback.
  EXPECT_EQ(m->invoke(), errAuthorizationSuccess);
}

TEST_F(BridgeTest, ConvenienceAccessors) {
  create();
  auto* base = static_cast<EXAuthorizationPlugin*>(plugin);
  std::unique_ptr<EXAuthorizationMechanism> m(
      base->EXAuthorizationPlugin::mechanism("any", engine.ref()));
  engine.setHint("client-path", "/usr/bin/sudo");
  engine.setContext("pin", "1234", 5);
  EXPECT_EQ(m->hintString("client-path"), "/usr/bin/sudo");
  EXPECT_EQ(m->hintNSData("missing"), std::nullopt);
  EXPECT_EQ(m->contextString("pin"), "1234");

  char buffer[4] = {};
  AuthorizationContextFlags flags = 0;
  // "pin" has four bytes, so a size of 3 is refused and `flags` keeps its 0. With size 4 the bytes
  // are copied and the stored flags, 5, come back.
  EXPECT_FALSE(m->contextData(buffer, 3, &flags, "pin")) << "size mismatch";
  EXPECT_EQ(flags, 0u);
  EXPECT_TRUE(m->contextData(buffer, 4, &flags, "pin"));
  EXPECT_EQ(std::string(buffer, 4), "1234");
  EXPECT_EQ(flags, 5u);
  // "/usr/bin/sudo" is 13 bytes long. A null buffer asks only whether the size fits, so 13
  // succeeds and 12 does not.
  EXPECT_TRUE(m->hintData(nullptr, 13, "client-path"));
  EXPECT_FALSE(m->hintData(nullptr, 12, "client-path"));

  m->setContextString(std::string("bob"), kAuthorizationContextFlagExtractable, "username");
  EXPECT_EQ(engine.context("username")->bytes, "bob") << "written without a NUL";
  m->setContextString(std::nullopt, 0, "empty");
  // No text still stores an entry, one of length 0, rather than leaving the key unset.
  ASSERT_NE(engine.context("empty"), nullptr);
  EXPECT_EQ(engine.context("empty")->bytes, "");
  m->setHintString(std::string("x"), "hint");
  EXPECT_EQ(engine.hint("hint")->bytes, "x");
  EXPECT_TRUE(m->setContextData("ab\0", 3, 1, "raw"));
  EXPECT_EQ(engine.context("raw")->bytes, std::string("ab\0", 3));
  // From here the callbacks report failure, so "pin" reads as none although its value was set
  // above.
  engine.status = errAuthorizationInternal;
  EXPECT_FALSE(m->setContextData("ab", 2, 1, "raw"));
  EXPECT_EQ(m->contextString("pin"), std::nullopt);
}

TEST_F(BridgeTest, SetCallbacksAcceptsOnlyTheHeldOnes) {
  create();
  auto* base = static_cast<EXAuthorizationPlugin*>(plugin);
  const AuthorizationPluginInterface* out = nullptr;
  EXPECT_EQ(base->setCallbacks(engine.callbacks(), &out), base);
  EXPECT_EQ(out, &pluginInterfaceTable());
  FakeEngine other;
  out = nullptr;
  // Other callbacks are refused, `out` stays as it was and the plug-in keeps the ones it holds.
  EXPECT_EQ(base->setCallbacks(other.callbacks(), &out), nullptr);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(base->engineCallback(), engine.callbacks());
}

// The login framework under a temporary root, and a login window that records the switch.
class SwitchTest : public ::testing::Test {
 protected:
  // FrameworkLoginWindowSwitch takes no path, so this has to be the place where it looks.
  std::string frameworkPath() const {
    return root.path("/System/Library/PrivateFrameworks/login.framework/Versions/Current/login");
  }
  void install(const std::string& framework) {
    std::filesystem::create_directories(std::filesystem::path(frameworkPath()).parent_path());
    std::filesystem::copy_file(framework, frameworkPath(),
                               std::filesystem::copy_options::overwrite_existing);
  }
  // The login window's socket, which the framework's switch connects to.
  int listenAsLoginWindow() {
    std::string socketPath = root.runDir() + "/loginwindow";
    // Non-blocking, so that asked() returns at once when nobody has connected. A connection made
    // earlier waits in the backlog until then.
    int server = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(server, 1), 0);
    return server;
  }
  // Whether anybody connected to that socket.
  static bool asked(int loginWindow) {
    int peer = accept4(loginWindow, nullptr, nullptr, SOCK_CLOEXEC);
    // Saved at once, because close() and the check below may change errno.
    const int error = errno;
    if (peer >= 0) close(peer);
    // EAGAIN alone means that nobody came; another error fails the test instead of passing for
    // silence.
    EXPECT_TRUE(peer >= 0 || error == EAGAIN) << std::strerror(error);
    return peer >= 0;
  }
  testing_support::TempRoot root;
};

TEST_F(SwitchTest, AFrameworkWithoutTheSwitchIsOpenedAndClosedAndSwitchesNothing) {
  install(SWITCHLESS_FRAMEWORK_PATH);
  const std::string notes = root.path("/framework-notes");
  // Has to stay set until the switch returns, since the library writes one note on loading and
  // another on unloading.
  ASSERT_EQ(setenv("SWITCHLESS_FRAMEWORK_NOTES", notes.c_str(), 1), 0);
  int loginWindow = listenAsLoginWindow();

  FrameworkLoginWindowSwitch().switchToLoginWindow();
  unsetenv("SWITCHLESS_FRAMEWORK_NOTES");

  std::ifstream file(notes);
  std::string said((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(said, "loaded\nunloaded\n") << "opened, found no switch, closed again";
  EXPECT_FALSE(asked(loginWindow)) << "nobody asked the login window for the console";
  close(loginWindow);
}

TEST_F(SwitchTest, AMissingFrameworkOrAFileThatIsNoSharedObjectDoesNothing) {
  int loginWindow = listenAsLoginWindow();
  switchToLoginWindowEx(frameworkPath());  // not there
  // Now the file exists and is executable, so the attempt fails on its content and not on a
  // missing path.
  root.writeFile("/System/Library/PrivateFrameworks/login.framework/Versions/Current/login",
                 "not a shared object", 0755);
  switchToLoginWindowEx(frameworkPath());
  EXPECT_FALSE(asked(loginWindow));
  close(loginWindow);
}

TEST_F(SwitchTest, ThePresentFrameworkAsksTheLoginWindowToTakeTheConsole) {
  install(LOGIN_FRAMEWORK_PATH);
  int server = listenAsLoginWindow();
  // Record the request the login window gets and answer it.
  std::string received;
  // Answers from a second thread, because the switch runs on this one and may wait for the reply.
  std::thread loginWindow([&] {
    pollfd p{server, POLLIN, 0};
    // The socket is non-blocking, so accept() alone would not wait. After 60 seconds without a
    // connection the thread gives up, `received` stays empty and the test fails instead of
    // hanging.
    if (poll(&p, 1, 60'000) != 1) return;
    int peer = accept(server, nullptr, nullptr);
    char buffer[16];
    ssize_t n = read(peer, buffer, sizeof buffer);
    if (n > 0) received.assign(buffer, static_cast<size_t>(n));
    (void)!write(peer, "ok\n", 3);
    close(peer);
  });
  FrameworkLoginWindowSwitch().switchToLoginWindow();
  // Joining first makes `received` readable without a lock and keeps the socket open for as long
  // as the thread uses it.
  loginWindow.join();
  close(server);
  EXPECT_EQ(received, "switch\n");
}

}  // namespace
}  // namespace varovuruz
