// The agent host authd starts for an evaluation: SecurityAgent --channel <fd>, where <fd> is its
// end of authd's socket pair. It runs until authd ends it or a plug-in ends the application.

#include <sys/socket.h>
#include <sys/stat.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/agent_host/agent_host.h"
#include "platform/agent_host/stock_prompts.h"
#include "platform/agent_host/window_placement.h"

int main(int argc, char** argv) {
  int fd = -1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--channel") fd = std::atoi(argv[i + 1]);
  }
  int type = 0;
  socklen_t length = sizeof type;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
    std::fprintf(stderr, "SecurityAgent: started by authd only\n");
    return 64;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("SecurityAgent"));
  // Prompts come and go; the host lives until authd ends it.
  QApplication::setQuitOnLastWindowClosed(false);
  platform::agent_host::WindowPlacement placement;
  app.installEventFilter(&placement);
  platform::agent_host::AgentHost host(
      fd, {platform::agent_host::stockPlugins(), platform::agent_host::armAnswer});
  host.start();
  int status = QApplication::exec();
  host.shutdown();
  return status;
}
