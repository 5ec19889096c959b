#include "daemon/service/rorezov_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace zuzudaz {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::string> RorezovClient::normalize(std::string_view accountURL) {
  std::string_view trimmed = accountURL;
  while (!trimmed.empty() && isSpace(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && isSpace(trimmed.back())) trimmed.remove_suffix(1);
  std::string text(trimmed);
  if (lower(text).starts_with("http://")) return std::nullopt;
  if (!lower(text).starts_with("https://")) text = "https://" + text;
  while (!text.empty() && text.back() == '/') text.pop_back();

  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  bool ok = curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  if (ok) ok = curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  if (ok) ok = curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  ok = ok && scheme != nullptr && std::string_view(scheme) == "https" && host != nullptr &&
       host[0] != '\0';
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(url);
  if (!ok) return std::nullopt;

  if (!lower(text).ends_with("/api")) text += "/api";
  return text;
}

}  // namespace zuzudaz
