#include "platform/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/fd.h"
#include "platform/base/random.h"

namespace platform {
namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

void setError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

std::pair<std::string, std::string> splitPath(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Writes `data` to a new exclusive temporary entry of `dirfd` and renames it over `name`.
bool atomicWriteAt(int dirfd, const std::string& dirPath, const std::string& name,
                   std::string_view data, const AtomicWriteOptions& options, std::string* error) {
  std::string tmpName;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    uint64_t tag = Random::system().uniform(0, UINT64_MAX);
    char suffix[24];
    snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(tag));
    tmpName = "." + name + ".tmp-" + suffix;
    fd = openat(dirfd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    setError(error, errnoText("cannot create a temporary file in " + dirPath));
    return false;
  }
  auto fail = [&](const std::string& what) {
    setError(error, errnoText(what));
    ::close(fd);
    unlinkat(dirfd, tmpName.c_str(), 0);
    return false;
  };
  if (!writeAll(fd, data)) return fail("cannot write " + dirPath + "/" + name);
  if (options.owner || options.group) {
    uid_t uid = options.owner ? *options.owner : static_cast<uid_t>(-1);
    gid_t gid = options.group ? *options.group : static_cast<gid_t>(-1);
    if (fchown(fd, uid, gid) != 0) return fail("cannot set the owner of " + dirPath + "/" + name);
  }
  if (fchmod(fd, options.mode) != 0) return fail("cannot set the mode of " + dirPath + "/" + name);
  if (fsync(fd) != 0) return fail("cannot sync " + dirPath + "/" + name);
  if (::close(fd) != 0) {
    setError(error, errnoText("cannot close " + dirPath + "/" + name));
    unlinkat(dirfd, tmpName.c_str(), 0);
    return false;
  }
  if (renameat(dirfd, tmpName.c_str(), dirfd, name.c_str()) != 0) {
    setError(error, errnoText("cannot replace " + dirPath + "/" + name));
    unlinkat(dirfd, tmpName.c_str(), 0);
    return false;
  }
  fsync(dirfd);
  return true;
}

bool removeTreeAt(int parentFd, const std::string& name) {
  struct stat st {};
  if (fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT;
  int sub = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return false;
  DIR* dir = fdopendir(sub);
  if (dir == nullptr) {
    ::close(sub);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string n = entry->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  bool ok = true;
  for (const auto& n : names) ok = removeTreeAt(dirfd(dir), n) && ok;
  closedir(dir);
  return ok && (unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

}  // namespace

std::optional<std::string> readRegularFile(int fd, size_t maxBytes) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return std::nullopt;
  std::string out;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes) return std::nullopt;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

bool writeFileAtomic(const std::string& path, std::string_view data,
                     const AtomicWriteOptions& options, std::string* error) {
  auto [dirPath, name] = splitPath(path);
  if (name.empty()) {
    setError(error, "no file name in " + path);
    return false;
  }
  int dirfd = open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) {
    setError(error, errnoText("cannot open " + dirPath));
    return false;
  }
  bool ok = atomicWriteAt(dirfd, dirPath, name, data, options, error);
  ::close(dirfd);
  return ok;
}

std::optional<std::string> readFile(const std::string& path, size_t maxBytes) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  auto content = readRegularFile(fd, maxBytes);
  ::close(fd);
  return content;
}

std::optional<std::string> readFileNoLinks(const std::string& path, size_t maxBytes) {
  struct open_how how {};
  how.flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  if (fd < 0) return std::nullopt;
  auto content = readRegularFile(fd, maxBytes);
  ::close(fd);
  return content;
}

bool ensureDirectory(const std::string& path, mode_t mode, std::optional<uid_t> owner,
                     std::optional<gid_t> group, std::string* error) {
  if (path.empty() || path.front() != '/') {
    setError(error, "not an absolute path: " + path);
    return false;
  }
  // Create missing parents first.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string parent = path.substr(0, pos);
    if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
      setError(error, errnoText("cannot create " + parent));
      return false;
    }
  }
  auto [dirPath, name] = splitPath(path);
  auto parent = SafeDir::open(dirPath);
  if (!parent) {
    setError(error, errnoText("cannot open " + dirPath));
    return false;
  }
  auto dir = parent->subdir(name, mode, true);
  if (!dir) {
    setError(error, errnoText("cannot create " + path));
    return false;
  }
  if (fchmod(dir->fd(), mode) != 0) {
    setError(error, errnoText("cannot set the mode of " + path));
    return false;
  }
  if (owner || group) {
    if (fchown(dir->fd(), owner ? *owner : static_cast<uid_t>(-1),
               group ? *group : static_cast<gid_t>(-1)) != 0) {
      setError(error, errnoText("cannot set the owner of " + path));
      return false;
    }
  }
  return true;
}

std::optional<SafeDir> SafeDir::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return SafeDir(fd, path);
}

SafeDir::SafeDir(SafeDir&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

SafeDir& SafeDir::operator=(SafeDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

SafeDir::~SafeDir() {
  if (fd_ >= 0) ::close(fd_);
}

bool SafeDir::exists(const std::string& name) const {
  struct stat st {};
  return fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool SafeDir::remove(const std::string& name, bool recursive) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  if (recursive) return removeTreeAt(fd_, name);
  struct stat st {};
  if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  return unlinkat(fd_, name.c_str(), flags) == 0 || errno == ENOENT;
}

namespace {

// Opens an entry itself (never what a link points to) for a metadata change. A link found there
// is removed: nothing under these directories may redirect a root-owned change elsewhere.
int openEntryNoFollow(int dirfd, const std::string& name) {
  int fd = openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return -1;
  }
  if (S_ISLNK(st.st_mode)) {
    ::close(fd);
    unlinkat(dirfd, name.c_str(), 0);
    errno = ELOOP;
    return -1;
  }
  return fd;
}

}  // namespace

bool SafeDir::chmod(const std::string& name, mode_t mode) const {
  int fd = openEntryNoFollow(fd_, name);
  if (fd < 0) return false;
  // An O_PATH descriptor cannot be fchmod'ed; /proc names the very inode we opened.
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  bool ok = ::chmod(proc.c_str(), mode) == 0;
  ::close(fd);
  return ok;
}

bool SafeDir::chown(const std::string& name, uid_t owner, gid_t group) const {
  int fd = openEntryNoFollow(fd_, name);
  if (fd < 0) return false;
  bool ok = fchownat(fd, "", owner, group, AT_EMPTY_PATH) == 0;
  ::close(fd);
  return ok;
}

std::optional<SafeDir> SafeDir::subdir(const std::string& name, mode_t mode, bool create) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return std::nullopt;
  }
  struct stat st {};
  if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
    if (!S_ISLNK(st.st_mode)) {
      errno = ENOTDIR;
      return std::nullopt;
    }
    unlinkat(fd_, name.c_str(), 0);
  }
  if (create && mkdirat(fd_, name.c_str(), mode) != 0 && errno != EEXIST) return std::nullopt;
  int fd = openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string sub = path_ == "/" ? "/" + name : path_ + "/" + name;
  return SafeDir(fd, sub);
}

bool SafeDir::writeAtomic(const std::string& name, std::string_view data,
                          const AtomicWriteOptions& options, std::string* error) const {
  if (name.empty() || name.find('/') != std::string::npos) {
    setError(error, "bad file name");
    return false;
  }
  return atomicWriteAt(fd_, path_, name, data, options, error);
}

std::optional<std::string> SafeDir::read(const std::string& name, size_t maxBytes) const {
  int fd = openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  auto content = readRegularFile(fd, maxBytes);
  ::close(fd);
  return content;
}

namespace {

bool entryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// What stands at an entry another user may have put there, for an error that names it.
std::string whatStandsAt(int dirfd, const std::string& name) {
  struct stat st {};
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::strerror(errno);
  const char* kind = S_ISLNK(st.st_mode)   ? "a link"
                     : S_ISDIR(st.st_mode) ? "a folder"
                     : S_ISREG(st.st_mode) ? "a file"
                                           : "a special file";
  return std::string(kind) + " of uid " + std::to_string(st.st_uid) + " is there already";
}

UniqueFd openOwnAt(int dirfd, const std::string& name, const std::string& shown, int flags,
                   mode_t mode, uid_t owner, std::string* error) {
  // O_NONBLOCK: a FIFO in the file's place must not hold the open (it is refused below).
  UniqueFd fd(
      ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.ok()) {
    const int why = errno;
    setError(error, shown + ": " +
                        (why == ELOOP || why == EEXIST ? whatStandsAt(dirfd, name)
                                                       : std::string(std::strerror(why))));
    return UniqueFd();
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner || st.st_nlink != 1) {
    setError(error, shown + ": not a file of uid " + std::to_string(owner) +
                        "'s own with one name (uid " + std::to_string(st.st_uid) + ", " +
                        std::to_string(st.st_nlink) + " names)");
    return UniqueFd();
  }
  const int status = fcntl(fd.get(), F_GETFL);
  if (status >= 0) fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::optional<SafeDir> SafeDir::makeFreshSubdir(const std::string& name, mode_t mode,
                                                std::optional<uid_t> owner,
                                                std::optional<gid_t> group,
                                                std::string* error) const {
  const std::string shown = path_ == "/" ? "/" + name : path_ + "/" + name;
  if (!entryName(name)) {
    setError(error, "bad folder name: " + shown);
    return std::nullopt;
  }
  // Only this process reaches it until it has its owner and mode.
  if (mkdirat(fd_, name.c_str(), 0700) != 0) {
    setError(error, shown + ": " +
                        (errno == EEXIST ? whatStandsAt(fd_, name) : std::string(strerror(errno))));
    return std::nullopt;
  }
  int fd = openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
    // Put in its place between the mkdir and the open.
    setError(error, shown + ": " + whatStandsAt(fd_, name));
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  SafeDir made(fd, shown);
  if ((owner || group) && fchown(fd, owner ? *owner : static_cast<uid_t>(-1),
                                 group ? *group : static_cast<gid_t>(-1)) != 0) {
    setError(error, errnoText("cannot set the owner of " + shown));
    return std::nullopt;
  }
  if (fchmod(fd, mode) != 0) {
    setError(error, errnoText("cannot set the mode of " + shown));
    return std::nullopt;
  }
  return made;
}

UniqueFd SafeDir::openOwnFile(const std::string& name, int flags, mode_t mode, uid_t owner,
                              std::string* error) const {
  const std::string shown = path_ == "/" ? "/" + name : path_ + "/" + name;
  if (!entryName(name)) {
    setError(error, "bad file name: " + shown);
    return UniqueFd();
  }
  return openOwnAt(fd_, name, shown, flags, mode, owner, error);
}

std::optional<SafeDir> makeFreshDirectory(const std::string& path, mode_t mode,
                                          std::optional<uid_t> owner, std::optional<gid_t> group,
                                          std::string* error) {
  auto [dirPath, name] = splitPath(path);
  auto parent = SafeDir::open(dirPath);
  if (!parent) {
    setError(error, errnoText(dirPath));
    return std::nullopt;
  }
  return parent->makeFreshSubdir(name, mode, owner, group, error);
}

UniqueFd openOwnFile(const std::string& path, int flags, mode_t mode, uid_t owner,
                     std::string* error) {
  return openOwnAt(AT_FDCWD, path, path, flags, mode, owner, error);
}

}  // namespace platform
