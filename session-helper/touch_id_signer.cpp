/*
 * Answers the daemon's fingerprint requests by event name: a check at once, a new key from a
 * serial queue, a signature from the prompt's completion. A signing request passes its checks
 * first, then enters its context in a map by request id, where a cancel finds it; the completion
 * signs, replies and removes the entry. Queue, map and lock live in a shared State that the
 * completions hold too, so a prompt may end after the signer is gone. The biometry object is held
 * by reference and must outlive both.
 */
#include "session-helper/touch_id_signer.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/base/base64.h"
#include "platform/dispatch/dispatch.h"
#include "protocol/keys.h"
#include "session-helper/logger.h"

namespace dudadoza {
namespace {

namespace bio = platform::biometry;

// Used for new keys and for the signing prompt alike, so the prompt asks for the same access the
// key was made with. The current-set flag ties a key to the fingers enrolled when it was made.
constexpr uint64_t kKeyFlags = bio::kPrivateKeyUsage | bio::kBiometryCurrentSet;

std::string arg(const StringMap& args, const std::string& key) {
  auto it = args.find(key);
  return it == args.end() ? std::string() : it->second;
}

// The daemon's word for how a prompt ended without a fingerprint.
std::string wordFor(const std::optional<bio::Error>& error) {
  // Codes mean something only within their domain: -2 from another domain is "failed", though the
  // same number here is a user cancel.
  if (!error || error->domain != bio::kLAErrorDomain) return "failed";
  switch (error->code) {
    case bio::LAError::userCancel:
    case bio::LAError::userFallback:
    case bio::LAError::systemCancel:
    case bio::LAError::appCancel:
      return "cancelled";
    case bio::LAError::biometryNotAvailable:
    case bio::LAError::biometryNotEnrolled:
      return "unavailable";
    case bio::LAError::biometryLockout:
      return "lockout";
    default:
      return "failed";
  }
}

}  // namespace

struct TouchIdSigner::State {
  explicit State(bio::Biometry& b) : biometry(b) {}

  // Keys are made one at a time on their own queue, made when the first key is asked for.
  platform::dispatch::SerialQueue& queue() {
    std::call_once(queueMade, [this] {
      keyQueue = std::make_unique<platform::dispatch::SerialQueue>("com.ziruvod.identity.touchid");
    });
    return *keyQueue;
  }

  bio::Biometry& biometry;
  std::mutex lock;  // guards `running`
  // Holds the newest context per id; a second request under the same id replaces the entry.
  std::map<std::string, std::shared_ptr<bio::AuthenticationContext>> running;
  std::once_flag queueMade;
  std::unique_ptr<platform::dispatch::SerialQueue> keyQueue;
};

TouchIdSigner::TouchIdSigner(bio::Biometry& biometry) : state_(std::make_shared<State>(biometry)) {}

// Waits for a key still being made; a pending prompt answers on its own.
TouchIdSigner::~TouchIdSigner() { state_->keyQueue.reset(); }

void TouchIdSigner::handle(const std::string& event, const StringMap& args, Reply reply) {
  if (event == protocol::Events::touchIdCheck) {
    if (fingerprintSet()) {
      reply({{"available", "true"}});
    } else {
      logger().info("Touch ID check: not available in this session");
      reply({{"available", "false"}});
    }
  } else if (event == protocol::Events::touchIdCreate) {
    create(std::move(reply));
  } else if (event == protocol::Events::touchIdSign) {
    sign(args, std::move(reply));
  } else if (event == protocol::Events::touchIdCancel) {
    cancel(args, std::move(reply));
  } else {
    reply({{"ok", "false"}});
  }
}

std::optional<std::string> TouchIdSigner::fingerprintSet() {
  auto context = state_->biometry.newContext();
  const bool enclave = state_->biometry.isSecureEnclaveAvailable();
  std::optional<bio::Error> error;
  // Without an enclave the second check is skipped and `error` stays empty, so the log shows LA
  // error 0.
  if (enclave && context->canEvaluateBiometrics(&error)) {
    auto domain = context->evaluatedPolicyDomainState();
    if (!domain) return std::nullopt;
    return platform::base64::encode(*domain);
  }
  logger().info("Touch ID unavailable: secure enclave %{bool,public}d, LA error %{public}ld",
                {enclave ? 1 : 0, error ? error->code : 0L});
  return std::nullopt;
}

void TouchIdSigner::create(Reply reply) {
  // `this` stays valid inside the task because the destructor waits for the queue first.
  state_->queue().async([this, state = state_, reply = std::move(reply)] {
    auto fail = [&] {
      logger().error("Touch ID key could not be created");
      reply({{"ok", "false"}});
    };
    auto fingerprints = fingerprintSet();
    if (!fingerprints) return fail();
    auto access = state->biometry.createAccessControl(
        bio::Accessibility::whenUnlockedThisDeviceOnly, kKeyFlags, nullptr);
    if (!access) return fail();
    auto key = state->biometry.generateSigningKey(*access, nullptr);
    if (!key) return fail();
    const std::string publicKey = key->publicKeyRaw();
    // A raw P-256 public key is two 32-byte coordinates; another length is refused before anything
    // goes to the daemon.
    if (publicKey.size() != 64) return fail();
    logger().info("Touch ID key created");
    reply({{"ok", "true"},
           {"key", platform::base64::encode(key->dataRepresentation())},
           {"publicKey", platform::base64::encode(publicKey)},
           {"fingerprintSet", *fingerprints}});
  });
}

void TouchIdSigner::sign(const StringMap& args, Reply reply) {
  const std::string id = arg(args, "id");
  auto keyData = platform::base64::decode(arg(args, "key"));
  if (!keyData) return reply({{"result", "failed"}});
  auto challenge = platform::base64::decode(arg(args, "challenge"));
  if (!challenge) return reply({{"result", "failed"}});
  auto access = state_->biometry.createAccessControl(bio::Accessibility::whenUnlockedThisDeviceOnly,
                                                     kKeyFlags, nullptr);
  if (!access) return reply({{"result", "failed"}});
  auto current = fingerprintSet();
  if (!current) return reply({{"result", "unavailable"}});
  const std::string stored = arg(args, "fingerprintSet");
  // Compared before the prompt, so nobody is asked for a finger on a key that a changed enrolment
  // has already voided. An empty stored set skips this check.
  if (!stored.empty() && stored != *current) return reply({{"result", "invalidated"}});

  // A fresh context per request lets a cancel end this prompt alone.
  auto context = state_->biometry.newContext();
  context->setLocalizedFallbackTitle("");
  context->setTouchIdAuthenticationAllowableReuseDuration(0);
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    // Entered before the prompt starts, since its completion can run on another thread right away;
    // entered later, the entry could outlast the prompt.
    state_->running[id] = context;
  }
  std::string reason = arg(args, "reason");
  if (reason.empty()) reason = kDefaultReason;

  auto finish = [state = state_, id, context, reply, keyData = std::move(*keyData),
                 challenge = std::move(*challenge)](bool success, std::optional<bio::Error> error) {
    if (success) {
      bio::Error failure;
      // The approved context goes with the key, so the signature relies on the fingerprint just
      // given.
      auto key = state->biometry.restoreSigningKey(keyData, context, &failure);
      auto signature = key ? key->signature(challenge, &failure) : std::nullopt;
      if (signature) {
        reply({{"result", "ok"}, {"signature", platform::base64::encode(*signature)}});
      } else {
        logger().error("Touch ID signature failed: %{public}s", {failure.description});
        reply({{"result", "failed"}});
      }
    } else {
      const std::string word = wordFor(error);
      logger().info("Touch ID not given: %{public}s", {word});
      reply({{"result", word}});
    }
    // A newer request under the same id keeps its entry, so it can still be cancelled.
    std::lock_guard<std::mutex> guard(state->lock);
    auto it = state->running.find(id);
    if (it != state->running.end() && it->second == context) state->running.erase(it);
  };
  context->evaluateAccessControl(*access, bio::AccessControlOperation::useKeySign, reason,
                                 std::move(finish));
}

void TouchIdSigner::cancel(const StringMap& args, Reply reply) {
  std::shared_ptr<bio::AuthenticationContext> context;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    auto it = state_->running.find(arg(args, "id"));
    if (it != state_->running.end()) context = it->second;
  }
  // Outside the lock, because invalidating may run the completion on this thread, and that takes
  // the same lock. The signing request gets its own "cancelled" reply from there.
  if (context) context->invalidate();
  // Also the answer for an unknown or finished id.
  reply({{"ok", "true"}});
}

size_t TouchIdSigner::pendingPrompts() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->running.size();
}

}  // namespace dudadoza
