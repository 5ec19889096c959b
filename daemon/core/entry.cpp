/*
 * Turns the command line into one of three actions: print the usage, run a command through
 * RootCLI, or start the daemon. zuzudazMain stores the arguments, parseInvocation classifies them
 * without side effects, and the exit status comes from the chosen branch. claimInstance guards the
 * run directory with a lock that lasts as long as the PidFile it returns, so the caller has to
 * keep that object.
 */
#include "daemon/core/entry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "daemon/core/store.h"
#include "platform/base/files.h"
#include "platform/base/paths.h"
#include "platform/base/unix_socket.h"

namespace zuzudaz {

std::vector<std::string> cliArgs;

Dict configurePairs(const std::vector<std::string>& args) {
  Dict pairs;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& element = args[i];
    if (element.find('=') == std::string::npos) continue;
    // For "=mode=x" the key starts at 1 and the next equals sign is at 5, giving "mode" and "x".
    // For "k==v" the key ends at 1 and the value is "=v".
    size_t start = element.find_first_not_of('=');
    if (start == std::string::npos) continue;  // only equals signs: no key at all
    size_t equals = element.find('=', start);
    if (equals == std::string::npos) {
      pairs[element.substr(start)] = "";  // "=key": the key with nothing after it
    } else {
      pairs[element.substr(start, equals - start)] = element.substr(equals + 1);
    }
  }
  return pairs;
}

Invocation parseInvocation(const std::vector<std::string>& args) {
  // With an empty vector, begin() + 1 would lie past the end, so the search range is made empty
  // instead.
  auto begin = args.size() > 1 ? args.begin() + 1 : args.end();
  auto has = [&](const char* word) { return std::find(begin, args.end(), word) != args.end(); };
  if (has("--status")) return {Invocation::Kind::Command, "status", {}};
  auto check = std::find(begin, args.end(), "--check-offline");
  if (check != args.end()) {
    // The distance counts the flag itself, so 3 means exactly two arguments after it; this also
    // makes the two reads below valid.
    if (args.end() - check != 3) return {Invocation::Kind::Usage, "", {}};
    return {Invocation::Kind::Command,
            "checkOffline",
            {{"user", *(check + 1)}, {"code", *(check + 2)}}};
  }
  if (has("--configure")) return {Invocation::Kind::Command, "configure", configurePairs(args)};
  return {};
}

std::optional<platform::PidFile> claimInstance(const std::string& runDir) {
  std::string why;
  std::optional<platform::PidFile> held;
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as existing and nothing is created
  // through it.
  if (::lstat(runDir.c_str(), &st) != 0 && errno == ENOENT) {
    platform::ensureDirectory(runDir, 0755, std::nullopt, std::nullopt, &why);
  }
  // Checked even when the directory was just created, and before the lock file is put in it.
  if (auto untrusted = platform::unix_socket::untrustedDirectory(runDir)) {
    why = *untrusted;
  } else {
    held = platform::PidFile::acquire(runDir + "/" + std::string(platform::kDaemonLockName), &why);
  }
  if (!held) dlog().error("the daemon does not start: %{public}s", {why});
  return held;
}

bool startDaemon(StartupSteps& steps) {
  dlog().info("Ziruvod Identity daemon starting");
  // Comes before the store is loaded, so a second daemon leaves the running one's state alone.
  if (!steps.claimInstance()) return false;
  steps.loadStore();
  steps.removeLegacy();
  steps.apply(steps.readConfig());
  steps.startAssets();
  steps.startAudit();
  // Started after the configuration is applied, so no request is served before that.
  steps.startXPC();
  steps.park();
  return true;
}

int zuzudazMain(int argc, char** argv, StartupSteps& steps) {
  cliArgs.assign(argv, argv + argc);
  Invocation invocation = parseInvocation(cliArgs);
  switch (invocation.kind) {
    case Invocation::Kind::Usage:
      fputs("usage: --check-offline <local user> <code>\n", stdout);
      return 1;
    case Invocation::Kind::Command:
      return RootCLI::run(invocation.command, invocation.arguments);
    case Invocation::Kind::Daemon:
      return startDaemon(steps) ? 0 : 1;
  }
  return 0;
}

}  // namespace zuzudaz
