// The sign-in window's start: from the login window's request for "system.login.console" until the
// window shows the QR code of the daemon's first "qrStart", median and p95 over 20 runs, and the
// agent host's peak resident memory while the window shows. Each run is a fresh evaluation: a
// client asks authd as the login window does, authd starts the agent host as the agent account,
// the installed module shows the window, and the UI script root armed reports the moment the
// online pane shows (it looks every 10 ms). Runs as root (authd and the daemon do); run a Release
// build:
//   build/bench/signin_window_bench

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/directory/directory_node.h"
#include "plugin/screens/signin_window.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/daemon_harness/daemon_harness.h"
#include "testing/rorezov_standin/rorezov_standin.h"
#include "testing/support/run_program.h"
#include "testing/support/temp_root.h"
#include "testing/ui_script/ui_script.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRuns = 20;
// The window asks for its first code only after its start delay: the goal is what the path takes
// on top of that.
constexpr double kGoalMs = varovuruz::RorezovSignInEx::kStartDelay * 1000.0 + 100.0;
constexpr uid_t kAgentUid = 92;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

// The agent host processes now running: pids whose executable is the host.
std::vector<pid_t> hostProcesses() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    auto exe = fs::read_symlink(entry.path() / "exe", linkError);
    if (!linkError && exe == fs::path(AGENT_HOST_PATH)) pids.push_back(std::stoi(name));
  }
  return pids;
}

// VmHWM of a process, in kB; 0 when it cannot be read.
long peakKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::fprintf(stderr, "run as root: authd and the daemon run as root\n");
    return 1;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  testing_support::TempRoot root;
  testing_support::RorezovStandin standin;
  standin.trustUnder(root.root());
  root.writeFile("/System/Library/CoreServices/SystemVersion.plist",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                 "<key>ProductVersion</key><string>14.2</string></dict></plist>\n");
  root.writeFile("/etc/ziruvod/computer-name", "Test Mac\n");
  fs::create_directories(root.path("/etc/pam.d"));
  root.writeFile(
      "/etc/ziruvod/code-identities.json",
      testing_support::identityTable({testing_support::daemonIdentity(ZUZUDAZ_PATH),
                                      {AGENT_HOST_PATH, "com.apple.SecurityAgent", "", "apple"}}));
  std::optional<testing_support::DaemonProcess> daemon;
  daemon.emplace(ZUZUDAZ_PATH, root.path("/daemon.log"));
  if (!daemon->awaitServices(root.runDir())) {
    std::fprintf(stderr, "the daemon did not start\n");
    return 1;
  }
  const auto& o = standin.options();
  auto configured = testing_support::runProgram(
      {ZUZUDAZ_PATH, "--configure", "url=" + standin.accountURL(), "key=" + o.appId, "secret=-",
       "tenant=" + o.tenantId, "mode=ziruvod"},
      o.appKey + "\n");
  if (configured.exit != 0) {
    std::fprintf(stderr, "the daemon was not configured: %s\n", configured.out.c_str());
    return 1;
  }
  platform::directory::LocalDirectoryNode directory;
  testing_support::addUser(directory, "_securityagent", kAgentUid, kAgentUid, "unused pw", false);
  testing_support::installPlugin("Varovuruz", PLUGIN_PATH);

  // One warm-up run, then the measured ones; each host takes its own part.
  std::string seen = testing_support::agentDirectory("/var/tmp/bench", kAgentUid);
  testing_support::UiScript script;
  for (int run = 0; run <= kRuns; ++run) {
    if (run > 0) script.nextHost();
    script.wait("RorezovSignInEx")
        .dump(seen + "/window-" + std::to_string(run) + ".txt")
        .wait("tabOnline")
        .dump(seen + "/run-" + std::to_string(run) + ".txt");
  }
  std::optional<testing_support::AuthdProcess> authd;
  authd.emplace(AUTHD_PATH, "", script.write());
  if (!authd->ready()) {
    std::fprintf(stderr, "authd did not start\n");
    return 1;
  }

  std::vector<double> ms;
  std::vector<double> windowMs;
  long peak = 0;
  for (int run = 0; run <= kRuns; ++run) {
    std::string dump = seen + "/run-" + std::to_string(run) + ".txt";
    auto start = Clock::now();
    std::optional<testing_support::ChildProcess> client;
    client.emplace(
        std::vector<std::string>{AUTHD_TEST_CLIENT_PATH, "copy", "system.login.console", "3"});
    std::string window = seen + "/window-" + std::to_string(run) + ".txt";
    bool opened = testing_support::waitUntil([&] { return fs::exists(window); }, 60s);
    double windowTook = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    bool shown = opened && testing_support::waitUntil([&] { return fs::exists(dump); }, 60s);
    double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!shown) {
      std::fprintf(stderr, "run %d: the online pane did not show\n", run);
      return 1;
    }
    auto qr = testing_support::findUiObject(testing_support::readUiDump(dump), "onlineImageView");
    if (!qr || qr->image.empty()) {
      std::fprintf(stderr, "run %d: the online pane shows no QR code\n", run);
      return 1;
    }
    for (pid_t pid : hostProcesses()) peak = std::max(peak, peakKb(pid));
    if (run > 0) {
      ms.push_back(took);
      windowMs.push_back(windowTook);
    }
    // The login window gives up its request: authd ends the host before the next run.
    client.reset();
    testing_support::waitUntil([] { return hostProcesses().empty(); }, 60s);
  }
  authd.reset();
  daemon.reset();
  standin.stop();

  std::printf("signin_window_bench: %d runs\n", kRuns);
  std::printf("  request_to_qr_shown_ms median %.1f p95 %.1f (goal: median <= %.0f)\n",
              percentile(ms, 0.5), percentile(ms, 0.95), kGoalMs);
  std::printf("  request_to_window_shown_ms median %.1f p95 %.1f (the starting pane; no goal)\n",
              percentile(windowMs, 0.5), percentile(windowMs, 0.95));
  std::printf("  agent_host_peak_rss_mb %.1f\n", static_cast<double>(peak) / 1024.0);
  return 0;
}
