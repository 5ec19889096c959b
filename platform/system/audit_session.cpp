/*
 * Tells which user a login session belongs to, from a small text file named after the session id.
 * getaudit_addr() looks up the calling process's own session, and graphicalSessions() lists the
 * sessions with graphic access whose leader still runs. Both go through readSession(), which
 * checks owner, type, size and age before parseSession() reads the text. Failures are reported
 * through errno: ENOSYS when there is no current record, EACCES when it cannot be opened or others
 * could write it, EIO when its content cannot be used.
 */
#include "platform/system/audit_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/paths.h"
#include "platform/base/unix_socket.h"
#include "platform/system/session_state.h"

namespace {

constexpr std::string_view kSessionDir = "/var/run/ziruvod-audit";
constexpr size_t kMaxFileBytes = 4096;

// Only root may have written what says who logged in: a file someone else could change would let
// them claim any session.
using platform::unix_socket::writableOnlyByRoot;

// Reads decimal digits, or hexadecimal ones after "0x", and refuses signs, spaces and values above
// `max`. A bare "0x" is too short to count as a prefix, so it fails at the x.
std::optional<uint64_t> parseNumber(std::string_view text, uint64_t max) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // The largest 64-bit value has 20 decimal digits, so nothing longer is accepted, even with
  // leading zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Checked before multiplying, so the value cannot wrap around. With a maximum of 4294967295
    // and 429496729 read so far, a 5 still fits, but a 6 lowers the limit to 429496728 and is
    // refused.
    if (value > (max - digit) / static_cast<uint64_t>(base)) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + digit;
  }
  return value;
}

struct Session {
  uint32_t auid = 0;
  uint64_t flags = 0;
};

// Both keys must appear exactly once, in either order; an unknown or repeated key makes the whole
// file invalid. "auid=501" and "flags=0x10" on two lines give user 501 and flags 16.
std::optional<Session> parseSession(std::string_view text) {
  std::optional<uint64_t> auid, flags;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    // The digit check keeps the hexadecimal form out of auid, while flags may use it. An empty
    // value passes this check but is refused by parseNumber().
    if (key == "auid" && !auid && value.find_first_not_of("0123456789") == std::string_view::npos) {
      auid = parseNumber(value, UINT32_MAX);
      if (!auid) return std::nullopt;
    } else if (key == "flags" && !flags) {
      flags = parseNumber(value, UINT64_MAX);
      if (!flags) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!auid || !flags) return std::nullopt;
  return Session{static_cast<uint32_t>(*auid), *flags};
}

int fail(int error) {
  errno = error;
  return -1;
}

// Returns 0, or -1 with errno set. `info` is written only after every check has passed, so a
// failure leaves it untouched.
int readSession(pid_t sid, auditinfo_addr_t* info) {
  std::string dirPath = platform::systemPath(kSessionDir);
  platform::UniqueFd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return fail(errno == ENOENT ? ENOSYS : EACCES);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || !writableOnlyByRoot(st)) return fail(EACCES);

  std::string name = std::to_string(sid);
  // Opened relative to the directory just checked, so a path swapped in the meantime has no
  // effect. O_NONBLOCK keeps the open from hanging on a named pipe, which the type check below
  // then refuses.
  platform::UniqueFd file(
      ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return fail(errno == ENOENT ? ENOSYS : EACCES);
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !writableOnlyByRoot(st)) {
    return fail(EACCES);
  }
  if (st.st_size < 0 || static_cast<size_t>(st.st_size) > kMaxFileBytes) return fail(EIO);
  // A file left from before the machine restarted describes a session that is gone; its id may
  // have been given to someone else's session since.
  if (!platform::system::writtenThisBoot(st)) return fail(ENOSYS);

  // One byte more than the limit, so that a file which grew after the size check shows up as 4097
  // bytes used and is refused.
  char buffer[kMaxFileBytes + 1];
  size_t used = 0;
  while (used < sizeof buffer) {
    ssize_t n = ::read(file.get(), buffer + used, sizeof buffer - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(EIO);
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > kMaxFileBytes) return fail(EIO);
  auto session = parseSession(std::string_view(buffer, used));
  if (!session) return fail(EIO);

  // The file supplies only the user and the flags; the remaining fields are zero.
  std::memset(info, 0, sizeof *info);
  info->ai_auid = session->auid;
  info->ai_asid = static_cast<au_asid_t>(sid);
  info->ai_flags = session->flags;
  return 0;
}

}  // namespace

namespace platform::system {

// The list is sorted by session id, and empty when the directory cannot be opened. Sessions whose
// file fails a check are left out without an error.
std::vector<GraphicalSession> graphicalSessions() {
  std::vector<GraphicalSession> sessions;
  std::string dirPath = platform::systemPath(kSessionDir);
  DIR* dir = ::opendir(dirPath.c_str());
  if (dir == nullptr) return sessions;
  std::vector<pid_t> ids;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    auto id = parseNumber(name, INT32_MAX);
    // The name must be the plain decimal form that readSession() builds from the id. "007" and
    // "0x10" parse as numbers but would lead to another file name, so they are skipped, as is 0.
    if (!name.empty() && name[0] != '0' && id && std::to_string(*id) == name) {
      ids.push_back(static_cast<pid_t>(*id));
    }
  }
  ::closedir(dir);
  std::sort(ids.begin(), ids.end());
  // Signal 0 delivers nothing and only asks whether the process exists; EPERM means that it does
  // but belongs to another user.
  for (pid_t sid : ids) {
    auditinfo_addr_t info{};
    // The login window removes a session's file before the leader's id can be used again, so a
    // running process of that id is the leader.
    if (readSession(sid, &info) == 0 && (info.ai_flags & AU_SESSION_FLAG_HAS_GRAPHIC_ACCESS) &&
        (::kill(sid, 0) == 0 || errno == EPERM)) {
      sessions.push_back(GraphicalSession{sid, info.ai_auid});
    }
  }
  return sessions;
}

}  // namespace platform::system

extern "C" int getaudit_addr(auditinfo_addr_t* info, int length) {
  if (info == nullptr) return fail(EFAULT);
  // A caller built with a different layout of the structure is turned away before anything is
  // written to its memory.
  if (length != static_cast<int>(sizeof(auditinfo_addr_t))) return fail(EINVAL);
  pid_t sid = ::getsid(0);
  if (sid < 0) return fail(ENOSYS);
  // Building the path strings can throw, and an exception must not reach callers through a C
  // interface, so it becomes an errno value.
  try {
    return readSession(sid, info);
  } catch (const std::bad_alloc&) {
    return fail(ENOMEM);
  } catch (...) {
    return fail(EIO);
  }
}
