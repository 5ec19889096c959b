#pragma once

// The daemon's message services, the rights and the mechanism it writes: the names the daemon and
// every client share.

#include <string_view>

namespace protocol {

struct Services {
  // The authorization plug-in's channel (sign-in window and approval panel).
  static constexpr std::string_view agent = "com.ziruvod.identity.agent";
  // The per-session helper: subscription, lock and Touch ID events.
  static constexpr std::string_view session = "com.ziruvod.identity.session";
  // The configuration application.
  static constexpr std::string_view admin = "com.ziruvod.identity.admin";
  // The login-window overlay.
  static constexpr std::string_view overlay = "com.ziruvod.identity.overlay";
  // The daemon's own command line (run as root).
  static constexpr std::string_view cli = "com.ziruvod.identity.cli";
};

struct Rights {
  static constexpr std::string_view loginConsole = "system.login.console";
  static constexpr std::string_view authenticate = "authenticate";
  // Asked for by the PAM module for each sudo approval.
  static constexpr std::string_view sudo = "com.ziruvod.identity.sudo";
  // Guards every change made through the admin service.
  static constexpr std::string_view configure = "com.ziruvod.identity.configure";
};

// The plug-in's mechanism as the daemon writes it into the rules, and the only id it accepts.
inline constexpr std::string_view kMechanism = "Varovuruz:invoke";
inline constexpr std::string_view kMechanismId = "invoke";

}  // namespace protocol
