/*
 * Checks the settings file's reader and writer against real files in a temporary root made anew
 * for each test. Write cases compare the whole file afterwards, read cases the value returned.
 * Separate tests cover repeated writes, files that cannot be read or written, and the shared
 * instance. The output stream is captured because a write returns nothing and reports its result
 * only there.
 */
#include "overlay/config_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "platform/base/files.h"
#include "testing/support/temp_root.h"

namespace duzevizuvu {
namespace {

using testing_support::TempRoot;

constexpr char kFile[] = "/settings/ziruvod-identity.ini";

// `after` is the full expected file. Its breaks are "\n" even where `before` has "\r\n", since a
// write ends each kept line with "\n".
struct WriteCase {
  const char* name;
  std::optional<std::string> before;  // none: no file
  std::string section, key, value;
  std::string after;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class ConfigUtilWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ConfigUtilWrite, WritesTheWholeFileAsExpected) {
  const WriteCase& c = GetParam();
  TempRoot root;
  // The writer does not create directories, so the parent must exist even in the case where the
  // file does not.
  std::filesystem::create_directories(root.path("/settings"));
  if (c.before) root.writeFile(kFile, *c.before);
  std::ostringstream out;
  ConfigUtil util(root.path(kFile), out);
  util.writeValue(c.section, c.key, c.value);
  EXPECT_EQ(root.readFile(kFile), c.after);
  EXPECT_EQ(out.str(), "Configuration updated successfully.\n");
}

// In the duplicates case host=old becomes host=new in place, host=older is dropped because the
// entry is already written, and host=keep stays since it belongs to [ui]. In the prefix case the
// writer looks for "host=", which "hostname=h" does not begin with, so a new line is added.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigUtilWrite,
    ::testing::Values(
        WriteCase{"MissingFile", std::nullopt, "net", "host", "a", "[net]\nhost=a\n"},
        WriteCase{"EmptyFile", "", "net", "host", "a", "[net]\nhost=a\n"},
        WriteCase{"NewKeyBeforeNextHeader", "[net]\nport=1\n[ui]\nx=2\n", "net", "host", "a",
                  "[net]\nport=1\nhost=a\n[ui]\nx=2\n"},
        WriteCase{"ReplacesFirstAndDropsLaterDuplicates",
                  "[net]\nhost=old\nport=1\nhost=older\n[ui]\nhost=keep\n", "net", "host", "new",
                  "[net]\nhost=new\nport=1\n[ui]\nhost=keep\n"},
        WriteCase{"KeyThatIsAPrefixOfAnotherIsAddedNotMixedUp", "[net]\nhostname=h\n", "net",
                  "host", "a", "[net]\nhostname=h\nhost=a\n"},
        WriteCase{"LongerKeyLeavesItsPrefixAlone", "[net]\nhost=h\n", "net", "hostname", "n",
                  "[net]\nhost=h\nhostname=n\n"},
        WriteCase{"NewSectionAppended", "[ui]\nx=2\n", "net", "host", "a",
                  "[ui]\nx=2\n[net]\nhost=a\n"},
        WriteCase{"LastSectionWithoutTheKeyIsTrimmedThenAppended", "[ui]\nx=2\n[net]\n\n\n", "net",
                  "host", "a", "[ui]\nx=2\n[net]\nhost=a\n"},
        WriteCase{"NoTrailingNewline", "[net]\nhost=old", "net", "host", "new",
                  "[net]\nhost=new\n"},
        WriteCase{"LinesBeforeTheFirstHeaderAreTheEmptySection", "host=old\n[net]\nhost=n\n", "",
                  "host", "new", "host=new\n[net]\nhost=n\n"},
        WriteCase{"CrLfLinesAreOneBreakEach", "[net]\r\nhost=old\r\n[ui]\r\nx=2\r\n", "net", "host",
                  "new", "[net]\nhost=new\n[ui]\nx=2\n"},
        WriteCase{"SameKeyInOtherSectionUntouched", "[a]\nk=1\n[b]\nk=2\n", "b", "k", "3",
                  "[a]\nk=1\n[b]\nk=3\n"},
        WriteCase{"LoneBracketIsNotAHeader", "[\n", "net", "k", "v", "[\n[net]\nk=v\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first two calls create the file and append a second section. The later rounds must take the
// replace path, so neither blank lines nor duplicate entries build up.
TEST(ConfigUtil, WritingTheSameValueAgainLeavesTheFileByteIdentical) {
  TempRoot root;
  std::ostringstream out;
  ConfigUtil util(root.path("/ziruvod-identity.ini"), out);
  util.writeValue("net", "host", "a");
  util.writeValue("ui", "x", "1");
  const std::string once = root.readFile("/ziruvod-identity.ini");
  for (int i = 0; i < 3; ++i) {
    util.writeValue("net", "host", "a");
    util.writeValue("ui", "x", "1");
  }
  EXPECT_EQ(root.readFile("/ziruvod-identity.ini"), once);
  EXPECT_EQ(once, "[net]\nhost=a\n[ui]\nx=1\n");
}

// On POSIX systems a directory can be opened for reading but read fails on it, so the error does
// not count as a missing file and the write stops before replacing anything.
TEST(ConfigUtil, AnUnreadableFileIsReportedAndLeftAlone) {
  TempRoot root;
  // A directory where the file should be cannot be read as text.
  std::filesystem::create_directories(root.path("/ziruvod-identity.ini"));
  std::ostringstream out;
  ConfigUtil util(root.path("/ziruvod-identity.ini"), out);
  util.writeValue("net", "host", "a");
  EXPECT_TRUE(std::filesystem::is_directory(root.path("/ziruvod-identity.ini")));
  EXPECT_TRUE(out.str().starts_with("Failed to read file: ")) << out.str();
  EXPECT_EQ(out.str().find("Configuration updated"), std::string::npos);
}

// The byte ff occurs nowhere in valid UTF-8, so the load is refused even though reading the bytes
// succeeded.
TEST(ConfigUtil, ATextThatIsNotUtf8IsNotRewritten) {
  TempRoot root;
  root.writeFile("/ziruvod-identity.ini", "[net]\nhost=\xff\n");
  std::ostringstream out;
  ConfigUtil util(root.path("/ziruvod-identity.ini"), out);
  util.writeValue("net", "host", "a");
  EXPECT_EQ(root.readFile("/ziruvod-identity.ini"), "[net]\nhost=\xff\n");
  EXPECT_TRUE(out.str().starts_with("Failed to read file: ")) << out.str();
}

// The failed open counts as a missing file, so the writer carries on with empty text and the
// report comes from the write step, not the read.
TEST(ConfigUtil, AWriteIntoAMissingDirectoryIsReported) {
  TempRoot root;
  std::ostringstream out;
  ConfigUtil util(root.path("/no/such/dir/ziruvod-identity.ini"), out);
  util.writeValue("net", "host", "a");
  EXPECT_TRUE(out.str().starts_with("Failed to write to file: ")) << out.str();
  EXPECT_FALSE(std::filesystem::exists(root.path("/no/such/dir/ziruvod-identity.ini")));
}

struct ReadCase {
  const char* name;
  std::string file, section, key;
  std::string expected;  // "DEFAULT" when the default comes back
};

// gtest finds this by argument-dependent lookup and shows a failing case by its name instead of
// its raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ConfigUtilRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ConfigUtilRead, FindsTheValue) {
  const ReadCase& c = GetParam();
  TempRoot root;
  root.writeFile("/ziruvod-identity.ini", c.file);
  std::ostringstream out;
  ConfigUtil util(root.path("/ziruvod-identity.ini"), out);
  EXPECT_EQ(util.readValue(c.section, c.key, "DEFAULT"), c.expected);
  // A key that is not found is no error: the default comes back and nothing is written to the
  // stream.
  EXPECT_EQ(out.str(), "");
}

// The match is on "key=" at the start of a line: for id, "userid=7" and "x id=7" are passed over
// and "id=3" gives 3. Everything after that first "=" is the value, so "url=a=b=c" gives "a=b=c",
// and "host=" gives an empty string rather than the default.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigUtilRead,
    ::testing::Values(
        ReadCase{"ValueWithEqualsSign", "[net]\nurl=a=b=c\n", "net", "url", "a=b=c"},
        ReadCase{"ValueIsUntrimmed", "[net]\nhost= a \n", "net", "host", " a "},
        ReadCase{"MissingKey", "[net]\nport=1\n", "net", "host", "DEFAULT"},
        ReadCase{"KeyOnlyInAnotherSection", "[ui]\nhost=x\n[net]\nport=1\n", "net", "host",
                 "DEFAULT"},
        ReadCase{"SectionScoping", "[ui]\nhost=x\n[net]\nhost=y\n", "net", "host", "y"},
        ReadCase{"FirstDuplicateWins", "[net]\nhost=1\nhost=2\n", "net", "host", "1"},
        ReadCase{"KeyInsideAnotherKeyDoesNotMatch", "[net]\nuserid=7\nid=3\n", "net", "id", "3"},
        ReadCase{"KeyAfterOtherTextDoesNotMatch", "[net]\nx id=7\n", "net", "id", "DEFAULT"},
        ReadCase{"NoTrailingNewline", "[net]\nhost=a", "net", "host", "a"},
        ReadCase{"EmptyValue", "[net]\nhost=\n", "net", "host", ""},
        ReadCase{"EmptySectionBeforeHeaders", "host=top\n[net]\nhost=n\n", "", "host", "top"},
        ReadCase{"BlankLinesSkipped", "\n\n[net]\n\nhost=a\n\n", "net", "host", "a"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigUtil, ReadingAMissingFileGivesTheDefaultAndReportsIt) {
  TempRoot root;
  std::ostringstream out;
  ConfigUtil util(root.path("/missing.ini"), out);
  EXPECT_EQ(util.readValue("net", "host", "fallback"), "fallback");
  EXPECT_TRUE(out.str().starts_with("Failed to read file: ")) << out.str();
}

// The path is taken at the first call of shared(), so this test relies on no earlier call under
// another root; the other tests here build their own instances.
TEST(ConfigUtil, TheSharedInstanceUsesTheLegacyFileUnderTheSystemRoot) {
  TempRoot root;
  // The shared instance is made once per process; it must already have taken the root's path.
  EXPECT_EQ(ConfigUtil::shared().filePath,
            root.path("/usr/local/var/ziruvod/ziruvod-identity.ini"));
}

}  // namespace
}  // namespace duzevizuvu
