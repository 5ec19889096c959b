#include "session-helper/wiring.h"

#include <unistd.h>

#include <memory>

#include "platform/biometry/device.h"
#include "platform/biometry/stand_in.h"
#include "platform/system/system_info.h"
#include "session-helper/app_delegate.h"
#include "session-helper/login_framework.h"
#include "session-helper/main_queue.h"
#include "session-helper/touch_id_signer.h"

namespace dudadoza {

int runSessionHelper() {
  const uid_t uid = ::getuid();
  MainQueue main(platform::Clock::real());
  platform::biometry::UserDevice device(uid);
  platform::biometry::StandInBiometry biometry(device);
  TouchIdSigner signer(biometry);
  InstalledLoginFramework loginFramework;
  platform::system::LocalSystemInfo system;
  auto delegate =
      std::make_shared<AppDelegate>(Environment{main, signer, loginFramework, system, uid});
  main.async([delegate] { delegate->applicationDidFinishLaunching(); });
  main.run();
  return 0;
}

}  // namespace dudadoza
