#pragma once

// An authorization engine inside the test process: a callbacks structure whose calls are recorded,
// with a context and hints that tests set and read. One engine reference per FakeEngine.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/authorization/authorization_plugin.h"

namespace varovuruz::testing {

class FakeEngine {
 public:
  struct Stored {
    AuthorizationContextFlags flags = 0;
    std::string bytes;
    AuthorizationValue view{};
  };
  struct Call {
    std::string name;  // the callback's name, e.g. "SetContextValue"
    std::string key;   // its key, when it has one
  };

  FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  const AuthorizationCallbacks* callbacks() const { return &callbacks_; }
  AuthorizationEngineRef ref() { return reinterpret_cast<AuthorizationEngineRef>(this); }

  void setHint(const std::string& key, const std::string& bytes);
  void setContext(const std::string& key, const std::string& bytes,
                  AuthorizationContextFlags flags = kAuthorizationContextFlagExtractable);
  // The stored value's bytes (byte for byte, a terminating NUL included); none when unset.
  const Stored* context(const std::string& key) const;
  const Stored* hint(const std::string& key) const;

  // Every callback returns this status (after doing its work when it is success).
  OSStatus status = errAuthorizationSuccess;

  // What the agent host does right after a result: once the mechanism that set it has returned
  // to the event loop, it deactivates the mechanism, which lets go of its view and everything the
  // view owns. Set both to have the engine do the same: `post` runs a task on the next turn of
  // the GUI thread, `deactivate` is the mechanism's deactivation. Once only.
  std::function<void(std::function<void()>)> post;
  std::function<void()> deactivate;
  bool deactivated = false;

  std::vector<Call> calls;
  std::vector<AuthorizationResult> results;
  int didDeactivateCount = 0;
  int interruptCount = 0;
  // The engine reference each call arrived with; all must be ref().
  std::vector<AuthorizationEngineRef> refsSeen;
  AuthorizationValueVector arguments{0, nullptr};
  AuthorizationSessionId session = reinterpret_cast<AuthorizationSessionId>(0x5e55);

  static FakeEngine* of(AuthorizationEngineRef engine);

 private:
  AuthorizationCallbacks callbacks_{};
  std::map<std::string, std::unique_ptr<Stored>> context_;
  std::map<std::string, std::unique_ptr<Stored>> hints_;
  bool deactivating_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>();
  friend struct FakeEngineCallbacks;
};

}  // namespace varovuruz::testing
