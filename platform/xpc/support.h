#pragma once

// What the connection, listener and loop code share: their log, the clock of start times, the
// names of services, a socket's peer and the errors connections deliver. Not for callers.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/log.h"
#include "platform/xpc/xpc.h"

namespace platform::xpc {

const log::Logger& xpcLogger();
// Now on CLOCK_BOOTTIME, the clock of process start times.
std::chrono::nanoseconds bootTimeNow();
// A name usable as one file name in the run directory.
bool validServiceName(std::string_view name);
std::optional<PeerCredentials> socketPeer(int fd);
bool enablePassCred(int fd);

namespace detail {

// The description an error of `kind` carries when nothing more precise is known.
const char* describe(ErrorKind kind);
Error makeError(ErrorKind kind, std::string description);

}  // namespace detail
}  // namespace platform::xpc
