// The admin service: dispatch and its authorization check against the real authorization engine
// (authd, its agent host answering for an administrator), the configuration it shows, saves and
// applies, and the status it reports.
#include "daemon/broker/admin_service.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/broker/broker_test_support.h"
#include "daemon/core/auth_setup.h"
#include "platform/authorization/authorization.h"
#include "platform/authorization/property_list.h"
#include "platform/authorization/rights_db.h"
#include "platform/base/base64.h"
#include "platform/base/files.h"
#include "platform/tools/fake_tool.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/support/gate.h"

namespace zuzudaz {
// Sits in AppConfig's own namespace because GoogleTest finds PrintTo by argument-dependent lookup;
// with it, a failed comparison shows the encoded settings.
void PrintTo(const AppConfig& config, std::ostream* os) { *os << config.encode(); }
}  // namespace zuzudaz

namespace broker_test {
namespace {

using platform::log::Level;
using testing_support::ChildProcess;
using zuzudaz::AdminService;
using zuzudaz::AppConfig;
using zuzudaz::AuthSetup;
namespace tools = platform::tools;

// A missing auth, a malformed one and one the engine turns down are all expected to get this same
// reply.
const Dict kNeedsAdmin{{"ok", "false"}, {"message", "An administrator must approve this change."}};
// Expected only once the authorization has been granted: "restart" without an auth gets
// kNeedsAdmin, and the same command approved by an administrator gets this.
const Dict kUnknown{{"ok", "false"}, {"message", "unknown command"}};

// The store's keychain, with a configuration write that the test can hold while it runs (to make
// two saves overlap) or make fail.
class GatedKeychain : public platform::keychain::Keychain {
 public:
  // Borrows the inner keychain, which must outlive this object. The fixture passes the one that
  // BrokerTest owns, so a test can still reach the stored items around the gate.
  explicit GatedKeychain(platform::keychain::Keychain& inner) : inner_(inner) {}

  // Counts the read before it is forwarded, so configReads() shows that a request has begun to
  // read the configuration even if the read has not yet returned.
  platform::keychain::ReadResult read(std::string_view service, std::string_view account) override {
    if (account == Store::configAccount) {
      std::lock_guard<std::mutex> guard(mutex_);
      ++configReads_;
    }
    return inner_.read(service, account);
  }
  // Forwarded without gate or failure switch. The tests that hold or fail a save therefore depend
  // on the store writing its configuration through replace().
  int32_t add(std::string_view service, std::string_view account, std::string_view data) override {
    return inner_.add(service, account, data);
  }
  int32_t remove(std::string_view service, std::string_view account) override {
    return inner_.remove(service, account);
  }
  int32_t replace(std::string_view service, std::string_view account,
                  std::string_view data) override {
    if (account == Store::configAccount) {
      {
        // The lock ends with this block, before the gate. Were it kept during a held write,
        // configReads() would block in the test thread, and a second request's read would block in
        // read() before being counted, so the overlap test could not see it.
        std::lock_guard<std::mutex> guard(mutex_);
        // Returns before the inner keychain is touched, so the item stored earlier stays in place,
        // as with a write that the real keychain turned down.
        if (failConfigWrites_) return platform::keychain::kErrIO;
      }
      writes.pass();
    }
    return inner_.replace(service, account, data);
  }

  // There is no way back: later configuration writes through this object fail too. Each test has
  // its own gate, so nothing carries over.
  void failConfigWrites() {
    std::lock_guard<std::mutex> guard(mutex_);
    failConfigWrites_ = true;
  }
  // Holds a configuration write, once it has begun.
  testing_support::Gate writes;

  int configReads() {
    std::lock_guard<std::mutex> guard(mutex_);
    return configReads_;
  }

 private:
  platform::keychain::Keychain& inner_;
  // Guards the read count and the failure switch, which the test's thread and the threads running
  // requests both use.
  std::mutex mutex_;
  int configReads_ = 0;
  bool failConfigWrites_ = false;
};

// Listens where the authorization engine would and counts who connects, closing each connection
// at once: a caller that connects gets the engine's internal error.
class CountingEngine {
 public:
  // The socket is bound and listening when the constructor returns, so a caller may connect at
  // once; the backlog keeps the connection until the thread accepts it.
  explicit CountingEngine(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0) {
      // A constructor cannot use the ASSERT macros, which return a value of type void, so the
      // failure is recorded and the thread left unstarted. The destructor checks for that with
      // joinable().
      ADD_FAILURE() << "cannot listen on " << path_;
      return;
    }
    // Started in the body rather than the initializer list because the thread uses connections_,
    // which is declared after thread_ and would not be initialized yet.
    thread_ = std::thread([this] {
      for (;;) {
        int connection = ::accept(fd_, nullptr, nullptr);
        if (connection < 0) {
          // A signal is no reason to stop counting. Any other error ends the loop, which is how
          // the shutdown in the destructor stops the thread.
          if (errno == EINTR) continue;
          return;
        }
        // Counted before the close. A caller that waits for an answer sees the connection end
        // after the count has risen, so a test can read connections() as soon as its request
        // returns.
        ++connections_;
        ::close(connection);
      }
    });
  }
  ~CountingEngine() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    // The join comes before the close so that the thread cannot call accept() on a descriptor
    // number that has been closed and perhaps given out again.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int connections() const { return connections_.load(); }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<int> connections_{0};
};

// True while the thread waits in the kernel on a futex, which is how a thread blocked on a mutex
// that another thread holds looks from outside.
bool waitsOnFutex(pid_t tid) {
  // On Linux the first field of this file is the number of the system call the thread is blocked
  // in, or the word "running".
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;  // "running" does not parse
  // The stream test covers both a thread that is running and one whose file cannot be opened.
  // Waiting on a condition variable is a futex wait too, so a true result suggests a held mutex
  // but does not prove one.
  return static_cast<bool>(in) && number == SYS_futex;
}

// Puts a GatedKeychain between the store and BrokerTest's keychain and builds the admin service on
// top. The authorization engine is left to the tests, which either start the real one with
// startAuthd() or put a CountingEngine on its socket path.
class AdminServiceTest : public BrokerTest {
 protected:
  void SetUp() override {
    // Must come first: the lines below use the keychain, clock, random source and file root that
    // it sets up.
    BrokerTest::SetUp();
    // Qt programs started by the test inherit this variable and so need no display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The broker is dropped before the store is replaced and made again after the new store has
    // loaded, so that no broker is left over from the store that BrokerTest::SetUp() made.
    broker.reset();
    gate = std::make_unique<GatedKeychain>(*keychain);
    store = std::make_unique<Store>(*gate, clock, random, root.root());
    store->load();
    broker = makeBroker();

    // What applying a configuration writes to.
    for (const char* dir : {"/etc/pam.d", "/Library/Preferences"}) {
      ASSERT_TRUE(platform::ensureDirectory(root.path(dir), 0755, 0, 0));
    }
    root.writeFile("/System/Library/CoreServices/SystemVersion.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>ProductName</key><string>macOS</string>"
                   "<key>ProductVersion</key><string>14.2</string></dict></plist>\n");
    // Test programs stand in for the system tools while toolScope lives. SetConfigTest lays a
    // second table of recording tools over this one.
    tools::ToolTable table;
    table.set(tools::kSecurity, ZIRUVOD_TEST_SECURITY);
    table.set(tools::kDefaults, ZIRUVOD_TEST_DEFAULTS);
    table.set(tools::kCreateHomeDir, ZIRUVOD_TEST_CREATEHOMEDIR);
    toolScope.emplace(table);

    // Two accounts with known passwords, one an administrator and one not, so that the approval
    // cases can tell a wrong password from a right password that lacks the standing.
    dir::LocalDirectoryNode node;
    testing_support::addUser(node, "admin1", 701, 20, "admin1 pw", /*admin=*/true);
    testing_support::addUser(node, "staff1", 702, 20, "staff1 pw", /*admin=*/false);

    // Built last, because it keeps references to the store, the broker and the assets.
    adminService = std::make_unique<AdminService>(*store, *broker, assets);
  }

  // Takes things down in reverse: the service before what it refers to, then the process holding
  // the authorization before the engine that issued it. It also runs when SetUp() stopped early or
  // no engine was started, hence the check on authd.
  void TearDown() override {
    adminService.reset();
    holder.reset();
    if (authd) {
      EXPECT_EQ(authd->stop(), 0);
    }
    authd.reset();
    toolScope.reset();
    BrokerTest::TearDown();
  }

  // The result can be dereferenced unchecked because the service's handle() wraps handleAdmin(),
  // which returns a map for every request. The peer is null, so what the tests see follows from
  // the request.
  Dict admin(const Dict& request) { return *adminService->handle(nullptr, request); }
  // Takes the request by value, so adding the auth leaves the shared case tables unchanged. An
  // "auth" already in the request is replaced.
  Dict admin(Dict request, const std::string& auth) {
    request["auth"] = auth;
    return admin(request);
  }

  // The configuration right granted to anyone, so that a test about what a change does is not
  // about who may make it.
  void grantConfigureToAnyone() {
    // The class "allow" grants without a prompt, so startAuthd() needs no scripted answers.
    // Applying a configuration writes the daemon's own rule back over this one, so the grant lasts
    // until the first save is applied.
    testing_support::writeRule(rights, std::string(AuthSetup::kConfigureRight),
                               "<key>class</key><string>allow</string>");
  }

  void startAuthd(const std::string& answers = "") {
    authd = std::make_unique<testing_support::AuthdProcess>(AUTHD_PATH, answers);
    ASSERT_TRUE(authd->ready()) << "authd did not start";
  }

  // The "auth" the configuration application would send: the Base64 external form of an
  // authorization that another process created and holds.
  std::string applicationAuth() {
    // The child process is kept in `holder` until TearDown(), so that the authorization outlasts
    // the requests that use it.
    return testing_support::heldAuthorization(AUTHD_TEST_CLIENT_PATH, holder);
  }

  void removeConfig() {
    // Removes the item behind the gate and expects to find one, since BrokerTest::SetUp() leaves a
    // configuration stored. The store is not told; the tests that follow this with "Configured" =
    // "false" or a missing configuration rely on it reading the keychain afresh.
    ASSERT_EQ(keychain->remove(Store::keychainService, Store::configAccount),
              platform::keychain::kSuccess);
  }

  std::unique_ptr<GatedKeychain> gate;
  // Optional so that the replacement of the tools can begin in SetUp() and end in TearDown()
  // rather than with the fixture object.
  std::optional<tools::ScopedToolTable> toolScope;
  platform::authorization::RightsDatabase rights;
  std::unique_ptr<testing_support::AuthdProcess> authd;
  std::unique_ptr<ChildProcess> holder;
  std::unique_ptr<AdminService> adminService;
};

// --- Dispatch and authorization ---

TEST_F(AdminServiceTest, ReadingNeedsNoAuthorization) {
  // Takes the engine's socket path, so a request that consulted the engine would show up in the
  // count checked at the end.
  CountingEngine engine(root.runDir() + "/authd");
  link("alice", 501, alice.name, "mac pw");

  EXPECT_EQ(admin({{"cmd", "getConfig"}})["AppKeySet"], "true");
  EXPECT_EQ(admin({{"cmd", "getStatus"}})["LinkedAccounts"], "1");
  Dict listed = admin({{"cmd", "listUsers"}});
  EXPECT_EQ(listed, broker->linkedAccounts());
  EXPECT_NE(listed["Users"].find("\"local\":\"alice\""), std::string::npos) << listed["Users"];
  EXPECT_EQ(engine.connections(), 0);
}

struct Refusal {
  const char* name;
  Dict request;
};
// Makes GoogleTest print the case by name; for a struct it cannot print, it falls back to dumping
// the raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// The content is arbitrary; the length is what matters. 31, 32 and 33 bytes all encode to 44
// characters, ending in "==", "=" and no padding, so a check on the length of the text could not
// tell them apart: the decoded size has to be looked at.
std::string base64Of(size_t bytes) { return platform::base64::encode(std::string(bytes, '\x5a')); }

// An external form is 32 bytes, and its text must be strict Base64. Cutting the 44 characters to
// 43 drops the single "=", and the line break makes 45; a lenient decoder would still get 32 bytes
// from both. "GetConfig" is here because command names match by exact case, so it does not count
// as the read that needs no authorization.
const Refusal kRefusals[] = {
    {"UnlinkWithoutAuth", {{"cmd", "unlinkUser"}, {"user", "alice"}, {"localOnly", "true"}}},
    {"SetConfigWithoutAuth", {{"cmd", "setConfig"}, {"AppId", "other"}, {"AppKey", "other"}}},
    {"UnknownCommandWithoutAuth", {{"cmd", "restart"}}},
    {"NoCommandWithoutAuth", {}},
    {"ReadCommandInOtherLetters", {{"cmd", "GetConfig"}}},
    {"AuthOf31Bytes",
     {{"cmd", "unlinkUser"}, {"user", "alice"}, {"localOnly", "true"}, {"auth", base64Of(31)}}},
    {"AuthOf33Bytes",
     {{"cmd", "unlinkUser"}, {"user", "alice"}, {"localOnly", "true"}, {"auth", base64Of(33)}}},
    {"AuthNotBase64",
     {{"cmd", "unlinkUser"}, {"user", "alice"}, {"localOnly", "true"}, {"auth", "not*base64"}}},
    {"AuthWithoutPadding",
     {{"cmd", "unlinkUser"},
      {"user", "alice"},
      {"localOnly", "true"},
      {"auth", base64Of(32).substr(0, 43)}}},
    {"AuthWithLineBreak",
     {{"cmd", "unlinkUser"},
      {"user", "alice"},
      {"localOnly", "true"},
      {"auth", base64Of(32).insert(20, "\n")}}},
};

class AdminRefusalTest : public AdminServiceTest, public ::testing::WithParamInterface<Refusal> {};

// The count of zero is the point: the reply alone would be the same if the engine had been asked
// and had said no. The user record, the configuration and the refresh count then show that nothing
// was done before the refusal.
TEST_P(AdminRefusalTest, IsRefusedWithoutAskingTheEngineAndChangesNothing) {
  CountingEngine engine(root.runDir() + "/authd");
  link("alice", 501, alice.name, "mac pw");
  const auto config = store->config();

  EXPECT_EQ(admin(GetParam().request), kNeedsAdmin);
  EXPECT_EQ(engine.connections(), 0);
  EXPECT_TRUE(userRecord("alice").has_value());
  EXPECT_EQ(store->config(), config);
  EXPECT_EQ(assets.refreshes, 0);
}

// GoogleTest builds the test names from this, so the case names must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Cases, AdminRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the refusal cases: with the right size and encoding, the auth does reach the
// engine, once. The engine hangs up without answering, and that failure must count as a refusal.
TEST_F(AdminServiceTest, AWellFormedAuthIsPutToTheEngine) {
  CountingEngine engine(root.runDir() + "/authd");
  link("alice", 501, alice.name, "mac pw");

  // 32 bytes that no engine handed out: asked about, and refused.
  EXPECT_EQ(admin({{"cmd", "unlinkUser"}, {"user", "alice"}, {"auth", base64Of(32)}}), kNeedsAdmin);
  EXPECT_EQ(engine.connections(), 1);
  EXPECT_TRUE(userRecord("alice").has_value());
}

// With the rules the daemon writes, an administrator's credentials extend the application's
// authorization; anyone else's, or none, do not.
struct Approval {
  const char* name;
  // Handed to startAuthd(); the answers are listed in the order in which the prompts are to
  // receive them.
  const char* answers;  // what the agent host's credentials prompt is answered
  Dict request;
  Dict reply;
};
void PrintTo(const Approval& a, std::ostream* os) { *os << a.name; }

const char* const kAdministrator =
    R"({"answers": [{"action": "ok", "user": "admin1", "password": "admin1 pw"}]})";

// The password of staff1 is right each time, so that refusal comes from the account not being an
// administrator's. The unknown command shows that authorization is settled before the command is
// looked up: once approved, it gets kUnknown instead of kNeedsAdmin.
const Approval kApprovals[] = {
    {"AdministratorForAnUnknownCommand", kAdministrator, {{"cmd", "restart"}}, kUnknown},
    {"AdministratorForAnUnlink",
     kAdministrator,
     {{"cmd", "unlinkUser"}, {"user", "alice"}, {"localOnly", "true"}},
     {{"ok", "true"}, {"DeviceRemoved", "false"}}},
    {"SomeoneWhoIsNoAdministrator",
     R"({"answers": [{"action": "ok", "user": "staff1", "password": "staff1 pw"},
                     {"action": "ok", "user": "staff1", "password": "staff1 pw"},
                     {"action": "ok", "user": "staff1", "password": "staff1 pw"}]})",
     {{"cmd", "unlinkUser"}, {"user", "alice"}, {"localOnly", "true"}},
     kNeedsAdmin},
    {"WrongPasswordThenCancel",
     R"({"answers": [{"action": "ok", "user": "admin1", "password": "not it"},
                     {"action": "cancel"}]})",
     {{"cmd", "unlinkUser"}, {"user", "alice"}, {"localOnly", "true"}},
     kNeedsAdmin},
};

class AdminApprovalTest : public AdminServiceTest,
                          public ::testing::WithParamInterface<Approval> {};

TEST_P(AdminApprovalTest, AnswersAsTheEngineDecides) {
  const Approval& a = GetParam();
  link("alice", 501, alice.name, "mac pw");
  // Writes the daemon's real rule instead of calling grantConfigureToAnyone(), because here the
  // decision itself is under test. The assertions below confirm the rule first, so that a wrong
  // rule is not mistaken for a wrong decision.
  AuthSetup::ensureCustomRights();
  platform::authorization::Plist rule;
  ASSERT_EQ(rights.read(AuthSetup::kConfigureRight, rule), platform::authorization::DbStatus::Ok);
  EXPECT_EQ(platform::authorization::stringList(rule.get(), "rule"),
            std::vector<std::string>{"authenticate-admin"})
      << "the configuration right as the daemon writes it";
  startAuthd(a.answers);
  const std::string auth = applicationAuth();

  EXPECT_EQ(admin(a.request, auth), a.reply);
  // Derives the expected effect from the case: an unlink answered with "ok" = "true" must have
  // removed the record, while a refused unlink or the "restart" command must have left it.
  const bool unlinked = a.request.at("cmd") == "unlinkUser" && a.reply.at("ok") == "true";
  EXPECT_EQ(userRecord("alice").has_value(), !unlinked);
  // The auth text stands for a live authorization, so it must not turn up in the log, whether it
  // was accepted or not.
  EXPECT_FALSE(logged(auth));
}

INSTANTIATE_TEST_SUITE_P(Cases, AdminApprovalTest, ::testing::ValuesIn(kApprovals),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Configuration ---

// `base` with the named settings changed.
AppConfig configWith(AppConfig base,
                     std::initializer_list<std::pair<std::string_view, std::string>> changes) {
  // Looks each name up in AppConfig::members() and writes through the member pointer. A name that
  // matches no member changes nothing and raises no error, so the names in the tables must be
  // spelled exactly.
  for (const auto& [name, value] : changes) {
    for (const AppConfig::Member& m : AppConfig::members()) {
      if (m.name == name) base.*(m.field) = value;
    }
  }
  return base;
}

// A stored configuration whose every setting differs from its default.
AppConfig storedConfig() {
  // With no setting at its default, a merge that keeps a stored value and one that resets it give
  // different results. A setting added to AppConfig needs a non-default value here too.
  return configWith({}, {{"AccountURL", "https://old.example.com/api"},
                         {"AppId", "app-old"},
                         {"AppKey", "key-old"},
                         {"TenantId", "tenant-old"},
                         {"AuthMode", "ziruvod"},
                         {"Branding", "true"},
                         {"LoginMode", "macos"},
                         {"OfflineOnly", "true"},
                         {"SudoFallback", "false"},
                         {"PromptFallback", "false"},
                         {"TouchId", "false"},
                         {"PasswordLogin", "false"},
                         {"PasswordScreen", "macos"}});
}

const char* const kURL = "https://id.example.com";
// The hook is off even with AuthMode "ziruvod", because SetUp() installs no PAM module; compare
// the test that puts one in place and gets "on".
const Dict kSaved{{"ok", "true"}, {"SudoHook", "off"}};
const Dict kNeedKey{{"ok", "false"}, {"message", "Enter the key and the secret."}};
// This check comes before the one for the key: a plain http address with blank AppId and AppKey
// gets this message, not kNeedKey. An address without any scheme, such as "id.example.com/", is
// accepted and saved as typed.
const Dict kNeedHttps{{"ok", "false"}, {"message", "The account URL must start with https://."}};

struct Merge {
  const char* name;
  bool stored;      // storedConfig() is stored; else no configuration
  bool writeFails;  // the keychain refuses to store the configuration
  // OfflineOnly may appear here but is not taken from a request. In OnlyTheExactWordsCount the
  // request says "false" and the stored "true" survives.
  Dict request;     // without "cmd" and "auth"
  Dict reply;
  std::optional<AppConfig> saved;  // none: the configuration stays as it was, and is not applied
};
void PrintTo(const Merge& m, std::ostream* os) { *os << m.name; }

// An absent setting goes one of two ways. TenantId, AuthMode and Branding are reset, to "",
// "default" and "false"; LoginMode, the fallbacks, TouchId and the password settings keep their
// stored value, as does a blank AppKey. A setting that is present but not one of the exact words
// falls back to its default, not to the stored value: over a stored "false", SudoFallback "False"
// gives "true", and over a stored "macos", LoginMode "MACOS" gives "ziruvod".
const Merge kMerges[] = {
    {"MissingKeysResetOrKeepTheStoredValue",
     true,
     false,
     {{"AccountURL", kURL}, {"AppId", "app-new"}, {"AppKey", ""}},
     kSaved,
     configWith(storedConfig(), {{"AccountURL", kURL},
                                 {"AppId", "app-new"},
                                 {"TenantId", ""},
                                 {"AuthMode", "default"},
                                 {"Branding", "false"}})},
    {"OnlyTheExactWordsCount",
     true,
     false,
     {{"AccountURL", "id.example.com/"},
      {"AppId", "app-new"},
      {"AppKey", "key-new"},
      {"TenantId", "tenant-new"},
      {"AuthMode", "Ziruvod"},
      {"Branding", "yes"},
      {"LoginMode", "MACOS"},
      {"OfflineOnly", "false"},
      {"SudoFallback", "False"},
      {"PromptFallback", ""},
      {"TouchId", "no"},
      {"PasswordLogin", "0"},
      {"PasswordScreen", "Macos"}},
     kSaved,
     configWith(AppConfig{}, {{"AccountURL", "id.example.com/"},
                              {"AppId", "app-new"},
                              {"AppKey", "key-new"},
                              {"TenantId", "tenant-new"},
                              {"OfflineOnly", "true"}})},
    {"TheWordsAreTaken",
     false,
     false,
     {{"AccountURL", kURL},
      {"AppId", "app-new"},
      {"AppKey", "key-new"},
      {"AuthMode", "ziruvod"},
      {"Branding", "true"},
      {"LoginMode", "macos"},
      {"SudoFallback", "false"},
      {"PromptFallback", "false"},
      {"TouchId", "false"},
      {"PasswordLogin", "false"},
      {"PasswordScreen", "macos"}},
     kSaved,
     configWith(storedConfig(), {{"AccountURL", kURL},
                                 {"AppId", "app-new"},
                                 {"AppKey", "key-new"},
                                 {"TenantId", ""},
                                 {"OfflineOnly", "false"}})},
    {"NothingStoredMissingKeysTakeTheDefaults",
     false,
     false,
     {{"AccountURL", kURL}, {"AppId", "app-new"}, {"AppKey", "key-new"}},
     kSaved,
     configWith(AppConfig{}, {{"AccountURL", kURL}, {"AppId", "app-new"}, {"AppKey", "key-new"}})},
    {"BlankKeyWithNothingStored",
     false,
     false,
     {{"AccountURL", kURL}, {"AppId", "app-new"}, {"AppKey", ""}},
     kNeedKey,
     std::nullopt},
    {"BlankAppId",
     true,
     false,
     {{"AccountURL", kURL}, {"AppId", ""}, {"AppKey", "key-new"}},
     kNeedKey,
     std::nullopt},
    {"PlainHttpIsRefusedFirst",
     false,
     false,
     {{"AccountURL", "http://id.example.com"}, {"AppId", ""}, {"AppKey", ""}},
     kNeedHttps,
     std::nullopt},
    {"PlainHttpOverAStoredConfiguration",
     true,
     false,
     {{"AccountURL", "http://id.example.com"}, {"AppId", "app-new"}, {"AppKey", "key-new"}},
     kNeedHttps,
     std::nullopt},
    {"KeychainRefusesTheSave",
     true,
     true,
     {{"AccountURL", kURL}, {"AppId", "app-new"}, {"AppKey", "key-new"}},
     {{"ok", "false"}, {"message", "The configuration could not be saved. Nothing was changed."}},
     std::nullopt},
};

class SetConfigTest : public AdminServiceTest, public ::testing::WithParamInterface<Merge> {};

TEST_P(SetConfigTest, MergesTheRequestOverTheStoredConfiguration) {
  const Merge& m = GetParam();
  if (m.stored) {
    ASSERT_TRUE(store->saveConfig(storedConfig()));
  } else {
    removeConfig();
  }
  grantConfigureToAnyone();
  startAuthd();
  const std::string auth = applicationAuth();
  // Recording tools, to see whether the configuration was applied.
  tools::FakeTool security(root.path("/fakes/security"));
  tools::FakeTool defaults(root.path("/fakes/defaults"));
  tools::ToolTable table;
  table.set(tools::kSecurity, security.path());
  table.set(tools::kDefaults, defaults.path());
  tools::ScopedToolTable fakes(table);
  // Taken after the setup and before the request, as the value a refused or failed save must leave
  // behind.
  const std::optional<AppConfig> before = store->config();
  // Switched on only now, because the saveConfig() in the setup goes through the same gate and has
  // to succeed.
  if (m.writeFails) gate->failConfigWrites();

  Dict request = m.request;
  request["cmd"] = "setConfig";
  EXPECT_EQ(admin(request, auth), m.reply);

  const bool applied = m.saved.has_value();
  EXPECT_EQ(store->config(), applied ? m.saved : before);
  // The security tool must have been called exactly when the configuration was applied. For the
  // defaults tool the test asks less: that a refused save leaves it alone.
  EXPECT_EQ(security.calls().empty(), !applied);
  if (!applied) {
    EXPECT_THAT(defaults.calls(), ::testing::IsEmpty());
  }
  // The assets are asked for fresh texts and logo once per applied configuration; a refused or
  // failed save must not trigger it.
  EXPECT_EQ(assets.refreshes, applied ? 1 : 0);
  EXPECT_EQ(logged("configuration changed by an administrator"), applied);
  EXPECT_FALSE(logged(auth));
}

INSTANTIATE_TEST_SUITE_P(Cases, SetConfigTest, ::testing::ValuesIn(kMerges),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdminServiceTest, ASavedConfigurationIsAppliedAtOnceAndShownWithoutItsKey) {
  // The PAM module as an installer leaves it, so that the sudo lines are wanted.
  for (const char* dir : {"/usr", "/usr/local", "/usr/local/lib", "/usr/local/lib/pam"}) {
    // The directories are made one level at a time, outermost first, so that each gets this mode
    // and owner.
    ASSERT_TRUE(platform::ensureDirectory(root.path(dir), 0755, 0, 0));
  }
  root.writeFile(std::string(AuthSetup::kModulePath), "module", 0444);
  grantConfigureToAnyone();
  startAuthd();
  const std::string auth = applicationAuth();

  Dict reply = admin({{"cmd", "setConfig"},
                      {"AccountURL", kURL},
                      {"AppId", "app-new"},
                      {"AppKey", "key-new"},
                      {"TenantId", "tenant-new"},
                      {"AuthMode", "ziruvod"}},
                     auth);

  const AppConfig expected = configWith(AppConfig{}, {{"AccountURL", kURL},
                                                      {"AppId", "app-new"},
                                                      {"AppKey", "key-new"},
                                                      {"TenantId", "tenant-new"},
                                                      {"AuthMode", "ziruvod"}});
  EXPECT_EQ(store->config(), expected);
  // "on" here, unlike kSaved, because the PAM module is in place and AuthMode is "ziruvod".
  EXPECT_EQ(reply, (Dict{{"ok", "true"}, {"SudoHook", "on"}}));
  EXPECT_EQ(AuthSetup::sudoHookState(expected), "on");
  // Applied: the daemon's own rights, the plug-in in the login right and the sudo lines.
  platform::authorization::Plist rule;
  // The test began with this right open to anyone, so finding "authenticate-admin" shows that
  // applying the configuration rewrote the rule.
  ASSERT_EQ(rights.read(AuthSetup::kConfigureRight, rule), platform::authorization::DbStatus::Ok);
  EXPECT_EQ(platform::authorization::stringList(rule.get(), "rule"),
            std::vector<std::string>{"authenticate-admin"});
  EXPECT_TRUE(AuthSetup::consoleUsesZiruvod());
  EXPECT_NE(root.readFile("/etc/pam.d/sudo_local").find(AuthSetup::kModulePath), std::string::npos);
  EXPECT_EQ(assets.refreshes, 1);
  // The request named no LoginMode, so the "login: ziruvod" in this line comes from the default.
  EXPECT_TRUE(logs.has(Level::Info,
                       "configuration changed by an administrator (prompts and sudo: ziruvod, "
                       "login: ziruvod)"));
  EXPECT_FALSE(logged(auth));
  // The application key is a secret: it must stay out of the log, and getConfig below reports only
  // whether one is set.
  EXPECT_FALSE(logged("key-new"));

  EXPECT_EQ(admin({{"cmd", "getConfig"}}), (Dict{{"ok", "true"},
                                                 {"AccountURL", kURL},
                                                 {"AppId", "app-new"},
                                                 {"AppKeySet", "true"},
                                                 {"TenantId", "tenant-new"},
                                                 {"AuthMode", "ziruvod"},
                                                 {"Branding", "false"},
                                                 {"LoginMode", "ziruvod"},
                                                 {"SudoFallback", "true"},
                                                 {"PromptFallback", "true"},
                                                 {"TouchId", "true"},
                                                 {"PasswordLogin", "true"},
                                                 {"PasswordScreen", "ziruvod"}}));
}

// A save reads the stored configuration, merges the request into it and writes the result, and
// those steps must not interleave with another save. Otherwise the second request would merge into
// the configuration from before the first and write back the old key and Touch ID setting.
TEST_F(AdminServiceTest, OverlappingSavesBothLand) {
  grantConfigureToAnyone();
  startAuthd();
  const std::string auth = applicationAuth();
  const Dict first{{"cmd", "setConfig"},  {"AccountURL", kURL}, {"AppId", "app-new"},
                   {"AppKey", "key-new"}, {"TouchId", "false"}, {"auth", auth}};
  // Keeps the stored key and Touch ID setting, and changes the approvals.
  const Dict second{{"cmd", "setConfig"}, {"AccountURL", kURL},    {"AppId", "app-new"},
                    {"AppKey", ""},       {"AuthMode", "ziruvod"}, {"auth", auth}};

  // The first save waits at its write while the second request comes in.
  gate->writes.holdNext();
  // Each thread writes its own reply, and the test reads them after both joins, so they need no
  // lock.
  Dict firstReply, secondReply;
  std::thread one([&] { firstReply = admin(first); });
  gate->writes.awaitHeld();
  // By now the first save has done its reading and is held at its write, so any further read must
  // come from the second request.
  const int readsBefore = gate->configReads();
  // Polled by the test's thread while the second one sets it. Zero means that thread has not
  // started yet.
  std::atomic<pid_t> secondThread{0};
  std::thread two([&] {
    secondThread = static_cast<pid_t>(::syscall(SYS_gettid));
    secondReply = admin(second);
  });
  // Either the second request waits for the first (as it must), or it has read the configuration
  // the first one is about to replace.
  EXPECT_TRUE(testing_support::waitUntil([&] {
    // Accepts the wrong outcome as well as the right one, so that a missing lock is reported by
    // the next check at once instead of by a timeout.
    return gate->configReads() > readsBefore || (secondThread != 0 && waitsOnFutex(secondThread));
  }));
  // An EXPECT rather than an ASSERT, as above: returning early would destroy two joinable
  // std::thread objects, which ends the whole program.
  EXPECT_EQ(gate->configReads(), readsBefore) << "the second request read during the first save";
  gate->writes.release();
  one.join();
  two.join();

  EXPECT_EQ(firstReply, kSaved);
  EXPECT_EQ(secondReply, kSaved);
  // Holds something from both requests: "key-new" and TouchId "false" could only come from the
  // first, AuthMode "ziruvod" only from the second.
  EXPECT_EQ(store->config(), configWith(AppConfig{}, {{"AccountURL", kURL},
                                                      {"AppId", "app-new"},
                                                      {"AppKey", "key-new"},
                                                      {"AuthMode", "ziruvod"},
                                                      {"TouchId", "false"}}));
  EXPECT_EQ(assets.refreshes, 2);
}

TEST_F(AdminServiceTest, ShowsTheStoredConfigurationAsItIs) {
  saveConfig([](AppConfig& c) {
    // Not a word setConfig would store. getConfig must show the stored text unchanged instead of
    // turning it into a default.
    c.AuthMode = "Weird";
    c.AppKey = "";
    c.OfflineOnly = "true";
  });
  Dict shown = admin({{"cmd", "getConfig"}});
  // "ok" and twelve settings: AppKeySet stands in for AppKey, and OfflineOnly is left out.
  EXPECT_EQ(shown.size(), 13u);
  EXPECT_EQ(shown["AuthMode"], "Weird");
  EXPECT_EQ(shown["AppKeySet"], "false");
  EXPECT_EQ(shown["AccountURL"], config.AccountURL);
  EXPECT_FALSE(shown.contains("AppKey"));
  EXPECT_FALSE(shown.contains("OfflineOnly"));
}

TEST_F(AdminServiceTest, WithNothingStoredShowsTheDefaultsAndAsksNoService) {
  link("alice", 501, alice.name, "mac pw");
  removeConfig();

  EXPECT_EQ(admin({{"cmd", "getConfig"}}), (Dict{{"ok", "true"},
                                                 {"AccountURL", ""},
                                                 {"AppId", ""},
                                                 {"AppKeySet", "false"},
                                                 {"TenantId", ""},
                                                 {"AuthMode", "default"},
                                                 {"Branding", "false"},
                                                 {"LoginMode", "ziruvod"},
                                                 {"SudoFallback", "true"},
                                                 {"PromptFallback", "true"},
                                                 {"TouchId", "true"},
                                                 {"PasswordLogin", "true"},
                                                 {"PasswordScreen", "ziruvod"}}));
  // The account linked earlier is still counted, since links do not depend on a configuration.
  EXPECT_EQ(admin({{"cmd", "getStatus"}}), (Dict{{"ok", "true"},
                                                 {"Configured", "false"},
                                                 {"Online", "false"},
                                                 {"LoginActive", "false"},
                                                 {"LinkedAccounts", "1"},
                                                 {"SudoHook", "off"}}));
  // Without a configuration there is no service to ask, so "Online" must be "false" without any
  // request going out.
  EXPECT_THAT(standin->requests(), ::testing::IsEmpty());
}

TEST_F(AdminServiceTest, StatusReportsTheConfigurationTheServiceAndTheSystem) {
  link("alice", 501, alice.name, "mac pw");
  link("bob", 502, "bob@example.com", "mac pw");
  // Changes the login right directly, without saving a configuration, so "LoginActive" must be
  // read from the system's state.
  AuthSetup::setConsole(true);
  saveConfig([](AppConfig& c) { c.OfflineOnly = "true"; });  // plays no part

  EXPECT_EQ(admin({{"cmd", "getStatus"}}), (Dict{{"ok", "true"},
                                                 {"Configured", "true"},
                                                 {"Online", "true"},
                                                 {"LoginActive", "true"},
                                                 {"LinkedAccounts", "2"},
                                                 {"SudoHook", "off"}}));
  // One status request costs exactly one ping.
  EXPECT_EQ(standin->requests(Endpoint::Ping).size(), 1u);

  // The HTTP status is still 200, so "Online" has to follow the IsHealthy value in the body.
  standin->script(Endpoint::Ping, Answer::json(200, {{"IsHealthy", false}}));
  EXPECT_EQ(admin({{"cmd", "getStatus"}})["Online"], "false");

  // Without a key the configuration is incomplete and gives no client to ask.
  saveConfig([](AppConfig& c) { c.AppKey = ""; });
  Dict status = admin({{"cmd", "getStatus"}});
  EXPECT_EQ(status["Configured"], "false");
  EXPECT_EQ(status["Online"], "false");
  // Still two, one for each of the earlier status requests: the incomplete configuration led to no
  // third ping.
  EXPECT_EQ(standin->requests(Endpoint::Ping).size(), 2u);
}

}  // namespace
}  // namespace broker_test
