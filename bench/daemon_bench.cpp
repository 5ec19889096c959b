// Round trips through the running daemon's agent service against the identity-service stand-in
// (TLS on loopback, connections kept alive as the daemon's client keeps them), as the sign-in
// plug-in makes them: "status" and a "qrPoll" that finds no decision yet, each on a new
// connection. BM_IdleAndBurst first measures the configured daemon at rest (resident memory and
// threads), then sends a burst of clients at once and reports how soon its memory is back within
// 2 MB of that. BM_PollLoad then runs many plug-ins at once, each polling once a second, and
// reports errors, the median and 99th percentile round trip and the daemon's peak resident memory
// (VmHWM). Runs as root (the daemon does). Run a Release build:
//   build/bench/daemon_bench
// ZIRUVOD_BENCH_CLIENTS and ZIRUVOD_BENCH_SECONDS change the load (default 200 clients, 60 s).
// The daemon, the stand-in and the temporary root (with the certificates) go when it ends.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/xpc/xpc.h"
#include "protocol/daemon_client.h"
#include "protocol/requirements.h"
#include "protocol/services.h"
#include "testing/daemon_harness/daemon_harness.h"
#include "testing/rorezov_standin/rorezov_standin.h"
#include "testing/support/run_program.h"
#include "testing/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using Dict = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

std::optional<Dict> agent(const Dict& request) {
  return protocol::DaemonClient::call(protocol::Services::agent, request, std::chrono::seconds(30));
}

// The stand-in, a sandbox root and the daemon configured against it, for the whole run.
struct World {
  testing_support::TempRoot root;
  testing_support::RorezovStandin standin{standinOptions()};
  std::optional<testing_support::DaemonProcess> daemon;
  bool ready = false;

  static testing_support::RorezovStandin::Options standinOptions() {
    testing_support::RorezovStandin::Options o;
    o.keepAlive = true;  // the daemon's client keeps its connections; so does the service
    return o;
  }

  World() {
    standin.trustUnder(root.root());
    root.writeFile("/System/Library/CoreServices/SystemVersion.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>ProductVersion</key><string>14.2</string></dict></plist>\n");
    root.writeFile("/etc/ziruvod/computer-name", "Test Mac\n");
    fs::create_directories(root.path("/etc/pam.d"));
    // The daemon, and this program as the sign-in agent that hosts the plug-in.
    root.writeFile("/etc/ziruvod/code-identities.json",
                   testing_support::identityTable(
                       {testing_support::daemonIdentity(ZUZUDAZ_PATH),
                        {testing_support::selfPath(), "com.apple.SecurityAgent", "", "apple"}}));
    daemon.emplace(ZUZUDAZ_PATH, root.path("/daemon.log"));
    ready = daemon->awaitServices(root.runDir()) && configure();
  }

  // zuzudaz --configure, with the application key on standard input.
  bool configure() {
    const auto& o = standin.options();
    auto outcome = testing_support::runProgram(
        {ZUZUDAZ_PATH, "--configure", "url=" + standin.accountURL(), "key=" + o.appId, "secret=-",
         "tenant=" + o.tenantId, "mode=ziruvod"},
        o.appKey + "\n");
    return outcome.exit == 0;
  }

  // Peak resident memory of the daemon so far, in kB.
  long peakRssKb() const {
    std::ifstream in("/proc/" + std::to_string(daemon->pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
  }

  struct Usage {
    long rssKb = -1;
    long threads = -1;
    long anonKb = -1;  // of the resident memory, what is not a file's (heap, stacks)
  };
  // The daemon's resident memory and threads now.
  Usage usage() const {
    Usage u;
    std::ifstream in("/proc/" + std::to_string(daemon->pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmRSS:", 0) == 0) u.rssKb = std::atol(line.c_str() + 6);
      if (line.rfind("Threads:", 0) == 0) u.threads = std::atol(line.c_str() + 8);
      if (line.rfind("RssAnon:", 0) == 0) u.anonKb = std::atol(line.c_str() + 8);
    }
    return u;
  }

  // Made on first use; at exit (every benchmark thread joined by then) the daemon is stopped
  // first, then the stand-in, and the temporary root goes with its certificates.
  static World*& instance() {
    static World* world = nullptr;
    return world;
  }
  static World& shared() {
    if (instance() == nullptr) {
      instance() = new World();
      std::atexit([] {
        delete instance();
        instance() = nullptr;
      });
    }
    return *instance();
  }
};

bool usable(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("the daemon runs as root");
    return false;
  }
  if (!World::shared().ready) {
    state.SkipWithError("the daemon did not start or could not be configured");
    return false;
  }
  return true;
}

int envNumber(const char* name, int fallback) {
  const char* value = std::getenv(name);
  int n = value ? std::atoi(value) : 0;
  return n > 0 ? n : fallback;
}

// The configured daemon at rest, then a burst of clients at once (each asks for the status, which
// leaves nothing behind in the daemon), then the minute after it. Goals: idle ≤ 15 MB resident and
// ≤ 20 threads; back within 2 MB of idle within a minute of the burst.
void BM_IdleAndBurst(benchmark::State& state) {
  if (!usable(state)) return;
  const int clients = envNumber("ZIRUVOD_BENCH_CLIENTS", 200);
  World& world = World::shared();
  for (auto _ : state) {
    // At rest: what a burst before left (pool threads, freed memory) has had time to go.
    std::this_thread::sleep_for(std::chrono::seconds(40));
    const World::Usage idle = world.usage();
    std::atomic<long> errors{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        auto status = agent({{"cmd", "status"}, {"mode", "login"}});
        if (!status || (*status)["online"] != "true") ++errors;
      });
    }
    for (auto& t : threads) t.join();
    const World::Usage burst = world.usage();
    const auto after = Clock::now();
    double backAfter = -1;
    World::Usage settled = burst;
    while (Clock::now() - after < std::chrono::seconds(60)) {
      settled = world.usage();
      if (settled.rssKb <= idle.rssKb + 2048) {
        backAfter = std::chrono::duration<double>(Clock::now() - after).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    state.counters["clients"] = clients;
    state.counters["errors"] = static_cast<double>(errors.load());
    state.counters["idle_rss_kB"] = static_cast<double>(idle.rssKb);
    state.counters["idle_threads"] = static_cast<double>(idle.threads);
    state.counters["burst_rss_kB"] = static_cast<double>(burst.rssKb);
    state.counters["burst_threads"] = static_cast<double>(burst.threads);
    state.counters["idle_anon_kB"] = static_cast<double>(idle.anonKb);
    state.counters["settled_rss_kB"] = static_cast<double>(settled.rssKb);
    state.counters["settled_anon_kB"] = static_cast<double>(settled.anonKb);
    state.counters["settled_threads"] = static_cast<double>(settled.threads);
    // -1: not back within 2 MB of idle in a minute.
    state.counters["back_within_2MB_after_s"] = backAfter;
  }
}
BENCHMARK(BM_IdleAndBurst)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Status(benchmark::State& state) {
  if (!usable(state)) return;
  for (auto _ : state) {
    auto reply = agent({{"cmd", "status"}, {"mode", "login"}});
    if (!reply || (*reply)["online"] != "true") {
      state.SkipWithError("status failed");
      break;
    }
  }
}
BENCHMARK(BM_Status)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QrPoll(benchmark::State& state) {
  if (!usable(state)) return;
  auto started = agent({{"cmd", "qrStart"}, {"mode", "login"}});
  if (!started || (*started)["ok"] != "true") {
    state.SkipWithError("qrStart failed");
    return;
  }
  for (auto _ : state) {
    auto reply = agent({{"cmd", "qrPoll"}, {"id", (*started)["id"]}});
    if (!reply || (*reply)["state"] != "pending") {
      state.SkipWithError("qrPoll failed");
      break;
    }
  }
}
BENCHMARK(BM_QrPoll)->Unit(benchmark::kMillisecond)->UseRealTime();

// Many sign-in windows at once: each client starts a QR sign-in, then polls it once a second.
void BM_PollLoad(benchmark::State& state) {
  if (!usable(state)) return;
  const int clients = envNumber("ZIRUVOD_BENCH_CLIENTS", 200);
  const int seconds = envNumber("ZIRUVOD_BENCH_SECONDS", 60);
  for (auto _ : state) {
    std::mutex mutex;
    std::vector<double> latencies;
    std::atomic<long> errors{0};
    const auto begin = Clock::now() + std::chrono::milliseconds(500);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        std::vector<double> mine;
        // Spread the clients over the second, as real sign-in windows are.
        auto next = begin + std::chrono::milliseconds(1000 * c / clients);
        std::this_thread::sleep_until(next);
        auto started = agent({{"cmd", "qrStart"}, {"mode", "login"}});
        if (!started || (*started)["ok"] != "true") {
          errors += seconds;
          return;
        }
        for (int i = 0; i < seconds; ++i) {
          next += std::chrono::seconds(1);
          std::this_thread::sleep_until(next);
          const auto t0 = Clock::now();
          auto reply = agent({{"cmd", "qrPoll"}, {"id", (*started)["id"]}});
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          if (!reply || (*reply)["state"] != "pending") {
            ++errors;
          } else {
            mine.push_back(ms);
          }
        }
        std::lock_guard<std::mutex> guard(mutex);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : threads) t.join();
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) {
      if (latencies.empty()) return -1.0;
      return latencies[static_cast<size_t>(q * static_cast<double>(latencies.size() - 1))];
    };
    state.counters["clients"] = clients;
    state.counters["polls"] = static_cast<double>(latencies.size());
    state.counters["errors"] = static_cast<double>(errors.load());
    state.counters["median_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = latencies.empty() ? -1.0 : latencies.back();
    state.counters["daemon_VmHWM_kB"] = static_cast<double>(World::shared().peakRssKb());
  }
}
BENCHMARK(BM_PollLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
