// The agent tables: the entry format, and which entries a table under the system root yields.

#include "platform/loginwindow/agent_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/log/log.h"
#include "testing/support/temp_root.h"

namespace platform::loginwindow {
namespace {

namespace fs = std::filesystem;

// `arguments` is compared only for entries that parse, so the refused cases leave it empty.
struct EntryCase {
  const char* name;
  const char* text;
  bool valid;
  std::vector<std::string> arguments;
};

class AgentEntryTest : public ::testing::TestWithParam<EntryCase> {};

// An entry is parsed with a temporary root in place, so the expected program path lies under that
// root rather than at the literal `/usr/libexec/agent`. A refused entry must also say why: the
// test returns early, before the result is dereferenced, once it has checked that `error` was
// filled in.
TEST_P(AgentEntryTest, Parses) {
  testing_support::TempRoot root;
  std::string error;
  auto spec = parseAgentEntry("label", GetParam().text, &error);
  ASSERT_EQ(spec.has_value(), GetParam().valid) << error;
  if (!spec) {
    EXPECT_FALSE(error.empty());
    return;
  }
  EXPECT_EQ(spec->label, "label");
  EXPECT_EQ(spec->program, root.path("/usr/libexec/agent")) << "resolved under the system root";
  EXPECT_EQ(spec->arguments, GetParam().arguments);
}

// The accepted cases fix the finer points of the format. `argument=` yields an empty argument
// instead of being dropped, and only the first equals sign separates key from value, so
// `argument=a=b c` yields `a=b c`. The name of each case becomes part of a gtest test name, so it
// must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Entries, AgentEntryTest,
    ::testing::Values(
        EntryCase{"ProgramOnly", "program=/usr/libexec/agent\n", true, {}},
        EntryCase{"ArgumentsInOrder",
                  "# the helper\nprogram=/usr/libexec/agent\nargument=PROCESS_SESSION\n\n"
                  "argument=\nargument=a=b c\n",
                  true,
                  {"PROCESS_SESSION", "", "a=b c"}},
        EntryCase{"NoProgram", "argument=x\n", false, {}},
        EntryCase{"RelativeProgram", "program=usr/libexec/agent\n", false, {}},
        EntryCase{"ProgramClimbingOut", "program=/usr/../../bin/sh\n", false, {}},
        EntryCase{"TwoPrograms", "program=/usr/libexec/agent\nprogram=/bin/sh\n", false, {}},
        EntryCase{"UnknownKey", "program=/usr/libexec/agent\nenv=LD_PRELOAD=x\n", false, {}},
        EntryCase{"LineWithoutEquals", "program=/usr/libexec/agent\nargument\n", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each test starts with an empty session-agents table and one acceptable program,
// `/usr/libexec/agent`, so that an entry is skipped only for the rule the test breaks. Without
// root the ownership rules could not be met, and the skip in SetUp keeps the test body from
// running.
class AgentTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "tables and programs are root-owned";
    fs::create_directories(root.path(std::string(kSessionAgentsDir)));
    chmod(root.path("/etc").c_str(), 0755);
    chmod(root.path("/etc/ziruvod").c_str(), 0755);
    installProgram("/usr/libexec/agent");
  }
  // Sets the parent directories' modes too, because a program is refused when others can write a
  // directory above it. It does this for `/usr` and `/usr/libexec` only, so a program placed
  // elsewhere needs its own directories prepared by the test.
  void installProgram(const std::string& path) {
    root.writeFile(path, "#!/bin/sh\n", 0755);
    chmod(root.path("/usr").c_str(), 0755);
    chmod(root.path("/usr/libexec").c_str(), 0755);
  }
  void entry(const std::string& label, const std::string& text, int mode = 0644) {
    root.writeFile(std::string(kSessionAgentsDir) + "/" + label, text, mode);
  }
  std::vector<std::string> labels() {
    std::vector<std::string> names;
    for (const auto& spec : readAgentTable(kSessionAgentsDir)) names.push_back(spec.label);
    return names;
  }
  testing_support::TempRoot root;
  log::Capture log;
};

// Each entry after the first breaks one rule and is otherwise in order, so its error line can be
// put down to that rule. The good entry comes first in name order and must be the sole survivor.
TEST_F(AgentTableTest, UnsafeOrBrokenEntriesAreSkippedWithAnErrorLine) {
  entry("a.good", "program=/usr/libexec/agent\nargument=PROCESS_SESSION\n");
  entry("b.missing-program", "program=/usr/libexec/nothing\n");
  installProgram("/usr/libexec/writable");
  chmod(root.path("/usr/libexec/writable").c_str(), 0775);
  entry("c.group-writable-program", "program=/usr/libexec/writable\n");
  fs::create_directories(root.path("/opt/open"));
  chmod(root.path("/opt").c_str(), 0755);
  // The program in here is root-owned and 0755, but anyone who can write the directory could
  // replace it, so the directory alone must rule it out.
  chmod(root.path("/opt/open").c_str(), 0777);
  root.writeFile("/opt/open/agent", "#!/bin/sh\n", 0755);
  entry("d.program-in-an-open-directory", "program=/opt/open/agent\n");
  entry("e.group-writable-entry", "program=/usr/libexec/agent\n", 0664);
  // The link's target would be a valid entry by itself, which leaves being a link as the reason to
  // skip it.
  root.writeFile("/etc/elsewhere", "program=/usr/libexec/agent\n", 0644);
  ASSERT_EQ(symlink(root.path("/etc/elsewhere").c_str(),
                    root.path(std::string(kSessionAgentsDir) + "/f.link").c_str()),
            0);
  entry("g.entry-of-a-user", "program=/usr/libexec/agent\n");
  ASSERT_EQ(
      chown(root.path(std::string(kSessionAgentsDir) + "/g.entry-of-a-user").c_str(), 501, 20), 0);
  entry("h.unknown-key", "program=/usr/libexec/agent\nuser=root\n");

  auto table = readAgentTable(kSessionAgentsDir);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0], (AgentSpec{"a.good", root.path("/usr/libexec/agent"), {"PROCESS_SESSION"}}));
  for (const char* label :
       {"b.missing-program", "c.group-writable-program", "d.program-in-an-open-directory",
        "e.group-writable-entry", "f.link", "g.entry-of-a-user", "h.unknown-key"}) {
    EXPECT_TRUE(log.contains(std::string("agent ") + label + " skipped")) << label;
  }
}

// The first read shows that the table is accepted as set up, so the change to 0775, which adds
// group write, is what empties it. The entry inside stays valid, yet nothing is taken from the
// table.
TEST_F(AgentTableTest, ATableOthersCanWriteIsNotRead) {
  entry("agent", "program=/usr/libexec/agent\n");
  ASSERT_EQ(labels(), std::vector<std::string>{"agent"});
  chmod(root.path(std::string(kSessionAgentsDir)).c_str(), 0775);
  EXPECT_TRUE(labels().empty());
  EXPECT_TRUE(log.contains("is not root-owned or is writable by others"));
}

TEST_F(AgentTableTest, AMissingTableIsEmptyAndQuiet) {
  fs::remove_all(root.path(std::string(kSessionAgentsDir)));
  EXPECT_TRUE(readAgentTable(kSessionAgentsDir).empty());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace platform::loginwindow
