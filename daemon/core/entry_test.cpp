/*
 * Tests the command-line rules, the order of start-up and the claim on the run directory. Command
 * lines are written as one string and cut up by split, which puts a program path in front as the
 * real argument vector has. Start-up runs against NotingSteps, which records the calls instead of
 * doing any work, together with a log capture. The claim test uses real files in a temporary root
 * and runs only as root.
 */
#include "daemon/core/entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/files.h"
#include "platform/log/log.h"
#include "testing/support/temp_root.h"

namespace {

using zuzudaz::Dict;
using zuzudaz::Invocation;

// Splits at blanks; several in a row give no empty argument, and an empty line leaves the program
// path alone.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> args{"/usr/local/bin/zuzudaz"};
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    if (end > pos) args.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return args;
}

TEST(Invocation, FirstMatchingRuleDecides) {
  using K = Invocation::Kind;
  // The cases pin precedence as well as form. "--configure url=x --status" asks for the status,
  // since that rule comes first. "--check-offline alice 123456 --configure a=b" is a usage error:
  // four words follow the flag, and the parser does not fall through to --configure. Flags must
  // match a whole word, so "--status=x" starts the daemon.
  struct Case {
    std::string line;
    K kind;
    std::string command;
    Dict arguments;
  } cases[] = {
      {"", K::Daemon, "", {}},
      {"-v", K::Daemon, "", {}},
      {"--status", K::Command, "status", {}},
      {"--configure url=x --status", K::Command, "status", {}},
      {"--check-offline alice", K::Usage, "", {}},
      {"--check-offline alice 123456 extra", K::Usage, "", {}},
      {"--check-offline alice 123456 --configure a=b", K::Usage, "", {}},
      {"--check-offline alice 123456",
       K::Command,
       "checkOffline",
       {{"user", "alice"}, {"code", "123456"}}},
      {"--configure --check-offline alice 12",
       K::Command,
       "checkOffline",
       {{"user", "alice"}, {"code", "12"}}},
      {"--configure a=1 a=2", K::Command, "configure", {{"a", "2"}}},
      {"--configure", K::Command, "configure", {}},
      {"--configure plain words", K::Command, "configure", {}},
      {"x=1 --configure", K::Command, "configure", {{"x", "1"}}},
      {"--status=x", K::Daemon, "", {}},
  };
  for (const auto& c : cases) {
    Invocation got = zuzudaz::parseInvocation(split(c.line));
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(got.command, c.command) << c.line;
    EXPECT_EQ(got.arguments, c.arguments) << c.line;
  }
}

TEST(Invocation, ConfigurePairs) {
  // A key keeps its leading dashes, as in "--status=x", but loses leading equals signs. "=mode"
  // still gives a key, with an empty value, while "==" gives nothing.
  struct Case {
    std::string element;
    Dict pairs;
  } cases[] = {
      {"url=a=b", {{"url", "a=b"}}},
      {"mode=", {{"mode", ""}}},
      {"=mode=x", {{"mode", "x"}}},
      {"--status=x", {{"--status", "x"}}},
      {"==", {}},
      {"=", {}},
      {"=mode", {{"mode", ""}}},
      {"k==v", {{"k", "=v"}}},
      {"--configure", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zuzudaz::configurePairs({"zuzudaz", c.element}), c.pairs) << c.element;
  }
  // The program path itself is never read as a pair.
  EXPECT_EQ(zuzudaz::configurePairs({"a=b"}), Dict{});
}

// Notes each step it runs; nothing may run before the start line is logged.
class NotingSteps : public zuzudaz::StartupSteps {
 public:
  // Keeps a reference to the capture, which therefore has to outlive this object; the test
  // declares the capture first.
  NotingSteps(bool claimed, const platform::log::Capture& capture)
      : claimed_(claimed), capture_(capture) {}

  bool claimInstance() override {
    note("claim");
    return claimed_;
  }
  void loadStore() override { note("load"); }
  void removeLegacy() override { note("legacy"); }
  std::optional<zuzudaz::AppConfig> readConfig() override {
    note("config");
    return std::nullopt;
  }
  void apply(const std::optional<zuzudaz::AppConfig>& config) override {
    // Records whether a configuration arrived, so the expected "apply(none)" shows that apply runs
    // even when readConfig returns nothing.
    note(config ? "apply(config)" : "apply(none)");
  }
  void startAssets() override { note("assets"); }
  void startAudit() override { note("audit"); }
  void startXPC() override { note("xpc"); }
  void park() override { note("park"); }

  std::vector<std::string> calls;

 private:
  void note(const char* name) {
    // Only the first step checks the log: if the start line is there by then, it came before all
    // the others.
    if (calls.empty()) {
      EXPECT_TRUE(
          capture_.has(platform::log::Level::Info, "Ziruvod Identity daemon starting", "daemon"));
    }
    calls.push_back(name);
  }

  bool claimed_;
  const platform::log::Capture& capture_;
};

TEST(Startup, RunsStepsInOrderAndLogsFirst) {
  for (const bool claimed : {true, false}) {
    // A new capture for each round, so that front() below is the first line of this round and not
    // of the one before.
    platform::log::Capture capture;
    NotingSteps steps(claimed, capture);
    std::vector<std::string>& calls = steps.calls;
    EXPECT_EQ(zuzudaz::startDaemon(steps), claimed);
    // Another daemon holding the instance: nothing at all is started.
    EXPECT_EQ(calls,
              claimed ? (std::vector<std::string>{"claim", "load", "legacy", "config",
                                                  "apply(none)", "assets", "audit", "xpc", "park"})
                      : std::vector<std::string>{"claim"});
    // Stricter than the check in note(): the start line must be the very first one logged, not
    // merely present.
    EXPECT_EQ(capture.lines().front().message, "Ziruvod Identity daemon starting");
  }
}

TEST(Startup, OneDaemonPerRunDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "the run directory must be root's";
  testing_support::TempRoot root;
  const std::string runDir = root.path("/run/ziruvod");  // created on the way
  platform::log::Capture capture;
  auto first = zuzudaz::claimInstance(runDir);
  ASSERT_TRUE(first);
  // The lock file holds the owner's pid and a newline; the refusal checked below names that pid.
  EXPECT_EQ(platform::readFile(runDir + "/zuzudaz.pid"), std::to_string(getpid()) + "\n");
  // Refused even within the same process, so the lock cannot be a plain POSIX record lock, which
  // never conflicts with its own process.
  EXPECT_FALSE(zuzudaz::claimInstance(runDir));
  EXPECT_TRUE(capture.has(platform::log::Level::Error,
                          "the daemon does not start: another instance is running (pid " +
                              std::to_string(getpid()) + ")",
                          "daemon"));
  // Destroying the PidFile gives up the claim, and the directory can be claimed again although it
  // has been used before.
  first.reset();
  EXPECT_TRUE(zuzudaz::claimInstance(runDir));

  // A run directory others may write to is refused before anything is put in it.
  const std::string open = root.path("/open");
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  // mkdir's mode is cut down by the umask, for example to 0755 under 022; chmod is not, so the
  // directory really is writable by others.
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  EXPECT_FALSE(zuzudaz::claimInstance(open));
  // The refusal has to come before the lock file is created, so none may be left behind.
  EXPECT_NE(access((open + "/zuzudaz.pid").c_str(), F_OK), 0);
}

}  // namespace
