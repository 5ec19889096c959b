/*
 * Plays a scripted daemon against the sign-in window, from the QR poll that opens the enrolment
 * pane to the sign-in, refusal or cancel that follows. A test usually opens the pane with
 * startEnrolling, scripts the "enroll" answer, types a password and clicks Proceed, then lets
 * settle() bring the answer in before it checks anything. The checks compare the request logged at
 * the daemon, the result given to the engine and what the pane shows. Where the order of events
 * matters, the answer is held back while something else happens. The last test opens the pane
 * directly and looks only at the layout of the help text.
 */
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <climits>

#include "plugin/frame/texts.h"
#include "plugin/screens/signin_test_support.h"

namespace varovuruz::signin_test {
namespace {

// Also expected when the kind is missing or unknown: the pane then falls back to linking.
const char kLinkHelp[] =
    "Permission required to continue with passwordless authentication. Enter your credentials.";
// The fit test measures this text too, so it must equal what the pane shows for "create", or the
// expected heights are wrong.
const char kCreateHelp[] =
    "A Mac account will be created for you. Enter your Rorezov password once; it becomes the "
    "password of this Mac account.";
const char kSyncHelp[] =
    "Your Rorezov password changed. Enter the new password once to update this Mac account.";

// The helpers look their widget up on each call, so no pointer is carried from one round of a
// looping test into the next.
struct EnrolmentTest : RoadTest {
  // Online; the first QR poll answers `enroll`.
  void startEnrolling(Reply enroll) {
    // Scripted before start(), because the window may ask as soon as it runs.
    daemon->answer("status", {{"configured", "true"}, {"online", "true"}, {"locked", "true"}});
    daemon->answer("qrStart", kQrStart);
    // "pending" keeps the remote unlock out of the way: "approved" would sign in and "none" would
    // end the waiting for a release.
    daemon->answer("unlockPoll", {{"state", "pending"}});
    // The reply came by value, so adding the state leaves the caller's case table as it was.
    enroll["state"] = "enroll";
    daemon->answer("qrPoll", enroll);
    start();
    tick();
  }
  QLabel* help() { return window->enrollHelpLabel(); }
  QLineEdit* user() { return get<QLineEdit>("UserLogin_txtUsername"); }
  QLineEdit* secret() { return get<QLineEdit>("UserLogin_txtPassword"); }
  QPushButton* proceed() { return get<QPushButton>("UserLogin_proceedBtn"); }
};

// One grant and the pane it must produce. The name is read-only only when "fixed" is "true"; a
// missing "fixed" counts as not fixed. Focus goes to the password if a name is prefilled, else to
// the name.
struct KindCase {
  const char* name;
  Reply enroll;
  const char* help;
  const char* placeholder;
  bool readOnly;
  const char* focus;
};

TEST_F(EnrolmentTest, ThePaneFollowsTheGrant) {
  const KindCase cases[] = {
      {"link, fixed",
       {{"kind", "link"}, {"grant", "g"}, {"user", "alice"}, {"fixed", "true"}},
       kLinkHelp,
       "Password",
       true,
       "UserLogin_txtPassword"},
      {"create",
       {{"kind", "create"}, {"grant", "g"}, {"user", "alice.aydin"}, {"fixed", "false"}},
       kCreateHelp,
       "Rorezov password",
       false,
       "UserLogin_txtPassword"},
      {"sync",
       {{"kind", "sync"}, {"grant", "g"}, {"user", "alice"}, {"fixed", "true"}},
       kSyncHelp,
       "Rorezov password",
       true,
       "UserLogin_txtPassword"},
      {"kind missing",
       {{"grant", "g"}, {"user", "alice"}},
       kLinkHelp,
       "Password",
       false,
       "UserLogin_txtPassword"},
      {"unknown kind, nothing prefilled",
       {{"kind", "merge"}, {"grant", "g"}},
       kLinkHelp,
       "Password",
       false,
       "UserLogin_txtUsername"},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once before the body and runs TearDown once more after
    // it, so the fixture has to bear both being repeated.
    SetUp();
    startEnrolling(c.enroll);
    // Qt reports no focus widget while none of the application's windows is active, so the focus
    // checks below need this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window->window()));
    main.runPosted();
    EXPECT_EQ(paneShown(), "tabUserlogin");
    EXPECT_TRUE(shown("offlineImageView"));
    EXPECT_FALSE(shown("onlineImageView"));
    EXPECT_FALSE(shown("circularProgressbarView"));
    ASSERT_NE(help(), nullptr);
    EXPECT_EQ(help()->text().toStdString(), c.help);
    EXPECT_EQ(secret()->placeholderText().toStdString(), c.placeholder);
    // Looked up with count first, since at() throws for the case that has no "user".
    EXPECT_EQ(user()->text().toStdString(), c.enroll.count("user") ? c.enroll.at("user") : "");
    EXPECT_EQ(user()->isReadOnly(), c.readOnly);
    EXPECT_TRUE(secret()->text().isEmpty());
    EXPECT_EQ(proceed()->text(), "Proceed");
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), c.focus);
    // The kind makes the name distinct for each case: link, create, sync, missing and merge.
    save(window->window(), std::string("signin-enrolment-") +
                               (c.enroll.count("kind") ? c.enroll.at("kind") : "missing"));
    // The polls rest while the pane is open.
    daemon->clear();
    // The log was emptied just before, so a single request during these six ticks fails the check.
    tick(6);
    EXPECT_TRUE(daemon->log().empty());
    TearDown();
  }
}

// The typed name is "Alice" and the answer says "alice", which tells the two apart: the request
// carries the field, the sign-in carries the answer. The spaces around the password must survive
// both ways.
TEST_F(EnrolmentTest, ProceedSendsTheGrantAndSignsInWithTheAnswer) {
  startEnrolling({{"kind", "link"}, {"grant", "g-7"}, {"user", "alice"}, {"fixed", "false"}});
  daemon->answer("enroll", {{"ok", "true"}, {"user", "alice"}, {"password", " Mac pw "}});
  goodPassword = " Mac pw ";
  user()->setText("Alice");
  secret()->setText(" Mac pw ");
  proceed()->click();
  // Checked before settle(), so this is what the click does by itself. The button stays enabled,
  // which is why a repeated click has to be stopped by other means.
  EXPECT_EQ(proceed()->text(), "Proceeding...");
  EXPECT_TRUE(proceed()->isEnabled());
  EXPECT_TRUE(secret()->text().isEmpty());
  settle();
  auto sent = daemon->of("enroll");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].args, (Reply{{"grant", "g-7"}, {"user", "Alice"}, {"password", " Mac pw "}}));
  EXPECT_EQ(engine->results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
  // The context values include their closing zero byte: 5 letters and the zero make 6, and the 8
  // characters of the password make 9. The explicit length keeps that zero in the expected string.
  EXPECT_EQ(engine->context("username")->bytes, std::string("alice\0", 6));
  EXPECT_EQ(engine->context("password")->bytes, std::string(" Mac pw \0", 9));
  EXPECT_EQ(origins, std::vector{platform::directory::PasswordOrigin::handedBack})
      << "the daemon checked it before handing it back";
}

// With a fixed name the pane must send the name it kept from the grant, not the text of the field.
// A refusal is enough as the answer, because only the request is checked.
TEST_F(EnrolmentTest, AFixedNameGoesAsTheDaemonGaveIt) {
  startEnrolling({{"kind", "link"}, {"grant", "g-7"}, {"user", "alice"}, {"fixed", "true"}});
  daemon->answer("enroll", {{"ok", "false"}, {"message", "Incorrect password."}});
  // Read-only keeps a person's typing out, not a program's.
  user()->setText("mallory");
  secret()->setText("pw");
  proceed()->click();
  settle();
  EXPECT_EQ(daemon->of("enroll").at(0).args.at("user"), "alice");
}

// An empty `reply` means that "enroll" gets no scripted answer, which plays the lost daemon.
// `info` is the line the person must then read: the daemon's message, or the general text if there
// is none.
struct RefusalCase {
  const char* name;
  std::optional<Reply> reply;
  std::string info;
};

TEST_F(EnrolmentTest, ARefusalKeepsThePaneForAnotherTry) {
  const RefusalCase cases[] = {
      {"wrong password", Reply{{"ok", "false"}, {"message", "Incorrect password."}},
       "Incorrect password."},
      {"expired", Reply{{"ok", "false"}, {"message", "This approval has expired. Start again."}},
       "This approval has expired. Start again."},
      {"the account waits",
       Reply{{"ok", "false"},
             {"message", "Too many incorrect passwords for this account. Try again later."}},
       "Too many incorrect passwords for this account. Try again later."},
      {"no message", Reply{{"ok", "false"}}, "Invalid credentials, please try again."},
      {"daemon lost", std::nullopt, "Invalid credentials, please try again."},
      {"ok without a password the directory takes", Reply{{"ok", "true"}, {"user", "alice"}},
       "Invalid credentials, please try again."},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    startEnrolling({{"kind", "link"}, {"grant", "g-7"}, {"user", "alice"}, {"fixed", "true"}});
    // The lost daemon is made by leaving this out, not by an empty reply.
    if (c.reply) daemon->answer("enroll", *c.reply);
    secret()->setText("wrong");
    proceed()->click();
    settle();
    EXPECT_TRUE(engine->results.empty());
    EXPECT_EQ(paneShown(), "tabUserlogin");
    EXPECT_EQ(info(), c.info);
    EXPECT_TRUE(secret()->text().isEmpty());
    if (std::string(c.name) == "the account waits") save(window->window(), "signin-enrolment-wait");
    if (std::string(c.name) == "wrong password") {
      EXPECT_EQ(proceed()->text(), "Proceed");
      save(window->window(), "signin-enrolment-wrong-password");
      // A second refusal 3 s later has its own 6 s.
      main.advance(3s);
      // Counted from the first refusal, this one comes at 3 s. The check at 8 s is past the first
      // message's end at 6 s, so an old timer still running would have hidden the new text; its
      // own end is at 9 s.
      daemon->answer("enroll", {{"ok", "false"}, {"message", "Too many attempts. Start again."}});
      secret()->setText("wrong again");
      proceed()->click();
      settle();
      EXPECT_EQ(info(), "Too many attempts. Start again.");
      main.advance(5s);
      EXPECT_TRUE(shown("infoMsg"));
      main.advance(1s);
      EXPECT_FALSE(shown("infoMsg"));
      // The second request carries the same grant: a refusal must not make the pane forget it.
      EXPECT_EQ(daemon->of("enroll").at(1).args.at("grant"), "g-7");
    }
    TearDown();
  }
}

// The reply has no grant and an empty fixed name. The pane judges neither and sends both as empty
// strings, so the refusal and its wording stay with the daemon.
TEST_F(EnrolmentTest, AnEmptyGrantGoesToTheDaemonWhichRefusesIt) {
  startEnrolling({{"kind", "link"}, {"user", ""}, {"fixed", "true"}});
  ASSERT_EQ(paneShown(), "tabUserlogin");
  daemon->answer("enroll",
                 {{"ok", "false"}, {"message", "This approval has expired. Start again."}});
  secret()->setText("pw");
  proceed()->click();
  settle();
  EXPECT_EQ(daemon->of("enroll").at(0).args,
            (Reply{{"grant", ""}, {"user", ""}, {"password", "pw"}}));
  EXPECT_EQ(info(), "This approval has expired. Start again.");
  EXPECT_TRUE(engine->results.empty());
}

TEST_F(EnrolmentTest, ASecondProceedWhileTheFirstIsOnItsWayDoesNothing) {
  startEnrolling({{"kind", "create"}, {"grant", "g-7"}, {"user", "alice"}, {"fixed", "true"}});
  // The answer is held inside the daemon call, so the further clicks surely fall between the
  // request and its reply.
  auto held = holdAnswer("enroll", {{"ok", "true"}, {"user", "alice"}, {"password", "pw"}});
  secret()->setText("pw");
  proceed()->click();
  ASSERT_TRUE(held->waitInside());
  // The first click emptied the field. Filling it again means the next clicks are dropped because
  // a request is under way, not for want of a password.
  secret()->setText("pw");
  proceed()->click();
  proceed()->click();
  held->release();
  settle();
  EXPECT_EQ(daemon->of("enroll").size(), 1u);
  EXPECT_EQ(engine->results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
}

TEST_F(EnrolmentTest, CancelStartsANewQrCodeAndThePolls) {
  for (bool qrComes : {true, false}) {
    SCOPED_TRACE(qrComes ? "online" : "offline");
    SetUp();
    startEnrolling({{"kind", "link"}, {"grant", "g-7"}, {"user", "alice"}});
    // Without this the next QR poll would answer "enroll" again and reopen the pane.
    daemon->answer("qrPoll", {{"state", "pending"}});
    if (!qrComes) daemon->answer("qrStart", {{"ok", "false"}});
    daemon->clear();
    window->window()->findChild<QPushButton*>("userLoginCancelBtn")->click();
    settle();
    // Cancel itself asks only for a new code; the polls come with the next tick.
    EXPECT_EQ(daemon->commands(), std::vector<std::string>{"qrStart"});
    EXPECT_EQ(paneShown(), qrComes ? "tabOnline" : "tabOffline");
    daemon->clear();
    tick();
    auto commands = daemon->commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "unlockPoll"), 1);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "enroll"), 0);
    // Offline there is no code to poll for, so the count is checked only when one came. The unlock
    // poll above must run either way.
    if (qrComes) {
      EXPECT_EQ(std::count(commands.begin(), commands.end(), "qrPoll"), 1);
    }
    TearDown();
  }
}

// Cancel while a refusal of "enroll" is on its way: the person has left, so it says nothing.
TEST_F(EnrolmentTest, CancelWhileARefusalIsOnItsWayLeavesTheQrCode) {
  startEnrolling({{"kind", "link"}, {"grant", "g-7"}, {"user", "alice"}, {"fixed", "true"}});
  daemon->answer("qrPoll", {{"state", "pending"}});
  auto held = holdAnswer("enroll", {{"ok", "false"}, {"message", "Incorrect password."}});
  secret()->setText("pw");
  proceed()->click();
  ASSERT_TRUE(held->waitInside());
  // The request has reached the daemon but its answer has not left, so the refusal arrives at a
  // window that already moved on.
  window->window()->findChild<QPushButton*>("userLoginCancelBtn")->click();
  held->release();
  settle();
  EXPECT_TRUE(engine->results.empty());
  EXPECT_EQ(engine->context("username"), nullptr);
  EXPECT_TRUE(checked.empty());
  EXPECT_FALSE(window->finished());
  EXPECT_FALSE(shown("infoMsg"));
  EXPECT_EQ(paneShown(), "tabOnline");
  // The QR code goes on as before.
  daemon->clear();
  tick();
  EXPECT_EQ(daemon->count("qrPoll"), 1);
}

TEST_F(EnrolmentTest, AnEnrolmentAfterAnotherSignInIsDropped) {
  startEnrolling({{"kind", "link"}, {"grant", "g-7"}, {"user", "alice"}, {"fixed", "true"}});
  // The late answer names "bora", so if it were used the context would no longer say "alice".
  auto held = holdAnswer("enroll", {{"ok", "true"}, {"user", "bora"}, {"password", "pw"}});
  secret()->setText("pw");
  proceed()->click();
  ASSERT_TRUE(held->waitInside());
  // process_login is given both values with their closing zero byte, as the daemon's answers are
  // passed on elsewhere.
  window->process_login(std::string("alice\0", 6), std::string("pw\0", 3),
                        platform::directory::PasswordOrigin::handedBack);
  held->release();
  settle();
  EXPECT_EQ(engine->results.size(), 1u);
  EXPECT_EQ(engine->context("username")->bytes, std::string("alice\0", 6));
}

// A help text longer than the room above its bottom edge: one point smaller, not below 11, and
// no higher than the room, growing upwards.
TEST_F(EnrolmentTest, ALongHelpFitsAboveItsBottomEdge) {
  struct FitCase {
    int top, height, width;
    double pointSize;
  };
  const FitCase cases[] = {
      {6, 52, 380, 12}, {2, 30, 200, 14}, {0, 20, 120, 11}, {40, 120, 380, 12}};
  // Whether a case shrinks depends on the fonts of the machine. The counts make sure at the end
  // that both outcomes were really met.
  int shrunk = 0, kept = 0;
  for (const FitCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.top) + "+" + std::to_string(c.height) + " w" +
                 std::to_string(c.width));
    SetUp();
    daemon->answer("status", kOnlineStatus);
    start();
    QLabel* label = help();
    ASSERT_NE(label, nullptr);
    label->setGeometry(30, c.top, c.width, c.height);
    QFont font = label->font();
    font.setPointSizeF(c.pointSize);
    label->setFont(font);
    const int bottom = c.top + c.height;
    // The text may reach up to 2 points from the top, but the room never counts as less than 37.
    // Top 6 and height 52 give a bottom of 58 and a room of 56; top 2 and height 30 give 30,
    // raised to 37.
    const int available = std::max(bottom - 2, 37);
    // The height is unbounded, so only the width wraps the text and the result is the full height
    // it needs.
    auto measure = [&](const QFont& f) {
      return QFontMetrics(f)
          .boundingRect(QRect(0, 0, c.width, INT_MAX), Qt::TextWordWrap, kCreateHelp)
          .height();
    };
    // Measured before the pane opens, because opening it may change the label's font.
    const bool shrinks = available < measure(font);
    (shrinks ? shrunk : kept) += 1;
    window->showUserLoginScreen("alice", "g", false, "create");
    // One step at most, even if the text is still too long: 12 becomes 11, while 11 stays 11.
    EXPECT_EQ(label->font().pointSizeF(), shrinks ? std::max(c.pointSize - 1, 11.0) : c.pointSize);
    const int height = std::min(std::max(measure(label->font()), 37), available);
    // The bottom edge stays and the top moves. For top 2 and height 30 the label is 37 high and
    // starts at 32 - 37 = -5.
    EXPECT_EQ(label->geometry(), QRect(30, bottom - height, c.width, height));
    EXPECT_TRUE(label->wordWrap());
    TearDown();
  }
  EXPECT_GT(shrunk, 0);
  EXPECT_GT(kept, 0);
}

}  // namespace
}  // namespace varovuruz::signin_test
