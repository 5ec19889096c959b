#pragma once

// The daemon runs as root and cannot show a fingerprint prompt or use a person's key store, so it
// asks the helper of that person's session: make a signing key when Touch ID is turned on, sign
// the daemon's challenge after a fingerprint, cancel a pending prompt, and say whether Touch ID
// can be used at all. The helper keeps no key; the daemon stores the opaque blob.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/biometry/biometry.h"
#include "platform/xpc/xpc.h"

namespace dudadoza {

using StringMap = platform::xpc::StringMap;

// What answers the daemon's "touchId…" events. `reply` may be called from any thread, once.
class TouchIdHandler {
 public:
  using Reply = std::function<void(const StringMap&)>;
  virtual ~TouchIdHandler() = default;
  // Called on the main queue with the event name and its string arguments.
  virtual void handle(const std::string& event, const StringMap& args, Reply reply) = 0;
};

class TouchIdSigner final : public TouchIdHandler {
 public:
  // The prompt's text when the daemon sends no reason.
  static constexpr char kDefaultReason[] = "approve an administrator request";

  explicit TouchIdSigner(platform::biometry::Biometry& biometry);
  ~TouchIdSigner() override;
  TouchIdSigner(const TouchIdSigner&) = delete;
  TouchIdSigner& operator=(const TouchIdSigner&) = delete;

  void handle(const std::string& event, const StringMap& args, Reply reply) override;

  // Base64 of the enrolled-fingerprint state; none when Touch ID cannot be used in this session.
  std::optional<std::string> fingerprintSet();
  // "touchIdSign": replies on the framework's thread once the prompt ends (or at once when a
  // check before the prompt fails).
  void sign(const StringMap& args, Reply reply);
  // Prompts still pending, by request id.
  size_t pendingPrompts() const;

  struct State;

 private:
  void create(Reply reply);
  void cancel(const StringMap& args, Reply reply);

  const std::shared_ptr<State> state_;
};

}  // namespace dudadoza
