#include "platform/base/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {

std::optional<uint64_t> startTicksOfStat(std::string_view stat) {
  // The command name (field 2) may hold blanks and parentheses; fields after it start at 3.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  size_t pos = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (pos < stat.size() && stat[pos] == ' ') ++pos;
    size_t end = stat.find(' ', pos);
    if (end == std::string_view::npos) end = stat.size();
    if (pos >= end) return std::nullopt;
    if (field == 22) {
      uint64_t value = 0;
      for (size_t i = pos; i < end; ++i) {
        if (stat[i] < '0' || stat[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(stat[i] - '0');
      }
      return value;
    }
    pos = end;
  }
  return std::nullopt;
}

std::optional<uint64_t> processStartTicks(pid_t pid) {
  const std::string path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string stat;
  char buffer[1024];
  while (stat.size() < 4096) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    stat.append(buffer, static_cast<size_t>(n));
    // The whole line comes in one read when it fits: no second read to learn of the end.
    if (static_cast<size_t>(n) < sizeof buffer && stat.back() == '\n') break;
  }
  ::close(fd);
  return startTicksOfStat(stat);
}

uint64_t ticksPerSecond() {
  long hz = ::sysconf(_SC_CLK_TCK);
  return hz > 0 ? static_cast<uint64_t>(hz) : 100;
}

}  // namespace platform
