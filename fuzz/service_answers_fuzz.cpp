// The identity service's answers, as each endpoint of the service client reads them. The input
// is one answer in text form:
//
//   endpoint          ping, signin, poll, password, register, remove, authenticator, push, lock,
//                     presence or unlock
//   status            the HTTP status; "-" for no answer at all
//   Name: value       headers, one a line, up to an empty line; a line "signed" adds the two
//                     headers of a genuine signed answer for this request
//   body              the rest
//
// The client runs as the daemon runs it, up to the transport: the link replaces the transport's
// one function (see CMakeLists.txt) by the answer of the input. An approval that releases a
// password on its own (a sign-in, an unlock) must never pass without a genuine signature.
#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "daemon/core/daemon_state.h"
#include "daemon/service/http_transport.h"
#include "daemon/service/response_verifier.h"
#include "daemon/service/rorezov_client.h"
#include "fixed_system.h"
#include "fuzz_support.h"
#include "platform/base/clock.h"
#include "platform/base/random.h"
#include "platform/system/system_info.h"
#include "testing/signed_answer/signed_answer.h"

namespace http = zuzudaz::http;
using zuzudaz::DeviceStatus;
using zuzudaz::RorezovClient;
using zuzudaz::SigninPoll;

namespace {

constexpr char kAppKey[] = "fuzz-app-key-0123456789";
constexpr char kDeviceSecret[] = "fuzz-device-secret-0123";
constexpr char kNonce[] = "nonce-1";
constexpr char kUserDeviceId[] = "ud-1";
constexpr char kServerDeviceId[] = "sd-1";

// Nonces of the client come from here: all zero bytes, so the one an unlock sends is known.
class ZeroRandom final : public platform::Random {
 public:
  void fill(void* out, size_t n) override { std::fill_n(static_cast<unsigned char*>(out), n, 0); }
};

using fuzz::FixedSystem;

struct Answer {
  bool none = false;
  http::Response response;
  bool sign = false;
};

// The answer the transport gives to the next request.
Answer next;

platform::ManualClock& fuzzClock() {
  static platform::ManualClock instance;
  return instance;
}

const RorezovClient& client() {
  static ZeroRandom random;
  static FixedSystem system;
  static zuzudaz::ResponseVerifier::ReplayCache replays;
  static const RorezovClient instance = [] {
    zuzudaz::AppConfig config;
    config.AccountURL = "https://tenant.example.com/api";
    config.AppId = "fuzz-app";
    config.AppKey = kAppKey;
    config.TenantId = "t";
    zuzudaz::ServiceContext context(fuzzClock(), system, random, replays);
    context.appVersion = "1.0.0";
    auto made = RorezovClient::make(config, context);
    if (!made) fuzz::broken("the fuzz configuration gives no client");
    return *made;
  }();
  return instance;
}

std::string_view line(std::string_view& input) {
  size_t end = input.find('\n');
  std::string_view out = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return out;
}

// Adds the headers of a genuine signed answer: a sign-in approval for `token`, or an unlock
// approval of this device.
void addSignature(const std::optional<std::string>& token) {
  testing_support::SignedAnswer answer;
  answer.expiry = testing_support::expiryText(fuzzClock().now() + std::chrono::seconds(60));
  answer.iv = std::string(16, 'i');
  if (token) {
    answer.secret = kAppKey;
    answer.messageId = *token;
    answer.nonce = kNonce;
  } else {
    static uint64_t count = 0;
    answer.secret = kDeviceSecret;
    answer.messageId = "UNL-" + std::to_string(++count);
    answer.nonce = ZeroRandom().uuid(false);
    answer.unlock = testing_support::SignedAnswer::Device{kUserDeviceId, kServerDeviceId};
  }
  for (const auto& [name, value] : testing_support::signAnswer(answer).asMap()) {
    next.response.headers.emplace_back(name, value);
  }
}

}  // namespace

// The transport: the input's answer, whatever was asked.
http::Outcome fuzzPerform(const http::Request& request) __asm__(
    "__wrap__ZN7zuzudaz4http7performERKNS0_7RequestE");
http::Outcome fuzzPerform(const http::Request& request) {
  if (request.url.rfind("https://tenant.example.com/api", 0) != 0) {
    fuzz::broken("a request leaves the service's address");
  }
  http::Outcome outcome;
  if (next.none) {
    outcome.error = "no answer";
  } else {
    outcome.response = next.response;
  }
  return outcome;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::text(data, size);
  std::string endpoint(line(input));
  std::string_view status = line(input);
  next = Answer{};
  next.none = status == "-";
  if (!next.none) {
    int64_t value = 0;
    std::from_chars(status.data(), status.data() + status.size(), value);
    next.response.status = value;
  }
  while (!input.empty()) {
    std::string_view header = line(input);
    if (header.empty()) break;
    if (header == "signed") {
      next.sign = true;
      continue;
    }
    size_t colon = header.find(':');
    std::string_view name = header.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : header.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    next.response.headers.emplace_back(name, value);
  }
  next.response.body = std::string(input);

  // Every signed approval is fresh: a new token each time, and the clock moved past the time the
  // verifier remembers an approval (and back to its start now and then, far from the end of its
  // range).
  static uint64_t round = 0;
  std::string token = "tok-" + std::to_string(++round);
  static const platform::Clock::TimePoint start = fuzzClock().now();
  if (fuzzClock().now() - start > std::chrono::hours(24 * 365 * 50)) fuzzClock().set(start);
  fuzzClock().advance(std::chrono::seconds(1801));
  if (next.sign) addSignature(endpoint == "unlock" ? std::nullopt : std::optional(token));

  const RorezovClient& c = client();
  bool answered = !next.none;
  bool ok = answered && next.response.status == 200;
  if (endpoint == "ping") {
    (void)c.isHealthy();
  } else if (endpoint == "signin") {
    auto started = c.startSignin("D", kNonce);
    if (started && (!ok || started->empty())) fuzz::broken("a sign-in starts without a token");
  } else if (endpoint == "poll") {
    SigninPoll poll = c.pollSignin(token, kNonce);
    if (std::holds_alternative<SigninPoll::Approved>(poll.value) && !(ok && next.sign)) {
      fuzz::broken("a sign-in is approved without a signed answer");
    }
  } else if (endpoint == "password") {
    auto check = c.verifyPassword("bob@example.com", "pw", "D");
    if (std::holds_alternative<RorezovClient::PasswordCheck::Ok>(check.value) && !ok) {
      fuzz::broken("a password is taken without a successful answer");
    }
  } else if (endpoint == "register") {
    auto registration = c.registerDevice("u-1", "s-1", "D");
    if (registration && !ok) fuzz::broken("a device is registered without a successful answer");
    if (registration &&
        zuzudaz::lowerName(registration->userDeviceId) != registration->userDeviceId) {
      fuzz::broken("a registered user-device id is not lower-cased");
    }
  } else if (endpoint == "remove") {
    (void)c.removeDevice(kUserDeviceId, kServerDeviceId, "s-1", std::string(kDeviceSecret));
  } else if (endpoint == "authenticator") {
    (void)c.mobileAuthenticatorId("bob@example.com");
  } else if (endpoint == "push") {
    (void)c.pushRound("AUTH-1", std::string("U-1"), "D");
  } else if (endpoint == "lock") {
    (void)c.lockStatus(kUserDeviceId, "s-1");
  } else if (endpoint == "presence") {
    (void)c.presenceCheck(kUserDeviceId, "s-1");
  } else if (endpoint == "unlock") {
    DeviceStatus status = c.unlockStatus(kUserDeviceId, "s-1", kServerDeviceId, kDeviceSecret);
    if (std::holds_alternative<DeviceStatus::Active>(status.value) && !(ok && next.sign)) {
      fuzz::broken("an unlock is approved without a signed answer");
    }
  }
  return 0;
}
