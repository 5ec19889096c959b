// Offline codes against the real keychain and local directory stand-ins under a temporary root,
// on the manual clock: the window of accepted steps, the allowance of wrong codes, the lock-out,
// the forms a typed code may take, and requests of one account that overlap.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/broker/agent_service.h"
#include "daemon/broker/broker_test_support.h"
#include "daemon/core/totp.h"
#include "platform/base/base32.h"

namespace broker_test {
namespace {

using ::testing::ElementsAre;
using zuzudaz::AuditEvent;

constexpr const char* kSecret = "JBSWY3DPEHPK3PXP";
constexpr const char* kAlias = "ally";  // a further name of alice's Mac account

Dict refusal(const std::string& message) { return {{"ok", "false"}, {"message", message}}; }

const Dict kAccepted = {{"ok", "true"}, {"user", "alice"}, {"password", "mac-pw"}};
const Dict kNotSetUp = refusal(
    "Offline sign-in is not set up for this account. Sign in with the QR code while connected.");
const Dict kLocked = refusal(
    "Too many failed offline attempts. Connect to the network and sign in with the QR code.");
const Dict kInvalid = refusal("Invalid offline code.");
const Dict kOutOfDate = refusal(
    "The saved password for this account is out of date. Connect to the network and sign in with "
    "the QR code.");

// The local directory in which every lookup of one name waits until the test lets it through, in
// the order of arrival: requests that have all copied the state wait there, so that each can be
// judged after the ones before it have ended.
class GatedDirectory : public WatchedDirectory {
 public:
  std::optional<dir::UserRecord> findUser(std::string_view name) const override {
    if (name == kAlias) {
      std::unique_lock<std::mutex> lock(mutex_);
      const size_t ticket = arrived_++;
      changed_.notify_all();
      changed_.wait(lock, [&] { return opened_ > ticket; });
    }
    return WatchedDirectory::findUser(name);
  }
  size_t arrivals() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return arrived_;
  }
  bool awaitArrivals(size_t n) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= n; });
  }
  // Lets the first n arrivals through.
  void openUpTo(size_t n) {
    std::lock_guard<std::mutex> guard(mutex_);
    opened_ = std::max(opened_, n);
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable size_t arrived_ = 0;
  size_t opened_ = 0;
};

class OfflineTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    gatedScope.emplace(gated);
    dir::UserRecord user;
    user.name = "alice";
    user.aliases = {kAlias};
    user.uid = 501;
    user.gid = 20;
    user.home = "/Users/alice";
    user.shell = "/bin/zsh";
    user.guid = "00000000-0000-4000-8000-000000000501";
    ASSERT_TRUE(dir::LocalDirectoryNode().createUser(user, "mac-pw").ok());
    link("alice", 501, alice.name, "mac-pw");
    ASSERT_TRUE(store->writeSecret(Store::offlineSecretAccount("alice"), kSecret));
    setOfflineState(5, 0);
  }

  void setOfflineState(int64_t failuresLeft, int64_t lastStep) {
    store->mutate([&](zuzudaz::DaemonState& s) {
      s.users.at("alice").offlineFailuresLeft = failuresLeft;
      s.users.at("alice").lastOfflineStep = lastStep;
    });
  }
  int64_t failuresLeft() const { return userRecord("alice")->offlineFailuresLeft; }
  int64_t lastStep() const { return userRecord("alice")->lastOfflineStep; }

  // The time step of the manual clock.
  int64_t q() const {
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    return seconds / 30;
  }
  std::string codeAt(int64_t step) const {
    return zuzudaz::TOTP::code(*platform::Base32::decode(kSecret), step);
  }
  // Six digits that match no step of the window.
  std::string wrongCode() const {
    std::string code = codeAt(q());
    while (true) {
      code[0] = static_cast<char>('0' + (code[0] - '0' + 1) % 10);
      bool matches = false;
      for (int64_t step = q() - 2; step <= q() + 2; ++step) matches |= codeAt(step) == code;
      if (!matches) return code;
    }
  }

  Dict offline(const std::string& code, const std::string& user = "alice",
               Mode mode = Mode::login) {
    return broker->offline(user, code, mode);
  }

  AuditEvent event(Type type, const std::string& reason, const std::string& context = "login") {
    return AuditEvent{type,      alice.name,   "U-alice",
                      "Offline", "offline",    context,
                      reason,    std::nullopt, {{"localUser", "alice"}}};
  }

  // Sends the requests for alice's alias at once. All of them copy the state and then wait in the
  // account lookup; they are let through one by one, each after the one before has answered, so
  // every request after the first judges its code against a copy that is out of date.
  std::vector<Dict> overlapping(const std::vector<std::string>& codes) {
    const size_t before = gated.arrivals();
    std::vector<std::future<Dict>> pending;
    for (size_t i = 0; i < codes.size(); ++i) {
      pending.push_back(std::async(std::launch::async,
                                   [this, code = codes[i]] { return offline(code, kAlias); }));
      EXPECT_TRUE(gated.awaitArrivals(before + i + 1));
    }
    std::vector<Dict> replies;
    for (size_t i = 0; i < pending.size(); ++i) {
      gated.openUpTo(before + i + 1);
      replies.push_back(pending[i].get());
    }
    return replies;
  }

  GatedDirectory gated;
  std::optional<zuzudaz::LocalAccounts::ScopedDirectory> gatedScope;
};

TEST_F(OfflineTest, CodeIsAcceptedOnceAndRefusedWhenReplayed) {
  const std::string code = codeAt(q());
  EXPECT_EQ(offline(code), kAccepted);
  EXPECT_EQ(lastStep(), q());
  EXPECT_EQ(failuresLeft(), 5);  // an accepted code gives no wrong code back, nor takes one
  EXPECT_TRUE(logs.has(platform::log::Level::Info, "offline sign-in accepted"));

  EXPECT_EQ(offline(code), kInvalid);
  EXPECT_EQ(lastStep(), q());
  EXPECT_EQ(failuresLeft(), 4);
  EXPECT_TRUE(logs.has(platform::log::Level::Info, "offline code rejected"));

  EXPECT_THAT(audit.all(), ElementsAre(event(Type::UserLoginSuccessWithMFA, "offline_code"),
                                       event(Type::UserLoginErrorWithMFA, "offline_code_invalid")));
  EXPECT_FALSE(logged("mac-pw"));
  EXPECT_FALSE(logged(code));
}

TEST_F(OfflineTest, WindowIsTwoStepsEitherSideOfTheCurrentOne) {
  // Half-way through a step, so that no step boundary is near.
  clock.advance(std::chrono::seconds(15));
  for (int64_t offset = -4; offset <= 4; ++offset) {
    setOfflineState(5, 0);
    const bool inWindow = offset >= -2 && offset <= 2;
    EXPECT_EQ(offline(codeAt(q() + offset)), inWindow ? kAccepted : kInvalid) << offset;
    EXPECT_EQ(lastStep(), inWindow ? q() + offset : 0) << offset;
  }
}

TEST_F(OfflineTest, AcceptedStepClosesEveryStepUpToIt) {
  ASSERT_EQ(offline(codeAt(q() + 1)), kAccepted);
  for (int64_t step = q() - 2; step <= q() + 1; ++step) {
    EXPECT_EQ(offline(codeAt(step)), kInvalid) << step - q();
  }
  EXPECT_EQ(failuresLeft(), 1);
  EXPECT_EQ(offline(codeAt(q() + 2)), kAccepted);
  EXPECT_EQ(lastStep(), q() + 2);
}

TEST_F(OfflineTest, WrongCodesCountDownToALockOut) {
  setOfflineState(2, 0);
  EXPECT_EQ(offline(wrongCode()), kInvalid);
  EXPECT_EQ(failuresLeft(), 1);
  EXPECT_EQ(offline(wrongCode()), kInvalid);
  EXPECT_EQ(failuresLeft(), 0);
  audit.clear();

  // Locked: even the right code is refused, and nothing changes.
  EXPECT_EQ(offline(codeAt(q()), "alice", Mode::privilege), kLocked);
  EXPECT_EQ(offline(wrongCode()), kLocked);
  EXPECT_EQ(failuresLeft(), 0);
  EXPECT_EQ(lastStep(), 0);
  EXPECT_THAT(audit.all(),
              ElementsAre(event(Type::OfflineAuthLocked, "offline_limit_exceeded", "privilege"),
                          event(Type::OfflineAuthLocked, "offline_limit_exceeded")));
}

TEST_F(OfflineTest, CodeIsReadOnItsNumbersAlone) {
  const std::string c = codeAt(q());
  std::string fullWidth;  // the same digits as FULLWIDTH DIGIT characters
  for (char d : c) fullWidth += "\xEF\xBC" + std::string(1, static_cast<char>(0x90 + (d - '0')));
  struct Case {
    const char* name;
    std::string code;
    bool accepted;
  } cases[] = {
      {"blank between the groups", c.substr(0, 3) + " " + c.substr(3), true},
      {"hyphen between the groups", c.substr(0, 3) + "-" + c.substr(3), true},
      {"thin space between the groups", c.substr(0, 3) + "\u2009" + c.substr(3), true},
      {"white space and a line break around", "\t " + c + "\n", true},
      {"a letter that is no number", c + "\u00e9", true},
      {"five digits", c.substr(0, 5), false},
      {"seven digits", c + "0", false},
      {"a seventh, Arabic-Indic digit", c + "\u0663", false},
      {"a seventh number that is no digit", c + "\u00b2", false},
      {"full-width digits", fullWidth, false},
      {"nothing", "", false},
  };
  for (const auto& k : cases) {
    setOfflineState(5, 0);
    EXPECT_EQ(offline(k.code), k.accepted ? kAccepted : kInvalid) << k.name;
    EXPECT_EQ(failuresLeft(), k.accepted ? 5 : 4) << k.name;
  }
}

TEST_F(OfflineTest, OutOfDatePasswordStillUsesTheStep) {
  ASSERT_TRUE(store->writeSecret(Store::passwordAccount("alice"), "old-pw"));
  const std::string code = codeAt(q());
  EXPECT_EQ(offline(code), kOutOfDate);
  EXPECT_EQ(lastStep(), q());
  EXPECT_EQ(failuresLeft(), 5);
  EXPECT_THAT(audit.all(), ElementsAre(event(Type::UserLoginError, "local_password_changed")));
  EXPECT_EQ(offline(code), kInvalid);

  // Without any stored password the answer is the same.
  keychain->remove(Store::keychainService, Store::passwordAccount("alice"));
  EXPECT_EQ(offline(codeAt(q() + 1)), kOutOfDate);
  EXPECT_EQ(lastStep(), q() + 1);
}

TEST_F(OfflineTest, FindsTheRecordByEveryNameOfTheAccount) {
  link("bob", 502, "bob@example.com", "bob-pw");  // another linked account, without a secret
  struct Case {
    const char* user;
    Dict reply;
  } cases[] = {
      {"alice", kAccepted},    {"Alice", kAccepted},
      {" alice\n", kAccepted}, {"ALICE@example.COM", kAccepted},
      {"bob", kNotSetUp},      {"nobody", kNotSetUp},
      {"", kNotSetUp},
  };
  int64_t step = q() - 2;
  for (const auto& k : cases) {
    EXPECT_EQ(offline(codeAt(step), k.user), k.reply) << k.user;
    if (k.reply == kAccepted) ++step;
  }
  EXPECT_EQ(lastStep(), q() + 1);
  // The account's alias is found through the directory (the lookup waits for the gate).
  gated.openUpTo(1);
  setOfflineState(5, 0);
  EXPECT_EQ(offline(codeAt(q()), kAlias), kAccepted);
  EXPECT_EQ(audit.all().size(), 5u);  // nothing recorded for accounts that are not set up
}

TEST_F(OfflineTest, SecretThatCannotBeUsedIsNoSecret) {
  // A digit outside the alphabet, separators only, five bits only, and no item at all.
  for (std::optional<std::string> stored :
       {std::optional<std::string>("JBSWY3DP1"), std::optional<std::string>("= - ="),
        std::optional<std::string>("J"), std::optional<std::string>()}) {
    if (stored) {
      ASSERT_TRUE(store->writeSecret(Store::offlineSecretAccount("alice"), *stored));
    } else {
      keychain->remove(Store::keychainService, Store::offlineSecretAccount("alice"));
    }
    EXPECT_EQ(offline(codeAt(q())), kNotSetUp) << stored.value_or("(none)");
  }
  EXPECT_EQ(failuresLeft(), 5);
  EXPECT_THAT(audit.all(), ::testing::IsEmpty());
}

TEST_F(OfflineTest, NeedsNoConfiguration) {
  keychain->remove(Store::keychainService, Store::configAccount);
  EXPECT_EQ(offline(codeAt(q())), kAccepted);
}

TEST_F(OfflineTest, AgentCommandReachesTheBroker) {
  zuzudaz::AgentService service(*broker, *store, assets, restore);
  EXPECT_EQ(
      service.handle(
          {{"cmd", "offline"}, {"user", "alice"}, {"code", codeAt(q())}, {"mode", "privilege"}}),
      kAccepted);
  EXPECT_THAT(audit.all(),
              ElementsAre(event(Type::UserLoginSuccessWithMFA, "offline_code", "privilege")));
}

// --- Requests of one account that overlap ------------------------------------------------------

TEST_F(OfflineTest, OverlappingRequestsAreJudgedByTheLiveRecord) {
  struct Case {
    const char* name;
    int64_t failuresLeft;
    std::vector<std::optional<int64_t>> steps;  // relative to q; none: a wrong code
    std::vector<Dict> replies;
    int64_t failuresAfter;
    std::optional<int64_t> lastStep;  // relative to q; none: untouched
  } cases[] = {
      {"one code twice", 5, {0, 0}, {kAccepted, kInvalid}, 4, 0},
      {"a later step, then an earlier one", 5, {1, -1}, {kAccepted, kInvalid}, 4, 1},
      {"an earlier step, then a later one", 5, {-1, 1}, {kAccepted, kAccepted}, 5, 1},
      {"the last wrong code, then a wrong one",
       1,
       {std::nullopt, std::nullopt},
       {kInvalid, kLocked},
       0,
       std::nullopt},
      {"the last wrong code, then a right one",
       1,
       {std::nullopt, 0},
       {kInvalid, kLocked},
       0,
       std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    clock.advance(std::chrono::minutes(10));  // fresh steps for every case
    setOfflineState(k.failuresLeft, 0);
    audit.clear();
    std::vector<std::string> codes;
    for (const auto& step : k.steps) codes.push_back(step ? codeAt(q() + *step) : wrongCode());
    EXPECT_EQ(overlapping(codes), k.replies);
    EXPECT_EQ(failuresLeft(), k.failuresAfter);
    EXPECT_EQ(lastStep(), k.lastStep ? q() + *k.lastStep : 0);
    if (k.replies.back() == kLocked) {
      EXPECT_EQ(audit.all().back(), event(Type::OfflineAuthLocked, "offline_limit_exceeded"));
    }
  }
}

TEST_F(OfflineTest, ManyRequestsAtOnceAcceptOneCodeOnce) {
  constexpr size_t kRequests = 8;
  setOfflineState(10, 0);
  const std::string code = codeAt(q());
  std::vector<std::future<Dict>> pending;
  for (size_t i = 0; i < kRequests; ++i) {
    pending.push_back(
        std::async(std::launch::async, [this, code] { return offline(code, kAlias); }));
  }
  EXPECT_TRUE(gated.awaitArrivals(kRequests));
  gated.openUpTo(kRequests);  // all of them at once, from the same state
  size_t accepted = 0;
  for (auto& reply : pending) {
    Dict r = reply.get();
    if (r == kAccepted) {
      ++accepted;
    } else {
      EXPECT_EQ(r, kInvalid);
    }
  }
  EXPECT_EQ(accepted, 1u);
  EXPECT_EQ(failuresLeft(), 10 - static_cast<int64_t>(kRequests - 1));
  EXPECT_EQ(lastStep(), q());
}

}  // namespace
}  // namespace broker_test
