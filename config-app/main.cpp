// Diruzivaz: the administrator's window for the daemon's configuration.

#include <QApplication>
#include <memory>

#include "config-app/admin_client.h"
#include "config-app/view_controller.h"
#include "platform/dispatch/dispatch.h"
#include "platform/ui/main_thread.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Diruzivaz");
  QApplication::setApplicationVersion(DIRUZIVAZ_VERSION);
  // Closing the window quits.
  QApplication::setQuitOnLastWindowClosed(true);

  platform::ui::QtMainThread mainThread;
  // The daemon requests' few threads. Never destroyed: a request may never end, and the program
  // quits without waiting for it.
  auto* requests = new platform::dispatch::ConcurrentQueue("com.ziruvod.diruzivaz.requests", 4);
  diruzivaz::RecordingOpener opener;
  diruzivaz::ViewController window(mainThread, std::make_shared<diruzivaz::DaemonAdminChannel>(),
                                   *requests, opener);
  window.show();
  return app.exec();
}
