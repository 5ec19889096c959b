#pragma once

// The platform's biometric authentication and its secure key store, as the session helper uses
// them: an authentication context that checks and evaluates the enrolled fingerprints, and P-256
// signing keys that never leave the device in the clear and sign only after an evaluation.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::biometry {

// The authentication framework's error domain and codes.
inline constexpr std::string_view kLAErrorDomain = "LAErrorDomain";
struct LAError {
  static constexpr long authenticationFailed = -1;
  static constexpr long userCancel = -2;
  static constexpr long userFallback = -3;
  static constexpr long systemCancel = -4;
  static constexpr long biometryNotAvailable = -6;
  static constexpr long biometryNotEnrolled = -7;
  static constexpr long biometryLockout = -8;
  static constexpr long appCancel = -9;
  static constexpr long invalidContext = -10;
};
// Errors of the key store.
inline constexpr std::string_view kKeyErrorDomain = "CryptoKitError";

struct Error {
  std::string domain;
  long code = 0;
  std::string description;  // for a log line; never holds key material
};

enum class Accessibility { whenUnlockedThisDeviceOnly };
// Access-control flags.
inline constexpr uint64_t kBiometryCurrentSet = 1ull << 3;
inline constexpr uint64_t kPrivateKeyUsage = 1ull << 30;

struct AccessControl {
  Accessibility accessibility = Accessibility::whenUnlockedThisDeviceOnly;
  uint64_t flags = 0;
};

enum class AccessControlOperation { useKeySign = 3 };

// One authentication context; each prompt gets its own.
class AuthenticationContext {
 public:
  // Runs once, on the framework's own thread.
  using Completion = std::function<void(bool success, std::optional<Error> error)>;

  virtual ~AuthenticationContext() = default;
  // Whether biometrics can be evaluated now; `error` tells why not.
  virtual bool canEvaluateBiometrics(std::optional<Error>* error) = 0;
  // The enrolled-fingerprint state seen by the last successful canEvaluateBiometrics; it changes
  // whenever a finger is added or removed.
  virtual std::optional<std::string> evaluatedPolicyDomainState() const = 0;
  virtual void setLocalizedFallbackTitle(std::string title) = 0;
  virtual void setTouchIdAuthenticationAllowableReuseDuration(double seconds) = 0;
  // Shows the prompt and returns at once; `completion` runs later on the framework's thread.
  virtual void evaluateAccessControl(const AccessControl& accessControl,
                                     AccessControlOperation operation, std::string localizedReason,
                                     Completion completion) = 0;
  // Ends the context: a pending evaluation completes with appCancel, later ones fail.
  virtual void invalidate() = 0;
  // True after an evaluation succeeded and until the context is invalidated: a key restored with
  // this context may then sign.
  virtual bool authorizesKeyUse() const = 0;
};

// A P-256 signing key held by the secure key store.
class SigningKey {
 public:
  virtual ~SigningKey() = default;
  // The opaque blob that only this device's key store can use again.
  virtual std::string dataRepresentation() const = 0;
  // The public key: 64 bytes, X then Y, each 32 bytes big-endian.
  virtual std::string publicKeyRaw() const = 0;
  // The DER-encoded ECDSA signature over the SHA-256 digest of `message`; none (and `error`) when
  // the key may not sign now.
  virtual std::optional<std::string> signature(std::string_view message, Error* error) const = 0;
};

class Biometry {
 public:
  virtual ~Biometry() = default;
  virtual std::shared_ptr<AuthenticationContext> newContext() = 0;

  // The secure key store.
  virtual bool isSecureEnclaveAvailable() = 0;
  virtual std::optional<AccessControl> createAccessControl(Accessibility accessibility,
                                                           uint64_t flags, Error* error) = 0;
  virtual std::unique_ptr<SigningKey> generateSigningKey(const AccessControl& accessControl,
                                                         Error* error) = 0;
  // The key of `data`, signing under `context`'s evaluation; none for a blob of another device,
  // a damaged blob, or a key bound to fingerprints that changed since it was made.
  virtual std::unique_ptr<SigningKey> restoreSigningKey(
      std::string_view data, std::shared_ptr<AuthenticationContext> context, Error* error) = 0;
};

}  // namespace platform::biometry
