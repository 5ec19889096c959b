// How long `sudo` waits for the approval panel's QR code: a program named sudo in alice's
// graphical session runs the PAM stack the daemon wrote; the module asks authd, which starts the
// agent host, which loads the installed plug-in, whose panel loads its texts and logo, asks the
// daemon for its status and a QR code and shows it. The host's UI script writes a dump of the
// panel once the code shows (it looks every 50 ms, so up to that much is in each figure) and then
// cancels. Each run is timed from the start of `sudo` to the dump; median and p95 over the runs.
// Runs as root (authd and the daemon do). Run a Release build:
//   build/bench/approval_bench [runs]

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/directory/directory_node.h"
#include "protocol/daemon_client.h"
#include "protocol/services.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/daemon_harness/daemon_harness.h"
#include "testing/rorezov_standin/rorezov_standin.h"
#include "testing/support/run_program.h"
#include "testing/support/temp_root.h"
#include "testing/ui_script/ui_script.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Dict = std::map<std::string, std::string>;

constexpr char kModule[] = "/usr/local/lib/pam/pam_ziruvod.so.2";

std::optional<Dict> agent(const Dict& request) {
  return protocol::DaemonClient::call(protocol::Services::agent, request, std::chrono::seconds(30));
}

bool fail(const std::string& why) {
  std::fprintf(stderr, "approval_bench: %s\n", why.c_str());
  return false;
}

struct World {
  testing_support::TempRoot root;
  testing_support::RorezovStandin standin;
  std::optional<testing_support::DaemonProcess> daemon;

  bool configure(const std::vector<std::string>& settings, const std::string& input = "") {
    std::vector<std::string> args{ZUZUDAZ_PATH, "--configure"};
    args.insert(args.end(), settings.begin(), settings.end());
    return testing_support::runProgram(args, input).exit == 0;
  }

  bool install(const std::string& from, const std::string& to, mode_t mode) {
    std::error_code ec;
    fs::copy_file(from, root.path(to), fs::copy_options::overwrite_existing, ec);
    return !ec && chmod(root.path(to).c_str(), mode) == 0;
  }

  bool prepare() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    standin.trustUnder(root.root());
    root.writeFile("/System/Library/CoreServices/SystemVersion.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>ProductVersion</key><string>14.2</string></dict></plist>\n");
    root.writeFile("/etc/ziruvod/computer-name", "Test Mac\n");
    for (const char* dir :
         {"/etc/pam.d", "/usr/bin", "/usr/local/lib/pam", "/var/log", "/var/run/ziruvod-audit"}) {
      fs::create_directories(root.path(dir));
      chmod(root.path(dir).c_str(), 0755);
    }
    root.writeFile("/etc/ziruvod/code-identities.json",
                   testing_support::identityTable(
                       {testing_support::daemonIdentity(ZUZUDAZ_PATH),
                        {testing_support::selfPath(), "com.apple.SecurityAgent", "", "apple"},
                        {AGENT_HOST_PATH, "com.apple.SecurityAgent", "", "apple"}}));
    if (!install(PAM_MODULE_PATH, kModule, 0444) ||
        !install(PAM_SUDO_DRIVER_PATH, "/usr/bin/sudo", 0755))
      return fail("cannot install the module or sudo");
    auto installed =
        testing_support::runProgram({CMAKE_COMMAND_PATH, "--install", BUILD_DIR, "--prefix",
                                     root.root(), "--component", "varovuruz"});
    if (installed.exit != 0) return fail("cannot install the plug-in: " + installed.out);

    platform::directory::LocalDirectoryNode directory;
    testing_support::addUser(directory, "alice", 501, 20, "alice pw", false);
    root.writeFile("/var/run/ziruvod-console-user", "alice 501\n");
    root.writeFile("/etc/pam.d/sudo",
                   "auth       include        " + root.path("/etc/pam.d/sudo_local") +
                       "\nauth       required       pam_debug.so auth=cred_insufficient\n");

    daemon.emplace(ZUZUDAZ_PATH, root.path("/daemon.log"));
    if (!daemon->awaitServices(root.runDir())) return fail("the daemon did not start");
    const auto& o = standin.options();
    if (!configure({"url=" + standin.accountURL(), "key=" + o.appId, "secret=-",
                    "tenant=" + o.tenantId, "mode=ziruvod"},
                   o.appKey + "\n"))
      return fail("cannot configure the daemon");

    // alice is linked, so the panel opens on its QR code.
    testing_support::RorezovStandin::User user;
    user.name = "alice";
    user.userId = "U-alice";
    user.password = "service-alice";
    user.formattedUserName = "alice";
    standin.addUser(user);
    auto started = agent({{"cmd", "qrStart"}, {"mode", "login"}});
    if (!started || (*started)["ok"] != "true") return fail("no QR sign-in");
    auto tokens = standin.issuedTokens();
    if (tokens.empty()) return fail("no sign-in token");
    standin.approveSignin(tokens.back(), "alice");
    auto enroll = agent({{"cmd", "qrPoll"}, {"id", (*started)["id"]}});
    if (!enroll || (*enroll)["state"] != "enroll") return fail("no link grant");
    auto linked = agent({{"cmd", "enroll"},
                         {"grant", (*enroll)["grant"]},
                         {"user", "alice"},
                         {"password", "alice pw"}});
    if (!linked || (*linked)["ok"] != "true") return fail("alice is not linked");
    return true;
  }
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "approval_bench: run as root (authd and the daemon do)\n");
    return 1;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  World world;
  if (!world.prepare()) return 1;

  const std::string dumps = testing_support::agentDirectory("/var/tmp/approval-bench", 0);
  testing_support::UiScript script;
  for (int i = 0; i < runs; ++i) {
    if (i > 0) script.nextHost();
    script.wait("qrView").dump(dumps + "/run" + std::to_string(i) + ".txt").click("cancelButton");
  }
  testing_support::AuthdProcess authd(AUTHD_PATH, "", script.write());
  if (!authd.ready()) {
    std::fprintf(stderr, "approval_bench: authd did not start\n");
    return 1;
  }

  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const std::string dump = dumps + "/run" + std::to_string(i) + ".txt";
    const auto start = Clock::now();
    // alice's `sudo`, in a graphical login session of hers.
    auto sudo = testing_support::startInGraphicalSession(
        {world.root.path("/usr/bin/sudo"), "--session", "--confdir", world.root.path("/etc/pam.d"),
         "--user", "alice", "--ruid", "501", "authenticate"},
        {}, std::nullopt, 501, "go");
    std::optional<double> shown;
    while (Clock::now() - start < std::chrono::seconds(60)) {
      if (fs::exists(dump)) {
        shown = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (sudo->readLine(std::chrono::seconds(60))) {
    }
    sudo->wait();
    if (!shown) {
      std::fprintf(stderr, "approval_bench: run %d showed no QR code\n", i);
      return 1;
    }
    ms.push_back(*shown);
    std::printf("run %2d: %.1f ms\n", i + 1, *shown);
  }
  std::printf("sudo_to_qr_ms median %.1f p95 %.1f (runs %d; goal: median <= 400)\n",
              percentile(ms, 0.5), percentile(ms, 0.95), runs);
  return 0;
}
