#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/app_config.h"
#include "daemon/core/root_cli.h"
#include "platform/base/pid_file.h"

namespace zuzudaz {

// The process's argument vector, program path first; set once at entry.
extern std::vector<std::string> cliArgs;

// What the arguments ask for: a command for the running daemon, the usage text, or the daemon.
struct Invocation {
  enum class Kind { Daemon, Command, Usage } kind = Kind::Daemon;
  std::string command;
  Dict arguments;
};

// Decides by the first rule that matches: "--status" anywhere, then "--check-offline" with
// exactly two arguments after its first occurrence, then "--configure" anywhere; otherwise the
// daemon starts.
Invocation parseInvocation(const std::vector<std::string>& args);

// The key=value pairs among all arguments after the program path (elements without "=" are
// skipped; leading "=" are passed over; the value keeps further "="; a later key wins).
Dict configurePairs(const std::vector<std::string>& args);

// The steps of daemon start-up, in order; each handles and logs its own failures. The first
// decides whether this daemon runs at all: false when another one already does.
class StartupSteps {
 public:
  virtual ~StartupSteps() = default;
  virtual bool claimInstance() = 0;
  virtual void loadStore() = 0;
  virtual void removeLegacy() = 0;
  virtual std::optional<AppConfig> readConfig() = 0;
  virtual void apply(const std::optional<AppConfig>& config) = 0;
  virtual void startAssets() = 0;
  virtual void startAudit() = 0;
  virtual void startXPC() = 0;
  virtual void park() = 0;
};
// False, with nothing else done, when the instance could not be claimed.
bool startDaemon(StartupSteps& steps);

// Makes this the one daemon of the run directory (created when missing; it must be root's and
// not writable by others): locks kDaemonLockName in it, before any socket is touched. Logs one
// error line and returns nothing when another daemon holds it or the directory is unfit.
std::optional<platform::PidFile> claimInstance(const std::string& runDir);

// The program entry: runs a command-line mode and returns its status, or starts the daemon.
int zuzudazMain(int argc, char** argv, StartupSteps& steps);

}  // namespace zuzudaz
