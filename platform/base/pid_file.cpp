#include "platform/base/pid_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::optional<PidFile> PidFile::acquire(const std::string& path, std::string* error) {
  auto fail = [&](std::string reason) -> std::optional<PidFile> {
    if (error != nullptr) *error = std::move(reason);
    return std::nullopt;
  };
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.ok()) return fail("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(path + " is not a regular file");
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail("cannot lock " + path + ": " + std::strerror(errno));
    char held[32] = {};
    ssize_t n = ::pread(fd.get(), held, sizeof held - 1, 0);
    std::string owner = n > 0 ? std::string(held, static_cast<size_t>(n)) : std::string();
    while (!owner.empty() && (owner.back() == '\n' || owner.back() == ' ')) owner.pop_back();
    return fail("another instance is running" + (owner.empty() ? "" : " (pid " + owner + ")"));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 || !writeAll(fd.get(), pid) ||
      ::lseek(fd.get(), 0, SEEK_END) < 0) {
    return fail("cannot write " + path + ": " + std::strerror(errno));
  }
  return PidFile(std::move(fd));
}

}  // namespace platform
