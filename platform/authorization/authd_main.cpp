// authd: the authorization engine. Runs as root, serves <run dir>/authd until SIGTERM or SIGINT.
//
//   authd [--responder <file>] [--ui-script <file>]
//
// --responder arms scripted answers for the agent host's own prompts (see Responder::load) and
// --ui-script a script of steps the agent hosts take in their windows (see ui_script.h); only
// root can start the engine, so only root can arm them.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/authorization/agent_launcher.h"
#include "platform/authorization/authd_server.h"
#include "platform/authorization/engine.h"
#include "platform/authorization/engine_protocol.h"
#include "platform/authorization/rights_db.h"
#include "platform/base/files.h"
#include "platform/base/paths.h"
#include "platform/directory/directory_node.h"
#include "platform/directory/password_check.h"
#include "platform/log/log.h"
#include "platform/tools/tool_table.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: authd [--responder <file>] [--ui-script <file>]\n");
  return 64;
}

// One engine per run directory: the pid file stays locked while this one lives.
int lockPidFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string responderPath;
  std::string uiScriptPath;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--responder" && i + 1 < argc && responderPath.empty()) {
      responderPath = argv[++i];
    } else if (arg == "--ui-script" && i + 1 < argc && uiScriptPath.empty()) {
      uiScriptPath = argv[++i];
    } else {
      return usage();
    }
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "authd: must run as root\n");
    return 1;
  }
  const platform::log::Logger log("authd");

  // Signals are taken by sigwait below; every thread inherits the mask.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::string runDir = platform::runDir();
  std::string error;
  if (!platform::ensureDirectory(runDir, 0755, 0, 0, &error)) {
    log.error("cannot prepare the run directory: %{public}s", {error});
    return 1;
  }
  int pidFd = lockPidFile(runDir + "/authd.pid");
  if (pidFd < 0) {
    log.error("another authd serves %{public}s", {runDir});
    return 1;
  }

  std::shared_ptr<platform::authorization::Responder> responder;
  if (!responderPath.empty()) {
    responder = platform::authorization::Responder::load(responderPath, &error);
    if (!responder) {
      log.error("%{public}s", {error});
      return 1;
    }
    log.notice("scripted answers are armed for the agent's prompts");
  }
  std::shared_ptr<platform::authorization::UiScript> uiScript;
  if (!uiScriptPath.empty()) {
    uiScript = platform::authorization::UiScript::load(uiScriptPath, &error);
    if (!uiScript) {
      log.error("%{public}s", {error});
      return 1;
    }
    log.notice("a UI script is armed for the agent hosts");
  }

  platform::authorization::RightsDatabase rights;
  platform::directory::LocalDirectoryNode directory;
  // The agent host is installed beside authd and the stand-in tools.
  platform::authorization::ProcessAgentLauncher launcher(
      platform::tools::toolDir() + "/SecurityAgent", directory, responder, uiScript);
  platform::authorization::Engine engine(rights, directory, launcher);
  platform::authorization::Server server(engine);
  std::string socketPath =
      runDir + "/" + std::string(platform::authorization::protocol::kSocketName);
  if (!server.start(socketPath, &error)) {
    log.error("%{public}s", {error});
    return 1;
  }
  log.notice("authd serves %{public}s", {socketPath});
  // The agent host at the login window cannot read the password file; root checks for it.
  platform::directory::PasswordChecker checker(directory, platform::Clock::real());
  platform::directory::PasswordCheckServer passwords(checker, directory);
  std::string passwordSocket =
      runDir + "/" + std::string(platform::directory::kPasswordCheckSocket);
  if (!passwords.start(passwordSocket, &error)) {
    log.error("%{public}s", {error});
    server.stop();
    return 1;
  }

  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  log.notice("authd stops");
  passwords.stop();
  server.stop();
  ::unlink((runDir + "/authd.pid").c_str());
  ::close(pidFd);
  return 0;
}
