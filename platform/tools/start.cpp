/*
 * Launches a tool of the current table and returns while it may still be running. Lookup, file
 * check and process setup are those of run(), but the child gets null devices instead of pipes and
 * its exit status is dropped, so true means started, not succeeded.
 */
#include "platform/tools/start.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/tools/run.h"

namespace platform::tools {
namespace {

// Returns false so a caller can report and leave in one statement; a null `error` drops the
// reason.
bool fail(std::string* error, std::string why) {
  if (error != nullptr) *error = std::move(why);
  return false;
}

}  // namespace

bool start(const std::vector<std::string>& argv, std::string* error) {
  if (argv.empty()) return fail(error, "no tool named");
  auto executable = currentTable().resolve(argv[0]);
  if (!executable) return fail(error, argv[0] + " is not a known tool");
  if (unsafeExecutable(*executable)) {
    return fail(error, *executable + " is missing or not safe to run");
  }
  ProcessSpec spec = toolProcess(*executable, argv);
  spec.descriptors = {{STDIN_FILENO, ChildDescriptor::kNullDevice},
                      {STDOUT_FILENO, ChildDescriptor::kNullDevice},
                      {STDERR_FILENO, ChildDescriptor::kNullDevice}};
  SpawnResult started = spawnProcess(spec);
  if (!started.started()) {
    return fail(error,
                std::string("cannot start ") + *executable + ": " + std::strerror(started.error));
  }
  // The reaper waits for this one child only, so nobody else's status is taken.
  std::thread([pid = started.pid] {
    // Retried only when a signal interrupts the wait.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace platform::tools
