// Local accounts against the real local directory node under a temporary system root, the real
// createhomedir stand-in and recording fakes of the tools; the directory mock only where a
// failure has to be forced or a write has to be shown not to happen.
#include "daemon/core/local_accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.h"
#include "platform/directory/directory_node.h"
#include "platform/directory/directory_node_mock.h"
#include "platform/log/log.h"
#include "platform/system/system_info.h"
#include "platform/system/system_info_mock.h"
#include "platform/tools/fake_tool.h"
#include "platform/tools/tool_table.h"
#include "testing/support/temp_root.h"

namespace zuzudaz {
namespace {

namespace dir = platform::directory;
namespace tools = platform::tools;
using platform::log::Level;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// Where the local directory node keeps records.json and passwords.json under the system root. A
// node built by hand on this path works on the same files as the one the operations open by
// default.
constexpr const char* kDirectory = "/var/db/ziruvod-directory";

// An empty `realName` becomes "Person " plus the name, so a test that needs a blank full name has
// to set the field afterwards. The guid is the same for each record made here; tests that care
// about distinct guids use create().
dir::UserRecord makeUser(std::string name, uint32_t uid, std::vector<std::string> aliases = {},
                         std::string realName = {}) {
  dir::UserRecord u;
  u.name = std::move(name);
  u.aliases = std::move(aliases);
  u.uid = uid;
  u.gid = 20;
  // Reads `u.name` because the parameter `name` has already been moved from.
  u.realName = realName.empty() ? "Person " + u.name : std::move(realName);
  u.home = "/Users/" + u.name;
  u.shell = "/bin/zsh";
  u.guid = "6F1E2A4C-0B7D-4E39-9A51-2C8D3F7B6E10";
  return u;
}

std::optional<struct stat> statOf(const std::string& path) {
  // lstat looks at the entry itself, so a symbolic link counts as present whatever it points to.
  // The sudo time stamp tests need this to tell a removed link from a removed target.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// A temporary system root whose local directory node is the real one, with createhomedir the
// real stand-in and ps a recording fake, and a capture of the daemon's log.
class LocalAccountsTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so useTools can already ask `ps` for its path.
  LocalAccountsTest() { useTools(ZIRUVOD_TEST_CREATEHOMEDIR); }

  // The node the operations open by default: the one under the temporary root.
  dir::LocalDirectoryNode node() const { return dir::LocalDirectoryNode(); }

  void addUser(const dir::UserRecord& user, const std::string& password = "pw-of-user") {
    // A failed ASSERT leaves only this helper, not the calling test; the test then runs on without
    // the user, with the failure recorded.
    ASSERT_TRUE(node().createUser(user, password).ok()) << user.name;
  }

  // Maps createhomedir to `createHomeDir` and ps to the ps fake.
  void useTools(const std::string& createHomeDir) {
    // The table is built anew with both tools each time, so switching createhomedir leaves ps on
    // the recording fake.
    tools::ToolTable table;
    table.set(tools::kCreateHomeDir, createHomeDir);
    table.set(tools::kPs, ps.path());
    // Ends the previous mapping before the next one begins, so the fixture never has two of its
    // own scopes alive at once.
    toolScope.reset();
    toolScope.emplace(table);
  }

  // A recording fake in place of createhomedir.
  std::unique_ptr<tools::FakeTool> fakeCreateHomeDir(std::string_view output = {}, int status = 0) {
    // The caller owns the fake and reads the recorded calls from it. The mapping to its path stays
    // until useTools is called again, even when the fake is already gone.
    auto fake = std::make_unique<tools::FakeTool>(root.path("/fakes/createhomedir"));
    fake->script(output, status);
    useTools(fake->path());
    return fake;
  }

  std::string directoryFile(const std::string& name) const {
    // A missing file reads as "". Comparisons before and after an operation therefore work even
    // when the file was never written, and a search for a name in it finds nothing.
    return platform::readFile(root.path(std::string(kDirectory) + "/" + name)).value_or("");
  }

  // Counts lines of every level, so a test that expects silence also fails on a mere informational
  // line.
  bool loggedAnything() const { return !logs.lines().empty(); }

  // Looks for a fragment anywhere in a message, whatever its level. That suits secrets, which must
  // not turn up even inside a longer text.
  bool logsMention(std::string_view text) const {
    for (const auto& line : logs.lines()) {
      if (line.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The order of these members is needed: `ps` takes its path from `root`, and destruction runs
  // backwards, so the tool mapping ends before the fake and the root it points into go away.
  testing_support::TempRoot root;
  tools::FakeTool ps{root.path("/fakes/ps")};
  std::optional<tools::ScopedToolTable> toolScope;
  platform::log::Capture logs;
};

// --- shortName ---------------------------------------------------------------------------------

struct ShortNameCase {
  const char* identity;
  // No value means that nothing usable was left of the identity name.
  std::optional<std::string> expected;
};

class ShortNameTest : public ::testing::TestWithParam<ShortNameCase> {};

TEST_P(ShortNameTest, GivesTheExpectedShortName) {
  EXPECT_EQ(LocalAccounts::shortName(GetParam().identity), GetParam().expected)
      << GetParam().identity;
}

INSTANTIATE_TEST_SUITE_P(
    Names, ShortNameTest,
    ::testing::Values(
        ShortNameCase{"John.Doe@Example.COM", "john.doe"}, ShortNameCase{"CORP\\JDoe", "jdoe"},
        ShortNameCase{"CORP\\JDoe@corp.example", "jdoe"}, ShortNameCase{"a\\b\\Carol", "carol"},
        ShortNameCase{"x@y@z", "x"}, ShortNameCase{"@example.com", std::nullopt},
        ShortNameCase{"J\xC3\xA9r\xC3\xB4me Dupont", "jrmedupont"},
        ShortNameCase{"\xC3\x9Cnal", "nal"},
        // Unicode lower-casing: the dotted capital I becomes "i" plus a combining dot.
        ShortNameCase{"\xC4\xB0pek", "ipek"}, ShortNameCase{"__svc_user__", "svc_user__"},
        ShortNameCase{"abcdefghijabcdefghijabcdefghijabcdefghij",
                      "abcdefghijabcdefghijabcdefghija"},
        // The cut to 31 comes before the leading "-" goes, so 30 characters are left.
        ShortNameCase{"-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        ShortNameCase{"....x", "x"}, ShortNameCase{"._-", std::nullopt},
        ShortNameCase{"", std::nullopt}, ShortNameCase{"\xE5\xBC\xA0\xE4\xBC\x9F", std::nullopt},
        ShortNameCase{"Ann Lee", "annlee"}));

// --- consoleUser -------------------------------------------------------------------------------

struct ConsoleCase {
  std::optional<platform::system::ConsoleUser> console;
  std::optional<LocalAccount> expected;
};

TEST(ConsoleUserTest, LeavesOutTheLoginWindowAndSystemAccounts) {
  // Each rule is shown alone. "loginwindow" and the empty name are refused even with uid 501,
  // which would pass as a person's, and 499 against 500 marks the uid limit. "Alice" keeps its
  // capital because the name is handed on unchanged.
  const ConsoleCase cases[] = {
      {std::nullopt, std::nullopt},
      {platform::system::ConsoleUser{"loginwindow", 0}, std::nullopt},
      {platform::system::ConsoleUser{"loginwindow", 501}, std::nullopt},
      {platform::system::ConsoleUser{"", 501}, std::nullopt},
      {platform::system::ConsoleUser{"_mbsetupuser", 248}, std::nullopt},
      {platform::system::ConsoleUser{"root", 0}, std::nullopt},
      {platform::system::ConsoleUser{"edge", 499}, std::nullopt},
      {platform::system::ConsoleUser{"bob", 500}, LocalAccount{"bob", 500}},
      {platform::system::ConsoleUser{"Alice", 501}, LocalAccount{"Alice", 501}},
  };
  for (const auto& c : cases) {
    // The mock is declared before the scope, so the scope puts the previous system back before the
    // mock is destroyed. The override thus never points to a dead object.
    NiceMock<platform::system::MockSystemInfo> system;
    ON_CALL(system, consoleUser()).WillByDefault(Return(c.console));
    LocalAccounts::ScopedSystemInfo scope(system);
    EXPECT_EQ(LocalAccounts::consoleUser(), c.expected)
        << (c.console ? c.console->name : std::string("(none)"));
  }
}

TEST_F(LocalAccountsTest, ConsoleUserComesFromTheSystemUnderTheRoot) {
  // No override is in place here, so consoleUser() builds a LocalSystemInfo for each call. That is
  // why rewriting the file between two calls changes the answer.
  EXPECT_EQ(LocalAccounts::consoleUser(), std::nullopt);
  root.writeFile("/var/run/ziruvod-console-user", "alice 501\n", 0644);
  EXPECT_EQ(LocalAccounts::consoleUser(), (LocalAccount{"alice", 501}));
  // The file is well formed this time; the answer is empty because uid 1 lies below 500.
  root.writeFile("/var/run/ziruvod-console-user", "daemon 1\n", 0644);
  EXPECT_EQ(LocalAccounts::consoleUser(), std::nullopt);
}

// --- record(named:) ----------------------------------------------------------------------------

TEST_F(LocalAccountsTest, RecordFindsPeopleByNameOrAliasAndLeavesOutSystemAccounts) {
  // The accounts separate the two rules for system accounts. "_svc" has a person's uid and fails
  // only by its underscore, "edge" fails only by uid 499, and "floor" has the lowest uid that
  // passes.
  addUser(makeUser("alice", 501, {"Alice.Smith@corp.example"}));
  addUser(makeUser("_svc", 600));
  addUser(makeUser("edge", 499));
  addUser(makeUser("floor", 500));

  struct Case {
    const char* name;
    std::optional<LocalAccount> expected;
  };
  const Case cases[] = {
      {"alice", LocalAccount{"alice", 501}},
      {"  alice", LocalAccount{"alice", 501}},
      {"alice\n", LocalAccount{"alice", 501}},
      {"\r\n\talice \xC2\xA0", LocalAccount{"alice", 501}},  // ends in a no-break space
      {"ALICE", LocalAccount{"alice", 501}},
      {"alice.smith@corp.example", LocalAccount{"alice", 501}},
      {"floor", LocalAccount{"floor", 500}},
      {"_svc", std::nullopt},
      {"edge", std::nullopt},
      {"root", std::nullopt},
      {"daemon", std::nullopt},
      {"", std::nullopt},
      {" \n ", std::nullopt},
      {"al ice", std::nullopt},
      {"mallory", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalAccounts::record(c.name), c.expected) << c.name;
}

TEST(RecordWithMockTest, TakesTheUidFromThePasswordDatabase) {
  NiceMock<dir::MockDirectoryNode> node;
  LocalAccounts::ScopedDirectory scope(node);
  // The two sources disagree on purpose, 700 in the record and 701 in the password database, so
  // the result shows which one was used. The second lookup must also ask for the stored "alice",
  // not the "Alice" that was passed in.
  ON_CALL(node, findUser(std::string_view("Alice"))).WillByDefault(Return(makeUser("alice", 700)));
  EXPECT_CALL(node, getpwnam(std::string_view("alice")))
      .WillOnce(Return(dir::Passwd{"alice", 701, 20, "", "/Users/alice", "/bin/zsh"}))
      .WillOnce(Return(std::nullopt));

  EXPECT_EQ(LocalAccounts::record("Alice"), (LocalAccount{"alice", 701}));
  // Without an entry in the password database there is no account.
  EXPECT_EQ(LocalAccounts::record("Alice"), std::nullopt);
}

TEST(RecordWithMockTest, ARecordWithoutANameIsLookedUpByTheTrimmedInput) {
  NiceMock<dir::MockDirectoryNode> node;
  LocalAccounts::ScopedDirectory scope(node);
  // With no stored name, record() falls back to the trimmed input, both for the password database
  // lookup and as the name it returns.
  dir::UserRecord nameless = makeUser("", 640);
  ON_CALL(node, findUser(std::string_view("carol"))).WillByDefault(Return(nameless));
  EXPECT_CALL(node, getpwnam(std::string_view("carol")))
      .WillOnce(Return(dir::Passwd{"carol", 640, 20, "", "/Users/carol", "/bin/zsh"}));

  EXPECT_EQ(LocalAccounts::record("  carol\n"), (LocalAccount{"carol", 640}));
}

TEST_F(LocalAccountsTest, NameOfUidComesFromThePasswordDatabaseUnderTheRoot) {
  addUser(makeUser("Alice", 501, {"asmith"}));
  addUser(makeUser("_svc", 260));
  EXPECT_EQ(LocalAccounts::nameOfUid(501), "Alice");  // the stored short name, case kept
  // record() would refuse this account for its underscore and its uid; nameOfUid() filters
  // nothing, so its callers have to decide about system accounts themselves.
  EXPECT_EQ(LocalAccounts::nameOfUid(260), "_svc");
  EXPECT_EQ(LocalAccounts::nameOfUid(0), "root");
  EXPECT_EQ(LocalAccounts::nameOfUid(502), std::nullopt);
}

TEST(NameOfUidWithMockTest, AsksTheScopedDirectory) {
  NiceMock<dir::MockDirectoryNode> node;
  LocalAccounts::ScopedDirectory scope(node);
  // nameOfUid() calls getpwuid, yet the expectation sits on allUsers: with this mock the lookup by
  // uid goes through the full list of records. An unreadable list then looks to the caller just
  // like an unknown uid.
  EXPECT_CALL(node, allUsers())
      .WillOnce(Return(std::vector<dir::UserRecord>{makeUser("carol", 640)}))
      .WillOnce(Return(std::nullopt));
  EXPECT_EQ(LocalAccounts::nameOfUid(640), "carol");
  EXPECT_EQ(LocalAccounts::nameOfUid(640), std::nullopt);  // the records cannot be read
}

// --- verify and changePassword -----------------------------------------------------------------

TEST_F(LocalAccountsTest, VerifyAcceptsOnlyTheRightPasswordForTheNameAsGiven) {
  addUser(makeUser("alice", 501, {"asmith"}), "correct horse");

  EXPECT_TRUE(LocalAccounts::verify("alice", "correct horse"));
  // The node resolves the alias here; verify() passes the name and the password on as they are.
  EXPECT_TRUE(LocalAccounts::verify("asmith", "correct horse"));
  EXPECT_FALSE(LocalAccounts::verify("alice", "Correct horse"));
  EXPECT_FALSE(LocalAccounts::verify("alice", ""));
  EXPECT_FALSE(LocalAccounts::verify("mallory", "correct horse"));
  // Unlike the lookup, the check takes the name untrimmed.
  ASSERT_TRUE(LocalAccounts::record(" alice"));
  EXPECT_FALSE(LocalAccounts::verify(" alice", "correct horse"));
  // A refused password is an ordinary answer and leaves no log line, unlike a refused password
  // change.
  EXPECT_FALSE(loggedAnything());
}

TEST_F(LocalAccountsTest, ChangePasswordWithTheOldOneWithoutItAndWithAWrongOne) {
  addUser(makeUser("alice", 501), "first-secret");

  EXPECT_TRUE(LocalAccounts::changePassword("alice", "first-secret", "second-secret"));
  EXPECT_TRUE(LocalAccounts::verify("alice", "second-secret"));
  EXPECT_FALSE(LocalAccounts::verify("alice", "first-secret"));

  // The old password in force is "second-secret" by now. The checks below show that the refused
  // change neither set the new password nor damaged the current one.
  EXPECT_FALSE(LocalAccounts::changePassword("alice", "wrong-guess", "third-secret"));
  EXPECT_TRUE(
      logs.has(Level::Error, "local password change failed: the old password does not match"));
  EXPECT_TRUE(LocalAccounts::verify("alice", "second-secret"));
  EXPECT_FALSE(LocalAccounts::verify("alice", "third-secret"));

  // Without an old password (the daemon runs as root) the password is replaced outright.
  EXPECT_TRUE(LocalAccounts::changePassword("alice", std::nullopt, "fourth-secret"));
  EXPECT_TRUE(LocalAccounts::verify("alice", "fourth-secret"));

  // "wrong-guess" and "third-secret" belong to the attempt that did write an error line, so they
  // are the ones with a message they could have slipped into.
  for (const char* secret :
       {"first-secret", "second-secret", "wrong-guess", "third-secret", "fourth-secret"}) {
    EXPECT_FALSE(logsMention(secret)) << secret;
  }
}

TEST_F(LocalAccountsTest, ChangePasswordOfAnUnknownAccountFailsSilently) {
  // changePassword() looks the user up first and returns before it asks for a change, so there is
  // no directory error to log.
  EXPECT_FALSE(LocalAccounts::changePassword("mallory", std::nullopt, "new-secret"));
  EXPECT_FALSE(loggedAnything());
}

TEST(ChangePasswordWithMockTest, ADirectoryErrorIsLoggedWithItsDescription) {
  platform::log::Capture logs;
  NiceMock<dir::MockDirectoryNode> node;
  LocalAccounts::ScopedDirectory scope(node);
  ON_CALL(node, findUser(_)).WillByDefault(Return(makeUser("alice", 501)));
  // The account and the new password must arrive unchanged and exactly once. The old password is
  // left open here; the test above covers how it is used.
  EXPECT_CALL(node, changePassword(std::string_view("alice"), _, std::string_view("new-secret")))
      .WillOnce(Return(dir::Status::failure("the node is read-only")));

  EXPECT_FALSE(LocalAccounts::changePassword("alice", "old-secret", "new-secret"));
  EXPECT_TRUE(logs.has(Level::Error, "local password change failed: the node is read-only"));
}

// --- displayName -------------------------------------------------------------------------------

TEST_F(LocalAccountsTest, DisplayNameIsTheStoredFullName) {
  addUser(makeUser("alice", 501, {}, "Alice Smith"));
  EXPECT_EQ(LocalAccounts::displayName("alice"), "Alice Smith");
  // Without a record the input itself comes back, so a caller always has something to show.
  EXPECT_EQ(LocalAccounts::displayName("mallory"), "mallory");
}

TEST(DisplayNameWithMockTest, ABlankFullNameFallsBackToTheGivenName) {
  struct Case {
    std::optional<std::string> realName;  // none: no record
    std::string expected;
  };
  // Blank means nothing but spaces and tabs. One other character is enough for the full name to be
  // used, and it is then returned with its surrounding blanks untouched.
  const Case cases[] = {
      {"Alice Smith", "Alice Smith"},
      {"  Alice  ", "  Alice  "},  // returned as stored
      {"\t Al\t", "\t Al\t"},
      {"", "alice"},
      {"   ", "alice"},
      {" \t \t", "alice"},
      {std::nullopt, "alice"},
  };
  for (const auto& c : cases) {
    NiceMock<dir::MockDirectoryNode> node;
    LocalAccounts::ScopedDirectory scope(node);
    // Without a full name in the row no answer is set up, and the mock finds no user.
    if (c.realName) {
      dir::UserRecord user = makeUser("alice", 501);
      // Set after makeUser, which would turn an empty full name into "Person alice" and spoil the
      // blank rows.
      user.realName = *c.realName;
      ON_CALL(node, findUser(std::string_view("alice"))).WillByDefault(Return(user));
    }
    EXPECT_EQ(LocalAccounts::displayName("alice"), c.expected)
        << "full name [" << c.realName.value_or("(no record)") << "]";
  }
}

// --- loginWindowListsUsers ---------------------------------------------------------------------

std::string prefsXml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
         "</dict></plist>\n";
}

// The key has the opposite sense of the function under test: true asks for name and password
// fields, so loginWindowListsUsers() returns false.
std::string showFullNameXml(bool value) {
  return prefsXml(std::string("<key>SHOWFULLNAME</key>") + (value ? "<true/>" : "<false/>"));
}

std::string showFullNameBinary(bool value) {
  plist_t dict = plist_new_dict();
  // The dictionary takes over the new boolean node, so freeing the dictionary below frees both.
  plist_dict_set_item(dict, "SHOWFULLNAME", plist_new_bool(value ? 1 : 0));
  char* data = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &data, &length);
  // The buffer belongs to the caller and may hold zero bytes, so it is copied by length before it
  // is freed.
  std::string out(data, length);
  free(data);
  plist_free(dict);
  return out;
}

TEST_F(LocalAccountsTest, LoginWindowListsUsersReadsTheManagedThenTheLocalPreference) {
  struct Case {
    const char* what;
    std::optional<std::string> managed;
    std::optional<std::string> local;
    bool expected;
  };
  // A file without a usable boolean passes the question on to the next file. The rows that test
  // this give the local file the value true, hence the expected false: true is also the default
  // when neither file answers, so it could not show that the local file was read.
  const Case cases[] = {
      {"neither file", std::nullopt, std::nullopt, true},
      {"managed true wins over local false", showFullNameXml(true), showFullNameXml(false), false},
      {"only local false", std::nullopt, showFullNameXml(false), true},
      {"only local true", std::nullopt, showFullNameXml(true), false},
      {"managed false", showFullNameXml(false), showFullNameXml(true), true},
      {"binary managed true", showFullNameBinary(true), std::nullopt, false},
      {"an integer is not a boolean", prefsXml("<key>SHOWFULLNAME</key><integer>1</integer>"),
       showFullNameXml(true), false},
      {"managed without the key", prefsXml("<key>Other</key><true/>"), showFullNameXml(true),
       false},
      {"managed unreadable", std::string("not a property list"), showFullNameXml(true), false},
      {"neither holds the key", prefsXml(""), prefsXml("<key>x</key><false/>"), true},
  };
  const std::string managedPath = "/Library/Managed Preferences/com.apple.loginwindow.plist";
  const std::string localPath = "/Library/Preferences/com.apple.loginwindow.plist";
  for (const auto& c : cases) {
    // The rows share one root, so files of the row before would still be there. Removing a file
    // that does not exist is no error.
    std::filesystem::remove(root.path(managedPath));
    std::filesystem::remove(root.path(localPath));
    if (c.managed) root.writeFile(managedPath, *c.managed);
    if (c.local) root.writeFile(localPath, *c.local);
    EXPECT_EQ(LocalAccounts::loginWindowListsUsers(), c.expected) << c.what;
  }
}

// --- create ------------------------------------------------------------------------------------

TEST_F(LocalAccountsTest, CreateMakesTheAccountWithItsPasswordAndHome) {
  auto account = LocalAccounts::create("carol", "Carol Jones", "s3cret pass");

  // The search starts at 501, and none of the accounts already under a new root has that uid.
  ASSERT_EQ(account, (LocalAccount{"carol", 501}));
  auto user = node().findUser("carol");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->realName, "Carol Jones");
  EXPECT_EQ(user->uid, 501u);
  EXPECT_EQ(user->gid, 20u);
  EXPECT_EQ(user->shell, "/bin/zsh");
  EXPECT_EQ(user->home, "/Users/carol");
  EXPECT_TRUE(user->aliases.empty());
  // newGuid() fixes two places: the third group begins with 4, and the fourth with 8, 9, A or B.
  // For example, a random byte A7 at index 6 becomes 47, and FF at index 8 becomes BF. Letters are
  // upper case because of the %02X format.
  EXPECT_TRUE(std::regex_match(
      user->guid,
      std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << user->guid;
  EXPECT_TRUE(LocalAccounts::verify("carol", "s3cret pass"));

  // The createhomedir stand-in made the home under the root, owned by the new account.
  auto home = statOf(root.path("/Users/carol"));
  ASSERT_TRUE(home);
  EXPECT_TRUE(S_ISDIR(home->st_mode));
  EXPECT_EQ(home->st_uid, 501u);
  // A creation that succeeds is silent, so a log line here would mean that createhomedir reported
  // a failure.
  EXPECT_FALSE(loggedAnything());

  // Another account gets a new identity of its own.
  ASSERT_EQ(LocalAccounts::create("dave", "Dave", "other pass"), (LocalAccount{"dave", 502}));
  EXPECT_NE(node().findUser("dave")->guid, user->guid);
}

TEST_F(LocalAccountsTest, CreateRunsCreateHomeDirWithTheNameOnlyAndNoInput) {
  auto createHomeDir = fakeCreateHomeDir();
  ASSERT_TRUE(LocalAccounts::create("carol", "Carol", "s3cret pass"));

  auto calls = createHomeDir->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The first argument is the tool's usual path even though the fake that ran lies elsewhere.
  // Comparing the whole list also proves that the password is not among the arguments; input and
  // environment are checked next.
  EXPECT_EQ(calls[0].argv,
            (std::vector<std::string>{"/usr/sbin/createhomedir", "-c", "-u", "carol"}));
  EXPECT_EQ(calls[0].input, "");
  for (const auto& [key, value] : calls[0].env) {
    EXPECT_EQ(value.find("s3cret"), std::string::npos) << key;
  }
}

TEST_F(LocalAccountsTest, CreateTakesTheLowestFreeUid) {
  addUser(makeUser("u1", 501));
  addUser(makeUser("u2", 502));
  addUser(makeUser("u3", 503));
  addUser(makeUser("u5", 505));
  auto createHomeDir = fakeCreateHomeDir();

  // The search takes the first gap, not the number after the highest: with 501, 502, 503 and 505
  // taken it stops at 504. The next creation finds 504 and 505 taken and gets 506.
  EXPECT_EQ(LocalAccounts::create("carol", "Carol", "pw-carol"), (LocalAccount{"carol", 504}));
  EXPECT_EQ(LocalAccounts::create("dave", "Dave", "pw-dave"), (LocalAccount{"dave", 506}));
}

TEST_F(LocalAccountsTest, CreateWithAnEmptyFullNameUsesTheShortName) {
  auto createHomeDir = fakeCreateHomeDir();
  ASSERT_TRUE(LocalAccounts::create("carol", "", "pw-carol"));
  // create() puts the short name in place of an empty full name before the record is written, so
  // the stored field is never empty.
  EXPECT_EQ(node().findUser("carol")->realName, "carol");
}

// No record that answers to the name is ever taken over or shadowed, whether a person's or the
// system's: the creation stops before it writes anything, and says nothing.
TEST_F(LocalAccountsTest, CreateRefusesEveryNameARecordAlreadyAnswersTo) {
  addUser(makeUser("bob", 501, {"Robert.Brown@corp.example"}));
  addUser(makeUser("robert", 502, {"bobby"}));
  addUser(makeUser("_svc", 600));
  addUser(makeUser("edge", 499));
  auto createHomeDir = fakeCreateHomeDir();
  // Taken after the accounts are added, so a difference at the end can only come from the refused
  // creations.
  const std::string recordsBefore = directoryFile("records.json");
  const std::string passwordsBefore = directoryFile("passwords.json");

  // The lookup trims its copy of the name and matches without regard to case, so "BOB" and "
  // bob\n" both hit "bob", and "bobby" hits an alias of "robert". "root", "_svc" and "edge" are
  // refused as well although record() hides them, because create() asks findUser directly.
  for (const char* name : {"bob", "BOB", " bob\n", "bobby", "robert.brown@corp.example", "root",
                           "daemon", "nobody", "_svc", "edge"}) {
    EXPECT_EQ(LocalAccounts::create(name, "Someone", "takeover-pw"), std::nullopt) << name;
  }

  EXPECT_EQ(directoryFile("records.json"), recordsBefore);
  EXPECT_EQ(directoryFile("passwords.json"), passwordsBefore);
  EXPECT_TRUE(createHomeDir->calls().empty());
  EXPECT_FALSE(loggedAnything());
  EXPECT_FALSE(LocalAccounts::verify("root", "takeover-pw"));
  EXPECT_FALSE(LocalAccounts::verify("bob", "takeover-pw"));
}

TEST(CreateWithMockTest, ASystemAccountOfTheNameStopsCreationBeforeAnyWrite) {
  platform::log::Capture logs;
  NiceMock<dir::MockDirectoryNode> node;
  LocalAccounts::ScopedDirectory scope(node);
  ON_CALL(node, findUser(std::string_view("daemon"))).WillByDefault(Return(makeUser("daemon", 1)));
  EXPECT_CALL(node, createUser(_, _)).Times(0);
  // The lookup by name comes before the list of uids is read, so a taken name must not even get
  // that far.
  EXPECT_CALL(node, allUsers()).Times(0);

  EXPECT_EQ(LocalAccounts::create("daemon", "Daemon", "pw"), std::nullopt);
  EXPECT_TRUE(logs.lines().empty());
}

// A password the directory cannot take must not leave an account without one behind.
TEST_F(LocalAccountsTest, CreateWithAnUnusablePasswordLeavesNoRecord) {
  auto createHomeDir = fakeCreateHomeDir();
  // The length is given because the text holds a NUL: 4 characters, the NUL and 6 more make 11.
  // Built from the literal alone, the string would end at "half" and be an ordinary password.
  const std::string password("half\0secret", 11);

  EXPECT_EQ(LocalAccounts::create("carol", "Carol", password), std::nullopt);

  EXPECT_TRUE(logs.has(Level::Error, "local account creation failed: the password cannot be used"));
  EXPECT_FALSE(node().findUser("carol"));
  // The empty password is tried because an account left without a password might accept it.
  EXPECT_FALSE(LocalAccounts::verify("carol", ""));
  EXPECT_TRUE(createHomeDir->calls().empty());
  EXPECT_FALSE(logsMention("secret"));
  // The name is free again for a later, sound creation.
  EXPECT_EQ(LocalAccounts::create("carol", "Carol", "good-secret"), (LocalAccount{"carol", 501}));
}

// The directory writes the password and the record in turn; a failure of either write leaves
// neither behind.
TEST_F(LocalAccountsTest, CreateThatFailsPartWayLeavesNeitherRecordNorPassword) {
  auto createHomeDir = fakeCreateHomeDir();
  const std::string directory = root.path(kDirectory);
  for (const char* failing : {"passwords.json", "records.json"}) {
    SCOPED_TRACE(failing);
    logs.clear();
    // The node gets its own write function. Writing the file named by `failing` reports "disk
    // full"; the other file is really written to disk. Each round therefore leaves one write that
    // succeeded, or was never reached, beside one that failed.
    dir::LocalDirectoryNode broken(
        directory, [failing](const std::string& dirPath, const std::string& name,
                             std::string_view data, mode_t mode, std::string* error) {
          if (name == failing) {
            *error = "disk full";
            return false;
          }
          auto d = platform::SafeDir::open(dirPath);
          platform::AtomicWriteOptions options;
          options.mode = mode;
          return d && d->writeAtomic(name, data, options, error);
        });
    {
      // The scope ends before the checks, and the creation after the loop runs on the default
      // node, which can write both files again.
      LocalAccounts::ScopedDirectory scope(broken);
      EXPECT_EQ(LocalAccounts::create("carol", "Carol", "lost-secret"), std::nullopt);
    }
    EXPECT_TRUE(logs.has(Level::Error, "local account creation failed: disk full"));
    // A fresh node on the same directory is asked, so the check sees what is on disk and not what
    // the failing node remembers.
    EXPECT_FALSE(node().findUser("carol"));
    EXPECT_EQ(directoryFile("passwords.json").find("carol"), std::string::npos);
    EXPECT_FALSE(logsMention("lost-secret"));
  }
  EXPECT_TRUE(createHomeDir->calls().empty());
  // Uid 501 is given out, which shows that neither failed round kept it occupied.
  EXPECT_EQ(LocalAccounts::create("carol", "Carol", "good-secret"), (LocalAccount{"carol", 501}));
}

TEST(CreateWithMockTest, ADirectoryRefusalIsLoggedAndNothingFollows) {
  platform::log::Capture logs;
  NiceMock<dir::MockDirectoryNode> node;
  LocalAccounts::ScopedDirectory scope(node);
  // An empty list is a valid answer, meaning that no uid is taken. It differs from no list at all,
  // which stops the creation in the next test.
  ON_CALL(node, allUsers()).WillByDefault(Return(std::vector<dir::UserRecord>{}));
  EXPECT_CALL(node, createUser(_, std::string_view("pw-carol")))
      .WillOnce(Return(dir::Status::failure("uid 501 is in use")));
  // create() reads the password database only through record() at its very end, so a call here
  // would mean that it went on after the refusal.
  EXPECT_CALL(node, getpwnam(_)).Times(0);

  EXPECT_EQ(LocalAccounts::create("carol", "Carol", "pw-carol"), std::nullopt);
  EXPECT_TRUE(logs.has(Level::Error, "local account creation failed: uid 501 is in use"));
  EXPECT_FALSE(logs.contains("pw-carol"));
}

TEST(CreateWithMockTest, NoUidIsChosenWithoutTheListOfUidsInUse) {
  platform::log::Capture logs;
  NiceMock<dir::MockDirectoryNode> node;
  LocalAccounts::ScopedDirectory scope(node);
  // No value means that the records could not be read. Treating that as an empty list would hand
  // out 501 although it may be in use.
  ON_CALL(node, allUsers()).WillByDefault(Return(std::nullopt));
  EXPECT_CALL(node, createUser(_, _)).Times(0);

  EXPECT_EQ(LocalAccounts::create("carol", "Carol", "pw"), std::nullopt);
  EXPECT_TRUE(
      logs.has(Level::Error, "local account creation failed: the user records cannot be read"));
}

TEST(CreateWithMockTest, NoFreeUidGivesNoneSilently) {
  platform::log::Capture logs;
  NiceMock<dir::MockDirectoryNode> node;
  LocalAccounts::ScopedDirectory scope(node);
  std::vector<dir::UserRecord> everyone;
  // Both ends are included, which makes 59,500 records and leaves the loop in create() without a
  // candidate.
  for (uint32_t uid = 501; uid <= 60000; ++uid) everyone.push_back(makeUser("u", uid));
  ON_CALL(node, allUsers()).WillByDefault(Return(everyone));
  EXPECT_CALL(node, createUser(_, _)).Times(0);

  EXPECT_EQ(LocalAccounts::create("carol", "Carol", "pw"), std::nullopt);
  EXPECT_TRUE(logs.lines().empty());

  // With the last uid free, that one is taken.
  everyone.pop_back();
  // Return() holds its own copy of the vector, so shortening `everyone` has no effect until the
  // answer is set again.
  ON_CALL(node, allUsers()).WillByDefault(Return(everyone));
  dir::UserRecord written;
  EXPECT_CALL(node, createUser(_, _)).WillOnce([&](const dir::UserRecord& user, std::string_view) {
    written = user;
    // The record has been captured by now. Reporting a failure makes create() return before it
    // runs createhomedir, which this test does not map to a fake.
    return dir::Status::failure("stop here");
  });
  LocalAccounts::create("carol", "Carol", "pw");
  EXPECT_EQ(written.uid, 60000u);
}

TEST_F(LocalAccountsTest, CreateRefusesNamesThatWouldEscapeTheirDirectory) {
  auto createHomeDir = fakeCreateHomeDir();
  // The name becomes the last part of the home path and an argument of createhomedir. "-rf" would
  // be a legal path component but is refused for its leading dash, since the tool could read it as
  // an option. The empty name matches no record and falls to the same check.
  for (const char* name : {"../evil", "a/b", "..", ".", "-rf", ""}) {
    // Each name has to produce its own message; without clearing, the first one would satisfy the
    // later rows.
    logs.clear();
    EXPECT_EQ(LocalAccounts::create(name, "Evil", "pw"), std::nullopt) << name;
    EXPECT_TRUE(logs.has(Level::Error, "local account creation failed: invalid short name"))
        << name;
  }
  EXPECT_TRUE(createHomeDir->calls().empty());
  EXPECT_EQ(node().allUsers()->size(), 3u);  // the stock root, daemon and nobody
  // "/Users/" followed by "../evil" would lead to this path.
  EXPECT_FALSE(statOf(root.path("/evil")));
}

TEST_F(LocalAccountsTest, ACreateHomeDirThatFailsOrIsMissingDoesNotFailTheCreation) {
  {
    auto createHomeDir = fakeCreateHomeDir("no space left", 1);
    // By the time the tool runs, the record and password are already written, so its failure is
    // logged and the account is still returned. A caller cannot tell from the result whether the
    // home exists.
    EXPECT_EQ(LocalAccounts::create("carol", "Carol", "pw-carol"), (LocalAccount{"carol", 501}));
    EXPECT_TRUE(logs.has(Level::Error, "createhomedir failed: no space left"));
    EXPECT_EQ(createHomeDir->calls().size(), 1u);
  }
  logs.clear();
  useTools(root.path("/fakes/not-installed"));
  EXPECT_EQ(LocalAccounts::create("dave", "Dave", "pw-dave"), (LocalAccount{"dave", 502}));
  // Only the start of the message is compared, because the rest depends on how the failed start is
  // reported.
  EXPECT_TRUE(logsMention("createhomedir failed: "));
  EXPECT_TRUE(LocalAccounts::verify("dave", "pw-dave"));
}

// Creations running at the same time each get a uid of their own.
TEST_F(LocalAccountsTest, ConcurrentCreationsNeverShareAUid) {
  auto createHomeDir = fakeCreateHomeDir();
  constexpr int kCount = 6;
  // Sized in advance so that each thread writes to an element of its own; the vector never grows
  // while they run and needs no lock.
  std::vector<std::optional<LocalAccount>> results(kCount);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCount; ++i) {
    // `i` is captured by value, as the loop changes it while the threads run.
    threads.emplace_back([i, &results] {
      results[static_cast<size_t>(i)] =
          LocalAccounts::create("user" + std::to_string(i), "User", "pw-" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();

  std::set<uint32_t> uids;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(results[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(results[static_cast<size_t>(i)]->name, "user" + std::to_string(i));
    uids.insert(results[static_cast<size_t>(i)]->uid);
  }
  // Which user gets which uid depends on the order in which the threads take the lock, so only the
  // set is compared. Six creations with neither a duplicate nor a gap give 501 to 506.
  EXPECT_EQ(uids, (std::set<uint32_t>{501, 502, 503, 504, 505, 506}));
  EXPECT_FALSE(loggedAnything());
}

// --- administrator rights ----------------------------------------------------------------------

TEST_F(LocalAccountsTest, SetAdminGrantsAndRemovesMembership) {
  addUser(makeUser("alice", 501, {"asmith"}));

  EXPECT_FALSE(LocalAccounts::isAdmin("alice"));
  EXPECT_TRUE(LocalAccounts::setAdmin("alice", true));
  EXPECT_TRUE(LocalAccounts::isAdmin("alice"));
  auto admin = node().findGroup("admin");
  ASSERT_TRUE(admin);
  // The group already lists "root"; the new member is appended and the existing one stays.
  EXPECT_EQ(admin->members, (std::vector<std::string>{"root", "alice"}));
  // Membership is compared exactly.
  EXPECT_FALSE(LocalAccounts::isAdmin("Alice"));
  // An alias finds the account but is not what the group lists. Callers should pass the stored
  // short name, as record() returns it, or an administrator will look like an ordinary user.
  EXPECT_FALSE(LocalAccounts::isAdmin("asmith"));

  EXPECT_TRUE(LocalAccounts::setAdmin("alice", false));
  EXPECT_FALSE(LocalAccounts::isAdmin("alice"));
  EXPECT_EQ(node().findGroup("admin")->members, (std::vector<std::string>{"root"}));
  EXPECT_FALSE(loggedAnything());
}

TEST_F(LocalAccountsTest, SetAdminForAnUnknownAccountChangesNothing) {
  const std::string before = directoryFile("records.json");
  // The account is not a member but is wanted as one, so setAdmin() goes on to look for its record
  // and fails there. Asking for false instead would return true, since an unknown name is already
  // no member.
  EXPECT_FALSE(LocalAccounts::setAdmin("mallory", true));
  EXPECT_EQ(directoryFile("records.json"), before);
  EXPECT_FALSE(LocalAccounts::isAdmin("mallory"));
  EXPECT_FALSE(loggedAnything());
}

TEST(SetAdminWithMockTest, TheWantedStateAlreadyHeldWritesNothing) {
  for (bool admin : {true, false}) {
    NiceMock<dir::MockDirectoryNode> node;
    LocalAccounts::ScopedDirectory scope(node);
    ON_CALL(node, isMember(std::string_view("admin"), std::string_view("alice")))
        .WillByDefault(Return(admin));
    // Both directions are forbidden in both rounds: when the membership already matches,
    // setAdmin() returns before it looks up the group or the user.
    EXPECT_CALL(node, addMember(_, _)).Times(0);
    EXPECT_CALL(node, removeMember(_, _)).Times(0);
    EXPECT_TRUE(LocalAccounts::setAdmin("alice", admin)) << admin;
  }
}

TEST(SetAdminWithMockTest, FailuresGiveFalseAndOnlyChangeErrorsAreLogged) {
  struct Case {
    const char* what;
    bool group;
    bool user;
    bool admin;
    std::optional<std::string> changeError;  // none: the change is not reached
    const char* logged;                      // null: nothing logged
  };
  const Case cases[] = {
      {"no admin group", false, true, true, std::nullopt, nullptr},
      {"no user record", true, false, true, std::nullopt, nullptr},
      {"adding fails", true, true, true, std::string("records are locked"),
       "admin group change failed: records are locked"},
      {"removing fails", true, true, false, std::string("disk full"),
       "admin group change failed: disk full"},
  };
  for (const auto& c : cases) {
    platform::log::Capture logs;
    NiceMock<dir::MockDirectoryNode> node;
    LocalAccounts::ScopedDirectory scope(node);
    // Membership is reported as the opposite of what is wanted, so setAdmin() cannot stop at its
    // first comparison and has to reach the step under test.
    ON_CALL(node, isMember(_, _)).WillByDefault(Return(!c.admin));
    if (c.group) {
      ON_CALL(node, findGroup(std::string_view("admin")))
          .WillByDefault(Return(dir::GroupRecord{"admin", 80, {"root"}}));
    }
    if (c.user) {
      ON_CALL(node, findUser(std::string_view("alice")))
          .WillByDefault(Return(makeUser("alice", 501)));
    }
    // A row with a change error expects one call in the wanted direction and none in the other.
    // For "removing fails", that is no addMember and one removeMember; the rows without a group or
    // a user expect neither.
    int changes = c.changeError ? 1 : 0;
    auto failure = dir::Status::failure(c.changeError.value_or(""));
    // The expectations below only count calls and check arguments; the result they return is the
    // failure set up here.
    ON_CALL(node, addMember(_, _)).WillByDefault(Return(failure));
    ON_CALL(node, removeMember(_, _)).WillByDefault(Return(failure));
    EXPECT_CALL(node, addMember(std::string_view("admin"), std::string_view("alice")))
        .Times(c.admin ? changes : 0);
    EXPECT_CALL(node, removeMember(std::string_view("admin"), std::string_view("alice")))
        .Times(c.admin ? 0 : changes);

    EXPECT_FALSE(LocalAccounts::setAdmin("alice", c.admin)) << c.what;
    if (c.logged) {
      EXPECT_TRUE(logs.has(Level::Error, c.logged)) << c.what;
    } else {
      EXPECT_TRUE(logs.lines().empty()) << c.what;
    }
  }
}

// --- dropSudoCredentials -----------------------------------------------------------------------

class SudoCredentialsTest : public LocalAccountsTest {
 protected:
  std::string ts(const std::string& name) const { return "/var/db/sudo/ts/" + name; }
  bool present(const std::string& absolutePath) const {
    // Uses lstat through statOf, so a link left in place counts as present even when its target is
    // gone.
    return statOf(root.path(absolutePath)).has_value();
  }
};

TEST_F(SudoCredentialsTest, RemovingRightsThenDroppingTheTimeStampMakesSudoAskAgain) {
  addUser(makeUser("alice", 501));
  ASSERT_TRUE(LocalAccounts::setAdmin("alice", true));
  root.writeFile(ts("alice"), "stamp", 0600);
  // A second person's time stamp, to show that only the named account's entry is removed.
  root.writeFile(ts("bob"), "stamp", 0600);

  ASSERT_TRUE(LocalAccounts::setAdmin("alice", false));
  // setAdmin() does not touch the time stamp. A caller that takes rights away has to make this
  // call as well, or sudo may go on accepting the earlier authentication for a while.
  LocalAccounts::dropSudoCredentials("alice");

  EXPECT_FALSE(LocalAccounts::isAdmin("alice"));
  EXPECT_FALSE(present(ts("alice")));
  EXPECT_TRUE(present(ts("bob")));
  // A second call finds nothing to remove and is no error.
  LocalAccounts::dropSudoCredentials("alice");
  LocalAccounts::dropSudoCredentials("nobody-here");
  EXPECT_FALSE(loggedAnything());
}

TEST_F(SudoCredentialsTest, ALinkInPlaceOfTheTimeStampIsRemovedNotFollowed) {
  root.writeFile("/etc/precious", "keep me", 0644);
  std::filesystem::create_directories(root.path("/var/db/sudo/ts"));
  std::filesystem::create_symlink(root.path("/etc/precious"), root.path(ts("alice")));

  LocalAccounts::dropSudoCredentials("alice");

  // False means that the link itself is gone; the next line shows that its target was left alone.
  EXPECT_FALSE(present(ts("alice")));
  EXPECT_EQ(root.readFile("/etc/precious"), "keep me");
}

TEST_F(SudoCredentialsTest, ALinkedTimeStampDirectoryIsNotEntered) {
  // The file bears the account's name, so it would be deleted if the linked directory were opened
  // and the entry removed there.
  root.writeFile("/elsewhere/alice", "keep me", 0644);
  std::filesystem::create_directories(root.path("/var/db/sudo"));
  std::filesystem::create_directory_symlink(root.path("/elsewhere"), root.path("/var/db/sudo/ts"));

  LocalAccounts::dropSudoCredentials("alice");

  EXPECT_EQ(root.readFile("/elsewhere/alice"), "keep me");
}

TEST_F(SudoCredentialsTest, NamesThatWouldLeaveTheTimeStampDirectoryAreRefused) {
  root.writeFile("/var/db/sudo/victim", "keep me", 0600);
  root.writeFile("/var/db/sudo/ts/sub/file", "keep me", 0600);
  // Present for the name with a NUL in it: a C call would stop reading at the NUL, see just
  // "alice" and delete this file.
  root.writeFile("/var/db/sudo/ts/alice", "stamp", 0600);

  // "../victim" and "sub/file" both lead to files that exist, so a missing check would show. The
  // last name is 16 bytes long: 5 for "alice", the NUL, and 10 for "/../victim".
  for (const std::string& name :
       {std::string("../victim"), std::string(".."), std::string("."), std::string("sub/file"),
        std::string(""), std::string("alice\0/../victim", 16)}) {
    LocalAccounts::dropSudoCredentials(name);
  }

  EXPECT_TRUE(present("/var/db/sudo/victim"));
  EXPECT_TRUE(present("/var/db/sudo/ts/sub/file"));
  EXPECT_TRUE(present("/var/db/sudo/ts"));
  EXPECT_TRUE(present("/var/db/sudo/ts/alice"));
}

// --- hasUserSessions ---------------------------------------------------------------------------

TEST_F(LocalAccountsTest, HasUserSessionsLooksForALoginWindowOwnedByAPerson) {
  const std::string kLoginWindow =
      "/System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow";
  struct Case {
    std::string output;
    bool expected;
  };
  // A line counts when it splits into a uid of 500 or more and a path ending in "/loginwindow".
  // "Not loginwindow" lacks the slash, "loginwindowd" ends differently, and a line with only a uid
  // has no second part. The uid of twenty digits does not fit 64 bits, so it is no number rather
  // than a large one. With "\r\n" the split leaves an empty line in between, which is skipped.
  const Case cases[] = {
      {"", false},
      {"    0 " + kLoginWindow + "\n    0 /usr/sbin/cfprefsd\n", false},
      {"    0 " + kLoginWindow + "\n  501 " + kLoginWindow + "\n", true},
      {"  499 " + kLoginWindow + "\n", false},
      {"  500 " + kLoginWindow + "\n", true},
      {"  501 /Applications/Not loginwindow\n", false},
      {"  501 /usr/bin/loginwindowd\n", false},
      {"  501 /Volumes/My Disk/loginwindow\n", true},  // a path with spaces stays whole
      {"  501  /x/loginwindow\n", true},               // the rest after the uid's space
      {"  501\n", false},
      {"  abc /x/loginwindow\n", false},
      {"   0 /usr/sbin/cfprefsd\r\n  502 /x/loginwindow\r\n", true},
      {"\n\n  501 /x/loginwindow", true},  // no final line break
      {"  99999999999999999999 /x/loginwindow\n", false},
  };
  for (const auto& c : cases) {
    ps.script(c.output, 0);
    EXPECT_EQ(LocalAccounts::hasUserSessions(), c.expected) << c.output;
  }
  auto calls = ps.calls();
  ASSERT_FALSE(calls.empty());
  // The fake records a call for each row; the arguments do not depend on the row, so looking at
  // the last one is enough.
  EXPECT_EQ(calls.back().argv, (std::vector<std::string>{"/bin/ps", "-axo", "uid=,comm="}));
  EXPECT_EQ(calls.back().input, "");
}

TEST_F(LocalAccountsTest, HasUserSessionsIsFalseWhenPsCannotBeStarted) {
  tools::ToolTable table;
  // This table takes over from the fixture's for the length of the test. A tool that cannot be
  // started gives status -1, and hasUserSessions() then answers false, so its callers cannot tell
  // "no sessions" from "could not look".
  table.set(tools::kPs, root.path("/fakes/missing-ps"));
  tools::ScopedToolTable scope(table);
  EXPECT_FALSE(LocalAccounts::hasUserSessions());
}

}  // namespace
}  // namespace zuzudaz
