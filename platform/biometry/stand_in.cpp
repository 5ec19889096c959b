/*
 * Imitates an authentication context and a key store in software, with OpenSSL doing the
 * cryptography and a Device deciding how prompts end. A new P-256 key is sealed under the device
 * key into a blob; restoring that blob with a context gives a key that signs only while the
 * context is authorized. A context becomes authorized when an approved prompt's reply runs, and
 * invalidating it takes that away for good. Replies run on one serial queue in Core, which the
 * contexts share. Core holds the Device by reference, so the Device must outlive the
 * StandInBiometry and its contexts.
 */
#include "platform/biometry/stand_in.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <mutex>
#include <utility>

#include "platform/base/random.h"
#include "platform/dispatch/dispatch.h"

namespace platform::biometry {
namespace {

constexpr unsigned char kBlobVersion = 1;
// Version byte, eight bytes of flags and one of accessibility, 10 in all. A whole blob is this
// header, then the nonce (12), the tag (16) and the encrypted PKCS#8 key.
constexpr size_t kHeaderSize = 1 + 8 + 1;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// The two overloads differ in constness: a mutable std::string picks the one below and can serve
// as an output buffer, while views and const strings come here.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Expects one of the LAError codes; invalidContext has no case of its own and takes its text from
// the default branch.
Error laError(long code) {
  std::string text;
  switch (code) {
    case LAError::authenticationFailed:
      text = "Authentication failed.";
      break;
    case LAError::userCancel:
      text = "Canceled by user.";
      break;
    case LAError::userFallback:
      text = "Fallback authentication mechanism selected.";
      break;
    case LAError::systemCancel:
      text = "Canceled by the system.";
      break;
    case LAError::biometryNotAvailable:
      text = "Biometry is not available.";
      break;
    case LAError::biometryNotEnrolled:
      text = "No identities are enrolled.";
      break;
    case LAError::biometryLockout:
      text = "Biometry is locked out.";
      break;
    case LAError::appCancel:
      text = "Canceled by another authentication.";
      break;
    default:
      text = "The context is no longer valid.";
      break;
  }
  return Error{std::string(kLAErrorDomain), code, std::move(text)};
}

Error keyError(std::string text) { return Error{std::string(kKeyErrorDomain), 1, std::move(text)}; }

// Callers may pass null when they do not want the reason.
void setError(Error* out, Error error) {
  if (out != nullptr) *out = std::move(error);
}

// Flags are stored with the highest byte first: a value of 0x0102 puts 01 in out[7] and 02 in
// out[8], with zeros in out[1] to out[6]. restoreSigningKey reads them back in the same order, so
// both must change together, along with kBlobVersion.
std::string header(const AccessControl& accessControl) {
  std::string out(kHeaderSize, '\0');
  out[0] = static_cast<char>(kBlobVersion);
  for (int i = 0; i < 8; ++i) {
    out[1 + i] = static_cast<char>((accessControl.flags >> (8 * (7 - i))) & 0xff);
  }
  out[9] = static_cast<char>(accessControl.accessibility);
  return out;
}

// What the blob is bound to besides the device key: its access control and, for a key tied to the
// current fingerprints, the enrolled-fingerprint state.
std::string boundData(const std::string& head, uint64_t flags, const std::string& domainState) {
  // The header has a fixed length, so joining the two leaves no doubt where the domain state
  // starts.
  return (flags & kBiometryCurrentSet) != 0 ? head + domainState : head;
}

// Returns nonce, tag and ciphertext in the order that open() cuts them apart. The associated data
// is authenticated but not stored, so open() must be given exactly the same bytes again.
std::optional<std::string> seal(const std::string& deviceKey, const std::string& aad,
                                const std::string& plain) {
  // Drawn anew for each call, because AES-GCM loses its protection when a nonce repeats under one
  // key. Twelve bytes is the cipher's default length, so none has to be set.
  std::string nonce = Random::system().bytes(kNonceSize);
  std::string sealed(plain.size(), '\0');
  std::string tag(kTagSize, '\0');
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The order matters: associated data goes in first, with a null output, then the plaintext, and
  // the tag can be fetched only after the final call. GCM does not pad, so the ciphertext is as
  // long as the plaintext.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(deviceKey), bytes(nonce)) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes(sealed), &n, bytes(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes(sealed) + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, bytes(tag)) != 1) {
    return std::nullopt;
  }
  return nonce + tag + sealed;
}

std::optional<std::string> open(const std::string& deviceKey, const std::string& aad,
                                std::string_view box) {
  // At least 28 bytes are needed for nonce and tag; with fewer, the second substr could start past
  // the end and throw.
  if (box.size() < kNonceSize + kTagSize) return std::nullopt;
  std::string nonce(box.substr(0, kNonceSize));
  std::string tag(box.substr(kNonceSize, kTagSize));
  std::string_view sealed = box.substr(kNonceSize + kTagSize);
  std::string plain(sealed.size(), '\0');
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The tag has to be set before the final call, which is the one that compares it. A different
  // device key, header or bound domain state makes it fail there.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(deviceKey), bytes(nonce)) !=
          1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes(plain), &n, bytes(sealed),
                        static_cast<int>(sealed.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + n, &n) != 1) {
    // By now the buffer may hold decrypted key bytes that did not pass the tag check, so they are
    // wiped before it is freed.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

// "prime256v1" is OpenSSL's name for P-256. Other curves are turned away because publicKeyRaw
// counts on 32-byte coordinates.
bool isP256(EVP_PKEY* key) {
  char group[32] = {};
  size_t length = 0;
  return EVP_PKEY_is_a(key, "EC") &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &length) == 1 &&
         std::string_view(group, length) == "prime256v1";
}

std::optional<std::string> pkcs8(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (info == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  const int size = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (size <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
  // The DER form holds the private key in the clear, so this buffer is wiped as it is freed. The
  // returned copy is the caller's to wipe, as generateSigningKey does.
  OPENSSL_clear_free(der, static_cast<size_t>(size));
  return out;
}

KeyPtr fromPkcs8(const std::string& der) {
  const unsigned char* p = bytes(der);
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return nullptr;
  // The parser moves `p` past what it consumed, so this is true only when nothing follows the key
  // structure.
  const bool whole = p == bytes(der) + der.size();
  KeyPtr key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!whole || !key || !isP256(key.get())) return nullptr;
  return key;
}

class StandInKey final : public SigningKey {
 public:
  // The context may be null, as it is for a freshly generated key; signature() then refuses every
  // call.
  StandInKey(KeyPtr key, std::string blob, std::shared_ptr<AuthenticationContext> context)
      : key_(std::move(key)), blob_(std::move(blob)), context_(std::move(context)) {}

  std::string dataRepresentation() const override { return blob_; }

  std::string publicKeyRaw() const override {
    // An uncompressed point is the byte 0x04, then X and Y of 32 bytes each, 65 in all. The marker
    // is dropped, leaving 64 bytes; any other form gives an empty string.
    unsigned char point[65];
    size_t size = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                        sizeof point, &size) != 1 ||
        size != sizeof point || point[0] != 0x04) {
      return {};
    }
    return std::string(reinterpret_cast<const char*>(point) + 1, 64);
  }

  std::optional<std::string> signature(std::string_view message, Error* error) const override {
    // Asked on every call, so invalidating the context stops a key that has already signed.
    if (!context_ || !context_->authorizesKeyUse()) {
      setError(error, keyError("The key needs a successful authentication before it can sign."));
      return std::nullopt;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t size = 0;
    // With a null output this call only reports the largest size a signature can take, which sizes
    // the buffer for the real call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size, bytes(message), message.size()) != 1) {
      setError(error, keyError("The signature could not be made."));
      return std::nullopt;
    }
    std::string der(size, '\0');
    if (EVP_DigestSign(ctx.get(), bytes(der), &size, bytes(message), message.size()) != 1) {
      setError(error, keyError("The signature could not be made."));
      return std::nullopt;
    }
    // A DER-encoded ECDSA signature varies in length with its two integers, so the buffer is cut
    // to the size actually written.
    der.resize(size);
    return der;
  }

 private:
  KeyPtr key_;
  std::string blob_;
  std::shared_ptr<AuthenticationContext> context_;
};

}  // namespace

// Shared by the StandInBiometry and its contexts, so a context that outlives the former can still
// reach the device and post replies.
struct StandInBiometry::Core {
  explicit Core(Device& d) : device(d) {}

  // Runs `task` on the framework's thread, made when the first prompt ends.
  void post(dispatch::Task task) {
    // Guards the making of the queue as well as its use, so two first prompts at once do not
    // create two queues.
    std::lock_guard<std::mutex> guard(mutex);
    if (!replies) replies = std::make_unique<dispatch::SerialQueue>("com.ziruvod.biometry.reply");
    replies->async(std::move(task));
  }

  Device& device;
  std::mutex mutex;
  std::unique_ptr<dispatch::SerialQueue> replies;
};

namespace {

// The approving reply calls shared_from_this, so an instance must be owned by a shared_ptr, as
// newContext arranges.
class StandInContext final : public AuthenticationContext,
                             public std::enable_shared_from_this<StandInContext> {
 public:
  explicit StandInContext(std::shared_ptr<StandInBiometry::Core> core) : core_(std::move(core)) {}

  bool canEvaluateBiometrics(std::optional<Error>* error) override {
    // Read before mutex_ is taken, so a device that goes to disk does not hold up other calls on
    // this context.
    const DeviceState state = core_->device.state();
    std::optional<Error> why;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (invalidated_) {
        why = laError(LAError::invalidContext);
      } else if (!state.available) {
        why = laError(LAError::biometryNotAvailable);
      } else if (state.domainState.empty()) {
        why = laError(LAError::biometryNotEnrolled);
      } else {
        // Recorded only on success; a later failed check leaves the earlier value for
        // evaluatedPolicyDomainState.
        domainState_ = state.domainState;
      }
    }
    // Written on success too, which clears an error left from an earlier call.
    if (error != nullptr) *error = why;
    return !why;
  }

  std::optional<std::string> evaluatedPolicyDomainState() const override {
    std::lock_guard<std::mutex> guard(mutex_);
    return domainState_;
  }

  void setLocalizedFallbackTitle(std::string title) override {
    std::lock_guard<std::mutex> guard(mutex_);
    fallbackTitle_ = std::move(title);
  }

  void setTouchIdAuthenticationAllowableReuseDuration(double seconds) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // Kept only to be reported in the Evaluation; it plays no part in authorizesKeyUse.
    reuse_ = seconds;
  }

  // Picks the result from the device state at the time of the call, but hands it over later
  // through the reply queue, so `completion` does not run inside this call. The conditions are
  // tried in order: an invalidated context comes before a missing sensor, and that before missing
  // fingerprints. The configured outcome counts only when all three are clear.
  void evaluateAccessControl(const AccessControl& accessControl, AccessControlOperation operation,
                             std::string localizedReason, Completion completion) override {
    Evaluation shown;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      shown = {std::move(localizedReason), fallbackTitle_, reuse_, accessControl.flags,
               static_cast<int>(operation)};
    }
    const DeviceState state = core_->device.state();
    // Stays empty for both approve and hold; `held` tells those two apart.
    std::optional<long> failure;
    bool held = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (invalidated_) {
        failure = LAError::invalidContext;
      } else if (!state.available) {
        failure = LAError::biometryNotAvailable;
      } else if (state.domainState.empty()) {
        failure = LAError::biometryNotEnrolled;
      } else {
        switch (state.outcome) {
          case Outcome::approve:
            break;
          case Outcome::cancel:
            failure = LAError::userCancel;
            break;
          case Outcome::userFallback:
            failure = LAError::userFallback;
            break;
          case Outcome::systemCancel:
            failure = LAError::systemCancel;
            break;
          case Outcome::fail:
            failure = LAError::authenticationFailed;
            break;
          case Outcome::lockout:
            failure = LAError::biometryLockout;
            break;
          case Outcome::notEnrolled:
            failure = LAError::biometryNotEnrolled;
            break;
          case Outcome::hold:
            // Ends only when the context is invalidated.
            pending_ = completion;
            held = true;
            break;
        }
      }
    }
    // Called with mutex_ released, so the device's own locking or file work does not happen under
    // it.
    if (!failure) core_->device.evaluationStarted(shown);
    if (held) return;
    if (failure) {
      core_->post([completion, code = *failure] { completion(false, laError(code)); });
      return;
    }
    // The captured pointer keeps the context alive until the reply has run, even if the caller has
    // let go of it.
    core_->post([self = shared_from_this(), completion] {
      bool granted;
      {
        std::lock_guard<std::mutex> guard(self->mutex_);
        // Checked again here because invalidate() may have run since the prompt began; the caller
        // then gets appCancel in place of success. Authorization is set before the completion
        // runs, so the completion can sign straight away.
        granted = !self->invalidated_;
        self->authorized_ = granted;
      }
      if (granted) {
        completion(true, std::nullopt);
      } else {
        completion(false, laError(LAError::appCancel));
      }
    });
  }

  void invalidate() override {
    Completion pending;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      invalidated_ = true;
      authorized_ = false;
      // Taken out under the lock, so a second invalidate() finds nothing and the held completion
      // is answered once. The explicit null is needed because a moved-from callable need not test
      // as empty.
      pending = std::move(pending_);
      pending_ = nullptr;
    }
    if (pending) {
      core_->post([pending] { pending(false, laError(LAError::appCancel)); });
    }
  }

  bool authorizesKeyUse() const override {
    std::lock_guard<std::mutex> guard(mutex_);
    return authorized_ && !invalidated_;
  }

 private:
  const std::shared_ptr<StandInBiometry::Core> core_;
  mutable std::mutex mutex_;
  std::optional<std::string> domainState_;
  std::string fallbackTitle_;
  double reuse_ = -1;
  bool invalidated_ = false;
  bool authorized_ = false;
  Completion pending_;
};

}  // namespace

StandInBiometry::StandInBiometry(Device& device) : core_(std::make_shared<Core>(device)) {}

StandInBiometry::~StandInBiometry() {
  // The framework's thread ends here, once what was posted to it has run, and not later on
  // itself when a reply lets go of the last context: a thread left to end on its own may still be
  // running (its per-thread state not yet freed) as the process ends.
  std::unique_ptr<dispatch::SerialQueue> replies;
  {
    std::lock_guard<std::mutex> guard(core_->mutex);
    // A thread cannot wait for its own end, so when the destructor runs on the reply queue itself,
    // the queue stays with Core. Otherwise it moves to the local declared outside this block and
    // is destroyed after the mutex is released, so a task still running can call post() without
    // blocking on it.
    if (core_->replies && !core_->replies->isCurrent()) replies = std::move(core_->replies);
  }
}

std::shared_ptr<AuthenticationContext> StandInBiometry::newContext() {
  return std::make_shared<StandInContext>(core_);
}

bool StandInBiometry::isSecureEnclaveAvailable() {
  // The enclave flag is tested first, so asking does not create a device key on a device without a
  // key store. With the flag set, the first call may create one.
  return core_->device.state().enclave && core_->device.deviceKey().has_value();
}

std::optional<AccessControl> StandInBiometry::createAccessControl(Accessibility accessibility,
                                                                  uint64_t flags, Error* error) {
  // Either flag, both or none is accepted; any other bit is refused, so a caller does not get a
  // key lacking a restriction it asked for.
  constexpr uint64_t kKnown = kBiometryCurrentSet | kPrivateKeyUsage;
  if ((flags & ~kKnown) != 0) {
    setError(error, keyError("Unsupported access-control flags."));
    return std::nullopt;
  }
  return AccessControl{accessibility, flags};
}

std::unique_ptr<SigningKey> StandInBiometry::generateSigningKey(const AccessControl& accessControl,
                                                                Error* error) {
  const DeviceState state = core_->device.state();
  auto deviceKey = core_->device.deviceKey();
  if (!state.enclave || !deviceKey) {
    setError(error, keyError("The secure key store is not available."));
    return nullptr;
  }
  // An empty domain state would add nothing to the bound data, so the key would not be tied to any
  // fingerprints.
  if ((accessControl.flags & kBiometryCurrentSet) != 0 && state.domainState.empty()) {
    setError(error, keyError("No fingerprints are enrolled."));
    return nullptr;
  }
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  auto plain = key ? pkcs8(key.get()) : std::nullopt;
  if (!plain) {
    setError(error, keyError("The key could not be made."));
    return nullptr;
  }
  const std::string head = header(accessControl);
  // For a key with kBiometryCurrentSet, the domain state of this moment goes into the seal. If
  // "fingers-1" later becomes "fingers-2", the tag no longer matches and restoreSigningKey fails.
  auto box = seal(*deviceKey, boundData(head, accessControl.flags, state.domainState), *plain);
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!box) {
    setError(error, keyError("The key could not be sealed."));
    return nullptr;
  }
  // Without a context this object can give its blob and public key but cannot sign; to sign, the
  // blob is restored with an authorized context.
  return std::make_unique<StandInKey>(std::move(key), head + *box, nullptr);
}

std::unique_ptr<SigningKey> StandInBiometry::restoreSigningKey(
    std::string_view data, std::shared_ptr<AuthenticationContext> context, Error* error) {
  const DeviceState state = core_->device.state();
  auto deviceKey = core_->device.deviceKey();
  if (!state.enclave || !deviceKey) {
    setError(error, keyError("The secure key store is not available."));
    return nullptr;
  }
  // The length is tested first, so data[0] exists when the version is read.
  if (data.size() < kHeaderSize || static_cast<unsigned char>(data[0]) != kBlobVersion) {
    setError(error, keyError("The key data are not a key of this store."));
    return nullptr;
  }
  const std::string head(data.substr(0, kHeaderSize));
  uint64_t flags = 0;
  // Undoes header(): the bytes 01 02 at the end give (1 << 8) | 2 = 0x0102. The cast to unsigned
  // char keeps bytes from 0x80 up from being sign-extended over the higher bits.
  for (int i = 0; i < 8; ++i) flags = (flags << 8) | static_cast<unsigned char>(head[1 + i]);
  // The header read from the blob is itself part of the bound data, so altered flags or
  // accessibility make the tag check fail.
  auto plain =
      open(*deviceKey, boundData(head, flags, state.domainState), data.substr(kHeaderSize));
  KeyPtr key = plain ? fromPkcs8(*plain) : nullptr;
  if (plain) OPENSSL_cleanse(plain->data(), plain->size());
  if (!key) {
    setError(error, keyError("The key data cannot be used on this device."));
    return nullptr;
  }
  // Keeps the given bytes instead of sealing again, so dataRepresentation returns the same blob
  // that was restored.
  return std::make_unique<StandInKey>(std::move(key), std::string(data), std::move(context));
}

}  // namespace platform::biometry
