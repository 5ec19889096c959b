#pragma once

// A test's own waits end inside the time its runner gives it, so that a slow run fails naming
// what it waited for instead of being ended without a word. The build gives each test its limit
// in ZIRUVOD_TEST_TIME_LIMIT (seconds); each test runs in a process of its own, so the limit
// counts from the process's start. Without that variable (a program run by hand) nothing is cut.

#include <chrono>
#include <optional>

namespace testing_support {

// The moment a wait of `limit` that starts now must end: now + `limit`, or earlier when the
// running test's time would otherwise run out first (a fifth of it stays for stopping what the
// test started).
std::chrono::steady_clock::time_point waitDeadline(std::chrono::steady_clock::duration limit);

// What is left of a wait of `limit` that starts now, as waitDeadline cuts it.
std::chrono::milliseconds waitLimit(std::chrono::milliseconds limit);

// The time the running test has for its waits, from its process's start; nullopt without a limit.
std::optional<std::chrono::steady_clock::duration> timeForWaits(const char* limitSeconds);

}  // namespace testing_support
