#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/clock.h"

namespace zuzudaz::http {

// The certificate authorities the daemon trusts for the identity service: the system's CA bundle
// "/etc/ssl/certs/ca-certificates.crt", resolved under the system root. Certificate and host
// checks are always on; there is no way to turn them off.
std::string trustedCABundle();

using Headers = std::vector<std::pair<std::string, std::string>>;

// True when a header name or value holds a carriage return, a line feed or a NUL, which would
// let the text start a header or a request of its own.
bool unsafeHeaderText(std::string_view text);

struct Request {
  std::string method;  // "GET", "POST", "DELETE"
  std::string url;     // complete https address
  // Sent exactly as given (no user agent, no accept header, no "Expect"); an empty value is sent
  // as an empty header.
  Headers headers;
  std::optional<std::string> body;
  // libcurl's own limits: no connection within `idleTimeout`, or no byte moving for that long,
  // ends the transfer; `transferCap` bounds the whole transfer.
  std::chrono::milliseconds idleTimeout{20'000};
  std::chrono::milliseconds transferCap{25'000};
  // The caller's wait, on the daemon's clock: the transfer is abandoned when `clock` reaches it.
  platform::Clock* clock = nullptr;
  platform::Clock::TimePoint deadline{};
};

struct Response {
  int64_t status = 0;
  // The final answer's headers in the order received (interim answers are dropped).
  Headers headers;
  std::string body;

  // Case-insensitive; a repeated header gives its values joined by ", ".
  std::optional<std::string> header(std::string_view name) const;
};

struct Outcome {
  std::optional<Response> response;  // absent: no HTTP answer
  std::string error;                 // why there is no answer
  bool timedOut = false;             // the caller's wait ran out
};

// Runs one request on the calling thread over the process's shared connection pool: TLS with the
// trusted bundle, HTTPS only, no redirects, no cookies, no cache. Never throws.
Outcome perform(const Request& request);

// Frees the pooled connection holders, all but the most recently used one, that have waited unused
// for at least `unusedFor`, with their connections: what a burst of concurrent requests opened
// goes again once the burst is over.
void releaseSurplusConnections(std::chrono::steady_clock::duration unusedFor);

// The connection holders waiting in the pool for the next request.
size_t pooledConnectionHolders();

}  // namespace zuzudaz::http
