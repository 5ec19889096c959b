#pragma once

// What the end-to-end tests, the benchmarks and the demonstration client share when they work
// with the real daemon process: starting and stopping it, one request to one of its services, the
// code-identity table that admits programs to the services, and the six-digit offline code.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/json.h"

namespace testing_support {

using Dict = std::map<std::string, std::string>;

// One entry of the code-identity table "<root>/etc/ziruvod/code-identities.json".
struct ProgramIdentity {
  std::string path;
  std::string identifier;
  std::string teamOU;
  std::string anchor;  // "apple" or "developer"
};
// The table's text listing `programs`.
std::string identityTable(const std::vector<ProgramIdentity>& programs);
// The daemon itself at `path`, as its clients pin it.
ProgramIdentity daemonIdentity(const std::string& path);
// The path of this very executable.
std::string selfPath();

// The daemon as launchd would run it, in the current system root (ZIRUVOD_ROOT / ZIRUVOD_RUN_DIR
// of this process), its log on standard error written to `logPath`. Stopped (SIGTERM, then
// reaped) when the object goes.
class DaemonProcess {
 public:
  DaemonProcess(const std::string& daemonPath, const std::string& logPath,
                std::vector<std::string> extraEnv = {});
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const;
  void stop();
  // The daemon has no ready signal of its own: its command-line socket appears in `runDir` once
  // its services are open. Waits a bounded real time for that; false when it ended instead.
  bool awaitServices(const std::string& runDir) const;

 private:
  pid_t pid_ = -1;
};

// Audit events as "TYPE reason": those still in the daemon's queue file `queueFile` and those the
// identity service already received (`types` and `entries` as the service's stand-in keeps them).
std::vector<std::string> auditEvents(const std::string& queueFile,
                                     const platform::json::Json& types,
                                     const std::vector<platform::json::Json>& entries);

// The six-digit code of a time step, written from the one-time password standard itself so that
// the daemon's own implementation is not what checks it.
std::string oneTimeCode(const std::string& key, int64_t step);
// The current 30-second step of the real clock.
int64_t currentStep();

}  // namespace testing_support
