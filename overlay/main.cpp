// Duzevizuvu, the login-window overlay: waits for the window server's session, then shows the
// "Passwordless Login" button over the stock login window while the daemon says it is needed.

#include <QApplication>

#include "overlay/app_delegate.h"
#include "overlay/login_switch.h"
#include "overlay/overlay_client.h"
#include "overlay/window_server.h"
#include "platform/system/session_state.h"
#include "platform/ui/main_thread.h"

namespace {

// The login window's session as the platform reports it.
class SystemWindowServer final : public duzevizuvu::WindowServer {
 public:
  bool hasCurrentSession() override { return platform::system::windowServerSessionPresent(); }
};

}  // namespace

int main(int argc, char** argv) {
  SystemWindowServer windowServer;
  duzevizuvu::waitForWindowServerSession(windowServer, platform::Clock::real());

  QApplication app(argc, argv);
  platform::ui::QtMainThread mainThread;
  duzevizuvu::OverlayDaemonChannel daemon(platform::Clock::real());
  duzevizuvu::FrameworkLoginSwitch loginSwitch;
  duzevizuvu::GlobalQueueBackground background;
  duzevizuvu::AppDelegate delegate(mainThread, background, daemon, loginSwitch);
  delegate.applicationDidFinishLaunching();
  int status = app.exec();
  delegate.applicationWillTerminate();
  return status;
}
