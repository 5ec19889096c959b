/*
 * Checks that the older sign-in screen's handlers still answer to their names but leave the live
 * sign-in alone. One test opens a real sign-in window through the mechanism view, records the
 * window's pixels, the engine's calls, the daemon's commands and the handler state, runs the
 * handlers, and compares everything again. The other tests build the older screen by itself, some
 * with plain Qt widgets connected as outlets, and check which panes each handler shows or hides.
 * Online or offline is decided by a routing table written under a temporary root. The clock and
 * main thread are shared by the whole process, and the live test swaps the shared configuration
 * and puts it back at its end.
 */
#include "plugin/screens/mechanism_view_legacy.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/frame/fake_engine.h"
#include "plugin/frame/scripted_daemon.h"
#include "plugin/frame/test_app.h"
#include "plugin/screens/mechanism_view.h"
#include "plugin/screens/signin_window.h"
#include "testing/support/temp_root.h"

namespace varovuruz {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;

// Every name the older screen exposes to an interface file.
const char* const kSelectors[] = {"otherUserClick:",
                                  "passwordlessUserClick:",
                                  "signInClick:",
                                  "signInOffineClick:",
                                  "closeClick:",
                                  "restartClick:",
                                  "shutdownClick:",
                                  "userLogin_procedd_click:",
                                  "userLogin_cancel_click:",
                                  "InitQRCodeEx",
                                  "authModeEx",
                                  "refreshQRCodeEx",
                                  "activeTiming",
                                  "remoteLoadViewWithNoti:"};

// The column titles of the Linux routing table. Written without a route below them, they stand for
// a machine that has no way out.
const char kHeader[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
const char kDefaultRoute[] = "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";

// A routing table and its interface under the temporary root, with or without a way out.
NetworkReachability routeTable(const testing_support::TempRoot& root, bool reachable) {
  root.writeFile("/proc/net/route", std::string(kHeader) + (reachable ? kDefaultRoute : ""));
  // The interface is up in both cases, so the missing default route is the one thing that makes
  // the machine unreachable.
  root.writeFile("/sys/class/net/eth0/operstate", "up\n");
  return NetworkReachability(root.path("/proc/net/route"), root.path("/sys/class/net"));
}

// The GUI thread's timers live as long as the process, as in the agent host: a request still on
// the sign-in window's poll queue when a test ends may read the clock.
platform::ManualClock& processClock() {
  // Held through a pointer that is not deleted, so no destructor ends the clock at process exit
  // while something can still read it.
  static auto* clock = new platform::ManualClock();
  return *clock;
}
// Runs on processClock(), so advancing this main thread moves the clock its timers see. Work left
// by one test is still here in the next, so compare timer counts before and after instead of
// expecting zero.
platform::ui::ManualMainThread& processMain() {
  static auto* main = new platform::ui::ManualMainThread(processClock());
  return *main;
}

// With nobody at the console, the _securityagent account gets the sign-in window from displayView;
// a signed-in console user would lead to the approval path instead.
class NoConsole final : public platform::system::SystemInfo {
 public:
  std::optional<platform::system::ConsoleUser> consoleUser() const override { return {}; }
  std::string computerName() const override { return "Mac"; }
  std::optional<platform::system::OSVersion> osVersion() const override { return {}; }
};

// What can be seen of the older screen's own state.
struct LegacyState {
  std::optional<std::string> mUserName;
  // True as soon as one of the five timer members is set, so a handler that starts a timer shows
  // up here whichever one it is.
  bool timerRunning;
  std::vector<double> times;
  bool bIsFirstAuth, UserLogin_passwordMode, lockScreenMode;
  std::vector<std::string> texts;
  size_t queueThreads;
  // Compares member by member, so a field takes part in the before and after check only once it is
  // declared above and also filled in by of().
  bool operator==(const LegacyState&) const = default;

  // The braces fill the members by position, so the values must stay in the order of the
  // declarations. The same holds inside the two lists, whose expected contents the live test
  // spells out by position.
  static LegacyState of(const LegacyInViewSignIn& s) {
    return {s.mUserName,
            s.pollingTimer || s.authModeTimer || s.apiPoolTimer || s.refreshQRCodeTimer ||
                s.authInitModeTimer,
            {s.pollingTime, s.authModeTime, s.apiPoolTime, s.refreshQRCodeTime, s.authInitModeTime},
            s.bIsFirstAuth,
            s.UserLogin_passwordMode,
            s.lockScreenMode,
            {s.usertype, s.domain, s.email, s.appID, s.encShareSecret, s.mfaSecret, s.sMode},
            s.queueMsg.threadCount()};
  }
};

// Runs every handler of the older screen, with the notifications it might be sent.
void runEveryHandler(EXNameAndPasswordEx& view, const std::string& commandMarker) {
  // The map has the shape of a login request, and the plain string further down is an argument of
  // the wrong type. With 14 selectors and three arguments each, the loop makes 42 calls, and each
  // must be recognised.
  QVariantMap login{{"command", "process_login"}, {"username", "ayse"}, {"password", "pw"}};
  for (const char* selector : kSelectors) {
    for (const QVariant& argument : {QVariant(), QVariant(login), QVariant(QString("x"))})
      EXPECT_TRUE(view.performSelector(selector, argument)) << selector;
  }
  view.startApiPoolThread();
  view.showHideControls(true);
  view.showHideControls(false);
  view.remoteLoadView(login);
  // The command would create the marker file if it ran, so the caller can tell from the file
  // system whether it did.
  EXPECT_EQ(view.shellAdmin("touch '" + commandMarker + "'"), "");
  view.process_login("ayse", "pw");
  view.write_log("line");
  view.loadConfigSettings();
  view.gotoNextScreen();
  // Disabled first and enabled last, so the view is left enabled for whatever the test does next.
  view.setEnabled(false);
  view.setEnabled(true);
}

TEST(LegacyInViewSignInTest, LiveViewRunsTheOlderScreensHandlersAndNothingChanges) {
  testing::testApp();
  testing_support::TempRoot root;
  NetworkReachability reachability = routeTable(root, true);
  // A tenant set, so InitQRCodeEx goes as far as it can.
  const auto previous = AppConfiguration::shared();
  // The shared configuration is process-wide, so the earlier one is kept in previous and put back
  // once the view is gone; otherwise later tests would see this tenant.
  auto configuration = std::make_shared<AppConfiguration>();
  configuration->setTenantURL("https://tenant.rorezov.example");
  AppConfiguration::setShared(configuration);

  platform::ui::ManualMainThread& main = processMain();
  FakeEngine engine;
  FixedProcessAccount account("_securityagent");
  NoConsole system;
  // Uses the main thread's own clock, so main.advance() moves time for the daemon's answers and
  // the window's timers together.
  testing::ScriptedDaemon daemon(main.clock());
  daemon.answer("status", {{"ok", "true"}, {"configured", "true"}, {"online", "true"}});
  daemon.answer("qrStart",
                {{"ok", "true"}, {"id", "qr-1"}, {"payload", "rorezov://passwordless/legacy"}});
  // Only observes the window. The factory fills it in and hands ownership on, so it stays null
  // until displayView asks for a window and must not be used after the view is reset.
  RorezovSignInEx* window = nullptr;
  SignInFactory signIn = [&]() -> std::unique_ptr<SignInController> {
    SignInEnvironment env;
    env.main = &main;
    env.daemon = &daemon;
    // Refuses each password, so a handler that did reach the password check could not complete a
    // sign-in by it.
    env.checkPassword = [](const std::string&, const std::string&,
                           platform::directory::PasswordOrigin) { return false; };
    env.desktopLoaded = [] { return false; };
    // Does nothing, so a request to terminate cannot end the test process.
    env.terminate = [] {};
    auto made = std::make_unique<RorezovSignInEx>(std::move(env));
    window = made.get();
    return made;
  };
  auto view = std::make_unique<EXNameAndPasswordEx>(engine.callbacks(), engine.ref(), account,
                                                    system, signIn, nullptr, reachability);
  // Taken before displayView, so the comparison at the end covers opening the window as well as
  // running the handlers.
  const LegacyState fresh = LegacyState::of(*view);
  EXPECT_FALSE(fresh.timerRunning);
  // In the order of LegacyState::of: polling, auth mode, API pool, QR refresh and initial mode.
  // The refresh interval is 355, the initial mode 3, and the other three are 5.
  EXPECT_EQ(fresh.times, (std::vector<double>{5.0, 5.0, 5.0, 355.0, 3.0}));
  EXPECT_EQ(fresh.texts, (std::vector<std::string>{"local", "", "", "", "", "", "locked"}));
  EXPECT_EQ(view->queueMsg.label(), "com.RorezovCP.Queue");

  view->displayView();
  ASSERT_NE(window, nullptr);
  // Time passes first, then the main thread runs until the online pane is up, then posted work is
  // drained. The baseline below needs a window that has settled, or a late repaint or request
  // would look like something a handler did.
  main.advance(500ms);
  auto online = [&] { return !window->outlet("tabOnline")->isHidden(); };
  ASSERT_TRUE(main.runUntil(online));
  main.runPosted();

  // This picture and the three records after it form the baseline, so they must be taken before
  // the first handler runs.
  const QImage before = window->window()->grab().toImage();
  const size_t timers = main.pendingTimers();
  const size_t calls = engine.calls.size();
  const std::vector<std::string> asked = daemon.commands();

  const std::string marker = root.path("/ran");
  ::testing::internal::CaptureStdout();
  runEveryHandler(*view, marker);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Work that a handler had only queued would run here, before the comparisons, and so could not
  // slip past them.
  main.runPosted();

  // The screen a person sees, the engine, the daemon and the main thread saw nothing of it.
  const QImage after = window->window()->grab().toImage();
  // QImage::save does not create missing folders. The picture is written before it is compared, so
  // a failed comparison still leaves it to look at.
  QDir().mkpath(SCREENSHOT_DIR);
  ASSERT_TRUE(after.save(QString(SCREENSHOT_DIR) + "/mechanism-view-older-handlers-run.png"));
  EXPECT_TRUE(before == after) << "the sign-in window changed";
  EXPECT_TRUE(online());
  EXPECT_EQ(engine.calls.size(), calls);
  EXPECT_TRUE(engine.results.empty());
  EXPECT_EQ(engine.context("username"), nullptr);
  EXPECT_EQ(engine.context("password"), nullptr);
  // Compares the whole command list, so a handler that sent even one more request to the daemon
  // would make it longer and fail here.
  EXPECT_EQ(daemon.commands(), asked);
  EXPECT_EQ(main.pendingTimers(), timers);
  EXPECT_EQ(view->signInWindow(), window);
  EXPECT_TRUE(LegacyState::of(*view) == fresh);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Proof that the handlers did run: activeTiming printed its line. Without this, the unchanged
  // state above could also mean that nothing had been called.
  EXPECT_NE(out.find("timer block executed\n"), std::string::npos) << out;

  // The live view still decides as before: a password in the context now allows at once.
  engine.setContext("password", std::string("pw\0", 3));
  view->displayView();
  // The list was empty after the handlers ran, so one allow here comes from this second
  // displayView alone.
  EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});

  // The view goes while the engine, daemon and account it was given still exist, and work posted
  // during its teardown runs before those locals are destroyed.
  view.reset();
  main.runPosted();
  AppConfiguration::setShared(previous);
}

TEST(LegacyInViewSignInTest, ShellAdminRunsNothingAndSaysSo) {
  testing_support::TempRoot root;
  NetworkReachability reachability = routeTable(root, true);
  LegacyInViewSignIn screen(reachability);
  const std::string marker = root.path("/ran");
  // A plain command, one with quotes and a backslash, and an empty one. The reply must be the same
  // for all three, whatever the text holds.
  for (const std::string& command :
       {"touch '" + marker + "'", "echo \"a\\\"\"; touch '" + marker + "'", std::string()}) {
    SCOPED_TRACE(command);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(screen.shellAdmin(command), "");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // An exact match, so the command's text is not echoed and nothing else is printed.
    EXPECT_EQ(out, "shellAdmin: running commands with administrator privileges is not supported\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

TEST(LegacyInViewSignInTest, ActiveTimingWritesItsLine) {
  testing_support::TempRoot root;
  NetworkReachability reachability = routeTable(root, false);
  LegacyInViewSignIn screen(reachability);
  ::testing::internal::CaptureStdout();
  screen.activeTiming();
  // Equality, not a search as in the live test, so one call must write exactly one line.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "timer block executed\n");
}

TEST(LegacyInViewSignInTest, ExposesExactlyItsSelectorNames) {
  testing_support::TempRoot root;
  NetworkReachability reachability = routeTable(root, false);
  LegacyInViewSignIn screen(reachability);
  ::testing::internal::CaptureStdout();
  // Output is captured only to keep the handlers' lines out of the test log. The colon belongs to
  // a selector's name: "otherUserClick:" is known here, while "otherUserClick" is refused below.
  for (const char* selector : kSelectors) EXPECT_TRUE(screen.performSelector(selector)) << selector;
  ::testing::internal::GetCapturedStdout();
  // The sign-in window's actions and the handlers' plain names are not selectors of this screen.
  for (const char* other : {"otherUserClick", "remoteLoadView:", "userlogin_CanelClick:",
                            "startApiPoolThread", "shellAdmin:", ""})
    EXPECT_FALSE(screen.performSelector(other)) << other;
}

// With outlets connected, as an interface file would connect them.
struct Screen {
  // Qt needs an application object before the first widget, and members are built in declaration
  // order, so this must stay ahead of parent.
  QApplication& app = testing::testApp();
  testing_support::TempRoot root;
  NetworkReachability reachability;
  LegacyInViewSignIn s;
  // Owns the outlet widgets. As the last member it is destroyed first, and the QPointers in the
  // screen then turn null instead of dangling.
  QWidget parent;

  explicit Screen(bool online) : reachability(routeTable(root, online)), s(reachability) {
    for (QPointer<QWidget>* pane :
         {&s.tabOtherUser, &s.tabOffline, &s.tabOnline, &s.progressQRCodeLoading})
      *pane = new QWidget(&parent);
    for (QPointer<QLabel>* label :
         {&s.infoMsg, &s.imageView, &s.defaultimageView, &s.otherUserLabel,
          &s.passwordlessUserLabel, &s.txtQRCodeLoading})
      *label = new QLabel(&parent);
    for (QPointer<QLineEdit>* field : {&s.username, &s.password}) *field = new QLineEdit(&parent);
    for (QPointer<QPushButton>* button : {&s.signIn, &s.otherUser, &s.passwordLessUser})
      *button = new QPushButton(&parent);
  }
  // The shown outlets among the ones the handlers switch, by name.
  std::string shown() const {
    // Names come out in the order of this table, not in the order the widgets were shown, so the
    // expected strings must follow it: tabOnline before progress, progress before txtProgress.
    std::string names;
    const std::pair<const char*, const QWidget*> outlets[] = {
        {"tabOtherUser", s.tabOtherUser},
        {"tabOffline", s.tabOffline},
        {"tabOnline", s.tabOnline},
        {"progress", s.progressQRCodeLoading},
        {"txtProgress", s.txtQRCodeLoading},
        {"infoMsg", s.infoMsg},
        {"imageView", s.imageView},
        {"defaultimageView", s.defaultimageView},
        {"username", s.username},
        {"password", s.password},
        {"signIn", s.signIn},
        {"passwordLessUser", s.passwordLessUser},
        {"otherUserLabel", s.otherUserLabel},
        {"otherUser", s.otherUser},
        {"passwordlessUserLabel", s.passwordlessUserLabel}};
    // The parent is never shown, so isVisible() would be false for each child. isHidden() looks at
    // the widget's own flag, which show() and hide() change even under a hidden parent.
    for (const auto& [name, outlet] : outlets)
      if (!outlet->isHidden()) names += std::string(names.empty() ? "" : " ") + name;
    return names;
  }
  // Shows exactly the named outlets.
  void show(const std::string& names) {
    // Hides each outlet first, including those the map below does not name, such as username and
    // infoMsg. An empty list therefore leaves nothing shown.
    for (QWidget* w : parent.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) w->hide();
    std::istringstream words(names);
    const std::map<std::string, QWidget*> byName = {{"tabOtherUser", s.tabOtherUser},
                                                    {"tabOffline", s.tabOffline},
                                                    {"tabOnline", s.tabOnline},
                                                    {"progress", s.progressQRCodeLoading},
                                                    {"txtProgress", s.txtQRCodeLoading},
                                                    {"imageView", s.imageView},
                                                    {"defaultimageView", s.defaultimageView}};
    // at() throws on an unknown name, so a misspelt outlet in a case fails the test instead of
    // being skipped.
    for (std::string name; words >> name;) byName.at(name)->show();
  }
};

TEST(LegacyInViewSignInTest, HandlersSwitchTheConnectedPanes) {
  struct Case {
    const char* name;
    bool reachable;
    const char* before;
    // Holds either a member function, called on the screen passed in, or a lambda for handlers
    // that need an argument.
    std::function<void(LegacyInViewSignIn&)> handler;
    const char* after;
  };
  // The first five rows cover authModeEx. It swaps tabOffline and tabOnline when reachability has
  // changed, and going offline also hides the loading outlets. When the pane already fits,
  // progress stays as it was, and while tabOtherUser is shown nothing moves even though the
  // network is gone.
  const Case cases[] = {
      {"back online", true, "tabOffline", &LegacyInViewSignIn::authModeEx, "tabOnline"},
      {"gone offline", false, "tabOnline progress txtProgress", &LegacyInViewSignIn::authModeEx,
       "tabOffline"},
      {"still offline", false, "tabOffline", &LegacyInViewSignIn::authModeEx, "tabOffline"},
      {"still online", true, "tabOnline progress", &LegacyInViewSignIn::authModeEx,
       "tabOnline progress"},
      {"other user pane stays", false, "tabOtherUser tabOnline", &LegacyInViewSignIn::authModeEx,
       "tabOtherUser tabOnline"},
      {"other user", true, "tabOnline imageView progress txtProgress",
       [](LegacyInViewSignIn& s) { s.otherUserClick(nullptr); }, "tabOtherUser defaultimageView"},
      {"passwordless, online", true, "tabOtherUser defaultimageView",
       [](LegacyInViewSignIn& s) { s.passwordlessUserClick(nullptr); }, "tabOnline imageView"},
      {"passwordless, offline", false, "tabOtherUser defaultimageView",
       [](LegacyInViewSignIn& s) { s.passwordlessUserClick(nullptr); }, "tabOffline imageView"},
      {"passwordless user controls", true, "",
       [](LegacyInViewSignIn& s) { s.showHideControls(true); }, "otherUser passwordlessUserLabel"},
      {"password user controls", true, "", [](LegacyInViewSignIn& s) { s.showHideControls(false); },
       "username password signIn passwordLessUser otherUserLabel"},
      {"offline sign-in", true, "", [](LegacyInViewSignIn& s) { s.signInOffineClick(nullptr); },
       "infoMsg"},
      {"QR image shown, loading hidden", true, "progress txtProgress",
       &LegacyInViewSignIn::startApiPoolThread, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new screen for each row, so no pane or timer carries over from the row before.
    Screen screen(c.reachable);
    screen.show(c.before);
    c.handler(screen.s);
    EXPECT_EQ(screen.shown(), c.after);
    // Switching panes must not start a timer either.
    EXPECT_FALSE(screen.s.authInitModeTimer || screen.s.authModeTimer || screen.s.apiPoolTimer);
  }
}

TEST(LegacyInViewSignInTest, OfflineSignInPointsToTheSignInScreen) {
  Screen screen(false);
  screen.s.signInOffineClick(nullptr);
  EXPECT_EQ(screen.s.infoMsg->text(), "Use the Ziruvod sign-in screen for offline sign-in.");
}

TEST(LegacyInViewSignInTest, QrImageIsReadUnderTheSystemRoot) {
  Screen screen(true);
  QImage qr(40, 40, QImage::Format_RGB32);
  qr.fill(Qt::black);
  // The folder has to exist before save() is called, since QImage does not create it.
  QDir().mkpath(QString::fromStdString(screen.root.path("/usr/local/var/RorezovCP")));
  ASSERT_TRUE(
      qr.save(QString::fromStdString(screen.root.path("/usr/local/var/RorezovCP/qrCode.png"))));
  screen.s.startApiPoolThread();
  // The size matches the file's 40 by 40, so the picture came from there and was not scaled. In
  // the pane table the same handler runs without this file and still hides the loading outlets.
  EXPECT_EQ(screen.s.imageView->pixmap().size(), QSize(40, 40));
}

TEST(LegacyInViewSignInTest, MechanismViewEnablesTheOlderFieldsAndHidesItsPanes) {
  testing::testApp();
  testing_support::TempRoot root;
  NetworkReachability reachability = routeTable(root, true);
  FakeEngine engine;
  FixedProcessAccount account("root");
  NoConsole system;
  // No sign-in factory is given. The account is root, which displayView sends to the approval
  // path, so no window is asked for.
  EXNameAndPasswordEx view(engine.callbacks(), engine.ref(), account, system, nullptr, nullptr,
                           reachability);
  QWidget parent;
  view.username = new QLineEdit(&parent);
  view.password = new QLineEdit(&parent);
  view.tabOnline = new QWidget(&parent);
  view.setEnabled(false);
  EXPECT_FALSE(view.username->isEnabled());
  EXPECT_FALSE(view.password->isEnabled());
  view.setEnabled(true);
  EXPECT_TRUE(view.username->isEnabled());
  // A new child widget starts hidden, so it is shown first; otherwise the check after displayView
  // would pass without anything having hidden it.
  view.tabOnline->show();
  view.displayView();
  EXPECT_TRUE(view.tabOnline->isHidden());
}

}  // namespace
}  // namespace varovuruz
