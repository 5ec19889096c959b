/*
 * Starts real child processes through run() and compares the returned status and text with what
 * the tool did. The fixture maps /bin/ps to a recording fake; tests that need real program
 * behaviour add host programs to the same table with map(). The fake's script() sets what it
 * prints and its exit status, and calls() gives the arguments, input, environment and descriptors
 * it saw. Because run() waits for the child, calls() can be read as soon as it returns.
 */
#include "platform/tools/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "platform/base/files.h"
#include "platform/tools/fake_tool.h"
#include "platform/tools/test_env.h"
#include "testing/support/temp_root.h"

namespace platform::tools {
namespace {

// Neighbouring 4096-byte blocks differ, so lost data shows even without a look at the length: byte
// 0 is 'a', byte 1 'h', byte 4096 'v' ((28672 + 1) % 26 = 21). Dropping one 65536-byte read would
// shift the later letters by 24.
std::string pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return text;
}

class RunTest : public ::testing::Test {
 protected:
  RunTest() { table.set(kPs, fake.path()); }

  // A table entry for a host program that is neither ps nor pkill.
  void map(std::string_view tool, std::string executable) { table.set(tool, executable); }

  // root must stay ahead of fake, whose initializer takes its path from root.
  testing_support::TempRoot root;
  FakeTool fake{root.path("/fakes/ps")};
  ToolTable table;
};

TEST_F(RunTest, PassesArgumentsAndInputAndReturnsTheToolsResult) {
  fake.script("  501 /System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow\n", 3);
  RunResult result = run(table, {"/bin/ps", "-axo", "uid=,comm="});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.output,
            "  501 /System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow\n");

  // The overload without a table goes through currentTable(), so the fixture's table has to be
  // installed for it.
  ScopedToolTable scoped(table);
  RunResult withInput = run({"/bin/ps", "x y", "$(id)"}, std::string_view("line 1\nline 2"));
  EXPECT_EQ(withInput.status, 3);

  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/bin/ps", "-axo", "uid=,comm="}));
  EXPECT_EQ(calls[0].input, "");
  // Arguments reach the tool as they are: no shell splits or expands them.
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"/bin/ps", "x y", "$(id)"}));
  EXPECT_EQ(calls[1].input, "line 1\nline 2");
}

TEST_F(RunTest, ToolGetsOnlyTheMinimalEnvironment) {
  EnvGuard toolDirEnv("ZIRUVOD_TOOL_DIR", "/opt/ziruvod/tools");
  // Set so that the exact map comparison below fails if anything beyond the four expected
  // variables gets through.
  EnvGuard secretEnv("ZIRUVOD_TEST_SECRET", "do-not-pass");
  EnvGuard homeEnv("HOME", "/root/elsewhere");
  ASSERT_EQ(run(table, {"/bin/ps"}).status, 0);
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].env,
            (std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                                                {"ZIRUVOD_ROOT", root.root()},
                                                {"ZIRUVOD_RUN_DIR", root.runDir()},
                                                {"ZIRUVOD_TOOL_DIR", "/opt/ziruvod/tools"}}));
}

TEST_F(RunTest, NoDescriptorOfTheCallerReachesTheTool) {
  int inherited = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  int lowPipe[2];
  ASSERT_GE(inherited, 0);
  ASSERT_EQ(pipe(lowPipe), 0);
  // One run without input and one with: descriptor 0 is the null device in the first and a pipe in
  // the second.
  run(table, {"/bin/ps"});
  run(table, {"/bin/ps"}, std::string_view("input"));
  close(inherited);
  close(lowPipe[0]);
  close(lowPipe[1]);
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_EQ(call.fds, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(calls[1].input, "input");
}

TEST_F(RunTest, LargeInputAndOutputFlowWithoutDeadlock) {
  // cat writes while it reads; the fake writes all of its output before it reads any input.
  const std::string input = pattern(8u << 20);
  map("/usr/bin/cat", "/bin/cat");
  // 8 MiB is far more than a pipe holds, so writing it all before reading would block both sides
  // for ever.
  RunResult echoed = run(table, {"/usr/bin/cat"}, std::string_view(input));
  EXPECT_EQ(echoed.status, 0);
  EXPECT_TRUE(echoed.output == input) << "output of " << echoed.output.size() << " bytes differs";

  // 4194304 - 17 = 4194287 bytes, no multiple of the read buffer, and the text starts at 'p' where
  // the input starts at 'a'.
  const std::string output = pattern(4u << 20).substr(17);
  fake.script(output, 0);
  RunResult scripted = run(table, {"/bin/ps"}, std::string_view(input));
  EXPECT_EQ(scripted.status, 0);
  EXPECT_TRUE(scripted.output == output);
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].input == input);
}

TEST_F(RunTest, ToolThatLeavesItsInputUnreadDoesNotHurtTheCaller) {
  map("/usr/bin/true", "/bin/true");
  // The tool exits without reading, so the write ends in EPIPE; SigpipeGuard keeps SIGPIPE from
  // ending the test process.
  RunResult result = run(table, {"/usr/bin/true"}, std::string_view(pattern(4u << 20)));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "");
}

TEST_F(RunTest, StatusesAndCombinedOutput) {
  map("/bin/sh", "/bin/sh");
  map("/usr/bin/false", "/bin/false");
  struct Case {
    std::vector<std::string> argv;
    int32_t status;
    std::string output;
  } cases[] = {
      {{"/usr/bin/false"}, 1, ""},
      {{"/bin/sh", "-c", "echo out; echo err >&2; echo more; exit 7"}, 7, "out\nerr\nmore\n"},
      {{"/bin/sh", "-c", "printf 'a\\377b'"}, 0, "a\uFFFDb"},  // invalid UTF-8 is replaced
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + 15, ""},
      {{"/bin/sh", "-c", "read line; echo \"got $line\""}, 0, "got \n"},
  };
  // No input is passed, so `read` meets the end of the null device at once and leaves line empty.
  // The tool ended by SIGTERM (15) reports 128 + 15 = 143.
  for (const auto& c : cases) {
    RunResult result = run(table, c.argv);
    EXPECT_EQ(result.status, c.status) << c.argv.back();
    EXPECT_EQ(result.output, c.output) << c.argv.back();
  }
}

TEST_F(RunTest, ToolThatCannotBeStartedGivesMinusOneAndADescription) {
  std::string plainFile = root.path("/tools/plain");
  std::string openFile = root.path("/tools/open");
  root.writeFile("/tools/plain", "#!/bin/sh\n", 0644);
  FakeTool writable(openFile);
  // The mode changes only after FakeTool has made the file: 0777 & 022 is not zero, so the write
  // check refuses it although it is executable.
  chmod(openFile.c_str(), 0777);
  map("/usr/bin/missing", root.path("/tools/none"));
  map("/usr/bin/directory", root.path("/tools"));
  map("/usr/bin/plain", plainFile);
  map("/usr/bin/open", openFile);
  struct Case {
    std::vector<std::string> argv;
    const char* description;
  } cases[] = {
      {{}, "no tool to run"},
      {{"/usr/bin/unknown"}, "cannot run /usr/bin/unknown: not a known tool"},
      {{"/usr/bin/missing", "-x"}, "cannot run /usr/bin/missing: No such file or directory"},
      {{"/usr/bin/directory"}, "cannot run /usr/bin/directory: not a regular file"},
      {{"/usr/bin/plain"}, "cannot run /usr/bin/plain: not executable"},
      {{"/usr/bin/open"}, "cannot run /usr/bin/open: writable by others"},
  };
  // The cases follow the order of the checks in run(), each stopping at a later one.
  for (const auto& c : cases) {
    RunResult result = run(table, c.argv, std::string_view("ignored"));
    EXPECT_EQ(result.status, -1) << c.description;
    EXPECT_EQ(result.output, c.description);
  }
  EXPECT_TRUE(writable.calls().empty());
}

}  // namespace
}  // namespace platform::tools
