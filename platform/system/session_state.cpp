/*
 * Decides whether small files that name a running process can be believed. desktopLoaded and
 * windowServerSessionPresent get the number from readRootNumberFile, which checks owner, mode,
 * type and age, and pass it with the file's modification time to processStartedBy, which catches a
 * process id that has been reused. Missing or doubtful data ends as nullopt or false.
 */
#include "platform/system/session_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/base/files.h"
#include "platform/base/paths.h"
#include "platform/base/process.h"

namespace platform::system {
namespace {

constexpr size_t kMaxBytes = 256;

}  // namespace

std::optional<int64_t> bootTime() {
  auto text = readFile("/proc/stat", 1u << 20);
  if (!text) return std::nullopt;
  // The leading newline ties the match to the start of a line; 7 is the length of "\nbtime ".
  size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  long long value = std::strtoll(text->c_str() + at + 7, &end, 10);
  if (end == text->c_str() + at + 7 || value <= 0) return std::nullopt;
  return value;
}

bool writtenThisBoot(const struct stat& st) {
  auto boot = bootTime();
  return boot && st.st_mtim.tv_sec >= *boot;
}

bool processStartedBy(pid_t pid, int64_t when) {
  if (pid <= 0) return false;
  auto ticks = processStartTicks(pid);
  auto boot = bootTime();
  if (!ticks || !boot) return false;
  // The boot time is whole seconds, so allow one second of rounding.
  int64_t started = *boot + static_cast<int64_t>(*ticks / ticksPerSecond());
  // With boot at 1000 and 550 ticks at 100 per second, `started` is 1005, and a file dated 1004 or
  // later is accepted.
  return started <= when + 1;
}

std::optional<int64_t> readRootNumberFile(const std::string& path, std::string_view key,
                                          struct stat* out) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. The checks use the open descriptor, so they
  // concern the same file that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  char buffer[kMaxBytes + 1];
  ssize_t got = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0 &&
      writtenThisBoot(st)) {
    // One byte beyond the limit is requested, so 257 bytes read means the file is too long.
    got = ::read(fd, buffer, kMaxBytes + 1);
  }
  ::close(fd);
  if (got <= 0 || got > static_cast<ssize_t>(kMaxBytes)) return std::nullopt;
  std::string_view text(buffer, static_cast<size_t>(got));
  if (text.back() == '\n') text.remove_suffix(1);
  if (text.size() <= key.size() + 1 || text.substr(0, key.size()) != key ||
      text[key.size()] != '=') {
    return std::nullopt;
  }
  std::string_view digits = text.substr(key.size() + 1);
  // Eighteen digits stay below 2^63, so the sum cannot overflow.
  if (digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int64_t value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  if (out != nullptr) *out = st;
  return value;
}

bool desktopLoaded(uint32_t uid) {
  struct stat st {};
  auto sid = readRootNumberFile(
      systemPath(std::string(kDesktopMarkerDir) + "/" + std::to_string(uid)), "sid", &st);
  return sid && *sid > 0 && processStartedBy(static_cast<pid_t>(*sid), st.st_mtim.tv_sec);
}

bool windowServerSessionPresent() {
  struct stat st {};
  auto pid = readRootNumberFile(systemPath(kWindowServerFile), "pid", &st);
  return pid && *pid > 0 && processStartedBy(static_cast<pid_t>(*pid), st.st_mtim.tv_sec);
}

}  // namespace platform::system
