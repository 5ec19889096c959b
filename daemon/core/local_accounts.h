#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::directory {
class DirectoryNode;
}
namespace platform::system {
class SystemInfo;
}

namespace zuzudaz {

// A Mac account as the local directory reports it.
struct LocalAccount {
  std::string name;  // the short name as the directory stores it
  uint32_t uid = 0;
  bool operator==(const LocalAccount&) const = default;
};

// The daemon's only access to the Mac's own user accounts. Static operations without state: every
// call opens its own connection to the local directory node, does its work and returns a plain
// result. Nothing throws; a directory error becomes nullopt, false or a fallback value, and the
// operations that change something log their failure. Passwords go only to the directory: never
// to a log line, an error text or a tool's arguments.
class LocalAccounts {
 public:
  LocalAccounts() = delete;

  // The person logged in at the console; nullopt at the login window and for system accounts.
  static std::optional<LocalAccount> consoleUser();
  // The account answering to `name` (a short name or an alias, trimmed of white space), with the
  // directory's own short name and the uid of the password database; nullopt for system accounts
  // (uid below 500, or a name beginning with "_").
  static std::optional<LocalAccount> record(std::string_view name);
  // The short name that the password database gives for `uid` (system accounts included);
  // nullopt when no account has it.
  static std::optional<std::string> nameOfUid(uint32_t uid);
  // True when the directory accepts `password` for the account `user` (taken as given).
  static bool verify(std::string_view user, std::string_view password);
  // The account's full name when it has one that is not blank, else `name`.
  static std::string displayName(std::string_view name);
  // True when the login window shows a list of users (the managed preference first, then the
  // local one; a list when neither says otherwise).
  static bool loginWindowListsUsers();
  // The short name made from an identity name; nullopt when nothing usable is left.
  static std::optional<std::string> shortName(std::string_view identityName);
  // Creates an account with the lowest free uid from 501 on and its home directory. nullopt when
  // any record already answers to the name (system accounts included), no uid is free or the
  // directory refuses; a refused creation leaves no record behind.
  static std::optional<LocalAccount> create(std::string_view name, std::string_view fullName,
                                            std::string_view password);
  // True when the group "admin" lists exactly `name` as a member.
  static bool isAdmin(std::string_view name);
  // Brings the account's membership in "admin" to `admin`; true when it now matches.
  static bool setAdmin(std::string_view name, bool admin);
  // Deletes the account's sudo time stamp so that sudo asks again; errors are ignored.
  static void dropSudoCredentials(std::string_view name);
  // Changes the account's password; without an old password it is replaced outright.
  static bool changePassword(std::string_view user, std::optional<std::string_view> from,
                             std::string_view to);
  // True when a person's graphical session (a login window owned by a uid from 500 up) runs.
  static bool hasUserSessions();

  // While one lives, every operation uses `node` instead of opening the local directory node
  // under the system root; for tests. Scopes nest.
  class ScopedDirectory {
   public:
    explicit ScopedDirectory(platform::directory::DirectoryNode& node);
    ~ScopedDirectory();
    ScopedDirectory(const ScopedDirectory&) = delete;
    ScopedDirectory& operator=(const ScopedDirectory&) = delete;

   private:
    platform::directory::DirectoryNode* previous_;
  };

  // The same for the running system's view, which names the console user.
  class ScopedSystemInfo {
   public:
    explicit ScopedSystemInfo(platform::system::SystemInfo& system);
    ~ScopedSystemInfo();
    ScopedSystemInfo(const ScopedSystemInfo&) = delete;
    ScopedSystemInfo& operator=(const ScopedSystemInfo&) = delete;

   private:
    platform::system::SystemInfo* previous_;
  };
};

}  // namespace zuzudaz
