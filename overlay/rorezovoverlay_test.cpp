#include "overlay/rorezovoverlay.h"

#include <gtest/gtest.h>
#include <qpa/qwindowsysteminterface.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <deque>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "overlay/app_delegate.h"
#include "overlay/test_daemon.h"
#include "testing/support/time_limit.h"

namespace duzevizuvu {
namespace {

using namespace std::chrono_literals;

// ---- The rules without a window.

TEST(OverlayRules, TheButtonShowsOnlyAfterAHandOverToTheStockLogin) {
  struct Case {
    StringMap state;
    bool show;
  };
  const Case cases[] = {
      {{{"ok", "true"}, {"ziruvod", "true"}, {"active", "false"}}, true},
      {{{"ziruvod", "true"}, {"active", "false"}}, true},
      {{{"ok", "true"}, {"ziruvod", "true"}, {"active", "true"}}, false},
      {{{"ok", "true"}, {"ziruvod", "false"}, {"active", "false"}}, false},
      {{{"ok", "true"}, {"ziruvod", "false"}, {"active", "true"}}, false},
      {{{"ok", "true"}, {"ziruvod", "true"}}, false},
      {{{"ok", "true"}, {"active", "false"}}, false},
      {{{"ziruvod", "TRUE"}, {"active", "false"}}, false},
      {{{"ziruvod", "true"}, {"active", ""}}, false},
      {{{"ok", "false"}}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const auto& [k, v] : c.state) text += k + "=" + v + " ";
    EXPECT_EQ(shouldShow(c.state), c.show) << text;
  }
}

TEST(OverlayRules, ColoursFromHexText) {
  struct Case {
    const char* text;
    int r, g, b;
  };
  const Case cases[] = {
      {"#1d1d1f", 0x1d, 0x1d, 0x1f},
      {" 1d1d1f\n", 0x1d, 0x1d, 0x1f},
      {"0x1d1d1f", 0x1d, 0x1d, 0x1f},
      {"##FF8000", 0xff, 0x80, 0x00},
      {"#ff#00#10", 0xff, 0x00, 0x10},
      {"1dz", 0x00, 0x00, 0x1d},
      {"zz", 0, 0, 0},
      {"", 0, 0, 0},
      {"0x", 0, 0, 0},
      {"#12345678", 0x34, 0x56, 0x78},
      {"ffffffffffffffffffff", 0xff, 0xff, 0xff},
  };
  for (const Case& c : cases) {
    QColor colour = colorFromHex(c.text);
    EXPECT_EQ(colour, QColor(c.r, c.g, c.b)) << '"' << c.text << '"';
  }
  EXPECT_NEAR(colorFromHex("#1d1d1f", 0.5).alphaF(), 0.5, 1e-4);
  EXPECT_EQ(colorFromHex("#1d1d1f").alpha(), 255);
}

TEST(OverlayRules, TheLogoIsCutToItsMark) {
  EXPECT_EQ(logoCropRect(QSize(384, 384)), QRect(94, 100, 196, 186));
  EXPECT_EQ(logoCropRect(QSize(768, 384)), QRect(188, 100, 392, 186));
  EXPECT_EQ(logoCropRect(QSize(100, 100)), QRect(24, 26, 52, 49));  // 24.48, 26.04, 51.04, 48.44

  QImage image(768, 768, QImage::Format_ARGB32);
  image.fill(Qt::white);
  image.setPixelColor(188, 200, Qt::red);    // the cut's top-left pixel
  image.setPixelColor(187, 200, Qt::green);  // just outside it
  QImage cut = cropLogo(image);
  EXPECT_EQ(cut.size(), QSize(392, 372));
  EXPECT_EQ(cut.pixelColor(0, 0), QColor(Qt::red));
  EXPECT_TRUE(cropLogo(QImage()).isNull());
}

TEST(OverlayRules, TheWindowSitsAtTheMainScreensBottomLeft) {
  struct Case {
    std::optional<QRect> screen;
    QPoint topLeft;
  };
  const Case cases[] = {
      {QRect(0, 0, 1920, 1080), QPoint(24, 1080 - 24 - 48)},
      {QRect(0, 0, 800, 600), QPoint(24, 528)},
      // A main screen to the right of, or above, the desktop's origin.
      {QRect(1920, 0, 1280, 800), QPoint(1944, 728)},
      {QRect(-1440, -900, 1440, 900), QPoint(-1416, -72)},
      {QRect(0, 120, 2560, 1440), QPoint(24, 1488)},
      {std::nullopt, QPoint(24, 24)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windowTopLeft(c.screen), c.topLeft) << (c.screen ? c.screen->x() : -1);
  }
}

// ---- The window, on the manual clock.

// Runs each piece of background work only when the test says so.
class StepBackground final : public Background {
 public:
  void run(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  size_t pending() {
    std::lock_guard lock(mutex_);
    return work_.size();
  }
  // Runs the oldest piece of work on this thread; false when there is none.
  bool step() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (work_.empty()) return false;
      next = std::move(work_.front());
      work_.pop_front();
    }
    next();
    return true;
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> work_;
};

// The daemon's answers, per command, and the commands it was sent.
class ScriptedDaemon final : public DaemonChannel {
 public:
  StringMap call(std::string_view cmd) override {
    std::lock_guard lock(mutex_);
    sent.emplace_back(cmd);
    return replies[std::string(cmd)];
  }
  void answer(const std::string& cmd, StringMap reply) {
    std::lock_guard lock(mutex_);
    replies[cmd] = std::move(reply);
  }
  std::vector<std::string> takeSent() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent, {});
  }

 private:
  std::mutex mutex_;
  std::map<std::string, StringMap> replies;
  std::vector<std::string> sent;
};

class RecordingSwitch final : public LoginSwitch {
 public:
  void switchToLoginWindow() override { ++switches; }
  int switches = 0;
};

const StringMap kHandedOver = {{"ok", "true"}, {"ziruvod", "true"}, {"active", "false"}};
const StringMap kActive = {{"ok", "true"}, {"ziruvod", "true"}, {"active", "true"}};

class OverlayWindow : public ::testing::Test {
 protected:
  // Launches the program's delegate: the window is loaded, shown, and asks for the state once.
  void launch() {
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(delegate.checkAD() && delegate.checkAD()->signIn);
    overlay = &*delegate.checkAD()->signIn;
  }
  // Launches while the stock login shows, with the button on show once the first state came.
  void launchHandedOver() {
    daemon.answer("state", kHandedOver);
    ASSERT_NO_FATAL_FAILURE(launch());
    settle();
    ASSERT_TRUE(shown());
  }
  // Runs the queued daemon calls and then what they hand back to the GUI thread.
  void settle() {
    while (background.step()) {
    }
    mainThread.runPosted();
  }
  bool shown() { return overlay->window()->isVisible(); }
  QPushButton* button() { return overlay->authChangebtn; }

  // The window as a person sees it at the bottom-left corner of a dark login screen.
  void saveScreenshot(const QString& name) {
    QDir().mkpath(SCREENSHOT_DIR);
    QPixmap window = overlay->window()->grab();
    QImage corner(window.width() + 2 * 24, window.height() + 2 * 24, QImage::Format_RGB32);
    corner.fill(QColor(0x3a, 0x3f, 0x4b));
    QPainter painter(&corner);
    painter.drawPixmap(24, 24, window);
    painter.end();
    ASSERT_TRUE(corner.save(QString(SCREENSHOT_DIR) + "/" + name));
  }

  platform::ManualClock clock;
  platform::ui::ManualMainThread mainThread{clock};
  StepBackground background;
  ScriptedDaemon daemon;
  RecordingSwitch loginSwitch;
  AppDelegate delegate{mainThread, background, daemon, loginSwitch};
  rorezovoverlay* overlay = nullptr;
};

TEST_F(OverlayWindow, AtLaunchTheWindowFollowsTheDaemonsFirstAnswer) {
  for (const StringMap& state : {kHandedOver, kActive, StringMap{}}) {
    AppDelegate fresh{mainThread, background, daemon, loginSwitch};
    daemon.answer("state", state);
    fresh.applicationDidFinishLaunching();
    overlay = &*fresh.checkAD()->signIn;
    EXPECT_EQ(background.pending(), 1u);
    settle();
    EXPECT_EQ(daemon.takeSent(), std::vector<std::string>{"state"});
    EXPECT_EQ(shown(), shouldShow(state));
  }
}

TEST_F(OverlayWindow, TheButtonAppearsOnTheNextRefreshAndHidesWhenTheDaemonStops) {
  daemon.answer("state", kActive);
  ASSERT_NO_FATAL_FAILURE(launch());
  settle();
  EXPECT_FALSE(shown());

  // The login window is handed to the stock sign-in: the next 5 s tick shows the button.
  daemon.answer("state", kHandedOver);
  mainThread.advance(4900ms);
  EXPECT_EQ(background.pending(), 0u);
  mainThread.advance(100ms);
  EXPECT_EQ(background.pending(), 1u);
  settle();
  EXPECT_TRUE(shown());
  EXPECT_TRUE(button()->isEnabled());

  // No daemon any more: the next tick hides it.
  daemon.answer("state", {});
  mainThread.advance(5s);
  settle();
  EXPECT_FALSE(shown());
  EXPECT_EQ(daemon.takeSent(), (std::vector<std::string>{"state", "state", "state"}));
}

TEST_F(OverlayWindow, AClickRestoresTheSignInAndSwitchesOnlyWhenSessionsExist) {
  struct Case {
    const char* name;
    StringMap restore;
    int switches;
  };
  const Case cases[] = {
      {"sessions", {{"ok", "true"}, {"switch", "true"}}, 1},
      {"no sessions", {{"ok", "true"}, {"switch", "false"}}, 0},
      {"refused", {{"ok", "false"}}, 0},
      {"no answer", {}, 0},
      {"switch without ok", {{"switch", "true"}}, 1},
      {"switch not exactly true", {{"ok", "true"}, {"switch", "yes"}}, 0},
  };
  ASSERT_NO_FATAL_FAILURE(launchHandedOver());
  daemon.takeSent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loginSwitch.switches = 0;
    daemon.answer("restoreLogin", c.restore);
    QTest::mouseClick(button(), Qt::LeftButton);
    EXPECT_FALSE(button()->isEnabled());
    // A second click during the call hits a disabled button.
    QTest::mouseClick(button(), Qt::LeftButton);
    EXPECT_EQ(background.pending(), 1u);
    settle();
    EXPECT_TRUE(button()->isEnabled());
    EXPECT_EQ(loginSwitch.switches, c.switches);
    // A refresh follows every click.
    EXPECT_EQ(background.pending(), 1u);
    settle();
    EXPECT_EQ(daemon.takeSent(), (std::vector<std::string>{"restoreLogin", "state"}));
  }
}

TEST_F(OverlayWindow, AfterARestoreTheFollowingRefreshHidesTheButton) {
  ASSERT_NO_FATAL_FAILURE(launchHandedOver());
  daemon.answer("restoreLogin", {{"ok", "true"}, {"switch", "false"}});
  daemon.answer("state", kActive);
  QTest::mouseClick(button(), Qt::LeftButton);
  settle();  // the restore
  EXPECT_TRUE(shown());
  settle();  // the refresh that follows it
  EXPECT_FALSE(shown());
  EXPECT_EQ(loginSwitch.switches, 0);
}

// Closing the program's only window would end the program: the window refuses a close that
// comes from the window system, and keeps asking the daemon.
TEST_F(OverlayWindow, AWindowManagersCloseLeavesTheWindowShownAndWorking) {
  ASSERT_NO_FATAL_FAILURE(launchHandedOver());
  daemon.takeSent();
  QWindow* handle = overlay->window()->windowHandle();
  ASSERT_NE(handle, nullptr);
  // What a window manager's close (WM_DELETE_WINDOW) reaches the program as.
  EXPECT_FALSE(
      QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(
          handle));
  EXPECT_TRUE(shown());
  // The button still works and the refresh still runs.
  daemon.answer("restoreLogin", {{"ok", "true"}, {"switch", "false"}});
  QTest::mouseClick(button(), Qt::LeftButton);
  settle();
  settle();
  mainThread.advance(kRefreshInterval);
  settle();
  EXPECT_EQ(daemon.takeSent(), (std::vector<std::string>{"restoreLogin", "state", "state"}));
}

// A quit asks every window to close before the program ends; the overlay's window lets it, so the
// program ends when it is told to, and when the system asks it to terminate (a restart, a shut
// down, a log out) while the button shows.
TEST_F(OverlayWindow, AQuitEndsTheProgramWhileTheButtonShows) {
  struct Case {
    const char* name;
    std::function<void()> quit;
  };
  const Case cases[] = {
      {"quit()", [] { QCoreApplication::quit(); }},
      {"the system's request to terminate",
       [] {
         QWindowSystemInterface::handleApplicationTermination<
             QWindowSystemInterface::SynchronousDelivery>();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppDelegate program{mainThread, background, daemon, loginSwitch};
    daemon.answer("state", kHandedOver);
    program.applicationDidFinishLaunching();
    settle();
    QWidget* window = program.checkAD()->signIn->window();
    ASSERT_TRUE(window->isVisible());
    QTimer::singleShot(0, qApp, c.quit);
    // A refused quit leaves the loop running: it is ended after a generous deadline with a code
    // of its own, so that the test fails rather than hangs.
    QTimer refused;
    refused.setSingleShot(true);
    QObject::connect(&refused, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    refused.start(testing_support::waitLimit(std::chrono::seconds(30)));
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(window->isVisible());
    settle();
  }
}

TEST_F(OverlayWindow, AnAnswerThatComesAfterTheWindowIsGoneIsDropped) {
  daemon.answer("state", kHandedOver);
  daemon.answer("restoreLogin", {{"ok", "true"}, {"switch", "true"}});
  {
    AppDelegate shortLived{mainThread, background, daemon, loginSwitch};
    shortLived.applicationDidFinishLaunching();
    rorezovoverlay& gone = *shortLived.checkAD()->signIn;
    settle();
    QTest::mouseClick(gone.authChangebtn, Qt::LeftButton);
    ASSERT_EQ(background.pending(), 1u);
  }
  settle();
  EXPECT_EQ(loginSwitch.switches, 0);
  EXPECT_EQ(mainThread.pendingTimers(), 0u);
}

TEST_F(OverlayWindow, LooksLikeARoundedButtonAtTheBottomLeft) {
  daemon.answer("state", kHandedOver);
  ASSERT_NO_FATAL_FAILURE(launch());
  settle();
  QWidget* window = overlay->window();
  EXPECT_EQ(window->size(), QSize(220, 48));
  EXPECT_EQ(window->pos(), windowTopLeft(QGuiApplication::primaryScreen()->geometry()));
  EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);

  // The whole rounded rectangle is one click target, above the logo and the label.
  QPushButton* b = button();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->text(), "");
  EXPECT_EQ(b->accessibleName(), "Passwordless Login");
  EXPECT_EQ(b->mapTo(window, QPoint(0, 0)), QPoint(0, 0));
  EXPECT_EQ(b->size(), QSize(220, 48));
  EXPECT_EQ(window->childAt(5, 24), b);
  EXPECT_EQ(window->childAt(110, 24), b);

  QLabel* text = nullptr;
  QLabel* logo = nullptr;
  for (QLabel* l : window->findChildren<QLabel*>()) {
    (l->text().isEmpty() ? logo : text) = l;
  }
  ASSERT_TRUE(text && logo);
  EXPECT_EQ(text->text(), "Passwordless Login");
  EXPECT_EQ(text->font().pixelSize(), 14);
  EXPECT_EQ(text->palette().color(QPalette::WindowText), QColor(0x1d, 0x1d, 0x1f));
  EXPECT_EQ(logo->size(), QSize(20, 20));
  EXPECT_FALSE(logo->pixmap().isNull());
  // The logo, then 8 points, then the label, centred together.
  EXPECT_EQ(text->mapTo(window, QPoint(0, 0)).x() - logo->mapTo(window, QPoint(20, 0)).x(), 8);
  const int left = logo->mapTo(window, QPoint(0, 0)).x();
  const int right = 220 - text->mapTo(window, QPoint(text->width(), 0)).x();
  EXPECT_LE(std::abs(left - right), 1);
  EXPECT_GE(left, 12) << "the label does not fit";
  EXPECT_EQ(logo->mapTo(window, QPoint(0, 10)).y(), 24);

  // Corners are see-through, the middle is white.
  QImage shot = window->grab().toImage();
  EXPECT_EQ(qAlpha(shot.pixel(0, 0)), 0);
  EXPECT_EQ(shot.pixelColor(110, 3), QColor(Qt::white));
  ASSERT_NO_FATAL_FAILURE(saveScreenshot("overlay_button.png"));
}

TEST_F(OverlayWindow, WithoutItsLogoTheButtonKeepsAnEmptyImageArea) {
  daemon.answer("state", kHandedOver);
  rorezovoverlay bare(mainThread, background, daemon, loginSwitch, QStringLiteral("no_such_image"));
  bare.showWindow();
  settle();
  overlay = &bare;
  ASSERT_TRUE(shown());
  QLabel* logo = nullptr;
  QLabel* text = nullptr;
  for (QLabel* l : bare.window()->findChildren<QLabel*>()) (l->text().isEmpty() ? logo : text) = l;
  ASSERT_TRUE(logo && text);
  EXPECT_TRUE(logo->pixmap().isNull());
  EXPECT_EQ(logo->size(), QSize(20, 20));
  EXPECT_EQ(text->text(), "Passwordless Login");
  ASSERT_NO_FATAL_FAILURE(saveScreenshot("overlay_button_without_logo.png"));
}

// ---- The window against a daemon that never answers, through the real client.

// The process's global queue, with a count of the work not yet finished.
class CountingBackground final : public Background {
 public:
  void run(std::function<void()> work) override {
    ++unfinished;
    inner_.run([this, work = std::move(work)] {
      work();
      --unfinished;
    });
  }
  std::atomic<int> unfinished{0};

 private:
  GlobalQueueBackground inner_;
};

// Waits (bounded, real time) for work on other threads.
bool eventually(const std::function<bool()>& ready) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(OverlayWindowTimeOut, ADaemonThatNeverAnswersNeitherFreezesTheButtonNorTheRefresh) {
  TestDaemon stuck;
  std::latch release(1);
  std::atomic<int> received{0};
  stuck.serve([&](const StringMap&, platform::xpc::Message&) {
    ++received;
    release.wait();
  });
  platform::ManualClock clock;
  platform::ui::ManualMainThread mainThread(clock);
  CountingBackground background;
  OverlayDaemonChannel daemon(clock);
  RecordingSwitch loginSwitch;
  {
    rorezovoverlay overlay(mainThread, background, daemon, loginSwitch);
    overlay.showWindow();
    QTest::mouseClick(overlay.authChangebtn, Qt::LeftButton);
    EXPECT_FALSE(overlay.authChangebtn->isEnabled());
    // Both calls wait for their 5 s limit; the GUI thread does not.
    ASSERT_TRUE(clock.awaitWaiters(2));
    ASSERT_TRUE(eventually([&] { return received == 2; }));
    EXPECT_TRUE(overlay.window()->isVisible());
    mainThread.advance(4900ms);
    EXPECT_EQ(mainThread.runPosted(), 0u);
    EXPECT_FALSE(overlay.authChangebtn->isEnabled());
    // At 5 s both give up: the button is usable again and hidden, and the refresh timer still
    // asks.
    mainThread.advance(100ms);
    ASSERT_TRUE(mainThread.runUntil(
        [&] { return overlay.authChangebtn->isEnabled() && !overlay.window()->isVisible(); }));
    EXPECT_EQ(loginSwitch.switches, 0);
    ASSERT_TRUE(eventually([&] { return received >= 3; }));
  }
  release.count_down();
  // The calls still out get their answers now and hand them over.
  ASSERT_TRUE(eventually([&] { return background.unfinished == 0; }));
  stuck.stop();
  ASSERT_TRUE(stuck.awaitIdle());
}

}  // namespace
}  // namespace duzevizuvu
