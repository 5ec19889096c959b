/*
 * Keeps authorization rules in one XML property list, a dictionary from right name to rule.
 * Nothing is cached: each operation that gets past its argument checks loads the whole file, or
 * builds the stock rules when there is none. Reading takes no lock and hands out a copy of one
 * rule. Writing and removing go through change, which holds a lock file while it loads, edits,
 * serializes, parses the result again as a check and replaces the database. An edit that does not
 * return Ok leaves the stored file as it was.
 */
#include "platform/authorization/rights_db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <utility>

#include "platform/base/files.h"
#include "platform/base/paths.h"
#include "platform/base/utf8.h"
#include "platform/log/log.h"

namespace platform::authorization {
namespace {

const log::Logger& logger() {
  static const log::Logger instance("authorizationdb");
  return instance;
}

// Property-list times count seconds from 2001-01-01 00:00:00 UTC.
constexpr double kPlistEpochOffset = 978307200.0;

// The offset is the distance from the 1970 epoch to the property-list one, so a clock at 978307260
// seconds gives 60.0.
double plistTime(const Clock& clock) {
  using Seconds = std::chrono::duration<double>;
  return std::chrono::duration_cast<Seconds>(clock.now().time_since_epoch()).count() -
         kPlistEpochOffset;
}

// Returns the status it was given, so callers can report and return in one statement. Only Failed
// is logged; a bad name, a bad rule or a missing right is just reported to the caller, who may
// pass a null error.
DbStatus fail(DbStatus status, std::string* error, const std::string& text) {
  if (status == DbStatus::Failed) logger().error("%{public}s", {text});
  if (error != nullptr) *error = text;
  return status;
}

// Right names become dictionary keys of an XML file: control characters would not survive it.
bool validRightName(std::string_view name) {
  if (name.empty() || !utf8::valid(name)) return false;
  // The bytes must be unsigned: as signed chars, those of non-ASCII letters would be negative and
  // fall below 0x20. Refusing NUL here also means that later c_str() lookups see the whole name.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Accepts null, so results of parsing and of lookups can be passed in unchecked.
bool isDict(plist_t node) { return node != nullptr && plist_get_node_type(node) == PLIST_DICT; }

// The array takes over each string node; the array itself belongs to nobody until the caller
// stores it.
plist_t strings(std::initializer_list<const char*> items) {
  plist_t list = plist_new_array();
  for (const char* item : items) plist_array_append_item(list, plist_new_string(item));
  return list;
}

// A key with a node on its way into a dictionary. It frees nothing: ownership of the value passes
// on when the entry is inserted.
struct Entry {
  const char* key;
  plist_t value;
};

plist_t dict(std::initializer_list<Entry> entries) {
  plist_t out = plist_new_dict();
  for (const Entry& entry : entries) plist_dict_set_item(out, entry.key, entry.value);
  return out;
}

// Replaces values already present, so times supplied inside a caller's rule do not survive. They
// are stored as reals, the type write looks for when it carries a creation time over.
void stamp(plist_t rule, double created, double modified) {
  plist_dict_set_item(rule, "created", plist_new_real(created));
  plist_dict_set_item(rule, "modified", plist_new_real(modified));
}

// The rules a fresh system starts with. Mechanism lists end in the privileged password check, so
// whatever runs before it (the login window, a plug-in) only gathers credentials and never
// decides alone. Rules of class "user" are satisfied by an administrator's credentials, which the
// engine gathers by running the mechanisms of "authenticate".
Plist stockRules(double now) {
  // The nodes are built anew on each call because the returned dictionary takes ownership of them.
  const std::initializer_list<Entry> stock = {
      {"system.login.console",
       dict({{"class", plist_new_string("evaluate-mechanisms")},
             {"comment", plist_new_string("Signs a user in at the login window.")},
             {"mechanisms", strings({"builtin:policy-banner", "loginwindow:login",
                                     "builtin:authenticate,privileged"})},
             {"shared", plist_new_bool(0)},
             {"tries", plist_new_uint(10000)},
             {"version", plist_new_uint(1)}})},
      {"authenticate",
       dict({{"class", plist_new_string("evaluate-mechanisms")},
             {"comment", plist_new_string("Asks for a user's name and password and checks them.")},
             {"mechanisms", strings({"builtin:authenticate", "builtin:authenticate,privileged"})},
             {"shared", plist_new_bool(0)},
             {"tries", plist_new_uint(3)},
             {"version", plist_new_uint(1)}})},
      {"authenticate-admin",
       dict({{"class", plist_new_string("user")},
             {"comment", plist_new_string("Authenticate as an administrator.")},
             {"group", plist_new_string("admin")},
             {"authenticate-user", plist_new_bool(1)},
             {"session-owner", plist_new_bool(0)},
             {"shared", plist_new_bool(0)},
             {"version", plist_new_uint(1)}})},
      {"authenticate-admin-nonshared",
       dict({{"class", plist_new_string("user")},
             {"comment",
              plist_new_string("Authenticate as an administrator; the credentials are not kept.")},
             {"group", plist_new_string("admin")},
             {"authenticate-user", plist_new_bool(1)},
             {"session-owner", plist_new_bool(0)},
             {"shared", plist_new_bool(0)},
             {"version", plist_new_uint(1)}})},
      {"is-admin",
       dict({{"class", plist_new_string("user")},
             {"comment", plist_new_string(
                             "Verify that the user asking for authorization is an administrator.")},
             {"group", plist_new_string("admin")},
             {"authenticate-user", plist_new_bool(0)},
             {"shared", plist_new_bool(0)},
             {"version", plist_new_uint(1)}})},
      {"default",
       dict({{"class", plist_new_string("user")},
             {"comment",
              plist_new_string("Rights without a rule of their own need an administrator.")},
             {"group", plist_new_string("admin")},
             {"authenticate-user", plist_new_bool(1)},
             {"shared", plist_new_bool(0)},
             {"version", plist_new_uint(1)}})},
  };
  Plist rights(plist_new_dict());
  for (const Entry& right : stock) {
    // Without a file, every load stamps the stock rules with its own time; the times settle once a
    // change has stored them.
    stamp(right.value, now, now);
    plist_dict_set_item(rights.get(), right.key, right.value);
  }
  return rights;
}

// Loads the whole database into `rights`; a missing file holds the stock rules.
DbStatus load(const std::string& path, double now, Plist& rights, std::string* error) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link is not mistaken for a missing
  // database.
  if (lstat(path.c_str(), &st) != 0) {
    // Only a missing file may yield stock rules. If another error did, the next change would
    // overwrite the existing rules with them.
    if (errno == ENOENT) {
      rights = stockRules(now);
      return DbStatus::Ok;
    }
    return fail(DbStatus::Failed, error,
                "cannot read the rights database " + path + ": " + std::strerror(errno));
  }
  std::optional<std::string> text = readFile(path);
  if (!text) return fail(DbStatus::Failed, error, "cannot read the rights database " + path);
  Plist parsed = parseXml(*text);
  // Covers both a null result from the parser and a list whose top is not a dictionary.
  if (!isDict(parsed.get())) {
    return fail(DbStatus::Failed, error, "the rights database " + path + " is damaged");
  }
  rights = std::move(parsed);
  return DbStatus::Ok;
}

// Owns the descriptor that carries the lock. Copying is disabled because a second owner would
// close the descriptor again, or close it early and drop the lock.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// Runs `edit` on the current database under the change lock and stores the result whole.
DbStatus change(const std::string& path, double now,
                const std::function<DbStatus(plist_t rights)>& edit, std::string* error) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  std::string why;
  struct stat st {};
  // A directory that already exists keeps its mode and owner.
  if (stat(dir.c_str(), &st) != 0 &&
      !ensureDirectory(dir, 0755, std::nullopt, std::nullopt, &why)) {
    return fail(DbStatus::Failed, error, "cannot create " + dir + ": " + why);
  }
  // The lock is on a file of its own, which stays in place; a lock on the database file would no
  // longer protect it once a new file took its place. O_NOFOLLOW makes a symbolic link at this
  // name an error.
  int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return fail(DbStatus::Failed, error,
                "cannot lock the rights database " + path + ": " + std::strerror(errno));
  }
  // Takes the descriptor before locking, so a failed flock closes it as well.
  FileLock lock(fd);
  // Waits for the current holder and starts again after a signal. Each call opens the file
  // separately, so threads of one process exclude each other too.
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      return fail(DbStatus::Failed, error,
                  "cannot lock the rights database " + path + ": " + std::strerror(errno));
    }
  }
  Plist rights;
  // Loading must come after locking, or a change stored by another process in between would be
  // lost. On a fresh system the edit applies to the six stock rules: removing one stores the other
  // five, and it stays gone because the file now exists.
  if (DbStatus status = load(path, now, rights, error); status != DbStatus::Ok) return status;
  if (DbStatus status = edit(rights.get()); status != DbStatus::Ok) return status;
  std::optional<std::string> xml = toXml(rights.get());
  // Never store a file that would not read back whole.
  Plist check = xml ? parseXml(*xml) : nullptr;
  // A failed serialization arrives here as null. The limits of parseXml apply again, and a rule
  // sits one level deeper in the database than alone: one reaching level 32 by itself would reach
  // 33 here and be refused.
  if (!isDict(check.get()) ||
      plist_dict_get_size(check.get()) != plist_dict_get_size(rights.get())) {
    return fail(DbStatus::Failed, error, "cannot serialize the rights database " + path);
  }
  // Still under the lock, which is released when this function returns.
  if (!writeFileAtomic(path, *xml, AtomicWriteOptions(), &why)) {
    return fail(DbStatus::Failed, error, "cannot write the rights database " + path + ": " + why);
  }
  return DbStatus::Ok;
}

std::string quoted(std::string_view right) {
  std::string out;
  out.reserve(right.size() + 2);
  out.append(1, '"').append(right).append(1, '"');
  return out;
}

}  // namespace

RightsDatabase::RightsDatabase() : RightsDatabase(systemPath("/var/db/auth.db"), Clock::real()) {}

RightsDatabase::RightsDatabase(std::string path, const Clock& clock)
    : path_(std::move(path)), clock_(clock) {}

DbStatus RightsDatabase::read(std::string_view right, Plist& rule, std::string* error) const {
  if (!validRightName(right)) return fail(DbStatus::InvalidName, error, "invalid right name");
  Plist rights;
  if (DbStatus status = load(path_, plistTime(clock_), rights, error); status != DbStatus::Ok) {
    return status;
  }
  // The view need not end in a NUL, so it is copied into a string first. A missing right is
  // reported as such, with no fallback to the rule named default.
  plist_t found = plist_dict_get_item(rights.get(), std::string(right).c_str());
  if (found == nullptr) {
    return fail(DbStatus::NotFound, error, "no right named " + quoted(right));
  }
  if (!isDict(found)) {
    return fail(
        DbStatus::Failed, error,
        "the rule of " + quoted(right) + " in the rights database " + path_ + " is damaged");
  }
  // A copy, because the found node is freed together with rights on return. On any other status
  // the caller's rule is left alone.
  rule.reset(plist_copy(found));
  return DbStatus::Ok;
}

DbStatus RightsDatabase::write(std::string_view right, plist_t rule, std::string* error) const {
  if (!validRightName(right)) return fail(DbStatus::InvalidName, error, "invalid right name");
  if (!isDict(rule)) {
    return fail(DbStatus::InvalidRule, error,
                "the rule for " + quoted(right) + " is not a property-list dictionary");
  }
  std::string name(right);
  // Stamping works on this copy, so the caller's rule is neither changed nor taken over.
  Plist incoming(plist_copy(rule));
  // Read once, so a new right gets identical created and modified times.
  double now = plistTime(clock_);
  return change(
      path_, now,
      [&](plist_t rights) {
        double created = now;
        plist_t old = plist_dict_get_item(rights, name.c_str());
        plist_t oldCreated = isDict(old) ? plist_dict_get_item(old, "created") : nullptr;
        // Keeps the creation time of the rule being replaced. Where there is none, or it is not a
        // real, the right counts as created now.
        if (oldCreated != nullptr && plist_get_node_type(oldCreated) == PLIST_REAL) {
          plist_get_real_val(oldCreated, &created);
        }
        stamp(incoming.get(), created, now);
        // The dictionary takes ownership, hence release(). The old rule is freed by this call, so
        // its creation time has to be read before.
        plist_dict_set_item(rights, name.c_str(), incoming.release());
        return DbStatus::Ok;
      },
      error);
}

DbStatus RightsDatabase::writeXml(std::string_view right, std::string_view xml,
                                  std::string* error) const {
  if (!validRightName(right)) return fail(DbStatus::InvalidName, error, "invalid right name");
  Plist rule = parseXml(xml);
  if (!isDict(rule.get())) {
    return fail(DbStatus::InvalidRule, error,
                "the rule for " + quoted(right) + " is not an XML property-list dictionary");
  }
  // write makes its own copy; the parsed rule is freed here.
  return write(right, rule.get(), error);
}

DbStatus RightsDatabase::remove(std::string_view right, std::string* error) const {
  if (!validRightName(right)) return fail(DbStatus::InvalidName, error, "invalid right name");
  std::string name(right);
  return change(
      path_, plistTime(clock_),
      [&](plist_t rights) {
        // Returning NotFound from the edit makes change stop before it writes anything.
        if (plist_dict_get_item(rights, name.c_str()) == nullptr) {
          return fail(DbStatus::NotFound, error, "no right named " + quoted(right));
        }
        plist_dict_remove_item(rights, name.c_str());
        return DbStatus::Ok;
      },
      error);
}

}  // namespace platform::authorization
