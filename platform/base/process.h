#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// When process `pid` started, in clock ticks since boot (field 22 of its stat file), read from
// its leader thread's own stat (cheap however many threads it runs); none when it cannot be read.
// Compared with the time a connection was made, it tells a process that took over a freed pid.
std::optional<uint64_t> processStartTicks(pid_t pid);

// Field 22 of a /proc stat line; none when the line is malformed.
std::optional<uint64_t> startTicksOfStat(std::string_view stat);

// Clock ticks per second of the start times above.
uint64_t ticksPerSecond();

}  // namespace platform
