#pragma once

// The accounts the approval panel names: the person at the console, else the account this process
// runs as.

#include <optional>
#include <string>

#include "platform/system/system_info.h"

namespace varovuruz {

class SessionAccounts {
 public:
  virtual ~SessionAccounts() = default;
  // None when no one is at the console.
  virtual std::optional<std::string> consoleUserName() const = 0;
  // Empty when the effective uid has no account.
  virtual std::string processUserName() const = 0;
};

// The console user the system reports and the password database's entry for the effective uid.
class SystemSessionAccounts final : public SessionAccounts {
 public:
  explicit SystemSessionAccounts(const platform::system::SystemInfo& system) : system_(system) {}
  std::optional<std::string> consoleUserName() const override;
  std::string processUserName() const override;

 private:
  const platform::system::SystemInfo& system_;
};

// Names set by their owner (tests).
class FakeSessionAccounts final : public SessionAccounts {
 public:
  std::optional<std::string> consoleUserName() const override { return console; }
  std::string processUserName() const override { return process; }
  std::optional<std::string> console;
  std::string process;
};

}  // namespace varovuruz
