// Push approval through the agent service against the stand-in service over TLS, with the real
// keychain and local directory stand-ins under a temporary root. Every wait of a job (the floor
// after a quick pending round, the pause after a round without an answer, the 180 s cap, the
// 15 s cooldown and the 600 s pruning) runs on the manual clock.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/broker/agent_service.h"
#include "daemon/broker/broker_test_support.h"

namespace broker_test {
namespace {

using namespace std::chrono_literals;
using service_test::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zuzudaz::AuditEvent;
using Step = testing_support::RorezovStandin::PushStep;

const std::string kAuthenticator = "AUTH-U-ALICE";  // the stand-in's id for alice's phone
const std::regex kUpperUuid(
    "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");

Dict refusal(const std::string& message) { return {{"ok", "false"}, {"message", message}}; }

const Dict kExpired = {{"state", "expired"}};
const Dict kPending = {{"state", "pending"}};
const Dict kWaited = {{"state", "pending"}, {"waited", "true"}};
const Dict kApproved = {{"state", "approved"}, {"user", "alice"}, {"password", "mac-pw"}};
const Dict kDeclined = {{"state", "declined"}, {"message", "Your MFA is declined."}};
const Dict kTimeout = {{"state", "timeout"}, {"message", "No answer from your phone."}};
const Dict kUnreachable = {{"state", "error"}, {"message", "The server could not be reached."}};

// A round that the service holds no longer: pending at once. Its usage id is empty, so the next
// round goes out as a first round again, as the stand-in expects after an answer it did not make.
Answer pendingAtOnce() {
  return Answer::json(400, {{"Success", false},
                            {"Code", 499},
                            {"Message", "Waiting for the user."},
                            {"Data", {{"UsageId", ""}}}});
}

class PushTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    addLocalUser("alice", 501, "mac-pw", "Alice Liddell");
    link("alice", 501, alice.name, "mac-pw");
    agent.emplace(*broker, *store, assets, restore);
  }
  void TearDown() override {
    // A task inside a held round would keep the broker from going away.
    if (standin) standin->releaseStalls();
    agent.reset();
    BrokerTest::TearDown();
  }

  Dict start(Mode mode = Mode::login, const std::string& user = "alice") {
    return agent->handle(
        {{"cmd", "pushStart"}, {"mode", std::string(zuzudaz::rawValue(mode))}, {"user", user}});
  }
  Dict poll(const std::string& id) { return agent->handle({{"cmd", "pushPoll"}, {"id", id}}); }

  std::shared_ptr<Broker::PushJob> jobOf(const std::string& id) {
    return broker->withTables([&](Broker::Tables& t) -> std::shared_ptr<Broker::PushJob> {
      auto it = t.pushes.find(id);
      return it == t.pushes.end() ? nullptr : it->second;
    });
  }
  Dict replyOf(const std::shared_ptr<Broker::PushJob>& job) {
    return broker->withTables([&](Broker::Tables&) { return job->reply; });
  }
  // The job's reply as it stands, without the poll that would drop a final one.
  std::optional<Dict> peek(const std::string& id) {
    auto job = jobOf(id);
    if (!job) return std::nullopt;
    return replyOf(job);
  }
  // Waits (in real time, at most 10 s) until the job's task has stored a final reply.
  Dict awaitEnd(const std::string& id) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < limit) {
      auto reply = peek(id);
      if (!reply || reply->empty()) return {};
      if (reply->at("state") != "pending") return *reply;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the job did not end";
    return {};
  }

  size_t rounds() const { return standin->requests(Endpoint::MfaRequest).size(); }
  // Waits until the service has seen `round` rounds and the job then waits on the clock.
  void awaitPause(size_t round) {
    ASSERT_TRUE(standin->awaitRequests(Endpoint::MfaRequest, round));
    ASSERT_TRUE(clock.awaitWaiters(1));
  }

  // An event of alice's job; her user id is the one her record holds when the job starts.
  AuditEvent event(const std::string& reason, const std::string& stage) {
    return AuditEvent{Type::UserLoginErrorWithMFA,
                      alice.name,
                      userRecord("alice")->rorezovUserId,
                      "Push",
                      "online",
                      "login",
                      reason,
                      std::nullopt,
                      {{"stage", stage}}};
  }

  std::optional<zuzudaz::AgentService> agent;
};

// --- A push from start to end ------------------------------------------------------------------

class PushEndToEndTest : public PushTest {
 protected:
  // Starts a push whose authenticator lookup the service holds until the job's id has been
  // answered and polled; the first round is pending, the second approved. The job's id.
  std::string approvedPush() {
    standin->script(
        Endpoint::MfaOptions,
        Answer::json(200,
                     {{"Success", true},
                      {"Data", Json::array({Json{{"Name", "Mobile"}, {"Id", kAuthenticator}}})}})
            .held());
    standin->scriptPush(kAuthenticator, {Step::Pending});
    Dict started = start();
    EXPECT_EQ(started.size(), 4u);
    EXPECT_EQ(started["ok"], "true");
    EXPECT_TRUE(std::regex_match(started["id"], kUpperUuid)) << started["id"];
    EXPECT_EQ(started["pushUser"], alice.name);
    EXPECT_EQ(started["pushUserName"], "Alice Liddell");
    const std::string id = started["id"];

    // Answered while the service has not answered anything yet.
    EXPECT_TRUE(standin->awaitRequests(Endpoint::MfaOptions, 1));
    EXPECT_EQ(poll(id), kPending);
    standin->releaseStalls();

    // The first round came back pending at once, so the job waits for the rest of its second.
    awaitPause(1);
    EXPECT_EQ(poll(id), kWaited);
    clock.advance(1s);
    awaitEnd(id);
    EXPECT_EQ(rounds(), 2u);
    return id;
  }
};

TEST_F(PushEndToEndTest, ApprovedPushReleasesTheStoredPasswordOnce) {
  const std::string id = approvedPush();
  auto job = jobOf(id);
  ASSERT_TRUE(job);

  EXPECT_EQ(poll(id), kApproved);
  // The final reply has been read: the job and its copy of the password are gone.
  EXPECT_EQ(poll(id), kExpired);
  EXPECT_THAT(replyOf(job), IsEmpty());

  EXPECT_EQ(standin->requests(Endpoint::RegisterDevice).size(), 1u);
  EXPECT_THAT(audit.reasons(), ElementsAre("macos_approval_released"));
  EXPECT_EQ(audit.all()[0].provider, "Push");
  EXPECT_FALSE(logged("mac-pw"));
}

TEST_F(PushEndToEndTest, ApprovedPushWithoutAUsablePasswordAsksToLinkTheAccount) {
  ASSERT_TRUE(store->writeSecret(Store::passwordAccount("alice"), "stale-pw"));
  Dict reply = poll(approvedPush());
  EXPECT_EQ(reply.size(), 5u);
  EXPECT_EQ(reply["state"], "enroll");
  EXPECT_EQ(reply["kind"], "link");
  EXPECT_EQ(reply["user"], "alice");
  EXPECT_EQ(reply["fixed"], "true");
  EXPECT_EQ(
      broker->withTables([&](Broker::Tables& t) { return t.grants.at(reply["grant"]).provider; }),
      "Push");
}

TEST_F(PushTest, JobEndsWithoutAnApproval) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    Dict reply;
    std::vector<AuditEvent> audit;
  } cases[] = {
      {"declined on the phone",
       [&] { standin->scriptPush(kAuthenticator, {Step::Decline}); },
       kDeclined,
       {}},
      {"no mobile authenticator",
       [&] {
         standin->script(Endpoint::MfaOptions,
                         Answer::json(200, {{"Success", true}, {"Data", Json::array()}}));
       },
       {{"state", "error"}, {"message", "No mobile authenticator is registered for this account."}},
       {event("push_not_configured", "mfa_options")}},
      {"authenticator lookup without an answer",
       [&] { standin->script(Endpoint::MfaOptions, Answer::drop()); },
       {{"state", "error"},
        {"offline", "true"},
        {"message", "Rorezov cannot be reached. Use your offline code."}},
       {event("server_unreachable", "mfa_options")}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    clock.advance(15s);
    audit.clear();
    k.setup();
    const std::string id = start()["id"];
    EXPECT_EQ(awaitEnd(id), k.reply);
    EXPECT_EQ(poll(id), k.reply);
    EXPECT_EQ(poll(id), kExpired);
    EXPECT_EQ(audit.all(), k.audit);
  }
}

// --- Starting a push ---------------------------------------------------------------------------

TEST_F(PushTest, StartChoosesTheLinkedMacAccount) {
  addLocalUser("bob", 502, "bob-pw");  // a Mac account that is not linked
  const Dict notSetUp = refusal(
      "This Mac account is not set up for push notifications. Sign in once with the QR code.");
  const Dict signInOnce =
      refusal("Sign in once with the QR code on this Mac to enable push notifications.");
  struct Case {
    const char* name;
    Mode mode;
    std::string user;
    std::optional<std::string> console;
    std::optional<std::string> lastLocalUser;
    std::optional<Dict> refused;  // none: a job for alice starts
  } cases[] = {
      {"an unknown name", Mode::login, "nobody", std::nullopt, "alice", notSetUp},
      {"a Mac account that is not linked", Mode::login, "bob", std::nullopt, "alice", notSetUp},
      {"no name and no last user", Mode::login, " ", std::nullopt, std::nullopt, signInOnce},
      {"a prompt with nobody at the console", Mode::privilege, "alice", std::nullopt, "alice",
       signInOnce},
      {"a prompt for an unlinked console user", Mode::privilege, "alice", "bob", "alice",
       signInOnce},
      {"a name with blanks and a line break", Mode::login, " alice\n", std::nullopt, std::nullopt,
       std::nullopt},
      {"no name: the last user", Mode::login, "", std::nullopt, "alice", std::nullopt},
      {"a prompt: the console user, whatever the request names", Mode::privilege, "bob", "alice",
       std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    clock.advance(15s);
    if (k.console) {
      setConsole(*k.console, *k.console == "alice" ? 501 : 502);
    } else {
      console.set(std::nullopt);
    }
    store->mutate([&](zuzudaz::DaemonState& s) { s.lastLocalUser = k.lastLocalUser; });
    if (!k.refused) standin->scriptPush(kAuthenticator, {Step::Decline});
    Dict reply = start(k.mode, k.user);
    if (k.refused) {
      EXPECT_EQ(reply, *k.refused);
      continue;
    }
    EXPECT_EQ(reply["ok"], "true");
    EXPECT_EQ(reply["pushUser"], alice.name);
    EXPECT_EQ(awaitEnd(reply["id"]), kDeclined);
  }
  EXPECT_EQ(standin->requests(Endpoint::MfaOptions).size(), 3u);

  keychain->remove(Store::keychainService, Store::configAccount);
  clock.advance(15s);
  EXPECT_EQ(start(), refusal("This Mac is not configured for Ziruvod Identity."));
}

TEST_F(PushTest, CooldownSpacesTheStartsForOneMacAccount) {
  addLocalUser("bob", 502, "bob-pw");
  link("bob", 502, "bob@example.com", "bob-pw");
  serviceUser("bob@example.com", "bob-secret");
  const Dict wait = refusal("Wait a few seconds before sending another notification.");

  EXPECT_EQ(start()["ok"], "true");
  clock.advance(14s);
  EXPECT_EQ(start(), wait);
  EXPECT_EQ(start(Mode::login, "bob")["ok"], "true");  // each account has its own cooldown
  clock.advance(1s);
  // 15 s after the last accepted start: the refusal in between did not move the window.
  EXPECT_EQ(start()["ok"], "true");
  // A clock set back counts as too soon.
  clock.set(clock.now() - 1min);
  EXPECT_EQ(start(), wait);
  EXPECT_EQ(broker->withTables([](Broker::Tables& t) { return t.pushes.size(); }), 3u);
}

// --- The rounds of a job -----------------------------------------------------------------------

TEST_F(PushTest, NextRoundWaitsOnlyAfterAQuickPendingRoundOrARoundWithoutAnswer) {
  struct Case {
    const char* name;
    Answer first;
    std::chrono::milliseconds heldFor;  // how long the service holds the first round
    std::chrono::milliseconds wait;     // before the second round goes out
  } cases[] = {
      {"pending at once: the rest of a second", pendingAtOnce(), 0ms, 1000ms},
      {"pending after 0.4 s: the rest of its second", pendingAtOnce().held(), 400ms, 600ms},
      {"pending after 1.5 s: back to back", pendingAtOnce().held(), 1500ms, 0ms},
      {"no answer: 2 s", Answer::drop(), 0ms, 2000ms},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    clock.advance(15s);
    const size_t before = rounds();
    standin->script(Endpoint::MfaRequest, k.first);
    const std::string id = start()["id"];
    ASSERT_TRUE(standin->awaitRequests(Endpoint::MfaRequest, before + 1));
    if (k.heldFor > 0ms) {
      clock.advance(k.heldFor);
      standin->releaseStalls();
    }
    if (k.wait > 0ms) {
      ASSERT_TRUE(clock.awaitWaiters(1));
      clock.advance(k.wait - 100ms);
      EXPECT_FALSE(standin->awaitRequests(Endpoint::MfaRequest, before + 2, 200ms));
      clock.advance(100ms);
    }
    EXPECT_EQ(awaitEnd(id), kApproved);
    EXPECT_EQ(rounds(), before + 2);
    EXPECT_EQ(poll(id), kApproved);
  }
}

TEST_F(PushTest, SixthRoundWithoutAnswerEndsTheJob) {
  struct Round {
    Answer answer;
    std::chrono::seconds pause;  // the job's wait after it
  };
  const Round none{Answer::drop(), 2s};
  const Round last{Answer::drop(), 0s};
  const Round pending{pendingAtOnce(), 1s};
  struct Case {
    const char* name;
    std::vector<Round> rounds;
    Dict reply;
  } cases[] = {
      {"five, then an approval", {none, none, none, none, none}, kApproved},
      {"the sixth", {none, none, none, none, none, last}, kUnreachable},
      {"pending rounds in between do not reset the count",
       {none, none, pending, none, none, pending, none, last},
       kUnreachable},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    clock.advance(15s);
    audit.clear();
    const size_t before = rounds();
    for (const Round& r : k.rounds) standin->script(Endpoint::MfaRequest, r.answer);
    const std::string id = start()["id"];
    for (size_t i = 0; i < k.rounds.size(); ++i) {
      if (k.rounds[i].pause == 0s) continue;
      awaitPause(before + i + 1);
      clock.advance(k.rounds[i].pause);
    }
    EXPECT_EQ(awaitEnd(id), k.reply);
    const bool approved = k.reply == kApproved;
    EXPECT_EQ(rounds(), before + k.rounds.size() + (approved ? 1 : 0));
    if (approved) {
      EXPECT_THAT(audit.reasons(), ElementsAre("macos_approval_released"));
    } else {
      EXPECT_THAT(audit.all(), ElementsAre(event("server_unreachable", "mfa_request")));
    }
  }
}

// The stand-in keeps the usage id of an authenticator's last pending round, so each way of
// reaching the cap runs with a fresh stand-in.
struct CapCase {
  const char* name;
  bool secondRoundAnswers;  // false: the second round gets no answer
  friend void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }
};

class PushCapTest : public PushTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(PushCapTest, JobStopsAtOneHundredEightySeconds) {
  const bool answered = GetParam().secondRoundAnswers;
  standin->scriptPush(kAuthenticator, answered ? std::vector<Step>{Step::Pending, Step::Pending}
                                               : std::vector<Step>{Step::Pending});
  const std::string id = start()["id"];
  awaitPause(1);
  if (!answered) standin->script(Endpoint::MfaRequest, Answer::drop());
  // The second round goes out while the job is younger than 180 s, and the job's wait after it
  // ends exactly at 180 s.
  const auto pause = answered ? 1s : 2s;
  clock.advance(180s - pause);
  awaitPause(2);
  EXPECT_EQ(peek(id), kWaited);
  clock.advance(pause);
  EXPECT_EQ(awaitEnd(id), kTimeout);
  EXPECT_EQ(rounds(), 2u);
  EXPECT_EQ(poll(id), kTimeout);
  EXPECT_THAT(audit.all(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Rounds, PushCapTest,
                         ::testing::Values(CapCase{"AfterAPendingRound", true},
                                           CapCase{"AfterARoundWithoutAnswer", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Cancelling, pruning and going away ----------------------------------------------------------

TEST_F(PushTest, CancelDuringARoundIgnoresItsAnswer) {
  standin->script(Endpoint::MfaRequest,
                  Answer::json(200, {{"Success", true},
                                     {"Data", {{"UserId", alice.userId}, {"SessionId", "S-1"}}}})
                      .held());
  const std::string id = start()["id"];
  ASSERT_TRUE(standin->awaitRequests(Endpoint::MfaRequest, 1));
  const Dict ok = {{"ok", "true"}};
  EXPECT_EQ(agent->handle({{"cmd", "pushCancel"}, {"id", id}}), ok);
  EXPECT_EQ(poll(id), kExpired);
  EXPECT_EQ(agent->handle({{"cmd", "pushCancel"}, {"id", id}}), ok);
  EXPECT_EQ(agent->handle({{"cmd", "pushCancel"}}), ok);

  standin->releaseStalls();
  agent.reset();
  broker.reset();  // waits for the job's task
  EXPECT_THAT(standin->requests(Endpoint::RegisterDevice), IsEmpty());
  EXPECT_THAT(audit.all(), IsEmpty());
}

TEST_F(PushTest, FinishedJobsArePrunedAt600SecondsByAStartOrAPoll) {
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool byStart;  // else by a poll of another id
  } cases[] = {
      {"poll at 599 s", 599s, false},
      {"poll at 600 s", 600s, false},
      {"start at 599 s", 599s, true},
      {"start at 600 s", 600s, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    clock.advance(15s);
    standin->scriptPush(kAuthenticator, {Step::Decline});
    const std::string id = start()["id"];
    ASSERT_EQ(awaitEnd(id), kDeclined);  // finished, and not polled yet
    auto job = jobOf(id);

    clock.advance(k.age);
    if (k.byStart) {
      standin->scriptPush(kAuthenticator, {Step::Decline});
      const std::string next = start()["id"];
      EXPECT_EQ(awaitEnd(next), kDeclined);
    } else {
      EXPECT_EQ(poll("0A1B2C3D-0000-4000-8000-000000000000"), kExpired);
    }
    const bool kept = k.age < 600s;
    EXPECT_EQ(peek(id).has_value(), kept);
    EXPECT_EQ(poll(id), kept ? kDeclined : kExpired);
    EXPECT_THAT(replyOf(job), IsEmpty());
  }
}

TEST_F(PushTest, BrokerGoingAwayEndsTheWaitsOfItsJobs) {
  standin->script(Endpoint::MfaRequest, Answer::drop());
  const std::string id = start()["id"];
  awaitPause(1);
  EXPECT_EQ(peek(id), kPending);
  agent.reset();
  broker.reset();  // returns without the clock moving
  EXPECT_EQ(rounds(), 1u);
}

}  // namespace
}  // namespace broker_test
