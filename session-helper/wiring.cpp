#include "session-helper/wiring.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "platform/biometry/device.h"
#include "platform/biometry/stand_in.h"
#include "platform/power/power.h"
#include "platform/session_events/session_events.h"
#include "platform/system/system_info.h"
#include "platform/tools/start.h"
#include "session-helper/app_delegate.h"
#include "session-helper/logger.h"
#include "session-helper/login_framework.h"
#include "session-helper/main_queue.h"
#include "session-helper/touch_id_signer.h"

namespace dudadoza {

int runSessionHelper() {
  const uid_t uid = ::getuid();
  MainQueue main(helperClock());
  platform::biometry::UserDevice device(uid);
  platform::biometry::StandInBiometry biometry(device);
  TouchIdSigner signer(biometry);
  InstalledLoginFramework loginFramework;
  platform::system::LocalSystemInfo system;
  platform::power::SessionPower power(uid);
  platform::session_events::SocketEventSource events(uid, main);
  platform::tools::TableToolStarter tools;
  auto delegate = std::make_shared<AppDelegate>(
      Environment{main, signer, loginFramework, system, power, events, tools, uid});
  main.async([delegate, &events] {
    delegate->applicationDidFinishLaunching();
    // The session's notifications are listened to only once every observer is in place: one
    // taken earlier would find nobody and be lost, a screen lock among them, while its sender
    // was told it was delivered.
    std::string error;
    if (!events.start(&error)) {
      logger().error("session notifications unavailable: %{public}s", {error});
    }
  });
  main.run();
  return 0;
}

}  // namespace dudadoza
