/*
 * Keeps each item as one regular file in a private directory and turns file-system outcomes into
 * keychain status codes. An operation first encodes the service and account into a file name, then
 * opens a Session, which holds the store's flock until the operation returns. Reads share that
 * lock, while changes take it exclusively. Adding and replacing both write a synced temporary
 * entry first and differ in the last step: a hard link fails on an existing name, a rename
 * overwrites it. Item files are reached relative to the session's directory descriptor, so one
 * operation stays in one directory.
 */
#include "platform/keychain/keychain.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/base/fd.h"
#include "platform/base/files.h"
#include "platform/base/paths.h"
#include "platform/base/random.h"

namespace platform::keychain {
namespace {

constexpr std::string_view kItemPrefix = "item-";
constexpr const char* kLockName = ".lock";
// Enforced before writing and again while reading, so a larger file found in the store is an I/O
// error, not a value.
constexpr size_t kMaxValueBytes = 1u << 20;

// Base64url without padding: only letters, digits, '-' and '_', so an encoded name can hold
// neither a '/' nor a '.'; the '.' between the two parts keeps the pair unambiguous.
std::string base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through unsigned char matters for bytes from 0x80 up: where char is signed, 0xff
  // would widen to 0xffffffff and its upper bits would spoil the neighbouring bytes in the OR.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One leftover byte gives two characters, two give three; the missing low bits are zero. For
  // example "a" (0x61) splits into 24 and 16, which is "YQ".
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (rest == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

// The store's directory, opened (and created when missing) with the modes it must have, and
// held under the store's lock for one operation.
class Session {
 public:
  Session(const std::string& directory, bool exclusive) {
    if (!ensureDirectory(directory, 0700, geteuid(), getegid())) return;
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.ok()) return;
    struct stat st {};
    // Refuse a directory that someone else owns or others could reach into.
    if (fstat(dir.get(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return;
    // Each Session opens the lock file anew, and flock belongs to the open file description, so
    // two threads of one process exclude each other just as two processes do.
    UniqueFd lock(openat(dir.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.ok()) return;
    int rc;
    do {
      rc = flock(lock.get(), exclusive ? LOCK_EX : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return;
    // The members take ownership only after every step has worked; an earlier return leaves ok()
    // false.
    dir_ = dir.release();
    lock_ = lock.release();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (lock_ >= 0) ::close(lock_);  // closing drops the flock
    if (dir_ >= 0) ::close(dir_);
  }
  bool ok() const { return dir_ >= 0; }
  int dir() const { return dir_; }

 private:
  int dir_ = -1;
  int lock_ = -1;
};

// Writes `data` to a new 0600 temporary entry of `dir`; its name, or nullopt (nothing left).
std::optional<std::string> writeTemporary(int dir, std::string_view data) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[32];
    snprintf(name, sizeof name, ".tmp-%016llx",
             static_cast<unsigned long long>(Random::system().uniform(0, UINT64_MAX)));
    int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // A name already taken is retried with a new random one, up to 16 tries; other errors end
      // the attempt at once.
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    // The umask can take bits off the mode given to openat, so fchmod sets it exactly. The fsync
    // comes here so the data reaches the disk before the caller gives the file its item name.
    bool ok = writeAll(fd, data) && fchmod(fd, 0600) == 0 && fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
      unlinkat(dir, name, 0);
      return std::nullopt;
    }
    return std::string(name);
  }
  return std::nullopt;
}

}  // namespace

std::string FileKeychain::directory() const {
  return directory_.empty() ? systemPath(kSystemDirectory) : directory_;
}

std::optional<std::string> FileKeychain::itemFileName(std::string_view service,
                                                      std::string_view account) {
  // For example ("a", "b") gives "item-YQ.Yg".
  std::string name = std::string(kItemPrefix) + base64Url(service) + "." + base64Url(account);
  if (name.size() > NAME_MAX) return std::nullopt;
  return name;
}

ReadResult FileKeychain::read(std::string_view service, std::string_view account) {
  auto name = itemFileName(service, account);
  if (!name) return {kErrParam, std::nullopt};
  Session session(directory(), /*exclusive=*/false);
  if (!session.ok()) return {kErrIO, std::nullopt};
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG check below then rejects;
  // a symbolic link fails here through O_NOFOLLOW and ends as kErrIO.
  UniqueFd fd(openat(session.dir(), name->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return {errno == ENOENT ? kErrItemNotFound : kErrIO, std::nullopt};
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxValueBytes) {
    return {kErrIO, std::nullopt};
  }
  std::string data;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {kErrIO, std::nullopt};
    }
    if (n == 0) break;
    // Checked again because the file may have grown since fstat.
    if (data.size() + static_cast<size_t>(n) > kMaxValueBytes) return {kErrIO, std::nullopt};
    data.append(buffer, static_cast<size_t>(n));
  }
  return {kSuccess, std::move(data)};
}

int32_t FileKeychain::add(std::string_view service, std::string_view account,
                          std::string_view data) {
  auto name = itemFileName(service, account);
  if (!name || data.size() > kMaxValueBytes) return kErrParam;
  Session session(directory(), /*exclusive=*/true);
  if (!session.ok()) return kErrIO;
  auto tmp = writeTemporary(session.dir(), data);
  if (!tmp) return kErrIO;
  // Linking the finished file into place is the exclusive create: it never replaces an item,
  // and a reader sees either no item or the whole value.
  int rc = linkat(session.dir(), tmp->c_str(), session.dir(), name->c_str(), 0);
  // Saved because the unlinkat below may overwrite errno.
  int linkErrno = errno;
  // Needed on success too: the item name is then a second link to the same file and stays.
  unlinkat(session.dir(), tmp->c_str(), 0);
  if (rc != 0) return linkErrno == EEXIST ? kErrDuplicateItem : kErrIO;
  fsync(session.dir());
  return kSuccess;
}

int32_t FileKeychain::remove(std::string_view service, std::string_view account) {
  auto name = itemFileName(service, account);
  if (!name) return kErrParam;
  Session session(directory(), /*exclusive=*/true);
  if (!session.ok()) return kErrIO;
  if (unlinkat(session.dir(), name->c_str(), 0) != 0) {
    return errno == ENOENT ? kErrItemNotFound : kErrIO;
  }
  fsync(session.dir());
  return kSuccess;
}

int32_t FileKeychain::replace(std::string_view service, std::string_view account,
                              std::string_view data) {
  auto name = itemFileName(service, account);
  if (!name || data.size() > kMaxValueBytes) return kErrParam;
  Session session(directory(), /*exclusive=*/true);
  if (!session.ok()) return kErrIO;
  auto tmp = writeTemporary(session.dir(), data);
  if (!tmp) return kErrIO;
  // The rename swaps the value in one step and consumes the temporary name, so only a failure has
  // something to clean up. A symbolic link under the item's name is itself replaced, not followed.
  if (renameat(session.dir(), tmp->c_str(), session.dir(), name->c_str()) != 0) {
    unlinkat(session.dir(), tmp->c_str(), 0);
    return kErrIO;
  }
  fsync(session.dir());
  return kSuccess;
}

Keychain& systemKeychain() {
  // Built once, on first use, even when threads race here. Its directory_ stays empty, so each
  // operation resolves the system directory afresh.
  static FileKeychain instance;
  return instance;
}

}  // namespace platform::keychain
