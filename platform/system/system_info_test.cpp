/*
 * Checks parseOSVersion on plain strings, and LocalSystemInfo from end to end on files in a
 * temporary root. Each fixture or test creates its TempRoot before it builds a LocalSystemInfo,
 * because the default constructor takes the system root at that moment. The version files are made
 * with libplist, in XML and binary form, so the reader meets real property lists. Apart from the
 * ownership test, nothing here asks for root.
 */
#include "platform/system/system_info.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/system/system_info_mock.h"  // kept compiling with the seam
#include "testing/support/temp_root.h"

namespace platform::system {
namespace {

constexpr const char* kVersionPlist = "/System/Library/CoreServices/SystemVersion.plist";
constexpr const char* kConsoleFile = "/var/run/ziruvod-console-user";

// Takes over `dict` and frees it, so the caller must not use it afterwards. The text is copied
// with its length because a binary property list can contain NUL bytes.
std::string plistText(plist_t dict, bool binary) {
  char* data = nullptr;
  uint32_t length = 0;
  if (binary) {
    plist_to_bin(dict, &data, &length);
  } else {
    plist_to_xml(dict, &data, &length);
  }
  std::string out(data, length);
  free(data);
  plist_free(dict);
  return out;
}

std::string versionPlist(plist_t value, bool binary = false) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "ProductName", plist_new_string("macOS"));
  // The dictionary now owns `value`, which is freed together with it in plistText.
  plist_dict_set_item(dict, "ProductVersion", value);
  return plistText(dict, binary);
}

struct VersionText {
  const char* text;
  std::optional<OSVersion> expected;
};
// Found by googletest through the parameter's namespace; it shows the text in messages instead of
// the raw bytes of the struct.
void PrintTo(const VersionText& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseOSVersionTest : public ::testing::TestWithParam<VersionText> {};

TEST_P(ParseOSVersionTest, Parses) {
  EXPECT_EQ(parseOSVersion(GetParam().text), GetParam().expected) << GetParam().text;
}

// 1234567890 would fit an int but has ten digits, one more than a part may have. Blanks and
// newlines are refused too, since the parser trims nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseOSVersionTest,
    ::testing::Values(VersionText{"13.6.1", OSVersion{13, 6, 1}},
                      VersionText{"14.0", OSVersion{14, 0, 0}},
                      VersionText{"15", OSVersion{15, 0, 0}},
                      VersionText{"10.15.7", OSVersion{10, 15, 7}}, VersionText{"", std::nullopt},
                      VersionText{"garbage", std::nullopt}, VersionText{"14.", std::nullopt},
                      VersionText{".14", std::nullopt}, VersionText{"14..1", std::nullopt},
                      VersionText{"14.0.0.1", std::nullopt}, VersionText{"14.a", std::nullopt},
                      VersionText{" 14.0", std::nullopt}, VersionText{"14.0\n", std::nullopt},
                      VersionText{"-1.0", std::nullopt},
                      VersionText{"1234567890.0", std::nullopt}));

// The version file with a NUL where the "X" of "14.X1" stands.
std::string versionWithNul(bool binary) {
  std::string text = versionPlist(plist_new_string("14.X1"), binary);
  // Index 3 of "14.X1" is the "X". Overwriting one byte keeps the length, so the offsets inside a
  // binary property list still hold.
  text[text.find("14.X1") + 3] = '\0';
  return text;
}

struct VersionFile {
  const char* label;
  std::optional<std::string> content;  // nullopt: no file
  std::optional<OSVersion> expected;
};
void PrintTo(const VersionFile& c, std::ostream* os) { *os << c.label; }

class OSVersionFileTest : public ::testing::TestWithParam<VersionFile> {
 protected:
  testing_support::TempRoot root;
};

TEST_P(OSVersionFileTest, ReadsProductVersion) {
  if (GetParam().content) root.writeFile(kVersionPlist, *GetParam().content);
  EXPECT_EQ(LocalSystemInfo().osVersion(), GetParam().expected);
  // Passes the same root with a trailing slash, which the constructor strips, so both ways of
  // building the object must give the same answer.
  EXPECT_EQ(LocalSystemInfo(root.root() + "/").osVersion(), GetParam().expected);
}

// The integer 14 in VersionNotText would read as 14.0.0 if numbers were converted; only a string
// value counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, OSVersionFileTest,
    ::testing::Values(
        VersionFile{"Missing", std::nullopt, std::nullopt}, VersionFile{"Empty", "", std::nullopt},
        VersionFile{"NotAPlist", "ProductVersion = 14.0", std::nullopt},
        VersionFile{"Xml", versionPlist(plist_new_string("13.6.1")), OSVersion{13, 6, 1}},
        VersionFile{"Binary", versionPlist(plist_new_string("14.0"), true), OSVersion{14, 0, 0}},
        VersionFile{"GarbageVersion", versionPlist(plist_new_string("Sonoma")), std::nullopt},
        VersionFile{"VersionNotText", versionPlist(plist_new_uint(14)), std::nullopt},
        VersionFile{"NotADictionary", plistText(plist_new_array(), false), std::nullopt},
        VersionFile{"XmlVersionWithANul", versionWithNul(false), std::nullopt},
        VersionFile{"BinaryVersionWithANul", versionWithNul(true), std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// A console file with its mode, and the user expected from it. Without a `name` no user is
// expected, and `uid` is not looked at.
struct ConsoleCase {
  const char* label;
  std::optional<std::string> content;
  int mode;
  std::optional<std::string> name;
  uint32_t uid;
};
void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.label; }

class ConsoleUserTest : public ::testing::TestWithParam<ConsoleCase> {
 protected:
  testing_support::TempRoot root;
};

TEST_P(ConsoleUserTest, ReadsTheSessionFile) {
  const auto& c = GetParam();
  // A file written by an ordinary user passes the owner check as well, because readTrustedFile
  // accepts the effective user besides root.
  if (c.content) root.writeFile(kConsoleFile, *c.content, c.mode);
  auto user = LocalSystemInfo().consoleUser();
  // Stops on a mismatch, so `c.name` is not dereferenced below when it is empty.
  ASSERT_EQ(user.has_value(), c.name.has_value());
  if (user) {
    EXPECT_EQ(user->name, *c.name);
    EXPECT_EQ(user->uid, c.uid);
  }
}

// The last case has the same text as User, so only its mode 0666 can be the reason for the
// refusal. 4294967296 is 2^32, one more than a uid can hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleUserTest,
    ::testing::Values(ConsoleCase{"Missing", std::nullopt, 0644, std::nullopt, 0},
                      ConsoleCase{"Empty", "", 0644, std::nullopt, 0},
                      ConsoleCase{"LoginWindow", "loginwindow 0\n", 0644, std::nullopt, 0},
                      ConsoleCase{"LoginWindowAlone", "loginwindow\n", 0644, std::nullopt, 0},
                      ConsoleCase{"User", "alice 501\n", 0644, "alice", 501},
                      ConsoleCase{"BlanksAround", "  bob\t502 \r\nleftover\n", 0644, "bob", 502},
                      // The stand-in reports system accounts; the daemon decides to skip them.
                      ConsoleCase{"Root", "root 0", 0644, "root", 0},
                      ConsoleCase{"NoUid", "alice\n", 0644, std::nullopt, 0},
                      ConsoleCase{"BadUid", "alice 5x1\n", 0644, std::nullopt, 0},
                      ConsoleCase{"ExtraField", "alice 501 x\n", 0644, std::nullopt, 0},
                      ConsoleCase{"UidTooLarge", "alice 4294967296\n", 0644, std::nullopt, 0},
                      ConsoleCase{"WritableByOthers", "alice 501\n", 0666, std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ConsoleUserOwnerTest, FileOfAnotherUserIsIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  testing_support::TempRoot root;
  root.writeFile(kConsoleFile, "alice 501\n");
  // The test runs as root, so root and the effective user are the same here and uid 501 is
  // neither. The text itself is valid.
  ASSERT_EQ(chown(root.path(kConsoleFile).c_str(), 501, 20), 0);
  EXPECT_FALSE(LocalSystemInfo().consoleUser());
}

TEST(ComputerNameTest, FromFileElseHostName) {
  testing_support::TempRoot root;
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(LocalSystemInfo().computerName(), host);
  // The file exists, but its first line is empty after trimming, so the host name is still
  // expected.
  root.writeFile("/etc/ziruvod/computer-name", " \n");
  EXPECT_EQ(LocalSystemInfo().computerName(), host);
  // The trailing blank is dropped while the one inside the name stays.
  root.writeFile("/etc/ziruvod/computer-name", "Studio Mac \n");
  EXPECT_EQ(LocalSystemInfo().computerName(), "Studio Mac");
}

}  // namespace
}  // namespace platform::system
