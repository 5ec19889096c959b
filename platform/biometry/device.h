#pragma once

// The hardware behind the biometry stand-in: whether a sensor and a key store are there, the
// enrolled-fingerprint state, how the person answers the next prompts, and the device key that
// wraps every signing key. A per-user state under the system root serves whole-system runs; the
// in-memory device serves tests.

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::biometry {

// How every prompt ends until the state changes.
enum class Outcome {
  approve,
  cancel,        // the person pressed Cancel
  userFallback,  // the person chose the password button
  systemCancel,  // the system took the prompt away
  fail,          // no finger matched
  lockout,       // too many failures
  notEnrolled,   // no finger enrolled
  hold,          // the prompt stays up until its context is invalidated
};
std::optional<Outcome> parseOutcome(std::string_view word);
std::string_view outcomeName(Outcome outcome);

struct DeviceState {
  bool available = false;   // a usable fingerprint sensor
  bool enclave = false;     // a secure key store
  std::string domainState;  // the enrolled-fingerprint state (bytes); empty: no finger enrolled
  Outcome outcome = Outcome::approve;
  bool operator==(const DeviceState&) const = default;
};

// One prompt as it was asked for.
struct Evaluation {
  std::string reason;
  std::string fallbackTitle;
  double reuseDuration = -1;  // -1: never set
  uint64_t flags = 0;
  int operation = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual DeviceState state() = 0;
  // The 32-byte key that wraps this device's signing keys, made on first use; none when it cannot
  // be read or kept.
  virtual std::optional<std::string> deviceKey() = 0;
  // Told of each prompt as it is shown.
  virtual void evaluationStarted(const Evaluation&) {}
};

// A device in memory, for tests: its state is set directly, every prompt is recorded.
class MemoryDevice final : public Device {
 public:
  MemoryDevice();
  explicit MemoryDevice(DeviceState state);
  DeviceState state() override;
  std::optional<std::string> deviceKey() override;
  void evaluationStarted(const Evaluation& evaluation) override;

  void setState(DeviceState state);
  void setOutcome(Outcome outcome);
  void setDomainState(std::string domainState);
  std::vector<Evaluation> evaluations() const;

 private:
  mutable std::mutex mutex_;
  DeviceState state_;
  std::string key_;
  std::vector<Evaluation> evaluations_;
};

// The device of one user under the system root, in <root>/var/db/ziruvod-biometry/<uid>/:
// "state.json" ({"available": bool, "enclave": bool, "domainState": Base64, "outcome": word}),
// "device-key" (32 bytes, 0600) and "prompt" (the reason of the prompt shown last, 0600). The
// directory and the files must belong to root or to that user and be writable by nobody else;
// anything else, or a missing state, reads as a device without sensor or key store.
class UserDevice final : public Device {
 public:
  explicit UserDevice(uid_t uid);
  DeviceState state() override;
  std::optional<std::string> deviceKey() override;
  void evaluationStarted(const Evaluation& evaluation) override;

  static std::string directory(uid_t uid);
  // Writes the state of `uid` (root, or that user into an existing directory); the directory is
  // made owned by the user when root writes. False, with the reason, on failure.
  static bool writeState(uid_t uid, const DeviceState& state, std::string* error);
  // The state of `uid` as this process can read it.
  static DeviceState readState(uid_t uid);

 private:
  uid_t uid_;
};

}  // namespace platform::biometry
