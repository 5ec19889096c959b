#include "daemon/broker/overlay_service.h"

#include <string_view>

#include "daemon/core/auth_setup.h"
#include "daemon/core/local_accounts.h"
#include "daemon/core/store.h"
#include "platform/tools/tool_table.h"

namespace zuzudaz {
namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

OverlayService::OverlayService(const Store& store, ConsoleRestorer& consoleRestore)
    : store_(store), consoleRestore_(consoleRestore) {}

RequestHandler::StringMap OverlayService::handleOverlay(const Peer&, const StringMap& request) {
  // Read for every request, before the command is looked at.
  const auto config = store_.config();
  const bool wantsZiruvod = config && config->loginZiruvod();

  const auto cmd = request.find("cmd");
  const std::string_view command = cmd == request.end() ? std::string_view() : cmd->second;

  if (command == "state") {
    return StringMap{{"ok", "true"},
                     {"ziruvod", boolText(wantsZiruvod)},
                     {"active", boolText(AuthSetup::consoleUsesZiruvod())}};
  }

  if (command == "restoreLogin") {
    if (!wantsZiruvod) return StringMap{{"ok", "false"}};
    consoleRestore_.stopConsoleRestore();
    AuthSetup::setConsole(true);
    AuthSetup::setFDEAutoLogin(true);
    // The login windows owned by root end, and the system starts one under the restored rule.
    AuthSetup::run(platform::tools::kPkill, {"-U", "0", "-x", "loginwindow"});
    // The overlay is told to switch all the same: a login window that is still the stock one
    // shows the overlay's button again.
    if (!AuthSetup::consoleUsesZiruvod()) {
      dlog().error("the login right still does not use the Ziruvod sign-in after restoreLogin");
    }
    return StringMap{{"ok", "true"}, {"switch", boolText(LocalAccounts::hasUserSessions())}};
  }

  return StringMap{{"ok", "false"}};
}

}  // namespace zuzudaz
