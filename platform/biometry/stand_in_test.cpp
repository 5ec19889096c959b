#include "platform/biometry/stand_in.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/p256_verify/p256_verify.h"

namespace platform::biometry {
namespace {

// The two bits are 0x40000000 and 0x08, which gives the 0x40000008 checked in the last test. The
// second one ties keys made with these flags to the enrolled fingerprints.
constexpr uint64_t kFlags = kPrivateKeyUsage | kBiometryCurrentSet;
const AccessControl kAccess{Accessibility::whenUnlockedThisDeviceOnly, kFlags};

// The end of one evaluation, waited for a bounded real time (it arrives from the framework's
// thread).
struct Result {
  // Guards the fields below while an evaluation is pending. Once wait() has returned true the
  // completion has run, so the tests then read the fields without locking.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool success = false;
  std::optional<Error> error;
  std::thread::id thread;

  // The returned callable captures `this`, so the Result must stay alive and in place until the
  // evaluation has ended.
  AuthenticationContext::Completion completion() {
    return [this](bool ok, std::optional<Error> e) {
      std::lock_guard<std::mutex> guard(mutex);
      done = true;
      success = ok;
      error = std::move(e);
      thread = std::this_thread::get_id();
      // Notifying while the mutex is still held matters: the waiter cannot leave wait() and
      // destroy this Result before notify_all has returned.
      cv.notify_all();
    };
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a completion that ran before the wait began, as well as spurious
    // wake-ups. A false return means ten seconds passed without a completion.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
  }
};

// GoogleTest builds a new fixture for each test, so an outcome or fingerprint state set in one
// test does not reach the next.
class StandInTest : public ::testing::Test {
 protected:
  // A context that has been through one evaluation with the device's current outcome.
  std::shared_ptr<AuthenticationContext> evaluated(Result& result) {
    auto ctx = biometry.newContext();
    ctx->evaluateAccessControl(kAccess, AccessControlOperation::useKeySign, "sign",
                               result.completion());
    // Checks only that the evaluation ended. A refused one also returns its context, which the
    // refusal tests rely on.
    EXPECT_TRUE(result.wait());
    return ctx;
  }

  MemoryDevice device;
  StandInBiometry biometry{device};
};

TEST_F(StandInTest, KeySignsAfterAnEvaluationAndTheSignatureVerifies) {
  Error error;
  auto made = biometry.generateSigningKey(kAccess, &error);
  ASSERT_TRUE(made) << error.description;
  const std::string blob = made->dataRepresentation();
  const std::string publicKey = made->publicKeyRaw();
  // A raw P-256 public key is the X and Y coordinates of 32 bytes each, with no format prefix.
  ASSERT_EQ(publicKey.size(), 64u);

  Result result;
  auto ctx = evaluated(result);
  ASSERT_TRUE(result.success);
  auto key = biometry.restoreSigningKey(blob, ctx, &error);
  ASSERT_TRUE(key) << error.description;
  EXPECT_EQ(key->publicKeyRaw(), publicKey);
  const std::string challenge = "ziruvod-touchid:device:alice:" + std::string(32, '\x07');
  auto signature = key->signature(challenge, &error);
  ASSERT_TRUE(signature) << error.description;
  EXPECT_TRUE(testing_support::p256Verifies(publicKey, challenge, *signature));
  // The same signature must fail over a message one byte longer, which shows that the check above
  // depends on the message.
  EXPECT_FALSE(testing_support::p256Verifies(publicKey, challenge + "x", *signature));
}

TEST_F(StandInTest, KeyRefusesToSignWithoutAGrantedEvaluation) {
  auto made = biometry.generateSigningKey(kAccess, nullptr);
  ASSERT_TRUE(made);
  Error error;
  EXPECT_FALSE(made->signature("challenge", &error)) << "a fresh key has no evaluation behind it";
  EXPECT_EQ(error.domain, kKeyErrorDomain);

  // Restored with a context that never evaluated, that was refused, or that was invalidated.
  auto idle =
      biometry.restoreSigningKey(made->dataRepresentation(), biometry.newContext(), nullptr);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->signature("challenge", nullptr));

  device.setOutcome(Outcome::cancel);
  Result refused;
  auto ctx = evaluated(refused);
  auto key = biometry.restoreSigningKey(made->dataRepresentation(), ctx, nullptr);
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->signature("challenge", nullptr));

  device.setOutcome(Outcome::approve);
  Result granted;
  ctx = evaluated(granted);
  key = biometry.restoreSigningKey(made->dataRepresentation(), ctx, nullptr);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->signature("challenge", nullptr));
  // The key that signed a moment ago must now refuse, so the context's grant has to be looked up
  // at each signature and not remembered from restoring.
  ctx->invalidate();
  EXPECT_FALSE(key->signature("challenge", nullptr));
}

TEST_F(StandInTest, BlobServesOnlyTheDeviceAndFingerprintsItWasMadeFor) {
  auto made = biometry.generateSigningKey(kAccess, nullptr);
  ASSERT_TRUE(made);
  const std::string blob = made->dataRepresentation();

  // Both devices report the same fingerprints, so the refusal below can only come from the device
  // key.
  MemoryDevice other;  // the same state, another device key
  StandInBiometry otherBiometry(other);
  Error error;
  EXPECT_FALSE(otherBiometry.restoreSigningKey(blob, otherBiometry.newContext(), &error));
  EXPECT_EQ(error.domain, kKeyErrorDomain);

  std::string damaged = blob;
  // One flipped bit is enough, because AES-GCM authenticates what it seals and opening the blob
  // then fails.
  damaged[damaged.size() / 2] ^= 0x01;
  EXPECT_FALSE(biometry.restoreSigningKey(damaged, biometry.newContext(), nullptr));
  std::string looser = blob;
  // The XOR clears the bit, since kFlags has it set. Restoring must still fail because the flags
  // are bound to the sealed key and cannot be edited on their own.
  looser[8] ^= static_cast<char>(kBiometryCurrentSet);  // the flags claim no fingerprint binding
  EXPECT_FALSE(biometry.restoreSigningKey(looser, biometry.newContext(), nullptr));
  EXPECT_FALSE(biometry.restoreSigningKey("", biometry.newContext(), nullptr));

  device.setDomainState("fingers-2");
  EXPECT_FALSE(biometry.restoreSigningKey(blob, biometry.newContext(), nullptr))
      << "a finger was added since the key was made";
  // With the earlier state back, the same blob restores again: the refusal came from comparing
  // states and did not use up or alter the blob.
  device.setDomainState("fingers-1");
  EXPECT_TRUE(biometry.restoreSigningKey(blob, biometry.newContext(), nullptr));

  // A key not tied to the current fingerprints outlives a change of them.
  auto loose = biometry.generateSigningKey(
      {Accessibility::whenUnlockedThisDeviceOnly, kPrivateKeyUsage}, nullptr);
  ASSERT_TRUE(loose);
  device.setDomainState("fingers-3");
  EXPECT_TRUE(
      biometry.restoreSigningKey(loose->dataRepresentation(), biometry.newContext(), nullptr));
}

TEST_F(StandInTest, BlobHoldsNoPrivateKeyInTheClear) {
  auto made = biometry.generateSigningKey(kAccess, nullptr);
  ASSERT_TRUE(made);
  const std::string blob = made->dataRepresentation();
  // PKCS#8 of an EC key begins with a SEQUENCE, version 0 and the ecPublicKey algorithm; the
  // named curve's OID sits in the clear in any unsealed form.
  const std::string p256Oid("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10);
  EXPECT_EQ(blob.find(p256Oid), std::string::npos);
  const std::string ecOid("\x06\x07\x2a\x86\x48\xce\x3d\x02\x01", 9);
  EXPECT_EQ(blob.find(ecOid), std::string::npos);
  // Two keys never share a blob layout beyond the header.
  auto second = biometry.generateSigningKey(kAccess, nullptr);
  ASSERT_TRUE(second);
  // The 12 bytes at offset 10 are the GCM nonce. Both blobs are sealed under the same device key,
  // and GCM loses its protection when a nonce repeats under one key.
  EXPECT_NE(second->dataRepresentation().substr(10, 12), blob.substr(10, 12)) << "nonce reused";
}

// The framework's thread has ended once the biometry object is gone, even while a context it
// made is still held.
TEST(StandInLifetime, TheFrameworkThreadEndsWithTheBiometryObject) {
  // Set as the framework's thread ends (its thread-local objects go then).
  static std::atomic<bool> ended{false};
  // Its destructor is the probe: a thread_local instance is destroyed when the thread that created
  // it exits.
  struct AtThreadEnd {
    ~AtThreadEnd() { ended = true; }
  };
  MemoryDevice device;
  // Declared outside the inner block so that the context outlives the biometry object, and after
  // `device` so that the device outlives both.
  std::shared_ptr<AuthenticationContext> ctx;
  {
    StandInBiometry biometry{device};
    ctx = biometry.newContext();
    Result result;
    auto completion = result.completion();
    ctx->evaluateAccessControl(kAccess, AccessControlOperation::useKeySign, "sign",
                               [completion](bool ok, std::optional<Error> e) {
                                 // Constructed when the completion first runs, hence on the
                                 // framework's thread. The main thread never passes here and so
                                 // cannot set `ended` itself.
                                 thread_local AtThreadEnd mark;
                                 (void)mark;
                                 completion(ok, std::move(e));
                               });
    ASSERT_TRUE(result.wait());
    // Delivering a completion must not end the thread; it keeps running as long as the biometry
    // object exists.
    EXPECT_FALSE(ended);
  }
  // There is no wait before this check, so the destructor must have joined the thread before
  // returning.
  EXPECT_TRUE(ended);
  // Releasing the last reference after the biometry object is gone must still work.
  ctx.reset();
}

TEST_F(StandInTest, EvaluationEndsAsTheDeviceSaysOnTheFrameworkThread) {
  struct Case {
    Outcome outcome;
    bool success;
    long code;
  };
  // The code of the approving row is a filler, as codes are compared only for refusals.
  const Case cases[] = {
      {Outcome::approve, true, 0},
      {Outcome::cancel, false, LAError::userCancel},
      {Outcome::userFallback, false, LAError::userFallback},
      {Outcome::systemCancel, false, LAError::systemCancel},
      {Outcome::fail, false, LAError::authenticationFailed},
      {Outcome::lockout, false, LAError::biometryLockout},
      {Outcome::notEnrolled, false, LAError::biometryNotEnrolled},
  };
  for (const Case& c : cases) {
    device.setOutcome(c.outcome);
    Result result;
    auto ctx = evaluated(result);
    EXPECT_EQ(result.success, c.success) << outcomeName(c.outcome);
    // The completion must not run inside the evaluateAccessControl call on the caller's own
    // thread.
    EXPECT_NE(result.thread, std::this_thread::get_id()) << outcomeName(c.outcome);
    if (!c.success) {
      ASSERT_TRUE(result.error) << outcomeName(c.outcome);
      EXPECT_EQ(result.error->domain, kLAErrorDomain);
      EXPECT_EQ(result.error->code, c.code) << outcomeName(c.outcome);
    }
    // The right to use a key follows the outcome: approval grants it and each of the six refusals
    // leaves it withheld.
    EXPECT_EQ(ctx->authorizesKeyUse(), c.success);
  }
}

TEST_F(StandInTest, HeldPromptEndsWithAppCancelWhenInvalidated) {
  device.setOutcome(Outcome::hold);
  auto ctx = biometry.newContext();
  ctx->setLocalizedFallbackTitle("");
  ctx->setTouchIdAuthenticationAllowableReuseDuration(0);
  Result result;
  ctx->evaluateAccessControl(kAccess, AccessControlOperation::useKeySign, "approve it",
                             result.completion());
  {
    // The block releases the lock before invalidate() and wait(). The completion and wait() both
    // lock this mutex, so holding it any longer would deadlock.
    std::unique_lock<std::mutex> lock(result.mutex);
    EXPECT_FALSE(
        result.cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return result.done; }));
  }
  ctx->invalidate();
  ASSERT_TRUE(result.wait());
  EXPECT_FALSE(result.success);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, LAError::appCancel);

  // The prompt was shown as asked; an invalidated context shows no more prompts.
  auto shown = device.evaluations();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].reason, "approve it");
  EXPECT_EQ(shown[0].fallbackTitle, "");
  EXPECT_EQ(shown[0].reuseDuration, 0);
  EXPECT_EQ(shown[0].flags, kFlags);
  // The device records the operation as a plain number; 3 is the useKeySign passed above.
  EXPECT_EQ(shown[0].operation, 3);
  Result again;
  ctx->evaluateAccessControl(kAccess, AccessControlOperation::useKeySign, "again",
                             again.completion());
  ASSERT_TRUE(again.wait());
  EXPECT_EQ(again.error->code, LAError::invalidContext);
  // The count stays at one, so the second request was turned down before it reached the device as
  // a prompt.
  EXPECT_EQ(device.evaluations().size(), 1u);
}

TEST_F(StandInTest, CanEvaluateReportsTheSensorAndTheEnrolledFingerprints) {
  struct Case {
    DeviceState state;
    bool can;
    long code;
  };
  // The first flag is the sensor and the second the secure enclave. No row varies the enclave
  // here; it is checked after the loop.
  const Case cases[] = {
      {{true, true, "fingers-1", Outcome::approve}, true, 0},
      {{false, true, "fingers-1", Outcome::approve}, false, LAError::biometryNotAvailable},
      {{true, true, "", Outcome::approve}, false, LAError::biometryNotEnrolled},
  };
  for (const Case& c : cases) {
    device.setState(c.state);
    auto ctx = biometry.newContext();
    std::optional<Error> error;
    EXPECT_EQ(ctx->canEvaluateBiometrics(&error), c.can);
    if (c.can) {
      EXPECT_FALSE(error);
      EXPECT_EQ(ctx->evaluatedPolicyDomainState(), c.state.domainState);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, c.code);
      // A failed check must leave no fingerprint state behind that a caller could take for a
      // current one.
      EXPECT_FALSE(ctx->evaluatedPolicyDomainState());
    }
  }
  device.setState({true, false, "fingers-1", Outcome::approve});
  EXPECT_FALSE(biometry.isSecureEnclaveAvailable());
  // Without an enclave no key can be made, although the sensor and fingerprints are in order.
  EXPECT_FALSE(biometry.generateSigningKey(kAccess, nullptr));
  device.setState({true, true, "fingers-1", Outcome::approve});
  EXPECT_TRUE(biometry.isSecureEnclaveAvailable());
  EXPECT_FALSE(
      biometry.createAccessControl(Accessibility::whenUnlockedThisDeviceOnly, 1ull << 2, nullptr));
  auto access =
      biometry.createAccessControl(Accessibility::whenUnlockedThisDeviceOnly, kFlags, nullptr);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->flags, 0x40000008u);
}

}  // namespace
}  // namespace platform::biometry
