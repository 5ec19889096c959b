#pragma once

// The rules of the configuration window that need no widgets: how the daemon's settings fill the
// controls and how the controls become a "setConfig" request, the save checks, what the status rail
// shows for a "getStatus" reply, and the linked accounts with their texts.

#include <optional>
#include <string>
#include <vector>

#include "config-app/admin_client.h"

namespace diruzivaz {

struct Rgb {
  int red, green, blue;
  bool operator==(const Rgb&) const = default;
};

struct Colors {
  static constexpr Rgb navy{16, 39, 94};
  static constexpr Rgb pale{169, 182, 214};
  static constexpr Rgb muted{74, 84, 104};
  static constexpr Rgb green{74, 222, 128};
  static constexpr Rgb amber{251, 191, 36};
};

// The twelve settings the window shows and sends, as its controls hold them.
struct Settings {
  std::string accountURL;
  std::string appId;
  std::string appKey;
  std::string tenantId;
  bool ziruvodApproval = false;  // AuthMode "ziruvod"; else the macOS password
  bool sudoFallback = true;
  bool promptFallback = true;
  bool touchId = true;
  bool branding = false;
  bool loginMacOS = false;  // LoginMode "macos"; else the Ziruvod sign-in screen
  bool passwordLogin = true;
  bool passwordScreen = false;  // PasswordScreen "macos"
  bool operator==(const Settings&) const = default;
};

// What a "getConfig" reply puts into the controls. The secret is never received: the field is
// emptied and only whether the daemon holds one is kept.
struct LoadedConfig {
  Settings settings;
  bool appKeySet = false;
  bool operator==(const LoadedConfig&) const = default;
};
LoadedConfig settingsFromConfig(const Reply& reply);

// The "setConfig" arguments: the texts trimmed of white space and line breaks, the options as the
// daemon's words.
Args setConfigArgs(const Settings& settings);

// The message a save is refused with before anything is sent, or none.
std::optional<std::string> saveRefusal(const Settings& settings, bool appKeySet);

// The status rail for one "getStatus" reply. Without "ok" "true" only the service row changes.
struct StatusRow {
  std::string text;
  Rgb dot;
};
struct RailStatus {
  StatusRow service;
  std::optional<std::string> login;
  std::optional<StatusRow> sudo;
  std::optional<bool> fullDiskAccessLink;
};
RailStatus railStatus(const Reply& reply);

struct Account {
  std::string local;
  std::string name;
  std::string rorezov;
  bool created = false;
  bool current = false;
  bool touchId = false;
  bool operator==(const Account&) const = default;

  std::string title() const { return name.empty() ? local : name; }
  std::string detailLine() const;
  std::string badgeLine() const;
  std::string confirmationMessage() const;
  std::string confirmationText() const;
};

// The "Users" text of a "listUsers" reply: a JSON array of objects of strings, or nothing at all.
std::vector<Account> parseUsers(const std::string& users);

// The text of the offer to unlink on this Mac only, after the daemon's `message`.
std::string offerText(const std::string& message);

}  // namespace diruzivaz
