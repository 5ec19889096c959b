/*
 * Reads a directory of agent entries, one file per agent, into a list sorted by file name.
 * readAgentTable() opens the directory once, checks owner and mode through that descriptor and
 * opens the entries relative to it, so all of them come from the directory that was checked. An
 * entry passes the checks of its name, its file, its text and its program in turn; the first that
 * refuses leaves the reason in error, and that entry alone is logged and skipped. A missing or
 * refused directory gives an empty list.
 */
#include "platform/loginwindow/agent_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/paths.h"
#include "platform/log/log.h"

namespace platform::loginwindow {
namespace {

const log::Logger& logger() {
  static const log::Logger instance("loginwindow");
  return instance;
}

constexpr size_t kMaxEntryBytes = 16 * 1024;
constexpr size_t kMaxArguments = 64;

// The mask holds the write bits of group and others: mode 0644 passes, 0664 does not.
bool rootOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

// A slash is not among the characters allowed, so a valid label names an entry directly in the
// table's directory.
bool validLabel(std::string_view label) {
  return !label.empty() && label.size() <= 200 && label[0] != '.' &&
         label.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
             "0123456789._-") == std::string_view::npos;
}

// Reads one entry through the table's directory, never following a link.
std::optional<std::string> readEntry(int dirFd, const std::string& name, std::string* error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG check then refuses.
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot be opened (or is a link)";
    return std::nullopt;
  }
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && rootOnly(st) &&
            static_cast<size_t>(st.st_size) <= kMaxEntryBytes;
  if (ok) {
    // One byte more than allowed, so that a file that grew after fstat is noticed: 16384 bytes
    // pass, 16385 do not.
    text.resize(kMaxEntryBytes + 1);
    size_t used = 0;
    while (used < text.size()) {
      ssize_t n = ::read(fd, text.data() + used, text.size() - used);
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      used += static_cast<size_t>(n);
    }
    ok = ok && used <= kMaxEntryBytes;
    text.resize(used);
  }
  ::close(fd);
  if (!ok) {
    *error = "is not a root-owned file that only root can write";
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::optional<AgentSpec> parseAgentEntry(std::string label, std::string_view text,
                                         std::string* error) {
  AgentSpec spec;
  spec.label = std::move(label);
  bool haveProgram = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its newline; then the rest of the text is consumed and the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line[0] == '#') continue;
    if (line.find('\0') != std::string_view::npos) {
      *error = "holds a NUL";
      return std::nullopt;
    }
    // The first sign splits the line, so a value may hold more of them: argument=--mode=x gives
    // --mode=x.
    size_t eq = line.find('=');
    std::string_view key = line.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : line.substr(eq + 1);
    if (eq == std::string_view::npos) {
      *error = "has a line without \"=\"";
      return std::nullopt;
    }
    if (key == "program" && !haveProgram) {
      // Refuses /opt/../bin/x and /opt/.. but not /opt/..x, where the dots are part of a name.
      if (value.empty() || value[0] != '/' || value.find("/../") != std::string_view::npos ||
          value.ends_with("/..")) {
        *error = "names no absolute program";
        return std::nullopt;
      }
      spec.program = systemPath(value);
      // A second program line, like a 65th argument, now falls through to the last branch and
      // refuses the entry.
      haveProgram = true;
    } else if (key == "argument" && spec.arguments.size() < kMaxArguments) {
      spec.arguments.emplace_back(value);
    } else {
      *error = "has an unknown, repeated or extra key \"" + std::string(key) + "\"";
      return std::nullopt;
    }
  }
  if (!haveProgram) {
    *error = "names no program";
    return std::nullopt;
  }
  return spec;
}

bool trustedProgram(const std::string& path, std::string* error) {
  struct stat st {};
  // lstat does not follow a link in the last part of the path, so a program that is a link is
  // refused as no regular file.
  if (::lstat(path.c_str(), &st) != 0) {
    *error = "is missing";
    return false;
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    *error = "is not an executable file";
    return false;
  }
  if (!rootOnly(st)) {
    *error = "is not root-owned or is writable by others";
    return false;
  }
  // Whoever can write a directory on the way could put another program in its place.
  std::string dir = path;
  // Goes up one directory at a time: for /usr/bin/x it checks /usr/bin, /usr and /, and the root
  // ends the loop.
  while (true) {
    size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *error = "lies in a directory that cannot be checked";
      return false;
    }
    // A sticky directory writable by all (such as /tmp) still keeps others' entries in place.
    bool sticky = (st.st_mode & S_ISVTX) != 0;
    if (st.st_uid != 0 || (!sticky && (st.st_mode & 022) != 0)) {
      *error = "lies in " + dir + ", which others can write";
      return false;
    }
    if (dir == "/") return true;
  }
}

std::vector<AgentSpec> readAgentTable(std::string_view tableDir) {
  std::vector<AgentSpec> agents;
  std::string path = systemPath(tableDir);
  int dirFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    // A table that does not exist is an ordinary case and is not logged.
    if (errno != ENOENT) logger().error("agent table %{public}s cannot be read", {path});
    return agents;
  }
  struct stat st {};
  if (::fstat(dirFd, &st) != 0 || !rootOnly(st)) {
    logger().error("agent table %{public}s is not root-owned or is writable by others", {path});
    ::close(dirFd);
    return agents;
  }
  std::vector<std::string> names;
  // fdopendir takes over the descriptor it gets and closedir closes it; the copy leaves dirFd open
  // for readEntry().
  int listFd = ::dup(dirFd);
  DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (dir == nullptr && listFd >= 0) ::close(listFd);
  while (dir != nullptr) {
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  if (dir != nullptr) ::closedir(dir);
  // readdir gives no fixed order; sorting makes the order of the agents the same each time.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string error;
    std::optional<AgentSpec> spec;
    if (!validLabel(name)) {
      error = "has a name that is not a label";
    } else if (auto text = readEntry(dirFd, name, &error)) {
      spec = parseAgentEntry(name, *text, &error);
      if (spec && !trustedProgram(spec->program, &error)) {
        // Joins both parts into one sentence for the log line below, such as "it names /x, which
        // is missing".
        error = "names " + spec->program + ", which " + error;
        spec.reset();
      }
    }
    if (!spec) {
      logger().error("agent %{public}s skipped: it %{public}s", {name, error});
      continue;
    }
    agents.push_back(std::move(*spec));
  }
  ::close(dirFd);
  return agents;
}

}  // namespace platform::loginwindow
