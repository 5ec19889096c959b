// Starts the real daemon under a temporary system root and checks what it sets up.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon/core/app_config.h"
#include "platform/base/json.h"
#include "platform/keychain/keychain.h"
#include "testing/daemon_harness/daemon_harness.h"
#include "testing/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempRoot;

constexpr char kData[] = "/Library/Application Support/Ziruvod/Identity";
constexpr char kSudoLocal[] = "/etc/pam.d/sudo_local";

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string versionPlist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>ProductVersion</key><string>" +
         version + "</string></dict></plist>\n";
}

// The parts of the operating system the daemon expects to find: its version and /etc/pam.d.
void prepareSystem(const TempRoot& root, const std::string& version) {
  root.writeFile("/System/Library/CoreServices/SystemVersion.plist", versionPlist(version));
  fs::create_directories(root.path("/etc/pam.d"));
}

// Waits (in real time, bounded) for the daemon to finish a start-up step it leaves a file behind
// for; the daemon has no ready signal of its own.
bool awaitFile(const std::string& path, bool present = true) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(fs::symlink_status(path)) == present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string readRight(const std::string& right) {
  std::string command =
      std::string(SECURITY_PATH) + " authorizationdb read " + right + " 2>/dev/null";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

void storeConfig(const zuzudaz::AppConfig& config) {
  platform::keychain::FileKeychain keychain;
  ASSERT_EQ(keychain.add("com.ziruvod.identity-agent", "configData", config.encode()), 0);
}

void installModule(const TempRoot& root) {
  root.writeFile("/usr/local/lib/pam/pam_ziruvod.so.2", "module", 0644);
  for (const char* dir : {"/usr", "/usr/local", "/usr/local/lib", "/usr/local/lib/pam"}) {
    chmod(root.path(dir).c_str(), 0755);
  }
}

TEST(DaemonStartup, PreparesFilesAndAppliesConfiguration) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
  TempRoot root;
  prepareSystem(root, "14.5");
  installModule(root);
  // What the previous client generation left behind.
  root.writeFile("/usr/local/var/ziruvod/ziruvod-identity.ini", "[old]");
  root.writeFile("/usr/local/var/ziruvod/sudo-default", "old");
  zuzudaz::AppConfig config;
  config.AccountURL = "https://tenant.example.com";
  config.AppId = "app";
  config.AppKey = "key";
  config.AuthMode = "ziruvod";
  config.SudoFallback = "false";
  storeConfig(config);
  ASSERT_EQ(platform::keychain::FileKeychain().add("com.ziruvod.identity-agent", "system_deviceID",
                                                   "0B9D2D1E-6F4A-4C47-9C1B-3E2A1D0C9B8A"),
            0);

  testing_support::DaemonProcess daemon(ZUZUDAZ_PATH, root.path("/daemon.log"));
  ASSERT_TRUE(awaitFile(root.path(kSudoLocal))) << root.readFile("/daemon.log");
  EXPECT_TRUE(daemon.running());

  EXPECT_EQ(modeOf(root.path("/Library/Application Support/Ziruvod")), 0755u);
  EXPECT_EQ(modeOf(root.path(kData)), 0700u);
  EXPECT_EQ(modeOf(root.path("/usr/local/var/ziruvod")), 0755u);
  std::string stateFile = root.path(std::string(kData) + "/state.json");
  EXPECT_EQ(modeOf(stateFile), 0600u);
  auto state = platform::json::parseObject(root.readFile(std::string(kData) + "/state.json"));
  ASSERT_TRUE(state.has_value());
  // The device id the previous client generation left in the keychain is kept.
  EXPECT_EQ(platform::json::getString(*state, "deviceId"), "0B9D2D1E-6F4A-4C47-9C1B-3E2A1D0C9B8A");

  EXPECT_FALSE(fs::exists(root.path("/usr/local/var/ziruvod/ziruvod-identity.ini")));
  EXPECT_FALSE(fs::exists(root.path("/usr/local/var/ziruvod/sudo-default")));

  EXPECT_NE(readRight("system.login.console").find("Varovuruz:invoke"), std::string::npos);
  EXPECT_NE(readRight("authenticate").find("Varovuruz:invoke"), std::string::npos);
  EXPECT_NE(readRight("com.ziruvod.identity.sudo").find("Varovuruz:invoke"), std::string::npos);
  EXPECT_NE(readRight("com.ziruvod.identity.configure"), "");

  std::string prefs = root.readFile("/Library/Preferences/com.apple.loginwindow.plist");
  EXPECT_NE(prefs.find("<key>DisableFDEAutoLogin</key>"), std::string::npos);
  EXPECT_NE(prefs.find("<true/>"), std::string::npos);

  EXPECT_EQ(root.readFile(kSudoLocal),
            "# sudo_local: local config file which survives system update and is included for "
            "sudo\n"
            "auth       sufficient     " +
                root.path("/usr/local/lib/pam/pam_ziruvod.so.2") +
                "\n"
                "auth       requisite      " +
                root.path("/usr/local/lib/pam/pam_ziruvod.so.2") + " gate\n");
  EXPECT_EQ(modeOf(root.path(kSudoLocal)), 0444u);
  EXPECT_NE(root.readFile("/daemon.log").find("Ziruvod Identity daemon starting"),
            std::string::npos);
}

// Without a configuration, or on macOS 13, or without the module, the hook must be off: lines an
// earlier run left in sudo_local are taken out (the file goes when nothing else is in it).
TEST(DaemonStartup, NoSudoLinesWhereTheyDoNotBelong) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
  struct Case {
    const char* version;
    bool configured;
    bool module;
  } cases[] = {{"13.6.1", true, true}, {"14.5", false, true}, {"14.5", true, false}};
  for (const auto& c : cases) {
    TempRoot root;
    prepareSystem(root, c.version);
    if (c.module) installModule(root);
    if (c.configured) {
      zuzudaz::AppConfig config;
      config.AccountURL = "https://tenant.example.com";
      config.AppId = "app";
      config.AppKey = "key";
      config.AuthMode = "ziruvod";
      storeConfig(config);
    }
    root.writeFile(kSudoLocal,
                   "# sudo_local: local config file which survives system update and is included "
                   "for sudo\nauth       sufficient     /usr/local/lib/pam/pam_ziruvod.so.2\n",
                   0444);
    testing_support::DaemonProcess daemon(ZUZUDAZ_PATH, root.path("/daemon.log"));
    // The sudo lines are the last thing start-up changes on the system.
    ASSERT_TRUE(awaitFile(root.path(kSudoLocal), /*present=*/false))
        << c.version << root.readFile("/daemon.log");
    std::string authenticate = readRight("authenticate");
    EXPECT_EQ(authenticate.find("Varovuruz:invoke") != std::string::npos, c.configured)
        << c.version;
    EXPECT_EQ(readRight("system.login.console").find("Varovuruz:invoke") != std::string::npos,
              c.configured)
        << c.version;
    auto state = platform::json::parseObject(root.readFile(std::string(kData) + "/state.json"));
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(platform::json::getString(*state, "deviceId").value_or("").size(), 36u);
  }
}

// The daemon's libraries start with GnuTLS's own set-up off: the daemon runs itself once more
// with the variable added (what it was started with shows in /proc), under its own name.
TEST(DaemonStartup, StartsItsLibrariesWithGnuTlsSetUpOff) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
  TempRoot root;
  prepareSystem(root, "14.5");
  testing_support::DaemonProcess daemon(ZUZUDAZ_PATH, root.path("/daemon.log"));
  ASSERT_TRUE(daemon.awaitServices(root.runDir())) << root.readFile("/daemon.log");
  const std::string proc = "/proc/" + std::to_string(daemon.pid());
  std::ifstream environ(proc + "/environ");
  bool quiet = false;
  for (std::string entry; std::getline(environ, entry, '\0');) {
    quiet = quiet || entry == "GNUTLS_NO_IMPLICIT_INIT=1";
  }
  EXPECT_TRUE(quiet);
  std::ifstream comm(proc + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "zuzudaz");
}

}  // namespace
