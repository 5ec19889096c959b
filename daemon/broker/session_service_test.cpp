// The session service and the daemon's way to the session helpers, over real sockets: helpers
// (the scriptable fake, in this process or as its own program) subscribe on an XPCServer of the
// test, and the test asks them, as the broker does, through hasHelper, askHelper and deliverLock.

#include "daemon/broker/session_service.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "daemon/broker/broker.h"
#include "daemon/broker/broker_fakes.h"
#include "daemon/broker/xpc_server.h"
#include "daemon/core/store.h"
#include "platform/base/base64.h"
#include "platform/base/paths.h"
#include "platform/base/pid_file.h"
#include "platform/base/random.h"
#include "platform/keychain/keychain.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/fake_session_helper/fake_session_helper.h"
#include "testing/p256_verify/p256_verify.h"
#include "testing/support/temp_root.h"

namespace zuzudaz {
namespace {

using namespace std::chrono_literals;
using Dict = HelperChannel::Dict;
using platform::xpc::Connection;
using testing_support::FakeSessionHelper;
using Json = nlohmann::json;

constexpr char kTable[] = "/etc/ziruvod/code-identities.json";
constexpr uint32_t kOtherUid = 501;
constexpr uint32_t kNobody = 65534;

std::string selfExe() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::string tableEntry(const std::string& path, const std::string& identifier) {
  return "\"" + path + "\": {\"identifier\": \"" + identifier +
         "\", \"teamOU\": \"D8AV2IZU4D\", \"anchor\": \"developer\"}";
}

// What a client must require of a server that runs as `identifier`.
std::string pinnedAs(const std::string& identifier) {
  return "anchor apple generic and certificate leaf[subject.OU] = \"D8AV2IZU4D\" and identifier "
         "\"" +
         identifier + "\"";
}

std::string b64(std::string_view bytes) { return platform::base64::encode(bytes); }

// True when `signatureBase64` is a DER ECDSA signature over SHA-256 of `message` by the key whose
// raw public form (X then Y) is `publicKeyBase64`.
bool verifies(const std::string& publicKeyBase64, std::string_view message,
              const std::string& signatureBase64) {
  auto raw = platform::base64::decode(publicKeyBase64);
  auto signature = platform::base64::decode(signatureBase64);
  return raw && signature && testing_support::p256Verifies(*raw, message, *signature);
}

class SessionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the services run as root";
    // This test runs the server and, in-process, its helpers: it is listed as the helper, and its
    // helpers pin the server as that same program.
    listPrograms({{selfExe(), "com.ziruvod.dudadoza"}});
    keychain = std::make_unique<platform::keychain::FileKeychain>(
        root.path(std::string(platform::keychain::FileKeychain::kSystemDirectory)));
    store = std::make_unique<Store>(*keychain, clock, random, root.root());
    store->load();
    auto scripted = std::make_unique<broker_test::ScriptedLockBroker>(
        *store, clock, random, broker_test::noClient(), audit, assets, noHelpers);
    // Nobody is ever locked: the lock monitor, whose timer runs on this clock too, stays quiet.
    scripted->script = [](uint32_t) { return false; };
    broker = std::move(scripted);
    session = std::make_unique<SessionService>(helperTable, *store);
    server = std::make_unique<XPCServer>(helperTable, *broker,
                                         XPCServer::Handlers{.session = session.get()}, clock);
    server->start();
  }

  void listPrograms(const std::map<std::string, std::string>& programs) {
    std::string table;
    for (const auto& [path, identifier] : programs) {
      table += (table.empty() ? "" : ", ") + tableEntry(path, identifier);
    }
    root.writeFile(kTable, "{" + table + "}");
  }

  // A subscribed in-process helper, closed when the test ends.
  FakeSessionHelper& helper() {
    FakeSessionHelper::Options options;
    options.requirement = pinnedAs("com.ziruvod.dudadoza");
    auto& made = *helpers.emplace_back(std::make_unique<FakeSessionHelper>(options));
    EXPECT_TRUE(made.connect());
    return made;
  }

  size_t entriesOf(uint32_t uid) {
    return helperTable.withSubscribers([uid](const HelperTable::Subscribers& subscribers) {
      size_t n = 0;
      for (const auto& [id, s] : subscribers) n += s.uid == uid ? 1 : 0;
      return n;
    });
  }

  // askHelper on a thread of its own. The clock moves only when the test says so; should the call
  // not come back within a real-time bound all the same, the test fails and the clock is pushed
  // far ahead so that the thread ends.
  std::future<std::optional<Dict>> askLater(uint32_t uid, Dict request,
                                            platform::Clock::Duration timeout) {
    return std::async(std::launch::async, [this, uid, request = std::move(request), timeout] {
      return helperTable.askHelper(uid, request, timeout);
    });
  }
  std::optional<Dict> result(std::future<std::optional<Dict>>& pending,
                             std::chrono::milliseconds limit = 10s) {
    if (pending.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "askHelper did not come back";
      clock.advance(24h);
    }
    return pending.get();
  }
  std::optional<Dict> ask(uint32_t uid, Dict request, platform::Clock::Duration timeout = 2s) {
    auto pending = askLater(uid, std::move(request), timeout);
    return result(pending);
  }

  testing_support::TempRoot root;
  platform::ManualClock clock;
  HelperTable helperTable{clock};
  platform::SystemRandom random;
  std::unique_ptr<platform::keychain::FileKeychain> keychain;
  std::unique_ptr<Store> store;
  broker_test::DroppedAudit audit;
  broker_test::FakeAssets assets;
  zuzudaz::NoHelpers noHelpers;
  std::unique_ptr<Broker> broker;
  std::unique_ptr<SessionService> session;
  std::unique_ptr<XPCServer> server;
  std::vector<std::unique_ptr<FakeSessionHelper>> helpers;
};

TEST_F(SessionServiceTest, SessionCommands) {
  AppConfig complete;
  complete.AccountURL = "https://tenant.example";
  complete.AppId = "app";
  complete.AppKey = "key";
  AppConfig macos = complete;
  macos.LoginMode = "macos";
  AppConfig incomplete = complete;
  incomplete.AppKey.clear();
  struct Case {
    const char* what;
    std::optional<AppConfig> config;
    Dict request;
    Dict reply;
    size_t entries;  // subscriptions once answered
  };
  const Case cases[] = {
      {"state without configuration",
       std::nullopt,
       {{"cmd", "state"}},
       {{"ok", "true"}, {"ziruvod", "false"}},
       0},
      {"state, Ziruvod sign-in",
       complete,
       {{"cmd", "state"}},
       {{"ok", "true"}, {"ziruvod", "true"}},
       0},
      {"state, macOS sign-in",
       macos,
       {{"cmd", "state"}},
       {{"ok", "true"}, {"ziruvod", "false"}},
       0},
      {"state, incomplete configuration",
       incomplete,
       {{"cmd", "state"}},
       {{"ok", "true"}, {"ziruvod", "false"}},
       0},
      {"unknown command", complete, {{"cmd", "lock"}}, {{"ok", "false"}}, 0},
      {"command of another case", complete, {{"cmd", "Subscribe"}}, {{"ok", "false"}}, 0},
      {"no command", complete, {{"event", "lock"}}, {{"ok", "false"}}, 0},
      {"subscribe", std::nullopt, {{"cmd", "subscribe"}}, {{"ok", "true"}}, 1},
  };
  for (const Case& c : cases) {
    if (c.config) {
      ASSERT_TRUE(store->saveConfig(*c.config)) << c.what;
    } else {
      keychain->remove(Store::keychainService, Store::configAccount);
    }
    auto connection = Connection::createClient(std::string(XPCServer::sessionService),
                                               pinnedAs("com.ziruvod.dudadoza"));
    ASSERT_TRUE(connection);
    connection->setEventHandler([](const platform::xpc::Event&) {});
    connection->resume();
    auto reply = connection->sendWithReplySync(platform::xpc::encode(c.request), 10s);
    ASSERT_TRUE(std::holds_alternative<platform::xpc::Message>(reply)) << c.what;
    EXPECT_EQ(platform::xpc::decode(std::get<platform::xpc::Message>(reply)), c.reply) << c.what;
    EXPECT_EQ(entriesOf(0), c.entries) << c.what;
    connection->cancel();
    ASSERT_TRUE(testing_support::waitUntil([&] { return entriesOf(0) == 0; })) << c.what;
  }
}

// One entry per connection, however often it subscribes; this test runs as root, so every entry
// carries uid 0.
TEST_F(SessionServiceTest, OneEntryPerConnectionUnderThePeersUid) {
  EXPECT_FALSE(helperTable.hasHelper(0));
  FakeSessionHelper& first = helper();
  ASSERT_TRUE(first.resubscribe());
  ASSERT_TRUE(first.resubscribe());
  EXPECT_EQ(entriesOf(0), 1u);
  EXPECT_TRUE(helperTable.hasHelper(0));
  EXPECT_FALSE(helperTable.hasHelper(kOtherUid));
  helper();
  EXPECT_EQ(entriesOf(0), 2u);
  EXPECT_EQ(helperTable.withSubscribers([](const HelperTable::Subscribers& s) { return s.size(); }),
            2u);
}

TEST_F(SessionServiceTest, LockReachesEveryHelperOfTheUidAndAQuestionTheNewestOnly) {
  FakeSessionHelper& older = helper();
  FakeSessionHelper& newer = helper();
  older.answer("touchIdCheck", {{"from", "older"}});
  newer.answer("touchIdCheck", {{"from", "newer"}});

  helperTable.deliverLock(kOtherUid);
  helperTable.deliverLock(0);
  for (FakeSessionHelper* h : {&older, &newer}) {
    ASSERT_TRUE(h->waitFor("lock"));
    // Had the other uid's lock reached this helper, it would have come first on the connection.
    ASSERT_EQ(h->events().size(), 1u);
    EXPECT_EQ(h->events()[0].request, (Dict{{"event", "lock"}}));
  }

  const Dict sign{{"event", "touchIdSign"}, {"id", "J1"},      {"key", "a2V5"},
                  {"challenge", "Y2g="},    {"reason", "Why"}, {"fingerprintSet", ""}};
  newer.answer("touchIdSign", {{"result", "lockout"}});
  EXPECT_EQ(ask(0, sign), (Dict{{"result", "lockout"}}));
  EXPECT_EQ(newer.requests("touchIdSign"), std::vector<Dict>{sign});
  EXPECT_EQ(ask(0, {{"event", "touchIdCheck"}}), (Dict{{"from", "newer"}}));
  EXPECT_TRUE(older.requests("touchIdCheck").empty());

  // Subscribing again makes the older connection the uid's most recent helper.
  ASSERT_TRUE(older.resubscribe());
  EXPECT_EQ(ask(0, {{"event", "touchIdCheck"}}), (Dict{{"from", "older"}}));
  EXPECT_EQ(newer.requests("touchIdCheck").size(), 1u);

  // No helper of the uid: nothing at once (the clock never moves, so a wait would never end).
  EXPECT_EQ(ask(kOtherUid, {{"event", "touchIdCheck"}}, 120s), std::nullopt);
}

// A helper gone, or going while the daemon waits for it, is not waited for.
TEST_F(SessionServiceTest, HelperThatGoesAwayIsNotWaitedFor) {
  FakeSessionHelper& closing = helper();
  closing.close();
  ASSERT_TRUE(testing_support::waitUntil([&] { return !helperTable.hasHelper(0); }));
  EXPECT_EQ(ask(0, {{"event", "touchIdCheck"}}, 120s), std::nullopt);

  struct Case {
    const char* what;
    bool dropOnArrival;  // else: holds the request, then closes
  };
  for (const Case& c : {Case{"drops its connection on the request", true},
                        Case{"closes with the request unanswered", false}}) {
    FakeSessionHelper& h = helper();
    if (c.dropOnArrival) {
      h.dropOn("touchIdSign");
    } else {
      h.silence("touchIdSign");
    }
    auto pending = askLater(0, {{"event", "touchIdSign"}, {"id", "J"}}, 120s);
    ASSERT_TRUE(h.waitFor("touchIdSign")) << c.what;
    if (!c.dropOnArrival) h.close();
    EXPECT_EQ(result(pending), std::nullopt) << c.what;
    EXPECT_TRUE(testing_support::waitUntil([&] { return !helperTable.hasHelper(0); })) << c.what;
  }
}

TEST_F(SessionServiceTest, SilentHelperTimesOutOnTheClockAndItsLateReplyIsDropped) {
  FakeSessionHelper& h = helper();
  h.silence("touchIdCheck");
  auto pending = askLater(0, {{"event", "touchIdCheck"}}, 2s);
  // The request is out, so its deadline is set.
  ASSERT_TRUE(h.waitFor("touchIdCheck"));
  clock.advance(2s - 1ms);
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_EQ(result(pending), std::nullopt);

  // The answer comes after all; the next question gets its own.
  EXPECT_EQ(h.releaseHeld("touchIdCheck", Dict{{"available", "late"}}), 1u);
  h.restore("touchIdCheck");
  EXPECT_EQ(ask(0, {{"event", "touchIdCheck"}}), (Dict{{"available", "true"}}));
  EXPECT_TRUE(helperTable.hasHelper(0));
}

TEST_F(SessionServiceTest, FakeHelperAnswersAsTheRealOneDoes) {
  FakeSessionHelper& h = helper();
  EXPECT_EQ(ask(0, {{"event", "touchIdCheck"}}), (Dict{{"available", "true"}}));
  EXPECT_EQ(ask(0, {{"event", "touchIdOther"}}), (Dict{{"ok", "false"}}));

  auto created = ask(0, {{"event", "touchIdCreate"}}, 10s);
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["ok"], "true");
  EXPECT_EQ((*created)["fingerprintSet"], "ZmluZ2VycHJpbnRzLTE=");
  const std::string key = (*created)["key"];
  const std::string publicKey = (*created)["publicKey"];
  ASSERT_EQ(platform::base64::decode(publicKey).value_or("").size(), 64u);

  const std::string challenge("chal\0lenge\xff", 11);
  struct Case {
    const char* what;
    std::string key;
    std::string challenge;
    std::string fingerprintSet;  // as stored with the key
    std::string current;         // the helper's fingerprint set
    std::string word;            // the person's answer, scripted
    std::string result;
  };
  const std::string enrolled = "ZmluZ2VycHJpbnRzLTE=";
  const Case cases[] = {
      {"signs", key, b64(challenge), enrolled, enrolled, "", "ok"},
      {"no stored set skips the check", key, b64(challenge), "", "Y2hhbmdlZA==", "", "ok"},
      {"fingerprints changed", key, b64(challenge), enrolled, "Y2hhbmdlZA==", "", "invalidated"},
      {"changed set comes before the person", key, b64(challenge), enrolled,
       "Y2hhbmdlZA==", "cancelled", "invalidated"},
      {"key not Base64", "not base64!", b64(challenge), enrolled, enrolled, "", "failed"},
      {"challenge not Base64", key, "Y2g", enrolled, enrolled, "", "failed"},
      {"not a key", b64("junk"), b64(challenge), enrolled, enrolled, "", "failed"},
      {"person cancels", key, b64(challenge), enrolled, enrolled, "cancelled", "cancelled"},
      {"locked out", key, b64(challenge), enrolled, enrolled, "lockout", "lockout"},
  };
  for (const Case& c : cases) {
    h.setFingerprintSet(c.current);
    h.setSignResult(c.word);
    auto reply = ask(0,
                     {{"event", "touchIdSign"},
                      {"id", "J"},
                      {"key", c.key},
                      {"challenge", c.challenge},
                      {"fingerprintSet", c.fingerprintSet},
                      {"reason", ""}},
                     120s);
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ((*reply)["result"], c.result) << c.what;
    if (c.result == "ok") {
      EXPECT_TRUE(verifies(publicKey, challenge, (*reply)["signature"])) << c.what;
      EXPECT_EQ(h.lastSignedChallenge(), challenge) << c.what;
    } else {
      EXPECT_EQ(reply->count("signature"), 0u) << c.what;
    }
  }

  // Signatures a test makes itself: only the right key in DER form verifies.
  auto other = FakeSessionHelper::makeKey();
  ASSERT_TRUE(other);
  auto right = FakeSessionHelper::signWith(key, challenge);
  auto wrongKey = FakeSessionHelper::signWith(other->key, challenge);
  auto raw = FakeSessionHelper::signWith(key, challenge, false);
  ASSERT_TRUE(right && wrongKey && raw);
  EXPECT_TRUE(verifies(publicKey, challenge, *right));
  EXPECT_FALSE(verifies(publicKey, challenge, *wrongKey));
  EXPECT_TRUE(verifies(other->publicKey, challenge, *wrongKey));
  EXPECT_EQ(platform::base64::decode(*raw).value_or("").size(), 64u);
  EXPECT_FALSE(verifies(publicKey, challenge, *raw));

  // A message without an event is ignored: the next event is the only one recorded after it.
  const size_t before = h.events().size();
  EXPECT_EQ(ask(0, {{"cmd", "state"}}, 0s), std::nullopt);
  helperTable.deliverLock(0);
  ASSERT_TRUE(h.waitFor("lock"));
  EXPECT_EQ(h.events().size(), before + 1);
}

TEST_F(SessionServiceTest, CancelEndsTheHeldSignatureOfItsJobOnly) {
  FakeSessionHelper& h = helper();
  h.silence("touchIdSign");
  auto pending = askLater(0, {{"event", "touchIdSign"}, {"id", "J1"}}, 120s);
  ASSERT_TRUE(h.waitFor("touchIdSign"));

  EXPECT_EQ(ask(0, {{"event", "touchIdCancel"}, {"id", "J2"}}), (Dict{{"ok", "true"}}));
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(ask(0, {{"event", "touchIdCancel"}, {"id", "J1"}}), (Dict{{"ok", "true"}}));
  EXPECT_EQ(result(pending), (Dict{{"result", "cancelled"}}));

  // A delayed answer comes on its own; a signature still delayed is held like a silent one.
  h.answerAfter("touchIdCheck", 20ms);
  EXPECT_EQ(ask(0, {{"event", "touchIdCheck"}}), (Dict{{"available", "true"}}));
  h.answerAfter("touchIdSign", 1h);
  pending = askLater(0, {{"event", "touchIdSign"}, {"id", "J3"}}, 120s);
  ASSERT_TRUE(h.waitFor("touchIdSign", 2));
  EXPECT_EQ(ask(0, {{"event", "touchIdCancel"}, {"id", "J3"}}), (Dict{{"ok", "true"}}));
  EXPECT_EQ(result(pending), (Dict{{"result", "cancelled"}}));
}

// The fake helper as a program: its line protocol, the peer's uid as the key of its entry, and a
// helper process that dies with a request pending.
TEST_F(SessionServiceTest, FakeHelperProgram) {
  // The program pins the daemon's requirement, so here this test is the daemon; as a user the
  // program may not see this test's program, and looks for the holder of the daemon's lock.
  listPrograms({{selfExe(), "com.ziruvod.zuzudaz"}, {FAKE_SESSION_HELPER, "com.ziruvod.dudadoza"}});
  std::string error;
  auto daemonLock = platform::PidFile::acquire(platform::daemonLockPath(), &error);
  ASSERT_TRUE(daemonLock) << error;
  auto line = [](testing_support::ChildProcess& child) {
    auto text = child.readLine(10s);
    return text ? Json::parse(*text, nullptr, false) : Json();
  };
  struct Case {
    const char* what;
    uint32_t uid;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"as root", 0, {FAKE_SESSION_HELPER}},
      {"as a user",
       kNobody,
       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
        FAKE_SESSION_HELPER}},
  };
  for (const Case& c : cases) {
    const uint32_t otherUid = c.uid == 0 ? kNobody : 0;
    testing_support::ChildProcess child(c.argv);
    ASSERT_EQ(child.readLine(10s), "ready") << c.what;
    EXPECT_TRUE(helperTable.hasHelper(c.uid)) << c.what;
    EXPECT_FALSE(helperTable.hasHelper(otherUid)) << c.what;

    child.writeLine(R"({"cmd": "answer", "event": "touchIdCheck", "reply": {"available": "no"}})");
    EXPECT_EQ(line(child), (Json{{"cmd", "answer"}, {"ok", true}})) << c.what;
    EXPECT_EQ(ask(c.uid, {{"event", "touchIdCheck"}}), (Dict{{"available", "no"}})) << c.what;
    EXPECT_EQ(line(child),
              (Json{{"event", "touchIdCheck"}, {"request", {{"event", "touchIdCheck"}}}}))
        << c.what;
    helperTable.deliverLock(c.uid);
    EXPECT_EQ(line(child), (Json{{"event", "lock"}, {"request", {{"event", "lock"}}}})) << c.what;

    child.writeLine(R"({"cmd": "state"})");
    EXPECT_EQ(
        line(child),
        (Json{{"cmd", "state"}, {"ok", true}, {"reply", {{"ok", "true"}, {"ziruvod", "false"}}}}))
        << c.what;
    child.writeLine(R"({"cmd": "answer", "event": "touchIdCheck"})");
    EXPECT_EQ(line(child),
              (Json{{"cmd", "answer"}, {"ok", false}, {"error", "\"reply\" is missing"}}))
        << c.what;

    child.writeLine(R"({"cmd": "silent", "event": "touchIdSign"})");
    EXPECT_EQ(line(child), (Json{{"cmd", "silent"}, {"ok", true}})) << c.what;
    auto pending = askLater(c.uid, {{"event", "touchIdSign"}, {"id", "J"}}, 120s);
    EXPECT_EQ(line(child)["event"], "touchIdSign") << c.what;
    child.signal(SIGKILL);
    EXPECT_EQ(result(pending), std::nullopt) << c.what;
    EXPECT_TRUE(testing_support::waitUntil([&] { return !helperTable.hasHelper(c.uid); }))
        << c.what;
  }

  testing_support::ChildProcess child({FAKE_SESSION_HELPER});
  ASSERT_EQ(child.readLine(10s), "ready");
  child.writeLine(R"({"cmd": "quit"})");
  EXPECT_EQ(line(child), (Json{{"cmd", "quit"}, {"ok", true}}));
  EXPECT_EQ(child.wait(10s), 0);
}

}  // namespace
}  // namespace zuzudaz
