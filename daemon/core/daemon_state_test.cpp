/*
 * Pins the JSON text of the daemon's state, and the time stamps and lower-cased names in it. Most
 * state tests splice a record into a fixed frame, decode it, check fields and compare the encoded
 * text byte for byte, so key order, spacing and the absence of unset members are all part of the
 * contract. Refusals are tested by texts that each break one rule. The time stamp tests call
 * parseTimestamp and formatTimestamp directly; a record test then shows that decoding clamps dates
 * that parseTimestamp refuses as out of range.
 */
#include "daemon/core/daemon_state.h"

#include <gtest/gtest.h>

namespace zuzudaz {
namespace {

using std::chrono::seconds;

Timestamp at(int64_t unix) { return Timestamp{seconds{unix}}; }

// A record with every required member and no optional one.
constexpr const char* kPlainRecord =
    R"({"enrolledAt":"2024-05-01T09:30:00Z","lastOfflineStep":0,"localUid":501,)"
    R"("localUser":"Bob","offlineFailuresLeft":10,"rorezovUser":"bob@acme.example",)"
    R"("rorezovUserId":"u-1","serverDeviceId":"sd-1","sessionId":"s-1","userDeviceId":"ud-1"})";

// The members stand in the sorted, unspaced form that encode() writes, so the result can be
// compared with encoded text directly. The key is the lower-case "bob" although the record's
// localUser is "Bob".
std::string stateWith(const std::string& record) {
  return R"({"defaultOfflineLimit":10,"deviceId":"D","users":{"bob":)" + record + "}}";
}

// Replaces `from` in kPlainRecord with `to`.
std::string plainRecordWith(const std::string& from, const std::string& to) {
  std::string record = kPlainRecord;
  auto pos = record.find(from);
  // EXPECT_ because ASSERT_ cannot be used in a function that returns a value. A pattern that is
  // not found still fails the test, and the guard below keeps replace() from throwing on npos.
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) record.replace(pos, from.size(), to);
  return record;
}

TEST(DaemonStateTest, FreshStateGolden) {
  DaemonState fresh;
  // Unset optional members leave no trace, but an empty deviceId and an empty users object are
  // written, since decode() refuses a text without them.
  EXPECT_EQ(fresh.encode(), R"({"defaultOfflineLimit":10,"deviceId":"","users":{}})");
  fresh.deviceId = "ABC";
  EXPECT_EQ(fresh.encode(), R"({"defaultOfflineLimit":10,"deviceId":"ABC","users":{}})");
}

TEST(DaemonStateTest, PlainRecordReadsAndWritesBackUnchanged) {
  auto state = DaemonState::decode(stateWith(kPlainRecord));
  ASSERT_TRUE(state);
  // Asked for in capitals on purpose: the lookup folds the name to the stored key "bob".
  const UserRecord* bob = state->user("BOB");
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->localUser, "Bob");
  EXPECT_EQ(bob->localUid, 501);
  EXPECT_EQ(bob->enrolledAt, at(1714555800));
  EXPECT_FALSE(bob->lastOnlineLogin);
  // Checks that the optional is empty, not that it holds false; one holding false would count as
  // true here.
  EXPECT_FALSE(bob->createdByClient);
  EXPECT_EQ(state->encode(), stateWith(kPlainRecord));
}

TEST(DaemonStateTest, FullRecordRoundTripsInSortedOrder) {
  DaemonState state;
  state.deviceId = "5C1E0A4E-9B3F-4C1D-8E2A-0123456789AB";
  state.lastLocalUser = "Bob";
  state.lockedLocalUser = "carol";
  // A negative limit passes through both ways without being clamped.
  state.defaultOfflineLimit = -3;
  UserRecord r;
  r.localUser = "Bob";
  // The largest unsigned 32-bit value. It must come out as written, which a signed 32-bit field
  // could not do.
  r.localUid = 4294967295;
  r.rorezovUser = "bob@acme.example";
  r.rorezovUserId = "u-1";
  r.userDeviceId = "ud-1";
  r.serverDeviceId = "sd-1";
  r.sessionId = "s-1";
  r.offlineFailuresLeft = 7;
  r.lastOfflineStep = 57183000;
  r.enrolledAt = at(0);
  r.lastOnlineLogin = at(1714555800);
  r.createdByClient = false;
  // Kept as plain text, so its fraction of a second survives; the same fraction in enrolledAt
  // would make the file unreadable.
  r.rorezovPasswordChange = "2024-04-30T12:00:00.123Z";
  r.touchIdKey = "a2V5";
  r.touchIdPublicKey = "cHVi";
  r.touchIdFingerprintSet = "ZnA=";
  state.users["bob"] = r;
  // Added after "bob" but expected before it in the text, so the order comes from the key and not
  // from insertion.
  state.users["alice"] = r;
  state.users["alice"].localUser = "alice";

  std::string text = state.encode();
  const std::string bobText =
      R"({"createdByClient":false,"enrolledAt":"1970-01-01T00:00:00Z","lastOfflineStep":57183000,)"
      R"("lastOnlineLogin":"2024-05-01T09:30:00Z","localUid":4294967295,"localUser":"Bob",)"
      R"("offlineFailuresLeft":7,"rorezovPasswordChange":"2024-04-30T12:00:00.123Z",)"
      R"("rorezovUser":"bob@acme.example","rorezovUserId":"u-1","serverDeviceId":"sd-1",)"
      R"("sessionId":"s-1","touchIdFingerprintSet":"ZnA=","touchIdKey":"a2V5",)"
      R"("touchIdPublicKey":"cHVi","userDeviceId":"ud-1"})";
  // The 6 skips the characters of "bob": with its quotes and colon, so the comparison starts at
  // the record's opening brace.
  EXPECT_EQ(text.substr(text.find(R"("bob":)") + 6, bobText.size()), bobText);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind(R"({"defaultOfflineLimit":-3,"deviceId":"5C1E)", 0), 0u);
  EXPECT_LT(text.find(R"("alice":)"), text.find(R"("bob":)"));
  EXPECT_LT(text.find(R"("lastLocalUser")"), text.find(R"("lockedLocalUser")"));
  EXPECT_LT(text.find(R"("lockedLocalUser")"), text.find(R"("users")"));

  auto back = DaemonState::decode(text);
  ASSERT_TRUE(back);
  // Compares the whole state, so a member that was written but not read back, or the reverse,
  // shows up here.
  EXPECT_EQ(*back, state);
}

TEST(DaemonStateTest, CreatedByClientFalseIsWrittenAbsentIsNot) {
  UserRecord r;
  // The member has three states: absent, false and true. The writer has to test whether a value is
  // present, not the value itself, or a stored false would vanish from the file.
  EXPECT_FALSE(r.toJson().contains("createdByClient"));
  r.createdByClient = false;
  EXPECT_EQ(r.toJson()["createdByClient"], false);
  r.createdByClient = true;
  EXPECT_EQ(r.toJson()["createdByClient"], true);
}

TEST(DaemonStateTest, NullOptionalsReadAsAbsentAndAreLeftOut) {
  // The replacement ends with the matched text, so this inserts two members before enrolledAt and
  // removes nothing.
  std::string record = plainRecordWith(R"("enrolledAt")",
                                       R"("touchIdKey":null,"lastOnlineLogin":null,"enrolledAt")");
  std::string text = R"({"defaultOfflineLimit":10,"deviceId":"D","lastLocalUser":null,)"
                     R"("lockedLocalUser":null,"users":{"bob":)" +
                     record + "},\"unknown\":[1,2]}";
  auto state = DaemonState::decode(text);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->lastLocalUser);
  EXPECT_FALSE(state->lockedLocalUser);
  EXPECT_FALSE(state->users.at("bob").touchIdKey);
  // The nulls are not written back, and neither is the unknown member: reading tolerates it, but a
  // read followed by a write drops it.
  EXPECT_EQ(state->encode(), stateWith(kPlainRecord));
}

// One violation anywhere makes the whole file unreadable.
TEST(DaemonStateTest, ReadingIsStrict) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Most cases alter one spot of a text that is otherwise accepted. 2023 has no 29 February, 501.0
  // is refused although it is a whole number, and 9223372036854775808 is one more than a signed
  // 64-bit integer holds. An optional member may be missing or null, but one with a wrong type or
  // a malformed date still spoils the whole file.
  const Case cases[] = {
      {"not json", "garbage"},
      {"array", "[]"},
      {"missing sessionId", stateWith(plainRecordWith(R"("sessionId":"s-1",)", ""))},
      {"fraction in enrolledAt", stateWith(plainRecordWith("09:30:00Z", "09:30:00.5Z"))},
      {"date without zone", stateWith(plainRecordWith("09:30:00Z", "09:30:00"))},
      {"impossible date", stateWith(plainRecordWith("2024-05-01", "2023-02-29"))},
      {"string for an integer",
       stateWith(plainRecordWith(R"("localUid":501)", R"("localUid":"501")"))},
      {"float for an integer",
       stateWith(plainRecordWith(R"("localUid":501)", R"("localUid":501.0)"))},
      {"integer past 64 bits",
       stateWith(plainRecordWith(R"("localUid":501)", R"("localUid":9223372036854775808)"))},
      {"bool for an integer",
       stateWith(plainRecordWith(R"("lastOfflineStep":0)", R"("lastOfflineStep":false)"))},
      {"wrong optional type",
       stateWith(plainRecordWith(R"("enrolledAt")", R"("createdByClient":"true","enrolledAt")"))},
      {"bad optional date",
       stateWith(
           plainRecordWith(R"("enrolledAt")", R"("lastOnlineLogin":"yesterday","enrolledAt")"))},
      {"record not an object", stateWith("[]")},
      {"missing deviceId", R"({"defaultOfflineLimit":10,"users":{}})"},
      {"missing users", R"({"defaultOfflineLimit":10,"deviceId":"D"})"},
      {"missing limit", R"({"deviceId":"D","users":{}})"},
      {"users an array", R"({"defaultOfflineLimit":10,"deviceId":"D","users":[]})"},
      {"lastLocalUser a number",
       R"({"defaultOfflineLimit":10,"deviceId":"D","users":{},"lastLocalUser":1})"},
  };
  // The control: the unaltered text decodes, so the refusals below come from the alterations and
  // not from the frame.
  ASSERT_TRUE(DaemonState::decode(stateWith(kPlainRecord)));
  for (const auto& c : cases) EXPECT_FALSE(DaemonState::decode(c.text)) << c.name;
}

TEST(DaemonStateTest, TouchIdOn) {
  struct Case {
    std::optional<std::string> key, publicKey, fingerprints;
    bool on;
  };
  // Both keys must be present and not empty. The fingerprint set has no say: the first two cases
  // differ only in it and are both on.
  const Case cases[] = {
      {"k", "p", std::nullopt, true},  {"k", "p", "f", true},
      {"k", "", "f", false},           {"", "p", "f", false},
      {std::nullopt, "p", "f", false}, {"k", std::nullopt, "f", false},
  };
  for (const auto& c : cases) {
    UserRecord r;
    r.touchIdKey = c.key;
    r.touchIdPublicKey = c.publicKey;
    r.touchIdFingerprintSet = c.fingerprints;
    EXPECT_EQ(r.touchIdOn(), c.on)
        << c.key.value_or("<none>") << "/" << c.publicKey.value_or("<none>");
  }
}

TEST(TimestampTest, Parsing) {
  struct Case {
    const char* text;
    std::optional<int64_t> unix;
  };
  // The first four texts name the same instant: 11:30 at +02:00 and 04:00 at -05:30 are both 09:30
  // UTC, and a lower-case t and z are accepted. Refused are a fraction even when it is zero, a
  // blank in place of the T, hour 24, an offset without its colon, a missing zone and a month of
  // one digit.
  const Case cases[] = {
      {"2024-05-01T09:30:00Z", 1714555800},       {"2024-05-01t09:30:00z", 1714555800},
      {"2024-05-01T11:30:00+02:00", 1714555800},  {"2024-05-01T04:00:00-05:30", 1714555800},
      {"2024-02-29T00:00:00Z", 1709164800},       {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T09:30:00.000Z", std::nullopt}, {"2024-05-01 09:30:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},     {"2024-05-01T09:60:00Z", std::nullopt},
      {"2024-13-01T09:30:00Z", std::nullopt},     {"2023-02-29T09:30:00Z", std::nullopt},
      {"2024-05-01T09:30:00+0200", std::nullopt}, {"2024-05-01T09:30:00", std::nullopt},
      {"2024-5-01T09:30:00Z", std::nullopt},      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parseTimestamp(c.text);
    if (c.unix) {
      // Has to be fatal, because the next line dereferences the result.
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->time_since_epoch().count(), *c.unix) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
  EXPECT_EQ(formatTimestamp(at(1714555800)), "2024-05-01T09:30:00Z");
}

// Every time stamp that is read is written back as one that reads as the same time; none outside
// the years a four-digit UTC year can hold is read or written.
TEST(TimestampTest, ReadsOnlyWhatItCanWriteBack) {
  struct Case {
    const char* text;
    const char* written;  // null: refused
  };
  // The range is judged after conversion to UTC, not by the year in the text.
  // 1970-01-01T00:59:59+01:00 is one second before 1970 and is refused, while
  // 9999-01-01T00:30:00+01:00 is still 23:30 on the last day of 9998 and is read. The accepted
  // span runs from the start of 1970 to the last second of 9998.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"1970-01-01T01:00:00+01:00", "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59Z", nullptr},
      {"1970-01-01T00:59:59+01:00", nullptr},
      {"0000-01-01T00:00:00Z", nullptr},
      {"0000-01-01T00:30:00+01:00", nullptr},
      {"0000-01-01T00:30:00-01:00", nullptr},
      {"9998-12-31T23:59:59Z", "9998-12-31T23:59:59Z"},
      {"9999-01-01T00:30:00+01:00", "9998-12-31T23:30:00Z"},
      {"9999-01-01T00:00:00Z", nullptr},
      {"9998-12-31T23:30:00-01:00", nullptr},
      {"9999-12-31T23:30:00-01:00", nullptr},
      {"9999-12-31T23:59:59Z", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseTimestamp(c.text);
    if (c.written == nullptr) {
      EXPECT_FALSE(parsed);
      continue;
    }
    ASSERT_TRUE(parsed);
    std::string written = formatTimestamp(*parsed);
    EXPECT_EQ(written, c.written);
    // The text may differ from the one read, since an offset is written as UTC, but the instant
    // must not.
    EXPECT_EQ(parseTimestamp(written), parsed);
  }
}

TEST(TimestampTest, WritesOnlyWhatItCanReadBack) {
  struct Case {
    Timestamp time;
    const char* written;
  };
  // formatTimestamp does not fail outside the range but moves the time to the nearer end: -1, a
  // second before 1970, is written as the epoch, and one second past kLatestTimestamp is written
  // as kLatestTimestamp itself.
  const Case cases[] = {
      {at(-1), "1970-01-01T00:00:00Z"},
      {at(-62167219200), "1970-01-01T00:00:00Z"},  // 0000-01-01
      {kLatestTimestamp, "9998-12-31T23:59:59Z"},
      {kLatestTimestamp + seconds{1}, "9998-12-31T23:59:59Z"},
      {at(253402300800), "9998-12-31T23:59:59Z"},  // 10000-01-01
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    std::string written = formatTimestamp(c.time);
    EXPECT_EQ(written, c.written);
    EXPECT_TRUE(parseTimestamp(written));
  }
}

// A record whose time stamps lie outside the years the file can hold keeps its link: they are
// read as the nearest time the file can hold, and what is written back reads again.
TEST(DaemonStateTest, RecordWithTimeStampsOutsideTheYearsIsKept) {
  // In UTC the first time falls before the year 0000 and the second at 00:30 on the first day of
  // the year 10000. parseTimestamp refuses both texts, so decode() must tell a well-formed date
  // out of range, which it clamps, from a malformed one, which it refuses.
  std::string record = plainRecordWith(R"("enrolledAt":"2024-05-01T09:30:00Z")",
                                       R"("enrolledAt":"0000-01-01T00:30:00+01:00",)"
                                       R"("lastOnlineLogin":"9999-12-31T23:30:00-01:00")");
  auto state = DaemonState::decode(stateWith(record));
  ASSERT_TRUE(state);
  const UserRecord* bob = state->user("bob");
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->enrolledAt, kEarliestTimestamp);
  EXPECT_EQ(bob->lastOnlineLogin, kLatestTimestamp);

  // A second pass shows that the clamped values are stable: they are written as dates within the
  // range and do not shift again.
  auto again = DaemonState::decode(state->encode());
  ASSERT_TRUE(again);
  ASSERT_NE(again->user("bob"), nullptr);
  EXPECT_EQ(again->user("bob")->enrolledAt, kEarliestTimestamp);
  EXPECT_EQ(again->user("bob")->lastOnlineLogin, kLatestTimestamp);
  EXPECT_EQ(again->encode(), state->encode());
}

TEST(LowerNameTest, UnicodeMappingIndependentOfLocale) {
  EXPECT_EQ(lowerName("Alice"), "alice");
  EXPECT_EQ(lowerName("ÄLICE"), "älice");
  // The sigma opens the word, so it becomes the ordinary small letter and not the form used at a
  // word's end.
  EXPECT_EQ(lowerName("ΣΟΦΙΑ"), "σοφια");
  // The root mapping, not the Turkish one: I maps to i, İ keeps its dot as a combining mark.
  EXPECT_EQ(lowerName("IRMAK"), "irmak");
  // The result is an i followed by U+0307 in UTF-8, three bytes from a letter of two, so
  // lower-casing can make a name longer.
  EXPECT_EQ(lowerName("İ"), "i\xcc\x87");
  EXPECT_EQ(lowerName(""), "");
}

TEST(DaemonStateTest, LookupsLowerCaseTheName) {
  DaemonState state;
  UserRecord r;
  r.localUser = "Älice";
  // The key has to be made with lowerName, because user() folds only the name it is asked for. The
  // record itself keeps the spelling with capitals.
  state.users[lowerName(r.localUser)] = r;
  ASSERT_NE(state.user("ÄLICE"), nullptr);
  EXPECT_EQ(state.user("älice")->localUser, "Älice");
  // Only case is folded, not accents, so "alice" and "älice" are different users.
  EXPECT_EQ(state.user("alice"), nullptr);
}

}  // namespace
}  // namespace zuzudaz
