/*
 * Reads the configuration from JSON text, writes it back and brings a typed account URL into its
 * stored form. decode parses and leaves the rest to fromJson, and encode dumps what toJson builds.
 * Both directions walk the table from members(), so a setting missing there is neither read nor
 * written.
 */
#include "daemon/core/app_config.h"

#include <curl/curl.h>

#include "platform/base/ascii.h"
#include "platform/text/text.h"

namespace zuzudaz {

namespace json = platform::json;

std::optional<std::string> AppConfig::normalize(std::string_view accountURL) {
  // A pasted address often carries a no-break or ideographic space: any Unicode white space counts.
  std::string text(platform::text::trimWhiteSpace(accountURL));
  if (platform::ascii::lower(text).starts_with("http://")) return std::nullopt;
  if (!platform::ascii::lower(text).starts_with("https://")) text = "https://" + text;
  while (!text.empty() && text.back() == '/') text.pop_back();

  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  bool ok = curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  if (ok) ok = curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  if (ok) ok = curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  // The scheme must be "https" exactly as written: a parser that lower-cases it would let
  // "HTTPS://" through.
  ok = ok && scheme != nullptr && std::string_view(scheme) == "https" &&
       text.starts_with("https://") && host != nullptr && host[0] != '\0';
  // libcurl allocated both strings, and they are freed on success and failure alike. One that was
  // never fetched is still null, which curl_free accepts.
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(url);
  if (!ok) return std::nullopt;

  if (!platform::ascii::lower(text).ends_with("/api")) text += "/api";
  return text;
}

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
    // A missing or non-string value leaves the default in place, so one bad setting does not
    // reject the others.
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

// Any LoginMode except "macos" turns the sign-in on, even an unknown one. promptsZiruvod is the
// reverse: only the exact "ziruvod" counts, so the default AuthMode leaves it off.
bool AppConfig::loginZiruvod() const { return isComplete() && LoginMode != "macos"; }

bool AppConfig::promptsZiruvod() const { return isComplete() && AuthMode == "ziruvod"; }

}  // namespace zuzudaz
