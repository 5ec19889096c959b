#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/core/app_config.h"
#include "platform/authorization/property_list.h"
#include "platform/tools/run.h"
#include "protocol/services.h"

namespace zuzudaz {

// The daemon's edits of the system: the authorization rules that put the plug-in's mechanism into
// the login and administrator rights, the login-window preference DisableFDEAutoLogin, and the
// sudo PAM lines; plus the daemon's one way of running a command-line tool. Static operations
// whose only state is the configuration lock; every system path resolves under the system root of
// the moment.
class AuthSetup {
 public:
  AuthSetup() = delete;

  // An owned rule dictionary, as `security authorizationdb read` prints it; empty for none.
  using Rule = platform::authorization::Plist;

  static constexpr std::string_view kOurMechanism = protocol::kMechanism;
  static constexpr std::string_view kConsoleRight = protocol::Rights::loginConsole;
  static constexpr std::string_view kAuthenticateRight = protocol::Rights::authenticate;
  static constexpr std::string_view kConfigureRight = protocol::Rights::configure;
  static constexpr std::string_view kSudoRight = protocol::Rights::sudo;
  static constexpr std::string_view kModulePath = "/usr/local/lib/pam/pam_ziruvod.so.2";

  // --- Tools -------------------------------------------------------------------------------

  // Runs the tool at `tool` (one of the daemon's tool paths) with `args` and waits for it to
  // exit: no shell, none of the daemon's descriptors, a fixed small environment; `input` (when
  // given) is fed while the output is read. Gives the exit status and standard output and
  // standard error as one text; -1 and a description when the tool cannot be started.
  static platform::tools::RunResult run(std::string_view tool, const std::vector<std::string>& args,
                                        std::optional<std::string_view> input = std::nullopt);

  // --- Authorization rules -----------------------------------------------------------------

  // The right's current rule dictionary; empty when the tool fails or prints no dictionary.
  static Rule readRule(std::string_view right);
  // Writes a copy of `rule` without "created" and "modified"; true when the tool accepted it.
  static bool writeRule(std::string_view right, plist_t rule);
  // Writes the daemon's own rights (configure, then sudo); results are ignored.
  static void ensureCustomRights();
  // The right's stock rule: its backup when one parses, else the current rule with our mechanism
  // put back to the stock one, which then becomes the backup. Empty when neither can be had.
  static Rule stockRule(std::string_view right, std::string_view ours,
                        std::string_view stockMechanism);
  // Puts our mechanism into system.login.console (true) or writes its stock rule back (false).
  static void setConsole(bool ziruvod);
  // The same for the right "authenticate".
  static void setAuthenticate(bool ziruvod);
  // Writes the login-window preference DisableFDEAutoLogin.
  static void setFDEAutoLogin(bool disabled);
  // True when the current rule of system.login.console names our mechanism.
  static bool consoleUsesZiruvod();

  // --- Sudo PAM hook and the configuration policy --------------------------------------------

  // Brings the rights, the login window, the FileVault preference and the sudo lines in line
  // with `config` (none: everything stock). Takes the configuration lock unless this thread holds
  // it already.
  static void apply(const std::optional<AppConfig>& config);
  // Writes, rewrites or deletes /etc/pam.d/sudo_local.
  static void setSudoHook(bool enabled, bool passwordFallback);
  // Rewrites /etc/pam.d/sudo as stock where an earlier client generation edited it.
  static void repairLegacySudo();
  // "on", "blocked" or "off".
  static std::string sudoHookState(const std::optional<AppConfig>& config);
  // True when the PAM module is installed where only root could have put it: the file and every
  // directory above it, up to the system root, are root-owned, not symbolic links and not
  // writable by group or others. An unsafe module counts as absent and is logged.
  static bool moduleInstalled();
  // Why the hook stays off although `config` asks for it on this system: the PAM module is there
  // but cannot be trusted (the reason names the entry and what is wrong with it). nullopt when the
  // hook is not wanted, the module is absent, or nothing is wrong with it.
  static std::optional<std::string> sudoHookDistrusted(const std::optional<AppConfig>& config);

  // --- Configuration lock --------------------------------------------------------------------

  // Runs fn() holding the configuration lock, which serializes every configuration change with
  // its application to the system (read, save, apply, report). Never taken while a table lock
  // (the store's or the broker's) is held, nor twice on one thread; a debug build stops there.
  template <class Fn>
  static auto withConfigLock(Fn&& fn) {
    ConfigLockHold hold;
    return std::forward<Fn>(fn)();
  }
  static bool configLockHeldByThisThread();

 private:
  class ConfigLockHold {
   public:
    ConfigLockHold();
    ~ConfigLockHold();
    ConfigLockHold(const ConfigLockHold&) = delete;
    ConfigLockHold& operator=(const ConfigLockHold&) = delete;
  };

  static void applyLocked(const std::optional<AppConfig>& config);
};

}  // namespace zuzudaz
