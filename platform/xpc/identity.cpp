/*
 * Decides which installed program is behind a process id. The resolver stats the executable
 * through /proc, checks that the process is no younger than its connection, loads the identity
 * table if it changed, and looks for an entry whose path leads to the same device and inode. A
 * failed step ends in a refused or unreadable outcome with a reason. The parsed entries and a
 * cache of earlier matches are shared by all callers under one mutex. runsAdmittedProgram later
 * repeats just the comparison of the executable.
 */
#include "platform/xpc/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/base/fd.h"
#include "platform/base/json.h"
#include "platform/base/paths.h"
#include "platform/base/process.h"
#include "platform/base/unix_socket.h"

namespace platform::xpc {
namespace {

constexpr std::string_view kTablePath = "/etc/ziruvod/code-identities.json";
constexpr size_t kMaxTableBytes = 1u << 20;

IdentityCheck refused(std::string reason) {
  return {IdentityCheck::Outcome::Refused, {}, std::move(reason)};
}

IdentityCheck unreadable(std::string reason) {
  return {IdentityCheck::Outcome::Unreadable, {}, std::move(reason)};
}

// Stands for one state of a file: replacing it normally changes the inode, rewriting it the size
// or modification time. Equal keys are taken to mean that nothing changed.
struct FileKey {
  dev_t dev;
  ino_t ino;
  off_t size;
  int64_t mtimeSec;
  int64_t mtimeNsec;
  auto tie() const { return std::tie(dev, ino, size, mtimeSec, mtimeNsec); }
  bool operator<(const FileKey& o) const { return tie() < o.tie(); }
  bool operator==(const FileKey& o) const { return tie() == o.tie(); }
};

FileKey keyOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec),
          static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

class ProcIdentityResolver final : public IdentityResolver {
 public:
  IdentityCheck resolve(const PeerCredentials& peer,
                        std::chrono::nanoseconds connectedAt) override {
    if (peer.pid <= 0) return refused("the peer has no visible process");
    const std::string proc = "/proc/" + std::to_string(peer.pid);
    // The program first, the start time after: a pid freed and taken by another process before
    // either read shows up as a process that started after the connection was made.
    struct stat exeStat {};
    // stat follows the /proc link to the file actually being run, even if another file has since
    // been installed at its path.
    if (::stat((proc + "/exe").c_str(), &exeStat) != 0) {
      if (errno == EACCES || errno == EPERM) return unreadable("the peer's executable is hidden");
      return refused("the peer has no executable");
    }
    if (!S_ISREG(exeStat.st_mode)) return refused("the peer's executable is not a regular file");
    if (!unix_socket::writableOnlyByRoot(exeStat)) {
      return refused("the peer's executable is not root-owned or is writable by others");
    }
    auto started = processStartTicks(peer.pid);
    if (!started) return refused("the peer's start time is unreadable");
    const uint64_t nsPerTick = 1'000'000'000ull / ticksPerSecond();
    // Both times count from boot, and the division rounds the connection down to its tick. At 100
    // ticks a second a tick is 10,000,000 ns, so a connection at 12.345 s falls in tick 1234: a
    // start in tick 1234 passes, one in 1235 is refused.
    if (*started > static_cast<uint64_t>(connectedAt.count()) / nsPerTick) {
      return refused("the peer's pid was reused after it connected");
    }

    const std::string tablePath = systemPath(kTablePath);
    struct stat tableStat {};
    // lstat does not follow a symbolic link in the table's place, so a link fails the regular-file
    // check below.
    if (::lstat(tablePath.c_str(), &tableStat) != 0) {
      return unreadable("the code-identity table is not readable");
    }
    if (!S_ISREG(tableStat.st_mode) || !unix_socket::writableOnlyByRoot(tableStat)) {
      return refused("the code-identity table is not a root-owned file closed to others");
    }

    std::lock_guard<std::mutex> guard(mutex_);
    // The table is parsed again only when its path or key differs from the last load; otherwise
    // the entries in memory serve.
    if (!loaded_ || tablePath != tablePath_ || !(keyOf(tableStat) == tableKey_)) {
      // O_NOFOLLOW refuses a link put there since the check, and O_NONBLOCK keeps the open from
      // hanging on a FIFO.
      UniqueFd table(::open(tablePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      struct stat opened {};
      // What was opened must be what was checked.
      if (!table.ok() || ::fstat(table.get(), &opened) != 0 ||
          !(keyOf(opened) == keyOf(tableStat)) || !unix_socket::writableOnlyByRoot(opened)) {
        return refused("the code-identity table changed while it was read");
      }
      load(table.get(), tablePath, tableStat);
    }
    const FileKey exeKey = keyOf(exeStat);
    auto cached = byExecutable_.find(exeKey);
    // A cached index is only a hint: the entry's path is looked up again, as another file may have
    // been installed there since. If it no longer matches, the whole table is searched.
    if (cached != byExecutable_.end() && listedAs(entries_[cached->second], exeStat)) {
      return identified(entries_[cached->second].identity, exeStat);
    }
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (listedAs(entries_[i], exeStat)) {
        byExecutable_[exeKey] = i;
        return identified(entries_[i].identity, exeStat);
      }
    }
    return refused("the peer's executable is not in the code-identity table");
  }

 private:
  struct Entry {
    std::string path;
    CodeIdentity identity;
  };

  static IdentityCheck identified(const CodeIdentity& identity, const struct stat& exeStat) {
    return {IdentityCheck::Outcome::Identified, identity, {}, {{exeStat.st_dev, exeStat.st_ino}}};
  }

  // True when the installed path still names the very file the peer runs.
  static bool listedAs(const Entry& entry, const struct stat& exeStat) {
    struct stat st {};
    return ::stat(entry.path.c_str(), &st) == 0 && st.st_dev == exeStat.st_dev &&
           st.st_ino == exeStat.st_ino;
  }

  // Called with mutex_ held. A table that does not parse lists nobody.
  void load(int fd, const std::string& path, const struct stat& st) {
    // Recorded before parsing, so a table that does not parse is remembered too and not read again
    // until the file changes.
    loaded_ = true;
    tablePath_ = path;
    tableKey_ = keyOf(st);
    entries_.clear();
    // The cache holds positions in entries_, so it has to go whenever they do.
    byExecutable_.clear();
    std::string text;
    char buffer[8192];
    // Stops at most one buffer past the limit. A table of exactly 1 MiB is still parsed; a larger
    // one lists nobody.
    while (text.size() <= kMaxTableBytes) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    if (text.size() > kMaxTableBytes) return;
    auto object = json::parseObject(text);
    if (!object) return;
    for (const auto& [installed, value] : object->items()) {
      // An unusable entry is skipped by itself, and the others still count.
      if (installed.empty() || installed.front() != '/' || !value.is_object()) continue;
      auto identifier = json::getString(value, "identifier");
      auto team = json::getString(value, "teamOU");
      auto anchor = json::getString(value, "anchor");
      if (!identifier || identifier->empty() || !anchor ||
          (*anchor != "apple" && *anchor != "developer")) {
        continue;
      }
      entries_.push_back({installed, {*identifier, team.value_or(""), *anchor}});
    }
  }

  std::mutex mutex_;
  bool loaded_ = false;
  std::string tablePath_;
  FileKey tableKey_{};
  std::vector<Entry> entries_;
  std::map<FileKey, size_t> byExecutable_;
};

}  // namespace

bool runsAdmittedProgram(const PeerCredentials& peer, const IdentityCheck& admitted) {
  if (!admitted.executable) return true;
  struct stat st {};
  if (peer.pid <= 0 || ::stat(("/proc/" + std::to_string(peer.pid) + "/exe").c_str(), &st) != 0) {
    return false;
  }
  return st.st_dev == admitted.executable->first && st.st_ino == admitted.executable->second;
}

std::shared_ptr<IdentityResolver> systemIdentityResolver() {
  // Built once, on first use, even when threads race for it, so that all callers share one table
  // and one cache.
  static const auto instance = std::make_shared<ProcIdentityResolver>();
  return instance;
}

}  // namespace platform::xpc
