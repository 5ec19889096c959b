#include "daemon/core/app_config.h"

namespace zuzudaz {

namespace json = platform::json;

const std::array<AppConfig::Member, 13>& AppConfig::members() {
  static const std::array<Member, 13> kMembers = {{
      {"AccountURL", &AppConfig::AccountURL},
      {"AppId", &AppConfig::AppId},
      {"AppKey", &AppConfig::AppKey},
      {"TenantId", &AppConfig::TenantId},
      {"AuthMode", &AppConfig::AuthMode},
      {"Branding", &AppConfig::Branding},
      {"LoginMode", &AppConfig::LoginMode},
      {"OfflineOnly", &AppConfig::OfflineOnly},
      {"SudoFallback", &AppConfig::SudoFallback},
      {"PromptFallback", &AppConfig::PromptFallback},
      {"TouchId", &AppConfig::TouchId},
      {"PasswordLogin", &AppConfig::PasswordLogin},
      {"PasswordScreen", &AppConfig::PasswordScreen},
  }};
  return kMembers;
}

std::optional<AppConfig> AppConfig::decode(std::string_view text) {
  auto object = json::parseObject(text);
  if (!object) return std::nullopt;
  return fromJson(*object);
}

std::optional<AppConfig> AppConfig::fromJson(const json::Json& object) {
  if (!object.is_object()) return std::nullopt;
  AppConfig config;  // starts with every default
  for (const auto& member : members()) {
    if (auto value = json::getString(object, member.name)) config.*member.field = std::move(*value);
  }
  return config;
}

json::Json AppConfig::toJson() const {
  json::Json object = json::Json::object();
  for (const auto& member : members()) object[std::string(member.name)] = this->*member.field;
  return object;
}

std::string AppConfig::encode() const { return json::dump(toJson()); }

bool AppConfig::isComplete() const {
  return !AccountURL.empty() && !AppId.empty() && !AppKey.empty();
}

bool AppConfig::loginZiruvod() const { return isComplete() && LoginMode != "macos"; }

bool AppConfig::promptsZiruvod() const { return isComplete() && AuthMode == "ziruvod"; }

}  // namespace zuzudaz
