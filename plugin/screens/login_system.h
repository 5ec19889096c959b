#pragma once

// What the sign-in window asks of the login system: the password check, whether the person's
// desktop is up, and the end of the hosting process.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/directory/password_check.h"
#include "platform/system/system_info.h"

namespace varovuruz {

class LoginSystem {
 public:
  virtual ~LoginSystem() = default;
  // The local directory's password check (the texts without their terminating NUL). A password
  // the daemon handed back after the person proved themselves is not held by the wait that typed
  // guesses earn.
  virtual bool checkPassword(const std::string& user, const std::string& password,
                             platform::directory::PasswordOrigin origin) = 0;
  // Whether the person's desktop is up, so the window may close after a sign-in.
  virtual bool desktopLoaded() = 0;
  // Ends the hosting process after a sign-in.
  virtual void endHost() = 0;
};

// Root's password check, the session of the person at the console, and the host application.
class HostLoginSystem final : public LoginSystem {
 public:
  explicit HostLoginSystem(const platform::system::SystemInfo& system) : system_(system) {}
  bool checkPassword(const std::string& user, const std::string& password,
                     platform::directory::PasswordOrigin origin) override;
  bool desktopLoaded() override;
  void endHost() override;

 private:
  const platform::system::SystemInfo& system_;
};

// Accepts one password and records each check; the desktop is up when its owner says so (tests).
class FakeLoginSystem final : public LoginSystem {
 public:
  bool checkPassword(const std::string& user, const std::string& password,
                     platform::directory::PasswordOrigin origin) override {
    checked.emplace_back(user, password);
    origins.push_back(origin);
    return goodPassword && password == *goodPassword;
  }
  bool desktopLoaded() override { return desktop; }
  void endHost() override { ++hostsEnded; }

  std::optional<std::string> goodPassword;  // none: every password is wrong
  bool desktop = false;
  int hostsEnded = 0;
  std::vector<std::pair<std::string, std::string>> checked;
  std::vector<platform::directory::PasswordOrigin> origins;  // of each check, in order
};

}  // namespace varovuruz
