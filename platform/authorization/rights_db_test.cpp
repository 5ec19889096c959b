/*
 * Exercises RightsDatabase in process against a database file inside a temporary root, with a
 * clock that the tests move by hand. The fixture ties one database object to that file and clock;
 * tests change rules through it and then check either what it reads back or the raw bytes of the
 * file. Reading the file directly matters where the database would otherwise answer from its stock
 * rules. Refused and failing calls are checked twice: for their status and text, and for having
 * left the file alone.
 */
#include "platform/authorization/rights_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/log/log.h"
#include "testing/support/temp_root.h"

namespace platform::authorization {
namespace {

using namespace std::chrono_literals;

// Seconds from the start of 1970 to the start of 2001, the epoch from which the stored times
// count.
constexpr double kPlistEpochOffset = 978307200.0;

// The dictionary takes ownership of each node set into it, so freeing the returned Plist frees
// them all. Callers vary the comment and tries to tell one rule from another.
Plist rule(const char* comment, uint64_t tries) {
  Plist dict(plist_new_dict());
  plist_dict_set_item(dict.get(), "class", plist_new_string("evaluate-mechanisms"));
  plist_dict_set_item(dict.get(), "comment", plist_new_string(comment));
  plist_dict_set_item(dict.get(), "tries", plist_new_uint(tries));
  return dict;
}

// The type check keeps a missing key or a node of another type apart from a real value of 0.
std::optional<double> realValue(plist_t dict, const char* key) {
  plist_t value = plist_dict_get_item(dict, key);
  if (value == nullptr || plist_get_node_type(value) != PLIST_REAL) return std::nullopt;
  double out = 0;
  plist_get_real_val(value, &out);
  return out;
}

// Arrays nested `depth` deep, each opening followed by a comment holding a closing tag.
std::string deepInComments(int depth) {
  // Each round adds one real level, but a scan that also counted the tag inside the comment would
  // be back at level zero every time. With depth 64 such a scan never sees more than one level.
  std::string xml;
  for (int i = 0; i < depth; ++i) xml += "<array><!-- </array> -->";
  for (int i = 0; i < depth; ++i) xml += "</array>";
  return xml;
}

class RightsDatabaseTest : public ::testing::Test {
 protected:
  std::string file() const { return root.path("/var/db/auth.db"); }
  // The manual clock stands still between calls, so tests can compare this with stored times
  // exactly instead of within a tolerance.
  double plistNow() const {
    return std::chrono::duration<double>(clock.now().time_since_epoch()).count() -
           kPlistEpochOffset;
  }

  testing_support::TempRoot root;
  ManualClock clock;
  // Declared last because it is built from the path under root and keeps a reference to clock;
  // both must exist before it and outlive it.
  RightsDatabase db{file(), clock};
};

TEST_F(RightsDatabaseTest, LivesUnderTheSystemRoot) { EXPECT_EQ(RightsDatabase().path(), file()); }

TEST_F(RightsDatabaseTest, FirstChangeStoresTheStockRulesWithIt) {
  Plist stock;
  ASSERT_EQ(db.read("system.login.console", stock), DbStatus::Ok);
  EXPECT_FALSE(std::filesystem::exists(file())) << "reading never writes";

  Plist mine = rule("mine", 3);
  ASSERT_EQ(db.write("com.example.mine", mine.get()), DbStatus::Ok);

  // Parses the file itself, since db.read would find the stock rules even if the write had not
  // stored them.
  Plist stored = parseXml(root.readFile("/var/db/auth.db"));
  ASSERT_NE(stored, nullptr);
  for (const char* right :
       {"system.login.console", "authenticate", "authenticate-admin",
        "authenticate-admin-nonshared", "is-admin", "default", "com.example.mine"}) {
    EXPECT_NE(plist_dict_get_item(stored.get(), right), nullptr) << right;
  }
}

TEST_F(RightsDatabaseTest, SetsItsOwnTimesAndKeepsCreated) {
  Plist first = rule("first", 3);
  // Planted times that must not survive: the rule read back has to carry the clock's time in both
  // places.
  plist_dict_set_item(first.get(), "created", plist_new_real(1.0));
  plist_dict_set_item(first.get(), "modified", plist_new_real(2.0));
  ASSERT_EQ(db.write("com.example.timed", first.get()), DbStatus::Ok);
  const double createdAt = plistNow();

  Plist read;
  ASSERT_EQ(db.read("com.example.timed", read), DbStatus::Ok);
  EXPECT_EQ(realValue(read.get(), "created"), createdAt);
  EXPECT_EQ(realValue(read.get(), "modified"), createdAt);

  // Moving the clock between the writes separates the two times: created must stay at the first
  // write while modified moves on by exactly 90 seconds.
  clock.advance(90s);
  Plist second = rule("second", 5);
  ASSERT_EQ(db.write("com.example.timed", second.get()), DbStatus::Ok);
  ASSERT_EQ(db.read("com.example.timed", read), DbStatus::Ok);
  EXPECT_EQ(realValue(read.get(), "created"), createdAt);
  EXPECT_EQ(realValue(read.get(), "modified"), createdAt + 90);
  EXPECT_EQ(stringValue(read.get(), "comment"), "second");
  EXPECT_EQ(integerValue(read.get(), "tries"), 5);
}

TEST_F(RightsDatabaseTest, RemoveTakesOnlyTheNamedRight) {
  Plist mine = rule("mine", 3);
  ASSERT_EQ(db.write("com.example.mine", mine.get()), DbStatus::Ok);
  ASSERT_EQ(db.remove("com.example.mine"), DbStatus::Ok);

  Plist read;
  std::string error;
  EXPECT_EQ(db.read("com.example.mine", read, &error), DbStatus::NotFound);
  EXPECT_EQ(error, "no right named \"com.example.mine\"");
  EXPECT_EQ(db.read("authenticate", read), DbStatus::Ok);

  // Removing a right that is already gone must leave the file byte for byte as it was.
  const std::string before = root.readFile("/var/db/auth.db");
  EXPECT_EQ(db.remove("com.example.mine", &error), DbStatus::NotFound);
  EXPECT_EQ(root.readFile("/var/db/auth.db"), before);
}

TEST_F(RightsDatabaseTest, RefusesInvalidNamesAndRules) {
  Plist good = rule("good", 3);
  for (const char* name : {"", "a\nb", "tab\there", "del\x7f", "\xff\xfe"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(name)));
    Plist read;
    std::string error;
    EXPECT_EQ(db.read(name, read, &error), DbStatus::InvalidName);
    EXPECT_EQ(error, "invalid right name");
    EXPECT_EQ(db.write(name, good.get()), DbStatus::InvalidName);
    EXPECT_EQ(db.remove(name), DbStatus::InvalidName);
  }

  // An array is a valid property list, so this shows that the top-level type is checked and not
  // just whether there is a node.
  Plist list(plist_new_array());
  std::string error;
  EXPECT_EQ(db.write("com.example.list", list.get(), &error), DbStatus::InvalidRule);
  EXPECT_EQ(error, "the rule for \"com.example.list\" is not a property-list dictionary");
  EXPECT_EQ(db.writeXml("com.example.text", "<plist><string>allow</string></plist>", &error),
            DbStatus::InvalidRule);
  EXPECT_EQ(error, "the rule for \"com.example.text\" is not an XML property-list dictionary");
  EXPECT_FALSE(std::filesystem::exists(file())) << "nothing was stored";
}

TEST_F(RightsDatabaseTest, DamagedDatabaseIsReportedAndNeverOverwritten) {
  // In order: no property list at all, a list at the top level, a text cut off midway, an embedded
  // NUL and hidden nesting. The NUL case passes its length of 126 bytes because construction from
  // a plain literal would stop after the 70 bytes before the NUL.
  const std::string damaged[] = {
      "not a property list",
      "<plist><array><string>x</string></array></plist>",
      "<plist><dict><key>authenticate</key><dict><key>class</key>",
      // A NUL inside a rule's text: the rule would read past its copy.
      std::string("<plist><dict><key>authenticate</key><dict><key>class</key><string>rule\0"
                  "with a tail past the NUL</string></dict></dict></plist>",
                  126),
      // Closing tags inside comments hide nesting no rule has.
      "<plist><dict><key>authenticate</key>" + deepInComments(64) + "</dict></plist>",
  };
  for (const std::string& content : damaged) {
    SCOPED_TRACE(content);
    root.writeFile("/var/db/auth.db", content, 0600);
    // Made anew for each content, so a message logged for an earlier one cannot satisfy the check
    // below.
    log::Capture capture;
    Plist read;
    std::string error;
    EXPECT_EQ(db.read("authenticate", read, &error), DbStatus::Failed);
    EXPECT_EQ(error, "the rights database " + file() + " is damaged");
    EXPECT_TRUE(capture.has(log::Level::Error, error, "authorizationdb"));
    // A change must not treat an unreadable database as a missing one: starting again from the
    // stock rules would wipe out whatever the file still holds.
    Plist mine = rule("mine", 3);
    EXPECT_EQ(db.write("com.example.mine", mine.get()), DbStatus::Failed);
    EXPECT_EQ(db.remove("authenticate"), DbStatus::Failed);
    EXPECT_EQ(root.readFile("/var/db/auth.db"), content);
  }
}

// Here the file parses and its top level is a dictionary; only the entry is wrong. That counts as
// damage, not as InvalidRule, which answers a rule supplied by the caller.
TEST_F(RightsDatabaseTest, RuleThatIsNotADictionaryIsDamaged) {
  root.writeFile("/var/db/auth.db",
                 "<plist><dict><key>com.example.odd</key><string>allow</string></dict></plist>",
                 0600);
  Plist read;
  EXPECT_EQ(db.read("com.example.odd", read), DbStatus::Failed);
}

// Every write replaces the whole file, so two writers starting from the same contents would drop
// one of the changes. All 80 rights survive only if reading, changing and replacing happen under
// one lock.
TEST_F(RightsDatabaseTest, ConcurrentChangesFromThreadsLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kRightsEach = 10;
  std::vector<std::thread> threads;
  // One slot per thread, so the counters need no lock; they are read only after the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &failures] {
      RightsDatabase own(file(), clock);  // each thread as its own engine or tool would
      for (int i = 0; i < kRightsEach; ++i) {
        Plist r = rule("threaded", static_cast<uint64_t>(i));
        std::string name = "com.example.t" + std::to_string(t) + "." + std::to_string(i);
        if (own.write(name, r.get()) != DbStatus::Ok) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0);
    for (int i = 0; i < kRightsEach; ++i) {
      Plist read;
      std::string name = "com.example.t" + std::to_string(t) + "." + std::to_string(i);
      ASSERT_EQ(db.read(name, read), DbStatus::Ok) << name;
      EXPECT_EQ(integerValue(read.get(), "tries"), i);
    }
  }
  Plist stock;
  EXPECT_EQ(db.read("system.login.console", stock), DbStatus::Ok);
}

}  // namespace
}  // namespace platform::authorization
