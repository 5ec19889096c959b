#include "tests/day/day_logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace day {
namespace {

namespace fs = std::filesystem;

constexpr char kDaemonHeading[] = "--- the daemon's log, last lines ---";
constexpr char kSystemHeading[] = "--- authd, agent hosts, login window, last lines ---";
constexpr char kAgentHeading[] =
    "--- the login window's agent host (as _securityagent), last lines ---";

// The report's logs as the day makes them: as root, the agent host's from a folder the agent
// account owns.
class DayFailureLogs : public ::testing::Test {
 protected:
  static constexpr uid_t kAgent = 92;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the day runs as root";
    char name[] = "/tmp/ziruvod-day-logs-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    top = name;
    logs.emplace(top, kAgent);
    fs::create_directories(logs->folder);
    fs::create_directories(logs->agentFolder);
    ASSERT_EQ(chown(logs->agentFolder.c_str(), kAgent, kAgent), 0);
    ASSERT_EQ(chmod(logs->agentFolder.c_str(), 0700), 0);
  }
  void TearDown() override {
    if (!top.empty()) fs::remove_all(top);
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

  std::string top;
  std::optional<DayLogs> logs;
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

}  // namespace
}  // namespace day
