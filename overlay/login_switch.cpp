#include "overlay/login_switch.h"

#include <dlfcn.h>

#include <string>

#include "platform/base/paths.h"
#include "platform/loginwindow/login_framework.h"

namespace duzevizuvu {

void switchToLoginWindow() {
  namespace lw = platform::loginwindow;
  // The system root comes from the environment only through secure_getenv, so a privileged
  // overlay never loads code from a directory its caller chose.
  const std::string path = platform::systemPath(lw::kLoginFrameworkPath);
  void* framework = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (framework == nullptr) return;
  auto function =
      reinterpret_cast<lw::SwitchToLoginWindowFunction>(::dlsym(framework, lw::kSwitchSymbol));
  if (function != nullptr) function();
}

}  // namespace duzevizuvu
