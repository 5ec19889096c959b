/*
 * Keeps user and group records in one JSON file and password hashes in another, both in the node's
 * directory. Lookups read the files afresh on each call and take no lock. Changes take the
 * ChangeLock, read the current files, edit them in memory and hand the whole new text to
 * `writer_`, so two writers cannot lose each other's changes. New passwords go through `hasher_`
 * before the lock is taken. An absent file stands for the stock records or for no hashes, whereas
 * an unreadable or damaged one makes the operation fail.
 */
#include "platform/directory/directory_node.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "platform/base/files.h"
#include "platform/base/json.h"
#include "platform/base/paths.h"

namespace platform::directory {
namespace {

using json::Json;

constexpr const char* kRecordsFile = "records.json";
constexpr const char* kPasswordsFile = "passwords.json";
constexpr const char* kLockFile = "lock";

// The whole content of the records file. Changes load, edit and write it as one unit, so users and
// groups stay consistent with each other.
struct Records {
  std::vector<UserRecord> users;
  std::vector<GroupRecord> groups;
};

// Short name -> yescrypt hash.
using Hashes = std::map<std::string, std::string>;

// Folds ASCII letters only and ignores the locale: 'Q' is 16 past 'A' and becomes 'q', while the
// bytes of a multi-byte UTF-8 character pass through unchanged.
char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because this form of std::equal would read past the end of a
  // shorter `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return foldAscii(x) == foldAscii(y);
         });
}

// An alias counts as much as the short name. Callers that store or look up by name must therefore
// continue with `user.name`, not with the text they searched for.
bool answersTo(const UserRecord& user, std::string_view name) {
  if (sameName(user.name, name)) return true;
  return std::any_of(user.aliases.begin(), user.aliases.end(),
                     [&](const std::string& alias) { return sameName(alias, name); });
}

// The records every macOS node starts with: the accounts and groups the system itself relies on.
Records stockRecords() {
  // These records carry no hashes, so none of the accounts passes verifyPassword until
  // changePassword gives it one. The uid 4294967294 is -2 as an unsigned 32-bit number.
  Records r;
  r.users.push_back({"root", {}, 0, 0, "System Administrator", "/var/root", "/bin/sh", ""});
  r.users.push_back({"daemon", {}, 1, 1, "System Services", "/var/root", "/usr/bin/false", ""});
  r.users.push_back({"nobody",
                     {},
                     4294967294u,
                     4294967294u,
                     "Unprivileged User",
                     "/var/empty",
                     "/usr/bin/false",
                     ""});
  r.groups.push_back({"wheel", 0, {"root"}});
  r.groups.push_back({"staff", 20, {"root"}});
  r.groups.push_back({std::string(kAdminGroup), kAdminGroupId, {"root"}});
  return r;
}

// --- (de)serialisation -------------------------------------------------------------------------

std::optional<uint32_t> getId(const Json& object, std::string_view key) {
  auto value = json::getInt(object, key);
  // The range is checked on the wide value before narrowing: 4294967295 is accepted, while
  // 4294967296, which would wrap to 0 and so to root, is refused, as is -1.
  if (!value || *value < 0 || *value > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

// One item that is not a string rejects the whole list, so a member or alias is never dropped
// silently and then lost at the next write.
std::optional<std::vector<std::string>> getStrings(const Json& object, std::string_view key) {
  const Json* array = json::getArray(object, key);
  if (array == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *array) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// All or nothing: a missing or ill-typed field in any record rejects the file. Skipping just that
// record would delete it for good, since the next change writes back what was parsed here.
std::optional<Records> parseRecords(std::string_view text) {
  auto root = json::parseObject(text);
  if (!root) return std::nullopt;
  const Json* users = json::getArray(*root, "users");
  const Json* groups = json::getArray(*root, "groups");
  if (users == nullptr || groups == nullptr) return std::nullopt;
  Records records;
  for (const auto& u : *users) {
    UserRecord user;
    auto name = json::getString(u, "name");
    auto aliases = getStrings(u, "aliases");
    auto uid = getId(u, "uid");
    auto gid = getId(u, "gid");
    auto realName = json::getString(u, "realName");
    auto home = json::getString(u, "home");
    auto shell = json::getString(u, "shell");
    auto guid = json::getString(u, "guid");
    if (!name || !aliases || !uid || !gid || !realName || !home || !shell || !guid) {
      return std::nullopt;
    }
    records.users.push_back(
        {*name, std::move(*aliases), *uid, *gid, *realName, *home, *shell, *guid});
  }
  for (const auto& g : *groups) {
    auto name = json::getString(g, "name");
    auto gid = getId(g, "gid");
    auto members = getStrings(g, "members");
    if (!name || !gid || !members) return std::nullopt;
    records.groups.push_back({*name, *gid, std::move(*members)});
  }
  return records;
}

// Must write every key that parseRecords demands, under the same name. A key left out here would
// make the node read its own file as damaged.
std::string serializeRecords(const Records& records) {
  Json users = Json::array();
  for (const auto& u : records.users) {
    users.push_back({{"name", u.name},
                     {"aliases", u.aliases},
                     {"uid", u.uid},
                     {"gid", u.gid},
                     {"realName", u.realName},
                     {"home", u.home},
                     {"shell", u.shell},
                     {"guid", u.guid}});
  }
  Json groups = Json::array();
  for (const auto& g : records.groups) {
    groups.push_back({{"name", g.name}, {"gid", g.gid}, {"members", g.members}});
  }
  return json::dump(Json{{"users", users}, {"groups", groups}}, 2) + "\n";
}

// Follows the same rule as the records: one value that is not a string rejects the file, so that a
// later write cannot drop an account's hash.
std::optional<Hashes> parseHashes(std::string_view text) {
  auto root = json::parseObject(text);
  if (!root) return std::nullopt;
  const Json* hashes = json::getObject(*root, "hashes");
  if (hashes == nullptr) return std::nullopt;
  Hashes out;
  for (const auto& [name, hash] : hashes->items()) {
    if (!hash.is_string()) return std::nullopt;
    out[name] = hash.get<std::string>();
  }
  return out;
}

std::string serializeHashes(const Hashes& hashes) {
  Json object = Json::object();
  for (const auto& [name, hash] : hashes) object[name] = hash;
  return json::dump(Json{{"hashes", object}}, 2) + "\n";
}

// --- files -------------------------------------------------------------------------------------

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Reads one file of the node; `missing` when neither it nor the node's directory exists.
enum class ReadState { Found, Missing, Failed };
// Missing and Failed must stay apart. Missing lets the caller fall back to defaults, whereas
// Failed must stop a change that would otherwise replace an unreadable file with those defaults.
ReadState readNodeFile(const std::string& directory, const char* name, std::string& content,
                       std::string* error) {
  auto dir = SafeDir::open(directory);
  if (!dir) {
    // Relies on errno as SafeDir::open left it, so nothing that could change errno may come
    // between the two.
    if (errno == ENOENT) return ReadState::Missing;
    if (error) *error = errnoText("cannot open " + directory);
    return ReadState::Failed;
  }
  // The directory can exist without this file, for instance when ChangeLock has just created it or
  // before the first password is stored.
  if (!dir->exists(name)) return ReadState::Missing;
  auto data = dir->read(name);
  if (!data) {
    if (error) *error = errnoText("cannot read " + directory + "/" + name);
    return ReadState::Failed;
  }
  content = std::move(*data);
  return ReadState::Found;
}

// Lookups leave `error` null and report just an absent result; changes pass it to say why they
// stopped.
std::optional<Records> readRecords(const std::string& directory, std::string* error = nullptr) {
  std::string text;
  switch (readNodeFile(directory, kRecordsFile, text, error)) {
    case ReadState::Missing:
      // The first change to the records therefore writes the stock records out together with the
      // change, and from then on the file alone counts.
      return stockRecords();
    case ReadState::Failed:
      return std::nullopt;
    case ReadState::Found:
      break;
  }
  auto records = parseRecords(text);
  if (!records && error) *error = directory + "/" + kRecordsFile + " is damaged";
  return records;
}

std::optional<Hashes> readHashes(const std::string& directory, std::string* error = nullptr) {
  std::string text;
  switch (readNodeFile(directory, kPasswordsFile, text, error)) {
    case ReadState::Missing:
      // No file means that no account has a password yet, which is not an error.
      return Hashes{};
    case ReadState::Failed:
      return std::nullopt;
    case ReadState::Found:
      break;
  }
  auto hashes = parseHashes(text);
  if (!hashes && error) *error = directory + "/" + kPasswordsFile + " is damaged";
  return hashes;
}

// The default FileWriter. It replaces the file atomically, which is what lets lookups read without
// the lock: they see the old text or the new one, not a mixture.
bool writeWithSafeDir(const std::string& directory, const std::string& name, std::string_view data,
                      mode_t mode, std::string* error) {
  auto dir = SafeDir::open(directory);
  if (!dir) {
    if (error) *error = errnoText("cannot open " + directory);
    return false;
  }
  AtomicWriteOptions options;
  options.mode = mode;
  return dir->writeAtomic(name, data, options, error);
}

// Holds the node's exclusive change lock. The lock file is root-only, so no other user can hold
// it and stall the node's writers.
class ChangeLock {
 public:
  // Blocks until the lock is free and creates the directory if needed. `error` must not be null,
  // as the failure paths below write through it unconditionally.
  static std::optional<ChangeLock> acquire(const std::string& directory, std::string* error) {
    if (!ensureDirectory(directory, 0755, std::nullopt, std::nullopt, error)) return std::nullopt;
    auto dir = SafeDir::open(directory);
    if (!dir) {
      *error = errnoText("cannot open " + directory);
      return std::nullopt;
    }
    // Opening relative to the directory's descriptor keeps the lock in the directory just opened.
    // O_NOFOLLOW refuses a symbolic link in its place, and O_CLOEXEC keeps an executed program
    // from inheriting the descriptor and with it the lock.
    int fd = openat(dir->fd(), kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      *error = errnoText("cannot open the lock of " + directory);
      return std::nullopt;
    }
    while (flock(fd, LOCK_EX) != 0) {
      // A signal can interrupt the blocking wait; that is no failure, so the loop asks again.
      if (errno != EINTR) {
        *error = errnoText("cannot lock " + directory);
        ::close(fd);
        return std::nullopt;
      }
    }
    return ChangeLock(fd);
  }
  // The source gives up its descriptor. Otherwise the destructor of the moved-from object, such as
  // the temporary in acquire(), would close it and release the lock while the new owner still
  // counts on it.
  ChangeLock(ChangeLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ChangeLock& operator=(ChangeLock&&) = delete;
  ~ChangeLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
  }

 private:
  explicit ChangeLock(int fd) : fd_(fd) {}
  int fd_;
};

// --- passwords ---------------------------------------------------------------------------------

// A passphrase crypt(3) can take: no NUL (it would silently cut the text) and within its limit.
bool usablePassphrase(std::string_view password) {
  // The limit includes the terminating NUL, hence the strict comparison.
  return password.find('\0') == std::string_view::npos &&
         password.size() < CRYPT_MAX_PASSPHRASE_SIZE;
}

std::optional<std::string> hashPassword(std::string_view password,
                                        const LocalDirectoryNode::Hasher& hasher) {
  if (!usablePassphrase(password)) return std::nullopt;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt draws the salt from the kernel.
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr) {
    return std::nullopt;
  }
  return hasher(password, setting);
}

// Looks at each byte even after a difference: the XOR of 'a' and 'b' is 3, and once ORed into
// `diff` those bits stay set. The time taken thus does not show where the first mismatch lies.
// Only a difference in length returns early.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool passwordMatches(std::string_view password, const std::string& hash,
                     const LocalDirectoryNode::Hasher& hasher) {
  // A stored value that does not begin with '$', such as "*", matches no password.
  if (hash.empty() || hash[0] != '$' || !usablePassphrase(password)) return false;
  // The stored hash serves as the setting too: crypt reads the method, cost and salt from its
  // front, so the same password yields the same string again.
  auto computed = hasher(password, hash);
  return computed && constantTimeEqual(*computed, hash);
}

// What a password is checked against when the name has no record or the record no password: the
// same hash work as for an account, so how long a check takes tells nothing of the accounts.
const std::string& hashOfNobody() {
  // Made once, on first use, and shared by later calls. It comes from the class's own crypt even
  // when the node was given another hasher.
  static const std::string hash =
      hashPassword("no account", LocalDirectoryNode::Hasher(LocalDirectoryNode::crypt))
          .value_or("");
  return hash;
}

// --- validation --------------------------------------------------------------------------------

bool hasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as below 0x20, which would refuse any non-ASCII text.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// A short name also names files (home, sudo time stamps) and appears in colon-separated lists.
bool validShortName(std::string_view name) {
  // "." and ".." would resolve to directories when used as a file name, and a leading '-' could be
  // taken for an option by a command. A name of 255 bytes passes, one of 256 does not.
  if (name.empty() || name.size() > 255 || name == "." || name == ".." || name[0] == '-') {
    return false;
  }
  return std::none_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Unlike hasControl, this refuses the space as well (0x20).
    return u <= 0x20 || u == 0x7f || c == '/' || c == ':';
  });
}

std::optional<std::string> invalidField(const UserRecord& user) {
  if (!validShortName(user.name)) return "invalid short name";
  for (const auto& alias : user.aliases) {
    // Looser than the rule for short names: an alias may contain spaces, slashes or colons.
    if (alias.empty() || alias.size() > 255 || hasControl(alias)) return "invalid alias";
  }
  if (hasControl(user.realName) || hasControl(user.home) || hasControl(user.shell) ||
      hasControl(user.guid)) {
    return "invalid attribute value";
  }
  return std::nullopt;
}

// The first record that answers to the name wins. The pointer refers into `users`, so it becomes
// invalid once that vector grows or goes away.
UserRecord* findIn(std::vector<UserRecord>& users, std::string_view name) {
  for (auto& u : users) {
    if (answersTo(u, name)) return &u;
  }
  return nullptr;
}

GroupRecord* findGroupIn(std::vector<GroupRecord>& groups, std::string_view name) {
  for (auto& g : groups) {
    if (sameName(g.name, name)) return &g;
  }
  return nullptr;
}

}  // namespace

LocalDirectoryNode::LocalDirectoryNode() : LocalDirectoryNode(defaultDirectory()) {}

// An empty writer or hasher selects the built-in one, so `writer_` and `hasher_` can be called
// without a check.
LocalDirectoryNode::LocalDirectoryNode(std::string directory, FileWriter writer, Hasher hasher)
    : directory_(std::move(directory)),
      writer_(writer ? std::move(writer) : FileWriter(writeWithSafeDir)),
      hasher_(hasher ? std::move(hasher) : Hasher(crypt)) {}

// Runs crypt_rn over `password` and `setting`, wiping every copy of the secret afterwards.
std::optional<std::string> LocalDirectoryNode::crypt(std::string_view password,
                                                     const std::string& setting) {
  // On the heap because crypt_data takes up tens of kilobytes.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  std::optional<std::string> result;
  // `out` points into `data`, so the text has to be copied before the wipe below. Failure shows as
  // null or as a string starting with '*', which must never be stored as a hash.
  if (out != nullptr && out[0] != '*') result = std::string(out);
  // explicit_bzero is used because a plain memset of memory that is about to be freed may be
  // optimised away.
  explicit_bzero(phrase.data(), phrase.size());
  explicit_bzero(data.get(), sizeof(crypt_data));
  return result;
}

std::string LocalDirectoryNode::defaultDirectory() {
  return systemPath("/var/db/ziruvod-directory");
}

// An unreadable or damaged file gives the same empty result as an unknown name.
std::optional<UserRecord> LocalDirectoryNode::findUser(std::string_view name) const {
  auto records = readRecords(directory_);
  if (!records) return std::nullopt;
  const UserRecord* user = findIn(records->users, name);
  if (user == nullptr) return std::nullopt;
  return *user;
}

std::optional<std::vector<UserRecord>> LocalDirectoryNode::allUsers() const {
  auto records = readRecords(directory_);
  if (!records) return std::nullopt;
  return std::move(records->users);
}

// Accepts an alias as well, since the hash is looked up under the short name of the record found.
// The two files are read one after the other without the lock. During createUser a hash may
// already exist without its record, and the name then still counts as unknown.
bool LocalDirectoryNode::verifyPassword(std::string_view name, std::string_view password) const {
  auto user = findUser(name);
  auto hashes = readHashes(directory_);
  const std::string* hash = nullptr;
  if (user && hashes) {
    auto it = hashes->find(user->name);
    if (it != hashes->end()) hash = &it->second;
  }
  if (hash == nullptr) {
    // The result is dropped on purpose; the call is made for the hashing work alone.
    passwordMatches(password, hashOfNobody(), hasher_);
    return false;
  }
  return passwordMatches(password, *hash, hasher_);
}

// Without `oldPassword` the hash is replaced with no proof of the old one, so the decision whether
// that is allowed rests with the caller.
Status LocalDirectoryNode::changePassword(std::string_view name,
                                          std::optional<std::string_view> oldPassword,
                                          std::string_view newPassword) {
  // The slow hash is made before the lock is taken, so other changes need not wait for it.
  auto hash = hashPassword(newPassword, hasher_);
  if (!hash) return Status::failure("the new password cannot be used");
  std::string error;
  auto lock = ChangeLock::acquire(directory_, &error);
  if (!lock) return Status::failure(error);
  // Both files must be read after the lock is held. With a copy read earlier, the write below
  // would undo whatever another writer changed in between.
  auto records = readRecords(directory_, &error);
  if (!records) return Status::failure(error);
  auto hashes = readHashes(directory_, &error);
  if (!hashes) return Status::failure(error);
  const UserRecord* user = findIn(records->users, name);
  if (user == nullptr) return Status::failure("no user record named " + std::string(name));
  if (oldPassword) {
    auto it = hashes->find(user->name);
    // An account without a stored hash fails here too, so its first password can be set only by
    // leaving out `oldPassword`.
    if (it == hashes->end() || !passwordMatches(*oldPassword, it->second, hasher_)) {
      return Status::failure("the old password does not match");
    }
  }
  (*hashes)[user->name] = *hash;
  // Mode 0600 keeps the hashes readable by the owner alone, whereas the records are written with
  // 0644.
  if (!writer_(directory_, kPasswordsFile, serializeHashes(*hashes), 0600, &error)) {
    return Status::failure(error);
  }
  return Status::success();
}

Status LocalDirectoryNode::createUser(const UserRecord& user, std::string_view password) {
  if (auto problem = invalidField(user)) return Status::failure(*problem);
  auto hash = hashPassword(password, hasher_);
  if (!hash) return Status::failure("the password cannot be used");

  std::string error;
  auto lock = ChangeLock::acquire(directory_, &error);
  if (!lock) return Status::failure(error);
  auto records = readRecords(directory_, &error);
  if (!records) return Status::failure(error);
  auto hashes = readHashes(directory_, &error);
  if (!hashes) return Status::failure(error);

  // The views point into `user`, which outlives them. The short name and the aliases share one
  // namespace, so they are checked together.
  std::vector<std::string_view> names{user.name};
  names.insert(names.end(), user.aliases.begin(), user.aliases.end());
  for (size_t i = 0; i < names.size(); ++i) {
    // findIn also searches aliases, so a new short name may not equal an existing alias, nor the
    // reverse.
    if (findIn(records->users, names[i]) != nullptr) {
      return Status::failure("a user record named " + std::string(names[i]) + " exists");
    }
    for (size_t j = 0; j < i; ++j) {
      // Catches clashes within the new record itself: the short name "Bob" with the alias "bob"
      // fails at i = 1, j = 0, because case is ignored.
      if (sameName(names[i], names[j])) return Status::failure("duplicate record name");
    }
  }
  for (const auto& existing : records->users) {
    // getpwuid returns the first record with a uid, so a second holder of the same number could
    // never be found by it.
    if (existing.uid == user.uid) {
      return Status::failure("uid " + std::to_string(user.uid) + " is in use");
    }
  }

  // The password goes in first: a record never exists without it. Should the record itself not
  // be written, the password file is put back, so a failure leaves nothing behind.
  Hashes before = *hashes;
  (*hashes)[user.name] = *hash;
  if (!writer_(directory_, kPasswordsFile, serializeHashes(*hashes), 0600, &error)) {
    return Status::failure(error);
  }
  records->users.push_back(user);
  if (!writer_(directory_, kRecordsFile, serializeRecords(*records), 0644, &error)) {
    std::string ignored;
    // The outcome of putting the file back goes to `ignored`, so that the caller is told why the
    // records could not be written.
    writer_(directory_, kPasswordsFile, serializeHashes(before), 0600, &ignored);
    return Status::failure(error);
  }
  return Status::success();
}

std::optional<GroupRecord> LocalDirectoryNode::findGroup(std::string_view name) const {
  auto records = readRecords(directory_);
  if (!records) return std::nullopt;
  GroupRecord* group = findGroupIn(records->groups, name);
  if (group == nullptr) return std::nullopt;
  return *group;
}

Status LocalDirectoryNode::addMember(std::string_view group, std::string_view user) {
  return changeMembership(group, user, true);
}

Status LocalDirectoryNode::removeMember(std::string_view group, std::string_view user) {
  return changeMembership(group, user, false);
}

// Shared by addMember and removeMember. Asking for a state that already holds succeeds without
// writing, so either call can be repeated.
Status LocalDirectoryNode::changeMembership(std::string_view groupName, std::string_view userName,
                                            bool add) {
  std::string error;
  auto lock = ChangeLock::acquire(directory_, &error);
  if (!lock) return Status::failure(error);
  auto records = readRecords(directory_, &error);
  if (!records) return Status::failure(error);
  GroupRecord* group = findGroupIn(records->groups, groupName);
  if (group == nullptr) return Status::failure("no group record named " + std::string(groupName));
  const UserRecord* user = findIn(records->users, userName);
  auto& members = group->members;
  if (add) {
    if (user == nullptr) return Status::failure("no user record named " + std::string(userName));
    // The comparison is exact because members are stored under the record's short name. Adding
    // someone by an alias or in other letter case therefore finds the existing entry instead of
    // making a second one.
    if (std::find(members.begin(), members.end(), user->name) != members.end()) {
      return Status::success();
    }
    members.push_back(user->name);
  } else {
    // A member whose record is gone is still removable by the name it was stored under.
    std::string member = user != nullptr ? user->name : std::string(userName);
    // std::remove moves the kept names to the front and returns the new end. If that is still
    // members.end(), nothing matched; otherwise the erase below cuts off the tail, which also
    // clears repeated entries.
    auto end = std::remove(members.begin(), members.end(), member);
    if (end == members.end()) return Status::success();
    members.erase(end, members.end());
  }
  if (!writer_(directory_, kRecordsFile, serializeRecords(*records), 0644, &error)) {
    return Status::failure(error);
  }
  return Status::success();
}

bool LocalDirectoryNode::isMember(std::string_view group, std::string_view user) const {
  auto record = findGroup(group);
  if (!record) return false;
  // Compares the name exactly as given, without folding case or resolving aliases, so callers
  // should pass the short name of the user's record.
  return std::find(record->members.begin(), record->members.end(), user) != record->members.end();
}

// Needs nothing but allUsers(), so it works for any kind of node. An unreadable node and an
// unknown uid give the same empty result.
std::optional<Passwd> DirectoryNode::getpwuid(uint32_t uid) const {
  auto users = allUsers();
  if (!users) return std::nullopt;
  for (const auto& user : *users) {
    if (user.uid == uid) {
      return Passwd{user.name, user.uid, user.gid, user.realName, user.home, user.shell};
    }
  }
  return std::nullopt;
}

// Names where the records belong; the file need not exist yet, as on a node that still runs on the
// stock records.
std::optional<std::string> LocalDirectoryNode::recordsFile() const {
  return directory_ + "/" + kRecordsFile;
}

// Goes through findUser, so an alias works as well, but the entry returned carries the record's
// short name and not the text asked for.
std::optional<Passwd> LocalDirectoryNode::getpwnam(std::string_view name) const {
  auto user = findUser(name);
  if (!user) return std::nullopt;
  return Passwd{user->name, user->uid, user->gid, user->realName, user->home, user->shell};
}

}  // namespace platform::directory
