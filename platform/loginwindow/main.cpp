// loginwindow: the login-window stand-in. Runs as root until it is ended.
//
//   loginwindow              serves the console
//   loginwindow --request    (run by the login window itself) one sign-in request; prints
//                            "<short name> <uid>" of the person signed in and exits 0, else 1

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/directory/directory_node.h"
#include "platform/log/log.h"
#include "platform/loginwindow/login_window.h"
#include "platform/loginwindow/session.h"
#include "platform/loginwindow/session_launcher.h"

namespace {

std::string ownDirectory() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  std::string self(path, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
  bool request = argc == 2 && std::string_view(argv[1]) == "--request";
  if (argc != 1 && !request) {
    std::fprintf(stderr, "usage: loginwindow\n");
    return 64;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "loginwindow: must run as root\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  platform::log::Logger logger("loginwindow");
  platform::directory::LocalDirectoryNode directory;
  platform::loginwindow::LoginWindow window(directory, platform::Clock::real());
  if (request) {
    platform::loginwindow::SignedIn who;
    // The login window records the console user itself, as it takes the person's answer.
    if (window.signIn(&who, false) != errAuthorizationSuccess) return 1;
    std::printf("%s %u\n", who.name.c_str(), who.uid);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  // Before any thread starts: SIGHUP and SIGTERM are taken by the request loop only.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGHUP);
  sigaddset(&blocked, SIGTERM);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);

  std::string dir = ownDirectory();
  if (dir.empty()) {
    logger.error("cannot find the login window's own directory");
    return 1;
  }
  platform::loginwindow::sweepStaleSessionFiles();
  std::string error;
  if (!window.listen(&error)) {
    logger.error("%{public}s", {error});
    return 1;
  }
  if (!platform::loginwindow::writeWindowServerSession(::getpid())) return 1;
  {
    // Its end ends the login-window agents and the sessions, as logging out would.
    platform::loginwindow::SessionLauncher sessions(dir + "/loginwindow-session");
    window.run(sessions, dir + "/loginwindow");
  }
  platform::loginwindow::removeWindowServerSession(::getpid());
  return 0;
}
