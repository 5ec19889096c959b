/*
 * Exercises the daemon's store against a throw-away directory tree, checking both what it returns
 * and what it leaves on disk and in the keychain. A test typically lays down files or items
 * directly, calls the store, then looks at the result through helpers that bypass it, so an error
 * in the store's own reading cannot hide one in its writing. A restart is imitated by building
 * another Store over the same root and items. Fixed random bytes and a manual clock make ids and
 * file names predictable. The file-backed keychain serves the ordinary cases, and the fake one
 * serves those that need failing writes or a record of calls. Owners are read from and set on the
 * real file system, so the directory tests expect to run as root.
 */
#include "daemon/core/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "platform/keychain/fake_keychain.h"
#include "testing/support/temp_root.h"

namespace zuzudaz {
namespace {

namespace fs = std::filesystem;
namespace kc = platform::keychain;
using platform::log::Level;

constexpr const char* kStateFile = "/Library/Application Support/Ziruvod/Identity/state.json";
// A version 4 UUID overwrites a few bits of the random bytes: the third group ABAB becomes 4BAB
// for the version, while the fourth stays ABAB, because 0xAB already starts with the variant bits
// 10.
constexpr const char* kFixedId = "ABABABAB-ABAB-4BAB-ABAB-ABABABABABAB";
// Compared byte for byte with the file, so key order, spacing and the absence of unset fields such
// as lastLocalUser all count. A change to the encoder or to the default limit of 10 shows up here.
constexpr const char* kFreshState =
    R"({"defaultOfflineLimit":10,"deviceId":"ABABABAB-ABAB-4BAB-ABAB-ABABABABABAB","users":{}})";
// The manual clock starts at 2027-01-15T08:00:00Z.
constexpr const char* kAsideName = "state.json.corrupt-20270115T080000Z";
// Kept in exactly the form the encoder writes, keys sorted and no spaces, because one test expects
// this text back unchanged after the store has rewritten the file. Other tests cut or replace
// pieces of it by searching for them, so those pieces must stay in it.
constexpr const char* kBobRecord =
    R"({"enrolledAt":"2024-05-01T09:30:00Z","lastOfflineStep":0,"localUid":501,)"
    R"("localUser":"Bob","offlineFailuresLeft":10,"rorezovUser":"bob@acme.example",)"
    R"("rorezovUserId":"u-1","serverDeviceId":"sd-1","sessionId":"s-1","userDeviceId":"ud-1"})";

// Every byte 0xAB: the device id it makes is kFixedId.
class FixedRandom final : public platform::Random {
 public:
  void fill(void* out, size_t n) override { std::memset(out, 0xAB, n); }
};

// What the tests compare about one directory entry. It describes the entry itself, so for a
// symbolic link `link` is true and `dir` is false even when the link leads to a directory.
struct FileInfo {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool link = false;
  bool dir = false;
};

// Uses lstat, not stat, so that a link is reported as a link and a dangling one still counts as
// present. Any lstat failure gives nullopt, which the tests read as "no such entry".
std::optional<FileInfo> infoOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  // The mask drops the file type bits but keeps setuid, setgid and sticky along with the
  // permissions, so an unexpected special bit makes a mode comparison fail too.
  return FileInfo{st.st_mode & 07777, st.st_uid, st.st_gid, S_ISLNK(st.st_mode),
                  S_ISDIR(st.st_mode)};
}

// Builds a record with just these fields set. 1714555800 seconds is 2024-05-01T09:30:00Z, the same
// enrolment time as in kBobRecord.
UserRecord record(const std::string& name) {
  UserRecord r;
  r.localUser = name;
  r.localUid = 501;
  r.enrolledAt = Timestamp{std::chrono::seconds{1714555800}};
  return r;
}

// A store on a temporary system root (given to it explicitly) with the file item store.
class StoreTest : public ::testing::Test {
 protected:
  std::string path(const std::string& absolute) const { return root_.path(absolute); }
  std::string stateText() const { return root_.readFile(kStateFile); }
  // Reads straight from the item store, past the Store under test. An account without data gives
  // nullopt, which differs from an item holding an empty string.
  std::optional<std::string> item(std::string_view account) {
    return items_.read(Store::keychainService, account).data;
  }
  // The assertion returns from this helper only, so after a failure here the calling test is
  // marked failed but still runs on.
  void putItem(std::string_view account, std::string_view value) {
    ASSERT_EQ(items_.replace(Store::keychainService, account, value), kc::kSuccess);
  }
  // Looks for the fragment anywhere in the message of error lines of the daemon's category. An
  // empty fragment is found in any message, so loggedError("") asks whether the daemon logged any
  // error at all.
  bool loggedError(std::string_view fragment) const {
    for (const auto& line : log_.lines()) {
      if (line.category == "daemon" && line.level == Level::Error &&
          line.message.find(fragment) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // The order of these members matters: the item store and the Store take their paths from root_
  // while being built, and the Store is given references to items_, clock_ and random_. Since
  // members are destroyed in reverse, the Store goes before the objects it refers to.
  testing_support::TempRoot root_;
  kc::FileKeychain items_{root_.path("/var/db/ziruvod-keychain")};
  platform::ManualClock clock_;
  FixedRandom random_;
  Store store_{items_, clock_, random_, root_.root()};
  platform::log::Capture log_;
};

TEST_F(StoreTest, FirstStartMakesADeviceIdAndTheFreshStateFile) {
  store_.load();
  EXPECT_EQ(store_.snapshot().deviceId, kFixedId);
  EXPECT_EQ(stateText(), kFreshState);
  EXPECT_EQ(infoOf(path(kStateFile))->mode, 0600u);
  // A missing state file is the normal first start, so unlike an unreadable one it must leave no
  // log line.
  EXPECT_TRUE(log_.lines().empty());

  struct Dir {
    const char* path;
    mode_t mode;
  };
  // The modes differ on purpose: the data directory and the backup directory inside it are closed
  // to other users, while the support directory and the legacy directories stay open for reading.
  const Dir dirs[] = {{"/Library/Application Support/Ziruvod", 0755},
                      {"/Library/Application Support/Ziruvod/Identity", 0700},
                      {"/Library/Application Support/Ziruvod/Identity/authdb-backup", 0700},
                      {"/usr/local/var/ziruvod", 0755},
                      {"/usr/local/var/ziruvod/images", 0755}};
  for (const auto& d : dirs) {
    auto info = infoOf(path(d.path));
    ASSERT_TRUE(info && info->dir) << d.path;
    EXPECT_EQ(info->mode, d.mode) << d.path;
    EXPECT_EQ(info->uid, 0u) << d.path;
  }
}

TEST_F(StoreTest, RandomDeviceIdIsAnUpperCaseVersion4Uuid) {
  // Uses real randomness in place of the fixture's fixed bytes, so the pattern has to hold for
  // arbitrary input: 4 opens the third group, and 8, 9, A or B opens the fourth, since its top two
  // bits are 10.
  Store store(items_, clock_, platform::Random::system(), root_.root());
  store.load();
  std::string id = store.snapshot().deviceId;
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << id;
}

TEST_F(StoreTest, DeviceIdOfThePreviousGenerationIsReusedWhenItIsText) {
  struct Case {
    const char* name;
    std::optional<std::string> item;
    std::string expected;
  };
  // The first id is not shaped like a UUID, which shows that stored text is taken over as it is.
  // Bytes that are not UTF-8 and an empty item count as no id, so both end in a newly made one,
  // just like a missing item.
  const Case cases[] = {{"text", "7D2C-legacy-id", "7D2C-legacy-id"},
                        {"not UTF-8", std::string("\xff\xfe\x80", 3), kFixedId},
                        {"empty", std::string(), kFixedId},
                        {"missing", std::nullopt, kFixedId}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempRoot root;
    kc::FileKeychain items(root.path("/var/db/ziruvod-keychain"));
    // A missing item is left out altogether instead of being stored empty, which keeps the last
    // two cases apart.
    if (c.item) items.add(Store::keychainService, "system_deviceID", *c.item);
    Store store(items, clock_, random_, root.root());
    store.load();
    EXPECT_EQ(store.snapshot().deviceId, c.expected);
    EXPECT_EQ(DaemonState::decode(root.readFile(kStateFile))->deviceId, c.expected);
    // The item is only ever read.
    EXPECT_EQ(items.read(Store::keychainService, "system_deviceID").data, c.item);
  }
}

TEST_F(StoreTest, ReadableStateIsLoadedAndNotRewritten) {
  // Spacing, key order and the unknown key "extra" all differ from what the encoder produces, so
  // if load() wrote the file back, the final comparison of the text would fail.
  std::string text = std::string("{ \"deviceId\": \"KEEP\", \"defaultOfflineLimit\": 3,\n") +
                     " \"users\": {\"bob\": " + kBobRecord + "}, \"extra\": 1 }";
  root_.writeFile(kStateFile, text, 0600);
  store_.load();
  DaemonState state = store_.snapshot();
  EXPECT_EQ(state.deviceId, "KEEP");
  EXPECT_EQ(state.defaultOfflineLimit, 3);
  // The record is filed under "bob" but asked for as "Bob": the lookup must not depend on the case
  // of the name.
  ASSERT_NE(state.user("Bob"), nullptr);
  EXPECT_EQ(state.user("Bob")->sessionId, "s-1");
  EXPECT_EQ(stateText(), text);
}

// Time stamps the file cannot hold once written back in UTC: the records keep their links across
// a change and a restart, and nothing is moved aside.
TEST_F(StoreTest, TimeStampsOutsideTheYearsKeepEveryLinkAcrossARestart) {
  // Each stamp has a year from 0000 to 9999 as written but leaves that range in UTC. For example,
  // 0000-01-01T00:30 at +01:00 is 23:30 on the last day of the year before 0000, and
  // 9999-12-31T23:30 at -01:00 is 00:30 on the first day of year 10000. The second pair swaps the
  // two fields, so each field meets both ends.
  const std::pair<const char*, const char*> stamps[] = {
      {"0000-01-01T00:30:00+01:00", "9999-12-31T23:30:00-01:00"},
      {"9999-12-31T23:59:59-00:01", "0000-01-01T00:00:00+00:01"},
  };
  for (const auto& [enrolled, lastLogin] : stamps) {
    SCOPED_TRACE(enrolled);
    testing_support::TempRoot root;
    kc::FileKeychain items(root.path("/var/db/ziruvod-keychain"));
    std::string bob = kBobRecord;
    // The 20 characters are the old stamp without its quotes. The new text closes the enrolledAt
    // string and opens lastOnlineLogin, whose closing quote is the one that followed the old
    // stamp.
    bob.replace(bob.find("2024-05-01T09:30:00Z"), 20,
                std::string(enrolled) + R"(","lastOnlineLogin":")" + lastLogin);
    root.writeFile(kStateFile,
                   std::string(R"({"defaultOfflineLimit":10,"deviceId":"D","users":{"bob":)") +
                       bob + R"(,"carol":)" + kBobRecord + "}}",
                   0600);
    {
      Store store(items, clock_, random_, root.root());
      store.load();
      // The change is needed to make the store write the file, because loading a readable state
      // leaves it as it was. Without it the second store would read the hand-written text and not
      // the encoder's output.
      store.mutate([](DaemonState& state) { state.lastLocalUser = "carol"; });
    }
    Store restarted(items, clock_, random_, root.root());
    restarted.load();
    DaemonState state = restarted.snapshot();
    EXPECT_EQ(state.deviceId, "D");
    EXPECT_EQ(state.lastLocalUser, "carol");
    ASSERT_EQ(state.users.size(), 2u);
    ASSERT_NE(state.user("bob"), nullptr);
    EXPECT_EQ(state.user("bob")->sessionId, "s-1");
    // Checks only that a login time is still there, not its value, as the original moment cannot
    // be written in UTC with a four-digit year.
    EXPECT_TRUE(state.user("bob")->lastOnlineLogin);
    EXPECT_FALSE(fs::exists(
        root.path("/Library/Application Support/Ziruvod/Identity/" + std::string(kAsideName))));
  }
}

// Temporary files a crash cut short are removed at start; everything else stays, and a link is
// removed itself, never what it points to.
TEST_F(StoreTest, StartRemovesLeftoverTemporaryFilesOnly) {
  const std::string keychain = "/var/db/ziruvod-keychain/";
  const std::string data = "/Library/Application Support/Ziruvod/Identity/";
  putItem("configData", "kept");
  root_.writeFile("/etc/target", "not ours", 0600);
  struct Case {
    std::string path;
    bool removed;
  };
  // The pairs mark the limits of the match. The random suffix must have its full length, so
  // .tmp-0123 stays; the name must start with the expected prefix, so notes.tmp-... stays; and in
  // the data directory only temporaries of the state file and the audit queue go. The state file's
  // own form has a leading dot and a suffix, so state.json.tmp stays as well.
  const Case cases[] = {
      {keychain + ".tmp-0123456789abcdef", true},
      {keychain + ".tmp-fedcba9876543210", true},
      {keychain + ".tmp-0123", false},
      {keychain + "notes.tmp-0123456789abcdef", false},
      {data + ".state.json.tmp-0123456789abcdef", true},
      {data + "audit-queue.jsonl.tmp", true},
      {data + ".other.json.tmp-0123456789abcdef", false},
      {data + "state.json.tmp", false},
  };
  for (const Case& c : cases) root_.writeFile(c.path, "a whole record", 0600);
  // Has a fully matching name but is a directory, and only files and links are to be removed.
  fs::create_directory(path(keychain + ".tmp-aaaaaaaaaaaaaaaa"));
  fs::create_symlink(path("/etc/target"), path(data + ".state.json.tmp-bbbbbbbbbbbbbbbb"));

  store_.load();

  for (const Case& c : cases) {
    EXPECT_EQ(!fs::exists(path(c.path)), c.removed) << c.path;
  }
  EXPECT_TRUE(fs::is_directory(path(keychain + ".tmp-aaaaaaaaaaaaaaaa")));
  // is_symlink looks at the entry itself, whereas exists() would follow the link and so could not
  // tell a removed link from a dangling one.
  EXPECT_FALSE(fs::is_symlink(path(data + ".state.json.tmp-bbbbbbbbbbbbbbbb")));
  EXPECT_EQ(root_.readFile("/etc/target"), "not ours");
  EXPECT_EQ(item("configData"), "kept");
}

TEST_F(StoreTest, EmptyDeviceIdIsFilledAndTheFileRewritten) {
  root_.writeFile(
      kStateFile,
      std::string(R"({"defaultOfflineLimit":10,"deviceId":"","users":{"bob":)") + kBobRecord + "}}",
      0600);
  store_.load();
  // Apart from the id, the rewritten file must equal the input byte for byte, so filling in the id
  // may not disturb the users already linked.
  EXPECT_EQ(stateText(), std::string(R"({"defaultOfflineLimit":10,"deviceId":")") + kFixedId +
                             R"(","users":{"bob":)" + kBobRecord + "}}");
}

// An unreadable state file leads to a fresh state, but the old file is kept beside it, private,
// and the loss is logged.
TEST_F(StoreTest, UnreadableStateIsMovedAsideAndLogged) {
  std::string broken =
      std::string(R"({"defaultOfflineLimit":10,"deviceId":"OLD","users":{"bob":)") + kBobRecord +
      "}}";
  // The 18 characters are the whole sessionId member with its trailing comma, so the text stays
  // valid JSON and just one record lacks a required field.
  broken.replace(broken.find(R"("sessionId":"s-1",)"), 18, "");
  struct Case {
    const char* name;
    std::string content;
  };
  // A single broken record makes the whole file unreadable, so even its device id "OLD" is given
  // up for a fresh one. "[]" is valid JSON but not an object, and an empty file is treated as
  // damaged, not as a first start.
  const Case cases[] = {{"garbage", "\x01garbage\xff"},
                        {"empty", ""},
                        {"one broken record", broken},
                        {"array", "[]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempRoot root;
    kc::FileKeychain items(root.path("/var/db/ziruvod-keychain"));
    Store store(items, clock_, random_, root.root());
    // Written readable by everyone, so that the 0600 expected further down can only come from the
    // store tightening the copy it moves aside.
    root.writeFile(kStateFile, c.content, 0644);
    log_.clear();

    store.load();

    EXPECT_EQ(root.readFile(kStateFile), kFreshState);
    std::string aside = "/Library/Application Support/Ziruvod/Identity/" + std::string(kAsideName);
    auto info = infoOf(root.path(aside));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode, 0600u);
    EXPECT_EQ(root.readFile(aside), c.content);
    EXPECT_TRUE(log_.has(Level::Error,
                         "state file unreadable, moved aside to " + std::string(kAsideName),
                         "daemon"));
  }
}

TEST_F(StoreTest, AnEarlierMovedAsideCopyIsNeverOverwritten) {
  root_.writeFile(kStateFile, "first", 0600);
  store_.load();
  root_.writeFile(kStateFile, "second", 0600);
  // The manual clock has not moved since the first load, so both copies would get the same time in
  // their name. The second must take the suffix -1 instead of replacing the first.
  Store again(items_, clock_, random_, root_.root());
  again.load();
  std::string dir = "/Library/Application Support/Ziruvod/Identity/";
  EXPECT_EQ(root_.readFile(dir + kAsideName), "first");
  EXPECT_EQ(root_.readFile(dir + kAsideName + "-1"), "second");
}

TEST_F(StoreTest, UnreadableStateThatIsADirectoryIsMovedAsideToo) {
  // A directory in the file's place cannot be read as a state, and a new file cannot be renamed
  // over it either, so it too has to be moved away first. It keeps the execute bit that a
  // directory needs, hence 0700 and not 0600.
  fs::create_directories(path(kStateFile));
  store_.load();
  EXPECT_EQ(stateText(), kFreshState);
  auto info =
      infoOf(path("/Library/Application Support/Ziruvod/Identity/" + std::string(kAsideName)));
  ASSERT_TRUE(info && info->dir);
  EXPECT_EQ(info->mode, 0700u);
}

TEST_F(StoreTest, FailedStateWriteIsLoggedAndMemoryKeepsTheChange) {
  store_.load();
  std::string dataDir = path("/Library/Application Support/Ziruvod/Identity");
  fs::remove_all(dataDir);
  // A plain file where the data directory should be makes the write fail even for root, which
  // permission bits would not stop.
  root_.writeFile("/Library/Application Support/Ziruvod/Identity", "not a directory");

  store_.mutate([](DaemonState& s) { s.lastLocalUser = "bob"; });

  // mutate() does not report a failed write to its caller, so the log line is the only sign that
  // memory and file now differ.
  EXPECT_TRUE(loggedError("state write failed: "));
  EXPECT_EQ(store_.snapshot().lastLocalUser, "bob");
}

TEST_F(StoreTest, MutateWritesTheFileAndWithStateDoesNot) {
  store_.load();
  store_.mutate([](DaemonState& s) { s.users["bob"] = record("Bob"); });
  auto written = DaemonState::decode(stateText());
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, store_.snapshot());

  // With the file gone, any write made by withState() would bring it back, and the check after the
  // read would see it.
  fs::remove(path(kStateFile));
  int count =
      store_.withState([](const DaemonState& s) { return static_cast<int>(s.users.size()); });
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(fs::exists(path(kStateFile)));
}

TEST_F(StoreTest, ConcurrentChangesAreAllKept) {
  store_.load();
  // 8 threads with 25 increments each add 200 to the starting limit of 10, so 210 is expected. A
  // lost update would lower the number in memory. A file write outside the lock could let an older
  // state land last, which the second check would catch.
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        store_.mutate([](DaemonState& s) { ++s.defaultOfflineLimit; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store_.snapshot().defaultOfflineLimit, 10 + kThreads * kEach);
  EXPECT_EQ(DaemonState::decode(stateText())->defaultOfflineLimit, 10 + kThreads * kEach);
}

TEST_F(StoreTest, ConfigurationRoundTrip) {
  EXPECT_FALSE(store_.config());
  AppConfig config;
  config.AccountURL = "https://acme.example";
  config.AppId = "app";
  // The slash and the quote make sure that escaping survives the way through the encoder and back.
  config.AppKey = "key/with\"quotes";
  config.TouchId = "false";
  ASSERT_TRUE(store_.saveConfig(config));
  EXPECT_EQ(store_.config(), config);
  EXPECT_EQ(item("configData"), config.encode());

  config.LoginMode = "macos";
  ASSERT_TRUE(store_.saveConfig(config));
  EXPECT_EQ(store_.config(), config);
}

TEST_F(StoreTest, UnusableConfigurationItemGivesNone) {
  // Three ways to be unusable: valid JSON that is not an object, text that is not JSON, and JSON
  // with a byte that is not UTF-8. The length 13 counts that raw byte as one character.
  for (std::string text :
       {std::string("[]"), std::string("not json"), std::string("{\"AppId\":\"\xff\"}", 13)}) {
    putItem("configData", text);
    EXPECT_FALSE(store_.config()) << text;
  }
  // The same store now finds a usable item, so the earlier failures must not have been remembered.
  // One field is enough for a configuration.
  putItem("configData", R"({"AppId":"x"})");
  ASSERT_TRUE(store_.config());
  EXPECT_EQ(store_.config()->AppId, "x");
}

TEST_F(StoreTest, SecretsReadAsAbsentUnlessUtf8) {
  putItem("pw:bob", "pässword");
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the item exists
  // and still has to read as absent.
  putItem("ds:bob", std::string("\xc3\x28", 2));
  EXPECT_EQ(store_.readSecret("pw:bob"), "pässword");
  EXPECT_FALSE(store_.readSecret("ds:bob"));
  EXPECT_FALSE(store_.readSecret("otp:bob"));
}

TEST_F(StoreTest, WriteSecretCreatesOrReplaces) {
  EXPECT_TRUE(store_.writeSecret("pw:bob", "first"));
  EXPECT_EQ(item("pw:bob"), "first");
  EXPECT_TRUE(store_.writeSecret("pw:bob", "second"));
  EXPECT_EQ(item("pw:bob"), "second");
  EXPECT_FALSE(loggedError("keychain write failed"));
}

// A write that fails must keep the value it was meant to replace: never delete, then add.
TEST(StoreSecretsTest, FailedWriteKeepsTheOldValue) {
  testing_support::TempRoot root;
  kc::FakeKeychain items;
  platform::ManualClock clock;
  FixedRandom random;
  Store store(items, clock, random, root.root());
  platform::log::Capture log;
  items.set(Store::keychainService, "pw:bob", "old");
  items.set(Store::keychainService, "configData", R"({"AppId":"old"})");
  items.failWrites(kc::kErrIO);

  EXPECT_FALSE(store.writeSecret("pw:bob", "new"));
  EXPECT_EQ(items.get(Store::keychainService, "pw:bob"), "old");
  EXPECT_TRUE(log.has(Level::Error, "keychain write failed for pw:bob", "daemon"));

  AppConfig config;
  config.AppId = "new";
  EXPECT_FALSE(store.saveConfig(config));
  ASSERT_TRUE(store.config());
  EXPECT_EQ(store.config()->AppId, "old");
  EXPECT_TRUE(log.has(Level::Error, "keychain write failed for configData", "daemon"));

  // Looks at the recorded operations and not just at the stored value, so an attempted removal
  // fails the test whatever came of it.
  for (const auto& call : items.calls()) EXPECT_NE(call.op, "remove") << call.account;
}

TEST_F(StoreTest, OfflineSecret) {
  struct Case {
    const char* name;
    std::optional<std::string> secret;
    std::optional<std::string> expected;
  };
  const Case cases[] = {{"a secret", "JBFHX9CSUMMI2IFV", "JBFHX9CSUMMI2IFV"},
                        {"empty", std::string(), std::nullopt},
                        {"none", std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a stored value, so "empty" and "none" pass only if the old secret is
    // really removed and not merely left unwritten.
    putItem("otp:bob", "EARLIER");
    store_.setOfflineSecret(c.secret, "Bob");
    EXPECT_EQ(item("otp:bob"), c.expected);
    // The user was given as "Bob"; an item under that spelling would mean that the account name
    // was not lower-cased.
    EXPECT_FALSE(item("otp:Bob"));
  }
  // Removing a secret that is not there is no error.
  store_.setOfflineSecret(std::nullopt, "nobody");
  EXPECT_FALSE(loggedError(""));
}

TEST_F(StoreTest, RemoveUserTakesItsItemsAndRecordOnly) {
  store_.load();
  for (const char* account : {"pw:bob", "ds:bob", "otp:bob", "pw:carol", "pw:älice"}) {
    putItem(account, "v");
  }
  store_.mutate([](DaemonState& s) {
    s.users["bob"] = record("Bob");
    s.users["carol"] = record("carol");
    s.lastLocalUser = "Bob";
    s.lockedLocalUser = "Bob";
  });

  store_.removeUser("Bob");

  EXPECT_FALSE(item("pw:bob"));
  EXPECT_FALSE(item("ds:bob"));
  EXPECT_FALSE(item("otp:bob"));
  EXPECT_EQ(item("pw:carol"), "v");
  DaemonState state = store_.snapshot();
  EXPECT_EQ(state.user("bob"), nullptr);
  EXPECT_NE(state.user("carol"), nullptr);
  // Only the record goes. The last and the locked user are facts about the machine's login, not
  // part of the link, and stay even when they name the removed user.
  EXPECT_EQ(state.lastLocalUser, "Bob");
  EXPECT_EQ(state.lockedLocalUser, "Bob");
  EXPECT_EQ(*DaemonState::decode(stateText()), state);

  // A Unicode name is lower-cased the same way for its items.
  store_.removeUser("ÄLICE");
  EXPECT_FALSE(item("pw:älice"));

  // The file is written even when there was no record.
  fs::remove(path(kStateFile));
  store_.removeUser("nobody");
  EXPECT_EQ(*DaemonState::decode(stateText()), store_.snapshot());
}

// The keychain is never used while the store's lock is held, apart from the device-id read at
// start-up.
TEST(StoreLockTest, KeychainIsNeverUsedUnderTheLockButAtStartUp) {
  testing_support::TempRoot root;
  kc::FakeKeychain items;
  platform::ManualClock clock;
  FixedRandom random;
  Store store(items, clock, random, root.root());
  std::vector<std::string> underLock;
  std::mutex mutex;
  // The hook is set before load() so that start-up is recorded too. It asks the store whether the
  // thread making the call holds the lock, which works because the fake runs it on that thread.
  items.onCall([&](const kc::FakeKeychain::Call& call) {
    if (store.lockHeldByThisThread()) {
      std::lock_guard<std::mutex> guard(mutex);
      underLock.push_back(call.op + " " + call.account);
    }
  });

  store.load();
  store.saveConfig(AppConfig{});
  store.config();
  store.writeSecret("pw:bob", "x");
  store.readSecret("pw:bob");
  store.setOfflineSecret("S", "bob");
  store.setOfflineSecret(std::nullopt, "bob");
  store.removeUser("bob");

  EXPECT_EQ(underLock, std::vector<std::string>{"read system_deviceID"});
  // Guards against an empty success: the list above would also be short if the calls had not
  // reached the keychain at all.
  EXPECT_GT(items.calls().size(), 8u);
  EXPECT_FALSE(store.lockHeldByThisThread());
}

TEST(StoreLockTest, KeychainUseInsideTheLockStopsADebugBuild) {
  testing_support::TempRoot root;
  kc::FakeKeychain items;
  platform::ManualClock clock;
  FixedRandom random;
  Store store(items, clock, random, root.root());
  // In a debug build the statement must end the process with this message. With NDEBUG defined the
  // macro simply runs it, so the test then passes without a death.
  EXPECT_DEBUG_DEATH(
      store.withState([&](const DaemonState&) { return store.readSecret("pw:bob"); }),
      "keychain used while a table lock is held");
  EXPECT_DEBUG_DEATH(store.mutate([&](DaemonState&) { store.writeSecret("pw:bob", "x"); }),
                     "keychain used while a table lock is held");
}

TEST(StoreLockTest, TakingTheLockTwiceOnOneThreadStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is in debug builds only";
#else
  testing_support::TempRoot root;
  kc::FakeKeychain items;
  platform::ManualClock clock;
  FixedRandom random;
  Store store(items, clock, random, root.root());
  // Skipped in release builds instead of using the debug form of the macro, because there the
  // statement would really run, and locking a std::mutex again on the same thread is undefined and
  // may hang.
  EXPECT_DEATH(store.withState([&](const DaemonState&) { return store.snapshot(); }),
               "store lock taken twice on one thread");
#endif
}

class StoreDirectoriesTest : public StoreTest {
 protected:
  // An owner other than root, so that a change of owner by the store, or its absence, can be seen.
  static constexpr uid_t kUser = 1234;
  void makeEntry(const std::string& absolute, bool dir, mode_t mode) {
    if (dir) {
      fs::create_directories(path(absolute));
      // The mode is set separately because the process's umask would cut bits from the one given
      // at creation: 0777 would commonly end up as 0755.
      chmod(path(absolute).c_str(), mode);
    } else {
      root_.writeFile(absolute, "content", static_cast<int>(mode));
    }
    // Changes the owner of the entry alone; parent directories made on the way keep the owner of
    // the test process.
    ASSERT_EQ(lchown(path(absolute).c_str(), kUser, kUser), 0);
  }
  void makeLink(const std::string& absolute, const std::string& targetAbsolute) {
    fs::create_directories(fs::path(path(absolute)).parent_path());
    // The link text is the target's path under the temporary root, so even code that wrongly
    // follows the link stays inside the test's tree.
    ASSERT_EQ(symlink(path(targetAbsolute).c_str(), path(absolute).c_str()), 0);
  }
};

TEST_F(StoreDirectoriesTest, LegacyEntriesBecomeRootOnly) {
  makeEntry("/usr/local/var/ziruvod/file.txt", false, 0644);
  makeEntry("/usr/local/var/ziruvod/sub", true, 0777);
  makeEntry("/usr/local/var/ziruvod/sub/inner.txt", false, 0666);
  makeEntry("/usr/local/var/ziruvod/images", true, 0777);
  makeEntry("/usr/local/var/ziruvod/images/logo.png", false, 0600);
  makeEntry("/usr/local/var/ziruvod/images/other.png", false, 0666);

  store_.ensureDirectories();

  struct Expect {
    const char* path;
    mode_t mode;
    uid_t uid;
  };
  // Only direct children of the legacy directory are tightened, files to 0600 and directories to
  // 0700. The images directory and the logo stay readable for everyone, which is why the logo is
  // widened from 0600 to 0644, and other files beside it are left alone.
  const Expect expected[] = {
      {"/usr/local/var/ziruvod", 0755, 0},
      {"/usr/local/var/ziruvod/file.txt", 0600, 0},
      {"/usr/local/var/ziruvod/sub", 0700, 0},
      {"/usr/local/var/ziruvod/sub/inner.txt", 0666, kUser},  // not descended into
      {"/usr/local/var/ziruvod/images", 0755, 0},
      {"/usr/local/var/ziruvod/images/logo.png", 0644, 0},
      {"/usr/local/var/ziruvod/images/other.png", 0666, kUser},
  };
  for (const auto& e : expected) {
    auto info = infoOf(path(e.path));
    ASSERT_TRUE(info) << e.path;
    EXPECT_EQ(info->mode, e.mode) << e.path;
    EXPECT_EQ(info->uid, e.uid) << e.path;
    if (e.uid == 0) {
      EXPECT_EQ(info->gid, 0u) << e.path;
    }
  }
}

TEST_F(StoreDirectoriesTest, ExistingDataDirectoryIsMadeRootOnly) {
  makeEntry("/Library/Application Support/Ziruvod/Identity", true, 0777);
  store_.ensureDirectories();
  auto info = infoOf(path("/Library/Application Support/Ziruvod/Identity"));
  EXPECT_EQ(info->mode, 0700u);
  EXPECT_EQ(info->uid, 0u);
}

// A link planted in the legacy tree is removed; what it points to keeps its owner and mode.
TEST_F(StoreDirectoriesTest, LinksInTheLegacyTreeAreRemovedNeverFollowed) {
  makeEntry("/outside/secret", false, 0640);
  makeEntry("/outside/dir", true, 0755);
  makeLink("/usr/local/var/ziruvod/evil", "/outside/secret");
  makeLink("/usr/local/var/ziruvod/evildir", "/outside/dir");
  // The logo gets its own handling apart from the other entries, so a link in its place needs its
  // own check: following it would turn the target's mode 0640 into 0644.
  makeLink("/usr/local/var/ziruvod/images/logo.png", "/outside/secret");

  store_.ensureDirectories();

  for (const char* target : {"/outside/secret", "/outside/dir"}) {
    auto info = infoOf(path(target));
    ASSERT_TRUE(info) << target;
    EXPECT_EQ(info->uid, kUser) << target;
  }
  EXPECT_EQ(infoOf(path("/outside/secret"))->mode, 0640u);
  EXPECT_EQ(infoOf(path("/outside/dir"))->mode, 0755u);
  for (const char* link : {"/usr/local/var/ziruvod/evil", "/usr/local/var/ziruvod/evildir",
                           "/usr/local/var/ziruvod/images/logo.png"}) {
    EXPECT_FALSE(infoOf(path(link))) << link;
  }
}

TEST_F(StoreDirectoriesTest, LegacyDirectoryThatIsALinkIsReplaced) {
  makeEntry("/outside/dir", true, 0777);
  makeEntry("/outside/dir/file", false, 0644);
  // Here the legacy directory itself is the link. Working through it would change the owner and
  // mode of everything in the target, so a real directory must take its place and the target stay
  // as it was.
  makeLink("/usr/local/var/ziruvod", "/outside/dir");

  store_.ensureDirectories();

  auto legacy = infoOf(path("/usr/local/var/ziruvod"));
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(legacy->dir);
  EXPECT_FALSE(legacy->link);
  EXPECT_EQ(infoOf(path("/outside/dir"))->mode, 0777u);
  EXPECT_EQ(infoOf(path("/outside/dir/file"))->mode, 0644u);
  EXPECT_EQ(infoOf(path("/outside/dir/file"))->uid, kUser);
}

class StoreLegacyTest : public StoreDirectoriesTest {
 protected:
  const std::vector<std::string> legacyFiles_ = {"outfile_console_rorezovcp.plist",
                                                 "outfile_console_bk.plist",
                                                 "outfile_authenticate_rorezovcp.plist",
                                                 "outfile_authenticate_bk.plist",
                                                 "sudo-ziruvod",
                                                 "sudo-default"};
  // Lays out what the clean-up has to remove, with a log nested two levels deep so that removing
  // logs must be recursive, together with the logo and keep.txt, which have to survive it. The
  // marker file is left out, since each test decides about it.
  void makeLegacyTree() {
    for (const auto& name : legacyFiles_) root_.writeFile("/usr/local/var/ziruvod/" + name, "x");
    root_.writeFile("/usr/local/var/ziruvod/logs/2023/old.log", "x");
    root_.writeFile("/usr/local/var/ziruvod/images/logo.png", "png");
    root_.writeFile("/usr/local/var/ziruvod/keep.txt", "x");
  }
  // Built on infoOf(), so a link counts as existing even when its target is gone.
  bool exists(const std::string& absolute) const { return infoOf(path(absolute)).has_value(); }
};

TEST_F(StoreLegacyTest, NothingIsRemovedWithoutTheMarker) {
  makeLegacyTree();
  store_.removeLegacy();
  for (const auto& name : legacyFiles_) EXPECT_TRUE(exists("/usr/local/var/ziruvod/" + name));
  EXPECT_TRUE(exists("/usr/local/var/ziruvod/logs/2023/old.log"));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(StoreLegacyTest, MarkerRemovesThePreviousGeneration) {
  makeLegacyTree();
  root_.writeFile("/usr/local/var/ziruvod/ziruvod-identity.ini", "[x]");
  store_.removeLegacy();
  // The marker itself must go too: it is what permits the clean-up, so a later start finds nothing
  // to do.
  EXPECT_FALSE(exists("/usr/local/var/ziruvod/ziruvod-identity.ini"));
  EXPECT_FALSE(exists("/usr/local/var/ziruvod/logs"));
  for (const auto& name : legacyFiles_) EXPECT_FALSE(exists("/usr/local/var/ziruvod/" + name));
  EXPECT_TRUE(exists("/usr/local/var/ziruvod/images/logo.png"));
  EXPECT_TRUE(exists("/usr/local/var/ziruvod/keep.txt"));
  EXPECT_TRUE(log_.has(Level::Info, "legacy state removed", "daemon"));
}

TEST_F(StoreLegacyTest, LogsLinkIsRemovedNotWhatItPointsTo) {
  root_.writeFile("/outside/logs/keep.log", "x");
  makeLink("/usr/local/var/ziruvod/logs", "/outside/logs");
  root_.writeFile("/usr/local/var/ziruvod/ziruvod-identity.ini", "[x]");
  store_.removeLegacy();
  EXPECT_FALSE(exists("/usr/local/var/ziruvod/logs"));
  EXPECT_TRUE(exists("/outside/logs/keep.log"));
}

// The daemon's store, as its wiring builds it.
TEST(StoreSharedTest, SharedStoreUsesTheSystemRootAndItemStore) {
  testing_support::TempRoot root;
  // No root is passed, so the store resolves paths under the system root of the moment, which the
  // TempRoot above has redirected. It must therefore exist before any path is used, or the test
  // would touch the real system.
  Store shared(platform::keychain::systemKeychain(), platform::Clock::real(),
               platform::Random::system());
  EXPECT_EQ(shared.resolve("/etc/x"), root.path("/etc/x"));
  AppConfig config;
  config.AppId = "shared";
  ASSERT_TRUE(shared.saveConfig(config));
  EXPECT_EQ(shared.config(), config);
  EXPECT_TRUE(fs::is_directory(root.path("/var/db/ziruvod-keychain")));
}

}  // namespace
}  // namespace zuzudaz
