#pragma once

// What the login window publishes about the graphical sessions, read by the programs that need
// to know: whether a person's desktop is up, and whether the login window's own window-server
// session exists. The files are written by the login window (root) only; a file that is not
// root-owned, that others could write, that is a link, or that was written before this boot is
// never believed.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::system {

// <root>/var/run/ziruvod-audit/<session id>: the audit session of a graphical login (read by
// getaudit_addr, see audit_session.h).
inline constexpr std::string_view kAuditSessionDir = "/var/run/ziruvod-audit";
// <root>/var/run/ziruvod-desktop/<uid>: "sid=<session id>\n" once the person's desktop is up.
inline constexpr std::string_view kDesktopMarkerDir = "/var/run/ziruvod-desktop";
// <root>/var/run/ziruvod-window-server: "pid=<login window pid>\n" while the login window runs.
inline constexpr std::string_view kWindowServerFile = "/var/run/ziruvod-window-server";

// When the machine last started (seconds since the epoch); none when it cannot be read.
std::optional<int64_t> bootTime();

// The file was changed since this boot: a file that survived a restart of the machine describes
// sessions that no longer exist, and their ids may belong to someone else now.
bool writtenThisBoot(const struct stat& st);

// Process `pid` exists and started no later than `when` (seconds since the epoch): a process that
// took over the id of one that ended later than the file was written is not the one it names.
bool processStartedBy(pid_t pid, int64_t when);

// Reads a root-written "key=<decimal>" file (one line) that is trusted as described above. None
// when the file is missing, untrusted or malformed.
std::optional<int64_t> readRootNumberFile(const std::string& path, std::string_view key,
                                          struct stat* st = nullptr);

// The graphical login sessions that still run: for each trusted audit-session file with the
// graphical flag whose session leader lives, the session id and the person's uid.
struct GraphicalSession {
  pid_t sid = 0;
  uint32_t uid = 0;
  bool operator==(const GraphicalSession&) const = default;
};
std::vector<GraphicalSession> graphicalSessions();

// The desktop of `uid` is up: its marker is trusted and names a session whose leader still runs.
bool desktopLoaded(uint32_t uid);

// The login window's window-server session exists: the window-server file is trusted and names
// the running login window.
bool windowServerSessionPresent();

}  // namespace platform::system
