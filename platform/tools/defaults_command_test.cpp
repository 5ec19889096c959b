/*
 * Tests the `defaults` tool through run and a ToolTable entry, with its preference files under a
 * temporary root. Tests prepare a file or let the tool create it, run commands, and then check
 * status, output and the file itself. The file is parsed with libplist directly, so a mistake
 * shared by the tool's reading and writing would still show.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/base/files.h"
#include "platform/tools/run.h"
#include "testing/support/temp_root.h"

namespace platform::tools {
namespace {

constexpr const char* kDomain = "/Library/Preferences/com.apple.loginwindow";
// This is kDomain plus the ".plist" the tool adds; the two constants must change together.
constexpr const char* kFile = "/Library/Preferences/com.apple.loginwindow.plist";

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// Empty or unreadable data gives a null Plist, which boolKey accepts, so a missing file fails an
// expectation instead of crashing the test.
Plist parse(const std::string& data) {
  plist_t p = nullptr;
  if (!data.empty()) plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &p);
  return Plist(p);
}

// nullopt stands for no dictionary, no such key or a value that is not boolean. A key that was
// lost is therefore never mistaken for one set to false.
std::optional<bool> boolKey(const Plist& dict, const char* key) {
  if (!dict || plist_get_node_type(dict.get()) != PLIST_DICT) return std::nullopt;
  plist_t item = plist_dict_get_item(dict.get(), key);
  if (item == nullptr || plist_get_node_type(item) != PLIST_BOOLEAN) return std::nullopt;
  uint8_t value = 0;
  plist_get_bool_val(item, &value);
  return value != 0;
}

// Fixtures are binary while the tool saves XML, so the tests that use them also cover loading the
// other format. The length is needed because binary data can contain zero bytes.
std::string binaryPlistWith(const char* key, bool value) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, key, plist_new_bool(value));
  char* data = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &data, &length);
  std::string out(data, length);
  free(data);
  plist_free(dict);
  return out;
}

// A missing file gives 0, which equals none of the modes the tests expect.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class DefaultsTest : public ::testing::Test {
 protected:
  DefaultsTest() { table.set(kDefaults, ZIRUVOD_TEST_DEFAULTS); }

  RunResult defaults(std::vector<std::string> args) {
    // The name registered in the table goes in front, so tests list only the tool's own arguments.
    args.insert(args.begin(), std::string(kDefaults));
    return run(table, args);
  }
  Plist onDisk() const { return parse(readFile(root.path(kFile)).value_or("")); }

  // googletest builds a new fixture for each test, so no preference file carries over from one
  // test to the next.
  testing_support::TempRoot root;
  ToolTable table;
};

TEST_F(DefaultsTest, WriteCreatesAnXmlPreferenceFileUnderTheRoot) {
  RunResult written = defaults({"write", kDomain, "DisableFDEAutoLogin", "-bool", "YES"});
  ASSERT_EQ(written.status, 0) << written.output;
  EXPECT_EQ(written.output, "");
  std::string text = readFile(root.path(kFile)).value_or("");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("<?xml", 0), 0u);
  Plist dict = onDisk();
  EXPECT_EQ(boolKey(dict, "DisableFDEAutoLogin"), true);
  EXPECT_EQ(plist_dict_get_size(dict.get()), 1u);
  EXPECT_EQ(modeOf(root.path(kFile)), 0644u);

  EXPECT_EQ(defaults({"read", kDomain, "DisableFDEAutoLogin"}).output, "1\n");
  // The second write must replace the value in the file that now exists; the read then has to
  // print 0, not report a missing key.
  ASSERT_EQ(defaults({"write", kDomain, "DisableFDEAutoLogin", "-bool", "NO"}).status, 0);
  RunResult read = defaults({"read", kDomain, "DisableFDEAutoLogin"});
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.output, "0\n");
  EXPECT_EQ(boolKey(onDisk(), "DisableFDEAutoLogin"), false);
}

TEST_F(DefaultsTest, WriteKeepsOtherKeysModeAndAcceptsAFullFileName) {
  // 0640 differs from the 0644 given to new files, so a save that forgot the old mode would be
  // noticed.
  root.writeFile(kFile, binaryPlistWith("SHOWFULLNAME", true), 0640);
  ASSERT_EQ(
      defaults({"write", std::string(kDomain) + ".plist", "DisableFDEAutoLogin", "-bool", "YES"})
          .status,
      0);
  Plist dict = onDisk();
  EXPECT_EQ(boolKey(dict, "SHOWFULLNAME"), true);
  EXPECT_EQ(boolKey(dict, "DisableFDEAutoLogin"), true);
  EXPECT_EQ(modeOf(root.path(kFile)), 0640u);

  RunResult whole = defaults({"read", kDomain});
  EXPECT_EQ(whole.status, 0);
  // Without a key the tool prints the whole dictionary as a property list, so the output can be
  // parsed like a file.
  Plist printed = parse(whole.output);
  EXPECT_EQ(boolKey(printed, "SHOWFULLNAME"), true);
  EXPECT_EQ(boolKey(printed, "DisableFDEAutoLogin"), true);
}

TEST_F(DefaultsTest, DeleteKeyThenDomain) {
  root.writeFile(kFile, binaryPlistWith("SHOWFULLNAME", false));
  ASSERT_EQ(defaults({"write", kDomain, "DisableFDEAutoLogin", "-bool", "YES"}).status, 0);
  ASSERT_EQ(defaults({"delete", kDomain, "DisableFDEAutoLogin"}).status, 0);
  EXPECT_EQ(defaults({"read", kDomain, "DisableFDEAutoLogin"}).status, 1);
  // The remaining key holds false, so "0" shows that it is still present and that only the named
  // key went.
  EXPECT_EQ(defaults({"read", kDomain, "SHOWFULLNAME"}).output, "0\n");
  ASSERT_EQ(defaults({"delete", kDomain}).status, 0);
  EXPECT_FALSE(readFile(root.path(kFile)));
  EXPECT_EQ(defaults({"read", kDomain}).status, 1);
}

// Covers upper, lower and mixed case along with the longer "-boolean" flag. The same key is
// written each time, so from the second case on a value is being replaced.
TEST_F(DefaultsTest, BooleanSpellings) {
  const std::pair<const char*, const char*> cases[] = {
      {"yes", "1\n"}, {"TRUE", "1\n"}, {"1", "1\n"}, {"No", "0\n"}, {"false", "0\n"}, {"0", "0\n"}};
  for (const auto& [spelling, printed] : cases) {
    ASSERT_EQ(defaults({"write", kDomain, "Flag", "-boolean", spelling}).status, 0) << spelling;
    EXPECT_EQ(defaults({"read", kDomain, "Flag"}).output, printed) << spelling;
  }
}

TEST_F(DefaultsTest, RefusedCommandsChangeNothing) {
  root.writeFile(kFile, binaryPlistWith("SHOWFULLNAME", true), 0644);
  const std::string before = readFile(root.path(kFile)).value();
  // The cases cover no arguments, an unknown subcommand, a missing value, a wrong type, a wrong
  // value, relative domains, and keys or domains that do not exist. Each must give status 1 and
  // some message.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate", kDomain},
      {"write", kDomain, "Key", "-bool"},
      {"write", kDomain, "Key", "-string", "x"},
      {"write", kDomain, "Key", "-bool", "maybe"},
      {"write", "Library/Preferences/com.apple.loginwindow", "Key", "-bool", "YES"},
      {"write", "com.apple.loginwindow", "Key", "-bool", "YES"},
      {"read", kDomain, "Missing"},
      {"read", "/Library/Preferences/none"},
      {"delete", kDomain, "Missing"},
      {"delete", "/Library/Preferences/none"},
  };
  for (const auto& args : cases) {
    RunResult result = defaults(args);
    EXPECT_EQ(result.status, 1) << (args.empty() ? "" : args[0]);
    EXPECT_FALSE(result.output.empty());
  }
  EXPECT_EQ(readFile(root.path(kFile)).value(), before);
  // Neither reading nor deleting a missing domain may create its file.
  EXPECT_FALSE(readFile(root.path("/Library/Preferences/none.plist")));
}

// The write must fail at load; starting from an empty dictionary instead would destroy the
// content.
TEST_F(DefaultsTest, DamagedFileIsNotOverwritten) {
  root.writeFile(kFile, "not a property list");
  EXPECT_EQ(defaults({"write", kDomain, "DisableFDEAutoLogin", "-bool", "YES"}).status, 1);
  EXPECT_EQ(readFile(root.path(kFile)).value(), "not a property list");
}

// All eight writers change one file that does not exist at first. Unless load and save happen
// under one lock, writers that loaded the same dictionary would overwrite each other's keys.
TEST_F(DefaultsTest, ConcurrentWritersLoseNoKey) {
  constexpr int kWriters = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // `i` is captured by value because the loop changes it while threads run. The references stay
    // valid because every thread is joined before the test ends.
    threads.emplace_back([&, i] {
      EXPECT_EQ(defaults({"write", kDomain, "Key" + std::to_string(i), "-bool", "YES"}).status, 0);
    });
  }
  for (auto& t : threads) t.join();
  Plist dict = onDisk();
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(boolKey(dict, ("Key" + std::to_string(i)).c_str()), true) << i;
  }
}

}  // namespace
}  // namespace platform::tools
