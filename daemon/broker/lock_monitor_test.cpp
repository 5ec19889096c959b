// The lock monitor, the console restore and the overlay service of an in-process server on a
// manual clock, under a temporary system root: the real security tool and rights database, one
// recording fake standing in for defaults, pkill and ps (so that the order of their runs shows),
// and a console user the test sets. The lock monitor's helpers are real connections to the
// session service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "daemon/broker/broker.h"
#include "daemon/broker/broker_fakes.h"
#include "daemon/broker/console_restorer.h"
#include "daemon/broker/helper_table.h"
#include "daemon/broker/overlay_service.h"
#include "daemon/broker/xpc_server.h"
#include "daemon/core/auth_setup.h"
#include "daemon/core/local_accounts.h"
#include "daemon/core/store.h"
#include "platform/authorization/property_list.h"
#include "platform/authorization/rights_db.h"
#include "platform/base/random.h"
#include "platform/keychain/keychain.h"
#include "platform/log/log.h"
#include "platform/system/system_info.h"
#include "platform/tools/fake_tool.h"
#include "platform/tools/tool_table.h"
#include "testing/support/temp_root.h"

namespace zuzudaz {
namespace {

using namespace std::chrono_literals;
using broker_test::noClient;
using broker_test::ScriptedLockBroker;
using platform::xpc::Connection;
using platform::xpc::Event;
using platform::xpc::Message;
using platform::xpc::StringMap;
using TimePoint = platform::Clock::TimePoint;
namespace tools = platform::tools;
namespace authz = platform::authorization;

// How long a test watches for something that must not happen.
constexpr auto kQuiet = 50ms;

// The requirement the test's helpers place on the service they connect to. Server and helpers are
// the same program here, so LockMonitorTest::SetUp() registers this executable under the same
// identifier and team; change both together.
const std::string kHelperPin =
    "anchor apple generic and certificate leaf[subject.OU] = \"D8AV2IZU4D\" and identifier "
    "\"com.ziruvod.dudadoza\"";
// The expected command lines start with the real tool's path, although the fake runs in its place.
const std::vector<std::string> kDefaultsRun = {
    "/usr/bin/defaults",   "write", "/Library/Preferences/com.apple.loginwindow",
    "DisableFDEAutoLogin", "-bool", "YES"};
// Matches processes named exactly loginwindow that belong to uid 0, so the login window of a
// person's own session is not hit.
const std::vector<std::string> kPkillRun = {"/usr/bin/pkill", "-U", "0", "-x", "loginwindow"};
// The empty titles after the equals signs suppress the header line, so the output is only rows of
// uid and path, the form the tests script below.
const std::vector<std::string> kPsRun = {"/bin/ps", "-axo", "uid=,comm="};
const std::string kLoginWindow =
    "/System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow";
// Compared with captured log text, so a change to the wording in the daemon has to be made here
// too.
constexpr char kRestoredLine[] =
    "login window back on the Ziruvod sign-in screen after a macOS sign-in";
constexpr char kNotRestoredLine[] =
    "the login right still does not use the Ziruvod sign-in after restoreLogin";

// The path of this test program, the key under which SetUp() registers its code identity. readlink
// adds no terminator, so the string is built from the returned length; a failure gives an empty
// path.
std::string selfExe() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Values that other threads add and a test waits for.
template <class T>
class Recorder {
 public:
  void add(T value) {
    std::lock_guard<std::mutex> guard(mutex_);
    values_.push_back(std::move(value));
    // Wakes every waiter, since each may be waiting for a different size.
    changed_.notify_all();
  }
  // Waits in real time, only as a bound on a broken test or to watch for something unwanted.
  bool awaitSize(size_t n, std::chrono::milliseconds limit = 10s) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before the first wait, so values added earlier count and a call that
    // is already satisfied returns at once.
    return changed_.wait_for(lock, limit, [&] { return values_.size() >= n; });
  }
  // Returns a copy, so a test can go through the values while other threads keep adding.
  std::vector<T> all() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return values_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<T> values_;
};

// The running system as the daemon sees it: the console user the test sets. Every question is
// recorded with the time of the clock, which shows when a console-restore tick ran.
class Console final : public platform::system::SystemInfo {
 public:
  explicit Console(platform::Clock& clock) : clock_(clock) {}
  std::optional<platform::system::ConsoleUser> consoleUser() const override {
    // Recorded before the answer is given and under the recorder's own lock, so a question counts
    // whether or not anyone is at the console.
    questions.add(clock_.now());
    std::lock_guard<std::mutex> guard(mutex_);
    return user_;
  }
  std::string computerName() const override { return "Test Mac"; }
  std::optional<platform::system::OSVersion> osVersion() const override {
    return platform::system::OSVersion{14, 2, 0};
  }
  void set(std::optional<platform::system::ConsoleUser> user) {
    std::lock_guard<std::mutex> guard(mutex_);
    user_ = std::move(user);
  }

  // Mutable because consoleUser() is const and still has to record the question.
  mutable Recorder<TimePoint> questions;

 private:
  platform::Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<platform::system::ConsoleUser> user_;
};

// The daemon's parts wired together over a temporary root. The members are declared in the order
// they depend on each other, and the server comes last, so it is destroyed first, while the broker
// and the helper table it refers to still exist.
class MonitorTest : public ::testing::Test {
 protected:
  // Runs after all members are built, so the default server already exists here, though not
  // started. Every test begins with a complete configuration that wants the Ziruvod login.
  MonitorTest() {
    store.load();
    saveConfig("ziruvod");
    tools::ToolTable table;
    table.set(tools::kSecurity, ZIRUVOD_TEST_SECURITY);
    for (std::string_view path : {tools::kDefaults, tools::kPkill, tools::kPs}) {
      table.set(path, tool.path());
    }
    // The scope is an optional member because it can only be made once the table is filled; it
    // then lasts as long as the fixture.
    toolScope.emplace(table);
  }

  // "none" stores no configuration, "incomplete" one without its application key.
  void saveConfig(const std::string& loginMode) {
    // Removes the stored item itself, so the store finds no configuration at all rather than an
    // empty one.
    if (loginMode == "none") {
      keychain.remove(Store::keychainService, Store::configAccount);
      return;
    }
    AppConfig config;
    config.AccountURL = "https://127.0.0.1:9";
    config.AppId = "app-1";
    // The incomplete case keeps the login mode "ziruvod", so the missing key is the only thing
    // that can make the daemon turn it down.
    config.AppKey = loginMode == "incomplete" ? "" : "key-1";
    config.LoginMode = loginMode == "incomplete" ? "ziruvod" : loginMode;
    // A failed ASSERT only leaves this helper, not the calling test, and needs a function that
    // returns void.
    ASSERT_TRUE(store.saveConfig(config));
  }

  std::unique_ptr<XPCServer> makeServer(XPCServer::Handlers handlers = {},
                                        std::function<bool(uint32_t)> checkLock = nullptr) {
    // The script belongs to the one broker that all servers of the fixture share, so making a
    // server without a check also clears the script set for an earlier one.
    broker.script = std::move(checkLock);
    return std::make_unique<XPCServer>(helperTable, broker, handlers, clock);
  }

  void atConsole(const std::string& name, uint32_t uid) {
    console.set(platform::system::ConsoleUser{name, uid});
  }

  // Whether the rights database was ever written (it holds the stock rules until then).
  bool rightsWritten() const { return std::filesystem::exists(root.path("/var/db/auth.db")); }
  // Opens the database file anew instead of asking AuthSetup, so the result is what was really
  // written. A failed read gives an empty list, in which no mechanism is found.
  std::vector<std::string> consoleMechanisms() const {
    authz::Plist rule;
    authz::RightsDatabase db(root.path("/var/db/auth.db"), platform::Clock::real());
    if (db.read(AuthSetup::kConsoleRight, rule) != authz::DbStatus::Ok) return {};
    return authz::stringList(rule.get(), "mechanisms").value_or(std::vector<std::string>{});
  }

  // Only the command lines, in the order they ran; what the tools were given as input is checked
  // separately.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : tool.calls()) out.push_back(call.argv);
    return out;
  }

  // Calls the service directly, without a connection, so the peer is null. The result is
  // dereferenced unchecked, so this suits only commands that are answered.
  StringMap overlay(const StringMap& request) { return *overlayService.handle(nullptr, request); }

  testing_support::TempRoot root;
  platform::ManualClock clock;
  platform::SystemRandom random;
  platform::keychain::FileKeychain keychain{
      root.path(std::string(platform::keychain::FileKeychain::kSystemDirectory))};
  Store store{keychain, clock, random, root.root()};
  broker_test::DroppedAudit audit;
  broker_test::FakeAssets assets;
  zuzudaz::NoHelpers noHelpers;
  ScriptedLockBroker broker{store, clock, random, noClient(), audit, assets, noHelpers};
  HelperTable helperTable{clock};
  // Held by pointer so that a test can end it early. The overlay service keeps a reference to it,
  // so no overlay command may be sent after that.
  std::unique_ptr<ConsoleRestorer> consoleRestore = std::make_unique<ConsoleRestorer>(store, clock);
  OverlayService overlayService{store, *consoleRestore};
  Console console{clock};
  // Makes the console above the one LocalAccounts asks. Declared after it, so the scope ends
  // before the console is destroyed.
  LocalAccounts::ScopedSystemInfo consoleScope{console};
  tools::FakeTool tool{root.path("/fakes/tool")};
  std::optional<tools::ScopedToolTable> toolScope;
  platform::log::Capture logs;
  std::unique_ptr<XPCServer> server = makeServer();
};

// --- Console restore ---------------------------------------------------------------------------

struct RestoreCase {
  const char* name;
  const char* loginMode;  // as saveConfig takes it
  bool someoneAtConsole;
  // Whether the timer is still on after its first tick.
  bool keepsRunning;
  // Whether that tick put the Ziruvod sign-in back, which shows in the rights database, the tool
  // runs and the log.
  bool restored;
};

// GoogleTest finds this by argument lookup and prints the case's name in messages instead of the
// raw bytes of the struct.
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

class ConsoleRestoreTest : public MonitorTest, public ::testing::WithParamInterface<RestoreCase> {};

// A tick does nothing while nobody is at the console and the timer goes on. Once someone is there
// the timer ends, whatever the configuration says; the configuration only decides whether the
// sign-in is restored, so "macos", "none" and "incomplete" stop without a change.
TEST_P(ConsoleRestoreTest, TickWaitsForAUserThenRestoresWhatTheConfigurationWants) {
  const RestoreCase& c = GetParam();
  saveConfig(c.loginMode);
  if (c.someoneAtConsole) atConsole("alice", 501);
  const TimePoint start = clock.now();
  consoleRestore->startConsoleRestore();
  ASSERT_TRUE(consoleRestore->consoleRestoreRunning());

  clock.advance(3s);
  ASSERT_TRUE(console.questions.awaitSize(1));
  EXPECT_EQ(consoleRestore->consoleRestoreRunning(), c.keepsRunning);
  // Exactly one question, asked at start + 3 s, so the first tick comes a full interval after the
  // start and not at once.
  EXPECT_EQ(console.questions.all(), std::vector<TimePoint>{start + 3s});

  // The file's existence is checked as well as the rule, since a database rewritten with the stock
  // rule would also report that Ziruvod is not in use.
  EXPECT_EQ(rightsWritten(), c.restored);
  EXPECT_EQ(AuthSetup::consoleUsesZiruvod(), c.restored);
  // Only defaults runs, and no pkill: unlike "restoreLogin", this path leaves the login window
  // running.
  EXPECT_EQ(runs(), c.restored ? std::vector<std::vector<std::string>>{kDefaultsRun}
                               : std::vector<std::vector<std::string>>{});
  for (const auto& call : tool.calls()) EXPECT_TRUE(call.input.empty());
  EXPECT_EQ(logs.has(platform::log::Level::Info, kRestoredLine), c.restored);

  // A running timer asks again 3 s later; a stopped one never does.
  clock.advance(3s);
  // The limit depends on what is expected: up to 10 s of real time for a tick that must come, but
  // only 50 ms of watching for one that must not.
  EXPECT_EQ(console.questions.awaitSize(2, c.keepsRunning ? 10000ms : kQuiet), c.keepsRunning);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleRestoreTest,
    ::testing::Values(RestoreCase{"NobodyAtTheConsole", "ziruvod", false, true, false},
                      RestoreCase{"UserWithZiruvodLogin", "ziruvod", true, false, true},
                      RestoreCase{"UserWithMacosLogin", "macos", true, false, false},
                      RestoreCase{"UserWithoutConfiguration", "none", true, false, false},
                      RestoreCase{"UserWithIncompleteConfiguration", "incomplete", true, false,
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers both ways to stop the timer, the direct call and the overlay command, and then moves the
// clock past the first tick to show that neither start left one behind.
TEST_F(MonitorTest, AStopRightAfterAStartLeavesTheTimerOff) {
  EXPECT_FALSE(consoleRestore->consoleRestoreRunning());
  consoleRestore->startConsoleRestore();
  consoleRestore->stopConsoleRestore();
  EXPECT_FALSE(consoleRestore->consoleRestoreRunning());

  // The overlay's "restoreLogin" stops it the same way.
  consoleRestore->startConsoleRestore();
  EXPECT_EQ(overlay({{"cmd", "restoreLogin"}})["ok"], "true");
  EXPECT_FALSE(consoleRestore->consoleRestoreRunning());

  clock.advance(3s);
  EXPECT_FALSE(console.questions.awaitSize(1, kQuiet));
}

// The first start would tick at start + 3 s. The second, at start + 2 s, moves that to start + 5
// s, and with nobody at the console the next tick follows at start + 8 s.
TEST_F(MonitorTest, ASecondStartReplacesTheTimerAndItsDelayCountsAgain) {
  const TimePoint start = clock.now();
  consoleRestore->startConsoleRestore();
  ASSERT_TRUE(consoleRestore->consoleRestoreRunning());
  clock.advance(2s);
  consoleRestore->startConsoleRestore();
  ASSERT_TRUE(consoleRestore->consoleRestoreRunning());

  clock.advance(1s);  // the first timer's tick would be due now
  EXPECT_FALSE(console.questions.awaitSize(1, kQuiet));
  clock.advance(2s);
  ASSERT_TRUE(console.questions.awaitSize(1));
  clock.advance(3s);
  ASSERT_TRUE(console.questions.awaitSize(2));
  // Two timers running side by side would have asked more often than this.
  EXPECT_FALSE(console.questions.awaitSize(3, kQuiet));
  EXPECT_EQ(console.questions.all(), (std::vector<TimePoint>{start + 5s, start + 8s}));
}

// Destroying the restorer while its timer runs must be enough to end it, without a call to
// stopConsoleRestore().
TEST_F(MonitorTest, StoppingTheServerAndTheConsoleRestoreEndsIt) {
  consoleRestore->startConsoleRestore();
  ASSERT_TRUE(consoleRestore->consoleRestoreRunning());
  server.reset();
  consoleRestore.reset();
  clock.advance(3s);
  EXPECT_FALSE(console.questions.awaitSize(1, kQuiet));
}

// --- Overlay service ---------------------------------------------------------------------------

struct StateCase {
  const char* name;
  const char* loginMode;
  bool ourRule;  // the login right holds the plug-in's mechanism
  // The expected reply values, as the strings the service sends.
  const char* ziruvod;
  const char* active;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class OverlayStateTest : public MonitorTest, public ::testing::WithParamInterface<StateCase> {};

// The two answers are independent: "ziruvod" tells what the configuration wants and "active" what
// the login right holds now. With the macOS login configured over our rule they are "false" and
// "true".
TEST_P(OverlayStateTest, ReportsTheConfigurationAndTheRightsDatabase) {
  const StateCase& c = GetParam();
  saveConfig(c.loginMode);
  if (c.ourRule) AuthSetup::setConsole(true);
  EXPECT_EQ(overlay({{"cmd", "state"}}),
            (StringMap{{"ok", "true"}, {"ziruvod", c.ziruvod}, {"active", c.active}}));
  // Asking for the state must have no side effects, so no tool may run.
  EXPECT_TRUE(runs().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlayStateTest,
    ::testing::Values(StateCase{"StockRuleWithZiruvodLogin", "ziruvod", false, "true", "false"},
                      StateCase{"OurRuleWithZiruvodLogin", "ziruvod", true, "true", "true"},
                      StateCase{"StockRuleWithoutConfiguration", "none", false, "false", "false"},
                      StateCase{"OurRuleWithoutConfiguration", "none", true, "false", "true"},
                      StateCase{"MacosLogin", "macos", true, "false", "true"},
                      StateCase{"IncompleteConfiguration", "incomplete", false, "false", "false"}),
    [](const auto& info) { return std::string(info.param.name); });

// A refusal must come before any step is taken: the timer is not stopped, no tool runs and the
// rights database is not written.
TEST_F(MonitorTest, RestoreLoginIsRefusedWhenTheLoginWindowIsNotMeantToUseZiruvod) {
  for (const char* loginMode : {"macos", "none", "incomplete"}) {
    saveConfig(loginMode);
    consoleRestore->startConsoleRestore();
    EXPECT_EQ(overlay({{"cmd", "restoreLogin"}}), (StringMap{{"ok", "false"}})) << loginMode;
    // Nothing changed, and the running console restore goes on.
    EXPECT_TRUE(consoleRestore->consoleRestoreRunning()) << loginMode;
    EXPECT_TRUE(runs().empty()) << loginMode;
    EXPECT_FALSE(rightsWritten()) << loginMode;
  }
}

// The second field of the reply depends on the process list. A login window of uid 501 beside the
// one of uid 0 gives switch "true"; with only the one of uid 0 it is "false".
TEST_F(MonitorTest, RestoreLoginPutsTheSignInBackAndRestartsTheLoginWindow) {
  struct Case {
    std::string ps;
    const char* switchTo;
  };
  const Case cases[] = {
      {"    0 " + kLoginWindow + "\n  501 " + kLoginWindow + "\n", "true"},
      {"    0 " + kLoginWindow + "\n    0 /usr/sbin/cfprefsd\n", "false"},
  };
  std::vector<std::vector<std::string>> expectedRuns;
  for (const Case& c : cases) {
    tool.script(c.ps, 0);
    EXPECT_EQ(overlay({{"cmd", "restoreLogin"}}),
              (StringMap{{"ok", "true"}, {"switch", c.switchTo}}));
    // The fake keeps its calls across both rounds, so the expectation grows from three runs to
    // six. The order matters: the preference is written before the login window is ended, and the
    // processes are listed last.
    expectedRuns.insert(expectedRuns.end(), {kDefaultsRun, kPkillRun, kPsRun});
    EXPECT_EQ(runs(), expectedRuns);
  }
  for (const auto& call : tool.calls()) EXPECT_TRUE(call.input.empty());
  EXPECT_TRUE(AuthSetup::consoleUsesZiruvod());
  auto mechanisms = consoleMechanisms();
  // Two restores have run by now, so a count of one shows that the second did not insert the
  // mechanism again.
  EXPECT_EQ(std::count(mechanisms.begin(), mechanisms.end(), AuthSetup::kOurMechanism), 1);
  EXPECT_FALSE(logs.contains(kNotRestoredLine));
}

// The person at the screen gets the same answer whether or not the rule was written; a failure
// shows only in the log.
TEST_F(MonitorTest, RestoreLoginAnswersAsUsualButLogsWhenTheRuleCannotBeWritten) {
  // The rights database cannot take its change lock, so every write of a rule fails.
  ASSERT_TRUE(std::filesystem::create_directories(root.path("/var/db/auth.db.lock")));
  // The listing is still read although the exit status is 1: the login window of uid 501 makes
  // switch "true".
  tool.script("  501 " + kLoginWindow + "\n", 1);  // the tools fail too

  EXPECT_EQ(overlay({{"cmd", "restoreLogin"}}), (StringMap{{"ok", "true"}, {"switch", "true"}}));
  EXPECT_EQ(runs(), (std::vector<std::vector<std::string>>{kDefaultsRun, kPkillRun, kPsRun}));
  EXPECT_FALSE(AuthSetup::consoleUsesZiruvod());
  EXPECT_TRUE(logs.has(platform::log::Level::Error, kNotRestoredLine));
}

// Commands match exactly, capitals included, and only under the key "cmd"; a missing or empty
// command is refused in the same way.
TEST_F(MonitorTest, UnknownOverlayCommandsAreRefusedWithoutAMessage) {
  for (const StringMap& request :
       {StringMap{}, StringMap{{"cmd", ""}}, StringMap{{"cmd", "State"}},
        StringMap{{"cmd", "restorelogin"}}, StringMap{{"command", "state"}}}) {
    EXPECT_EQ(overlay(request), (StringMap{{"ok", "false"}}));
  }
  EXPECT_TRUE(runs().empty());
}

// --- Lock monitor ------------------------------------------------------------------------------

// A session helper of the test: a real connection to the session service that subscribes as the
// uid it is given and keeps every event the daemon sends it.
class Helper {
 public:
  explicit Helper(uint32_t uid) : queue_("com.ziruvod.test.helper") {
    conn_ = Connection::createClient(std::string(XPCServer::sessionService), kHelperPin, &queue_);
    // Set before resume(), so no event can arrive without a handler. Events that are not messages,
    // such as the error when the connection ends, are not recorded.
    conn_->setEventHandler([this](const Event& event) {
      if (const auto* message = std::get_if<Message>(&event))
        events_.add(platform::xpc::decode(*message));
    });
    conn_->resume();
    // Waits for the reply, so by the time the constructor returns the service has handled the
    // subscription.
    subscribed_ = ask({{"cmd", "subscribe"}, {"uid", std::to_string(uid)}});
  }
  ~Helper() {
    conn_->cancel();
    queue_.sync([] {});  // the last events are handled while this object still lives
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  bool subscribed() const { return subscribed_; }
  // Once this returns, every event the daemon sent before the call has been taken in: events
  // and replies come in order on the connection, and events are handled on the helper's queue.
  void settle() {
    ask({{"cmd", "ping"}});
    queue_.sync([] {});
  }
  const Recorder<StringMap>& events() const { return events_; }

 private:
  // Any message counts as success and its contents are not looked at; an error event, which also
  // covers a refused connection, gives false.
  bool ask(const StringMap& request) {
    Event reply = conn_->sendWithReplySync(platform::xpc::encode(request), 30s);
    return std::holds_alternative<Message>(reply);
  }

  // The queue and the recorder are declared before the connection, whose handler uses them, and so
  // outlive it.
  platform::dispatch::SerialQueue queue_;
  Recorder<StringMap> events_;
  std::shared_ptr<Connection> conn_;
  bool subscribed_ = false;
};

// The session service of these tests: {"cmd": "subscribe", "uid": ...} puts the connection into
// the subscriber table under that uid, so that one process can stand for helpers of several users.
class SubscribingAsTold final : public zuzudaz::RequestHandler {
 public:
  explicit SubscribingAsTold(HelperTable& helpers) : helpers_(helpers) {}
  // Answers every command with ok, not only "subscribe"; Helper::settle() depends on getting a
  // reply to its "ping".
  std::optional<StringMap> handle(const Peer& peer, const StringMap& request) override {
    auto cmd = request.find("cmd");
    if (cmd != request.end() && cmd->second == "subscribe") {
      const auto uid = static_cast<uint32_t>(std::stoul(request.at("uid")));
      helpers_.withSubscribers([&](HelperTable::Subscribers& subscribers) {
        // Writes the entry directly, because HelperTable::subscribe() would take the peer's own
        // uid, which is the same for all helpers of this process. The sequence stays 0, which is
        // enough here: deliverLock() goes to all helpers of a uid and only askHelper() compares
        // sequences.
        subscribers[peer->id()] = HelperTable::Subscriber{.conn = peer, .uid = uid};
      });
    }
    return StringMap{{"ok", "true"}};
  }

 private:
  HelperTable& helpers_;
};

// One question of the lock monitor: whose session it was about and the manual clock's time when it
// was asked.
struct Check {
  uint32_t uid;
  TimePoint at;
  bool operator==(const Check&) const = default;
};

class LockMonitorTest : public MonitorTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the services run as root";
    // This test program is the session helper that the session service admits.
    root.writeFile("/etc/ziruvod/code-identities.json",
                   "{\"" + selfExe() +
                       "\": {\"identifier\": \"com.ziruvod.dudadoza\", \"teamOU\": "
                       "\"D8AV2IZU4D\", \"anchor\": \"developer\"}}");
    // Replaces the fixture's default server with one that has the subscribing session handler and
    // a check that records each question and says only lockedUid must lock.
    server = makeServer({.session = &subscribing}, [this](uint32_t uid) {
      checks.add(Check{uid, clock.now()});
      return uid == lockedUid;
    });
    server->start();
  }

  std::unique_ptr<Helper> helper(uint32_t uid) {
    auto h = std::make_unique<Helper>(uid);
    EXPECT_TRUE(h->subscribed());
    return h;
  }

  // Counts the events a helper received and fails the test if one of them is anything but a lock.
  static size_t locks(const Helper& h) {
    auto events = h.events().all();
    EXPECT_TRUE(std::all_of(events.begin(), events.end(), [](const StringMap& e) {
      return e == StringMap{{"event", "lock"}};
    }));
    return events.size();
  }

  SubscribingAsTold subscribing{helperTable};
  Recorder<Check> checks;
  uint32_t lockedUid = 501;
};

// Uid 501 has two helpers and 502 has one: two checks for three connections, then one lock to each
// helper of 501 and none to that of 502.
TEST_F(LockMonitorTest, EachUidIsCheckedOnceAndEveryHelperOfALockedUidIsSentLock) {
  auto first = helper(501);
  auto other = helper(502);
  auto second = helper(501);

  // Runs one tick by hand. The checks are read right after it without waiting, so they must be
  // made before the call returns.
  server->lockMonitorTick();

  std::vector<uint32_t> checked;
  for (const Check& c : checks.all()) checked.push_back(c.uid);
  // The order in which the uids are checked is left open, so the list is sorted before comparing.
  std::sort(checked.begin(), checked.end());
  EXPECT_EQ(checked, (std::vector<uint32_t>{501, 502}));
  // Without this, a count of 0 for the helper of 502 could just mean that a wrong lock had not
  // arrived yet.
  for (Helper* h : {first.get(), other.get(), second.get()}) h->settle();
  EXPECT_EQ(locks(*first), 1u);
  EXPECT_EQ(locks(*second), 1u);
  EXPECT_EQ(locks(*other), 0u);
}

TEST_F(LockMonitorTest, WithoutSubscribersNothingIsChecked) {
  server->lockMonitorTick();
  EXPECT_TRUE(checks.all().empty());
}

// Each tick is tested from both sides: nothing at 4.999 s and a check at 5 s, nothing at 7.999 s
// and a check at 8 s, then a further one at 11 s.
TEST_F(LockMonitorTest, TicksComeFiveSecondsAfterStartThenEveryThreeSeconds) {
  const TimePoint start = clock.now();
  // Someone must be subscribed before the first tick, since a tick without subscribers checks
  // nothing and would leave no trace.
  auto locked = helper(501);

  clock.advance(4999ms);
  EXPECT_FALSE(checks.awaitSize(1, kQuiet));
  clock.advance(1ms);
  ASSERT_TRUE(checks.awaitSize(1));
  clock.advance(2999ms);
  EXPECT_FALSE(checks.awaitSize(2, kQuiet));
  clock.advance(1ms);
  ASSERT_TRUE(checks.awaitSize(2));
  clock.advance(3s);
  ASSERT_TRUE(checks.awaitSize(3));

  EXPECT_EQ(checks.all(),
            (std::vector<Check>{{501, start + 5s}, {501, start + 8s}, {501, start + 11s}}));
  // A check is recorded before its lock is sent, so the third event may still be on its way when
  // the third check is seen.
  ASSERT_TRUE(locked->events().awaitSize(3));
  EXPECT_EQ(locks(*locked), 3u);
}

}  // namespace
}  // namespace zuzudaz
