#include "plugin/screens/login_system.h"

#include <QCoreApplication>

#include "platform/system/session_state.h"
#include "plugin/screens/signin_window_internal.h"

namespace varovuruz {

// Always through root's password check: at the login window this process runs as the agent
// account, which cannot read the password file, and one road is what gets tested.
bool HostLoginSystem::checkPassword(const std::string& user, const std::string& password,
                                    platform::directory::PasswordOrigin origin) {
  auto answer = platform::directory::checkPasswordWithService(user, password, origin);
  if (!answer) signin::logger().error("the password check is unavailable");
  return answer.value_or(false);
}

// The desktop is up once the session of the person now at the console reports it.
bool HostLoginSystem::desktopLoaded() {
  auto console = system_.consoleUser();
  return console.has_value() && platform::system::desktopLoaded(console->uid);
}

void HostLoginSystem::endHost() { QCoreApplication::quit(); }

}  // namespace varovuruz
