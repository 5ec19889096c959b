#pragma once

// Starting a program. Everything the child needs is made before the fork; between fork and exec
// the child makes only async-signal-safe calls, since its parent may have other threads.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The descriptor a child finds at `child`: this process's `parent`, or /dev/null when `parent` is
// kNullDevice (read-only at 0, write-only elsewhere).
struct ChildDescriptor {
  static constexpr int kNullDevice = -2;
  int child;
  int parent;
};

struct ChildCredentials {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

struct ProcessSpec {
  std::string program;                 // the file executed
  std::vector<std::string> arguments;  // argv, its [0] included
  // None: this process's own environment.
  std::optional<std::vector<std::string>> environment;
  // The child holds these and no other descriptor above the standard three, whatever this
  // process left without close-on-exec. A standard one not named here is inherited as it is while
  // the child stays this process's user; a child that becomes another user finds the null device
  // there instead, so nothing of this process's reaches another user without being named.
  std::vector<ChildDescriptor> descriptors;
  // Groups, group and user are changed before the working directory is entered.
  std::optional<ChildCredentials> credentials;
  bool newSession = false;
  // The first of these the child can enter is its working directory; when none can be entered
  // the start fails. Empty: this process's own.
  std::vector<std::string> directories;
  // Set back to their default action. The child's signal mask is always empty.
  std::vector<int> defaultSignals;
};

// Every signal, for ProcessSpec::defaultSignals.
std::vector<int> allSignals();

struct SpawnResult {
  pid_t pid = -1;
  int error = 0;  // the errno of a start that failed
  bool started() const { return pid > 0; }
};

// Starts `spec`. A failure anywhere up to and including the exec gives its errno, and a child
// that failed has been reaped already.
SpawnResult spawnProcess(const ProcessSpec& spec);

}  // namespace platform
