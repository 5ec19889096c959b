/*
 * Pins down the window's rules as plain input and output, with no daemon or widget involved. Most
 * tests walk a table of cases and attach a name or the inputs to each check, so a failure points
 * at its row. The tables lean on the edges: missing keys, words in the wrong case, blank text and
 * malformed JSON. Expected texts are spelled out in full, so a change of wording in the model has
 * to be made here too.
 */
#include "config-app/config_model.h"

#include <gtest/gtest.h>

namespace diruzivaz {
namespace {

TEST(SettingsFromConfig, FollowsEachSettingsOwnRule) {
  struct Case {
    const char* name;
    Reply reply;
    LoadedConfig expected;
  };
  // Taken from the initializers of Settings, so the first case also proves that a reply without
  // settings gives the same values as a fresh struct.
  Settings defaults;  // AuthMode default, the four "on unless false" on, Branding off, ...
  Settings stored = defaults;
  stored.accountURL = "https://a.example";
  stored.appId = "id";
  stored.tenantId = "t";
  stored.ziruvodApproval = true;
  stored.branding = true;
  stored.loginMacOS = true;
  stored.passwordScreen = true;
  // Starts from the defaults and turns off the four options that are on unless the daemon says
  // "false".
  Settings allOff = defaults;
  allOff.sudoFallback = allOff.promptFallback = allOff.touchId = allOff.passwordLogin = false;
  // The odd words show that comparison is exact: "FALSE" is not "false", so the option stays on,
  // and "MACOS" is not "macos", so the login mode keeps its default. The last case sends an
  // "AppKey" and expects the field to stay empty.
  const Case cases[] = {
      {"nothing but ok: every default", {{"ok", "true"}}, {defaults, false}},
      {"stored values",
       {{"ok", "true"},
        {"AccountURL", "https://a.example"},
        {"AppId", "id"},
        {"TenantId", "t"},
        {"AuthMode", "ziruvod"},
        {"Branding", "true"},
        {"LoginMode", "macos"},
        {"PasswordScreen", "macos"},
        {"AppKeySet", "true"}},
       {stored, true}},
      {"the four options off only for false",
       {{"ok", "true"},
        {"SudoFallback", "false"},
        {"PromptFallback", "false"},
        {"TouchId", "false"},
        {"PasswordLogin", "false"}},
       {allOff, false}},
      {"odd words count as on, or as the default mode",
       {{"ok", "true"},
        {"SudoFallback", "no"},
        {"PromptFallback", ""},
        {"TouchId", "0"},
        {"PasswordLogin", "FALSE"},
        {"AuthMode", "Ziruvod"},
        {"LoginMode", "MACOS"},
        {"Branding", "yes"},
        {"PasswordScreen", "ziruvod"},
        {"AppKeySet", "yes"}},
       {defaults, false}},
      {"a key never arrives", {{"ok", "true"}, {"AppKey", "leaked"}}, {defaults, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settingsFromConfig(c.reply), c.expected) << c.name;
  }
}

TEST(SetConfigArgs, SendsTheTwelveSettingsTrimmedAndAsTheDaemonsWords) {
  Settings s;
  // Blanks at both ends and a line break must go, but the upper-case scheme must arrive as typed:
  // lower-casing belongs to the save check alone.
  s.accountURL = "  HTTPS://Tenant.Example/acct \n";
  s.appId = "\tid ";
  s.appKey = " secret\r\n";
  s.tenantId = "";
  // From here on most options hold the opposite of their default, so a setting that was not copied
  // would show up as the wrong word.
  s.ziruvodApproval = true;
  s.sudoFallback = false;
  s.promptFallback = true;
  s.touchId = false;
  s.branding = true;
  s.loginMacOS = true;
  s.passwordLogin = false;
  s.passwordScreen = true;
  // Compares the whole map, so a missing key and an additional one both fail.
  EXPECT_EQ(setConfigArgs(s), (Args{{"AccountURL", "HTTPS://Tenant.Example/acct"},
                                    {"AppId", "id"},
                                    {"AppKey", "secret"},
                                    {"TenantId", ""},
                                    {"AuthMode", "ziruvod"},
                                    {"SudoFallback", "false"},
                                    {"PromptFallback", "true"},
                                    {"TouchId", "false"},
                                    {"Branding", "true"},
                                    {"LoginMode", "macos"},
                                    {"PasswordLogin", "false"},
                                    {"PasswordScreen", "macos"}}));
  // Default settings cover the other word of each mode, which the first half does not produce.
  Settings other;
  const Args sent = setConfigArgs(other);
  EXPECT_EQ(sent.at("AuthMode"), "default");
  EXPECT_EQ(sent.at("LoginMode"), "ziruvod");
  EXPECT_EQ(sent.at("PasswordScreen"), "ziruvod");
  EXPECT_EQ(sent.at("Branding"), "false");
  EXPECT_FALSE(sent.contains("OfflineOnly"));
}

// The refusal is an optional, so std::nullopt in the table means that the save may go ahead.
TEST(SaveRefusal, ChecksTheAddressFirstThenTheSecret) {
  struct Case {
    const char* url;
    const char* secret;
    bool keyStored;
    std::optional<std::string> refusal;
  };
  const std::string badURL = "The account URL must start with https://.";
  const Case cases[] = {
      {"", "s", true, badURL},
      {"http://a.example", "s", true, badURL},
      {"https//a.example", "s", true, badURL},
      {"ftp://https://a", "s", true, badURL},
      {"", "", false, badURL},
      {"HTTPS://a.example", "s", false, std::nullopt},
      {"  https://a.example", "", true, std::nullopt},
      {"https://a.example", "", false, "Enter the secret."},
      {"https://a.example", "  \n", false, "Enter the secret."},
      {"https://a.example", "s", false, std::nullopt},
  };
  for (const Case& c : cases) {
    Settings s;
    s.accountURL = c.url;
    s.appKey = c.secret;
    EXPECT_EQ(saveRefusal(s, c.keyStored), c.refusal) << c.url << " / " << c.secret;
  }
}

// Each reply here has "ok" "true", so all the rows are filled; replies without it have their own
// test below.
TEST(RailStatus, TurnsTheDaemonsStatusIntoTextsDotsAndTheLink) {
  struct Case {
    Reply reply;
    std::string service;
    Rgb serviceDot;
    std::string login;
    std::string sudo;
    Rgb sudoDot;
    bool link;
  };
  const std::string off = "Off (macOS password)";
  // The first reply is online but not configured, and the latter decides. A configured reply
  // without "Online" reads as unreachable. Counts of "abc" and "-1" both show 0 with the plural,
  // and "LoginActive" "yes" is not "true", so the login row says macOS although three accounts are
  // reported. A missing or unknown "SudoHook" reads as off.
  const Case cases[] = {
      {{{"ok", "true"}, {"Configured", "false"}, {"Online", "true"}},
       "Not configured",
       Colors::pale,
       "macOS",
       off,
       Colors::pale,
       false},
      {{{"ok", "true"},
        {"Configured", "true"},
        {"Online", "true"},
        {"LoginActive", "true"},
        {"LinkedAccounts", "1"},
        {"SudoHook", "on"}},
       "Connected",
       Colors::green,
       "Ziruvod \u00b7 1 linked account",
       "On",
       Colors::green,
       false},
      {{{"ok", "true"},
        {"Configured", "true"},
        {"Online", "false"},
        {"LoginActive", "true"},
        {"LinkedAccounts", "2"},
        {"SudoHook", "blocked"}},
       "Cannot be reached",
       Colors::amber,
       "Ziruvod \u00b7 2 linked accounts",
       "Needs Full Disk Access",
       Colors::amber,
       true},
      {{{"ok", "true"}, {"Configured", "true"}, {"LoginActive", "true"}, {"SudoHook", "off"}},
       "Cannot be reached",
       Colors::amber,
       "Ziruvod \u00b7 0 linked accounts",
       off,
       Colors::pale,
       false},
      {{{"ok", "true"}, {"LoginActive", "true"}, {"LinkedAccounts", "abc"}, {"SudoHook", "weird"}},
       "Not configured",
       Colors::pale,
       "Ziruvod \u00b7 0 linked accounts",
       off,
       Colors::pale,
       false},
      {{{"ok", "true"}, {"LoginActive", "true"}, {"LinkedAccounts", "-1"}},
       "Not configured",
       Colors::pale,
       "Ziruvod \u00b7 0 linked accounts",
       off,
       Colors::pale,
       false},
      {{{"ok", "true"}, {"LoginActive", "yes"}, {"LinkedAccounts", "3"}},
       "Not configured",
       Colors::pale,
       "macOS",
       off,
       Colors::pale,
       false},
  };
  for (const Case& c : cases) {
    const RailStatus s = railStatus(c.reply);
    // Printed with each check to tell the rows of the table apart.
    const std::string label = c.service + " / " + c.login;
    EXPECT_EQ(s.service.text, c.service) << label;
    EXPECT_EQ(s.service.dot, c.serviceDot) << label;
    // An unset optional never equals a string, so this check also covers a login text that was not
    // filled in.
    EXPECT_EQ(s.login, c.login) << label;
    // Stops the test here when the row is unset, because the next two checks dereference it.
    ASSERT_TRUE(s.sudo) << label;
    EXPECT_EQ(s.sudo->text, c.sudo) << label;
    EXPECT_EQ(s.sudo->dot, c.sudoDot) << label;
    EXPECT_EQ(s.fullDiskAccessLink, c.link) << label;
  }
}

TEST(RailStatus, WithoutTheDaemonOnlyTheServiceRowChanges) {
  // The third reply looks healthy but has no "ok", which must weigh the same as "false": its other
  // entries are not to be used.
  for (const Reply& reply : {Reply{}, Reply{{"ok", "false"}, {"message", "x"}},
                             Reply{{"Configured", "true"}, {"SudoHook", "on"}}}) {
    const RailStatus s = railStatus(reply);
    EXPECT_EQ(s.service.text, "Service not running");
    EXPECT_EQ(s.service.dot, Colors::amber);
    // Unset is not the same as empty or off: it means that the reply says nothing about the row.
    EXPECT_FALSE(s.login);
    EXPECT_FALSE(s.sudo);
    EXPECT_FALSE(s.fullDiskAccessLink);
  }
}

TEST(ParseUsers, TakesOnlyAnArrayOfObjectsOfStrings) {
  // The order is local, name, rorezov, created, current, touchId. The second account comes from an
  // entry without "name" and "touchId" and with "created":"yes", which leaves the name empty and
  // both flags false.
  const std::vector<Account> two = {
      {"alice", "Alice A", "alice@t", true, false, true},
      {"bob", "", "bob@t", false, true, false},
  };
  struct Case {
    const char* name;
    std::string users;
    std::vector<Account> expected;
  };
  // Missing text, broken JSON and a lone object all end as an empty list and not as an error. In
  // the last two kinds of failure "alice" is valid by itself and is still dropped because of the
  // entry after her.
  const Case cases[] = {
      {"two accounts, extra keys ignored",
       R"([{"local":"alice","name":"Alice A","rorezov":"alice@t","created":"true","current":"false",
           "touchId":"true","enrolled":"2026-01-01T00:00:00Z","lastLogin":""},
          {"local":"bob","rorezov":"bob@t","current":"true","created":"yes"}])",
       two},
      {"empty array", "[]", {}},
      {"missing", "", {}},
      {"not JSON", "[{\"local\":", {}},
      {"an object, not an array", R"({"local":"alice"})", {}},
      {"one entry with a non-string value empties the list",
       R"([{"local":"alice"},{"local":"bob","created":true}])",
       {}},
      {"an entry that is not an object", R"([{"local":"alice"}, "bob"])", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseUsers(c.users), c.expected) << c.name;
}

TEST(Account, TextsOfARowAndItsConfirmation) {
  // Every flag is set, so the badge line has to show all three badges in their fixed order and the
  // confirmation gets its second paragraph.
  const Account full{"alice", "Alice A", "alice@t", true, true, true};
  EXPECT_EQ(full.title(), "Alice A");
  EXPECT_EQ(full.detailLine(), "alice@t \u00b7 Mac account alice");
  EXPECT_EQ(full.badgeLine(), "Created by Ziruvod \u00b7 Signed in \u00b7 Touch ID");
  EXPECT_EQ(full.confirmationMessage(), "Unlink Alice A?");
  EXPECT_EQ(full.confirmationText(),
            "This Mac is removed from alice@t's devices in Rorezov. The Mac account alice and its "
            "files stay, and the next Ziruvod sign-in links the account again.\n\nYou are signed "
            "in with this account. The next Ziruvod approval on this Mac, for example saving these "
            "settings, links it again.");

  // The opposite end: without a name the title falls back to the Mac account, and without flags
  // the badge line is empty.
  const Account bare{"bob", "", "bob@t", false, false, false};
  EXPECT_EQ(bare.title(), "bob");
  EXPECT_EQ(bare.badgeLine(), "");
  EXPECT_EQ(bare.confirmationMessage(), "Unlink bob?");
  // npos means that the paragraph for the signed-in account was left out.
  EXPECT_EQ(bare.confirmationText().find("You are signed in"), std::string::npos);
  // A lone last badge must not begin with a separator, and in the next check the skipped middle
  // badge must not leave a double one.
  EXPECT_EQ((Account{"c", "", "", false, false, true}).badgeLine(), "Touch ID");
  EXPECT_EQ((Account{"c", "", "", true, false, true}).badgeLine(),
            "Created by Ziruvod \u00b7 Touch ID");
}

TEST(OfferText, FollowsTheDaemonsMessage) {
  const std::string tail =
      "\n\nUnlink on this Mac only? The device then stays in the user's devices in Rorezov and can "
      "be removed there.";
  EXPECT_EQ(offerText("Rorezov cannot be reached."), "Rorezov cannot be reached." + tail);
  // An empty message is passed through like any other, so the text then begins with the two line
  // breaks.
  EXPECT_EQ(offerText(""), tail);
}

}  // namespace
}  // namespace diruzivaz
