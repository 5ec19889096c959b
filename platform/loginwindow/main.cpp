// loginwindow: the login-window stand-in. Runs as root until it is ended.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/directory/directory_node.h"
#include "platform/log/log.h"
#include "platform/loginwindow/login_window.h"

int main(int argc, char**) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: loginwindow\n");
    return 64;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "loginwindow: must run as root\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  platform::directory::LocalDirectoryNode directory;
  platform::loginwindow::LoginWindow window(directory);
  std::string error;
  if (!window.listen(&error)) {
    platform::log::Logger("loginwindow").error("%{public}s", {error});
    return 1;
  }
  window.run();
}
