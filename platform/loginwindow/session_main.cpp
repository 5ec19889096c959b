// loginwindow-session: what the login window runs for a person's graphical session, and for the
// agents of the login window itself. Run as root only, by the login window.
//
//   loginwindow-session session <short name>
//     Must lead a new POSIX session. Describes it as the person's graphical audit session,
//     starts the per-session agents as the person, marks the desktop as up, and lasts while any
//     process of the session lives; then the session's files go.
//   loginwindow-session loginwindow
//     Runs the login-window agents (as root) until told to end with SIGTERM.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/directory/directory_node.h"
#include "platform/log/log.h"
#include "platform/loginwindow/agent_supervisor.h"
#include "platform/loginwindow/agent_table.h"
#include "platform/loginwindow/session.h"
#include "platform/session_events/session_events.h"

namespace lw = platform::loginwindow;

namespace {

int runSession(std::string_view name) {
  platform::log::Logger logger("loginwindow");
  pid_t sid = ::getpid();
  if (::getsid(0) != sid) {
    logger.error("the session program must lead a new session");
    return 1;
  }
  platform::directory::LocalDirectoryNode directory;
  auto identity = lw::personIdentity(directory, name);
  if (!identity || identity->uid == 0) {
    logger.error("no person to start a session for");
    return 1;
  }
  if (!lw::writeAuditSession(sid, identity->uid)) return 1;
  // The person's session notifications (screen lock, displays, sleep) reach their agents through
  // a channel only root and the person may use; it is made before the agents start.
  std::string why;
  if (!platform::session_events::prepareSession(identity->uid, &why)) {
    logger.error("the session notifications of uid %u are not available: %{public}s",
                 {identity->uid, why});
  }
  lw::ProcessAgentStarter starter(*identity);
  lw::AgentSupervisor supervisor(platform::Clock::real(), starter);
  supervisor.start(lw::readAgentTable(lw::kSessionAgentsDir));
  lw::writeDesktopMarker(identity->uid, sid);
  logger.notice("session %d of uid %u started", {static_cast<int64_t>(sid), identity->uid});
  lw::superviseUntilDone(supervisor, platform::Clock::real());
  lw::removeSessionFiles(sid, identity->uid);
  logger.notice("session %d of uid %u ended", {static_cast<int64_t>(sid), identity->uid});
  return 0;
}

int runLoginWindowAgents() {
  lw::AgentIdentity root{"root", 0, 0, {0}, "/var/root", "/bin/sh"};
  lw::ProcessAgentStarter starter(root);
  lw::AgentSupervisor supervisor(platform::Clock::real(), starter);
  supervisor.start(lw::readAgentTable(lw::kLoginWindowAgentsDir));
  lw::superviseUntilDone(supervisor, platform::Clock::real());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc >= 2 ? argv[1] : "";
  if (!((mode == "session" && argc == 3) || (mode == "loginwindow" && argc == 2))) {
    std::fprintf(stderr, "usage: loginwindow-session session NAME | loginwindow\n");
    return 64;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "loginwindow-session: must run as root\n");
    return 1;
  }
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&blocked, signal);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return mode == "session" ? runSession(argv[2]) : runLoginWindowAgents();
}
