// The configuration window against the running daemon (under a sandbox root, configured against
// the identity-service stand-in), offscreen:
//   - start to a window with its first status shown: this program starts itself anew for each
//     run, and the child reports when the rail's service row first shows the daemon's answer,
//     measured from just before it was started; the median of 10 runs (goal: <= 500 ms, Release);
//   - idle CPU: one window left open with its 10 s status refresh for ZIRUVOD_BENCH_SECONDS
//     (default 60), its own processor time over that span as a share of one core (goal: < 0.1%).
// Runs as root (the daemon does):
//   build/bench/config_app_bench

#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config-app/admin_client.h"
#include "config-app/view_controller.h"
#include "config-app/widgets.h"
#include "platform/dispatch/dispatch.h"
#include "platform/ui/main_thread.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/daemon_harness/daemon_harness.h"
#include "testing/rorezov_standin/rorezov_standin.h"
#include "testing/support/run_program.h"
#include "testing/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
      .count();
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The child: opens the window, prints "shown_ms=" once the first status is on the rail, and with
// `idleSeconds` then stays open that long and prints its processor share.
int child(int64_t startedNs, int idleSeconds, bool caret) {
  int argc = 1;
  char name[] = "diruzivaz";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  // Without a blinking caret in the focused field, what is left is the status refresh.
  if (!caret) QApplication::setCursorFlashTime(0);
  platform::ui::QtMainThread mainThread;
  diruzivaz::RecordingOpener opener;
  diruzivaz::ViewController window(mainThread, std::make_shared<diruzivaz::DaemonAdminChannel>(),
                                   platform::dispatch::globalQueue(), opener);
  window.show();
  const QString checking = window.rail->rorezovValue->text();
  double cpuAtShown = 0;
  Steady::time_point shownAt;
  QTimer poll;
  poll.setInterval(1);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (window.rail->rorezovValue->text() == checking) return;
    poll.stop();
    if (window.rail->rorezovValue->text() != "Connected") {
      std::printf("service=%s\n", window.rail->rorezovValue->text().toStdString().c_str());
      std::fflush(stdout);
      QCoreApplication::exit(1);
      return;
    }
    std::printf("shown_ms=%.1f\n", (nowNs() - startedNs) / 1e6);
    std::fflush(stdout);
    if (idleSeconds <= 0) {
      QCoreApplication::quit();
      return;
    }
    // Idle from here: the rest of the start (the configuration's reply, first paints) is over a
    // second later.
    QTimer::singleShot(2000, [&] {
      cpuAtShown = cpuSeconds();
      shownAt = Steady::now();
    });
    QTimer::singleShot(2000 + idleSeconds * 1000, [&] {
      const double wall = std::chrono::duration<double>(Steady::now() - shownAt).count();
      std::printf("idle_cpu_percent=%.4f over_s=%.0f\n", 100.0 * (cpuSeconds() - cpuAtShown) / wall,
                  wall);
      std::fflush(stdout);
      QCoreApplication::quit();
    });
  });
  poll.start();
  return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (argc >= 5 && std::string(argv[1]) == "--child") {
    return child(std::atoll(argv[2]), std::atoi(argv[3]), std::string(argv[4]) == "caret");
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "config_app_bench: the daemon runs as root\n");
    return 1;
  }
  testing_support::TempRoot root;
  testing_support::RorezovStandin standin;
  standin.trustUnder(root.root());
  root.writeFile("/System/Library/CoreServices/SystemVersion.plist",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                 "<key>ProductVersion</key><string>14.2</string></dict></plist>\n");
  root.writeFile("/etc/ziruvod/computer-name", "Bench Mac\n");
  fs::create_directories(root.path("/etc/pam.d"));
  // The daemon, and this program as the configuration application.
  root.writeFile(
      "/etc/ziruvod/code-identities.json",
      testing_support::identityTable(
          {testing_support::daemonIdentity(ZUZUDAZ_PATH),
           {testing_support::selfPath(), "com.ziruvod.diruzivaz", "D8AV2IZU4D", "developer"}}));
  std::optional<testing_support::DaemonProcess> daemon;
  daemon.emplace(ZUZUDAZ_PATH, root.path("/daemon.log"));
  const auto& o = standin.options();
  if (!daemon->awaitServices(root.runDir()) ||
      testing_support::runProgram({ZUZUDAZ_PATH, "--configure", "url=" + standin.accountURL(),
                                   "key=" + o.appId, "secret=-", "tenant=" + o.tenantId},
                                  o.appKey + "\n")
              .exit != 0) {
    std::fprintf(stderr, "config_app_bench: the daemon did not start or could not be configured\n");
    return 1;
  }

  // One run of the window in a process of its own; the value it reports under `key`.
  auto run = [](int idleSeconds, const std::string& key,
                bool caret = true) -> std::optional<double> {
    testing_support::ChildProcess window({testing_support::selfPath(), "--child",
                                          std::to_string(nowNs()), std::to_string(idleSeconds),
                                          caret ? "caret" : "no-caret"});
    auto value = window.readValue(key, std::chrono::seconds(idleSeconds + 60));
    if (!value) return std::nullopt;
    window.wait();
    return std::atof(value->c_str());
  };

  std::vector<double> starts;
  for (int i = 0; i < 10; ++i) {
    auto shown = run(0, "shown_ms");
    if (!shown) {
      std::fprintf(stderr, "config_app_bench: run %d showed no status\n", i);
      return 1;
    }
    starts.push_back(*shown);
  }
  std::sort(starts.begin(), starts.end());
  std::printf("start_to_first_status_ms median=%.1f min=%.1f max=%.1f (goal <= 500)\n",
              (starts[4] + starts[5]) / 2, starts.front(), starts.back());

  const char* seconds = std::getenv("ZIRUVOD_BENCH_SECONDS");
  const int idle = seconds != nullptr ? std::max(1, std::atoi(seconds)) : 60;
  for (bool caret : {true, false}) {
    auto cpu = run(idle, "idle_cpu_percent", caret);
    if (!cpu) {
      std::fprintf(stderr, "config_app_bench: the idle run reported nothing\n");
      return 1;
    }
    std::printf(
        "idle_cpu_percent_of_one_core=%.4f over %d s with the 10 s refresh, %s (goal < 0.1)\n",
        *cpu, idle, caret ? "caret blinking in the focused field" : "no caret blink");
  }
  daemon.reset();
  standin.stop();
  return 0;
}
