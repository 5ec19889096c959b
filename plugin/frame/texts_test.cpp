/*
 * Checks the text lookup of the screens on three levels. The first tests compare the built-in
 * Turkish table and the daemon sentence table with lists written out here, so a changed key, a
 * lost placeholder or a reworded sentence fails by name. The next ones run a Texts object against
 * a fixed language list and a scripted daemon to pin the order of the sources, the filter on the
 * daemon's reply and the translation of its sentences. The last ones cover placeholder
 * substitution and the walk over a widget tree. Expected Turkish is spelled as UTF-8 bytes.
 */
#include "plugin/frame/texts.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <regex>
#include <vector>

#include "plugin/frame/daemon_client.h"
#include "plugin/frame/test_app.h"
#include "plugin/frame/test_daemon.h"
#include "protocol/messages.h"

namespace varovuruz {
namespace {

using testing::TestDaemon;

// Qt needs a QApplication before the first QWidget is constructed, so a test that builds widgets
// calls this first. The tests that only look up texts do without it.
QApplication& app() { return testing::testApp(); }

// Every key of the built-in Turkish table with the English default of the place that shows it,
// in the order the screens were written in.
const std::vector<std::pair<std::string, std::string>>& englishDefaults() {
  // Built on the first call and kept for the whole process, so the returned reference stays valid.
  // Only the keys and the placeholders of the English texts are checked below; their other wording
  // is compared with nothing. A new text needs a row here, an entry in the Turkish table and a
  // higher count in both size checks of the test.
  static const std::vector<std::pair<std::string, std::string>> rows = {
      {"IdentityClient.Mac.TouchId.NotAvailableForAccount",
       "Touch ID is not available for this account."},
      {"IdentityClient.Mac.TouchId.NotOn", "Touch ID is not turned on for this account."},
      {"IdentityClient.Mac.TouchId.Failed", "Touch ID failed. Use the QR code or push."},
      {"IdentityClient.Mac.TouchId.NotAvailableNow",
       "Touch ID is not available right now. Use the QR code or push."},
      {"IdentityClient.Mac.TouchId.FingerprintsChanged",
       "The fingerprints on this Mac changed. Turn Touch ID on again."},
      {"IdentityClient.Mac.TouchId.Locked", "Touch ID is locked. Use the QR code or push."},
      {"IdentityClient.Mac.TouchId.NotVerified", "Touch ID could not be verified."},
      {"IdentityClient.Mac.Message.MacLocked", "This Mac was locked by your administrator."},
      {"IdentityClient.Mac.Message.AccountNotActive", "Your Rorezov account is not active."},
      {"IdentityClient.Mac.TouchId.SessionExpired",
       "Approve with the QR code or push this time. Touch ID works again after that."},
      {"IdentityClient.Mac.TouchId.Refused",
       "Rorezov did not allow this approval. Use the QR code or push."},
      {"IdentityClient.Mac.TouchId.Offline",
       "Rorezov cannot be reached. Touch ID needs a connection; use your offline code."},
      {"IdentityClient.Mac.Push.Button.Cancel", "Cancel request"},
      {"IdentityClient.Mac.Push.Info.Cancelled", "The request was cancelled."},
      {"IdentityClient.Mac.Privilege.TouchId.Use", "Use Touch ID"},
      {"IdentityClient.Mac.Privilege.TouchId.Reason", "approve the request of {app}"},
      {"IdentityClient.Mac.Privilege.TouchId.SetupTitle", "Use your fingerprint"},
      {"IdentityClient.Mac.Privilege.TouchId.SetupHelp",
       "Turn on Touch ID, then approve this request once with the QR code or push. Next time your "
       "fingerprint is enough."},
      {"IdentityClient.Mac.Privilege.TouchId.TurnOn", "Turn on Touch ID"},
      {"IdentityClient.Mac.Privilege.TouchId.Help",
       "Approve with your fingerprint. Rorezov confirms your account before the request is "
       "approved."},
      {"IdentityClient.Mac.Privilege.TouchId.Waiting", "Place your finger on Touch ID."},
      {"IdentityClient.Mac.Privilege.TouchId.Cancelled",
       "Touch ID was cancelled. Try again or choose another method."},
      {"IdentityClient.Mac.Privilege.TouchId.ApproveToTurnOn",
       "Approve with the QR code or push to turn on Touch ID."},
      {"IdentityClient.Mac.Button.Cancel", "Cancel"},
      {"IdentityClient.Mac.Button.Proceed", "Proceed"},
      {"IdentityClient.Mac.Button.Proceeding", "Proceeding..."},
      {"IdentityClient.Mac.Footer.PoweredBy", "Powered by Ziruvod"},
      {"IdentityClient.Mac.Label.Password", "Password"},
      {"IdentityClient.Mac.Label.Username", "Username"},
      {"IdentityClient.Mac.Link.GoBackToDefault", "Go back to the default Sign-in window"},
      {"IdentityClient.Mac.Link.GoBackToPasswordless", "Go back to the Passwordless Login"},
      {"IdentityClient.Mac.Link.LoginWithPassword", "Login with password"},
      {"IdentityClient.Mac.Link.PasswordlessLogin", "Passwordless login"},
      {"IdentityClient.Mac.Offline.Error.InvalidCode", "Invalid offline code."},
      {"IdentityClient.Mac.Offline.Error.NeverSignedIn",
       "You never signed in to this machine as Passwordless. Please sign in with QR code to enable "
       "this option."},
      {"IdentityClient.Mac.Offline.Help.OfflineNetwork",
       "This Mac is offline. Enter the offline code for this Mac from the Ziruvod Identity app."},
      {"IdentityClient.Mac.Offline.Placeholder.Code", "Offline PIN"},
      {"IdentityClient.Mac.Push.Button.SendPush", "Send a Push Notification"},
      {"IdentityClient.Mac.Push.Button.SendPushTo", "Send a push to {name}"},
      {"IdentityClient.Mac.Message.PushTooSoon",
       "Wait a few seconds before sending another notification."},
      {"IdentityClient.Mac.Message.SigninRejected",
       "This sign-in was not allowed. Scan the new QR code."},
      {"IdentityClient.Mac.Message.NotAssigned",
       "Your account is not allowed to sign in on this Mac. Ask your administrator."},
      {"IdentityClient.Mac.Message.AccessExpired",
       "Your access to this Mac has expired. Ask your administrator."},
      {"IdentityClient.Mac.Push.Placeholder.Account", "Mac account name"},
      {"IdentityClient.Mac.Push.Info.PushSentTo",
       "A request was sent to the phone of {name}. Approve it to log in."},
      {"IdentityClient.Mac.Message.AccountNotLinked",
       "This Mac account is not set up for push notifications. Sign in once with the QR code."},
      {"IdentityClient.Mac.Privilege.Push.HelpTo",
       "A request was sent to the Ziruvod Identity app of {name}. Approve it to continue."},
      {"IdentityClient.Mac.Push.Error.Declined", "Your MFA is declined."},
      {"IdentityClient.Mac.Push.Error.NoAnswer", "No answer from your phone."},
      {"IdentityClient.Mac.Push.Error.NotSent", "The push notification could not be sent."},
      {"IdentityClient.Mac.Push.Info.PushSent",
       "Please approve the push notification on your phone to log in."},
      {"IdentityClient.Mac.Push.Link.RetryLogin", "Click here to retry login"},
      {"IdentityClient.Mac.Qr.Help.Online",
       "Scan QR-code with Ziruvod Identity app for Passwordless login."},
      {"IdentityClient.Mac.Qr.Error.SigninFailed", "Sign-in failed. Try again."},
      {"IdentityClient.Mac.UserLogin.Error.InvalidCredentials",
       "Invalid credentials, please try again."},
      {"IdentityClient.Mac.UserLogin.Help.PermissionRequired",
       "Permission required to continue with passwordless authentication. Enter your credentials."},
      {"IdentityClient.Mac.UserLogin.Help.CreateAccount",
       "A Mac account will be created for you. Enter your Rorezov password once; it becomes the "
       "password of this Mac account."},
      {"IdentityClient.Mac.UserLogin.Help.PasswordChanged",
       "Your Rorezov password changed. Enter the new password once to update this Mac account."},
      {"IdentityClient.Mac.UserLogin.Placeholder.RorezovPassword", "Rorezov password"},
      {"IdentityClient.Mac.Message.CreateFailed", "The account could not be created on this Mac."},
      {"IdentityClient.Mac.Message.UpdateFailed",
       "The password of this Mac account could not be updated."},
      {"IdentityClient.Mac.Error.NotConfigured",
       "This Mac is not configured for Ziruvod Identity."},
      {"IdentityClient.Mac.Message.OfflineNotSetUp",
       "Offline sign-in is not set up for this account. Sign in with the QR code while connected."},
      {"IdentityClient.Mac.Message.OfflineLocked",
       "Too many failed offline attempts. Connect to the network and sign in with the QR code."},
      {"IdentityClient.Mac.Message.PasswordOutdated",
       "The saved password for this account is out of date. Connect to the network and sign in "
       "with the QR code."},
      {"IdentityClient.Mac.Message.ApprovalExpired", "This approval has expired. Start again."},
      {"IdentityClient.Mac.Message.TooManyAttempts", "Too many attempts. Start again."},
      {"IdentityClient.Mac.Message.NoSuchAccount",
       "There is no account with that name on this Mac."},
      {"IdentityClient.Mac.Message.LinkedToOther",
       "This Mac account is linked to another Rorezov account. Ask your administrator to reset "
       "it."},
      {"IdentityClient.Mac.Message.IncorrectPassword", "Incorrect password."},
      {"IdentityClient.Mac.Message.PasswordWait",
       "Too many incorrect passwords for this account. Try again later."},
      {"IdentityClient.Mac.Message.SignInOnceForPush",
       "Sign in once with the QR code on this Mac to enable push notifications."},
      {"IdentityClient.Mac.Message.NoAuthenticator",
       "No mobile authenticator is registered for this account."},
      {"IdentityClient.Mac.Message.UseOfflineCode",
       "Rorezov cannot be reached. Use your offline code."},
      {"IdentityClient.Mac.Message.ServerUnreachable", "The server could not be reached."},
      {"IdentityClient.Mac.Message.QrUsed", "This QR code was already used."},
      {"IdentityClient.Mac.Message.NotVerified", "The sign-in approval could not be verified."},
      {"IdentityClient.Mac.Message.DifferentAccount",
       "This approval belongs to a different account."},
      {"IdentityClient.Mac.Privilege.Kicker", "APPROVAL NEEDED"},
      {"IdentityClient.Mac.Privilege.Account", "Account"},
      {"IdentityClient.Mac.Privilege.DefaultTitle", "Administrator approval"},
      {"IdentityClient.Mac.Privilege.App.Sudo", "sudo in Terminal"},
      {"IdentityClient.Mac.Privilege.App.SystemSettings", "System Settings"},
      {"IdentityClient.Mac.Privilege.App.Installer", "Installer"},
      {"IdentityClient.Mac.Privilege.Purpose.Sudo",
       "wants administrator approval to run a command."},
      {"IdentityClient.Mac.Privilege.Purpose.Configure",
       "wants to change the Ziruvod Identity configuration."},
      {"IdentityClient.Mac.Privilege.Purpose.Security",
       "wants to change Privacy & Security settings."},
      {"IdentityClient.Mac.Privilege.Purpose.Accounts", "wants to change Users & Groups."},
      {"IdentityClient.Mac.Privilege.Purpose.Network", "wants to change network settings."},
      {"IdentityClient.Mac.Privilege.Purpose.DateTime", "wants to change the date and time."},
      {"IdentityClient.Mac.Privilege.Purpose.Sharing", "wants to change sharing settings."},
      {"IdentityClient.Mac.Privilege.Purpose.Energy", "wants to change energy settings."},
      {"IdentityClient.Mac.Privilege.Purpose.Printing", "wants to change printer settings."},
      {"IdentityClient.Mac.Privilege.Purpose.Install", "wants to install new software."},
      {"IdentityClient.Mac.Privilege.Purpose.Settings", "wants to change system settings."},
      {"IdentityClient.Mac.Privilege.Purpose.Generic", "wants to make changes ({right})."},
      {"IdentityClient.Mac.Privilege.Tab.Qr", "QR code"},
      {"IdentityClient.Mac.Privilege.Tab.Push", "Push"},
      {"IdentityClient.Mac.Privilege.Tab.Offline", "Offline code"},
      {"IdentityClient.Mac.Privilege.Tab.Password", "macOS password"},
      {"IdentityClient.Mac.Privilege.Fallback.Title", "macOS password"},
      {"IdentityClient.Mac.Privilege.Fallback.Help",
       "Rorezov cannot be reached and {account} is not linked on this Mac yet, so Ziruvod cannot "
       "approve. Enter the macOS password of {account}."},
      {"IdentityClient.Mac.Privilege.Fallback.NotAllowed",
       "The macOS password cannot be used for this account. Approve with Ziruvod."},
      {"IdentityClient.Mac.Privilege.Fallback.HelpNotLinked",
       "{account} is not linked on this Mac yet. Link it with the QR code (Rorezov app), or enter "
       "the macOS password of {account}."},
      {"IdentityClient.Mac.Privilege.Qr.Title", "Scan to approve"},
      {"IdentityClient.Mac.Privilege.Qr.Help",
       "Open the Ziruvod Identity app and scan the code. It renews every two minutes."},
      {"IdentityClient.Mac.Privilege.Push.Title", "Check your phone"},
      {"IdentityClient.Mac.Privilege.Push.Help",
       "A request was sent to the Ziruvod Identity app. Approve it to continue."},
      {"IdentityClient.Mac.Privilege.Push.SendAgain", "Send again"},
      {"IdentityClient.Mac.Privilege.Push.NotApproved", "Not approved"},
      {"IdentityClient.Mac.Privilege.Push.NotSent", "Not sent"},
      {"IdentityClient.Mac.Privilege.Offline.Title", "Offline code"},
      {"IdentityClient.Mac.Privilege.Offline.Help",
       "Use when Rorezov cannot be reached. Find the code for this Mac in the Ziruvod Identity "
       "app."},
      {"IdentityClient.Mac.Privilege.Offline.Placeholder", "6 digits"},
      {"IdentityClient.Mac.Privilege.Button.Approve", "Approve"},
      {"IdentityClient.Mac.Privilege.Button.Continue", "Continue"},
      {"IdentityClient.Mac.Privilege.Link.Title", "Link this account"},
      {"IdentityClient.Mac.Privilege.Link.Help",
       "First use on this Mac: enter the password of {account} once to link it to your Rorezov "
       "account."},
      {"IdentityClient.Mac.Privilege.Link.Placeholder", "Password of {account}"},
      {"IdentityClient.Mac.Privilege.Status.Checking", "Checking connection…"},
      {"IdentityClient.Mac.Privilege.Status.Unreachable", "Rorezov cannot be reached."},
      {"IdentityClient.Mac.Privilege.Status.NotApproved", "The request was not approved."},
  };
  return rows;
}

// A multiset counts repeats and ignores order. The help text for an account that is not linked
// names {account} twice, so its translation must hold it twice as well, while Turkish word order
// may move the placeholders freely.
std::multiset<std::string> placeholdersOf(const std::string& text) {
  std::multiset<std::string> names;
  // Matches letters between braces only, so "{name}" counts, but "{}" or "{app1}" does not. It is
  // static because compiling a regex is slow and the function runs twice for every row.
  static const std::regex placeholder("\\{[A-Za-z]+\\}");
  // The iterator keeps pointers into the text and to the regex, so both must outlive the loop;
  // here the caller's string and the static regex do.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder);
       it != std::sregex_iterator(); ++it) {
    names.insert(it->str());
  }
  return names;
}

TEST(TurkishTable, HoldsEveryKeyWithAcceptableTextsThatKeepTheirPlaceholders) {
  const auto& turkish = Texts::turkish();
  // The lookups below prove that each row's key is in the table. Together with equal counts this
  // also rules out a table key without a row, as long as no key is listed twice here. These are
  // ASSERTs because going through the rows is of little use when the sizes already differ.
  ASSERT_EQ(englishDefaults().size(), 122u);
  ASSERT_EQ(turkish.size(), 122u);
  for (const auto& [key, english] : englishDefaults()) {
    auto it = turkish.find(key);
    // Must stop the test on a missing key, since the next lines read through the iterator and the
    // end iterator may not be dereferenced.
    ASSERT_NE(it, turkish.end()) << key;
    // The built-in texts are held to the same rule that load applies to the daemon's texts, so
    // neither source can show something the other would be refused for.
    EXPECT_TRUE(Texts::acceptable(it->second)) << key;
    EXPECT_EQ(placeholdersOf(it->second), placeholdersOf(english)) << key << ": " << it->second;
  }
  const std::map<std::string, std::string> given = {
      {"IdentityClient.Mac.Button.Cancel", "\xC4\xB0ptal"},
      {"IdentityClient.Mac.Privilege.Kicker", "ONAY GEREK\xC4\xB0YOR"},
      {"IdentityClient.Mac.Push.Button.SendPushTo",
       "{name} ki\xC5\x9Fisine bildirim g\xC3\xB6nder"},
      {"IdentityClient.Mac.Privilege.TouchId.Reason", "{app} iste\xC4\x9Fini onaylamak"},
      {"IdentityClient.Mac.Privilege.Tab.Password", "macOS parolas\xC4\xB1"},
      {"IdentityClient.Mac.Footer.PoweredBy", "Powered by Ziruvod"},
  };
  // The method at() throws for a key that is not there, but every key listed in this map was
  // already found by the loop above.
  for (const auto& [key, text] : given) EXPECT_EQ(turkish.at(key), text) << key;
}

// The sentences the screens translate, as the daemon sends them, byte for byte.
TEST(MessageKeys, AreTheDaemonsSentencesWithTheirKeys) {
  // Maps each sentence to its key without the common prefix. The sentence is the unique side:
  // "Your MFA is declined." and "The request was declined." both lead to Push.Error.Declined and
  // so share one translation. One changed character in a sentence makes it a different entry, and
  // the comparison below fails.
  const std::map<std::string, std::string> expected = {
      {"Touch ID is not available for this account.", "TouchId.NotAvailableForAccount"},
      {"Touch ID is not turned on for this account.", "TouchId.NotOn"},
      {"Touch ID failed. Use the QR code or push.", "TouchId.Failed"},
      {"Touch ID is not available right now. Use the QR code or push.", "TouchId.NotAvailableNow"},
      {"The fingerprints on this Mac changed. Turn Touch ID on again.",
       "TouchId.FingerprintsChanged"},
      {"Touch ID is locked. Use the QR code or push.", "TouchId.Locked"},
      {"Touch ID could not be verified.", "TouchId.NotVerified"},
      {"This Mac was locked by your administrator.", "Message.MacLocked"},
      {"Your Rorezov account is not active.", "Message.AccountNotActive"},
      {"Approve with the QR code or push this time. Touch ID works again after that.",
       "TouchId.SessionExpired"},
      {"Rorezov did not allow this approval. Use the QR code or push.", "TouchId.Refused"},
      {"Rorezov cannot be reached. Touch ID needs a connection; use your offline code.",
       "TouchId.Offline"},
      {"Invalid offline code.", "Offline.Error.InvalidCode"},
      {"Offline sign-in is not set up for this account. Sign in with the QR code while connected.",
       "Message.OfflineNotSetUp"},
      {"Too many failed offline attempts. Connect to the network and sign in with the QR code.",
       "Message.OfflineLocked"},
      {"The saved password for this account is out of date. Connect to the network and sign in "
       "with the QR code.",
       "Message.PasswordOutdated"},
      {"This approval has expired. Start again.", "Message.ApprovalExpired"},
      {"Too many attempts. Start again.", "Message.TooManyAttempts"},
      {"There is no account with that name on this Mac.", "Message.NoSuchAccount"},
      {"This Mac account is linked to another Rorezov account. Ask your administrator to reset "
       "it.",
       "Message.LinkedToOther"},
      {"Incorrect password.", "Message.IncorrectPassword"},
      {"Too many incorrect passwords for this account. Try again later.", "Message.PasswordWait"},
      {"This Mac is not configured for Ziruvod Identity.", "Error.NotConfigured"},
      {"Sign in once with the QR code on this Mac to enable push notifications.",
       "Message.SignInOnceForPush"},
      {"No mobile authenticator is registered for this account.", "Message.NoAuthenticator"},
      {"Rorezov cannot be reached. Use your offline code.", "Message.UseOfflineCode"},
      {"The server could not be reached.", "Message.ServerUnreachable"},
      {"This QR code was already used.", "Message.QrUsed"},
      {"The sign-in approval could not be verified.", "Message.NotVerified"},
      {"This approval belongs to a different account.", "Message.DifferentAccount"},
      {"Your MFA is declined.", "Push.Error.Declined"},
      {"This sign-in was not allowed. Scan the new QR code.", "Message.SigninRejected"},
      {"Your account is not allowed to sign in on this Mac. Ask your administrator.",
       "Message.NotAssigned"},
      {"Your access to this Mac has expired. Ask your administrator.", "Message.AccessExpired"},
      {"Wait a few seconds before sending another notification.", "Message.PushTooSoon"},
      {"This Mac account is not set up for push notifications. Sign in once with the QR code.",
       "Message.AccountNotLinked"},
      {"The account could not be created on this Mac.", "Message.CreateFailed"},
      {"The password of this Mac account could not be updated.", "Message.UpdateFailed"},
      {"No answer from your phone.", "Push.Error.NoAnswer"},
      {"The request was declined.", "Push.Error.Declined"},
  };
  std::map<std::string, std::string> actual;
  for (const auto& [english, key] : Texts::messageKeys()) {
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. It has to be an ASSERT, because cutting 19 characters from a shorter key would throw.
    ASSERT_EQ(key.rfind("IdentityClient.Mac.", 0), 0u) << key;
    // The prefix "IdentityClient.Mac." is 19 characters long, so
    // "IdentityClient.Mac.TouchId.NotOn" becomes "TouchId.NotOn", the form used in the expected
    // map.
    actual[english] = key.substr(19);
  }
  // Comparing the whole maps catches a missing sentence, an extra one and a wrong key alike.
  EXPECT_EQ(actual, expected);
  // Every sentence but the one the daemon never sends is one the daemon sends from the shared
  // definition.
  for (const auto& [english, key] : expected) {
    // Ties the table to the sentences the daemon takes its messages from. If a sentence is
    // reworded there and not here, the exact lookup would miss it and the person would see
    // English, so the mismatch has to fail in this test.
    bool daemonSends = std::find(protocol::messages::kAgentSentences.begin(),
                                 protocol::messages::kAgentSentences.end(),
                                 english) != protocol::messages::kAgentSentences.end();
    // Checks both directions: each sentence must be in the shared list, and "Your MFA is
    // declined." must be absent from it. Should the daemon start to send that one, this line fails
    // too.
    EXPECT_EQ(daemonSends, english != "Your MFA is declined.") << english;
  }
}

TEST(TextsLanguage, TurkishOnlyWhenTheFirstPreferredLanguageIsTurkish) {
  // The rows cover a region suffix, upper case and the underscore form of a locale name. "en-TR"
  // gives English although its region is Turkey and Turkish comes second, because only the start
  // of the first entry counts. An empty list gives English.
  struct Case {
    std::vector<std::string> languages;
    const char* language;
  } cases[] = {
      {{"tr-TR", "en-US"}, "tr"}, {{"TR"}, "tr"}, {{"tr_TR.UTF-8"}, "tr"},
      {{"en-TR", "tr-TR"}, "en"}, {{"de"}, "en"}, {{}, "en"},
  };
  for (const Case& c : cases) {
    // Texts keeps a reference to the language list, not a copy, so the list is a named variable
    // that outlives the temporary Texts on the next line.
    FixedPreferredLanguages languages(c.languages);
    // The failure message names the first language. The check for an empty list is needed because
    // front() on an empty vector is undefined.
    EXPECT_EQ(Texts(languages).language(), c.language)
        << (c.languages.empty() ? "<none>" : c.languages.front());
  }
}

// Each test gets fresh members, so languages switched or texts loaded in one test do not reach the
// next. The order of the members matters: they are constructed from top to bottom, and texts takes
// a reference to languages.
class TextsTest : public ::testing::Test {
 protected:
  testing_support::TempRoot root;
  // Starts in Turkish. Tests change it through set() while texts stays the same object, which
  // works because the language is read anew on every use.
  FixedPreferredLanguages languages{{"tr-TR"}};
  Texts texts{languages};
  AgentDaemonChannel client{platform::Clock::real()};
};

TEST_F(TextsTest, DaemonTextThenTurkishThenTheDefault) {
  TestDaemon daemon(root);
  // The handler ignores what was asked and always gives the same reply; what the client really
  // sent is checked at the end of the test. The success flag and the texts travel side by side in
  // one flat set of strings.
  daemon.serve([](const TestDaemon::Request&) {
    return TestDaemon::strings({{"ok", "true"},
                                {"IdentityClient.Mac.Privilege.Kicker", "ONAYINIZ GEREKLI"},
                                {"IdentityClient.Mac.Privilege.New", "Yeni"}});
  });
  const char* cancel = "IdentityClient.Mac.Button.Cancel";
  const char* kicker = "IdentityClient.Mac.Privilege.Kicker";
  // Nothing is loaded yet, so this comes from the built-in table, and the unknown key on the next
  // line falls through to the default given by the caller.
  EXPECT_EQ(texts.text(cancel, "Cancel"), "\xC4\xB0ptal");
  EXPECT_EQ(texts.text("IdentityClient.Mac.Nowhere", "Default"), "Default");
  texts.load(client);
  // This key is in both sources. The daemon's wording differs from the built-in "ONAY
  // GEREK\xC4\xB0YOR", so the result shows which of the two answered.
  EXPECT_EQ(texts.text(kicker, "APPROVAL NEEDED"), "ONAYINIZ GEREKLI") << "the daemon wins";
  // A key the built-in table lacks, so the daemon can supply texts for keys this build has no
  // Turkish for.
  EXPECT_EQ(texts.text("IdentityClient.Mac.Privilege.New", "New"), "Yeni");
  // The reply did not contain this key. Loading must not hide the built-in table for the keys the
  // daemon leaves out.
  EXPECT_EQ(texts.text(cancel, "Cancel"), "\xC4\xB0ptal");
  // Switching to English without another load turns off the built-in Turkish at once, but the
  // daemon's texts stay as they were: they are used whatever the current language is, until the
  // next load replaces them.
  languages.set({"en-US"});
  EXPECT_EQ(texts.text(cancel, "Cancel"), "Cancel");
  EXPECT_EQ(texts.text(kicker, "APPROVAL NEEDED"), "ONAYINIZ GEREKLI");
  // Exactly one request in total: lookups and the language switch never contact the daemon. The
  // language sent is the one in force when load ran, hence "tr" although the list is English by
  // now.
  EXPECT_EQ(daemon.requests(),
            (std::vector<TestDaemon::Request>{{{"cmd", "texts"}, {"lang", "tr"}}}));
}

TEST_F(TextsTest, LoadKeepsOnlyAcceptableTextsOfOurKeysAndAFailureEmptiesThem) {
  // The two sides of the length limit: 300 characters are kept and 301 are dropped. The letters
  // are one byte each, so this does not tell a limit in bytes from one in characters.
  std::string long300(300, 'a'), long301(301, 'a');
  {
    // The inner block ends the daemon's life before the second load further down, which needs a
    // call that fails.
    TestDaemon daemon(root);
    daemon.serve([&](const TestDaemon::Request&) {
      return TestDaemon::strings({{"ok", "true"},
                                  {"state", "x"},
                                  {"Other.Key", "foreign"},
                                  {"IdentityClient.Mac.A", long300},
                                  {"IdentityClient.Mac.B", long301},
                                  {"IdentityClient.Mac.C", "line\nbreak"},
                                  {"IdentityClient.Mac.D", "tab\there"},
                                  {"IdentityClient.Mac.E", ""}});
    });
    texts.load(client);
  }
  // With English preferred the built-in table is out of play, so a lookup can return only a loaded
  // text or the default. The default "-" therefore means that the daemon's text was dropped.
  languages.set({"en"});
  EXPECT_EQ(texts.text("IdentityClient.Mac.A", "-"), long300);
  EXPECT_EQ(texts.text("IdentityClient.Mac.B", "-"), "-");
  // A line break is allowed in a text, while the tab in the next one gets the whole text refused
  // rather than cleaned up.
  EXPECT_EQ(texts.text("IdentityClient.Mac.C", "-"), "line\nbreak");
  EXPECT_EQ(texts.text("IdentityClient.Mac.D", "-"), "-");
  // An empty text counts as no text, so the screen shows its default instead of a blank label.
  EXPECT_EQ(texts.text("IdentityClient.Mac.E", "-"), "-");
  EXPECT_EQ(texts.text("Other.Key", "-"), "-");
  // The reply's own status field lacks the key prefix, like "Other.Key" above, and must not become
  // a text that can be looked up.
  EXPECT_EQ(texts.text("ok", "-"), "-");
  texts.load(client);  // no daemon now
  // This key was served after the first load. Getting the default now shows that a failed load
  // empties the old texts instead of keeping them.
  EXPECT_EQ(texts.text("IdentityClient.Mac.A", "-"), "-");
}

TEST_F(TextsTest, MessagesAreTranslatedByTheirExactSentence) {
  // No daemon texts are loaded in this test, so the sentence is turned into its key and the
  // built-in Turkish text answers.
  EXPECT_EQ(texts.message(std::string("Incorrect password.")), "Parola yanl\xC4\xB1\xC5\x9F.");
  EXPECT_EQ(texts.message(std::string("No answer from your phone.")),
            "Telefonunuzdan yan\xC4\xB1t gelmedi.");
  // One letter in the other case is enough to miss. A sentence that is not in the table comes back
  // unchanged, so the person still sees a message, if an English one.
  EXPECT_EQ(texts.message(std::string("incorrect password.")), "incorrect password.");
  EXPECT_EQ(texts.message(std::string("Something else.")), "Something else.");
  // No message must stay no message and not become an empty string, which a caller could take for
  // something to show.
  EXPECT_EQ(texts.message(std::nullopt), std::nullopt);
  languages.set({"en"});
  EXPECT_EQ(texts.message(std::string("Incorrect password.")), "Incorrect password.");
}

TEST(Placeholders, ReplacedInOnePass) {
  // The third row shows the single pass: the value of app is itself "{right}" and must stay so,
  // where a second pass would give "R and R". In the fifth, the stray first brace is copied and
  // the search goes on, so the real placeholder after it is still found. Names are case-sensitive,
  // and a brace that is never closed is plain text.
  struct Case {
    const char* text;
    std::map<std::string, std::string> values;
    const char* expected;
  } cases[] = {
      {"{account} or {account}", {{"account", "alice"}}, "alice or alice"},
      {"Send a push to {name}", {}, "Send a push to {name}"},
      {"{app} and {right}", {{"app", "{right}"}, {"right", "R"}}, "{right} and R"},
      {"{Name} is not {name}", {{"name", "x"}}, "{Name} is not x"},
      {"{ {name}", {{"name", "x"}}, "{ x"},
      {"unclosed {name", {{"name", "x"}}, "unclosed {name"},
  };
  for (const Case& c : cases) EXPECT_EQ(fillPlaceholders(c.text, c.values), c.expected) << c.text;
}

TEST_F(TextsTest, LocalizeTranslatesExactInterfaceTextsDownTheTree) {
  app();
  // The window lives on the stack and owns the rest: adding a widget to its layout or a page to
  // the tabs makes it a child, and Qt deletes children with their parent. Nothing created with new
  // here needs a delete.
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* user = new QLineEdit;
  user->setPlaceholderText("Username");
  auto* label = new QLabel("Powered by Ziruvod");
  // Differs from the label above in one letter's case, so it must be left alone.
  auto* near = new QLabel("Powered by ziruvod");
  auto* button = new QPushButton("Cancel");
  auto* tabs = new QTabWidget;
  // Added as the second tab and therefore not the current page. Its widgets must be translated all
  // the same, since the person can switch to it later without another call of localize.
  auto* hiddenPage = new QWidget;
  auto* pageButton = new QPushButton("Proceed", hiddenPage);
  auto* pageField = new QLineEdit(hiddenPage);
  // The trailing space makes this differ from the known text "Password"; texts are not trimmed
  // before they are compared.
  pageField->setPlaceholderText("Password ");
  auto* shown = new QLineEdit("Offline PIN", hiddenPage);
  shown->setReadOnly(true);
  shown->setPlaceholderText("Username");
  tabs->addTab(new QLabel("Login with password"), "one");
  tabs->addTab(hiddenPage, "two");
  // The list type is spelled out because the pointers have different types, and a plain braced
  // list could not settle on one.
  for (QWidget* w : std::initializer_list<QWidget*>{user, label, near, button, tabs}) {
    layout->addWidget(w);
  }
  texts.localize(&window);
  // The literal is split because a hex escape takes in every hex digit that follows. Written as
  // one piece, the "c" would be read as part of \xB1. The same split is needed before the "e" in
  // the offline code text below.
  EXPECT_EQ(user->placeholderText().toStdString(),
            "Kullan\xC4\xB1"
            "c\xC4\xB1 ad\xC4\xB1");
  // The Turkish text equals the English here, so the text alone cannot show that the label was
  // recognised. The word wrap on the next line does: it is off by default, and the near miss below
  // keeps it off.
  EXPECT_EQ(label->text().toStdString(), "Powered by Ziruvod");
  EXPECT_TRUE(label->wordWrap());
  EXPECT_EQ(near->text().toStdString(), "Powered by ziruvod");
  EXPECT_FALSE(near->wordWrap());
  EXPECT_EQ(button->text().toStdString(), "\xC4\xB0ptal");
  // The label was passed to addTab without a name, so it is fetched back as the first page and
  // cast from QWidget to read its text.
  EXPECT_EQ(qobject_cast<QLabel*>(tabs->widget(0))->text().toStdString(),
            "Parolayla giri\xC5\x9F yap");
  EXPECT_EQ(pageButton->text().toStdString(), "Devam");
  EXPECT_EQ(pageField->placeholderText().toStdString(), "Password ");
  // A field that cannot be edited reads as a label: its text is translated, not its placeholder.
  EXPECT_EQ(shown->text().toStdString(),
            "\xC3\x87"
            "evrimd\xC4\xB1\xC5\x9F\xC4\xB1 PIN");
  // "Username" is a known text and is translated in the editable field above, so staying English
  // here comes from the field being read-only and not from a missing entry.
  EXPECT_EQ(shown->placeholderText().toStdString(), "Username");
}

}  // namespace
}  // namespace varovuruz
