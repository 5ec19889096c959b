#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::directory {

// The group whose members are the machine's administrators.
inline constexpr std::string_view kAdminGroup = "admin";
inline constexpr uint32_t kAdminGroupId = 80;

struct UserRecord {
  std::string name;                  // the short name, the record's first name
  std::vector<std::string> aliases;  // further names the record answers to
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string realName;
  std::string home;
  std::string shell;
  std::string guid;
};

struct GroupRecord {
  std::string name;
  uint32_t gid = 0;
  std::vector<std::string> members;  // short names, as stored
};

// The password-database view of a user.
struct Passwd {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string realName;
  std::string home;
  std::string shell;
};

// Outcome of a change. The description never carries a password.
class Status {
 public:
  static Status success() { return Status(); }
  static Status failure(std::string description) { return Status(std::move(description)); }
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  Status() = default;
  explicit Status(std::string error) : ok_(false), error_(std::move(error)) {}
  bool ok_ = true;
  std::string error_;
};

// The local directory node: user and group records and their passwords. Names and aliases match
// without regard to ASCII case, as the node stores them case-preserving. Lookups give nullopt (or
// false) when the record is missing or the node cannot be read.
class DirectoryNode {
 public:
  virtual ~DirectoryNode() = default;

  // The user record that has `name` as its short name or as one of its aliases.
  virtual std::optional<UserRecord> findUser(std::string_view name) const = 0;
  // Every user record, system accounts included.
  virtual std::optional<std::vector<UserRecord>> allUsers() const = 0;
  // True only when the record exists, has a password and `password` matches it. A name without a
  // record or a password costs the same hash work as one with.
  virtual bool verifyPassword(std::string_view name, std::string_view password) const = 0;
  // Sets a new password. With an old password that one must verify first; without one the
  // password is replaced outright (the node is only writable by root).
  virtual Status changePassword(std::string_view name, std::optional<std::string_view> oldPassword,
                                std::string_view newPassword) = 0;
  // Creates the record with its first password in one step. Refused when the short name or an
  // alias is already a name or alias of any record (system accounts included) or the uid is in
  // use; a failure part-way leaves neither record nor password behind.
  virtual Status createUser(const UserRecord& user, std::string_view password) = 0;

  virtual std::optional<GroupRecord> findGroup(std::string_view name) const = 0;
  // Adds or removes the user record's short name in the group's membership. The user (found by
  // name or alias) must exist to be added; adding a member or removing a non-member is no error.
  virtual Status addMember(std::string_view group, std::string_view user) = 0;
  virtual Status removeMember(std::string_view group, std::string_view user) = 0;
  // True when the group's membership holds exactly `user` (case-sensitive).
  virtual bool isMember(std::string_view group, std::string_view user) const = 0;

  // The password-database entry of a user, by short name or alias.
  virtual std::optional<Passwd> getpwnam(std::string_view name) const = 0;
  // The password-database entry of a uid: the first user record that has it. By default found
  // among allUsers(); nullopt when no record has it or the records cannot be read.
  virtual std::optional<Passwd> getpwuid(uint32_t uid) const;

  // The one file every user and group lookup reads, when the node keeps its records in one: a
  // reader may keep what a lookup found until this file changes. nullopt by default: look again.
  virtual std::optional<std::string> recordsFile() const { return std::nullopt; }
};

// The node stored under the system root in <root>/var/db/ziruvod-directory: "records.json" (users
// and groups, 0644) and "passwords.json" (yescrypt hashes, 0600), each replaced atomically. Every
// change runs under an exclusive flock of the root-only "lock" file, so threads and processes never
// lose each other's changes; readers need no lock because every file is replaced whole. A node
// without a records file holds the stock system records (root, daemon, nobody; wheel, staff,
// admin) until its first change writes them out.
class LocalDirectoryNode final : public DirectoryNode {
 public:
  // Writes one file of the node whole; swapped by tests to make a write fail.
  using FileWriter = std::function<bool(const std::string& directory, const std::string& name,
                                        std::string_view data, mode_t mode, std::string* error)>;
  // Runs the slow password hash over a password and a setting (a salt, or a stored hash); swapped
  // by tests to see the hash work a call does.
  using Hasher = std::function<std::optional<std::string>(std::string_view password,
                                                          const std::string& setting)>;
  // The production hasher: yescrypt through crypt(3).
  static std::optional<std::string> crypt(std::string_view password, const std::string& setting);

  // `directory` defaults to <root>/var/db/ziruvod-directory under the current system root.
  LocalDirectoryNode();
  explicit LocalDirectoryNode(std::string directory, FileWriter writer = nullptr,
                              Hasher hasher = nullptr);

  static std::string defaultDirectory();
  const std::string& directory() const { return directory_; }

  std::optional<UserRecord> findUser(std::string_view name) const override;
  std::optional<std::vector<UserRecord>> allUsers() const override;
  bool verifyPassword(std::string_view name, std::string_view password) const override;
  Status changePassword(std::string_view name, std::optional<std::string_view> oldPassword,
                        std::string_view newPassword) override;
  Status createUser(const UserRecord& user, std::string_view password) override;
  std::optional<GroupRecord> findGroup(std::string_view name) const override;
  Status addMember(std::string_view group, std::string_view user) override;
  Status removeMember(std::string_view group, std::string_view user) override;
  bool isMember(std::string_view group, std::string_view user) const override;
  std::optional<Passwd> getpwnam(std::string_view name) const override;
  std::optional<std::string> recordsFile() const override;

 private:
  Status changeMembership(std::string_view group, std::string_view user, bool add);

  std::string directory_;
  FileWriter writer_;
  Hasher hasher_;
};

}  // namespace platform::directory
