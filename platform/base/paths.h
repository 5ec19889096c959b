#pragma once

#include <string>
#include <string_view>

namespace platform {

// The directory every absolute system path of the product resolves under: ZIRUVOD_ROOT, or "/".
// Read with secure_getenv, so a set-uid caller never takes it from the user.
std::string systemRoot();

// Where the service sockets live: ZIRUVOD_RUN_DIR, or <root>/var/run/ziruvod.
std::string runDir();

// The file in the run directory that the daemon holds locked for as long as it runs: the lock's
// holder is the one process that serves the run directory's sockets.
inline constexpr std::string_view kDaemonLockName = "zuzudaz.pid";
// <run directory>/kDaemonLockName.
std::string daemonLockPath();

// Maps an absolute system path such as "/Library/Application Support/Ziruvod" under the system
// root.
std::string systemPath(std::string_view absolutePath);

}  // namespace platform
