// Starts the real daemon twice under one temporary system root: only one may own the sockets.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/base/files.h"
#include "testing/daemon_harness/daemon_harness.h"
#include "testing/support/temp_root.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::TempRoot;

// Device and inode of every socket in the run directory, by name.
std::map<std::string, std::pair<dev_t, ino_t>> socketsIn(const std::string& dir) {
  std::map<std::string, std::pair<dev_t, ino_t>> sockets;
  for (const auto& entry : fs::directory_iterator(dir)) {
    struct stat st {};
    if (lstat(entry.path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      sockets[entry.path().filename()] = {st.st_dev, st.st_ino};
    }
  }
  return sockets;
}

// Runs the daemon to its end (bounded, in real time), its standard error into `logPath`; its
// exit status, or -1 when it did not end by itself.
int runDaemonToEnd(const std::string& logPath) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("ZIRUVOD_LOG_STDERR=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::string path = ZUZUDAZ_PATH;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  for (int i = 0; i < 3000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(DaemonSingleInstance, SecondDaemonLeavesTheFirstOnesSocketsAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
  TempRoot root;
  root.writeFile("/System/Library/CoreServices/SystemVersion.plist",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                 "<key>ProductVersion</key><string>14.5</string></dict></plist>\n");
  fs::create_directories(root.path("/etc/pam.d"));
  const std::string runDir = root.runDir();

  testing_support::DaemonProcess first(ZUZUDAZ_PATH, root.path("/first.log"));
  ASSERT_TRUE(first.awaitServices(runDir)) << root.readFile("/first.log");
  const auto sockets = socketsIn(runDir);
  ASSERT_FALSE(sockets.empty());
  EXPECT_EQ(platform::readFile(runDir + "/zuzudaz.pid"), std::to_string(first.pid()) + "\n");

  EXPECT_EQ(runDaemonToEnd(root.path("/second.log")), 1);
  const std::string secondLog = root.readFile("/second.log");
  EXPECT_EQ(countOf(secondLog, "the daemon does not start: another instance is running (pid " +
                                   std::to_string(first.pid()) + ")"),
            1u)
      << secondLog;
  EXPECT_TRUE(first.running());
  EXPECT_EQ(socketsIn(runDir), sockets);

  // A daemon that crashed leaves its pid file behind; the next one takes it over.
  kill(first.pid(), SIGKILL);
  first.stop();
  testing_support::DaemonProcess third(ZUZUDAZ_PATH, root.path("/third.log"));
  // The dead daemon's sockets are still there, so the pid file tells when the new one is up.
  const std::string thirdPid = std::to_string(third.pid()) + "\n";
  for (int i = 0; i < 3000 && third.running(); ++i) {
    if (platform::readFile(runDir + "/zuzudaz.pid") == thirdPid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(platform::readFile(runDir + "/zuzudaz.pid"), thirdPid) << root.readFile("/third.log");
  EXPECT_TRUE(third.running());
}

}  // namespace
