// The plug-in's speed goals. BM_BrandedQR builds one branded QR image of a sign-in payload (the
// code with the built-in logo, encoded as Base64 PNG, as the sign-in window asks for it) and
// reports the median. BM_HostRoundTrip asks authd for a right whose rule names a test build of
// the plug-in: authd starts the agent host, which loads the module, creates and invokes its
// mechanism, whose view asks the running daemon for "status" and allows; it reports the median of
// the whole evaluation as a client sees it. Runs as root (authd and the daemon do). Run a Release
// build:
//   build/bench/plugin_bench

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/authorization/rights_db.h"
#include "platform/directory/directory_node.h"
#include "plugin/frame/branded_qr.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/daemon_harness/daemon_harness.h"
#include "testing/rorezov_standin/rorezov_standin.h"
#include "testing/support/run_program.h"
#include "testing/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char kPayload[] =
    "rorezov://passwordless/6f1c2e0a-58b1-4c9e-a7d2-93f0b4e15c77?t=tenant-4711&url="
    "https://127.0.0.1:8443/api";

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_BrandedQR(benchmark::State& state) {
  auto logo = varovuruz::BrandedQR::builtInLogo();
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = Clock::now();
    auto png = varovuruz::BrandedQR::pngBase64(kPayload, logo);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!png) {
      state.SkipWithError("no image");
      break;
    }
    benchmark::DoNotOptimize(png);
  }
  state.counters["median_ms"] = median(ms);
}
BENCHMARK(BM_BrandedQR)->Unit(benchmark::kMillisecond)->Iterations(200);

// The daemon against the stand-in service, authd, and the test build of the plug-in installed
// under a sandbox root, for the whole run.
struct World {
  testing_support::TempRoot root;
  testing_support::RorezovStandin standin;
  std::optional<testing_support::DaemonProcess> daemon;
  std::optional<testing_support::AuthdProcess> authd;
  bool ready = false;

  World() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    standin.trustUnder(root.root());
    root.writeFile("/System/Library/CoreServices/SystemVersion.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>ProductVersion</key><string>14.2</string></dict></plist>\n");
    root.writeFile("/etc/ziruvod/computer-name", "Test Mac\n");
    fs::create_directories(root.path("/etc/pam.d"));
    root.writeFile("/etc/ziruvod/code-identities.json",
                   testing_support::identityTable(
                       {testing_support::daemonIdentity(ZUZUDAZ_PATH),
                        {AGENT_HOST_PATH, "com.apple.SecurityAgent", "", "apple"}}));
    daemon.emplace(ZUZUDAZ_PATH, root.path("/daemon.log"));
    if (!daemon->awaitServices(root.runDir())) return;
    const auto& o = standin.options();
    auto configured = testing_support::runProgram(
        {ZUZUDAZ_PATH, "--configure", "url=" + standin.accountURL(), "key=" + o.appId, "secret=-",
         "tenant=" + o.tenantId, "mode=ziruvod"},
        o.appKey + "\n");
    if (configured.exit != 0) return;
    platform::directory::LocalDirectoryNode directory;
    testing_support::addUser(directory, "_securityagent", 92, 92, "unused pw", false);
    testing_support::installPlugin("VarovuruzProbe", PROBE_PLUGIN_PATH);
    testing_support::writeRule(platform::authorization::RightsDatabase(), "test.probe",
                               testing_support::mechanismsRule({"VarovuruzProbe:invoke"}, 1));
    authd.emplace(AUTHD_PATH);
    ready = authd->ready();
  }

  // Made on first use; authd and the daemon are stopped at exit.
  static World& shared() {
    static World* world = [] {
      auto* w = new World();
      std::atexit([] {
        World::shared().authd.reset();
        World::shared().daemon.reset();
      });
      return w;
    }();
    return *world;
  }
};

void BM_HostRoundTrip(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("authd and the daemon run as root");
    return;
  }
  if (!World::shared().ready) {
    state.SkipWithError("the daemon or authd did not start");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = Clock::now();
    auto outcome = testing_support::runProgram({AUTHD_TEST_CLIENT_PATH, "copy", "test.probe", "3"});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (outcome.exit != 0 || outcome.out.find("status=0") == std::string::npos ||
        outcome.out.find("item=daemon-reply") == std::string::npos) {
      state.SkipWithError("the evaluation failed");
      break;
    }
  }
  state.counters["median_ms"] = median(ms);
}
BENCHMARK(BM_HostRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
