/*
 * Looks up the account names through the system information object and the password database.
 */
#include "plugin/screens/session_accounts.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace varovuruz {

std::optional<std::string> SystemSessionAccounts::consoleUserName() const {
  auto console = system_.consoleUser();
  if (!console) return std::nullopt;
  return console->name;
}

std::string SystemSessionAccounts::processUserName() const {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A missing entry also returns 0, with found left null. The name points into buffer, so it is
  // copied out before that goes.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::string();
  return std::string(found->pw_name);
}

}  // namespace varovuruz
