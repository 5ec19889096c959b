#pragma once

// Where the day's processes write their log lines, and the part of a failure report that shows
// the last of them.

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/base/fd.h"

namespace day {

// The logs under the day's system root `root`; `agentUid` is the agent account's.
struct DayLogs {
  DayLogs(const std::string& root, uid_t agentUid);
  std::string folder;  // root's only
  std::string daemon;  // the daemon's standard output and error
  // Standard error of authd, the agent hosts it starts as root, the login window and the session
  // programs, and this program's own Qt messages.
  std::string system;
  // The agent account's own folder, which authd's hosts are told of (ZIRUVOD_USER_LOG_DIR): the
  // login window's agent host runs as that account with the null device as its standard error
  // and keeps its lines in a file of its own there.
  std::string agentFolder;
  std::string agentHost;
  uid_t agentUid;

  // Makes both folders afresh in <root>/var/log, and the daemon's and the system log in root's,
  // before anything writes there. Whatever already stands at one of their names (a folder or a
  // link another user put there) is refused, and nothing is written through it: false, with
  // `error` naming the path.
  bool make(std::string* error) const;
  // The system log, opened for appending: only root's own file with one name, never through a
  // link. Invalid, with `error` naming it, otherwise.
  platform::UniqueFd openSystem(std::string* error) const;
};

// The last `lines` lines of `file`; empty when there is none.
std::string tail(const std::string& file, size_t lines);

// The same of a log that a process of `owner` wrote into a folder of that account's. The day reads
// it as root: only that account's own regular file with no other name is read, never through a
// link or from a FIFO; what stands in its place is named, not read. Its control characters are
// escaped as the logger escapes them.
std::string tailOfUserLog(const std::string& file, uid_t owner, size_t lines);

// The logs' part of a failure report: the last lines of each under a heading of its own.
std::string failureLogs(const DayLogs& logs);

}  // namespace day
