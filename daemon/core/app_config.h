#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/json.h"

namespace zuzudaz {

// The administrator's configuration: how to reach the Rorezov service and which sign-in and
// approval features are on. Thirteen text settings; each member name is also its JSON key and
// the admin service's key. A setting that is absent behaves exactly like its default.
struct AppConfig {
  std::string AccountURL;
  std::string AppId;
  std::string AppKey;  // a secret: never shown, only whether one is set
  std::string TenantId;
  std::string AuthMode = "default";
  std::string Branding = "false";
  std::string LoginMode = "ziruvod";
  std::string OfflineOnly = "false";
  std::string SudoFallback = "true";
  std::string PromptFallback = "true";
  std::string TouchId = "true";
  std::string PasswordLogin = "true";
  std::string PasswordScreen = "ziruvod";

  // The settings in order, by name, for code that handles them by key.
  struct Member {
    std::string_view name;
    std::string AppConfig::*field;
  };
  static const std::array<Member, 13>& members();

  // Reads the stored JSON text. nullopt unless the top level is an object; each member is then
  // taken when it is a string and otherwise (missing, null, another type) takes its default.
  static std::optional<AppConfig> decode(std::string_view json);
  static std::optional<AppConfig> fromJson(const platform::json::Json& object);
  // All thirteen members as strings; compact text.
  std::string encode() const;
  platform::json::Json toJson() const;

  // The service's base URL for an account URL as an administrator typed it: "https://" added when
  // no scheme is given, trailing slashes removed, "/api" appended unless already there (any case).
  // None for plain HTTP, an unparsable address or one without a host.
  static std::optional<std::string> normalize(std::string_view accountURL);

  // AccountURL, AppId and AppKey all hold at least one character.
  bool isComplete() const;
  // The login window uses the Ziruvod sign-in.
  bool loginZiruvod() const;
  // Administrator prompts and sudo use the Ziruvod approval.
  bool promptsZiruvod() const;

  bool operator==(const AppConfig&) const = default;
};

}  // namespace zuzudaz
