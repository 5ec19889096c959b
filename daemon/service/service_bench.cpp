// Round trips of the identity-service client against the stand-in service on loopback (TLS):
// the health check and a sign-in poll that finds no decision yet, the two calls the daemon
// repeats most. Run a Release build: build/bench/service_bench

#include <benchmark/benchmark.h>

#include <memory>

#include "daemon/service/rorezov_client.h"
#include "testing/rorezov_standin/rorezov_standin.h"
#include "testing/support/temp_root.h"

namespace {

// One stand-in for the whole run, trusted through a temporary system root.
struct Service {
  testing_support::TempRoot root;
  testing_support::RorezovStandin standin;
  zuzudaz::AppConfig config;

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
  }

  static Service& shared() {
    static Service* service = new Service();
    return *service;
  }
};

void BM_HealthCheck(benchmark::State& state) {
  auto client = zuzudaz::RorezovClient::make(Service::shared().config);
  for (auto _ : state) {
    bool healthy = client->isHealthy();
    if (!healthy) state.SkipWithError("health check failed");
    benchmark::DoNotOptimize(healthy);
  }
}
BENCHMARK(BM_HealthCheck)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SigninPoll(benchmark::State& state) {
  const std::string nonce = "0f0e0d0c-aaaa-4bbb-8ccc-111122223333";
  auto client = zuzudaz::RorezovClient::make(Service::shared().config);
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

}  // namespace

BENCHMARK_MAIN();
