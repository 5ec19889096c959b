/*
 * Drives the sign-in window against prepared daemon answers to test the offline code and the
 * remote unlock. A test sets the answers, starts the window, acts on it or lets seconds pass, and
 * then checks the requests sent, the engine's results and the pane shown. The first status decides
 * the start: online false opens the offline tab, locked true begins the unlock poll. The table
 * tests call SetUp and TearDown around each case, so that one case's window and requests do not
 * reach the next.
 */
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "plugin/screens/signin_test_support.h"

namespace varovuruz::signin_test {
namespace {

// A window started with this status opens on the offline tab, with the name field already holding
// alice from pushLocalUser.
const Reply kOfflineStatus = {{"configured", "true"},
                              {"online", "false"},
                              {"pushLocalUser", "alice"},
                              {"offlineReady", "true"}};

// submitCode returns only after settle, when the answer has been handled. Tests that need a
// request still on its way click submit() themselves.
struct OfflineTest : RoadTest {
  QPushButton* submit() { return window->window()->findChild<QPushButton*>("offlineSubmitBtn"); }
  void submitCode(const QString& user, const QString& code) {
    get<QLineEdit>("Offline_txtUsername")->setText(user);
    get<QLineEdit>("Offline_txtCode")->setText(code);
    submit()->click();
    settle();
  }
};

// signedInAs picks the half of the checks that runs: the password is compared only after a
// sign-in, the info text only after a refusal.
struct OfflineCase {
  const char* name;
  std::optional<Reply> reply;  // none: the daemon cannot be reached
  std::string signedInAs;      // empty: refused
  std::string password;
  std::string info;
};

TEST_F(OfflineTest, TheDaemonJudgesTheCode) {
  // Only the exact text true in ok accepts, so yes is refused like false. The name signed in comes
  // from the reply: typing alice can sign in bora.
  const OfflineCase cases[] = {
      {"accepted", Reply{{"ok", "true"}, {"user", "alice"}, {"password", "pw"}}, "alice", "pw", ""},
      {"accepted for another account than typed",
       Reply{{"ok", "true"}, {"user", "bora"}, {"password", "pw"}}, "bora", "pw", ""},
      {"accepted without a password", Reply{{"ok", "true"}, {"user", "alice"}}, "alice", "", ""},
      {"wrong code", Reply{{"ok", "false"}, {"message", "Invalid offline code."}}, "", "",
       "Invalid offline code."},
      {"too many",
       Reply{{"ok", "false"},
             {"message",
              "Too many failed offline attempts. Connect to the network and sign in "
              "with the QR code."}},
       "", "",
       "Too many failed offline attempts. Connect to the network and sign in with the QR code."},
      {"refused without a message", Reply{{"ok", "false"}}, "", "", "Invalid offline code."},
      {"an answer that is not ok", Reply{{"ok", "yes"}, {"user", "alice"}, {"password", "pw"}}, "",
       "", "Invalid offline code."},
      {"daemon lost", std::nullopt, "", "", "Invalid offline code."},
  };
  for (const OfflineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The test framework also calls SetUp before the body and TearDown after it. With these eight
    // cases each runs nine times, so both must bear being repeated.
    SetUp();
    goodPassword = c.password;
    daemon->answer("status", kOfflineStatus);
    start();
    ASSERT_EQ(paneShown(), "tabOffline");
    EXPECT_EQ(get<QLineEdit>("Offline_txtUsername")->text(), "alice");
    // Without a prepared answer the request is still recorded, but no reply comes back, and the
    // pane has to fall back on its default text.
    if (c.reply) daemon->answer("offline", *c.reply);
    // Drops the requests recorded during the start, not the prepared answers: the one set just
    // above is still given.
    daemon->clear();
    submitCode("alice", "123456");
    auto sent = daemon->of("offline");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].args, (Reply{{"user", "alice"}, {"code", "123456"}, {"mode", "login"}}));
    if (!c.signedInAs.empty()) {
      EXPECT_EQ(engine->results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
      // The closing zero byte is part of the value, so alice is compared as six bytes.
      EXPECT_EQ(engine->context("username")->bytes, c.signedInAs + '\0');
      EXPECT_EQ(engine->context("password")->bytes, c.password + '\0');
      EXPECT_EQ(origins, std::vector{platform::directory::PasswordOrigin::handedBack});
    } else {
      EXPECT_TRUE(engine->results.empty());
      EXPECT_EQ(paneShown(), "tabOffline");
      // A refusal empties the code but keeps the name, so only the code has to be typed again.
      EXPECT_TRUE(get<QLineEdit>("Offline_txtCode")->text().isEmpty());
      EXPECT_EQ(get<QLineEdit>("Offline_txtUsername")->text(), "alice");
      EXPECT_TRUE(shown("infoMsg"));
      EXPECT_EQ(info(), c.info);
      if (std::string(c.name) == "wrong code") save(window->window(), "signin-offline-wrong-code");
      // The message goes away by itself; six seconds are enough for that.
      main.advance(6s);
      EXPECT_FALSE(shown("infoMsg"));
    }
    TearDown();
  }
}

TEST_F(OfflineTest, NameAndCodeGoAsTyped) {
  daemon->answer("status", kOfflineStatus);
  daemon->answer("offline", {{"ok", "false"}, {"message", "Invalid offline code."}});
  start();
  // Spaces, letters, nothing at all, full-width digits and twelve digits: none of it is trimmed,
  // converted or held back before sending. The name keeps its spaces and capital letter too.
  for (const char* code : {" 123 456 ", "12a4b6", "", "１２３４５６", "123456789012"}) {
    SCOPED_TRACE(code);
    daemon->clear();
    submitCode(QString::fromUtf8(" Alice "), QString::fromUtf8(code));
    auto sent = daemon->of("offline");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].args, (Reply{{"user", " Alice "}, {"code", code}, {"mode", "login"}}));
    EXPECT_EQ(info(), "Invalid offline code.");
  }
  daemon->clear();
  // Even with both fields empty a request goes out, since the pane makes no check of its own.
  submitCode("", "");
  EXPECT_EQ(daemon->of("offline").at(0).args,
            (Reply{{"user", ""}, {"code", ""}, {"mode", "login"}}));
  EXPECT_TRUE(engine->results.empty());
}

TEST_F(OfflineTest, TheCodeFieldUsesAFixedWidthFont) {
  daemon->answer("status", kOfflineStatus);
  start();
  // QFontInfo describes the font really in use, where QFont would only repeat what was asked for.
  EXPECT_TRUE(QFontInfo(get<QLineEdit>("Offline_txtCode")->font()).fixedPitch());
  EXPECT_EQ(get<QLineEdit>("Offline_txtCode")->echoMode(), QLineEdit::Password);
  get<QLineEdit>("Offline_txtCode")->setText("123456");
  save(window->window(), "signin-offline-code");
}

TEST_F(OfflineTest, ASecondAnswerAfterTheSignInIsDropped) {
  daemon->answer("status", kOfflineStatus);
  start();
  auto held = holdAnswer("offline", {{"ok", "true"}, {"user", "alice"}, {"password", "pw"}});
  submit()->click();
  // Waits until the first request is inside the daemon call, so the second click is certain to
  // meet one still in flight.
  ASSERT_TRUE(held->waitInside());
  // A second submit while the first is on its way sends nothing; had it gone, the daemon would
  // refuse its reused code.
  daemon->answer("offline", {{"ok", "false"}, {"message", "Invalid offline code."}});
  submit()->click();
  held->release();
  settle();
  EXPECT_EQ(engine->results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
  EXPECT_EQ(paneShown(), "");
  EXPECT_FALSE(shown("infoMsg") && info() == "Invalid offline code.");
}

// Each "offline" request counts against the daemon's few attempts: a second click while one is on
// its way sends nothing; once it is answered the next code goes.
TEST_F(OfflineTest, OneCodeOneRequest) {
  daemon->answer("status", kOfflineStatus);
  start();
  auto held = holdAnswer("offline", {{"ok", "false"}, {"message", "Invalid offline code."}});
  get<QLineEdit>("Offline_txtCode")->setText("123456");
  submit()->click();
  ASSERT_TRUE(held->waitInside());
  submit()->click();
  get<QLineEdit>("Offline_txtCode")->setText("123457");
  submit()->click();
  held->release();
  settle();
  EXPECT_EQ(daemon->count("offline"), 1);
  // The code was copied at the first click, so changing the field to 123457 while the request was
  // out did not alter it.
  EXPECT_EQ(daemon->last("offline")->args.at("code"), "123456");
  EXPECT_EQ(info(), "Invalid offline code.");
  daemon->answer("offline", {{"ok", "false"}, {"message", "Invalid offline code."}});
  submitCode("alice", "654321");
  // The log was not cleared in between, so 2 means one request before the refusal and one after
  // it.
  EXPECT_EQ(daemon->count("offline"), 2);
  EXPECT_EQ(daemon->last("offline")->args.at("code"), "654321");
}

// Starts online with a lock pending. The QR poll runs beside the unlock poll and stays pending, so
// by default only the unlock answer can sign anyone in.
struct UnlockTest : RoadTest {
  void startLocked(Reply unlock) {
    daemon->answer("status", {{"configured", "true"},
                              {"online", "true"},
                              {"locked", "true"},
                              {"pushUser", "a@r"},
                              {"pushLocalUser", "alice"}});
    daemon->answer("qrStart", kQrStart);
    daemon->answer("qrPoll", {{"state", "pending"}});
    daemon->answer("unlockPoll", unlock);
    start();
  }
};

TEST_F(UnlockTest, PendingKeepsAskingEverySecondAndApprovedSignsIn) {
  startLocked({{"state", "pending"}});
  EXPECT_TRUE(window->lockedPending());
  save(window->window(), "signin-locked");
  daemon->clear();
  tick(4);
  // One request for each tick, and none carries arguments.
  EXPECT_EQ(count("unlockPoll"), 4u);
  for (const auto& r : daemon->of("unlockPoll")) EXPECT_TRUE(r.args.empty());
  daemon->answer("unlockPoll", {{"state", "approved"}, {"user", "alice"}, {"password", "pw"}});
  tick();
  EXPECT_EQ(engine->results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
  // The length is passed because a string made from the literal alone would end at the zero byte:
  // five letters and the zero make 6.
  EXPECT_EQ(engine->context("username")->bytes, std::string("alice\0", 6));
  EXPECT_EQ(engine->context("password")->bytes, std::string("pw\0", 3));
  EXPECT_EQ(origins, std::vector{platform::directory::PasswordOrigin::handedBack});
  EXPECT_FALSE(window->lockedPending());
  daemon->clear();
  tick(3);
  // After the sign-in the whole log stays empty, so the QR poll has stopped as well as the unlock
  // poll.
  EXPECT_TRUE(daemon->log().empty());
}

// keepsPolling stands for two checks: the number of polls in three ticks and whether the window
// still waits for the lock.
struct UnlockCase {
  const char* name;
  std::optional<Reply> reply;
  bool keepsPolling;
};

TEST_F(UnlockTest, AnswersThatDoNotUnlock) {
  // Only none ends the waiting, after 1 poll. An unknown state, a missing one or a lost daemon
  // counts as still locked, which gives 3 polls in three ticks.
  const UnlockCase cases[] = {
      {"none", Reply{{"state", "none"}}, false},
      {"pending", Reply{{"state", "pending"}}, true},
      {"unknown state", Reply{{"state", "ajar"}}, true},
      {"no state", Reply{{"ok", "true"}}, true},
      {"daemon lost", std::nullopt, true},
  };
  for (const UnlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    startLocked(c.reply.value_or(Reply{}));
    // startLocked always prepares an answer, so the unreachable case takes it away again before
    // the first tick.
    if (!c.reply) daemon->forget("unlockPoll");
    daemon->clear();
    tick(3);
    EXPECT_EQ(count("unlockPoll"), c.keepsPolling ? 3u : 1u);
    EXPECT_EQ(window->lockedPending(), c.keepsPolling);
    EXPECT_TRUE(engine->results.empty());
    EXPECT_EQ(paneShown(), "tabOnline");
    TearDown();
  }
}

TEST_F(UnlockTest, NoUnlockPollWithoutALockOrLaterStatusesSayingLocked) {
  daemon->answer("status", kOnlineStatus);
  daemon->answer("qrStart", kQrStart);
  daemon->answer("qrPoll", {{"state", "pending"}});
  start();
  // Only the first status counts: a lock reported later is not waited for in this window.
  daemon->answer("status", {{"configured", "true"}, {"online", "true"}, {"locked", "true"}});
  tick(12);
  EXPECT_EQ(count("unlockPoll"), 0u);
}

TEST_F(UnlockTest, PanesThatPauseTheUnlockPollAndTheWaysBack) {
  for (const char* pane : {"push", "password form", "enrolment"}) {
    SCOPED_TRACE(pane);
    SetUp();
    startLocked({{"state", "pending"}});
    daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-1"}});
    daemon->answer("pushPoll", {{"state", "pending"}});
    const std::string which = pane;
    if (which == "push")
      window->sendPushNotification_click();
    else if (which == "password form")
      window->showPasswordForm();
    else
      window->showUserLoginScreen("alice", "g-1", true, "link");
    // Settled before the log is cleared, so that requests caused by opening the pane are not
    // counted below.
    settle();
    daemon->clear();
    tick(4);
    EXPECT_EQ(count("unlockPoll"), 0u);
    if (which == "enrolment")
      window->userlogin_CanelClick();
    else
      window->passwordless_click();
    settle();
    daemon->clear();
    tick();
    // The lock was still pending when the pane paused the poll, so the first tick after the way
    // back asks again.
    EXPECT_EQ(count("unlockPoll"), 1u);
    TearDown();
  }
}

TEST_F(UnlockTest, AnUnlockBehindAQrApprovalSignsInOnce) {
  // Both roads approve in the same tick, for different accounts, so the name in the context shows
  // which answer won.
  startLocked({{"state", "approved"}, {"user", "alice"}, {"password", "pw"}});
  daemon->answer("qrPoll", {{"state", "approved"}, {"user", "bora"}, {"password", "pw"}});
  tick();
  // Both answers came back in the same second: the first sign-in holds.
  EXPECT_EQ(engine->results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
  EXPECT_EQ(engine->context("username")->bytes, std::string("bora\0", 5));
}

}  // namespace
}  // namespace varovuruz::signin_test
