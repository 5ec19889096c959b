/*
 * Runs the sign-in window against a scripted daemon, a fake authorization engine and a clock moved
 * by hand, and checks three things: the pane on show, the requests sent and the result given to
 * the engine. A test sets the daemon's answers, starts the window, advances time, then reads the
 * daemon's log and the engine's results. Requests run off the GUI thread, so a test lets posted
 * work run before it judges an outcome. Table tests share one fixture object, so their loops call
 * SetUp and TearDown around each row. Tests of answers in flight hold a reply, change the window
 * meanwhile, then let the reply go. The log is cleared right before a stretch of time that is to
 * be measured, because it also holds the requests of the start.
 */
#include "plugin/screens/signin_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/log/log.h"
#include "plugin/frame/fake_engine.h"
#include "plugin/frame/process_account.h"
#include "plugin/frame/test_app.h"
#include "plugin/frame/widgets/circular_progress.h"
#include "plugin/screens/signin_test_support.h"
#include "testing/qr_decode/qr_decode.h"

namespace varovuruz {
namespace {

using namespace std::chrono_literals;
using Reply = DaemonClient::Reply;

// The QR tests decode the drawn code and compare it with this text. It reaches the window through
// kQrStart, so one change here moves both sides of the comparison.
const char kPayload[] = "rorezov://passwordless/6f1c2e0a-58b1-4c9e?t=tenant-4711";

// Counts the near-white pixels in `area`, edges included, as QRect's bottom() and right() name the
// last row and column inside it: a rectangle 10 wide at x 5 covers 5 to 14. Callers pass a
// widget's geometry, which names the right pixels when the widget sits directly in the grabbed
// window and the image has one pixel per point.
int whitePixels(const QImage& image, const QRect& area) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      QColor c = image.pixelColor(x, y);
      // The condition adds 0 or 1. All three channels must exceed 200, so (201, 255, 230) counts
      // and (200, 255, 255) does not; the ring's soft edges may drop out without harm, as the
      // callers ask for just over 20 pixels.
      n += c.red() > 200 && c.green() > 200 && c.blue() > 200;
    }
  return n;
}

// Replies are maps of text, so flags travel as the words "true" and "false". There is no push user
// and no lock in this status; a test that needs either builds its own map.
const Reply kOnlineStatus = {{"ok", "true"}, {"configured", "true"}, {"online", "true"}};
// The id is what later polls must send back and what qrId() reports while this code is current.
const Reply kQrStart = {{"ok", "true"}, {"id", "qr-1"}, {"payload", kPayload}};

using signin_test::save;

// The window tests use the roads' fixture; their own daemon answers name this test's payload.
using WindowTest = signin_test::RoadTest;

// No time is advanced and no answer is set, so the outlets and buttons must exist as soon as
// showWindow() returns, before the daemon has been asked for anything.
TEST_F(WindowTest, EveryOutletExistsAndButtonsCarryTheirActions) {
  window->showWindow();
  for (const char* name : {"offlineImageView",
                           "onlineImageView",
                           "centerQRCodeImageView",
                           "backgroundImageView",
                           "brandingImageView",
                           "tabOnline",
                           "tabPushNotification",
                           "tabOffline",
                           "tabUserlogin",
                           "tabOtherUser",
                           "infoMsg",
                           "username",
                           "password",
                           "UserLogin_txtUsername",
                           "UserLogin_txtPassword",
                           "UserLogin_proceedBtn",
                           "pushNotificationBtn",
                           "retrypushNotificationBtn",
                           "Offline_txtUsername",
                           "Offline_txtCode",
                           "circularProgressbarView",
                           "copyRightView",
                           "lblMainInfoTitle",
                           "QrCodeLoginBtn",
                           "DefaultLoginBtn"})
    EXPECT_NE(window->outlet(name), nullptr) << name;
  // A set folds buttons that share an action into one entry. The count below therefore asks
  // whether some button carries the action, not how many do.
  std::set<QString> actions;
  for (auto* button : window->window()->findChildren<QPushButton*>())
    actions.insert(button->property("action").toString());
  // The action names are compared letter for letter, `userlogin_CanelClick:` included, so a
  // respelling has to be made in the window and here together.
  for (const char* action :
       {"signInClick:", "passwordless_click:", "defaultlogin_click:", "sendPushNotification_click:",
        "offline_submitClick:", "userlogin_ProceedClick:", "userlogin_CanelClick:"})
    EXPECT_EQ(actions.count(action), 1u) << action;
}

// The steps add up to the half second: 300 ms and 199 ms make 499 ms with an empty log, and 1 ms
// more sends the first request. The ring has to be on screen during that wait, while no pane and
// no code is.
TEST_F(WindowTest, StartsWithTheRingThenAsksForStatusAfterHalfASecond) {
  daemon->answer("status", kOnlineStatus);
  daemon->answer("qrStart", kQrStart);
  window->showWindow();
  EXPECT_TRUE(shown("circularProgressbarView"));
  EXPECT_EQ(get<CircularProgress>("circularProgressbarView")->color(), QColor(Qt::white));
  EXPECT_FALSE(shown("onlineImageView"));
  EXPECT_FALSE(shown("pushNotificationBtn"));
  EXPECT_EQ(paneShown(), "");
  main.advance(300ms);
  QImage starting = window->window()->grab().toImage();
  save(window->window(), "signin-starting");
  EXPECT_GT(whitePixels(starting, get("circularProgressbarView")->geometry()), 20) << "the ring";
  main.advance(199ms);
  // Posted work is run first, so the empty log means that nothing was asked, not that a callback
  // was still waiting its turn.
  main.runPosted();
  EXPECT_TRUE(daemon->log().empty());
  main.advance(1ms);
  // The answers arrive from the queue's thread. Running the main thread until the pane appears
  // avoids reading the window before the replies have been handed over.
  ASSERT_TRUE(main.runUntil([&] { return shown("tabOnline"); }));
  // The order matters: a code is asked for after the status has said that the machine is
  // configured and the service online. FirstStatusChoosesThePane covers the answers that stop this
  // second request.
  EXPECT_EQ(daemon->commands(), (std::vector<std::string>{"status", "qrStart"}));
  EXPECT_EQ(daemon->log()[0].args.at("mode"), "login");
  EXPECT_EQ(daemon->log()[1].args.at("mode"), "login");
}

TEST_F(WindowTest, OnlinePaneShowsAQrCodeThatReadsAsTheDaemonsPayload) {
  daemon->answer("status", kOnlineStatus);
  daemon->answer("qrStart", kQrStart);
  start();
  EXPECT_EQ(paneShown(), "tabOnline");
  EXPECT_TRUE(shown("onlineImageView"));
  EXPECT_FALSE(shown("offlineImageView"));
  EXPECT_FALSE(shown("circularProgressbarView"));
  EXPECT_EQ(window->qrId(), "qr-1");
  QImage screenshot = window->window()->grab().toImage();
  save(window->window(), "signin-online");
  // The code is read from a picture of the whole window, so encoding, size, contrast and anything
  // drawn over it are tested together. Equality with a list of one also fails if a second code is
  // found.
  EXPECT_EQ(testing_support::decodeQr(screenshot), std::vector<std::string>{kPayload});
}

struct StartCase {
  const char* name;
  // An empty map registers no answer at all, which stands for a daemon that is away; it is not an
  // empty reply.
  Reply status;
  std::optional<Reply> qrStart;  // none: the daemon does not answer it
  const char* pane;
  // Whether the request went out, whatever came back: the refused, oversized and id-less rows have
  // true here and still end on the offline pane.
  bool qrStartSent;
  // True for a machine reported as not configured and also for a daemon that gave no status, since
  // the window shows the same line for both.
  bool notConfiguredLine;
};

// The online pane needs the whole chain: a status with configured and online both true, then a
// qrStart reply that is accepted, carries an id and has a payload that can be drawn. Each row but
// the first breaks one link. The window should then fall back to the offline pane instead of
// showing an empty frame.
TEST_F(WindowTest, FirstStatusChoosesThePane) {
  // Lower-case letters need a QR code's byte mode, which holds at most 2953 characters in the
  // largest code, so 5000 cannot be encoded at any size.
  const std::string longPayload(5000, 'x');
  const StartCase cases[] = {
      {"online", kOnlineStatus, kQrStart, "tabOnline", true, false},
      {"qrStart refused", kOnlineStatus, Reply{{"ok", "false"}, {"message", "offline"}},
       "tabOffline", true, false},
      {"service offline",
       {{"configured", "true"}, {"online", "false"}},
       kQrStart,
       "tabOffline",
       false,
       false},
      {"not configured",
       {{"configured", "false"}, {"online", "true"}},
       kQrStart,
       "tabOffline",
       false,
       true},
      {"daemon away", {}, std::nullopt, "tabOffline", false, true},
      {"payload does not fit", kOnlineStatus,
       Reply{{"ok", "true"}, {"id", "qr-2"}, {"payload", longPayload}}, "tabOffline", true, false},
      {"no id", kOnlineStatus, Reply{{"ok", "true"}, {"payload", kPayload}}, "tabOffline", true,
       false},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The pair SetUp here and TearDown at the end of the pass comes on top of the one googletest
    // runs around the test body, so both must bear being called repeatedly. Without them a row
    // would run on the window and answers of the row before.
    SetUp();
    if (!c.status.empty()) daemon->answer("status", c.status);
    if (c.qrStart) daemon->answer("qrStart", *c.qrStart);
    start();
    EXPECT_EQ(paneShown(), c.pane);
    auto commands = daemon->commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "qrStart"), c.qrStartSent ? 1 : 0);
    auto* info = get<QLabel>("infoMsg");
    // isHidden() reads the label's own flag, while isVisible() would also be false because a
    // parent is not on show. The line's own state is what is meant here.
    EXPECT_EQ(!info->isHidden(), c.notConfiguredLine);
    if (c.notConfiguredLine) {
      EXPECT_EQ(info->text().toStdString(),
                "This Mac is not configured for Ziruvod Identity yet. Use the default sign-in.");
    }
    if (std::string(c.pane) == "tabOffline") {
      EXPECT_TRUE(shown("offlineImageView"));
      EXPECT_FALSE(shown("onlineImageView"));
      // In the oversized row the daemon did send qr-2, yet the id must not be kept: otherwise the
      // window would poll for a code that nobody can see or scan.
      EXPECT_EQ(window->qrId(), "");
    }
    TearDown();
  }
}

// `pushUsers` is broken on purpose. A list that cannot be parsed must not keep the other settings
// of the same status, such as the user name and the password switch, from being applied.
TEST_F(WindowTest, StatusSettingsShapeThePanes) {
  daemon->answer("status", {{"configured", "true"},
                            {"online", "false"},
                            {"passwordLogin", "false"},
                            {"pushLocalUser", "alice"},
                            {"pushUsers", "not json"}});
  start();
  for (auto* button : window->window()->findChildren<QPushButton*>())
    if (button->property("action").toString() == "defaultlogin_click:") {
      // A button in a pane that is not on show is invisible in any case, so a visibility check
      // would pass without the setting. The button's own hidden flag proves that
      // passwordLogin=false reached the buttons of the other panes too.
      EXPECT_TRUE(button->isHidden()) << button->objectName().toStdString();
    }
  EXPECT_EQ(get<QLineEdit>("Offline_txtUsername")->text(), "alice");
  save(window->window(), "signin-offline");
}

TEST(PushUsersTest, ParsesRecipients) {
  using List = std::vector<std::pair<std::string, std::string>>;
  // An entry without a name takes its local account as the name, so "bo" appears twice. An entry
  // without a local account is dropped and its neighbours stay.
  EXPECT_EQ(parsePushUsers(R"([{"local":"al","name":"Alice"},{"local":"bo"},{"name":"x"}])"),
            (List{{"al", "Alice"}, {"bo", "bo"}}));
  // Text that is not JSON, an object at the top, a number for the account, a bare number as entry
  // and no text at all give an empty list, not an error. The daemon's text can thus be passed in
  // unchecked.
  for (const char* bad : {"not json", "{}", R"([{"local": 5}])", R"([1])", ""})
    EXPECT_TRUE(parsePushUsers(bad).empty()) << bad;
}

// Counted from the moment the code was issued, polls fall on seconds 1 to 139, which makes 139 of
// them. Second 140 brings the renewal in place of a poll. Status checks run beside them at 1, 6,
// 11 and so on. A change to any of these periods shows up in the numbers below.
TEST_F(WindowTest, PollsEverySecondChecksReachabilityEveryFiveAndRenewsAt140) {
  daemon->answer("status", kOnlineStatus);
  daemon->answer("qrStart", kQrStart);
  daemon->answer("qrPoll", {{"ok", "true"}, {"state", "pending"}});
  start();
  const double issued = now();
  // Drops the status and the qrStart of the start itself, so the one qrStart left in the log is
  // the renewal.
  daemon->clear();
  tick(140);
  std::vector<double> statuses, polls, starts;
  for (const auto& r : daemon->log()) {
    // The log stores times of the clock; taking off t0 puts them on the same scale as now(), which
    // `issued` was read from.
    double at = r.at - t0;
    if (r.cmd == "status") statuses.push_back(at);
    if (r.cmd == "qrPoll") {
      polls.push_back(at);
      EXPECT_EQ(r.args.at("id"), "qr-1");
    }
    if (r.cmd == "qrStart") starts.push_back(at);
  }
  ASSERT_FALSE(statuses.empty());
  // The first check comes one second after the code, not five: the status read at the start does
  // not count towards the five-second pace.
  EXPECT_DOUBLE_EQ(statuses.front(), issued + 1);
  for (size_t i = 1; i < statuses.size(); ++i) EXPECT_DOUBLE_EQ(statuses[i] - statuses[i - 1], 5);
  ASSERT_FALSE(polls.empty());
  EXPECT_DOUBLE_EQ(polls.front(), issued + 1);
  EXPECT_LT(polls.back(), issued + 140);
  EXPECT_EQ(polls.size(), 139u);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_DOUBLE_EQ(starts.front(), issued + 140);
  EXPECT_EQ(paneShown(), "tabOnline");
}

// Attempts fall 1, 11 and 21 seconds after the start. The answer changes at 21, so the next
// attempt is due at 31: nine more seconds reach 30 and leave the pane offline, and the tenth
// brings the code. A new answer alone must not hurry the window.
TEST_F(WindowTest, OfflineTriesAgainEveryTenSecondsUntilACodeComes) {
  daemon->answer("status", kOnlineStatus);
  daemon->answer("qrStart", {{"ok", "false"}});
  start();
  ASSERT_EQ(paneShown(), "tabOffline");
  const double began = now();
  daemon->clear();
  tick(21);
  std::vector<double> starts;
  for (const auto& r : daemon->log()) {
    // Nothing but qrStart may appear. The first status was answered, so the offline attempts do
    // not read it again, unlike after a start at which the daemon was away.
    EXPECT_EQ(r.cmd, "qrStart");
    starts.push_back(r.at - t0 - began);
  }
  EXPECT_EQ(starts, (std::vector<double>{1, 11, 21}));
  daemon->answer("qrStart", kQrStart);
  tick(9);
  EXPECT_EQ(paneShown(), "tabOffline");
  tick(1);
  EXPECT_EQ(paneShown(), "tabOnline");
  EXPECT_EQ(window->qrId(), "qr-1");
}

TEST_F(WindowTest, ReachabilityRules) {
  daemon->answer("status", kOnlineStatus);
  daemon->answer("qrStart", kQrStart);
  daemon->answer("qrPoll", {{"state", "pending"}});
  start();
  // A status that cannot be had is not a reason to go offline.
  daemon->answer("status", {{"ok", "false"}, {"state", "unavailable"}});
  // Six seconds cover the checks at 1 and 6, both without a usable status. Five more reach the
  // check at 11, the first that says online=false, and that one takes the window offline and drops
  // its code.
  tick(6);
  EXPECT_EQ(paneShown(), "tabOnline");
  daemon->answer("status", {{"online", "false"}});
  tick(5);
  EXPECT_EQ(paneShown(), "tabOffline");
  EXPECT_EQ(window->qrId(), "");
}

struct PollCase {
  const char* name;
  Reply reply;
  const char* pane;
  std::string qrIdAfter;
  std::string info;  // empty: the line stays hidden
  // Whether the very next tick asks for a code. An expired or failed code has been dropped and
  // needs a new one; after "unavailable" the request is the offline pane's first attempt.
  bool renewsNext;
};

// Two rows are easy to break. A reply without a state is handled like an expired code, so the
// window does not go on polling an id the daemon may have forgotten. "unavailable" alone changes
// the pane, and it leaves qr-1 in place, as the answer said nothing against the code itself.
TEST_F(WindowTest, PollAnswers) {
  const PollCase cases[] = {
      {"pending", {{"state", "pending"}}, "tabOnline", "qr-1", "", false},
      {"expired", {{"state", "expired"}}, "tabOnline", "", "", true},
      {"no state", {{"ok", "true"}}, "tabOnline", "", "", true},
      {"unavailable", {{"state", "unavailable"}}, "tabOffline", "qr-1", "", true},
      {"error with message",
       {{"state", "error"}, {"message", "<b>No</b> sign-in"}},
       "tabOnline",
       "",
       "<b>No</b> sign-in",
       true},
      {"error without message",
       {{"state", "error"}},
       "tabOnline",
       "",
       "Sign-in failed. Try again.",
       true},
  };
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    daemon->answer("status", kOnlineStatus);
    daemon->answer("qrStart", kQrStart);
    daemon->answer("qrPoll", c.reply);
    start();
    tick();
    EXPECT_EQ(paneShown(), c.pane);
    EXPECT_EQ(window->qrId(), c.qrIdAfter);
    auto* info = get<QLabel>("infoMsg");
    EXPECT_EQ(info->isHidden(), c.info.empty());
    if (!c.info.empty()) {
      EXPECT_EQ(info->text().toStdString(), c.info);
      // The daemon's message is shown as it came. In plain-text format `<b>` appears as
      // characters; rich text would let a reply shape what the window displays.
      EXPECT_EQ(info->textFormat(), Qt::PlainText);
    }
    daemon->clear();
    tick();
    auto commands = daemon->commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "qrStart"), c.renewsNext ? 1 : 0);
    EXPECT_TRUE(engine->results.empty());
    TearDown();
  }
}

// Follows one approval to the end of the host: the password check, the values and the result for
// the engine, the ring while the desktop comes up, then the close. After the approval the window
// counts as finished, and whatever else is tried must leave the engine and the daemon alone.
TEST_F(WindowTest, ApprovedSignsInOnceWithNulTerminatedValues) {
  daemon->answer("status", kOnlineStatus);
  daemon->answer("qrStart", kQrStart);
  daemon->answer("qrPoll", {{"state", "approved"}, {"user", "alice"}, {"password", "pw"}});
  start();
  tick();
  EXPECT_EQ(engine->results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
  ASSERT_NE(engine->context("username"), nullptr);
  // The length is given because the constructor from a plain literal stops at the first NUL. The
  // engine's value is 6 bytes, "alice" and its terminator.
  EXPECT_EQ(engine->context("username")->bytes, std::string("alice\0", 6));
  EXPECT_EQ(engine->context("username")->flags, kAuthorizationContextFlagExtractable);
  EXPECT_EQ(engine->context("password")->bytes, std::string("pw\0", 3));
  // The check gets the password without the terminator that the engine's copy carries. One entry
  // also shows that the check ran once.
  EXPECT_EQ(checked, (std::vector<std::pair<std::string, std::string>>{{"alice", "pw"}}));
  EXPECT_EQ(origins, std::vector{platform::directory::PasswordOrigin::handedBack})
      << "not held by typed guesses";
  EXPECT_EQ(paneShown(), "");
  EXPECT_TRUE(shown("circularProgressbarView"));
  EXPECT_FALSE(shown("onlineImageView"));
  EXPECT_FALSE(shown("backgroundImageView"));
  main.advance(300ms);
  QImage success = window->window()->grab().toImage();
  save(window->window(), "signin-success");
  EXPECT_GT(whitePixels(success, get("circularProgressbarView")->geometry()), 20) << "the ring";
  // Nothing more is asked or answered: later ticks, a second sign-in and the desktop's wait.
  daemon->clear();
  tick(5);
  // The values are well formed and would sign bob in on a window that is still open, so the
  // unchanged result count and the username "alice" show that the finished state stopped the call.
  window->process_login(std::string("bob\0", 4), std::string("pw\0", 3),
                        platform::directory::PasswordOrigin::typed);
  window->InitQRCodeEx();
  main.runPosted();
  EXPECT_TRUE(daemon->log().empty());
  EXPECT_EQ(engine->results.size(), 1u);
  EXPECT_EQ(engine->context("username")->bytes, std::string("alice\0", 6));
  EXPECT_TRUE(window->window()->isVisible());
  EXPECT_EQ(terminated, 0);
  // The desktop comes up: within a second everything closes and the host ends, once.
  desktop = true;
  main.advance(1s);
  EXPECT_FALSE(window->window()->isVisible());
  // The backdrops are guarded pointers: null means the widget has been deleted, which counts as
  // closed just as hidden does.
  for (const auto& backdrop : window->backdrops()) EXPECT_TRUE(!backdrop || !backdrop->isVisible());
  EXPECT_EQ(terminated, 1);
  // Three more seconds would let the wait for the desktop fire again if it had not been stopped,
  // and the host would be ended a second time.
  main.advance(3s);
  EXPECT_EQ(terminated, 1);
}

TEST_F(WindowTest, ApprovedWithoutPasswordPassesOnlyTheNul) {
  daemon->answer("status", kOnlineStatus);
  daemon->answer("qrStart", kQrStart);
  daemon->answer("qrPoll", {{"state", "approved"}, {"user", "alice"}});
  // The reply carries no password, so the fixture must accept the empty one for the sign-in to go
  // through. The engine then gets one byte, the terminator, and not a missing value.
  goodPassword = "";
  start();
  tick();
  ASSERT_NE(engine->context("password"), nullptr);
  EXPECT_EQ(engine->context("password")->bytes, std::string("\0", 1));
}

TEST_F(WindowTest, WrongPasswordShowsTheMessageAndLeavesThePollStopped) {
  daemon->answer("status", kOnlineStatus);
  daemon->answer("qrStart", kQrStart);
  daemon->answer("qrPoll", {{"state", "approved"}, {"user", "alice"}, {"password", "bad"}});
  start();
  tick();
  EXPECT_TRUE(engine->results.empty());
  EXPECT_EQ(engine->context("username"), nullptr);
  EXPECT_EQ(get<QLabel>("infoMsg")->text().toStdString(), "Invalid credentials, please try again.");
  daemon->clear();
  // Six ticks would hold six polls and at least one five-second status check. The empty log shows
  // that the failed check stopped both, so an approval already used is not asked for again.
  tick(6);
  EXPECT_TRUE(daemon->log().empty());
}

// The engine refuses to take the result although the password was right. The desktop is already
// reported as up, so a wait for it would close the window and end the host within a second; three
// quiet seconds show that no such wait was started.
TEST_F(WindowTest, AFailedResultKeepsTheSuccessPaneAndIsLogged) {
  daemon->answer("status", kOnlineStatus);
  daemon->answer("qrStart", kQrStart);
  daemon->answer("qrPoll", {{"state", "approved"}, {"user", "alice"}, {"password", "pw"}});
  start();
  // The capture must exist before the tick that fails, because the error is looked up among the
  // lines it collected.
  platform::log::Capture log;
  engine->status = errAuthorizationInternal;
  desktop = true;
  tick();
  EXPECT_TRUE(shown("circularProgressbarView"));
  EXPECT_EQ(paneShown(), "");
  bool logged = false;
  for (const auto& line : log.lines())
    logged |= line.level == platform::log::Level::Error &&
              line.message.find("setting the result failed") != std::string::npos;
  EXPECT_TRUE(logged);
  main.advance(3s);
  EXPECT_EQ(terminated, 0);
  EXPECT_TRUE(window->window()->isVisible());
}

TEST_F(WindowTest, AReplyArrivingAfterTheWindowClosedIsDropped) {
  daemon->answer("status", kOnlineStatus);
  daemon->answer("qrStart", kQrStart);
  std::mutex mutex;
  std::condition_variable cv;
  bool inside = false, release = false;
  // The handler blocks on the request's thread until `release` is set. That keeps the request in
  // flight while the test, on the GUI thread, goes on.
  daemon->answers["qrPoll"] = [&](const Reply&) {
    std::unique_lock lock(mutex);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return Reply{{"state", "approved"}, {"user", "alice"}, {"password", "pw"}};
  };
  start();
  main.advance(1s);
  {
    // The lock is held across close(). The handler needs the same mutex to wake, so its approval
    // cannot get out before the window has closed.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return inside; }));
    window->close();  // the approval is on its way
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(main.runUntil([&] { return !window->servicePolling(); }));
  main.advance(2s);
  EXPECT_TRUE(engine->results.empty());
  EXPECT_EQ(engine->context("username"), nullptr);
  EXPECT_FALSE(window->window()->isVisible());
}

// The first message would end at 6 s and the second, shown at 3 s, ends at 9 s. At 6 s the line
// must still read "second", at 8.999 s it is still there, and one millisecond later it goes. An
// old timer left running would hide the newer message early. The help text gives way to the line
// and returns after it.
TEST_F(WindowTest, InfoLineKeepsANewerMessageForItsOwnSixSeconds) {
  daemon->answer("status", kOnlineStatus);
  daemon->answer("qrStart", kQrStart);
  start();
  auto* info = get<QLabel>("infoMsg");
  auto* help = window->window()->findChild<QLabel*>("qrHelp");
  window->showInfo("first");
  EXPECT_TRUE(help->isHidden());
  main.advance(3s);
  window->showInfo("second");
  main.advance(3s);
  EXPECT_FALSE(info->isHidden());
  EXPECT_EQ(info->text(), "second");
  main.advance(2999ms);
  EXPECT_FALSE(info->isHidden());
  main.advance(1ms);
  EXPECT_TRUE(info->isHidden());
  EXPECT_FALSE(help->isHidden());
}

TEST_F(WindowTest, BackdropsCoverEveryScreenAndCloseWithTheWindow) {
  window->showWindow();
  ASSERT_EQ(window->backdrops().size(), QGuiApplication::screens().size());
  for (const auto& backdrop : window->backdrops()) EXPECT_TRUE(backdrop->isVisible());
  auto* footer = window->outlet("copyRightView");
  ASSERT_NE(footer, nullptr);
  EXPECT_EQ(footer->parentWidget(), window->backdrops().back().data());
  // QRect's bottom() is the last row inside the rectangle, so one is added to get the edge. That
  // edge lies 25 above the bottom of the backdrop.
  EXPECT_EQ(footer->geometry().bottom() + 1, footer->parentWidget()->height() - 25);
  // A copy taken before close(), since the window may let go of its own list. Each guarded pointer
  // turns null if its widget is deleted, so the check afterwards does not touch a dead widget.
  std::vector<QPointer<QWidget>> backdrops = window->backdrops();
  window->close();
  for (const auto& backdrop : backdrops) EXPECT_TRUE(!backdrop || !backdrop->isVisible());
  EXPECT_FALSE(window->window()->isVisible());
}

// `release` is set on the same thread that destroys the window. If the destructor waited for the
// blocked request, the test would hang at the reset and the release would never be reached.
TEST_F(WindowTest, GoingAwayNeverWaitsForARequestInFlight) {
  std::mutex mutex;
  std::condition_variable cv;
  bool inside = false, release = false;
  daemon->answers["status"] = [&](const Reply&) {
    std::unique_lock lock(mutex);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return kOnlineStatus;
  };
  window->showWindow();
  main.advance(500ms);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return inside; }));
  }
  owned.reset();  // returns while the request still blocks the queue
  // The raw pointer would otherwise still name the destroyed window.
  window = nullptr;
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  // The queue drains on its own; a later window's work runs after it.
  SetUp();
  daemon->answer("status", {});
  start();
  EXPECT_EQ(paneShown(), "tabOffline");
}

TEST_F(WindowTest, PasswordFormSignsInWithTheTextAsTyped) {
  daemon->answer("status", kOnlineStatus);
  daemon->answer("qrStart", kQrStart);
  daemon->answer("qrPoll", {{"state", "pending"}});
  // Spaces at both ends and a letter outside ASCII show whether the password is trimmed or
  // converted on its way. It has to reach the check and the engine byte for byte.
  goodPassword = " p\xc3\xa4ss ";
  start();
  get<QPushButton>("DefaultLoginBtn")->click();
  EXPECT_EQ(paneShown(), "tabOtherUser");
  EXPECT_TRUE(shown("offlineImageView"));
  EXPECT_FALSE(shown("onlineImageView"));
  // The polls rest while the form is open.
  daemon->clear();
  // Twelve seconds are longer than the polls' one second, the reachability check's five and the
  // offline attempts' ten, so each of these would show in the log if it still ran.
  tick(12);
  EXPECT_TRUE(daemon->log().empty());
  get<QLineEdit>("username")->setText("bob");
  get<QLineEdit>("password")->setText("wrong");
  window->window()->findChild<QPushButton*>("signInBtn")->click();
  EXPECT_TRUE(engine->results.empty());
  EXPECT_EQ(get<QLabel>("infoMsg")->text().toStdString(), "Invalid credentials, please try again.");
  EXPECT_EQ(paneShown(), "tabOtherUser");
  get<QLineEdit>("username")->setText("alice");
  get<QLineEdit>("password")->setText(QString::fromUtf8(" p\xc3\xa4ss "));
  get<QLabel>("infoMsg")->hide();
  save(window->window(), "signin-password-form");
  window->window()->findChild<QPushButton*>("signInBtn")->click();
  EXPECT_EQ(engine->results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
  EXPECT_EQ(engine->context("username")->bytes, std::string("alice\0", 6));
  // Counted in UTF-8: a space, p, two bytes for the ä, two s and a space make 7, and the
  // terminator makes 8.
  EXPECT_EQ(engine->context("password")->bytes, std::string(" p\xc3\xa4ss \0", 8));
  // The typed password must not stay in the field once it has been used, as the window lives on
  // until the desktop is up.
  EXPECT_TRUE(get<QLineEdit>("password")->text().isEmpty());
  EXPECT_EQ(checked.back(), (std::pair<std::string, std::string>{"alice", " p\xc3\xa4ss "}));
  EXPECT_EQ(origins, std::vector(checked.size(), platform::directory::PasswordOrigin::typed))
      << "a typed password is a guess";
}

TEST_F(WindowTest, BackToTheQrCodeRestartsThePoll) {
  daemon->answer("status", kOnlineStatus);
  daemon->answer("qrStart", kQrStart);
  daemon->answer("qrPoll", {{"state", "pending"}});
  start();
  window->showPasswordForm();
  window->passwordless_click();
  EXPECT_EQ(paneShown(), "tabOnline");
  EXPECT_TRUE(shown("onlineImageView"));
  daemon->clear();
  tick();
  // There is no qrStart in the list: the code at hand is shown and polled again, because opening
  // the password form did not use it up.
  EXPECT_EQ(daemon->commands(), (std::vector<std::string>{"status", "qrPoll"}));
}

// The status names the stock login as password screen but forbids passwords, and the ban has to
// win. The handler is called directly because its buttons are hidden in this state. stockLogin
// would be accepted if it were sent, so its count of zero comes from the window.
TEST_F(WindowTest, PasswordButtonDoesNothingWhenPasswordsAreNotAllowed) {
  daemon->answer("status", {{"configured", "true"},
                            {"online", "true"},
                            {"passwordLogin", "false"},
                            {"passwordScreen", "macos"}});
  daemon->answer("qrStart", kQrStart);
  daemon->answer("stockLogin", {{"ok", "true"}});
  start();
  window->defaultlogin_click();
  main.runPosted();
  EXPECT_EQ(paneShown(), "tabOnline");
  auto commands = daemon->commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "stockLogin"), 0);
}

struct HandOverCase {
  const char* name;
  std::optional<Reply> stockLogin;  // none: no answer
  bool handedOver;
};

// "passwordScreen" set to "macos" makes the password button ask the daemon for the stock login. If
// the daemon accepts, the window closes and gives the engine a cancel, not an allow, since nobody
// has signed in yet. If it refuses or is away, the window's own password form opens, so the person
// keeps a way to type a password.
TEST_F(WindowTest, HandOverToTheStockLogin) {
  const HandOverCase cases[] = {
      {"accepted", Reply{{"ok", "true"}}, true},
      {"refused", Reply{{"ok", "false"}, {"message", "no"}}, false},
      {"daemon away", std::nullopt, false},
  };
  for (const HandOverCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    engine->results.clear();
    daemon->answer("status",
                   {{"configured", "true"}, {"online", "true"}, {"passwordScreen", "macos"}});
    daemon->answer("qrStart", kQrStart);
    daemon->answer("qrPoll", {{"state", "pending"}});
    if (c.stockLogin) daemon->answer("stockLogin", *c.stockLogin);
    start();
    std::vector<QPointer<QWidget>> backdrops = window->backdrops();
    get<QPushButton>("DefaultLoginBtn")->click();
    // The request is logged before its answer has acted, so the condition waits for both: the
    // command in the log, and either a finished window or the password form.
    ASSERT_TRUE(main.runUntil([&] {
      auto commands = daemon->commands();
      return std::count(commands.begin(), commands.end(), "stockLogin") == 1 &&
             (window->finished() || shown("tabOtherUser"));
    }));
    EXPECT_EQ(daemon->log().back().args.at("mode"), "login");
    if (c.handedOver) {
      EXPECT_EQ(engine->results,
                std::vector<AuthorizationResult>{kAuthorizationResultUserCanceled});
      EXPECT_EQ(engine->context("username"), nullptr);
      EXPECT_FALSE(window->window()->isVisible());
      for (const auto& backdrop : backdrops) EXPECT_TRUE(!backdrop || !backdrop->isVisible());
      daemon->clear();
      // With the desktop reported as up, a wait for it would end the host. Three seconds with
      // `terminated` at 0 show that a hand-over starts no such wait, unlike a sign-in.
      desktop = true;
      tick(3);
      EXPECT_TRUE(daemon->log().empty());
      EXPECT_EQ(terminated, 0);
    } else {
      EXPECT_TRUE(engine->results.empty());
      EXPECT_EQ(paneShown(), "tabOtherUser");
      EXPECT_TRUE(window->window()->isVisible());
    }
    TearDown();
  }
}

// Without the service the window has no code to show: the way back from the password form leads
// to the offline code, and the panes follow the service as it comes and goes.
TEST_F(WindowTest, GoingBackWhileOfflineShowsTheOfflineCode) {
  // The status says online while qrStart is refused. The pane is offline because no code came, so
  // the way back must go by what the window has and not by what the status said.
  daemon->answer("status",
                 {{"configured", "true"}, {"online", "true"}, {"pushLocalUser", "alice"}});
  daemon->answer("qrStart", {{"ok", "false"}, {"message", "Use your offline code."}});
  start();
  ASSERT_EQ(paneShown(), "tabOffline");
  window->window()->findChild<QPushButton*>("offlineDefaultLoginBtn")->click();
  ASSERT_EQ(paneShown(), "tabOtherUser");
  tick(3);
  window->window()->findChild<QPushButton*>("otherUserQrBtn")->click();
  EXPECT_EQ(paneShown(), "tabOffline");
  EXPECT_FALSE(shown("onlineImageView"));
  EXPECT_TRUE(shown("offlineImageView"));
  auto* code = get<QLineEdit>("Offline_txtCode");
  EXPECT_TRUE(code->isVisible());
  EXPECT_TRUE(code->isEnabled());
  EXPECT_FALSE(code->isReadOnly());
  EXPECT_EQ(get<QLineEdit>("Offline_txtUsername")->text().toStdString(), "alice");
  main.runPosted();
  save(window->window(), "signin-offline-way-back");

  // The service comes back: the next attempt brings a code; it goes away: the offline code again.
  daemon->answer("qrStart", kQrStart);
  daemon->answer("qrPoll", {{"state", "pending"}});
  // Ten ticks hold one offline attempt wherever the last one fell. In the same way, the five ticks
  // further down hold one reachability check.
  tick(10);
  EXPECT_EQ(paneShown(), "tabOnline");
  EXPECT_EQ(window->qrId(), "qr-1");
  daemon->answer("status", {{"configured", "true"}, {"online", "false"}});
  tick(5);
  EXPECT_EQ(paneShown(), "tabOffline");
  window->showPasswordForm();
  window->passwordless_click();
  EXPECT_EQ(paneShown(), "tabOffline");
}

struct OpenedPane {
  const char* name;
  std::function<void(signin_test::RoadTest&)> open;
  const char* pane;
};

// A renewal of the code on its way when the person opens another pane: its answer leaves that
// pane alone, and the code it brought is the one shown and polled once the person comes back.
TEST_F(WindowTest, ARenewalOnItsWayLeavesThePaneThePersonOpened) {
  // Differs from kPayload, so decoding the picture tells which of the two codes is on show, not
  // merely that there is one.
  const char kSecondPayload[] = "rorezov://passwordless/0b9d-second?t=tenant-4711";
  const OpenedPane panes[] = {
      {"password form",
       [](signin_test::RoadTest& t) { t.get<QPushButton>("DefaultLoginBtn")->click(); },
       "tabOtherUser"},
      {"push", [](signin_test::RoadTest& t) { t.get<QPushButton>("pushNotificationBtn")->click(); },
       "tabPushNotification"},
      {"enrolment",
       [](signin_test::RoadTest& t) {
         t.window->showUserLoginScreen("alice", "g-1", true, "link");
       },
       "tabUserlogin"},
  };
  for (const OpenedPane& p : panes) {
    SCOPED_TRACE(p.name);
    SetUp();
    daemon->answer("status", {{"configured", "true"},
                              {"online", "true"},
                              {"pushUser", "a@r"},
                              {"pushLocalUser", "alice"}});
    // The first answer serves the start and the second serves the renewal. Both codes are needed,
    // because qr-1 has to expire before the renewal can be caught in flight.
    daemon->answerInTurn("qrStart",
                         {kQrStart, {{"ok", "true"}, {"id", "qr-2"}, {"payload", kSecondPayload}}});
    daemon->answer("qrPoll", {{"state", "expired"}});
    daemon->answer("pushStart", {{"ok", "true"}, {"id", "push-1"}});
    daemon->answer("pushPoll", {{"state", "pending"}});
    start();
    tick();  // the code has expired: the next tick renews it
    ASSERT_EQ(window->qrId(), "");
    auto gate = daemon->gate("qrStart");
    // The gate is closed before the second that sends the renewal, and awaitHeld() returns once
    // the request is stuck there. The other pane is thus surely opened while the answer is on its
    // way; without this order the answer could win.
    gate->holdNext();
    main.advance(1s);
    gate->awaitHeld();
    p.open(*this);
    gate->release();
    settle();
    EXPECT_EQ(paneShown(), p.pane);
    // The new id is taken over although its pane is not on show. Dropping it would leave the
    // person with a dead code on the way back.
    EXPECT_EQ(window->qrId(), "qr-2");

    // Set before going back, or the standing "expired" answer would throw the new code away at its
    // first poll.
    daemon->answer("qrPoll", {{"state", "pending"}});
    window->passwordless_click();
    EXPECT_EQ(paneShown(), "tabOnline");
    EXPECT_EQ(testing_support::decodeQr(get<QLabel>("onlineImageView")->pixmap().toImage()),
              std::vector<std::string>{kSecondPayload});
    daemon->clear();
    tick();
    ASSERT_TRUE(daemon->last("qrPoll"));
    EXPECT_EQ(daemon->last("qrPoll")->args.at("id"), "qr-2");
    TearDown();
  }
}

// A road whose answer approves, or hands back a password: the daemon has spent what it answers
// for (the code, the push, the lock, the offline code, the grant) by the time the answer comes.
struct SpentRoad {
  const char* name;
  // Starts the window and sends the request; the approving answer stays held.
  std::function<std::shared_ptr<signin_test::HeldAnswer>(signin_test::RoadTest&)> send;
  // What the person does while the answer is on its way: another pane.
  std::function<void(signin_test::RoadTest&)> moveOn;
};

// Takes its argument by value, so the caller's map stays as it is and the result adds alice with
// the password that the fixture's check accepts.
Reply handsBack(Reply reply) {
  reply["user"] = "alice";
  reply["password"] = "pw";
  return reply;
}

// Lists the five requests whose answer can complete a sign-in. The closures are called after this
// function has returned, so they hold their helpers and the status by value; a capture by
// reference would point at locals that are gone.
std::vector<SpentRoad> spentRoads() {
  using T = signin_test::RoadTest;
  const Reply online = {
      {"configured", "true"}, {"online", "true"}, {"pushUser", "a@r"}, {"pushLocalUser", "alice"}};
  auto startOnline = [online](T& t, Reply extra = {}) {
    Reply status = online;
    // Entries in `extra` replace those of the same name, so a road can change one setting and keep
    // the rest.
    for (auto& [k, v] : extra) status[k] = v;
    t.daemon->answer("status", status);
    t.daemon->answer("qrStart", kQrStart);
    t.daemon->answer("qrPoll", {{"state", "pending"}});
    t.start();
  };
  auto passwordForm = [](T& t) { t.get<QPushButton>("DefaultLoginBtn")->click(); };
  return {
      {"QR code",
       [=](T& t) {
         startOnline(t);
         // The order counts: the window starts with a quiet "pending", then the approving answer
         // is put in place and held, and then one second sends the poll that runs into it.
         auto held = t.holdAnswer("qrPoll", handsBack({{"state", "approved"}}));
         t.main.advance(1s);
         return held;
       },
       passwordForm},
      {"push",
       [=](T& t) {
         startOnline(t);
         t.daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-1"}});
         t.get<QPushButton>("pushNotificationBtn")->click();
         // The push needs its id from pushStart before it can be polled, so that reply is allowed
         // to land first.
         t.settle();
         auto held = t.holdAnswer("pushPoll", handsBack({{"state", "approved"}}));
         t.main.advance(1s);
         return held;
       },
       [](T& t) {
         t.get<QPushButton>("pushCancelBtn")->click();
         t.get<QPushButton>("pushDefaultLoginBtn")->click();
       }},
      {"remote unlock",
       [=](T& t) {
         startOnline(t, {{"locked", "true"}});
         auto held = t.holdAnswer("unlockPoll", handsBack({{"state", "approved"}}));
         t.main.advance(1s);
         return held;
       },
       passwordForm},
      {"offline code",
       [](T& t) {
         t.daemon->answer("status", {{"configured", "true"}, {"online", "false"}});
         t.start();
         t.get<QLineEdit>("Offline_txtUsername")->setText("alice");
         t.get<QLineEdit>("Offline_txtCode")->setText("123456");
         auto held = t.holdAnswer("offline", handsBack({{"ok", "true"}}));
         t.get<QPushButton>("offlineSubmitBtn")->click();
         return held;
       },
       [](T& t) { t.get<QPushButton>("offlineDefaultLoginBtn")->click(); }},
      {"enrolment",
       [=](T& t) {
         startOnline(t);
         t.window->showUserLoginScreen("alice", "g-1", true, "link");
         // The typed Mac password differs from the "pw" that the daemon hands back, so the
         // engine's value shows which of the two was used.
         t.get<QLineEdit>("UserLogin_txtPassword")->setText("alice-mac");
         auto held = t.holdAnswer("enroll", handsBack({{"ok", "true"}}));
         t.get<QPushButton>("UserLogin_proceedBtn")->click();
         return held;
       },
       [](T& t) { t.get<QPushButton>("userLoginCancelBtn")->click(); }},
  };
}

// Whatever pane the person opened while the approving answer was on its way, it signs them in,
// once: nothing the daemon spent is lost, and the way back asks for nothing again.
TEST_F(WindowTest, AnApprovalOnItsWaySignsInWhateverPaneThePersonOpened) {
  for (const SpentRoad& road : spentRoads()) {
    SCOPED_TRACE(road.name);
    SetUp();
    auto held = road.send(*this);
    ASSERT_TRUE(held->waitInside());
    road.moveOn(*this);
    const std::string opened = paneShown();
    // paneShown() is empty once a sign-in has succeeded, so this also proves that the approval has
    // not acted before it is released.
    EXPECT_TRUE(opened == "tabOtherUser" || opened == "tabUserlogin") << opened;
    held->release();
    settle();
    EXPECT_EQ(engine->results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
    auto written = [&](const char* key) {
      const auto* stored = engine->context(key);
      return stored ? stored->bytes : std::string("<none>");
    };
    EXPECT_EQ(written("username"), std::string("alice\0", 6));
    EXPECT_EQ(written("password"), std::string("pw\0", 3));
    EXPECT_EQ(origins, std::vector{platform::directory::PasswordOrigin::handedBack});
    EXPECT_EQ(paneShown(), "");
    EXPECT_TRUE(shown("circularProgressbarView"));

    // The way back is tried on a finished window: it must not restart the polls, bring back a pane
    // or lead to a second check.
    window->passwordless_click();
    daemon->clear();
    tick(3);
    EXPECT_TRUE(daemon->log().empty());
    EXPECT_EQ(engine->results.size(), 1u);
    EXPECT_EQ(checked.size(), 1u);
    TearDown();
  }
}

// The window closed while the approving answer was on its way: nothing acts on it.
TEST_F(WindowTest, AnApprovalOnItsWayToAClosedWindowSignsNobodyIn) {
  for (const SpentRoad& road : spentRoads()) {
    SCOPED_TRACE(road.name);
    SetUp();
    auto held = road.send(*this);
    ASSERT_TRUE(held->waitInside());
    // The answer comes once the window has begun to go, not after it waited for the answer.
    RequestQueue& queue = window->pollQueue();
    // A second thread has to release the answer, as this one is inside close(). The thread watches
    // the queue and lets go once it is closed. The reference to the queue holds because close()
    // does not destroy the window object.
    std::thread answer([&] {
      signin_test::eventually([&] { return queue.closed(); });
      held->release();
    });
    window->close();
    answer.join();
    // The request ends on its own thread and has posted what it would do by then.
    ASSERT_TRUE(signin_test::eventually([&] { return window->pollQueue().inFlight() == 0; }));
    main.runPosted();
    EXPECT_TRUE(engine->results.empty());
    EXPECT_EQ(engine->context("username"), nullptr);
    EXPECT_TRUE(checked.empty());
    TearDown();
  }
}

// The offline pane tries for a code every 10 s; the service is back at the second try, and the
// window goes back online with its code.
void serviceBackAtTheSecondTry(signin_test::RoadTest& t) {
  // Call it with the offline pane on show. Ten ticks hold exactly one attempt wherever the last
  // one fell, and the full comparison of the log also rules out any other poll beside it. The
  // answers change between the two attempts, so the code arrives during the second ten seconds.
  t.daemon->clear();
  t.tick(10);
  EXPECT_EQ(t.daemon->commands(), std::vector<std::string>{"qrStart"});
  t.daemon->answer("status", {{"configured", "true"}, {"online", "true"}});
  t.daemon->answer("qrStart", kQrStart);
  t.tick(10);
  EXPECT_EQ(t.paneShown(), "tabOnline");
}

// A road's approval of alice, handing back `password`.
Reply approvedWith(const std::string& password) {
  // "pw" passes the fixture's check and "wrong" does not, so the argument decides whether the
  // approval signs in or ends in a message.
  return {{"state", "approved"}, {"user", "alice"}, {"password", password}};
}

const char kRenewedPayload[] = "rorezov://passwordless/4e21-renewed?t=tenant-4711";
const Reply kRenewedQrStart = {{"ok", "true"}, {"id", "qr-2"}, {"payload", kRenewedPayload}};

// Online, with alice linked for a push.
void startLinked(signin_test::RoadTest& t, Reply extra = {}) {
  Reply status = {
      {"configured", "true"}, {"online", "true"}, {"pushUser", "a@r"}, {"pushLocalUser", "alice"}};
  for (auto& [k, v] : extra) status[k] = v;
  t.daemon->answer("status", status);
  t.daemon->answer("qrStart", kQrStart);
  t.daemon->answer("qrPoll", {{"state", "pending"}});
  // Quiet answers for the unlock and push polls as well, so a road that runs beside the one under
  // test keeps waiting instead of finding the daemon away.
  t.daemon->answer("unlockPoll", {{"state", "pending"}});
  t.daemon->answer("pushPoll", {{"state", "pending"}});
  t.start();
}

void expectPolled(signin_test::RoadTest& t, const char* cmd, const char* id, size_t times) {
  const auto polls = t.daemon->of(cmd);
  EXPECT_EQ(polls.size(), times) << cmd;
  // Count and id are both checked: a poll that goes on for an older code or push fails here even
  // when the number of requests happens to be right.
  for (const auto& poll : polls) EXPECT_EQ(poll.args.at("id"), id) << cmd;
}

// A road's approval of alice that needs her Mac password to link her account, under grant g-7.
const Reply kEnrolAlice = {
    {"state", "enroll"}, {"user", "alice"}, {"grant", "g-7"}, {"fixed", "true"}};

// An approval held on its way while the person, or the window itself, moves on; it lands with a
// password the check refuses, or with a grant that needs the Mac password.
struct KeptApproval {
  // Also becomes part of the saved picture's file name through slug(), so two names must differ in
  // more than punctuation or the second picture takes the first one's name.
  const char* name;
  // Starts the window and sends the road's request; its approval stays held.
  std::function<std::shared_ptr<signin_test::HeldAnswer>(signin_test::RoadTest&)> send;
  // The command held, and what the daemon answers it once the approval is out.
  const char* held;
  // Put in place before the held answer is released. The next poll of the same command then finds
  // this reply and not the approval a second time.
  Reply thereafter;
  // What happens meanwhile, and the pane that shows then.
  std::function<void(signin_test::RoadTest&)> moveOn;
  const char* pane;
  // The pane the approval opens as it lands; none: its check fails, told over the pane on show.
  const char* opens;
  // The pane on show works: its polls and renewals run, its buttons send.
  std::function<void(signin_test::RoadTest&)> worksOn;
  // A later approval on the pane's own road, with the right password.
  std::function<void(signin_test::RoadTest&)> approveAgain;
};

// The table has two kinds of row. An approval with "wrong" fails its check and ends nothing, so
// the pane on show can be tested afterwards. An approval with kEnrolAlice opens the linking pane,
// wherever the person is, and carries grant g-7 there. Each row ends with an approval that does
// sign in.
std::vector<KeptApproval> keptApprovals() {
  using T = signin_test::RoadTest;
  auto holdQrApproval = [](T& t) {
    startLinked(t);
    auto held = t.holdAnswer("qrPoll", approvedWith("wrong"));
    t.main.advance(1s);
    return held;
  };
  auto holdQrEnrol = [](T& t) {
    startLinked(t);
    auto held = t.holdAnswer("qrPoll", kEnrolAlice);
    t.main.advance(1s);
    return held;
  };
  // A push to alice sent as p-1 (and as p-2 when sent again); its first poll's answer held.
  auto holdPush = [](Reply answer) {
    // Returns the sender for a table row. `answer` is copied into it, since the row is run long
    // after this call has ended.
    return [answer](T& t) {
      startLinked(t);
      t.daemon->answerInTurn("pushStart",
                             {{{"ok", "true"}, {"id", "p-1"}}, {{"ok", "true"}, {"id", "p-2"}}});
      t.get<QPushButton>("pushNotificationBtn")->click();
      t.settle();
      auto held = t.holdAnswer("pushPoll", answer);
      t.main.advance(1s);
      return held;
    };
  };
  // The linking pane asks for alice's Mac password and nothing polls behind it.
  auto linkingPaneWaits = [](T& t) {
    auto* user = t.get<QLineEdit>("UserLogin_txtUsername");
    EXPECT_EQ(user->text().toStdString(), "alice");
    // The approval names alice and says fixed=true; the person gives her password but cannot
    // change whose account is linked.
    EXPECT_TRUE(user->isReadOnly());
    EXPECT_EQ(t.get<QPushButton>("UserLogin_proceedBtn")->text().toStdString(), "Proceed");
    t.daemon->clear();
    t.tick(3);
    EXPECT_TRUE(t.daemon->log().empty());
  };
  // The Mac password goes with the grant the approval brought.
  auto proceedWithTheGrant = [](T& t) {
    t.get<QLineEdit>("UserLogin_txtPassword")->setText("alice-mac");
    t.daemon->answer("enroll", {{"ok", "true"}, {"user", "alice"}, {"password", "pw"}});
    t.get<QPushButton>("UserLogin_proceedBtn")->click();
    t.settle();
    ASSERT_TRUE(t.daemon->last("enroll"));
    // The whole map is compared, so a missing, added or changed argument fails. The grant has to
    // be the g-7 of the approval.
    EXPECT_EQ(t.daemon->last("enroll")->args,
              (Reply{{"grant", "g-7"}, {"user", "alice"}, {"password", "alice-mac"}}));
  };
  // The push under way when the linking pane opened was withdrawn.
  auto pushWithdrawn = [](const char* id) {
    return [id](T& t) {
      // Reads the log, so it must run before linkingPaneWaits, which clears it. Both rows that use
      // the two keep this order.
      ASSERT_TRUE(t.daemon->last("pushCancel"));
      EXPECT_EQ(t.daemon->last("pushCancel")->args.at("id"), id);
    };
  };
  auto approveQr = [](T& t) {
    t.daemon->answer("qrPoll", approvedWith("pw"));
    t.tick();
  };
  auto approvePush = [](T& t) {
    t.daemon->answer("pushPoll", approvedWith("pw"));
    t.tick();
  };
  auto click = [](const char* button) {
    return [button](T& t) { t.get<QPushButton>(button)->click(); };
  };
  return {
      {"QR code with a lock pending, a push approval",
       [](T& t) {
         startLinked(t, {{"locked", "true"}});
         t.daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-1"}});
         t.get<QPushButton>("pushNotificationBtn")->click();
         t.settle();
         auto held = t.holdAnswer("pushPoll", approvedWith("wrong"));
         t.main.advance(1s);
         return held;
       },
       "pushPoll", Reply{{"state", "pending"}},
       [](T& t) {
         t.get<QPushButton>("pushCancelBtn")->click();
         t.get<QPushButton>("QrCodeLoginBtn")->click();
       },
       "tabOnline", nullptr,
       [](T& t) {
         // Read before the log is cleared, because the time at which the first code was issued is
         // kept nowhere else in this test.
         const double issued = t.daemon->of("qrStart").front().at;
         t.daemon->clear();
         t.tick(3);
         expectPolled(t, "qrPoll", "qr-1", 3);
         EXPECT_EQ(t.count("unlockPoll"), 3u);
         EXPECT_EQ(t.count("pushPoll"), 0u);
         // The code is renewed once it is 140 s old, and the new one polled.
         t.daemon->answer("qrStart", kRenewedQrStart);
         while (t.count("qrStart") == 0 && t.now() < 200) t.tick();
         ASSERT_EQ(t.count("qrStart"), 1u);
         const double age = t.daemon->last("qrStart")->at - issued;
         // The age is checked on one-second ticks, so the renewal falls on the first tick at or
         // after 140 s, which is less than a second later. The limit of 200 in the loop above ends
         // the test if the renewal never comes.
         EXPECT_GE(age, 140);
         EXPECT_LT(age, 141);
         t.daemon->clear();
         t.tick();
         expectPolled(t, "qrPoll", "qr-2", 1);
         EXPECT_EQ(testing_support::decodeQr(t.get<QLabel>("onlineImageView")->pixmap().toImage()),
                   std::vector<std::string>{kRenewedPayload});
       },
       approveQr},
      {"QR code opened again, its own approval", holdQrApproval, "qrPoll",
       Reply{{"state", "pending"}},
       [click](T& t) {
         click("DefaultLoginBtn")(t);
         click("otherUserQrBtn")(t);
       },
       "tabOnline", nullptr,
       [](T& t) {
         // The approved code is spent: the next tick brings a new one, which is polled.
         t.daemon->answer("qrStart", kRenewedQrStart);
         t.daemon->clear();
         // The three ticks are one renewal and two polls of the new code. A window that kept the
         // spent code would poll qr-1 and ask for nothing.
         t.tick(3);
         EXPECT_EQ(t.count("qrStart"), 1u);
         EXPECT_EQ(t.window->qrId(), "qr-2");
         expectPolled(t, "qrPoll", "qr-2", 2);
         EXPECT_EQ(testing_support::decodeQr(t.get<QLabel>("onlineImageView")->pixmap().toImage()),
                   std::vector<std::string>{kRenewedPayload});
       },
       approveQr},
      {"offline code, a remote unlock",
       [](T& t) {
         t.daemon->answer("status",
                          {{"configured", "true"}, {"online", "false"}, {"locked", "true"}});
         t.daemon->answer("qrPoll", {{"state", "pending"}});
         t.start();
         auto held = t.holdAnswer("unlockPoll", approvedWith("wrong"));
         t.main.advance(1s);
         return held;
       },
       "unlockPoll", Reply{{"state", "pending"}},
       [click](T& t) {
         click("offlineDefaultLoginBtn")(t);
         click("otherUserQrBtn")(t);
       },
       "tabOffline", nullptr,
       [](T& t) {
         // A new attempt at a code every 10 s, until the service is back with one.
         serviceBackAtTheSecondTry(t);
         t.daemon->clear();
         t.tick();
         expectPolled(t, "qrPoll", "qr-1", 1);
         // The daemon let the lock go with its answer: nothing to wait for any more.
         EXPECT_EQ(t.count("unlockPoll"), 0u);
       },
       approveQr},
      {"push, a QR approval", holdQrApproval, "qrPoll", Reply{{"state", "pending"}},
       [](T& t) {
         t.daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-1"}});
         t.get<QPushButton>("pushNotificationBtn")->click();
       },
       "tabPushNotification", nullptr,
       [](T& t) {
         t.daemon->clear();
         t.tick(3);
         expectPolled(t, "pushPoll", "p-1", 3);
         // The QR poll rests while the push pane is on show, and the failed QR approval must not
         // wake it or stop the push's own poll.
         EXPECT_EQ(t.count("qrPoll"), 0u);
         EXPECT_TRUE(t.shown("pushCancelBtn"));
       },
       approvePush},
      {"push sent again, the first push's approval", holdPush(approvedWith("wrong")), "pushPoll",
       Reply{{"state", "pending"}},
       [click](T& t) {
         // Cancelling ends p-1 and the retry sends p-2. The failed check belongs to p-1, so the
         // polls that follow must run on and name p-2.
         click("pushCancelBtn")(t);
         click("retrypushNotificationBtn")(t);
       },
       "tabPushNotification", nullptr,
       [](T& t) {
         t.daemon->clear();
         t.tick(3);
         expectPolled(t, "pushPoll", "p-2", 3);
         EXPECT_TRUE(t.shown("pushCancelBtn"));
       },
       approvePush},
      {"enrolment, a QR approval", holdQrApproval, "qrPoll", Reply{{"state", "pending"}},
       [](T& t) { t.window->showUserLoginScreen("alice", "g-1", true, "link"); }, "tabUserlogin",
       nullptr,
       [](T& t) {
         // The pane waits for the password: no poll runs behind it.
         t.daemon->clear();
         t.tick(3);
         EXPECT_TRUE(t.daemon->log().empty());
       },
       [](T& t) {
         // This row signs in by linking. It must send the grant g-1 with which the pane was
         // opened; the failed QR approval has no say in it.
         t.get<QLineEdit>("UserLogin_txtPassword")->setText("alice-mac");
         t.daemon->answer("enroll", {{"ok", "true"}, {"user", "alice"}, {"password", "pw"}});
         t.get<QPushButton>("UserLogin_proceedBtn")->click();
         t.settle();
         ASSERT_TRUE(t.daemon->last("enroll"));
         EXPECT_EQ(t.daemon->last("enroll")->args.at("grant"), "g-1");
       }},
      {"QR code, a remote unlock",
       [](T& t) {
         startLinked(t, {{"locked", "true"}});
         auto held = t.holdAnswer("unlockPoll", approvedWith("wrong"));
         t.main.advance(1s);
         return held;
       },
       "unlockPoll", Reply{{"state", "pending"}}, [](T&) {}, "tabOnline", nullptr,
       [](T& t) {
         // The code on show is polled each second; the daemon let the lock go with its answer.
         t.daemon->clear();
         t.tick(3);
         expectPolled(t, "qrPoll", "qr-1", 3);
         EXPECT_EQ(t.count("unlockPoll"), 0u);
       },
       approveQr},
      {"offline code the window went to, a remote unlock",
       [](T& t) {
         startLinked(t, {{"locked", "true"}});
         // The first reachability check finds the service gone while the unlock poll of the same
         // second is on its way.
         t.daemon->answer("status", {{"configured", "true"}, {"online", "false"}});
         // Changed after the start, so the window begins online and is taken offline by its own
         // check. The refused qrStart keeps it there until the row lets the service return.
         t.daemon->answer("qrStart", {{"ok", "false"}});
         auto held = t.holdAnswer("unlockPoll", approvedWith("wrong"));
         t.main.advance(1s);
         return held;
       },
       "unlockPoll", Reply{{"state", "pending"}}, [](T& t) { t.main.runPosted(); }, "tabOffline",
       nullptr,
       [](T& t) {
         // A new attempt at a code every 10 s; once the service is back, its code is polled.
         serviceBackAtTheSecondTry(t);
         t.daemon->clear();
         t.tick(3);
         expectPolled(t, "qrPoll", "qr-1", 3);
         EXPECT_EQ(t.count("unlockPoll"), 0u);
       },
       approveQr},
      {"password form, a QR approval that needs the Mac password", holdQrEnrol, "qrPoll",
       Reply{{"state", "pending"}}, click("DefaultLoginBtn"), "tabOtherUser", "tabUserlogin",
       linkingPaneWaits, proceedWithTheGrant},
      {"push, a QR approval that needs the Mac password", holdQrEnrol, "qrPoll",
       Reply{{"state", "pending"}},
       [](T& t) {
         t.daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-1"}});
         t.get<QPushButton>("pushNotificationBtn")->click();
       },
       "tabPushNotification", "tabUserlogin",
       [=](T& t) {
         pushWithdrawn("p-1")(t);
         linkingPaneWaits(t);
       },
       proceedWithTheGrant},
      {"QR code, a left push's approval that needs the Mac password", holdPush(kEnrolAlice),
       "pushPoll", Reply{{"state", "pending"}},
       [click](T& t) {
         click("pushCancelBtn")(t);
         click("QrCodeLoginBtn")(t);
       },
       "tabOnline", "tabUserlogin", linkingPaneWaits, proceedWithTheGrant},
      {"push sent again, the first push's approval that needs the Mac password",
       holdPush(kEnrolAlice), "pushPoll", Reply{{"state", "pending"}},
       [click](T& t) {
         click("pushCancelBtn")(t);
         click("retrypushNotificationBtn")(t);
       },
       "tabPushNotification", "tabUserlogin",
       [=](T& t) {
         // The person had already cancelled p-1, so the last withdrawal must name p-2, the push
         // under way when the linking pane took over.
         pushWithdrawn("p-2")(t);
         linkingPaneWaits(t);
       },
       proceedWithTheGrant},
  };
}

// Turns a case name into a file name: letters and digits stay, and a run of anything else becomes
// one dash. "push, a QR approval" gives "push-a-QR-approval", because the comma writes the dash
// and the space after it finds one there. Leading separators vanish, a trailing one would leave a
// dash.
std::string slug(const std::string& name) {
  std::string out;
  for (char c : name) {
    // isalnum is undefined for negative values, which a plain char holds for bytes above 127 on
    // platforms where it is signed; hence the cast.
    if (std::isalnum(static_cast<unsigned char>(c)))
      out += c;
    else if (!out.empty() && out.back() != '-')
      out += '-';
  }
  return out;
}

// The daemon spent the approval when it answered, so it acts whatever pane shows: its check
// fails, told over the pane on show, or it opens the linking pane with its grant. Either way, the
// pane on show works on as it would have without it, whoever switched to it, and the right
// password on that pane's road later signs in, once.
TEST_F(WindowTest, AKeptApprovalActsWhateverPaneShowsAndThatPaneWorksOn) {
  for (const KeptApproval& k : keptApprovals()) {
    SCOPED_TRACE(k.name);
    SetUp();
    auto held = k.send(*this);
    ASSERT_TRUE(held->waitInside());
    k.moveOn(*this);
    ASSERT_EQ(paneShown(), k.pane);
    // The order is fixed: first the quiet answer, then the release. Once the held reply is out,
    // the window may ask the same command again and would otherwise get another approval.
    daemon->answer(k.held, k.thereafter);
    held->release();
    settle();
    EXPECT_TRUE(engine->results.empty());
    if (k.opens == nullptr) {
      EXPECT_EQ(checked, (std::vector<std::pair<std::string, std::string>>{{"alice", "wrong"}}));
      EXPECT_TRUE(shown("infoMsg"));
      EXPECT_EQ(info(), "Invalid credentials, please try again.");
    } else {
      EXPECT_TRUE(checked.empty());
    }
    EXPECT_EQ(paneShown(), k.opens != nullptr ? k.opens : k.pane);
    save(window->window(), "signin-kept-" + slug(k.name));

    k.worksOn(*this);
    EXPECT_TRUE(engine->results.empty());
    k.approveAgain(*this);
    EXPECT_EQ(engine->results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
    auto written = [&](const char* key) {
      const auto* stored = engine->context(key);
      return stored ? stored->bytes : std::string("<none>");
    };
    EXPECT_EQ(written("username"), std::string("alice\0", 6));
    EXPECT_EQ(written("password"), std::string("pw\0", 3));
    // A failed approval has used one check, so the later sign-in is the second. An approval that
    // opened the linking pane checked nothing, so there the sign-in is the first.
    EXPECT_EQ(checked.size(), k.opens != nullptr ? 1u : 2u);
    EXPECT_EQ(paneShown(), "");
    daemon->clear();
    tick(3);
    EXPECT_TRUE(daemon->log().empty());
    EXPECT_EQ(engine->results.size(), 1u);
    TearDown();
  }
}

// The window closed, or was gone altogether, while the approval was on its way: nothing is
// checked, nothing opens and nothing starts.
TEST_F(WindowTest, AKeptApprovalLandingAfterTheWindowWentStartsNothing) {
  for (const bool destroyed : {false, true}) {
    for (const KeptApproval& k : keptApprovals()) {
      SCOPED_TRACE(k.name);
      SCOPED_TRACE(destroyed ? "window destroyed" : "window closed");
      SetUp();
      auto held = k.send(*this);
      ASSERT_TRUE(held->waitInside());
      k.moveOn(*this);
      const std::string pane = paneShown();
      // The handle and the weak pointer are taken while the window still exists. The handle can be
      // asked after the window is destroyed. The weak pointer does not keep the state alive, so
      // its expiry shows that the last request has let go of it.
      const RequestQueue::Handle queue = window->pollQueue().handle();
      const std::weak_ptr<signin::PollState> state = window->pollState();
      // The answer comes once the window has begun to go, not after it waited for the answer.
      std::thread answer([&] {
        signin_test::eventually([&] { return queue.closed(); });
        held->release();
      });
      if (destroyed) {
        owned.reset();
        window = nullptr;
      } else {
        window->close();
      }
      answer.join();
      // The request ends on its own thread and has posted what it would do by then.
      if (destroyed)
        ASSERT_TRUE(signin_test::eventually([&] { return state.expired(); }));
      else
        ASSERT_TRUE(signin_test::eventually([&] { return window->pollQueue().inFlight() == 0; }));
      main.runPosted();
      // The held request and those before it are dropped from the log, so what is counted is what
      // starts after the window went. Twelve seconds then cover the polls, the five-second check
      // and the ten-second attempts.
      daemon->clear();
      main.advance(12s);
      main.runPosted();
      EXPECT_TRUE(checked.empty());
      EXPECT_TRUE(engine->results.empty());
      EXPECT_TRUE(daemon->log().empty());
      if (!destroyed) {
        // Closing leaves the chosen pane as it was; the late approval must not switch a closed
        // window to the linking pane or to success.
        EXPECT_EQ(paneShown(), pane);
        EXPECT_FALSE(window->servicePolling() || window->pushPolling() || window->unlockPolling());
        EXPECT_FALSE(window->window()->isVisible());
      }
      TearDown();
    }
  }
}

// An approval that lands on the pane whose own road asked for it, with nothing opened since: a
// failed check is told, the pane stays with its poll stopped, and the person goes on with its
// buttons. A poll of another road beside it runs on.
struct AskedHere {
  const char* name;
  // Starts the window; the road's approval, with a password the check refuses, comes on the
  // next tick.
  std::function<void(signin_test::RoadTest&)> send;
  const char* pane;
  // What the window asks in the 12 s after the failure.
  std::vector<std::string> askedThen;
  // The person's way on, to a later approval with the right password.
  std::function<void(signin_test::RoadTest&)> wayOn;
};

TEST_F(WindowTest, AFailedCheckOnThePaneThatAskedStopsOnlyItsRoad) {
  using T = signin_test::RoadTest;
  auto backToTheQrCode = [](T& t) {
    t.get<QPushButton>("DefaultLoginBtn")->click();
    t.get<QPushButton>("otherUserQrBtn")->click();
    t.daemon->answer("qrPoll", approvedWith("pw"));
    // Two ticks are needed: the spent code is renewed in the first, and the second polls the new
    // code and gets the approval.
    t.tick(2);
  };
  const AskedHere cases[] = {
      {"QR code",
       [](T& t) {
         startLinked(t);
         t.daemon->answer("qrPoll", approvedWith("wrong"));
       },
       "tabOnline",
       {},
       backToTheQrCode},
      {"QR code with a lock pending",
       [](T& t) {
         startLinked(t, {{"locked", "true"}});
         t.daemon->answer("qrPoll", approvedWith("wrong"));
       },
       "tabOnline", std::vector<std::string>(12, "unlockPoll"), backToTheQrCode},
      {"push",
       [](T& t) {
         startLinked(t);
         t.daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-1"}});
         t.get<QPushButton>("pushNotificationBtn")->click();
         t.settle();
         t.daemon->answer("pushPoll", approvedWith("wrong"));
       },
       "tabPushNotification",
       {},
       [](T& t) {
         EXPECT_TRUE(t.shown("pushCancelBtn"));
         // The push's poll has stopped, yet the button must still answer and lead to the retry, or
         // the person would be stuck on this pane.
         t.get<QPushButton>("pushCancelBtn")->click();
         EXPECT_EQ(t.get<QLabel>("lblMainInfoTitle")->text().toStdString(),
                   "The request was cancelled.");
         t.daemon->answer("pushStart", {{"ok", "true"}, {"id", "p-2"}});
         t.daemon->answer("pushPoll", approvedWith("pw"));
         t.get<QPushButton>("retrypushNotificationBtn")->click();
         t.settle();
         t.tick();
       }},
  };
  for (const AskedHere& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.send(*this);
    tick();
    EXPECT_TRUE(engine->results.empty());
    EXPECT_EQ(checked, (std::vector<std::pair<std::string, std::string>>{{"alice", "wrong"}}));
    EXPECT_EQ(info(), "Invalid credentials, please try again.");
    EXPECT_EQ(paneShown(), c.pane);
    daemon->clear();
    tick(12);
    EXPECT_EQ(daemon->commands(), c.askedThen);
    c.wayOn(*this);
    EXPECT_EQ(engine->results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
    EXPECT_EQ(checked.size(), 2u);
    TearDown();
  }
}

// The same words stand spelled out in FirstStatusChoosesThePane, so a new wording has to be
// entered in both places.
const char kNotConfigured[] =
    "This Mac is not configured for Ziruvod Identity yet. Use the default sign-in.";

// The daemon away at the start: once it answers, its status takes the place of the defaults.
TEST_F(WindowTest, AfterALostStartTheDaemonsStatusIsReadAgain) {
  // No answer has been set, so the first status finds the daemon away and the window runs on its
  // defaults: the offline pane, with the password button on show.
  start();
  ASSERT_EQ(paneShown(), "tabOffline");
  EXPECT_EQ(info(), kNotConfigured);
  EXPECT_TRUE(shown("offlineDefaultLoginBtn"));
  daemon->answer("status", {{"configured", "true"},
                            {"online", "true"},
                            {"pushUser", "a@r"},
                            {"pushLocalUser", "alice"},
                            {"pushUserName", "Alice"},
                            {"passwordLogin", "false"}});
  daemon->answer("qrStart", kQrStart);
  daemon->answer("qrPoll", {{"state", "pending"}});
  // One tick does it all: the status is read again, its settings replace the defaults, and the
  // code is fetched. The line about the missing configuration has to go as well, because it is no
  // longer true.
  tick();
  EXPECT_EQ(paneShown(), "tabOnline");
  EXPECT_FALSE(shown("infoMsg"));
  EXPECT_TRUE(shown("pushNotificationBtn"));
  EXPECT_EQ(get<QPushButton>("pushNotificationBtn")->text().toStdString(), "Send a push to Alice");
  for (auto* button : window->window()->findChildren<QPushButton*>()) {
    if (button->property("action").toString() == "defaultlogin_click:") {
      EXPECT_TRUE(button->isHidden()) << button->objectName().toStdString();
    }
  }
  // Read once: later ticks ask for the status at the online pace, every 5 s.
  daemon->clear();
  tick(10);
  EXPECT_EQ(daemon->count("status"), 2);
}

TEST_F(WindowTest, AStartLostToAnUnconfiguredDaemonKeepsItsLine) {
  start();
  daemon->answer("status", {{"configured", "false"}, {"online", "false"}});
  daemon->clear();
  // Offline attempts are ten seconds apart, so eleven ticks reach past the next one. If each
  // attempt read the status again, the count below would be more than one.
  tick(11);
  EXPECT_EQ(paneShown(), "tabOffline");
  EXPECT_EQ(info(), kNotConfigured);
  EXPECT_TRUE(shown("infoMsg"));
  // Answered once: the offline attempts go on without asking again.
  EXPECT_EQ(daemon->count("status"), 1);
}

// The backdrop follows the main screen when it changes size; the footer stays centred 25 pt above
// its bottom.
TEST_F(WindowTest, TheBackdropFollowsAScreenChange) {
  window->showWindow();
  QPointer<QWidget> backdrop = window->backdrops().back();
  auto* footer = window->outlet("copyRightView");
  ASSERT_TRUE(backdrop && footer);
  // `mainScreen` is the size the window is told, and the Qt signal is emitted by hand, as no real
  // screen changes. The size must be set first, because the window reads it when the signal
  // arrives.
  mainScreen = QRect(0, 0, 1024, 640);
  QScreen* screen = QGuiApplication::primaryScreen();
  Q_EMIT screen->geometryChanged(*mainScreen);
  EXPECT_EQ(backdrop->geometry(), *mainScreen);
  EXPECT_EQ(footer->geometry().bottom() + 1, 640 - 25);
  // Centred anew for the new width; whole-number division puts an odd remainder on the right.
  EXPECT_EQ(footer->x(), (1024 - footer->width()) / 2);
  mainScreen = QRect(0, 0, 1280, 800);
  Q_EMIT qGuiApp->primaryScreenChanged(screen);
  EXPECT_EQ(backdrop->geometry(), *mainScreen);
  EXPECT_EQ(footer->geometry().bottom() + 1, 800 - 25);
  // A closed window follows no screen any more.
  window->close();
  // A size not used before in this test, so a backdrop that still listened would match it and fail
  // the check.
  mainScreen = QRect(0, 0, 800, 600);
  Q_EMIT screen->geometryChanged(*mainScreen);
  EXPECT_TRUE(!backdrop || backdrop->geometry() != *mainScreen);
  mainScreen.reset();
}

class NobodyAtTheConsole final : public platform::system::SystemInfo {
 public:
  std::optional<platform::system::ConsoleUser> consoleUser() const override { return {}; }
  std::string computerName() const override { return "Mac"; }
  std::optional<platform::system::OSVersion> osVersion() const override { return {}; }
};

// The host deactivates the mechanism right after its result, and the view goes with it: the ring
// stays until the person's desktop is up, and then the window closes and ends the host.
TEST_F(WindowTest, TheSuccessScreenOutlivesTheMechanism) {
  daemon->answer("status", kOnlineStatus);
  daemon->answer("qrStart", kQrStart);
  daemon->answer("qrPoll", {{"state", "approved"}, {"user", "alice"}, {"password", "pw"}});
  FixedProcessAccount account{"_securityagent"};
  NobodyAtTheConsole system;
  // The view gets the window through this factory, which moves it out of the fixture's `owned`; a
  // second call would hand over a null pointer. The fixture's raw `window` still points at the
  // same object and is used for the checks.
  auto view = std::make_unique<EXNameAndPasswordEx>(
      engine->callbacks(), engine->ref(), account, system, screens_test::noNetwork(),
      [this]() -> std::unique_ptr<SignInController> { return std::move(owned); });
  // Destroys the view while the engine is still dealing with the result, that is, with the
  // window's own sign-in code further up the call stack. Nothing after the result may rely on the
  // view, or on the view keeping the window alive.
  engine->deactivate = [&view] { view.reset(); };
  view->displayView();
  main.advance(500ms);
  ASSERT_TRUE(main.runUntil([&] { return shown("tabOnline"); }));
  tick();
  ASSERT_EQ(engine->results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
  EXPECT_TRUE(engine->deactivated);
  EXPECT_EQ(view, nullptr);
  EXPECT_TRUE(window->window()->isVisible());
  EXPECT_TRUE(shown("circularProgressbarView"));
  for (const auto& backdrop : window->backdrops()) EXPECT_TRUE(backdrop && backdrop->isVisible());
  main.advance(300ms);
  save(window->window(), "signin-success-after-the-mechanism");
  // The view is gone and there is no desktop yet: three seconds show that neither closes the
  // window. The desktop alone ends the wait, and the host is then ended once.
  tick(3);
  EXPECT_TRUE(window->window()->isVisible());
  EXPECT_EQ(terminated, 0);
  desktop = true;
  main.advance(1s);
  EXPECT_FALSE(window->window()->isVisible());
  EXPECT_TRUE(window->closed());
  EXPECT_EQ(terminated, 1);
}

}  // namespace
}  // namespace varovuruz
