/*
 * Carries out the daemon's calls to the Rorezov service and turns each answer into a small typed
 * result that callers branch on. Apart from the health probe, every endpoint method fills a
 * Request and hands it to send, which builds the address and headers, applies the time limits and
 * yields an HTTPResult, or nothing when no answer came. Ids placed unescaped in a path are checked
 * first. Sign-in approvals and unlock answers must also pass ResponseVerifier before they are
 * believed, and both checks share the replay record held in the context.
 */
#include "daemon/service/rorezov_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include "daemon/core/daemon_state.h"
#include "daemon/core/store.h"
#include "daemon/service/response_verifier.h"
#include "platform/base/ascii.h"
#include "platform/base/base64.h"
#include "platform/text/icu.h"
#include "platform/text/text.h"
#include "protocol/messages.h"

namespace zuzudaz {

namespace json = platform::json;
using json::Json;

namespace {

// An id that goes into a request path as it is must keep the request's shape: no query or
// fragment marker, no white space or control character, no "." or ".." segment, not empty.
bool safePathId(std::string_view id) {
  // An empty id would leave a path such as "/v1.3/signin/", which addresses something other than
  // one item.
  if (id.empty()) return false;
  for (unsigned char c : id) {
    // A "/" is let through, so an id may span several segments; the last loop then checks each of
    // them.
    if (c == '?' || c == '#' || c == ' ' || c < 0x20 || c == 0x7f) return false;
  }
  // Other white space beyond ASCII (such as U+00A0 or U+2028) is refused too.
  // An ill-formed sequence stands for U+FFFD, which is neither.
  const auto* bytes = reinterpret_cast<const uint8_t*>(id.data());
  const auto length = static_cast<int32_t>(id.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT moves i past the whole sequence, which is why the for loop has no step of its own.
    // It sets c negative for ill-formed bytes, hence the c >= 0 test before the lookups.
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && (platform::text::icu::isWhiteSpace(c) || platform::text::icu::isControl(c))) {
      return false;
    }
  }
  // Walks the pieces between slashes, including the last one, which has no slash after it. For
  // "a/../b" the pieces are "a", ".." and "b", and the second one refuses the id; "a..b" is a
  // single piece and passes.
  size_t start = 0;
  while (true) {
    size_t slash = id.find('/', start);
    std::string_view segment =
        id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Percent-encodes text as one path segment: everything but the unreserved characters and a few
// sub-delimiters that are harmless in a path, so a "/" stays inside the segment.
std::string encodeSegment(std::string_view text) {
  // Works byte by byte, so a character of several bytes gives several escapes. "a/b" becomes
  // "a%2Fb": "/" is 0x2F, whose high half picks '2' and low half 'F'. A "%" is escaped as well, so
  // text that is already encoded gets encoded a second time.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '@' || c == '!' ||
        c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
        c == ',' || c == ';' || c == '=' || c == ':') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
  return out;
}

// Folds a missing object, a missing key and an unusable value into an empty string, so callers can
// chain lookups without testing each pointer.
std::string textOrEmpty(const Json* object, std::string_view key) {
  if (object == nullptr) return {};
  return json::getString(*object, key).value_or("");
}

// The text form of a JSON number: integral values without a fraction, others in their shortest
// form.
std::string numberText(const Json& value) {
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and those
  // above the int64_t maximum would not survive the signed branch.
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  double d = value.get<double>();
  // The bound lies just under 2^53 (about 9.007e15), where a double still holds each whole number
  // exactly. So 42.0 gives "42", while 1.5 and larger values go to to_chars.
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e15) {
    return std::to_string(static_cast<int64_t>(d));
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  if (ec != std::errc()) return {};
  return std::string(buffer, end);
}

std::optional<int64_t> integral(const Json& value) {
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The limits sit just inside the int64_t range (about 9.223e18), because converting a double
    // outside that range is undefined behaviour.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) {
      return static_cast<int64_t>(d);
    }
  }
  return std::nullopt;
}

// Returns the raw MAC bytes in base64, not in hex, or an empty string when OpenSSL reports a
// failure.
std::string hmacSha256Base64(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &length) == nullptr) {
    return {};
  }
  return platform::base64::encode(std::string_view(reinterpret_cast<char*>(mac), length));
}

constexpr std::string_view kNoPassword = "The Rorezov password is not correct.";

}  // namespace

// --- context -------------------------------------------------------------------------------

std::string ServiceContext::projectVersion() {
#ifdef ZIRUVOD_APP_VERSION
  return ZIRUVOD_APP_VERSION;
#else
  return {};
#endif
}

// --- HTTPResult ----------------------------------------------------------------------------

bool HTTPResult::success() const {
  // Both the HTTP status and the body's own flag must agree. A 200 whose "Success" is false or
  // absent is not a success, and neither is one without a JSON object. A true result therefore
  // also proves that json is present, which mobileAuthenticatorId relies on.
  return status == 200 && json && json::getBool(*json, "Success") == true;
}

// The pointer refers to this result's own JSON, so it must not be used after the HTTPResult is
// gone. It is null when "Data" is missing or is not an object, even on a successful answer.
const Json* HTTPResult::data() const { return json ? json::getObject(*json, "Data") : nullptr; }

std::optional<std::string> HTTPResult::message() const {
  return json ? json::getString(*json, "Message") : std::nullopt;
}

// Reads the "Code" field of the body, which is separate from the HTTP status in `status`.
std::optional<int64_t> HTTPResult::code() const {
  if (!json || !json->is_object()) return std::nullopt;
  auto it = json->find("Code");
  if (it == json->end()) return std::nullopt;
  return integral(*it);
}

const std::set<int64_t>& RorezovCode::signinTerminal() {
  // pollSignin stops with Rejected when a 400 answer carries one of these codes. Adding a code
  // here ends sign-ins that would otherwise go on as Pending.
  static const std::set<int64_t> codes{10102, 10103, 10105, 10111, 10289, 10302};
  return codes;
}

// No "DevicePolicy" gives nullopt, which callers can tell apart from a policy that grants nothing.
// Inside "LocalAccount", a missing flag counts as false.
std::optional<LocalAccountDecision> LocalAccountDecision::from(const Json* data) {
  if (data == nullptr) return std::nullopt;
  const Json* policy = json::getObject(*data, "DevicePolicy");
  if (policy == nullptr) return std::nullopt;
  LocalAccountDecision decision;
  decision.policyId = json::getString(*policy, "PolicyDefId").value_or("");
  if (const Json* local = json::getObject(*policy, "LocalAccount")) {
    decision.allowCreate = json::getBool(*local, "AllowCreate").value_or(false);
    decision.admin = json::getBool(*local, "Admin").value_or(false);
  }
  return decision;
}

// --- client --------------------------------------------------------------------------------

// One request as the endpoints describe it. `privatePart` is the stretch of `path` that carries a
// user name or a sign-in token; log lines show it as a private value.
struct RorezovClient::Request {
  std::string method;
  std::string path;
  Query query;
  std::optional<Json> body;
  std::optional<std::string> sessionId;
  Headers headers;
  // In seconds. send uses it as the idle limit and allows five seconds more for the whole
  // exchange.
  double timeout = 20;
  // A view into this object's own `path`, so set it after `path` has its final text. Changing
  // `path` later, or copying the Request, would leave the view on the old string.
  std::string_view privatePart;
};

RorezovClient::RorezovClient(AppConfig config, std::string baseURL, ServiceContext context)
    : config_(std::move(config)), baseURL_(std::move(baseURL)), context_(std::move(context)) {}

// The only checks on the configuration happen here: address, app id and app key must be set and
// the address must normalize. A missing tenant id is allowed, and send then leaves its header out.
std::optional<RorezovClient> RorezovClient::make(const AppConfig& config,
                                                 const ServiceContext& context) {
  if (config.AccountURL.empty() || config.AppId.empty() || config.AppKey.empty()) {
    return std::nullopt;
  }
  auto base = AppConfig::normalize(config.AccountURL);
  if (!base) return std::nullopt;
  return RorezovClient(config, *base, context);
}

namespace {

// The method and path as log lines show them, with the private stretch withheld.
struct LoggedPath {
  std::string_view before, secret, after;
};

// Finds the private stretch by its position in memory, not by searching for its text, so
// privatePart must be a view into the same string as path. For "/v1.3/signin/abc" with a view on
// "abc", the offset is 13 and the parts are "/v1.3/signin/", "abc" and an empty tail.
LoggedPath splitPath(std::string_view path, std::string_view privatePart) {
  if (privatePart.empty()) return {path, {}, {}};
  size_t at = static_cast<size_t>(privatePart.data() - path.data());
  // When the view starts before path, the subtraction above wraps round to a huge offset; the
  // first test catches that case and keeps substr within range.
  if (privatePart.data() < path.data() || at + privatePart.size() > path.size()) {
    return {path, {}, {}};
  }
  return {path.substr(0, at), privatePart, path.substr(at + privatePart.size())};
}

// The three frame log lines; the path's private stretch, when there is one, is a private value.
void logFailed(std::string_view method, const LoggedPath& p, std::string_view error) {
  if (p.secret.empty()) {
    dlog().info("%{public}s %{public}s failed: %{public}s", {method, p.before, error});
  } else {
    dlog().info("%{public}s %{public}s%{private}s%{public}s failed: %{public}s",
                {method, p.before, p.secret, p.after, error});
  }
}

void logAnswered(std::string_view method, const LoggedPath& p, int64_t status,
                 std::string_view message) {
  if (p.secret.empty()) {
    dlog().info("%{public}s %{public}s answered %ld %{public}s",
                {method, p.before, status, message});
  } else {
    dlog().info("%{public}s %{public}s%{private}s%{public}s answered %ld %{public}s",
                {method, p.before, p.secret, p.after, status, message});
  }
}

void logUnsafeHeader(std::string_view method, const LoggedPath& p) {
  // Neither the header's name nor its value is logged: either may carry a secret.
  if (p.secret.empty()) {
    dlog().error("%{public}s %{public}s not sent: a request header holds a line break or NUL",
                 {method, p.before});
  } else {
    dlog().error(
        "%{public}s %{public}s%{private}s%{public}s not sent: a request header holds a line "
        "break or NUL",
        {method, p.before, p.secret, p.after});
  }
}

}  // namespace

// General entry for requests that have no method of their own. It leaves privatePart empty, so log
// lines show the whole path as public text; a path that carries a user name or token needs a
// Request with privatePart set.
std::optional<HTTPResult> RorezovClient::call(std::string_view method, std::string_view path,
                                              const Query& query, const std::optional<Json>& body,
                                              const std::optional<std::string>& sessionId,
                                              const Headers& headers, double timeout) const {
  Request request;
  request.method = std::string(method);
  request.path = std::string(path);
  request.query = query;
  request.body = body;
  request.sessionId = sessionId;
  request.headers = headers;
  request.timeout = timeout;
  return send(request);
}

// Nullopt means that no usable HTTP answer exists: the address could not be built, a header was
// refused or the exchange failed. An error status such as 500 is still a result, so callers must
// look at success() or status.
std::optional<HTTPResult> RorezovClient::send(const Request& r) const {
  // The address: base + path, then the query items (none: no query part at all).
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  // Frees the handle on each of the early returns below.
  std::unique_ptr<CURLU, void (*)(CURLU*)> urlOwner(url, curl_url_cleanup);
  std::string address = baseURL_ + r.path;
  if (curl_url_set(url, CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Removes a query that came in with the base address or path, so the final address holds just
  // the items of r.query.
  curl_url_set(url, CURLUPART_QUERY, nullptr, 0);
  for (const auto& [name, value] : r.query) {
    std::string item = name + "=" + value;
    // Each item is joined with "&" and encoded, except for its first "=", which separates name
    // from value. The pair nonce and "a&b" becomes "nonce=a%26b". A name must therefore not
    // contain "=" itself.
    if (curl_url_set(url, CURLUPART_QUERY, item.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE) !=
        CURLUE_OK) {
      return std::nullopt;
    }
  }
  char* full = nullptr;
  if (curl_url_get(url, CURLUPART_URL, &full, 0) != CURLUE_OK || full == nullptr) {
    return std::nullopt;
  }
  // The buffer belongs to libcurl, so it is copied before curl_free releases it.
  std::string target(full);
  curl_free(full);

  LoggedPath logged = splitPath(r.path, r.privatePart);

  // Headers, each replacing an earlier one of the same name (letter case aside).
  http::Headers headers;
  // Erasing before appending keeps one entry per name, so the order of the calls below decides
  // which value is sent.
  auto set = [&headers](const std::string& name, const std::string& value) {
    auto same = [&name](const auto& h) {
      return platform::ascii::equalsIgnoringCase(h.first, name);
    };
    headers.erase(std::remove_if(headers.begin(), headers.end(), same), headers.end());
    headers.emplace_back(name, value);
  };
  set("Rorezov-AppId", config_.AppId);
  set("Rorezov-AppKey", config_.AppKey);
  if (!config_.TenantId.empty()) set("Rorezov-TenantId", config_.TenantId);
  // An empty session id is treated like none, so the header is never sent without a value.
  if (r.sessionId && !r.sessionId->empty()) set("Rorezov-SessionId", *r.sessionId);
  set("Content-Type", "application/json");
  // The caller's headers go last and so can replace any of those above, Content-Type included.
  for (const auto& [name, value] : r.headers) set(name, value);
  // Runs once the list is complete, so it covers values from the configuration, the session and
  // the caller alike. A line break inside a value would end that header and begin another, so one
  // bad entry stops the whole request.
  for (const auto& [name, value] : headers) {
    if (http::unsafeHeaderText(name) || http::unsafeHeaderText(value)) {
      logUnsafeHeader(r.method, logged);
      return std::nullopt;
    }
  }

  http::Request request;
  request.method = r.method;
  request.url = std::move(target);
  request.headers = std::move(headers);
  if (r.body) {
    // dump() throws when a string in the body is not valid UTF-8, and no exception may leave this
    // method because of that.
    try {
      request.body = r.body->dump();
    } catch (const std::exception&) {
      request.body.reset();  // cannot be serialised: the request goes without a body
    }
  }
  // Zero, negative and non-finite values become one millisecond, and the upper bound of one day
  // keeps the conversion to milliseconds well within int64_t.
  double timeout = std::isfinite(r.timeout) && r.timeout > 0 ? std::min(r.timeout, 86400.0) : 0.001;
  auto idle = std::chrono::milliseconds(static_cast<int64_t>(std::ceil(timeout * 1000)));
  // With a timeout of 8, idle is 8000 ms, while the transfer cap and the deadline allow 13 s. The
  // context's overrides replace the first two limits but not the deadline.
  auto wait = idle + std::chrono::seconds(5);
  request.idleTimeout = context_.idleTimeoutOverride.value_or(idle);
  request.transferCap = context_.transferCapOverride.value_or(wait);
  request.clock = &context_.clock.get();
  request.deadline =
      context_.clock.get().now() + std::chrono::duration_cast<platform::Clock::Duration>(wait);

  http::Outcome outcome = http::perform(request);
  if (!outcome.response) {
    logFailed(r.method, logged, outcome.error);
    return std::nullopt;
  }

  HTTPResult result;
  result.status = outcome.response->status;
  // A body that is empty or does not parse as an object leaves json unset, which makes success()
  // false whatever the status.
  if (!outcome.response->body.empty()) {
    result.json = json::parseObject(outcome.response->body);
  }
  // Moved only after status and body have been read. The response is kept because later steps need
  // its headers for signatures, version hints and the admin flag.
  result.response = std::move(outcome.response);
  // A 204 is a normal answer of the status endpoints, and the sign-in poll gets unsuccessful
  // answers while it waits, so neither is logged here. The test needs the trailing slash:
  // "/v1.3/signin", used by startSignin, does not match and its failures are logged.
  if (!result.success() && result.status != 204 && r.path.find("/signin/") == std::string::npos) {
    logAnswered(r.method, logged, result.status, result.message().value_or(""));
  }
  return result;
}

std::string RorezovClient::computerName() const {
  std::string name = context_.system.get().computerName();
  // Keeps the device name in request bodies from being empty.
  return name.empty() ? "Mac" : name;
}

std::string RorezovClient::osVersion() const {
  std::optional<platform::system::OSVersion> v = context_.system.get().osVersion();
  // A version that cannot be read falls back to a default OSVersion, so the text still has three
  // dotted parts.
  if (!v) v = platform::system::OSVersion{};
  return std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
}

namespace {

// Logs a refused path id without its value and gives the caller's "no answer".
void refusedId(std::string_view what) {
  dlog().error("request not sent: the %{public}s is not usable in a request path", {what});
}

}  // namespace

// --- sign-in and device endpoints ----------------------------------------------------------

bool RorezovClient::isHealthy() const {
  // Goes straight to http::perform and not through send, so the probe carries no app id, key or
  // session headers and writes no log line of its own here. Its limits are shorter too: 2 s idle
  // and 3 s in all.
  http::Request request;
  request.method = "GET";
  request.url = baseURL_ + "/ping";
  auto idle = std::chrono::milliseconds(2000);
  request.idleTimeout = context_.idleTimeoutOverride.value_or(idle);
  request.transferCap = context_.transferCapOverride.value_or(std::chrono::milliseconds(3000));
  request.clock = &context_.clock.get();
  request.deadline = context_.clock.get().now() + std::chrono::seconds(3);
  http::Outcome outcome = http::perform(request);
  if (!outcome.response || outcome.response->status != 200) return false;
  auto body = json::parseObject(outcome.response->body);
  if (!body) return false;
  // Either spelling of the key is accepted. When the first is present its value decides, even if
  // it is false.
  if (auto flag = json::getBool(*body, "IsHealthy")) return *flag;
  return json::getBool(*body, "isHealthy").value_or(false);
}

// Opens a sign-in and returns the token that pollSignin asks about. pollSignin does not send its
// nonce, so the value sent here is the one it must be given later to check the approval.
std::optional<std::string> RorezovClient::startSignin(const std::string& deviceId,
                                                      const std::string& nonce) const {
  Request r;
  r.method = "POST";
  r.path = "/v1.3/signin";
  r.query = {{"nonce", nonce}};
  r.body = Json{{"type", 90}, {"data", {{"DeviceId", deviceId}, {"DeviceKey", deviceId}}}};
  r.timeout = 10;
  auto result = send(r);
  if (!result || !result->success()) return std::nullopt;
  // A missing "Data" is read as an empty JSON value, so it ends in the same nullopt as a missing
  // token.
  auto token = json::getString(result->data() ? *result->data() : Json(), "AuthToken");
  if (!token || token->empty()) return std::nullopt;
  return token;
}

// Asks once for the state of a sign-in. Pending covers every outcome that settles nothing,
// including no answer at all, so the caller has to decide when to stop asking.
SigninPoll RorezovClient::pollSignin(const std::string& token, const std::string& nonce) const {
  if (!safePathId(token)) {
    refusedId("sign-in token");
    return {SigninPoll::Pending{}};
  }
  Request r;
  r.method = "GET";
  r.path = "/v1.3/signin/" + token;
  // Taken from r.path and not from token, because splitPath compares positions within the path
  // string.
  r.privatePart = std::string_view(r.path).substr(std::string_view("/v1.3/signin/").size());
  r.query = {{"include_profile", "true"}};
  r.timeout = 8;
  auto result = send(r);
  if (!result) return {SigninPoll::Pending{}};
  const Json* data = result->data();
  if (result->success()) {
    // A success without a user name is not yet an approval. This test also ensures that data is
    // not null, because textOrEmpty gives an empty string for a null object; the code below
    // dereferences data on that basis.
    std::string userName = textOrEmpty(data, "UserName");
    if (userName.empty()) return {SigninPoll::Pending{}};
    std::optional<std::string> messageId, signature;
    if (result->response) {
      messageId = result->response->header(ResponseVerifier::kMessageIdHeader);
      signature = result->response->header(ResponseVerifier::kSignatureHeader);
    }
    // verify returns a reason when the check fails and nothing when it passes. It has to come
    // before the Approved result is filled, since that result carries the user, session and
    // account policy.
    auto reason = ResponseVerifier::verify(ResponseVerifier::Kind::signin(token), messageId,
                                           signature, config_.AppKey, nonce,
                                           context_.clock.get().now(), context_.replays);
    if (reason) {
      dlog().error("sign-in approval rejected: %{public}s", {*reason});
      return {SigninPoll::Failed{protocol::messages::kNotVerified}};
    }
    SigninPoll::Approved approved;
    approved.userName = userName;
    approved.userId = textOrEmpty(data, "UserId");
    approved.sessionId = textOrEmpty(json::getObject(*data, "Session"), "SessionId");
    approved.profile = profile(data, userName);
    approved.decision = LocalAccountDecision::from(data);
    return {std::move(approved)};
  }
  if (result->status == 409) return {SigninPoll::Failed{protocol::messages::kQrUsed}};
  if (result->status == 400) {
    std::string internal = result->json
                               ? json::getString(*result->json, "InternalMessage").value_or("")
                               : std::string();
    auto code = result->code();
    if (code && RorezovCode::signinTerminal().contains(*code)) {
      int64_t reason = *code;
      // For 10302 the cause lies one level deeper, in Data.ReasonCode; for the other codes the
      // code is its own reason. Code 10302 with ReasonCode 10289 gives kAccessExpired, code 10111
      // gives kNotAssigned directly, and 10302 without a readable ReasonCode gives reason 0 and
      // the general message.
      if (*code == 10302) {
        reason = 0;
        if (data != nullptr && data->contains("ReasonCode")) {
          reason = integral((*data)["ReasonCode"]).value_or(0);
        }
      }
      dlog().info("QR sign-in rejected by Rorezov: code %{public}ld reason %{public}ld %{public}s",
                  {*code, reason, internal});
      std::string message = protocol::messages::kSigninRejected;
      if (reason == 10289) message = protocol::messages::kAccessExpired;
      if (reason == 10111) {
        message = protocol::messages::kNotAssigned;
      }
      return {SigninPoll::Rejected{message, reason}};
    }
    // Second chance for a 400 without a listed code: the cause is looked for in the message text.
    // The text is lowered first, so phrases in this list must be written in lower case to match.
    std::string lowered = lowerName(internal);
    for (std::string_view phrase : {"removed or disabled", "no session for this",
                                    "session is expired", "session is not updated"}) {
      if (lowered.find(phrase) != std::string::npos) {
        dlog().info("QR sign-in rejected by Rorezov: %{public}s", {internal});
        return {SigninPoll::Rejected{protocol::messages::kSigninRejected, 0}};
      }
    }
  }
  // Other statuses, such as 500, and a 400 that nothing above recognizes do not end the sign-in.
  return {SigninPoll::Pending{}};
}

// Unreachable is kept for the case without any HTTP answer. An answer that does not confirm the
// user, a 500 included, counts as Wrong, so callers can tell a refusal from a lost connection.
RorezovClient::PasswordCheck RorezovClient::verifyPassword(const std::string& userName,
                                                           const std::string& password,
                                                           const std::string& deviceId) const {
  Request r;
  r.method = "POST";
  r.path = "/v1.4/users/login";
  r.body = Json{{"UserName", userName},
                {"Password", password},
                {"IsPasswordEncrypted", false},
                {"LoginType", 1},
                {"DeviceType", 1},
                {"DeviceName", computerName()},
                {"DeviceId", deviceId},
                {"DeviceKey", deviceId},
                {"OperatingSystem", "macOS"},
                {"OperatingSystemVersion", osVersion()}};
  r.timeout = 15;
  auto result = send(r);
  if (!result) return {PasswordCheck::Unreachable{}};
  if (result->success()) {
    auto name = json::getString(result->data() ? *result->data() : Json(), "UserName");
    // Success alone is not enough: the answer must name the same user, letter case aside. A
    // missing or different name falls through to Wrong.
    if (name && platform::text::equalIgnoringCase(*name, userName)) return {PasswordCheck::Ok{}};
  }
  return {PasswordCheck::Wrong{result->message().value_or(std::string(kNoPassword))}};
}

std::optional<DeviceRegistration> RorezovClient::registerDevice(const std::string& userId,
                                                                const std::string& sessionId,
                                                                const std::string& deviceId) const {
  Request r;
  r.method = "POST";
  r.path = "/v1.4/user-devices";
  r.body = Json{{"userId", userId},
                {"sessionId", sessionId},
                {"deviceId", deviceId},
                {"deviceKey", deviceId},
                {"allowOfflineMode", true},
                {"type", "Computer"},
                {"osName", "macOS"},
                {"osVersion", osVersion()},
                {"name", computerName()},
                {"brand", "Apple"},
                {"model", "Mac"},
                {"appName", "Ziruvod Identity for macOS"},
                {"appPackageName", "com.ziruvod.identityclient"},
                {"appVersion", context_.appVersion}};
  r.timeout = 15;
  auto result = send(r);
  const Json* data = result ? result->data() : nullptr;
  std::optional<std::string> userDeviceId;
  // Registration counts only with a success, a "Data" object and a "UserDeviceId". As userDeviceId
  // is set nowhere else, passing the next check also proves that data is not null for the reads
  // that follow.
  if (result && result->success() && data != nullptr) {
    userDeviceId = json::getString(*data, "UserDeviceId");
  }
  if (!userDeviceId) {
    dlog().error("device registration failed");
    return std::nullopt;
  }
  DeviceRegistration registration;
  // Stored in lower case, the same form that removeDevice signs.
  registration.userDeviceId = lowerName(*userDeviceId);
  // The service may assign its own device id; without one, the id sent in the request stays in
  // use. removeDevice and unlockStatus take this value as serverDeviceId.
  registration.serverDeviceId = json::getString(*data, "DeviceId").value_or(deviceId);
  registration.deviceSecret = json::getString(*data, "DeviceSecret");
  registration.offlineSecret = json::getString(*data, "OfflineSecret");
  // A limit that is present but not a whole number becomes 0, while an absent one leaves the field
  // at its default.
  if (data->contains("OfflineLimit")) {
    registration.offlineLimit = integral((*data)["OfflineLimit"]).value_or(0);
  }
  registration.sessionId = json::getString(*data, "SessionId");
  return registration;
}

// The result is an error text, so nullopt means that the device is gone.
std::optional<std::string> RorezovClient::removeDevice(
    const std::string& userDeviceId, const std::string& serverDeviceId,
    const std::string& sessionId, const std::optional<std::string>& deviceSecret) const {
  constexpr std::string_view kUnreachable = "Rorezov cannot be reached.";
  if (!safePathId(userDeviceId)) {
    refusedId("user-device id");
    return std::string(kUnreachable);
  }
  Request r;
  r.method = "DELETE";
  r.path = "/v1.4/user-devices/" + userDeviceId;
  r.sessionId = sessionId;
  r.timeout = 15;
  // Without a device secret the request relies on the session id alone; with one, it also carries
  // a signature and the time it was made.
  if (deviceSecret && !deviceSecret->empty()) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       context_.clock.get().now().time_since_epoch())
                       .count();
    std::string stamp = std::to_string(seconds);
    // The four parts are joined by line breaks in a fixed order. For id "AB-1", server id "d9" and
    // stamp 1000 the signed text is "remove", "ab-1", "d9" and "1000", each on its own line. The
    // id is lowered here but goes into the path as given, and the same stamp must go into the
    // header, or the signature could not be recomputed.
    std::string message =
        "remove\n" + lowerName(userDeviceId) + "\n" + serverDeviceId + "\n" + stamp;
    r.headers = {{"Rorezov-Device-Signature", hmacSha256Base64(*deviceSecret, message)},
                 {"Rorezov-Device-Timestamp", stamp}};
  }
  auto result = send(r);
  if (!result) return std::string(kUnreachable);
  // A 404 counts as done: the device is already absent, so repeating a removal does no harm.
  if (result->success() || result->status == 404) return std::nullopt;
  if (auto message = result->message()) return message;
  return "HTTP " + std::to_string(result->status);
}

SigninProfile RorezovClient::profile(const Json* data, const std::string& userName) {
  SigninProfile profile;
  // Static so that the reference below stays valid when data is null; lookups then simply find
  // nothing.
  static const Json empty = Json::object();
  const Json& d = data != nullptr ? *data : empty;
  if (d.is_object()) {
    auto it = d.find("LastPasswordChangeDate");
    // The date may arrive as a string or a number and is kept as text in both cases, without being
    // parsed.
    if (it != d.end()) {
      if (it->is_string()) {
        profile.lastPasswordChange = it->get<std::string>();
      } else if (it->is_number()) {
        profile.lastPasswordChange = numberText(*it);
      }
    }
  }
  const Json* profileObject = json::getObject(d, "Profile");
  const Json* values =
      profileObject != nullptr ? json::getObject(*profileObject, "Values") : nullptr;
  std::string first, last;
  bool haveFirst = false, haveLast = false;
  if (values != nullptr) {
    // Keys are visited in sorted order; the first matching key wins.
    for (const auto& [key, value] : values->items()) {
      // Matches part of the key in any letter case, so a prefixed key such as "x.FirstName" also
      // fits.
      std::string k = lowerName(key);
      if (!haveFirst && k.find("firstname") != std::string::npos) {
        // Set even when the value is not a string, so a null under the first matching key leaves
        // the name empty and later matches are not tried.
        haveFirst = true;
        if (value.is_string()) first = value.get<std::string>();
      }
      if (!haveLast && k.find("lastname") != std::string::npos) {
        haveLast = true;
        if (value.is_string()) last = value.get<std::string>();
      }
    }
  }
  // Joining first and trimming afterwards handles a missing half: "Ann" with no last name gives
  // "Ann " and then "Ann". With both missing only the space remains, it is trimmed away, and the
  // fallbacks below apply.
  std::string name = first + " " + last;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!name.empty() && blank(name.front())) name.erase(name.begin());
  while (!name.empty() && blank(name.back())) name.pop_back();
  if (name.empty()) name = json::getString(d, "FormattedUserName").value_or(userName);
  profile.displayName = name;
  return profile;
}

// --- push and device-status endpoints ------------------------------------------------------

RorezovClient::AuthenticatorLookup RorezovClient::mobileAuthenticatorId(
    const std::string& userName) const {
  // The name travels as one path segment, so "/" is encoded too; "." and ".." would still be
  // read as path steps and are refused.
  if (userName.empty() || userName == "." || userName == ".." ||
      std::any_of(userName.begin(), userName.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    refusedId("user name");
    return {AuthenticatorLookup::Unreachable{}};
  }
  Request r;
  r.method = "GET";
  const std::string prefix = "/v1.3/mfa/options/by-username/";
  r.path = prefix + encodeSegment(userName);
  // Covers the encoded name, from the end of the prefix to the end of the path, so log lines
  // withhold it.
  r.privatePart = std::string_view(r.path).substr(prefix.size());
  r.timeout = 15;
  auto result = send(r);
  if (!result) return {AuthenticatorLookup::Unreachable{}};
  if (!result->success()) return {AuthenticatorLookup::None{}};
  // Read from the body directly because data() returns objects only and "Data" is a list here.
  // success() has already shown that json is present.
  const Json* list = json::getArray(*result->json, "Data");
  if (list == nullptr) return {AuthenticatorLookup::None{}};
  // One entry that is not an object discards the whole list, which also lets the loop below read
  // fields without checking each entry.
  if (!std::all_of(list->begin(), list->end(), [](const Json& j) { return j.is_object(); })) {
    return {AuthenticatorLookup::None{}};
  }
  for (const Json& entry : *list) {
    // The comparison is exact, and the first entry named "Mobile" decides: if it has no id, the
    // result is None and later entries are not looked at.
    if (json::getString(entry, "Name") != "Mobile") continue;
    if (auto id = json::getString(entry, "Id")) return {AuthenticatorLookup::Found{*id}};
    return {AuthenticatorLookup::None{}};
  }
  return {AuthenticatorLookup::None{}};
}

// Makes one round of a push approval. The first round has no usage id; Pending hands one back, and
// the caller passes it into the next round to continue the same request.
PushResult RorezovClient::pushRound(const std::string& authenticatorId,
                                    const std::optional<std::string>& usageId,
                                    const std::string& deviceId) const {
  constexpr std::string_view kNoResponse = "No response from the server.";
  bool withUsage = usageId && !usageId->empty();
  if (!safePathId(authenticatorId)) {
    refusedId("authenticator id");
    return {PushResult::Failed{std::string(kNoResponse)}};
  }
  if (withUsage && !safePathId(*usageId)) {
    refusedId("usage id");
    return {PushResult::Failed{std::string(kNoResponse)}};
  }
  Request r;
  r.method = "POST";
  r.path = "/v1.3/mfa/request/" + authenticatorId;
  // For authenticator "A1" the first round posts to "/v1.3/mfa/request/A1" and a later one with
  // usage "U7" to "/v1.3/mfa/request/A1/U7".
  if (withUsage) r.path += "/" + *usageId;
  r.body = Json{{"isPasswordless", true},
                {"deviceType", "Computer"},
                {"deviceName", computerName()},
                {"deviceId", deviceId},
                {"deviceKey", deviceId}};
  r.timeout = 60;
  auto result = send(r);
  if (!result) return {PushResult::Failed{std::string(kNoResponse)}};
  const Json* data = result->data();
  if (result->success() && data != nullptr) {
    return {PushResult::Approved{textOrEmpty(data, "UserId"), textOrEmpty(data, "SessionId"),
                                 LocalAccountDecision::from(data)}};
  }
  // 499 is the "Code" in the body, not the HTTP status. Without a usage id there is nothing to
  // continue, so the answer falls through to Declined.
  if (result->code() == 499 && data != nullptr) {
    if (auto usage = json::getString(*data, "UsageId")) return {PushResult::Pending{*usage}};
  }
  return {PushResult::Declined{result->message().value_or(protocol::messages::kPushDeclined)}};
}

// Forwards the version headers of an answer to the assets object, if the context has one. Both
// status methods call it before they look at the status, so refusals and idle answers deliver
// hints too.
void RorezovClient::passHints(const HTTPResult& result) const {
  if (context_.assets == nullptr) return;
  std::optional<std::string> language, branding;
  if (result.response) {
    language = result.response->header("Rorezov-Language-Version");
    branding = result.response->header("Rorezov-Branding-Version");
  }
  context_.assets->hint(language, branding);
}

namespace {

// Three outcomes: nullopt when the header is absent, true for "true" in any letter case, and false
// for every other text, "1" included. Callers should keep "not stated" apart from "false".
std::optional<bool> adminFlag(const HTTPResult& result) {
  if (!result.response) return std::nullopt;
  auto value = result.response->header("Rorezov-Local-Account-Admin");
  if (!value) return std::nullopt;
  return lowerName(*value) == "true";
}

}  // namespace

// The admin flag is passed on only with a successful 200 or a 204. In the other outcomes it is
// nullopt, even if the header was there.
RorezovClient::LockStatus RorezovClient::lockStatus(const std::string& userDeviceId,
                                                    const std::string& sessionId) const {
  if (!safePathId(userDeviceId)) {
    refusedId("user-device id");
    return {{DeviceStatus::Failed{"no response"}}, std::nullopt};
  }
  Request r;
  r.method = "GET";
  r.path = "/v1.4/user-devices/" + userDeviceId + "/lock-status";
  r.sessionId = sessionId;
  r.timeout = 8;
  auto result = send(r);
  if (!result) return {{DeviceStatus::Failed{"no response"}}, std::nullopt};
  passHints(*result);
  std::optional<bool> admin = adminFlag(*result);
  if (result->status == 200 && result->success()) return {{DeviceStatus::Active{}}, admin};
  if (result->status == 400 || result->status == 401) {
    return {{DeviceStatus::Refused{}}, std::nullopt};
  }
  if (result->status == 204) return {{DeviceStatus::Idle{}}, admin};
  // Unlisted answers, such as a 500 or a 200 without success, are read as Idle, so a passing
  // server error is not taken for a refusal.
  return {{DeviceStatus::Idle{}}, std::nullopt};
}

// Asks the same endpoint as lockStatus but reads it more strictly: whatever is neither a
// successful 200 nor a 204 becomes Refused, with the service's code and message for the caller to
// judge.
RorezovClient::PresenceCheck RorezovClient::presenceCheck(const std::string& userDeviceId,
                                                          const std::string& sessionId) const {
  if (!safePathId(userDeviceId)) {
    refusedId("user-device id");
    return {PresenceCheck::Unreachable{}};
  }
  Request r;
  r.method = "GET";
  r.path = "/v1.4/user-devices/" + userDeviceId + "/lock-status";
  r.sessionId = sessionId;
  r.timeout = 10;
  auto result = send(r);
  if (!result) return {PresenceCheck::Unreachable{}};
  passHints(*result);
  if (result->status == 200 && result->success()) return {PresenceCheck::Locked{}};
  if (result->status == 204) return {PresenceCheck::Clear{adminFlag(*result)}};
  return {PresenceCheck::Refused{result->code(), result->message()}};
}

DeviceStatus RorezovClient::unlockStatus(const std::string& userDeviceId,
                                         const std::string& sessionId,
                                         const std::string& serverDeviceId,
                                         const std::string& deviceSecret) const {
  if (!safePathId(userDeviceId)) {
    refusedId("user-device id");
    return {DeviceStatus::Failed{"no response"}};
  }
  // A new nonce for each call ties the signed answer to this very request, so an earlier answer
  // does not fit a later question.
  std::string nonce = context_.random.get().uuid(false);
  Request r;
  r.method = "GET";
  r.path = "/v1.4/user-devices/" + userDeviceId + "/unlock-status";
  r.query = {{"nonce", nonce}};
  r.sessionId = sessionId;
  r.timeout = 8;
  auto result = send(r);
  if (!result) return {DeviceStatus::Failed{"no response"}};
  if (result->status == 200 && result->success()) {
    std::optional<std::string> messageId, signature;
    if (result->response) {
      messageId = result->response->header(ResponseVerifier::kMessageIdHeader);
      signature = result->response->header(ResponseVerifier::kSignatureHeader);
    }
    // The check uses the device secret from registration, where pollSignin uses the app key, and
    // covers both device ids. Only this branch can report Active, so it alone needs a verified
    // signature.
    auto reason = ResponseVerifier::verify(
        ResponseVerifier::Kind::unlock(userDeviceId, serverDeviceId), messageId, signature,
        deviceSecret, nonce, context_.clock.get().now(), context_.replays);
    if (reason) {
      dlog().error("unlock rejected: %{public}s", {*reason});
      return {DeviceStatus::Failed{*reason}};
    }
    const Json* data = result->data();
    return {
        DeviceStatus::Active{data != nullptr ? json::getString(*data, "SessionId") : std::nullopt}};
  }
  if (result->status == 204) return {DeviceStatus::Idle{}};
  if (result->status == 400) return {DeviceStatus::Refused{}};
  // A 401 means Refused only when its message mentions the session. Other 401 answers are reported
  // as Failed, with the service's message or the bare status.
  if (result->status == 401 &&
      lowerName(result->message().value_or("")).find("session") != std::string::npos) {
    return {DeviceStatus::Refused{}};
  }
  if (auto message = result->message()) return {DeviceStatus::Failed{*message}};
  return {DeviceStatus::Failed{"HTTP " + std::to_string(result->status)}};
}

}  // namespace zuzudaz
