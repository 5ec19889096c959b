/*
 * Opens the login framework under the system root at run time, looks up its switch function and
 * calls it; a missing library or symbol ends in false.
 */
#include "session-helper/login_framework.h"

#include <dlfcn.h>

#include <string>

#include "platform/base/paths.h"
#include "platform/loginwindow/login_framework.h"

namespace dudadoza {

bool InstalledLoginFramework::switchToLoginWindow() {
  const std::string path = platform::systemPath(platform::loginwindow::kLoginFrameworkPath);
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY);
  if (handle == nullptr) return false;
  auto function = reinterpret_cast<platform::loginwindow::SwitchToLoginWindowFunction>(
      ::dlsym(handle, platform::loginwindow::kSwitchSymbol));
  if (function == nullptr) return false;
  function();
  // True means the function was called, not that the switch took place.
  return true;
}

}  // namespace dudadoza
