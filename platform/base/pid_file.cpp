/*
 * Keeps one owner per pid file by means of flock and tells other processes who that owner is.
 * acquire opens the file, wins the lock and only then replaces the content with its own pid; the
 * returned PidFile carries the descriptor and with it the lock. holder takes no lock: it matches
 * the file's device and inode against /proc/locks, so the text in the file has no say in its
 * answer.
 */
#include "platform/base/pid_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/base/unix_socket.h"

namespace platform {

std::optional<PidFile> PidFile::acquire(const std::string& path, std::string* error) {
  auto fail = [&](std::string reason) -> std::optional<PidFile> {
    if (error != nullptr) *error = std::move(reason);
    return std::nullopt;
  };
  // O_TRUNC is left out on purpose of order: a running owner's pid must stay readable until the
  // lock is won.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return fail("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(path + " is not a regular file");
  }
  // Closed to others, so that nobody else can hold a lock on it and keep the owner from starting.
  if ((st.st_mode & 07777) != 0600) ::fchmod(fd.get(), 0600);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail("cannot lock " + path + ": " + std::strerror(errno));
    char held[32] = {};
    // The pid read here only enriches the message; an empty or unreadable file just leaves it out.
    ssize_t n = ::pread(fd.get(), held, sizeof held - 1, 0);
    std::string owner = n > 0 ? std::string(held, static_cast<size_t>(n)) : std::string();
    while (!owner.empty() && (owner.back() == '\n' || owner.back() == ' ')) owner.pop_back();
    return fail("another instance is running" + (owner.empty() ? "" : " (pid " + owner + ")"));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Without the truncation a longer old text would show through: "4711\n" written over "123456\n"
  // leaves "4711\n6\n".
  if (::ftruncate(fd.get(), 0) != 0 || !writeAll(fd.get(), pid) ||
      ::lseek(fd.get(), 0, SEEK_END) < 0) {
    return fail("cannot write " + path + ": " + std::strerror(errno));
  }
  return PidFile(std::move(fd));
}

std::optional<pid_t> PidFile::holder(const std::string& path, std::string* error) {
  auto fail = [&](std::string reason) -> std::optional<pid_t> {
    if (error != nullptr) *error = std::move(reason);
    return std::nullopt;
  };
  struct stat st {};
  // lstat looks at a link itself, so the next check refuses it as not regular.
  if (::lstat(path.c_str(), &st) != 0) return fail(path + " is missing");
  if (!S_ISREG(st.st_mode) || !unix_socket::writableOnlyByRoot(st)) {
    return fail(path + " is not a regular file only root can change");
  }
  // Lines such as "1: FLOCK  ADVISORY  WRITE 4711 fe:00:10747905 0 EOF": the holder's pid, then
  // the file's device (major and minor, in hex) and inode. Lines of waiters carry "->".
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, type, kind, mode, where;
    long long pid = 0;
    // A waiter's line has "->" where the type is read, so it drops out here.
    if (!(fields >> number >> type >> kind >> mode >> pid >> where) || type != "FLOCK" ||
        mode != "WRITE" || pid <= 0) {
      continue;
    }
    unsigned int devMajor = 0, devMinor = 0;
    unsigned long long inode = 0;
    char tail = 0;
    // The count must be exactly 3: text after the inode would fill `tail` and make it 4.
    // "fe:00:10747905" gives major 254, minor 0 and inode 10747905.
    if (std::sscanf(where.c_str(), "%x:%x:%llu%c", &devMajor, &devMinor, &inode, &tail) == 3 &&
        devMajor == major(st.st_dev) && devMinor == minor(st.st_dev) && inode == st.st_ino) {
      return static_cast<pid_t>(pid);
    }
  }
  return fail("nobody holds " + path);
}

}  // namespace platform
