#include "tests/day/day_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <istream>
#include <sstream>

#include "platform/base/files.h"
#include "platform/log/log.h"

namespace day {
namespace {

// With `escaped`, each line is shown as the logger writes text from outside: no control
// character of it reaches the terminal.
std::string lastLines(std::istream& in, size_t lines, bool escaped = false) {
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    last.push_back(line);
    if (last.size() > lines) last.pop_front();
  }
  std::string text;
  for (const auto& line : last) {
    text += (escaped ? platform::log::escapeControls(line) : line) + "\n";
  }
  return text;
}

// The most of a user's log the report reads: its end.
constexpr off_t kUserLogReadLimit = 1 << 20;

}  // namespace

DayLogs::DayLogs(const std::string& root, uid_t agentUid)
    : folder(root + "/var/log/day"),
      daemon(folder + "/daemon.log"),
      system(folder + "/system.log"),
      agentFolder(root + "/var/log/day-agent"),
      agentHost(agentFolder + "/" + std::to_string(agentUid) + ".log"),
      agentUid(agentUid) {}

bool DayLogs::make(std::string* error) const {
  auto own = platform::makeFreshDirectory(folder, 0700, std::nullopt, std::nullopt, error);
  if (!own) return false;
  // The agent account's own: nobody else can put anything where its host's log goes.
  if (!platform::makeFreshDirectory(agentFolder, 0700, agentUid, agentUid, error)) return false;
  for (const std::string& log : {daemon, system}) {
    const std::string name = log.substr(folder.size() + 1);
    if (!own->openOwnFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600, 0, error).ok()) return false;
  }
  return true;
}

platform::UniqueFd DayLogs::openSystem(std::string* error) const {
  return platform::openOwnFile(system, O_WRONLY | O_APPEND, 0, 0, error);
}

std::string tail(const std::string& file, size_t lines) {
  // Root's own logs, in root's folder: still never read through a link or from a FIFO.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return {};
  std::string error;
  platform::UniqueFd fd = platform::openOwnFile(file, O_RDONLY, 0, 0, &error);
  if (!fd.ok()) return "(not shown: " + error + ")\n";
  std::istringstream in(platform::readRegularFile(fd.get()).value_or(""));
  return lastLines(in, lines);
}

std::string tailOfUserLog(const std::string& file, uid_t owner, size_t lines) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return errno == ENOENT ? std::string()
                           : "(not shown: " + std::string(std::strerror(errno)) + ")\n";
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner || st.st_nlink != 1) {
    ::close(fd);
    return "(not shown: not a file of uid " + std::to_string(owner) + "'s own)\n";
  }
  const off_t from = st.st_size > kUserLogReadLimit ? st.st_size - kUserLogReadLimit : 0;
  std::string text(static_cast<size_t>(st.st_size - from), '\0');
  const ssize_t got = ::pread(fd, text.data(), text.size(), from);
  ::close(fd);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  // The account writes what it likes into its own file, and root's terminal shows it.
  std::istringstream in(text);
  return lastLines(in, lines, /*escaped=*/true);
}

std::string failureLogs(const DayLogs& logs) {
  return "\n--- the daemon's log, last lines ---\n" + tail(logs.daemon, 40) +
         "\n--- authd, agent hosts, login window, last lines ---\n" + tail(logs.system, 60) +
         "\n--- the login window's agent host (as _securityagent), last lines ---\n" +
         tailOfUserLog(logs.agentHost, logs.agentUid, 40);
}

}  // namespace day
