// Touch ID in the broker: the set-up wish and the key creation after a privilege approval, the
// availability decision and its cache, and the approval job, with a scripted session helper that
// signs with a software P-256 key, the stand-in service over TLS for the presence check, and the
// real keychain and local directory stand-ins under a temporary root. Every time rule (the 20 s
// cache, the 600 s wish and job lifetimes) runs on the manual clock.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/broker/agent_service.h"
#include "daemon/broker/broker_test_support.h"
#include "daemon/broker/touch_id_test_key.h"
#include "platform/base/base64.h"

namespace broker_test {
namespace {

using namespace std::chrono_literals;
using platform::log::Level;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zuzudaz::AuditEvent;
using zuzudaz::DaemonState;
using zuzudaz::LocalAccount;
namespace base64 = platform::base64;

// A version 4 UUID in capitals: the third group must begin with 4 and the fourth with 8, 9, A or
// B. One small letter fails the match.
const std::regex kUpperUuid(
    "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");

// These sentences and replies are compared as whole values, so a changed word, or one field more
// in a reply, fails the tests that use them.
const char* const kNotAvailableForAccount = "Touch ID is not available for this account.";
const char* const kNotTurnedOn = "Touch ID is not turned on for this account.";
const Dict kExpired = {{"state", "expired"}};
const Dict kPending = {{"state", "pending"}};
const Dict kCancelled = {{"state", "cancelled"}};
// The user is spelled as the local account is, with its capital, although the state map files the
// record under "alice". The password is the one SetUp gives both the local account and the
// keychain.
const Dict kApproved = {{"state", "approved"}, {"user", "Alice"}, {"password", "mac-pw"}};

Dict jobError(const std::string& message) { return {{"state", "error"}, {"message", message}}; }
Dict refusal(const std::string& message) { return {{"ok", "false"}, {"message", message}}; }

// Looks a key up without inserting it, which operator[] would do and a const Dict does not allow.
// A missing key and an empty value look the same to the caller.
std::string value(const Dict& d, const std::string& key) {
  auto it = d.find(key);
  return it == d.end() ? std::string() : it->second;
}

// The session helpers as the broker reaches them: which uids are subscribed, one scripted
// responder per event, and events whose requests wait until the test lets them go.
class ScriptedHelpers : public zuzudaz::HelperChannel {
 public:
  using Responder = std::function<std::optional<Dict>(const Dict& request)>;
  // One request as it reached askHelper, with the uid it went to and the time limit given, so that
  // tests can check all three.
  struct Asked {
    uint32_t uid;
    Dict request;
    platform::Clock::Duration timeout;
  };

  bool hasHelper(uint32_t uid) override {
    std::lock_guard<std::mutex> guard(mutex_);
    return connected_.contains(uid);
  }
  // Runs on the thread that asks. The request is noted first, then the connection is checked, then
  // a held event waits, and the responder is called last. The time limit is only recorded: a held
  // request waits for its release however short the limit was.
  std::optional<Dict> askHelper(uint32_t uid, const Dict& request,
                                platform::Clock::Duration timeout) override {
    Responder responder;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Noted before the connection check, so a request to a uid without a helper also counts in
      // asked() and askedCount().
      asked_.push_back({uid, request, timeout});
      if (!connected_.contains(uid)) return std::nullopt;
      const std::string event = value(request, "event");
      if (holding_.contains(event)) {
        ++held_;
        changed_.notify_all();
        // The wait gives the mutex up, so the test can go on connecting, scripting and releasing
        // meanwhile. The condition is looked at again after each wake-up, because awaitHeld() and
        // releases of other events share the same condition variable.
        changed_.wait(lock, [&] { return !holding_.contains(event); });
        --held_;
      }
      // Picked after the wait, so an answer scripted while the request was held is the one used.
      // An event nobody scripted yields an empty function, which the return below turns into
      // silence from the helper.
      responder = responders_[event];
    }
    // Called without the mutex: a responder may take its time signing, or use this object itself,
    // without blocking other threads or deadlocking.
    return responder ? responder(request) : std::nullopt;
  }
  void deliverLock(uint32_t uid) override {
    std::lock_guard<std::mutex> guard(mutex_);
    locks_.push_back(uid);
  }

  void connect(uint32_t uid) {
    std::lock_guard<std::mutex> guard(mutex_);
    connected_.insert(uid);
  }
  void disconnect(uint32_t uid) {
    std::lock_guard<std::mutex> guard(mutex_);
    connected_.erase(uid);
  }
  void respond(const std::string& event, Responder responder) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Replaces the earlier responder of the event. Requests already past the lookup keep the copy
    // they took.
    responders_[event] = std::move(responder);
  }
  void answer(const std::string& event, std::optional<Dict> reply) {
    respond(event, [reply](const Dict&) { return reply; });
  }
  // Requests of the event wait, from now on, until release().
  void hold(const std::string& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    holding_.insert(event);
  }
  void release(const std::string& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Lets go of the requests waiting now and also ends the hold, so later requests of the event
    // pass straight through until hold() is called again.
    holding_.erase(event);
    changed_.notify_all();
  }
  void releaseAll() {
    std::lock_guard<std::mutex> guard(mutex_);
    holding_.clear();
    changed_.notify_all();
  }
  // Waits (real time, at most 10 s) until `n` requests are held.
  bool awaitHeld(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count covers held requests of all events together. False means that 10 s went by without
    // n of them, so callers assert on the result.
    return changed_.wait_for(lock, 10s, [&] { return held_ >= n; });
  }

  std::vector<Asked> asked(const std::string& event) const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Asked> out;
    for (const auto& a : asked_) {
      // Returns copies in order of arrival, so the test can inspect them while other threads go on
      // asking. The list is never cleared; tests that loop over cases compare the size before and
      // after.
      if (value(a.request, "event") == event) out.push_back(a);
    }
    return out;
  }
  size_t askedCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return asked_.size();
  }
  std::vector<uint32_t> locks() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return locks_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::set<uint32_t> connected_;
  std::map<std::string, Responder> responders_;
  std::set<std::string> holding_;
  // Requests inside the wait of askHelper right now: raised before the wait and lowered after it,
  // both under the mutex.
  size_t held_ = 0;
  std::vector<Asked> asked_;
  std::vector<uint32_t> locks_;
};

// The opaque key data a helper hands out, and the fingerprint-set marker.
const std::string kKeyBlob = base64::encode("secure-enclave key data of alice");
// Plain text in Base64. The tests only require both values to come back unchanged, in the record
// and in the signing request.
const std::string kFingerprints = base64::encode("biometry domain state 1");

class TouchIdTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    // The base fixture has just built a broker without helpers; this one takes its place. The
    // agent service is built on it, so it has to come second.
    broker = makeBroker(helpers);
    agent.emplace(*broker, *store, assets, restore);

    // The account's name has capitals; the challenge carries it lower-cased.
    addLocalUser("Alice", 501, "mac-pw", "Alice Liddell");
    // Files the record under "alice" and stores "mac-pw" in the keychain, the same password the
    // local account has just got. An approval is expected to release it only while the two agree.
    link("Alice", 501, alice.name, "mac-pw");
    setConsole("Alice", 501);
    testing_support::RorezovStandin::Device device;
    device.userDeviceId = "udid-Alice";
    device.serverDeviceId = "srv-Alice";
    // The service holds the session id as it issued it, while link() stores "ses-alice" in small
    // letters. The presence test checks which spelling is sent.
    device.sessionId = "ses-Alice";
    device.userId = "U-Alice";
    standin->putDevice(device);

    // From here every helper request succeeds: Touch ID is available, a key can be created and
    // challenges are signed properly. A test overrides just the event it is about.
    helpers.connect(501);
    helpers.answer("touchIdCheck", Dict{{"available", "true"}});
    helpers.answer("touchIdCreate", createAnswer());
    helpers.respond("touchIdSign", [this](const Dict& request) { return signed_(request); });
    helpers.answer("touchIdCancel", Dict{{"ok", "true"}});
  }
  void TearDown() override {
    // A job inside a held helper request would keep the broker from going away.
    helpers.releaseAll();
    // The agent service was built on the broker, so it goes first; the base TearDown then resets
    // the broker.
    agent.reset();
    BrokerTest::TearDown();
  }

  Dict createAnswer() const {
    return {{"ok", "true"},
            {"key", kKeyBlob},
            {"publicKey", base64::encode(helperKey.rawPublicKey())},
            {"fingerprintSet", kFingerprints}};
  }
  // The helper's answer to "touchIdSign": the challenge signed with its key.
  std::optional<Dict> signed_(const Dict& request) const {
    // An undecodable challenge is answered with "failed" instead of throwing, because this runs
    // inside a broker task and not on the test's own thread.
    auto challenge = base64::decode(value(request, "challenge"));
    if (!challenge) return Dict{{"result", "failed"}};
    return Dict{{"result", "ok"}, {"signature", base64::encode(helperKey.sign(*challenge))}};
  }

  // Touch ID as a successful creation leaves it in alice's record.
  void turnOn(std::optional<std::string> fingerprintSet = kFingerprints) {
    // Changes the three Touch ID fields and leaves the rest of the record alone. The record must
    // exist under the lower-cased name, since at() throws otherwise. Passing std::nullopt leaves
    // the fingerprint marker unset, which is not the same as an empty one.
    store->mutate([&](DaemonState& s) {
      UserRecord& r = s.users.at("alice");
      r.touchIdKey = kKeyBlob;
      r.touchIdPublicKey = base64::encode(helperKey.rawPublicKey());
      r.touchIdFingerprintSet = fingerprintSet;
    });
  }
  void setPublicKey(const std::string& text) {
    // Swaps the public key only, so the record still has key data and a start can fail on nothing
    // but the public key.
    store->mutate([&](DaemonState& s) { s.users.at("alice").touchIdPublicKey = text; });
  }

  // Goes through the agent's command handling, as do poll and cancel, so these tests cover the
  // command names and fields as well as the broker methods.
  Dict start(const std::string& reason = "sudo wants to make changes") {
    return agent->handle({{"cmd", "touchIdStart"}, {"reason", reason}});
  }
  Dict poll(const std::string& id) { return agent->handle({{"cmd", "touchIdPoll"}, {"id", id}}); }
  Dict cancel(const std::string& id) {
    return agent->handle({{"cmd", "touchIdCancel"}, {"id", id}});
  }

  std::shared_ptr<Broker::TouchIdJob> jobOf(const std::string& id) {
    // The lookup runs under the broker's table access. The shared_ptr handed back keeps the job
    // alive even after it is dropped from the table, so a test that waits for a job to go away
    // must not hold on to it.
    return broker->withTables([&](Broker::Tables& t) -> std::shared_ptr<Broker::TouchIdJob> {
      auto it = t.touchIdJobs.find(id);
      return it == t.touchIdJobs.end() ? nullptr : it->second;
    });
  }
  bool hasJob(const std::string& id) { return jobOf(id) != nullptr; }
  // Waits (in real time, at most 10 s) until the job's task has stored a final reply, which is
  // then left for the poll.
  void awaitEnd(const std::string& id) {
    // Real time, because the job runs on a thread of its own and the manual clock moves only when
    // a test advances it. Using that clock here would loop for ever on a stuck job.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < limit) {
      auto job = jobOf(id);
      // A job that has left the table before its end is a failure too, reported below without
      // waiting out the 10 s.
      if (!job) break;
      // The task writes the reply from another thread, so it is read inside withTables and not
      // directly.
      if (broker->withTables([&](Broker::Tables&) { return job->reply.at("state"); }) !=
          "pending") {
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the job did not end";
  }
  // Starts a job and answers what the poll after its end reads.
  Dict run(const std::string& reason = "sudo wants to make changes") {
    Dict started = start(reason);
    EXPECT_EQ(started["ok"], "true") << value(started, "message");
    awaitEnd(started["id"]);
    return poll(started["id"]);
  }
  // Waits (in real time, at most 10 s) until the job's task has let go of it.
  static bool awaitReleased(const std::weak_ptr<Broker::TouchIdJob>& job) {
    // Works only while the caller holds no shared_ptr of its own: the weak pointer expires when
    // the last owner, normally the running task, lets go.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!job.expired()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // An event of alice's approvals.
  AuditEvent event(Type type, const std::string& reason, Dict extra = {}) {
    // emplace keeps a "localUser" the caller has already put in, so a test can override the name.
    // Other extra fields, such as "code", are added beside it.
    extra.emplace("localUser", "Alice");
    return AuditEvent{type,        alice.name, "U-Alice",    "TouchID",       "online",
                      "privilege", reason,     std::nullopt, std::move(extra)};
  }
  AuditEvent refusedEvent(const std::string& reason, Dict extra = {}) {
    return event(Type::UserLoginErrorWithMFA, reason, std::move(extra));
  }

  // The record as the state file on disk holds it.
  std::optional<UserRecord> recordOnDisk() {
    // Decodes the file afresh instead of asking the store, so a change that was made in memory but
    // not saved shows up as a difference.
    auto state = DaemonState::decode(root.readFile(std::string(zuzudaz::Paths::stateFile)));
    if (!state) return std::nullopt;
    const UserRecord* r = state->user("alice");
    return r ? std::optional<UserRecord>(*r) : std::nullopt;
  }

  // Members of this class are destroyed before those of the base fixture, where the broker lives.
  // TearDown therefore resets the broker while the helpers it refers to still exist.
  ScriptedHelpers helpers;
  touch_id_test::TestKey helperKey;
  std::optional<zuzudaz::AgentService> agent;
};

// --- Availability ------------------------------------------------------------------------------

TEST_F(TouchIdTest, EvaluationWalksTheTableInOrder) {
  // The defaults describe a linked console account with a connected, able helper and no key yet,
  // which is the "setup" row. Each other row spells out the fields up to the ones it changes, in
  // the order declared here.
  struct Case {
    const char* state;
    const char* reason;
    std::string touchIdConfig = "true";
    bool console = true;
    std::optional<std::string> recordOf = "alice";  // none: no record given
    bool device = true;
    bool session = true;
    bool helper = true;
    bool available = true;
    bool keyOn = false;
  };
  // Gives the row for another account a record that is complete in itself, so that only the
  // mismatch with the console user Alice can explain the refusal.
  link("bob", 502, "bob@example.com", "bob-pw");
  const Case cases[] = {
      {"", "turned off in the configuration", "false"},
      {"", "no user at the console", "true", false},
      {"", "the console account is not linked", "true", true, std::nullopt},
      {"", "the prompt is for another account than the console user", "true", true, "bob"},
      {"", "the account has no device registration", "true", true, "alice", false},
      {"", "the account has no Rorezov session", "true", true, "alice", true, false},
      {"", "the session helper is not connected", "true", true, "alice", true, true, false},
      {"", "the session helper reports Touch ID unavailable", "true", true, "alice", true, true,
       true, false},
      {"ready", "key on this Mac", "true", true, "alice", true, true, true, true, true},
      {"setup", "can be turned on"},
      // A key without the helper's word is not offered.
      {"", "the session helper reports Touch ID unavailable", "true", true, "alice", true, true,
       true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // The clock stands still in this loop, so a helper answer kept from one row would still be
    // fresh in the next and could hide what that row scripts.
    broker->withTables([](Broker::Tables& t) { t.touchIdAvailability.clear(); });
    zuzudaz::AppConfig cfg = config;
    cfg.TouchId = c.touchIdConfig;
    if (c.console) {
      setConsole("Alice", 501);
    } else {
      console.set(std::nullopt);
    }
    std::optional<UserRecord> rec;
    if (c.recordOf) rec = userRecord(*c.recordOf);
    // Only the copy passed to touchIdEvaluate is changed. The stored record stays whole, so the
    // rows do not affect each other.
    if (rec && !c.device) rec->userDeviceId.clear();
    if (rec && !c.session) rec->sessionId.clear();
    if (rec && c.keyOn) {
      rec->touchIdKey = kKeyBlob;
      rec->touchIdPublicKey = base64::encode(helperKey.rawPublicKey());
    }
    if (c.helper) {
      helpers.connect(501);
    } else {
      helpers.disconnect(501);
    }
    // In the row with the helper disconnected this answer still says "true": the lost connection
    // alone must decide.
    helpers.answer("touchIdCheck", Dict{{"available", c.available ? "true" : "false"}});
    EXPECT_EQ(broker->touchIdEvaluate(cfg, rec),
              std::make_pair(std::string(c.state), std::string(c.reason)));
  }
}

// The first answer, true, is fetched at 0 s. At 19 s it must still stand although the helper now
// says false; at 20 s exactly it is too old and the helper is asked a second time.
TEST_F(TouchIdTest, HelperAnswerIsCachedForTwentySeconds) {
  EXPECT_TRUE(broker->helperHasTouchId(501));
  helpers.answer("touchIdCheck", Dict{{"available", "false"}});
  clock.advance(19s);
  EXPECT_TRUE(broker->helperHasTouchId(501));
  EXPECT_EQ(helpers.asked("touchIdCheck").size(), 1u);

  clock.advance(1s);
  EXPECT_FALSE(broker->helperHasTouchId(501));
  auto asked = helpers.asked("touchIdCheck");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].uid, 501u);
  EXPECT_EQ(asked[1].request, (Dict{{"event", "touchIdCheck"}}));
  EXPECT_EQ(asked[1].timeout, 2s);

  // A missing "available" counts as unavailable.
  clock.advance(20s);
  helpers.answer("touchIdCheck", Dict{{"ok", "true"}});
  EXPECT_FALSE(broker->helperHasTouchId(501));
  // An answer without the field is still an answer, so unlike silence it must not log an error.
  EXPECT_EQ(errorLines(), 0u);
}

// Silence is kept like a real "no". The helper is asked at 0 s and recovers at once, but the
// result stays false at 19 s with one request and one error line in all. The question at 20 s
// brings the true answer.
TEST_F(TouchIdTest, SilentHelperCountsAsUnavailableForTwentySeconds) {
  helpers.answer("touchIdCheck", std::nullopt);
  EXPECT_FALSE(broker->helperHasTouchId(501));
  EXPECT_TRUE(logs.has(Level::Error, "Touch ID check: the session helper did not answer"));

  helpers.answer("touchIdCheck", Dict{{"available", "true"}});
  clock.advance(19s);
  EXPECT_FALSE(broker->helperHasTouchId(501));
  EXPECT_EQ(helpers.asked("touchIdCheck").size(), 1u);
  EXPECT_EQ(errorLines(), 1u);

  clock.advance(1s);
  EXPECT_TRUE(broker->helperHasTouchId(501));
  EXPECT_EQ(helpers.asked("touchIdCheck").size(), 2u);
}

TEST_F(TouchIdTest, DiagnosisAsksEveryHelperAfreshAndLeavesTheLoggedReason) {
  turnOn();
  // A second uid with an answer of its own in the cache, to show that the diagnosis throws away
  // the answers of all uids and not only that of the console user.
  helpers.connect(777);
  EXPECT_TRUE(broker->helperHasTouchId(777));
  EXPECT_EQ(broker->touchIdState(config, userRecord("alice")), "ready");
  // One request for uid 777 and one for 501, both at the same moment of the manual clock.
  ASSERT_EQ(helpers.asked("touchIdCheck").size(), 2u);

  // Both answers are younger than 20 s, yet the diagnosis asks again.
  helpers.answer("touchIdCheck", Dict{{"available", "false"}});
  EXPECT_EQ(broker->touchIdDiagnosis(),
            "not offered: the session helper reports Touch ID unavailable");
  EXPECT_EQ(helpers.asked("touchIdCheck").size(), 3u);
  broker->withTables([](Broker::Tables& t) {
    // Only 501 has been asked again since the cache was emptied, so 777 must be gone. The
    // remembered reason still comes from touchIdState; if a diagnosis replaced it, the next prompt
    // would log a change that never happened.
    EXPECT_EQ(t.touchIdAvailability.size(), 1u);
    EXPECT_TRUE(t.touchIdAvailability.contains(501));
    EXPECT_EQ(t.lastTouchIdWhy, "key on this Mac");
  });

  helpers.answer("touchIdCheck", Dict{{"available", "true"}});
  EXPECT_EQ(broker->touchIdDiagnosis(), "ready: key on this Mac");
  console.set(std::nullopt);
  EXPECT_EQ(broker->touchIdDiagnosis(), "not offered: no user at the console");
  setConsole("bob", 502);
  EXPECT_EQ(broker->touchIdDiagnosis(), "not offered: the console account is not linked");

  // Without a configuration in the keychain the answer is the bare words, with no "not offered:"
  // before them.
  keychain->remove(Store::keychainService, Store::configAccount);
  EXPECT_EQ(broker->touchIdDiagnosis(), "not configured");
}

// Six calls with three different reasons in a row, three, two and one call each, must give exactly
// three log lines.
TEST_F(TouchIdTest, StateLogsOncePerChangeOfTheReason) {
  logs.clear();
  console.set(std::nullopt);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(broker->touchIdState(config, userRecord("alice")), "");
  setConsole("Alice", 501);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(broker->touchIdState(config, userRecord("alice")), "setup");
  }
  turnOn();
  EXPECT_EQ(broker->touchIdState(config, userRecord("alice")), "ready");

  std::vector<std::string> lines;
  // Other parts of the broker log as well, so only lines with this beginning are counted and
  // compared in order.
  for (const auto& line : logs.lines()) {
    if (line.message.starts_with("Touch ID in the admin prompt")) lines.push_back(line.message);
  }
  EXPECT_THAT(lines,
              ElementsAre("Touch ID in the admin prompt: not offered (no user at the console)",
                          "Touch ID in the admin prompt: setup (can be turned on)",
                          "Touch ID in the admin prompt: ready (key on this Mac)"));
}

TEST_F(TouchIdTest, StatusOfAnApprovalPromptCarriesTheState) {
  turnOn();
  EXPECT_EQ(broker->status(Mode::privilege)["touchId"], "ready");
  // The "true" of the first status call is still younger than 20 s, so this also shows that a lost
  // connection outweighs a cached answer.
  helpers.disconnect(501);
  EXPECT_EQ(broker->status(Mode::privilege)["touchId"], "");
}

// --- Set-up ------------------------------------------------------------------------------------

TEST_F(TouchIdTest, SetupWishIsRecordedForALinkedConsoleUserOnly) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case refusals[] = {
      {"no configuration", [&] { keychain->remove(Store::keychainService, Store::configAccount); }},
      {"TouchId false", [&] { saveConfig([](zuzudaz::AppConfig& c) { c.TouchId = "false"; }); }},
      {"no console user", [&] { console.set(std::nullopt); }},
      {"console user not linked", [&] { setConsole("bob", 502); }},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    // The previous row may have removed or changed the configuration or the console user, so both
    // are put back before the next row breaks one thing.
    ASSERT_TRUE(store->saveConfig(config));
    setConsole("Alice", 501);
    c.arrange();
    EXPECT_EQ(agent->handle({{"cmd", "touchIdSetup"}}), refusal(kNotAvailableForAccount));
    broker->withTables([](Broker::Tables& t) { EXPECT_THAT(t.touchIdSetup, IsEmpty()); });
  }

  ASSERT_TRUE(store->saveConfig(config));
  // The console name differs in case from the linked account. The wish must still be filed under
  // "alice", where the later approval looks for it.
  setConsole("ALICE", 501);
  EXPECT_EQ(agent->handle({{"cmd", "touchIdSetup"}}), (Dict{{"ok", "true"}}));
  clock.advance(5s);
  EXPECT_EQ(broker->touchIdSetupRequest(), (Dict{{"ok", "true"}}));
  broker->withTables([&](Broker::Tables& t) {
    // One entry, timed 5 s after the first request: repeating the wish renews its time instead of
    // adding a second one.
    EXPECT_EQ(t.touchIdSetup, (std::map<std::string, Broker::TimePoint>{{"alice", clock.now()}}));
  });
  // Neither the helper nor an existing key matter here.
  EXPECT_EQ(helpers.askedCount(), 0u);
}

TEST_F(TouchIdTest, PrivilegeApprovalAfterAWishCreatesTheKey) {
  helpers.answer("touchIdCreate", createAnswer());
  ASSERT_EQ(broker->touchIdSetupRequest(), (Dict{{"ok", "true"}}));
  const Dict approved = qrSignIn(Mode::privilege, alice.name);
  EXPECT_EQ(approved.at("state"), "approved");

  auto asked = helpers.asked("touchIdCreate");
  // Exactly one creation request, sent to the console user's uid with 10 s to answer.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].uid, 501u);
  EXPECT_EQ(asked[0].request, (Dict{{"event", "touchIdCreate"}}));
  EXPECT_EQ(asked[0].timeout, 10s);

  // Stored exactly as received, and written to the state file.
  for (const auto& rec : {userRecord("alice"), recordOnDisk()}) {
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->touchIdKey, kKeyBlob);
    EXPECT_EQ(rec->touchIdPublicKey, base64::encode(helperKey.rawPublicKey()));
    EXPECT_EQ(rec->touchIdFingerprintSet, kFingerprints);
  }
  EXPECT_TRUE(logs.has(Level::Info, "Touch ID turned on for <private>"));
  const auto events = audit.all();
  // The creation is expected to be recorded ahead of the approval that set it off, so the test
  // looks at the first event and lets others follow.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(),
            (AuditEvent{Type::EnrollmentCompleted, alice.name, alice.userId, "QR", "online",
                        "privilege", "touch_id_enabled", "macOS: Touch ID turned on for Alice",
                        Dict{{"localUser", "Alice"}}}));
  EXPECT_EQ(broker->touchIdDiagnosis(), "ready: key on this Mac");

  // The wish is used up: the next approval creates nothing.
  qrSignIn(Mode::privilege, alice.name);
  // Still the one request from before, since a wish serves a single approval.
  EXPECT_EQ(helpers.asked("touchIdCreate").size(), 1u);
}

TEST_F(TouchIdTest, WishLivesLessThanSixHundredSeconds) {
  struct Case {
    std::chrono::seconds age;
    bool created;
  };
  // Both sides of the limit: a wish 599 s old still creates the key, one of 600 s does not.
  for (const Case c : {Case{599s, true}, Case{600s, false}}) {
    SCOPED_TRACE(c.age.count());
    // The first round leaves a key in the record. Without clearing it, the second round would find
    // Touch ID on and could not show that nothing was created.
    store->mutate([](DaemonState& s) { Broker::clearTouchId(s, "alice"); });
    audit.clear();
    logs.clear();
    const size_t before = helpers.asked("touchIdCreate").size();
    ASSERT_EQ(broker->touchIdSetupRequest(), (Dict{{"ok", "true"}}));
    clock.advance(c.age);
    broker->turnOnTouchIdIfAsked(LocalAccount{"Alice", 501}, alice.name, alice.userId, "Push");
    // The helper's list of requests grows over both rounds, so the difference is checked and not
    // the total.
    EXPECT_EQ(helpers.asked("touchIdCreate").size() - before, c.created ? 1u : 0u);
    EXPECT_EQ(userRecord("alice")->touchIdOn(), c.created);
    EXPECT_EQ(audit.reasons(), c.created ? std::vector<std::string>{"touch_id_enabled"}
                                         : std::vector<std::string>{});
    if (!c.created) {
      EXPECT_FALSE(logs.contains("Touch ID"));
    }
    // Used up or too old, the wish must be gone either way, so that a later approval cannot pick
    // it up.
    broker->withTables([](Broker::Tables& t) { EXPECT_THAT(t.touchIdSetup, IsEmpty()); });
  }
}

TEST_F(TouchIdTest, WishWithTouchIdTurnedOffEndsSilently) {
  ASSERT_EQ(broker->touchIdSetupRequest(), (Dict{{"ok", "true"}}));
  // The wish was accepted while Touch ID was allowed. The setting is changed in between to check
  // that it is looked at again when the approval comes.
  saveConfig([](zuzudaz::AppConfig& c) { c.TouchId = "false"; });
  logs.clear();
  broker->turnOnTouchIdIfAsked(LocalAccount{"Alice", 501}, alice.name, alice.userId, "QR");
  EXPECT_EQ(helpers.askedCount(), 0u);
  EXPECT_THAT(audit.all(), IsEmpty());
  EXPECT_FALSE(logs.contains("Touch ID"));
  broker->withTables([](Broker::Tables& t) { EXPECT_THAT(t.touchIdSetup, IsEmpty()); });

  // Without a wish nothing is asked either.
  saveConfig([](zuzudaz::AppConfig&) {});
  // The empty change above saved the fixture's own configuration, which allows Touch ID again, so
  // only the lack of a wish can explain that no helper is asked.
  broker->turnOnTouchIdIfAsked(LocalAccount{"Alice", 501}, alice.name, alice.userId, "QR");
  EXPECT_EQ(helpers.askedCount(), 0u);
}

TEST_F(TouchIdTest, CreationAnswersThatFailLeaveTheRecordAlone) {
  const std::string raw = helperKey.rawPublicKey();
  std::string offCurve = raw;
  // Flips the lowest bit of the last byte, which belongs to y. For a given x only y and p - y lie
  // on the curve, so the result keeps the right 64 bytes but is no longer a point. Only a real
  // curve check can reject it.
  offCurve.back() = static_cast<char>(offCurve.back() ^ 0x01);
  // A good answer with a single field replaced, or removed when no text is given, so that each row
  // fails for one reason.
  auto with = [&](const std::string& key, std::optional<std::string> text) {
    Dict d = createAnswer();
    if (text) {
      d[key] = *text;
    } else {
      d.erase(key);
    }
    return d;
  };
  struct Case {
    const char* name;
    std::optional<Dict> answer;
  };
  const Case cases[] = {
      {"no answer", std::nullopt},
      {"ok false", with("ok", "false")},
      {"ok missing", with("ok", std::nullopt)},
      {"no key", with("key", std::nullopt)},
      {"no public key", with("publicKey", std::nullopt)},
      {"public key not Base64", with("publicKey", "not base64!")},
      {"public key of 63 bytes", with("publicKey", base64::encode(raw.substr(0, 63)))},
      {"public key of 65 bytes", with("publicKey", base64::encode("\x04" + raw))},
      {"public key off the curve", with("publicKey", base64::encode(offCurve))},
  };
  // A working key is in place first, so the comparison below shows that a failed creation keeps
  // the old key instead of erasing or half replacing it.
  turnOn();
  const auto before = userRecord("alice");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    audit.clear();
    logs.clear();
    helpers.answer("touchIdCreate", c.answer);
    ASSERT_EQ(broker->touchIdSetupRequest(), (Dict{{"ok", "true"}}));
    broker->turnOnTouchIdIfAsked(LocalAccount{"Alice", 501}, alice.name, alice.userId, "Push");
    // Compares the whole record and not just the three Touch ID fields.
    EXPECT_EQ(userRecord("alice"), before);
    EXPECT_THAT(audit.all(),
                ElementsAre(AuditEvent{Type::EnrollmentFailed, alice.name, alice.userId, "Push",
                                       "online", "privilege", "touch_id_setup_failed", std::nullopt,
                                       Dict{{"localUser", "Alice"}}}));
    EXPECT_TRUE(logs.has(Level::Error, "Touch ID could not be turned on for <private>"));
  }
}

TEST_F(TouchIdTest, CreationWithoutFingerprintSetStoresNone) {
  Dict answer = createAnswer();
  answer.erase("fingerprintSet");
  helpers.answer("touchIdCreate", answer);
  ASSERT_EQ(broker->touchIdSetupRequest(), (Dict{{"ok", "true"}}));
  broker->turnOnTouchIdIfAsked(LocalAccount{"Alice", 501}, alice.name, alice.userId, "QR");
  auto rec = recordOnDisk();
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->touchIdOn());
  EXPECT_EQ(rec->touchIdFingerprintSet, std::nullopt);
  // The field must be left out of the file altogether; an empty value would still show its name
  // here.
  EXPECT_EQ(root.readFile(std::string(zuzudaz::Paths::stateFile)).find("touchIdFingerprintSet"),
            std::string::npos);

  // Later approvals send an empty marker.
  EXPECT_EQ(run(), kApproved);
  auto asked = helpers.asked("touchIdSign");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].request.at("fingerprintSet"), "");
}

// --- Starting an approval ----------------------------------------------------------------------

TEST_F(TouchIdTest, StartIsRefusedUnlessTheConsoleAccountHasAUsableKey) {
  const std::string raw = helperKey.rawPublicKey();
  std::string offCurve = raw;
  // The same changed bit as in the creation test: right length, valid Base64, but no point on the
  // curve.
  offCurve.back() = static_cast<char>(offCurve.back() ^ 0x01);
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"no configuration", [&] { keychain->remove(Store::keychainService, Store::configAccount); }},
      {"TouchId false", [&] { saveConfig([](zuzudaz::AppConfig& c) { c.TouchId = "false"; }); }},
      {"no service client", [&] { saveConfig([](zuzudaz::AppConfig& c) { c.AppKey = ""; }); }},
      {"no console user", [&] { console.set(std::nullopt); }},
      {"console user not linked", [&] { setConsole("bob", 502); }},
      {"Touch ID not on",
       [&] { store->mutate([](DaemonState& s) { Broker::clearTouchId(s, "alice"); }); }},
      {"empty public key", [&] { setPublicKey(""); }},
      {"public key not Base64", [&] { setPublicKey(base64::encode(raw) + " "); }},
      {"public key of 63 bytes", [&] { setPublicKey(base64::encode(raw.substr(0, 63))); }},
      {"public key off the curve", [&] { setPublicKey(base64::encode(offCurve)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the row before: configuration, console user and key are all good again, then the row
    // spoils one of them.
    ASSERT_TRUE(store->saveConfig(config));
    setConsole("Alice", 501);
    turnOn();
    c.arrange();
    EXPECT_EQ(start(), refusal(kNotTurnedOn));
    broker->withTables([](Broker::Tables& t) { EXPECT_THAT(t.touchIdJobs, IsEmpty()); });
  }
  // Across all rows no helper was asked, so the refusal has to come before a job exists.
  EXPECT_EQ(helpers.askedCount(), 0u);
}

TEST_F(TouchIdTest, WithoutAHelperTheJobEndsNotAvailable) {
  turnOn();
  helpers.disconnect(501);
  // The start succeeds even though no helper is connected. The trouble is reported by the poll, as
  // the end of the job.
  Dict started = start();
  EXPECT_EQ(started.size(), 2u);
  EXPECT_EQ(started["ok"], "true");
  EXPECT_TRUE(std::regex_match(started["id"], kUpperUuid)) << started["id"];
  awaitEnd(started["id"]);
  EXPECT_EQ(poll(started["id"]),
            jobError("Touch ID is not available right now. Use the QR code or push."));
  // Not being able to ask for a fingerprint is no refused approval, so it leaves no audit event.
  EXPECT_THAT(audit.all(), IsEmpty());
}

// --- The background run ------------------------------------------------------------------------

TEST_F(TouchIdTest, HelperResultDecidesTheAnswer) {
  const std::string notAvailable = "Touch ID is not available right now. Use the QR code or push.";
  const std::string failed = "Touch ID failed. Use the QR code or push.";
  const std::string unverified = "Touch ID could not be verified.";
  const touch_id_test::TestKey otherKey;
  // One helper response with the reply the poll must give. The audit reason is none where nothing
  // may be recorded, and cleared marks the row after which the key must be gone.
  struct Case {
    const char* name;
    ScriptedHelpers::Responder responder;
    Dict reply;
    std::optional<std::string> auditReason;
    bool cleared = false;
  };
  auto fixed = [](std::optional<Dict> d) { return [d](const Dict&) { return d; }; };
  // Builds a responder that decodes the challenge it was sent and answers "ok" with whatever the
  // given function makes of it, so the rows differ only in the signature text.
  auto signedWith = [this](std::function<std::string(const std::string&)> signature) {
    return [this, signature](const Dict& request) -> std::optional<Dict> {
      auto challenge = base64::decode(request.at("challenge"));
      return Dict{{"result", "ok"}, {"signature", signature(challenge.value_or(""))}};
    };
  };
  const Case cases[] = {
      {"no answer", fixed(std::nullopt), jobError(notAvailable), std::nullopt},
      {"cancelled", fixed(Dict{{"result", "cancelled"}}), kCancelled, std::nullopt},
      {"invalidated", fixed(Dict{{"result", "invalidated"}}),
       jobError("The fingerprints on this Mac changed. Turn Touch ID on again."),
       "touch_id_fingerprints_changed", true},
      {"lockout", fixed(Dict{{"result", "lockout"}}),
       jobError("Touch ID is locked. Use the QR code or push."), std::nullopt},
      {"unavailable", fixed(Dict{{"result", "unavailable"}}), jobError(notAvailable), std::nullopt},
      {"failed", fixed(Dict{{"result", "failed"}}), jobError(failed), std::nullopt},
      {"unknown word", fixed(Dict{{"result", "OK"}}), jobError(failed), std::nullopt},
      {"no result", fixed(Dict{{"signature", "AAAA"}}), jobError(failed), std::nullopt},
      {"ok without signature", fixed(Dict{{"result", "ok"}}), jobError(unverified),
       "touch_id_signature_invalid"},
      {"signature not Base64",
       signedWith([&](const std::string& c) { return base64::encode(helperKey.sign(c)) + "\n"; }),
       jobError(unverified), "touch_id_signature_invalid"},
      {"signature by another key",
       signedWith([&](const std::string& c) { return base64::encode(otherKey.sign(c)); }),
       jobError(unverified), "touch_id_signature_invalid"},
      {"signature of another challenge",
       signedWith([&](const std::string& c) { return base64::encode(helperKey.sign(c + "x")); }),
       jobError(unverified), "touch_id_signature_invalid"},
      {"signature with a trailing byte",
       signedWith([&](const std::string& c) { return base64::encode(helperKey.sign(c) + '\0'); }),
       jobError(unverified), "touch_id_signature_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed in each round, because the "invalidated" row removes the key and the next start would
    // be refused.
    turnOn();
    audit.clear();
    logs.clear();
    helpers.respond("touchIdSign", c.responder);
    EXPECT_EQ(run(), c.reply);
    if (c.auditReason) {
      EXPECT_THAT(audit.all(), ElementsAre(refusedEvent(*c.auditReason)));
    } else {
      EXPECT_THAT(audit.all(), IsEmpty());
    }
    EXPECT_EQ(!userRecord("alice")->touchIdOn(), c.cleared);
    // The state file must agree with memory: a key dropped only in memory would come back when the
    // file is loaded again.
    EXPECT_EQ(!recordOnDisk()->touchIdOn(), c.cleared);
    if (c.cleared) {
      EXPECT_EQ(userRecord("alice")->touchIdFingerprintSet, std::nullopt);
    }
    // An empty auditReason compares unequal to the text, so the log line is required in the
    // signature rows and forbidden in all others.
    EXPECT_EQ(logs.has(Level::Error, "Touch ID signature did not verify"),
              c.auditReason == "touch_id_signature_invalid");
  }
  // Nothing reached the service: the presence check follows a verified signature only.
  EXPECT_THAT(standin->requests(Endpoint::LockStatus), IsEmpty());
}

TEST_F(TouchIdTest, PresenceAnswerDecidesTheApproval) {
  const std::string expired =
      "Approve with the QR code or push this time. Touch ID works again after that.";
  // A row sets whether the account was created by the client, prepares the service, and lists the
  // reply and the audit events in order. The last two fields say whether Alice ends up an
  // administrator and whether the lock was delivered.
  struct Case {
    const char* name;
    bool created;
    std::function<void()> arrange;
    Dict reply;
    std::vector<AuditEvent> events;
    const char* infoLine = nullptr;
    bool admin = false;
    bool locked = false;
  };
  // Only builds the step; the scripted answer is placed when the row calls arrange(), after the
  // reset at the top of the loop.
  auto presence = [&](int status, service_test::Json body) {
    return
        [this, status, body] { standin->script(Endpoint::LockStatus, Answer::json(status, body)); };
  };
  const AuditEvent released = event(Type::UserLoginSuccess, "macos_approval_released");
  // Expected only where the account was created by the client and the service sends the admin
  // flag. A merely linked account with the same flag gets no rights, and the grant comes before
  // the release event.
  const AuditEvent adminGranted{
      Type::LocalAdminChanged,
      alice.name,
      "U-Alice",
      "DevicePolicy",
      "online",
      "login",
      "local_admin_granted",
      "macOS: local administrator rights granted to Alice (device policy)",
      {{"localUser", "Alice"}}};
  const Case cases[] = {
      {"clear with the admin flag, created account",
       true,
       [&] { standin->setAdminHeader("udid-Alice", "true"); },
       kApproved,
       {adminGranted, released},
       "Touch ID approval verified",
       true},
      {"clear with the admin flag, linked account",
       false,
       [&] { standin->setAdminHeader("udid-Alice", "true"); },
       kApproved,
       {released},
       "Touch ID approval verified"},
      {"clear without the admin flag, created account",
       true,
       [] {},
       kApproved,
       {released},
       "Touch ID approval verified"},
      {"refused 19004",
       false,
       presence(400, {{"Success", false}, {"Code", 19004}, {"Message", "User is not active"}}),
       jobError("Your Rorezov account is not active."),
       {refusedEvent("user_not_active", {{"code", "19004"}})},
       "Touch ID approval refused by Rorezov: 19004 User is not active"},
      {"refused 10102",
       false,
       presence(401, {{"Success", false}, {"Code", 10102}, {"Message", "Session expired"}}),
       jobError(expired),
       {refusedEvent("session_expired", {{"code", "10102"}})},
       "Touch ID approval refused by Rorezov: 10102 Session expired"},
      {"refused 19005",
       false,
       presence(400, {{"Success", false}, {"Code", 19005}}),
       jobError(expired),
       {refusedEvent("session_expired", {{"code", "19005"}})},
       "Touch ID approval refused by Rorezov: 19005 "},
      {"refused without a code",
       false,
       presence(400, {{"Success", false}}),
       jobError("Rorezov did not allow this approval. Use the QR code or push."),
       {refusedEvent("refused_by_rorezov", {{"code", "0"}})},
       "Touch ID approval refused by Rorezov: 0 "},
      {"locked",
       false,
       [&] { standin->lockDevice("udid-Alice", true); },
       jobError("This Mac was locked by your administrator."),
       {refusedEvent("device_locked")},
       "remote lock delivered (Touch ID check)",
       false,
       true},
      {"unreachable",
       true,
       [&] {
         // The flag is set here, but the connection drops before an answer arrives, so even a
         // created account must gain no rights.
         standin->setAdminHeader("udid-Alice", "true");
         standin->script(Endpoint::LockStatus, Answer::drop());
       },
       jobError("Rorezov cannot be reached. Touch ID needs a connection; use your offline code."),
       {refusedEvent("server_unreachable")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the record anew with this row's created flag, which also wipes the Touch ID fields.
    // That is why turnOn() comes after it.
    link("Alice", 501, alice.name, "mac-pw", c.created);
    // Takes back rights granted by an earlier row. A failed removal is accepted as long as Alice
    // is not an administrator afterwards.
    ASSERT_TRUE(directory.removeMember(dir::kAdminGroup, "Alice").ok() || !isAdmin("Alice"));
    store->mutate([](DaemonState& s) { s.lockedLocalUser.reset(); });
    standin->setAdminHeader("udid-Alice", std::nullopt);
    standin->lockDevice("udid-Alice", false);
    turnOn();
    audit.clear();
    logs.clear();
    // Deliveries add up over the rows, so the check below takes the difference: one for the locked
    // row and none for the others.
    const size_t locksBefore = helpers.locks().size();
    c.arrange();

    EXPECT_EQ(run(), c.reply);
    EXPECT_EQ(audit.all(), c.events);
    if (c.infoLine) {
      EXPECT_TRUE(logs.has(Level::Info, c.infoLine)) << c.infoLine;
    }
    EXPECT_EQ(isAdmin("Alice"), c.admin);
    EXPECT_EQ(store->snapshot().lockedLocalUser,
              c.locked ? std::optional<std::string>("Alice") : std::nullopt);
    EXPECT_EQ(helpers.locks().size() - locksBefore, c.locked ? 1u : 0u);
    if (c.locked) {
      EXPECT_EQ(helpers.locks().back(), 501u);
    }
    // A refusal leaves the key alone.
    EXPECT_TRUE(userRecord("alice")->touchIdOn());
  }
  // The presence check names the record's device and session.
  const auto checks = standin->requests(Endpoint::LockStatus);
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks.back().path, "/api/v1.4/user-devices/udid-Alice/lock-status");
  // The service issued "ses-Alice"; what goes out is the lower-cased form kept in the record.
  EXPECT_EQ(checks.back().header("rorezov-sessionid"), "ses-alice");
}

TEST_F(TouchIdTest, ApprovalReleasesOnlyAPasswordTheDirectoryAccepts) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    Dict reply;
  };
  // A missing password and a wrong one must give the same reply, and below the same audit reason.
  const Dict outOfDate = jobError(
      "The saved password for this account is out of date. Connect to the network and sign in "
      "with the QR code.");
  // The local account keeps the password "mac-pw" throughout and only the stored one varies.
  // "old-pw" stands for a Mac password changed after it was saved.
  const Case cases[] = {
      {"right password", "mac-pw", kApproved},
      {"no password stored", std::nullopt, outOfDate},
      {"password changed since", "old-pw", outOfDate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    turnOn();
    audit.clear();
    if (c.stored) {
      ASSERT_TRUE(store->writeSecret(Store::passwordAccount("alice"), *c.stored));
    } else {
      keychain->remove(Store::keychainService, Store::passwordAccount("alice"));
    }
    EXPECT_EQ(run(), c.reply);
    EXPECT_THAT(
        audit.all(),
        ElementsAre(c.reply == kApproved ? event(Type::UserLoginSuccess, "macos_approval_released")
                                         : refusedEvent("local_password_changed")));
    // The log is not cleared between rows, so this covers everything logged since the test began.
    EXPECT_FALSE(logs.contains("mac-pw"));
  }
}

TEST_F(TouchIdTest, HelperSignsAFreshChallengeOfThisDeviceAndUser) {
  turnOn();
  const std::string first = start("Install software")["id"];
  awaitEnd(first);
  // The second job runs without a fingerprint marker, which must reach the helper as an empty
  // string and not as a missing field.
  turnOn(std::nullopt);
  const std::string second = start("")["id"];
  awaitEnd(second);

  const auto asked = helpers.asked("touchIdSign");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].uid, 501u);
  EXPECT_EQ(asked[0].timeout, 120s);
  // Six fields: event, id, key, fingerprintSet, reason and challenge. One more or one less fails
  // here.
  EXPECT_EQ(asked[0].request.size(), 6u);
  EXPECT_EQ(asked[0].request.at("id"), first);
  EXPECT_EQ(asked[0].request.at("key"), kKeyBlob);
  EXPECT_EQ(asked[0].request.at("fingerprintSet"), kFingerprints);
  EXPECT_EQ(asked[0].request.at("reason"), "Install software");
  EXPECT_EQ(asked[1].request.at("id"), second);
  EXPECT_EQ(asked[1].request.at("fingerprintSet"), "");
  EXPECT_EQ(asked[1].request.at("reason"), "");

  // The fixed beginning of the challenge ties the signature to this device and to the lower-cased
  // account. After it come 32 bytes that must differ between the two jobs, or a signature from one
  // could serve the other.
  const std::string head = "ziruvod-touchid:" + store->snapshot().deviceId + ":alice:";
  std::vector<std::string> nonces;
  for (const auto& a : asked) {
    auto challenge = base64::decode(a.request.at("challenge"));
    ASSERT_TRUE(challenge);
    ASSERT_EQ(challenge->size(), head.size() + 32) << *challenge;
    EXPECT_EQ(challenge->substr(0, head.size()), head);
    nonces.push_back(challenge->substr(head.size()));
  }
  EXPECT_NE(nonces[0], nonces[1]);
  // Neither answer was fetched until now, so this also shows that two finished jobs keep their
  // answers side by side.
  EXPECT_EQ(poll(first), kApproved);
  EXPECT_EQ(poll(second), kApproved);
}

TEST_F(TouchIdTest, ReasonIsTrimmedAndCutToTwoHundredCharacters) {
  std::string longText, cut, clusters, clustersCut;
  // 300 characters in 600 bytes. The expected cut is 200 characters, 400 bytes, so a limit counted
  // in bytes would fail.
  for (int i = 0; i < 300; ++i) longText += "\xC4\x9F";  // U+011F, two bytes
  for (int i = 0; i < 200; ++i) cut += "\xC4\x9F";
  // e followed by a combining acute accent: one character of two code points.
  for (int i = 0; i < 250; ++i) clusters += "e\xCC\x81";
  // 200 accented letters of three bytes and two code points each. Counting code points would stop
  // after 100 letters, so the limit has to count what a reader sees as one character.
  for (int i = 0; i < 200; ++i) clustersCut += "e\xCC\x81";
  struct Case {
    std::string reason;
    std::string sent;
  };
  // The third row has a no-break space, a line separator and a next-line character at its ends,
  // which trimming for ASCII alone would leave. In the last row the cut after 200 letters also
  // drops the inner space.
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"\xC2\xA0\n Install software \xE2\x80\xA8\xC2\x85", "Install software"},
      {" " + longText + "\n", cut},
      {clusters + "   ", clustersCut},
      {std::string(200, 'a') + " b", std::string(200, 'a')},
  };
  turnOn();
  for (const auto& c : cases) {
    const size_t before = helpers.asked("touchIdSign").size();
    EXPECT_EQ(run(c.reason), kApproved);
    auto asked = helpers.asked("touchIdSign");
    // Exactly one new request per run, so back() below is the one this row caused.
    ASSERT_EQ(asked.size(), before + 1);
    EXPECT_EQ(asked.back().request.at("reason"), c.sent) << c.reason;
  }
}

// --- Poll, cancel and pruning ------------------------------------------------------------------

TEST_F(TouchIdTest, PollAnswersPendingThenTheFinalAnswerOnce) {
  turnOn();
  // Keeps the job waiting at the helper, so "pending" can be polled three times without racing the
  // task.
  helpers.hold("touchIdSign");
  const std::string id = start()["id"];
  ASSERT_TRUE(helpers.awaitHeld(1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(poll(id), kPending);
  helpers.release("touchIdSign");
  awaitEnd(id);
  EXPECT_EQ(poll(id), kApproved);
  // The approved answer holds a password, so it is handed out once. After that the id must look
  // like one that never existed.
  EXPECT_EQ(poll(id), kExpired);
  EXPECT_EQ(poll("no-such-job"), kExpired);
}

TEST_F(TouchIdTest, CancelDuringTheFingerprintWaitDropsTheJob) {
  turnOn();
  helpers.hold("touchIdSign");
  const std::string id = start()["id"];
  ASSERT_TRUE(helpers.awaitHeld(1));
  // A weak pointer, so the test itself does not keep the job alive; awaitReleased() further down
  // depends on that.
  std::weak_ptr<Broker::TouchIdJob> job = jobOf(id);

  EXPECT_EQ(cancel(id), (Dict{{"ok", "true"}}));
  auto asked = helpers.asked("touchIdCancel");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].uid, 501u);
  EXPECT_EQ(asked[0].request, (Dict{{"event", "touchIdCancel"}, {"id", id}}));
  EXPECT_EQ(asked[0].timeout, 2s);
  EXPECT_EQ(poll(id), kExpired);

  // The helper then answers with a valid signature, which nobody looks at any more.
  helpers.release("touchIdSign");
  // The checks that nothing was recorded or sent mean something only once the task has finished
  // with the late signature.
  ASSERT_TRUE(awaitReleased(job));
  EXPECT_EQ(poll(id), kExpired);
  EXPECT_THAT(audit.all(), IsEmpty());
  EXPECT_THAT(standin->requests(Endpoint::LockStatus), IsEmpty());

  const size_t before = helpers.askedCount();
  EXPECT_EQ(cancel("no-such-job"), (Dict{{"ok", "true"}}));
  EXPECT_EQ(cancel(id), (Dict{{"ok", "true"}}));
  // Cancelling an unknown or already cancelled id answers ok without troubling any helper.
  EXPECT_EQ(helpers.askedCount(), before);
}

TEST_F(TouchIdTest, CancelRacingTheEndOfTheRunKeepsNoAnswer) {
  turnOn();
  // The run waits in its last step, the password check, when the cancel comes.
  directory.holdNextVerification();
  const std::string id = start()["id"];
  // Returns once the password check has begun, so the signature and the presence check are already
  // behind the run when the cancel arrives.
  directory.awaitHeld();
  // This copy outlives both the table entry and the broker, so the reply can still be looked at in
  // the end.
  std::shared_ptr<Broker::TouchIdJob> job = jobOf(id);
  EXPECT_EQ(cancel(id), (Dict{{"ok", "true"}}));
  directory.release();

  // The broker goes away only once the run has ended.
  agent.reset();
  broker.reset();
  // The run finished after the cancel with the right password. An approved reply here would mean
  // that it had written into a job already given up. No lock is needed, as the broker and its task
  // are gone.
  EXPECT_THAT(job->reply, IsEmpty());
}

TEST_F(TouchIdTest, StartDropsEveryJobOfSixHundredSecondsOrMore) {
  turnOn();
  const std::string finished = start()["id"];
  awaitEnd(finished);
  // Holding the job keeps its destructor from running, so the empty reply checked below has to
  // come from an explicit wipe when it is dropped.
  std::shared_ptr<Broker::TouchIdJob> finishedJob = jobOf(finished);
  helpers.hold("touchIdSign");
  const std::string running = start()["id"];
  ASSERT_TRUE(helpers.awaitHeld(1));

  clock.advance(599s);
  // Started at 599 s, when the first two jobs are just under the limit. One second later they are
  // 600 s old and this one is 1 s old.
  const std::string young = start()["id"];
  EXPECT_TRUE(hasJob(finished));
  EXPECT_TRUE(hasJob(running));

  clock.advance(1s);
  // Called only for its pruning; the new job's id is not needed.
  start();
  EXPECT_FALSE(hasJob(finished));
  EXPECT_FALSE(hasJob(running));
  EXPECT_TRUE(hasJob(young));
  // The dropped answer held a Mac password; nothing of it stays behind.
  broker->withTables([&](Broker::Tables&) { EXPECT_THAT(finishedJob->reply, IsEmpty()); });
  EXPECT_EQ(poll(finished), kExpired);
}

TEST_F(TouchIdTest, PollAndCancelDropFinishedJobsOfSixHundredSecondsOrMore) {
  for (const bool byCancel : {false, true}) {
    SCOPED_TRACE(byCancel ? "cancel" : "poll");
    turnOn();
    // Ends the hold left by the first round, so this round's first job can be signed and finish.
    helpers.releaseAll();
    const std::string finished = start()["id"];
    awaitEnd(finished);
    helpers.hold("touchIdSign");
    const std::string running = start()["id"];
    // Uses an id that belongs to no job, so the only effect to be seen is the pruning that comes
    // with the call.
    auto touch = [&] {
      if (byCancel) {
        EXPECT_EQ(cancel("another-id"), (Dict{{"ok", "true"}}));
      } else {
        EXPECT_EQ(poll("another-id"), kExpired);
      }
    };

    clock.advance(599s);
    touch();
    EXPECT_TRUE(hasJob(finished));

    clock.advance(1s);
    touch();
    EXPECT_FALSE(hasJob(finished));
    // A job still waiting for its fingerprint is left to the next start.
    EXPECT_TRUE(hasJob(running));
    // At 600 s the running job is as old as the finished one that was dropped, yet it must still
    // answer as pending.
    EXPECT_EQ(poll(running), kPending);
  }
}

}  // namespace
}  // namespace broker_test
