#pragma once

// Unix stream sockets as every service of the product sets them up: trusted root-owned
// directories, addresses that must fit, connecting, and listening at a path with a mode.

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

#include <optional>
#include <string>

#include "platform/base/fd.h"

namespace platform::unix_socket {

// True when only root can change what these attributes describe: root-owned and writable by
// neither group nor others.
bool writableOnlyByRoot(const struct stat& st);

// Why `dir` cannot be trusted to hold root's sockets (missing, not a directory, not root-owned or
// writable by group or others); none when it can. A link is never followed.
std::optional<std::string> untrustedDirectory(const std::string& dir);

// The address of the socket at `path`; none when the path does not fit (errno ENAMETOOLONG).
std::optional<sockaddr_un> addressOf(const std::string& path);

// A new stream socket (close-on-exec) connected to `path`; an interrupted connect is waited out.
// Not ok, with errno set, when it fails.
UniqueFd connectTo(const std::string& path);

// A stream socket (close-on-exec) listening at `path`, whose socket file gets `mode`. A socket
// left at the path by an earlier run is replaced; anything else there is refused. Not ok, with
// the reason in `error`, when it fails (nothing is left at the path then).
UniqueFd listenAt(const std::string& path, mode_t mode, int backlog, std::string* error);

}  // namespace platform::unix_socket
