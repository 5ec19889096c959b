#pragma once

// A person's graphical session on this system: a POSIX session whose leader is the session
// program (run as root, so nothing of the person can end it or write its files), described by
// an audit-session file with the graphical flag and, once its agents run, a desktop marker. The
// session lasts while any of its processes lives; then its files go.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/directory/directory_node.h"
#include "platform/loginwindow/agent_supervisor.h"

namespace platform::loginwindow {

// The audit-session file of session `sid`: "auid=<uid>\nflags=0x10\n", root-owned, 0644.
bool writeAuditSession(pid_t sid, uint32_t uid);
// The desktop marker of `uid`: "sid=<sid>\n", root-owned, 0644.
bool writeDesktopMarker(uint32_t uid, pid_t sid);
// The login window's window-server file: "pid=<pid>\n", root-owned, 0644.
bool writeWindowServerSession(pid_t loginWindow);
// Removes it when it still names `loginWindow`.
void removeWindowServerSession(pid_t loginWindow);
// Removes the session's audit file, and the marker of `uid` when it names this session.
void removeSessionFiles(pid_t sid, uint32_t uid);
// Removes, each with an error line, the audit files and desktop markers that no running session
// owns: written before this boot, or naming a session leader that is gone. Returns how many.
size_t sweepStaleSessionFiles();

// The person `name` as agents run: uid, gid, the admin group when a member, home (under the
// system root) and shell.
std::optional<AgentIdentity> personIdentity(const directory::DirectoryNode& directory,
                                            std::string_view name);

// Supervises the agents until none runs or waits for a restart and every process this one has
// adopted (it is the reaper of its descendants) is gone. SIGTERM, SIGINT and SIGHUP end the
// agents. Signals SIGCHLD, SIGTERM, SIGINT and SIGHUP must be blocked in the caller.
void superviseUntilDone(AgentSupervisor& supervisor, Clock& clock);

}  // namespace platform::loginwindow
