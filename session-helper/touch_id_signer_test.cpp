#include "session-helper/touch_id_signer.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/base64.h"
#include "platform/biometry/stand_in.h"
#include "platform/log/log.h"
#include "testing/p256_verify/p256_verify.h"

namespace dudadoza {
namespace {

namespace bio = platform::biometry;
using platform::base64::decode;
using platform::base64::encode;
using platform::log::Capture;
using platform::log::Level;

// 26 characters of text and 32 filler bytes make 58 bytes. Requests carry them as Base64, while
// the signature is checked over the raw bytes, which shows that the signer decodes before signing.
const std::string kChallenge = "ziruvod-touchid:D-1:alice:" + std::string(32, '\x5a');

// Replies as they come, from whatever thread sends them; waited for a bounded real time.
class Replies {
 public:
  // The returned function keeps a plain pointer to this object, so a Replies must live until its
  // last answer has come.
  TouchIdHandler::Reply sink() {
    return [this](const StringMap& reply) {
      std::lock_guard<std::mutex> guard(mutex_);
      replies_.push_back(reply);
      cv_.notify_all();
    };
  }
  // The n-th reply (1-based); empty when it did not come.
  StringMap wait(size_t n = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A timeout gives an empty map, so a lost reply shows up as a failed comparison and not as a
    // hung test.
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return replies_.size() >= n; })) {
      return {};
    }
    return replies_[n - 1];
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return replies_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<StringMap> replies_;
};

// The entry of a finished prompt goes just after its answer, on the framework's thread.
bool noPromptPending(const TouchIdSigner& signer) {
  // 2000 rounds of 5 ms bound the wait at about 10 s.
  for (int i = 0; i < 2000 && signer.pendingPrompts() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return signer.pendingPrompts() == 0;
}

// A context whose prompt ends when the test says, with the test's error; everything else is the
// stand-in's.
class ManualContext final : public bio::AuthenticationContext {
 public:
  // The inner context answers the availability and enrolment questions; the prompt itself is not
  // passed on to it.
  explicit ManualContext(std::shared_ptr<bio::AuthenticationContext> inner)
      : inner_(std::move(inner)) {}
  bool canEvaluateBiometrics(std::optional<bio::Error>* error) override {
    return inner_->canEvaluateBiometrics(error);
  }
  std::optional<std::string> evaluatedPolicyDomainState() const override {
    return inner_->evaluatedPolicyDomainState();
  }
  void setLocalizedFallbackTitle(std::string) override {}
  void setTouchIdAuthenticationAllowableReuseDuration(double) override {}
  void evaluateAccessControl(const bio::AccessControl&, bio::AccessControlOperation, std::string,
                             Completion completion) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // Kept instead of run, so handle() returns with the prompt pending. The completion holds this
    // context in turn, a cycle that finish() breaks by moving it out.
    completion_ = std::move(completion);
  }
  void invalidate() override {
    // Ends with the code for a cancel by the program, which the signer turns into "cancelled".
    finish(false, bio::Error{std::string(bio::kLAErrorDomain), bio::LAError::appCancel, "cancel"});
  }
  bool authorizesKeyUse() const override {
    std::lock_guard<std::mutex> guard(mutex_);
    return granted_;
  }
  // Ends the prompt (on the calling thread, standing in for the framework's).
  void finish(bool success, std::optional<bio::Error> error) {
    Completion completion;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Moved out under the lock and called after it, since the completion may come back to
      // authorizesKeyUse(), which locks the same mutex. Once cleared, a second finish() or a late
      // invalidate() has no completion to call.
      completion = std::move(completion_);
      completion_ = nullptr;
      // Set before the completion runs, because that is where the key is restored and used with
      // this context.
      granted_ = success;
    }
    if (completion) completion(success, std::move(error));
  }

 private:
  std::shared_ptr<bio::AuthenticationContext> inner_;
  mutable std::mutex mutex_;
  Completion completion_;
  bool granted_ = false;
};

class ManualBiometry final : public bio::Biometry {
 public:
  explicit ManualBiometry(bio::Device& device) : standIn_(device) {}
  std::shared_ptr<bio::AuthenticationContext> newContext() override {
    auto context = std::make_shared<ManualContext>(standIn_.newContext());
    std::lock_guard<std::mutex> guard(mutex_);
    contexts_.push_back(context);
    return context;
  }
  bool isSecureEnclaveAvailable() override { return standIn_.isSecureEnclaveAvailable(); }
  std::optional<bio::AccessControl> createAccessControl(bio::Accessibility a, uint64_t flags,
                                                        bio::Error* error) override {
    return standIn_.createAccessControl(a, flags, error);
  }
  std::unique_ptr<bio::SigningKey> generateSigningKey(const bio::AccessControl& access,
                                                      bio::Error* error) override {
    return standIn_.generateSigningKey(access, error);
  }
  std::unique_ptr<bio::SigningKey> restoreSigningKey(
      std::string_view data, std::shared_ptr<bio::AuthenticationContext> context,
      bio::Error* error) override {
    // The manual context goes along, not its inner one, so its own authorizesKeyUse() is the one
    // that counts.
    return standIn_.restoreSigningKey(data, std::move(context), error);
  }
  // The contexts made so far (fingerprint checks make one each too).
  std::vector<std::shared_ptr<ManualContext>> contexts() {
    std::lock_guard<std::mutex> guard(mutex_);
    return contexts_;
  }
  // A signing request makes two contexts, one for the fingerprint check and then one for the
  // prompt, so right after handle() this is the prompt's. At least one must exist.
  std::shared_ptr<ManualContext> last() { return contexts().back(); }

 private:
  bio::StandInBiometry standIn_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<ManualContext>> contexts_;
};

class TouchIdSignerTest : public ::testing::Test {
 protected:
  // A key made through the signer: its "touchIdCreate" answer.
  StringMap createKey() {
    Replies replies;
    signer.handle("touchIdCreate", {}, replies.sink());
    return replies.wait();
  }
  StringMap signRequest(const StringMap& key, std::string id = "job-1") {
    // at() throws when the key answer lacks the field, so a failed creation cannot pass as an
    // empty key.
    return {{"id", std::move(id)},
            {"key", key.at("key")},
            {"challenge", encode(kChallenge)},
            {"fingerprintSet", key.at("fingerprintSet")},
            {"reason", "install the printer"}};
  }

  Capture log;
  // The biometry refers to the device and the signer to the biometry, so this order makes
  // destruction take the signer down first.
  bio::MemoryDevice device;
  bio::StandInBiometry biometry{device};
  TouchIdSigner signer{biometry};
};

TEST_F(TouchIdSignerTest, CreatedKeySignsTheChallengeAfterTheFingerprint) {
  StringMap key = createKey();
  ASSERT_EQ(key["ok"], "true");
  EXPECT_EQ(key["fingerprintSet"], encode("fingers-1"));
  auto publicKey = decode(key["publicKey"]);
  ASSERT_TRUE(publicKey);
  EXPECT_EQ(publicKey->size(), 64u);
  EXPECT_TRUE(log.has(Level::Info, "Touch ID key created", "helper"));

  Replies replies;
  signer.handle("touchIdSign", signRequest(key), replies.sink());
  StringMap answer = replies.wait();
  ASSERT_EQ(answer["result"], "ok") << log.lines().back().message;
  auto signature = decode(answer["signature"]);
  ASSERT_TRUE(signature);
  // Verified with the public key from the creation answer, so the blob sent back must belong to
  // that same key pair.
  EXPECT_TRUE(testing_support::p256Verifies(*publicKey, kChallenge, *signature));
  EXPECT_EQ(answer.size(), 2u);

  auto shown = device.evaluations();
  // One prompt for the signature and none for making the key.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].reason, "install the printer");
  EXPECT_EQ(shown[0].fallbackTitle, "") << "no password button";
  EXPECT_EQ(shown[0].reuseDuration, 0) << "a recent unlock does not count";
  // The two key flags combined: 0x40000000 | 0x8.
  EXPECT_EQ(shown[0].flags, 0x40000008u);
  EXPECT_EQ(shown[0].operation, 3);
  EXPECT_TRUE(noPromptPending(signer));

  // An empty reason falls back to the fixed text; an empty stored set skips the comparison.
  StringMap request = signRequest(key, "job-2");
  request.erase("reason");
  request["fingerprintSet"] = "";
  Replies second;
  signer.handle("touchIdSign", request, second.sink());
  EXPECT_EQ(second.wait()["result"], "ok");
  ASSERT_EQ(device.evaluations().size(), 2u);
  EXPECT_EQ(device.evaluations()[1].reason, "approve an administrator request");
}

TEST_F(TouchIdSignerTest, ChecksBeforeThePromptAnswerWithoutShowingIt) {
  StringMap key = createKey();
  ASSERT_EQ(key["ok"], "true");
  struct Case {
    const char* what;
    StringMap change;
    bio::DeviceState device;
    std::string word;
  };
  const bio::DeviceState usable{true, true, "fingers-1", bio::Outcome::approve};
  // Each row changes one thing from a request that would succeed, in the request or on the device.
  // The first five fail in decoding, the next three at the fingerprint check, and the last on
  // comparing "fingers-1" from the key with "fingers-2" now.
  const Case cases[] = {
      {"key with white space", {{"key", "QUJD RA=="}}, usable, "failed"},
      {"key without padding", {{"key", "QUJDRA"}}, usable, "failed"},
      {"key outside the alphabet", {{"key", "QUJD-A=="}}, usable, "failed"},
      {"challenge not Base64", {{"challenge", "not base64!"}}, usable, "failed"},
      {"challenge with a line break", {{"challenge", "QUJD\nRA=="}}, usable, "failed"},
      {"no finger enrolled", {}, {true, true, "", bio::Outcome::approve}, "unavailable"},
      {"no sensor", {}, {false, true, "fingers-1", bio::Outcome::approve}, "unavailable"},
      {"no key store", {}, {true, false, "fingers-1", bio::Outcome::approve}, "unavailable"},
      {"a finger was added", {}, {true, true, "fingers-2", bio::Outcome::approve}, "invalidated"},
  };
  for (const Case& c : cases) {
    device.setState(c.device);
    StringMap request = signRequest(key);
    for (const auto& [k, v] : c.change) request[k] = v;
    Replies replies;
    signer.handle("touchIdSign", request, replies.sink());
    EXPECT_EQ(replies.wait(), (StringMap{{"result", c.word}})) << c.what;
  }
  EXPECT_TRUE(device.evaluations().empty()) << "no prompt was shown";
  EXPECT_EQ(signer.pendingPrompts(), 0u);
  // Error 0 comes from the row without a key store, where the biometrics check is not reached; -7
  // is no finger enrolled and -6 no sensor.
  EXPECT_TRUE(log.has(Level::Info, "Touch ID unavailable: secure enclave false, LA error 0"));
  EXPECT_TRUE(log.has(Level::Info, "Touch ID unavailable: secure enclave true, LA error -7"));
  EXPECT_TRUE(log.has(Level::Info, "Touch ID unavailable: secure enclave true, LA error -6"));
}

TEST_F(TouchIdSignerTest, KeyThatCannotBeUsedHereFailsAfterThePrompt) {
  StringMap key = createKey();
  ASSERT_EQ(key["ok"], "true");
  bio::MemoryDevice otherMac;
  bio::StandInBiometry otherBiometry(otherMac);
  TouchIdSigner otherSigner(otherBiometry);
  struct Case {
    const char* what;
    TouchIdSigner& signer;
    bio::MemoryDevice& device;
    std::string fingerprintSet;
  };
  // Both rows get past the checks before the prompt, the first because the other device reports
  // the same "fingers-1" set, the second because an empty set is not compared. The refusal
  // therefore comes from restoring or using the key.
  const Case cases[] = {
      {"a key from another Mac", otherSigner, otherMac, key["fingerprintSet"]},
      // The daemon may send no set; the key itself is still bound to the fingers it was made with.
      {"fingers changed, no set sent", signer, device, ""},
  };
  device.setDomainState("fingers-1");
  for (const Case& c : cases) {
    // Changed after the key was made, and on the shared device alone, so the other row keeps its
    // matching set.
    if (&c.device == &device) device.setDomainState("fingers-2");
    // Drops the earlier row's lines, so the failure message found below belongs to this row.
    log.clear();
    StringMap request = signRequest(key);
    request["fingerprintSet"] = c.fingerprintSet;
    Replies replies;
    c.signer.handle("touchIdSign", request, replies.sink());
    EXPECT_EQ(replies.wait(), (StringMap{{"result", "failed"}})) << c.what;
    EXPECT_EQ(c.device.evaluations().size(), 1u) << c.what << ": the prompt was shown";
    EXPECT_TRUE(log.contains("Touch ID signature failed: ")) << c.what;
  }
  // An empty key passes the Base64 check and fails the same way.
  device.setDomainState("fingers-1");
  StringMap request = signRequest(key);
  request["key"] = "";
  Replies replies;
  signer.handle("touchIdSign", request, replies.sink());
  EXPECT_EQ(replies.wait(), (StringMap{{"result", "failed"}}));
}

TEST_F(TouchIdSignerTest, CheckAndOtherEventsAnswerAtOnce) {
  struct Case {
    const char* event;
    bio::DeviceState state;
    StringMap reply;
  };
  // Names are matched whole, so "touchId" and "touchIdSomething" are refused though they share the
  // prefix. Creating and signing are left out, since their answers may come from another thread.
  const Case cases[] = {
      {"touchIdCheck", {true, true, "f", bio::Outcome::approve}, {{"available", "true"}}},
      {"touchIdCheck", {true, true, "", bio::Outcome::approve}, {{"available", "false"}}},
      {"touchIdCheck", {true, false, "f", bio::Outcome::approve}, {{"available", "false"}}},
      {"touchIdSomething", {true, true, "f", bio::Outcome::approve}, {{"ok", "false"}}},
      {"touchId", {true, true, "f", bio::Outcome::approve}, {{"ok", "false"}}},
      {"touchIdCancel", {true, true, "f", bio::Outcome::approve}, {{"ok", "true"}}},
  };
  for (const Case& c : cases) {
    device.setState(c.state);
    std::optional<StringMap> got;
    // A plain local needs no lock here: these events reply before handle() returns.
    signer.handle(c.event, {{"id", "unknown"}}, [&](const StringMap& r) { got = r; });
    ASSERT_TRUE(got) << c.event << ": answered on the calling thread";
    EXPECT_EQ(*got, c.reply) << c.event;
  }
  EXPECT_TRUE(log.has(Level::Info, "Touch ID check: not available in this session", "helper"));

  device.setState({true, true, "", bio::Outcome::approve});
  EXPECT_EQ(createKey(), (StringMap{{"ok", "false"}}));
  EXPECT_TRUE(log.has(Level::Error, "Touch ID key could not be created", "helper"));
}

TEST_F(TouchIdSignerTest, CancelEndsTheHeldPromptAsCancelled) {
  StringMap key = createKey();
  // A held prompt does not end by itself, which leaves time to see it pending.
  device.setOutcome(bio::Outcome::hold);
  Replies sign;
  signer.handle("touchIdSign", signRequest(key, "job-9"), sign.sink());
  EXPECT_EQ(signer.pendingPrompts(), 1u);
  EXPECT_EQ(sign.count(), 0u);

  std::optional<StringMap> cancelled;
  signer.handle("touchIdCancel", {{"id", "job-9"}}, [&](const StringMap& r) { cancelled = r; });
  EXPECT_EQ(cancelled, (StringMap{{"ok", "true"}}));
  // Waited for, as the signing answer may come on the framework's thread, apart from the cancel's
  // own answer.
  EXPECT_EQ(sign.wait(), (StringMap{{"result", "cancelled"}}));
  EXPECT_TRUE(log.has(Level::Info, "Touch ID not given: cancelled", "helper"));
  EXPECT_TRUE(noPromptPending(signer));

  // A cancel for a finished request changes nothing.
  signer.handle("touchIdCancel", {{"id", "job-9"}}, [&](const StringMap& r) { cancelled = r; });
  EXPECT_EQ(cancelled, (StringMap{{"ok", "true"}}));
  EXPECT_EQ(sign.count(), 1u);
}

class ManualSignerTest : public ::testing::Test {
 protected:
  StringMap request(std::string id) {
    return {{"id", std::move(id)},
            {"key", key["key"]},
            {"challenge", encode(kChallenge)},
            {"fingerprintSet", key["fingerprintSet"]}};
  }
  void SetUp() override {
    Replies replies;
    signer.handle("touchIdCreate", {}, replies.sink());
    key = replies.wait();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test here runs with an
    // unusable key.
    ASSERT_EQ(key["ok"], "true");
  }

  Capture log;
  bio::MemoryDevice device;
  ManualBiometry biometry{device};
  TouchIdSigner signer{biometry};
  StringMap key;
};

TEST_F(ManualSignerTest, EachWayAPromptEndsGivesItsWord) {
  const std::string la(bio::kLAErrorDomain);
  struct Case {
    std::optional<bio::Error> error;
    std::string word;
  };
  // Code -2 appears twice: a user cancel in the LA domain, but "failed" in another one. Codes -1
  // and 42 have no case of their own and fall to the default; a missing error also reads as
  // "failed".
  const Case cases[] = {
      {bio::Error{la, -1, ""}, "failed"},
      {bio::Error{la, -2, ""}, "cancelled"},
      {bio::Error{la, -3, ""}, "cancelled"},
      {bio::Error{la, -4, ""}, "cancelled"},
      {bio::Error{la, -6, ""}, "unavailable"},
      {bio::Error{la, -7, ""}, "unavailable"},
      {bio::Error{la, -8, ""}, "lockout"},
      {bio::Error{la, -9, ""}, "cancelled"},
      {bio::Error{la, 42, ""}, "failed"},
      {bio::Error{"NSOSStatusErrorDomain", -2, ""}, "failed"},
      {std::nullopt, "failed"},
  };
  for (const Case& c : cases) {
    Replies replies;
    signer.handle("touchIdSign", request("job"), replies.sink());
    ASSERT_EQ(replies.count(), 0u);
    // Runs the completion on this thread, so the answer is sent and the entry removed before the
    // checks below, and the next round can use the same id.
    biometry.last()->finish(false, c.error);
    const std::string what =
        c.error ? c.error->domain + " " + std::to_string(c.error->code) : "none";
    EXPECT_EQ(replies.wait(), (StringMap{{"result", c.word}})) << what;
    EXPECT_TRUE(log.has(Level::Info, "Touch ID not given: " + c.word, "helper")) << what;
    EXPECT_EQ(signer.pendingPrompts(), 0u) << what;
  }
}

TEST_F(ManualSignerTest, OlderRequestFinishingLeavesTheNewerOneCancellable) {
  Replies first;
  signer.handle("touchIdSign", request("same"), first.sink());
  auto older = biometry.last();
  Replies second;
  signer.handle("touchIdSign", request("same"), second.sink());
  auto newer = biometry.last();
  ASSERT_NE(older, newer);

  // The map now holds the newer context under "same". The older completion compares it with its
  // own, finds them different and leaves the entry.
  older->finish(true, std::nullopt);
  EXPECT_EQ(first.wait()["result"], "ok");
  EXPECT_EQ(signer.pendingPrompts(), 1u) << "the newer request's entry stays";

  std::optional<StringMap> cancelled;
  // Reaches the newer prompt through the entry that was left; erasing by id alone would have made
  // this cancel find nothing and left the second request unanswered.
  signer.handle("touchIdCancel", {{"id", "same"}}, [&](const StringMap& r) { cancelled = r; });
  EXPECT_EQ(cancelled, (StringMap{{"ok", "true"}}));
  EXPECT_EQ(second.wait(), (StringMap{{"result", "cancelled"}}));
  EXPECT_EQ(signer.pendingPrompts(), 0u);
}

}  // namespace
}  // namespace dudadoza
