#pragma once

// Where the day's processes write their log lines, and the part of a failure report that shows
// the last of them.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace day {

// The logs under the day's system root `root`.
struct DayLogs {
  explicit DayLogs(const std::string& root);
  std::string folder;  // root's only
  std::string daemon;  // the daemon's standard output and error
  // Standard error of authd, the agent hosts it starts as root, the login window and the session
  // programs, and this program's own Qt messages.
  std::string system;
};

// The last `lines` lines of `file`; empty when there is none.
std::string tail(const std::string& file, size_t lines);

// The logs' part of a failure report: the last lines of each under a heading of its own.
std::string failureLogs(const DayLogs& logs);

}  // namespace day
