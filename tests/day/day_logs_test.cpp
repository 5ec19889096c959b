#include "tests/day/day_logs.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/base/fd.h"

namespace day {
namespace {

namespace fs = std::filesystem;

constexpr char kDaemonHeading[] = "--- the daemon's log, last lines ---";
constexpr char kSystemHeading[] = "--- authd, agent hosts, login window, last lines ---";
constexpr char kAgentHeading[] =
    "--- the login window's agent host (as _securityagent), last lines ---";

// A system root of the test's own, as the day's is (reachable by all, with its var/log), removed
// afterwards; the day's logs are kept under it for the agent account `kAgent`.
class DayTop : public ::testing::Test {
 protected:
  static constexpr uid_t kAgent = 92;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the day runs as root";
    char name[] = "/tmp/ziruvod-day-logs-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    top = name;
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);
    fs::create_directories(top + "/var/log");
    logs.emplace(top, kAgent);
  }
  void TearDown() override {
    if (!top.empty()) fs::remove_all(top);
  }

  std::string top;
  std::optional<DayLogs> logs;
};

// The report's logs as the day makes them: as root, the agent host's from a folder the agent
// account owns.
class DayFailureLogs : public DayTop {
 protected:
  void SetUp() override {
    DayTop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(logs->make(&error)) << error;
  }

  // Lines "<who> line <n>" for n in [from, to].
  static std::string numbered(const std::string& who, int from, int to) {
    std::string text;
    for (int n = from; n <= to; ++n) text += who + " line " + std::to_string(n) + "\n";
    return text;
  }
  static void write(const std::string& file, const std::string& text, uid_t owner = 0) {
    std::ofstream(file) << text;
    ASSERT_EQ(chown(file.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  }
  // What a report shows under `heading`, up to the next one.
  static std::string section(const std::string& report, const std::string& heading) {
    const size_t at = report.find(heading + "\n");
    if (at == std::string::npos) return "<no section " + heading + ">";
    const size_t from = at + heading.size() + 1;
    const size_t next = report.find("\n--- ", from);
    return report.substr(from, next == std::string::npos ? std::string::npos : next - from);
  }
};

TEST_F(DayFailureLogs, ShowTheLastLinesOfEachLogTheLoginWindowsAgentHostsToo) {
  write(logs->daemon, numbered("daemon", 1, 50));
  write(logs->system, numbered("authd", 1, 70));
  write(logs->agentHost, numbered("agent", 1, 50), kAgent);
  const std::string report = failureLogs(*logs);
  EXPECT_EQ(section(report, kDaemonHeading), numbered("daemon", 11, 50));
  EXPECT_EQ(section(report, kSystemHeading), numbered("authd", 11, 70));
  EXPECT_EQ(section(report, kAgentHeading), numbered("agent", 11, 50)) << report;
}

// The agent account writes what it likes into its own file, and the report goes to root's
// terminal: no control sequence of it passes, each line shows as the logger escapes it.
TEST_F(DayFailureLogs, TheAgentAccountsLinesReachTheTerminalEscaped) {
  const struct {
    const char* name;
    std::string line;
    std::string shown;
  } cases[] = {
      {"TitleSequence", "agent \x1b]0;root@host\x07 line", "agent \\x1b]0;root@host\\x07 line"},
      {"ClearScreen", "\x1b[2J\x1b[Hagent line", "\\x1b[2J\\x1b[Hagent line"},
      {"CarriageReturnOverLine", "agent line\rforged", "agent line\\rforged"},
      {"C1Introducer",
       "agent \xc2\x9b"
       "31m line",
       "agent \\u009b31m line"},
      {"NotUtf8", "agent \xff line", "agent \\xff line"},
      {"Ordinary", "agent line \xc3\xa7 \\x41", "agent line \xc3\xa7 \\x41"},
  };
  std::string written, expected;
  for (const auto& c : cases) {
    written += c.line + "\n";
    expected += c.shown + "\n";
  }
  write(logs->agentHost, written, kAgent);
  const std::string shown = section(failureLogs(*logs), kAgentHeading);
  EXPECT_EQ(shown, expected);
  for (const auto& c : cases) {
    EXPECT_NE(shown.find(c.shown + "\n"), std::string::npos) << c.name;
  }
  for (unsigned char byte : shown) {
    EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7f)) << "byte " << int(byte);
  }
}

// The day is root and the folder is the agent account's: only that account's own regular file is
// read. A link (to a secret of root's), a FIFO nobody writes to, another account's file or a
// second name of a file are not read, and the report says so.
TEST_F(DayFailureLogs, NothingButTheAgentAccountsOwnFileIsRead) {
  enum class Plant { LinkToRootsSecret, Fifo, AnotherAccountsFile, SecondName };
  const struct {
    const char* name;
    Plant plant;
  } cases[] = {
      {"LinkToRootsSecret", Plant::LinkToRootsSecret},
      {"FifoNobodyWritesTo", Plant::Fifo},
      {"AnotherAccountsFile", Plant::AnotherAccountsFile},
      {"SecondNameOfAFile", Plant::SecondName},
  };
  const std::string secret = top + "/secret";
  write(secret, "root's secret\n");
  const std::string agentsOther = logs->agentFolder + "/other";
  write(agentsOther, "agent's other file\n", kAgent);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(logs->agentHost);
    switch (c.plant) {
      case Plant::LinkToRootsSecret:
        ASSERT_EQ(symlink(secret.c_str(), logs->agentHost.c_str()), 0);
        ASSERT_EQ(lchown(logs->agentHost.c_str(), kAgent, kAgent), 0);
        break;
      case Plant::Fifo:
        ASSERT_EQ(mkfifo(logs->agentHost.c_str(), 0600), 0);
        ASSERT_EQ(chown(logs->agentHost.c_str(), kAgent, kAgent), 0);
        break;
      case Plant::AnotherAccountsFile:
        write(logs->agentHost, "forged line\n", 502);
        break;
      case Plant::SecondName:
        ASSERT_EQ(link(agentsOther.c_str(), logs->agentHost.c_str()), 0);
        break;
    }
    const std::string shown = section(failureLogs(*logs), kAgentHeading);
    EXPECT_EQ(shown.find("line"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
    EXPECT_NE(shown.find("not shown"), std::string::npos) << shown;
  }
}

// Root's own logs are read the same way: what stands in their place is named, not read.
TEST_F(DayFailureLogs, RootsOwnLogsAreNeverReadThroughALink) {
  const std::string secret = top + "/secret";
  write(secret, "root's secret\n");
  fs::remove(logs->system);
  ASSERT_EQ(symlink(secret.c_str(), logs->system.c_str()), 0);
  fs::remove(logs->daemon);
  ASSERT_EQ(mkfifo(logs->daemon.c_str(), 0600), 0);
  const std::string report = failureLogs(*logs);
  EXPECT_EQ(report.find("secret"), std::string::npos) << report;
  EXPECT_EQ(section(report, kSystemHeading),
            "(not shown: " + logs->system + ": a link of uid 0 is there already)\n");
  EXPECT_NE(section(report, kDaemonHeading).find("(not shown: " + logs->daemon), std::string::npos)
      << report;
}

// ---------------------------------------------------------------------------------------------
// The folders and files the day's logs live in.

// The day's log folders in a log folder that every user may write (01777), as another local user
// finds it before the day makes them.
class DayLogFolders : public DayTop {
 protected:
  static constexpr uid_t kOther = 65534;

  void SetUp() override {
    DayTop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(chmod((top + "/var/log").c_str(), 01777), 0);
    // A file of root's nobody else may write.
    target = top + "/roots-own";
    std::ofstream(target) << "root's own\n";
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  }

  // Runs `plant` in a child process as the other user; true when it did all it meant to.
  static bool asOtherUser(const std::function<bool()>& plant) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      const bool dropped = setgroups(0, nullptr) == 0 && setresgid(kOther, kOther, kOther) == 0 &&
                           setresuid(kOther, kOther, kOther) == 0 && geteuid() == kOther;
      _exit(dropped && plant() ? 0 : 1);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string contents(const std::string& file) const {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Every entry under `folder`, links not followed, one line each in order.
  static std::string listing(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
      names.push_back(e.path().string().substr(folder.size()));
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& n : names) text += n + "\n";
    return text;
  }

  std::string target;
};

// Made afresh: root's folder and logs, the agent account's folder, no one else's way in.
TEST_F(DayLogFolders, AreMadeAfreshRootsAndTheAgentAccounts) {
  std::string error;
  ASSERT_TRUE(logs->make(&error)) << error;
  struct stat st {};
  ASSERT_EQ(lstat(logs->folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(lstat(logs->agentFolder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, kAgent);
  EXPECT_EQ(st.st_gid, kAgent);
  for (const std::string& log : {logs->system, logs->daemon}) {
    ASSERT_EQ(lstat(log.c_str(), &st), 0) << log;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << log;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << log;
    EXPECT_EQ(st.st_uid, 0u) << log;
    EXPECT_EQ(st.st_size, 0) << log;
  }
  auto system = logs->openSystem(&error);
  ASSERT_TRUE(system.ok()) << error;
  ASSERT_TRUE(platform::writeAll(system.get(), "authd line\n"));
  EXPECT_EQ(tail(logs->system, 5), "authd line\n");
  // The day never takes over folders that are there already, its own of an earlier run included.
  EXPECT_FALSE(logs->make(&error));
  EXPECT_EQ(error, logs->folder + ": a folder of uid 0 is there already");
}

// Another user was first at the day's log paths, with a folder of theirs or a link, and put links
// to a file of root's in it: the day refuses, names the path, and nothing reaches the link's
// target or the planted folder.
TEST_F(DayLogFolders, WhatAnotherUserPutsThereIsRefused) {
  const std::string theirs = top + "/var/log/theirs";
  const auto links = [&](const std::string& folder, std::initializer_list<std::string> names) {
    for (const auto& n : names) {
      if (symlink(target.c_str(), (folder + "/" + n).c_str()) != 0) return false;
    }
    return true;
  };
  const struct {
    const char* name;
    std::function<bool()> plant;
    std::string refused;
    std::string said;
  } cases[] = {
      {"FolderAtTheDaysLogs",
       [&] {
         return mkdir(logs->folder.c_str(), 0777) == 0 &&
                links(logs->folder, {"system.log", "daemon.log"});
       },
       logs->folder, "a folder of uid 65534 is there already"},
      {"LinkAtTheDaysLogs",
       [&] {
         return mkdir(theirs.c_str(), 0777) == 0 && links(theirs, {"system.log", "daemon.log"}) &&
                symlink(theirs.c_str(), logs->folder.c_str()) == 0;
       },
       logs->folder, "a link of uid 65534 is there already"},
      {"FolderAtTheAgentAccountsLogs",
       [&] {
         return mkdir(logs->agentFolder.c_str(), 0777) == 0 && links(logs->agentFolder, {"92.log"});
       },
       logs->agentFolder, "a folder of uid 65534 is there already"},
      {"LinkAtTheAgentAccountsLogs",
       [&] {
         return mkdir(theirs.c_str(), 0777) == 0 && links(theirs, {"92.log"}) &&
                symlink(theirs.c_str(), logs->agentFolder.c_str()) == 0;
       },
       logs->agentFolder, "a link of uid 65534 is there already"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& path : {logs->folder, logs->agentFolder, theirs}) {
      fs::remove_all(path);
    }
    ASSERT_TRUE(asOtherUser(c.plant));
    const std::string planted = listing(top + "/var/log");
    std::string error;
    EXPECT_FALSE(logs->make(&error));
    EXPECT_EQ(error, c.refused + ": " + c.said);
    // Nothing was written, made or changed through what they put there.
    EXPECT_EQ(contents(target), "root's own\n");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    std::string plantedNow = listing(top + "/var/log");
    // (The day's own folder, made before the agent account's was refused, is the only new entry.)
    if (c.refused == logs->agentFolder) {
      EXPECT_NE(plantedNow.find("/day\n"), std::string::npos);
      plantedNow.erase(plantedNow.find("/day\n"), 5);
    }
    EXPECT_EQ(plantedNow, planted);
  }
}

}  // namespace
}  // namespace day
