// Round trips of the identity-service client against the stand-in service on loopback (TLS):
// the health check and a sign-in poll that finds no decision yet, the two calls the daemon
// repeats most. BM_ClientAgainstRawCurl makes the same two requests with plain libcurl (one easy
// handle, kept alive, the same TLS settings and CA bundle) in alternating rounds in the same run
// and prints the client's medians as ratios to those. Run a Release build:
//   build/daemon/service/service_bench

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/service/http_transport.h"
#include "daemon/service/rorezov_client.h"
#include "testing/rorezov_standin/rorezov_standin.h"
#include "testing/support/temp_root.h"

namespace {

// One stand-in for the whole run, trusted through a temporary system root.
struct Service {
  testing_support::TempRoot root;
  testing_support::RorezovStandin standin;
  zuzudaz::AppConfig config;
  platform::system::LocalSystemInfo system;
  zuzudaz::ResponseVerifier::ReplayCache replays;
  zuzudaz::ServiceContext context{platform::Clock::real(), system, platform::Random::system(),
                                  replays};

  static testing_support::RorezovStandin::Options options() {
    testing_support::RorezovStandin::Options o;
    o.keepAlive = true;  // the client keeps its connections; so does the service
    return o;
  }

  Service() : standin(options()) {
    standin.trustUnder(root.root());
    config.AccountURL = standin.accountURL();
    config.AppId = standin.options().appId;
    config.AppKey = standin.options().appKey;
    config.TenantId = standin.options().tenantId;
    context.appVersion = zuzudaz::ServiceContext::projectVersion();
  }

  std::optional<zuzudaz::RorezovClient> client() const {
    return zuzudaz::RorezovClient::make(config, context);
  }

  // Made on first use; at exit (every benchmark thread joined by then) the stand-in stops and the
  // temporary root goes with its certificates.
  static Service& shared() {
    static Service* service = [] {
      std::atexit([] { delete service; });
      return new Service();
    }();
    return *service;
  }
};

void BM_HealthCheck(benchmark::State& state) {
  auto client = Service::shared().client();
  for (auto _ : state) {
    bool healthy = client->isHealthy();
    if (!healthy) state.SkipWithError("health check failed");
    benchmark::DoNotOptimize(healthy);
  }
}
BENCHMARK(BM_HealthCheck)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SigninPoll(benchmark::State& state) {
  const std::string nonce = "0f0e0d0c-aaaa-4bbb-8ccc-111122223333";
  auto client = Service::shared().client();
  auto token = client->startSignin("5A2B3C4D-1111-4222-8333-444455556666", nonce);
  if (!token) {
    state.SkipWithError("no sign-in token");
    return;
  }
  for (auto _ : state) {
    zuzudaz::SigninPoll poll = client->pollSignin(*token, nonce);
    if (!std::holds_alternative<zuzudaz::SigninPoll::Pending>(poll.value)) {
      state.SkipWithError("poll was not pending");
    }
    benchmark::DoNotOptimize(poll);
  }
}
BENCHMARK(BM_SigninPoll)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Several threads polling at once, as the daemon's work queue does.
BENCHMARK(BM_SigninPoll)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(8);

// The floor: the same GET requests with nothing but libcurl, on one easy handle that keeps its
// connection, with the transport's TLS settings and the same CA bundle.
class RawCurl {
 public:
  RawCurl() : easy_(curl_easy_init()), bundle_(zuzudaz::http::trustedCABundle()) {
    CURL* e = easy_.get();
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_CAINFO, bundle_.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body_);
  }

  // One GET with exactly `headers`; true when it answered 200 with a body.
  bool get(const std::string& url, curl_slist* headers) {
    CURL* e = easy_.get();
    body_.clear();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    long status = 0;
    return curl_easy_perform(e) == CURLE_OK &&
           curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200 &&
           !body_.empty();
  }

 private:
  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }
  struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
  };
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::string bundle_;
  std::string body_;
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The header lines the client sends: none of libcurl's own "Accept" or "Expect", and for the
// service's endpoints the application's identity.
Slist headerLines(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const auto& line : lines) list = curl_slist_append(list, line.c_str());
  return Slist(list);
}

double medianMicros(std::vector<double> samples) {
  if (samples.empty()) return 0;
  auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), mid, samples.end());
  return *mid;
}

// Times each call of `call` in microseconds into `into`; false when a call failed.
template <typename Call>
bool timeCalls(int count, std::vector<double>& into, Call call) {
  for (int i = 0; i < count; ++i) {
    auto start = std::chrono::steady_clock::now();
    bool ok = call();
    into.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!ok) return false;
  }
  return true;
}

// The client and plain libcurl in alternating rounds (which one goes first alternates too), so a
// change in the machine's load touches both alike. Counters: medians in µs and the client's
// ratio to plain libcurl, for the health check and the pending sign-in poll.
void BM_ClientAgainstRawCurl(benchmark::State& state) {
  constexpr int kRounds = 20;
  constexpr int kCallsPerRound = 100;
  const Service& service = Service::shared();
  const std::string nonce = "0f0e0d0c-aaaa-4bbb-8ccc-111122223333";
  auto client = service.client();
  auto base = zuzudaz::AppConfig::normalize(service.config.AccountURL);
  auto token =
      client ? client->startSignin("5A2B3C4D-1111-4222-8333-444455556666", nonce) : std::nullopt;
  if (!client || !base || !token) {
    state.SkipWithError("no client or no sign-in token");
    return;
  }
  const std::string pingURL = *base + "/ping";
  const std::string pollURL = *base + "/v1.3/signin/" + *token + "?include_profile=true";
  Slist pingHeaders = headerLines({"Accept:", "Expect:"});
  Slist pollHeaders = headerLines({"Rorezov-AppId: " + service.config.AppId,
                                   "Rorezov-AppKey: " + service.config.AppKey,
                                   "Rorezov-TenantId: " + service.config.TenantId,
                                   "Content-Type: application/json", "Accept:", "Expect:"});
  RawCurl raw;

  auto clientPing = [&] { return client->isHealthy(); };
  auto clientPoll = [&] {
    return std::holds_alternative<zuzudaz::SigninPoll::Pending>(
        client->pollSignin(*token, nonce).value);
  };
  auto rawPing = [&] { return raw.get(pingURL, pingHeaders.get()); };
  auto rawPoll = [&] { return raw.get(pollURL, pollHeaders.get()); };

  for (auto _ : state) {
    std::vector<double> clientPings, rawPings, clientPolls, rawPolls;
    bool ok = true;
    // A first call each, untimed: the connections are made before the rounds start.
    ok = clientPing() && rawPing();
    for (int round = 0; ok && round < kRounds; ++round) {
      auto clientRound = [&] {
        return timeCalls(kCallsPerRound, clientPings, clientPing) &&
               timeCalls(kCallsPerRound, clientPolls, clientPoll);
      };
      auto rawRound = [&] {
        return timeCalls(kCallsPerRound, rawPings, rawPing) &&
               timeCalls(kCallsPerRound, rawPolls, rawPoll);
      };
      ok = round % 2 == 0 ? clientRound() && rawRound() : rawRound() && clientRound();
    }
    if (!ok) {
      state.SkipWithError("a request failed");
      return;
    }
    const double clientPingUs = medianMicros(clientPings), rawPingUs = medianMicros(rawPings);
    const double clientPollUs = medianMicros(clientPolls), rawPollUs = medianMicros(rawPolls);
    state.counters["health_client_us"] = clientPingUs;
    state.counters["health_raw_curl_us"] = rawPingUs;
    state.counters["health_ratio"] = clientPingUs / rawPingUs;
    state.counters["poll_client_us"] = clientPollUs;
    state.counters["poll_raw_curl_us"] = rawPollUs;
    state.counters["poll_ratio"] = clientPollUs / rawPollUs;
  }
}
BENCHMARK(BM_ClientAgainstRawCurl)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
