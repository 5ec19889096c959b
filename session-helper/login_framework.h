#pragma once

// The private login framework as the helper reaches it: opened with lazy binding and its
// SACSwitchToLoginWindow looked up by name on every call; the handle is never closed.

namespace dudadoza {

class LoginFramework {
 public:
  virtual ~LoginFramework() = default;
  // Calls SACSwitchToLoginWindow (its result is not used); false when the framework or the
  // function cannot be found.
  virtual bool switchToLoginWindow() = 0;
};

// The framework installed under the system root.
class InstalledLoginFramework final : public LoginFramework {
 public:
  bool switchToLoginWindow() override;
};

}  // namespace dudadoza
