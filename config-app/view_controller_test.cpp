/*
 * Runs the real configuration window against a scripted daemon and checks what a person would see
 * and what the daemon would be sent. FakeAdmin stands where the daemon connection goes: it records
 * each request, can hold a command back, and answers from a list set by the test. Replies return
 * through a main thread that the test drives by hand, and time moves only when the test advances
 * it, so the order of load, typing, save and reply can be fixed exactly. Tests therefore script
 * and hold commands first, open the window next, and release the commands when the late answer is
 * wanted. One test uses Qt's own event loop instead, to check quitting.
 */
#include "config-app/view_controller.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabBar>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "config-app/literal_text_check.h"
#include "config-app/widgets.h"

namespace diruzivaz {

// GoogleTest finds this through the namespace of Settings, so it stands outside the unnamed
// namespace below. It prints whether there is a secret, not the secret itself; two values that
// differ only in their secret therefore look alike in a failure message.
void PrintTo(const Settings& s, std::ostream* os) {
  *os << "{" << s.accountURL << ", " << s.appId << ", " << (s.appKey.empty() ? "no" : "a")
      << " secret, " << s.tenantId << ", approval " << s.ziruvodApproval << ", sudo "
      << s.sudoFallback << ", prompt " << s.promptFallback << ", touch " << s.touchId
      << ", branding " << s.branding << ", login macOS " << s.loginMacOS << ", password "
      << s.passwordLogin << ", screen " << s.passwordScreen << "}";
}

namespace {

using namespace std::chrono_literals;

// As many threads as the program gives its requests.
constexpr size_t kRequestThreads = 4;

// Linux keeps one directory entry per thread here. The count takes in threads of Qt and other
// libraries too, so it means something only when compared with an earlier count.
size_t threadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Serves as a scripted reply and also as FakeAdmin's answer to a command that has no script.
const Reply kNotRunning{{"ok", "false"},
                        {"message", "The Ziruvod Identity service is not running."}};
// AppKeySet reports that a secret is stored without carrying it, which is how the form can show
// "Saved" in an empty field. Tests that need other values copy this map and change single entries.
const Reply kStoredConfig{{"ok", "true"},
                          {"AccountURL", "https://tenant.example/acct"},
                          {"AppId", "app-id"},
                          {"AppKeySet", "true"},
                          {"TenantId", "tenant"},
                          {"AuthMode", "ziruvod"},
                          {"Branding", "false"},
                          {"LoginMode", "ziruvod"},
                          {"SudoFallback", "true"},
                          {"PromptFallback", "false"},
                          {"TouchId", "true"},
                          {"PasswordLogin", "true"},
                          {"PasswordScreen", "ziruvod"}};
// The rail shows this as "Connected", "Ziruvod · 3 linked accounts" and "On".
const Reply kConnected{{"ok", "true"},          {"Configured", "true"},  {"Online", "true"},
                       {"LoginActive", "true"}, {"LinkedAccounts", "3"}, {"SudoHook", "on"}};
// Each account covers a different shape: alice has every flag set, bob has an empty name and is
// listed as "bob", and carol lacks "created" and "current", which must read the same as "false".
const std::string kThreeUsers =
    R"([{"local":"alice","name":"Alice Archer","rorezov":"alice@tenant.example","created":"true",
        "current":"true","touchId":"true"},
       {"local":"bob","name":"","rorezov":"bob@tenant.example","created":"false","current":"false",
        "touchId":"false"},
       {"local":"carol","name":"Carol Chen","rorezov":"carol@tenant.example","touchId":"true"}])";

// Clicks a check box or radio button on its indicator, where it takes clicks whatever its width.
void click(QAbstractButton* button) {
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
}

struct Call {
  std::string cmd;
  Args args;
  bool authorize;
};

// The daemon as the window sees it: scripted replies per command, in order (the last one stays),
// and commands that can be held until the test lets them answer.
class FakeAdmin final : public AdminChannel {
 public:
  // Runs on a request thread and may block there, as a slow daemon would. The reply is picked
  // after the hold ends, so a test may hold a command first and script its answer later.
  Reply call(const std::string& cmd, const Args& args, bool authorize) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // Recorded before the wait, so a held command already counts as asked; awaitCalls relies on
    // this.
    calls_.push_back({cmd, args, authorize});
    // One condition variable serves both the tests waiting for a call and the calls waiting for a
    // release, hence notify_all everywhere.
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_.contains(cmd); });
    auto& queue = replies_[cmd];
    if (queue.empty()) return kNotRunning;
    Reply reply = queue.front();
    // With replies A and B scripted, the first call gets A, the second B, and so does each later
    // one, because the last entry is not removed.
    if (queue.size() > 1) queue.pop_front();
    return reply;
  }
  void answer(const std::string& cmd, std::vector<Reply> replies) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Replaces the whole script, including replies not used yet, so a loop over cases can set a
    // fresh answer each time.
    replies_[cmd] = std::deque<Reply>(replies.begin(), replies.end());
  }
  void hold(const std::string& cmd) {
    std::lock_guard<std::mutex> guard(mutex_);
    held_.insert(cmd);
  }
  void release(const std::string& cmd) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Lifts the hold for later calls as well as for those already waiting. A test that wants the
    // next call held has to hold the command again.
    held_.erase(cmd);
    changed_.notify_all();
  }
  void releaseAll() {
    std::lock_guard<std::mutex> guard(mutex_);
    held_.clear();
    changed_.notify_all();
  }
  // Returns copies made under the lock, so the test can read them while request threads go on
  // recording.
  std::vector<Call> calls(const std::string& cmd) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Call> out;
    for (const Call& c : calls_) {
      if (c.cmd == cmd) out.push_back(c);
    }
    return out;
  }
  size_t count(const std::string& cmd) { return calls(cmd).size(); }
  // Waits (a generous real time) until `cmd` has been asked `n` times.
  bool awaitCalls(const std::string& cmd, size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts from the start of the test, not from this call; to wait for one more call, a test
    // passes an earlier count plus one. The result is false if 30 seconds pass first.
    return changed_.wait_for(lock, 30s, [&] {
      size_t seen = 0;
      // The comparison adds 1 for a match and 0 otherwise.
      for (const Call& c : calls_) seen += c.cmd == cmd;
      return seen >= n;
    });
  }

 private:
  // Guards the calls, the replies and the holds, which the test and the request threads both use.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  std::map<std::string, std::deque<Reply>> replies_;
  std::set<std::string> held_;
};

// The window's GUI thread, counting the replies handed to it.
class CountingMainThread final : public platform::ui::MainThread {
 public:
  explicit CountingMainThread(platform::ui::ManualMainThread& inner) : inner_(inner) {}
  // Only posted tasks count. Timers go straight to the inner thread below, so a refresh tick does
  // not disturb a test that waits for a number of replies.
  void post(Task task) override {
    ++posts;
    inner_.post(std::move(task));
  }
  TimerId postAfter(platform::Clock::Duration delay, Task task) override {
    return inner_.postAfter(delay, std::move(task));
  }
  TimerId repeat(platform::Clock::Duration interval, Task task) override {
    return inner_.repeat(interval, std::move(task));
  }
  void cancel(TimerId id) override { inner_.cancel(id); }
  platform::Clock::TimePoint now() const override { return inner_.now(); }
  platform::Clock& clock() override { return inner_.clock(); }

  // Atomic because replies are posted from request threads while the test reads the number.
  std::atomic<size_t> posts{0};

 private:
  platform::ui::ManualMainThread& inner_;
};

// Gives each test its own daemon, clock, request queue and main thread. Replies reach the window
// only while the test runs the main thread with runUntil, runPosted or advance; until then the
// window stays as it was, even if the daemon has answered.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The usual good case. Commands left out here, setConfig and unlinkUser, are refused with
    // kNotRunning until a test scripts them.
    admin->answer("getConfig", {kStoredConfig});
    admin->answer("getStatus", {kConnected});
    admin->answer("listUsers", {{{"ok", "true"}, {"Users", kThreeUsers}}});
  }
  void TearDown() override {
    // The window goes before the holds are lifted, so answers let through now find no window to
    // change. A command still held would otherwise keep its request thread waiting and the queue
    // could not finish.
    window.reset();
    // The request queue ends with the test once the requests it still runs have answered.
    admin->releaseAll();
  }

  // Opens the window while its settings are held back and types a new address and a secret, as
  // an administrator does before the settings came.
  void openAndTypeBeforeTheSettings() {
    // The caller holds getConfig first. The assertion below leaves only this helper, so callers
    // wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    window = std::make_unique<ViewController>(main, admin, requests, opener);
    window->show();
    ASSERT_TRUE(admin->awaitCalls("getConfig", 1));
    QTest::keyClicks(window->form.txtAccountURL, "https://typed.example");
    QTest::keyClicks(window->form.txtAppKey, "typed secret");
  }

  // Opens the window and waits until its first configuration and status are shown.
  void open() {
    // Taken first because one test may open several windows on the same daemon, and only the new
    // window's load should count.
    const size_t loads = admin->count("getConfig");
    window = std::make_unique<ViewController>(main, admin, requests, opener);
    window->show();
    ASSERT_TRUE(main.runUntil([&] {
      // Waits for the request, the first status and the filled form together. It needs a getConfig
      // script that yields "app-id"; tests with a failing load create the window themselves.
      return admin->count("getConfig") == loads + 1 &&
             window->rail->rorezovValue->text() != "Checking\u2026" &&
             window->form.txtAppId->text() == "app-id";
    }));
  }
  // A timeout is recorded as a fatal failure, but it returns only from this helper: the test goes
  // on to its next line.
  void until(const std::function<bool()>& done) { ASSERT_TRUE(main.runUntil(done)); }
  QString message() const { return window->messageLabel->text(); }
  // Gives the index in tab order, 0 for Connection to 3 for Look, or -1 if no pane is visible, as
  // when the window itself is hidden.
  int visiblePane() const {
    for (size_t i = 0; i < window->panes.size(); ++i) {
      if (window->panes[i]->isVisible()) return static_cast<int>(i);
    }
    return -1;
  }
  // Makes a person's entries on the Connection pane.
  void typeConnection(const QString& url, const QString& secret) {
    // setText replaces what the field held, while keyClicks would add to it, so looped cases do
    // not run into each other's text.
    window->form.txtAccountURL->setText(url);
    window->form.txtAppKey->setText(secret);
  }
  void screenshot(const QString& name) {
    // Lets pending layout and paint work finish, so the picture shows the state the test has just
    // checked.
    QApplication::processEvents();
    QDir().mkpath(SCREENSHOT_DIR);
    ASSERT_TRUE(window->grab().save(QString(SCREENSHOT_DIR) + "/" + name + ".png"));
  }
  QMessageBox* sheet(const char* name) {
    QMessageBox* found = nullptr;
    main.runUntil([&] {
      // The condition runs Qt's events itself on each try, so a sheet opened by a reply gets laid
      // out and shown. The search is by object name, and callers check the result for null before
      // using it.
      QApplication::processEvents();
      found = window->findChild<QMessageBox*>(name);
      return found != nullptr && found->isVisible();
    });
    return found;
  }
  void press(QMessageBox* box, const QString& title) {
    for (QAbstractButton* b : box->buttons()) {
      if (b->text() == title) {
        QTest::mouseClick(b, Qt::LeftButton);
        return;
      }
    }
    // Recorded without stopping the test; the wait that follows a press then fails too.
    ADD_FAILURE() << "no button " << title.toStdString();
  }
  std::vector<QWidget*> rows(const char* name) {
    std::vector<QWidget*> out;
    for (int i = 0; i < window->accountsPane->accountRows->count(); ++i) {
      QWidget* w = window->accountsPane->accountRows->itemAt(i)->widget();
      // The layout may hold items that are not widgets, and rows and separators share it, so both
      // the null check and the object name are needed. The result keeps the order on screen, which
      // makes index 0 the first account.
      if (w != nullptr && w->objectName() == name) out.push_back(w);
    }
    return out;
  }

  // The order of these members matters. Each one is built after what it refers to, and they go in
  // reverse: the window first, then the queue, and the clock last.
  platform::ManualClock clock;
  platform::ui::ManualMainThread main{clock};
  // For a window that counts the replies it is handed.
  CountingMainThread counting{main};
  // Shared with the windows, because a request may still be waiting in the daemon after its window
  // has gone.
  std::shared_ptr<FakeAdmin> admin = std::make_shared<FakeAdmin>();
  platform::dispatch::ConcurrentQueue requests{"diruzivaz-test-requests", kRequestThreads};
  RecordingOpener opener;
  std::unique_ptr<ViewController> window;
};

TEST_F(WindowTest, ShowsTheStoredSettingsButNeverTheSecret) {
  // AppKeySet is "true" in the stored reply, so the secret field stays empty and says "Saved",
  // while the other fields show their values.
  open();
  EXPECT_EQ(window->form.txtAccountURL->text(), "https://tenant.example/acct");
  EXPECT_EQ(window->form.txtTenantId->text(), "tenant");
  EXPECT_EQ(window->form.txtAppKey->text(), "");
  EXPECT_EQ(window->form.txtAppKey->placeholderText(), "Saved");
  EXPECT_EQ(window->form.txtAppKey->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(window->form.txtAppKey->appKeySet);
  EXPECT_TRUE(window->form.radioZiruvod->isChecked());
  EXPECT_FALSE(window->form.radioMacOS->isChecked());
  EXPECT_TRUE(window->form.radioLoginZiruvod->isChecked());
  EXPECT_FALSE(window->form.chkPromptFallback->isChecked());
  EXPECT_TRUE(window->form.chkPromptFallback->isEnabled());
  EXPECT_EQ(admin->calls("getConfig")[0].authorize, false);
  // Index 2 is the third tab; the tool tip adds one so that it names the key to press.
  EXPECT_EQ(window->tabs->tabToolTip(2), "Command+3");
  screenshot("connection");
}

// The rail's white box shows the application's logo, drawn into the program's resources.
TEST_F(WindowTest, TheRailShowsTheApplicationsLogo) {
  open();
  // Found by object name, as the rail keeps no member for it.
  auto* box = window->findChild<QFrame*>("logoBox");
  ASSERT_NE(box, nullptr);
  auto* logo = box->findChild<QLabel*>();
  ASSERT_NE(logo, nullptr);
  ASSERT_FALSE(logo->pixmap().isNull()) << "no logo in the program's resources";
  // The rail scales the image with its proportions kept, so it comes out at exactly 32 by 32 only
  // if the source is square.
  EXPECT_EQ(logo->pixmap().size(), QSize(32, 32));
  // Left of the "Z", inside the shield: the logo's blue, not the box's white.
  const QColor shield = box->grab().toImage().pixelColor(11, 20);
  // White would have equal red and blue, a difference of 0, and fail here; the limit on red below
  // rules out pale blues.
  EXPECT_GT(shield.blue(), shield.red() + 60) << shield.name().toStdString();
  EXPECT_LT(shield.red(), 100) << shield.name().toStdString();
}

// The settings kStoredConfig holds, as the controls show them.
Settings storedSettings() {
  // Starts from the window's defaults and sets what the stored reply adds or changes. The other
  // fields count on their defaults matching kStoredConfig, for example sudoFallback being true, so
  // a changed default has to be followed here. The secret stays empty because no reply carries it.
  Settings s;
  s.accountURL = "https://tenant.example/acct";
  s.appId = "app-id";
  s.tenantId = "tenant";
  s.ziruvodApproval = true;
  s.promptFallback = false;
  return s;
}

// The daemon's settings may come seconds after the window opened: whatever the administrator
// changed meanwhile stays as they left it, and only the controls nobody touched show the daemon's.
TEST_F(WindowTest, ALateConfigurationKeepsWhatTheAdministratorChangedAndFillsTheRest) {
  struct Case {
    const char* name;
    Reply reply;
    Settings untouched;  // what the controls nobody touched show after the reply
    bool keyStored;
    QString shown;
  };
  // One load succeeds and one fails. After the failure, the untouched controls must keep the
  // window's own defaults, which a plain Settings() stands for.
  const Case cases[] = {
      {"stored settings", kStoredConfig, storedSettings(), true, ""},
      {"the daemon gone", kNotRunning, Settings(), false,
       "The Ziruvod Identity service is not running."},
  };
  for (const Case& c : cases) {
    // Set again in every round, since the round before released the hold.
    admin->answer("getConfig", {c.reply});
    admin->hold("getConfig");
    // Typed as a person types: a new address, a secret, a tenant typed and then erased again;
    // the branding option turned on.
    ASSERT_NO_FATAL_FAILURE(openAndTypeBeforeTheSettings()) << c.name;
    SettingsForm& f = window->form;
    QTest::keyClicks(f.txtTenantId, "t");
    // The field is empty again but has been changed by the user, so the stored "tenant" must not
    // come back into it. The expected tenantId below is therefore empty in both cases.
    QTest::keyClick(f.txtTenantId, Qt::Key_Backspace);
    window->showTab(ViewController::Tab::look);
    click(f.chkBranding);
    ASSERT_TRUE(f.chkBranding->isChecked());

    admin->release("getConfig");
    // The expected message is empty in the first case and so matches before the load is in; there
    // the wait for the app id below does the work. In the second case it is the other way round.
    until([&] { return admin->count("getStatus") > 0 && message() == c.shown; });
    until([&] { return f.txtAppId->text().toStdString() == c.untouched.appId; });
    // Runs replies that are already posted, so nothing pending can change the form between the
    // checks.
    main.runPosted();
    Settings expected = c.untouched;
    expected.accountURL = "https://typed.example";
    expected.appKey = "typed secret";
    expected.tenantId = "";
    expected.branding = true;
    EXPECT_EQ(f.read(), expected) << c.name;
    EXPECT_EQ(f.txtAppKey->appKeySet, c.keyStored) << c.name;
    // The prompt options are enabled by the approval mode, so this shows whether the loaded mode,
    // or the default after a failure, also reached the controls that depend on it.
    EXPECT_EQ(f.chkPromptFallback->isEnabled(), c.untouched.ziruvodApproval) << c.name;
    if (!c.keyStored) {
      // Without the settings a save sends nothing (ASaveWithoutTheSettings).
      window.reset();
      continue;
    }
    window->showTab(ViewController::Tab::connection);
    screenshot("late-configuration");

    // A save sends what the window shows.
    admin->answer("setConfig", {{{"ok", "true"}, {"SudoHook", "off"}}});
    // Both rounds share one daemon, so calls are compared with a count taken just before.
    const size_t saves = admin->count("setConfig");
    window->save();
    until([&] { return message() == "Saved."; });
    ASSERT_EQ(admin->count("setConfig"), saves + 1);
    const Args sent = admin->calls("setConfig").back().args;
    EXPECT_EQ(sent.at("AccountURL"), "https://typed.example") << c.name;
    EXPECT_EQ(sent.at("AppKey"), "typed secret") << c.name;
    // The app id was not typed, so a save has to carry the stored one; the address, secret, tenant
    // and branding come from the person instead.
    EXPECT_EQ(sent.at("AppId"), c.untouched.appId) << c.name;
    EXPECT_EQ(sent.at("TenantId"), "") << c.name;
    EXPECT_EQ(sent.at("Branding"), "true") << c.name;
    EXPECT_EQ(sent.at("AuthMode"), c.untouched.ziruvodApproval ? "ziruvod" : "default") << c.name;
    EXPECT_EQ(sent.at("PromptFallback"), c.untouched.promptFallback ? "true" : "false") << c.name;
    window.reset();
  }
}

// The daemon's settings, slower than the administrator: a save waits for them with Save off and
// sends nothing before they came. They fill what nobody changed, and the save then sends them with
// everything changed until it left, wherever the administrator went meanwhile.
TEST_F(WindowTest, ASaveBeforeTheSettingsCameWaitsForThemAndSendsThemWithWhatWasTyped) {
  // These three are "true" in the usual reply and in the window's defaults. Turned to "false",
  // they show whether the save took them from the daemon or sent the defaults.
  Reply stored = kStoredConfig;
  stored["SudoFallback"] = "false";
  stored["TouchId"] = "false";
  stored["PasswordLogin"] = "false";
  admin->answer("getConfig", {stored});
  admin->hold("getConfig");
  // Held as well, so the state between sending the save and its answer can be checked.
  admin->hold("setConfig");
  admin->answer("setConfig", {{{"ok", "true"}, {"SudoHook", "on"}}});
  ASSERT_NO_FATAL_FAILURE(openAndTypeBeforeTheSettings());
  SettingsForm& f = window->form;
  QTest::keyClicks(f.txtAppId, "typed-key");
  QTest::mouseClick(window->saveButton, Qt::LeftButton);
  main.runPosted();
  EXPECT_FALSE(window->saveButton->isEnabled());
  // The waiting text is set by send(), which does not run until the settings are there.
  EXPECT_EQ(message(), "") << "nothing is on its way to an approval yet";
  screenshot("save-waits-for-the-settings");

  // Meanwhile Return and Save start nothing more, and an option changes on another tab.
  QTest::keyClick(f.txtAccountURL, Qt::Key_Return);
  // Return is swallowed because Save is disabled, and save() returns at once because a save is
  // already under way.
  window->save();
  window->showTab(ViewController::Tab::look);
  EXPECT_FALSE(window->saveButton->isEnabled()) << "on every tab";
  click(f.chkBranding);
  main.runPosted();
  EXPECT_EQ(admin->count("setConfig"), 0u);

  admin->release("getConfig");
  // The reply to getConfig fills the form and sends the waiting save in the same callback, so this
  // text marks that both have happened.
  until([&] { return message().toStdString() == kWaiting; });
  ASSERT_TRUE(admin->awaitCalls("setConfig", 1));
  EXPECT_FALSE(window->saveButton->isEnabled());
  Settings expected = storedSettings();
  expected.sudoFallback = false;
  expected.touchId = false;
  expected.passwordLogin = false;
  expected.accountURL = "https://typed.example";
  expected.appId = "typed-key";
  expected.appKey = "typed secret";
  expected.branding = true;
  // Comparing the whole map catches a wrong value, a missing key and an extra one at once. The
  // branding option counts, although it was changed after Save was pressed.
  EXPECT_EQ(admin->calls("setConfig")[0].args, setConfigArgs(expected));

  admin->release("setConfig");
  until([&] { return message() == "Saved."; });
  EXPECT_EQ(admin->count("setConfig"), 1u);
  // A save made during a load joins that load instead of starting a second one.
  EXPECT_EQ(admin->count("getConfig"), 1u) << "the load under way was the one waited for";
  EXPECT_TRUE(window->saveButton->isEnabled());
  // A successful save does not switch panes; only a refusal by the window's own check goes to the
  // Connection pane.
  EXPECT_EQ(visiblePane(), 3) << "the save went on where the administrator was";
  expected.appKey = "";
  EXPECT_EQ(f.read(), expected) << "the stored settings shown; the secret gone once stored";
}

// A save made while the window lacks the daemon's settings: the load under way, or after a failed
// load a new one, is waited for, and its answer decides whether anything is sent.
struct WithoutSettings {
  const char* name;
  bool firstLoadFailed;  // else the first load is still under way
  Reply answer;          // what the load the save waits for answers
  QString shown;         // the message once the save ended
};

// Makes GoogleTest print the case's name instead of the bytes of the struct.
void PrintTo(const WithoutSettings& c, std::ostream* os) { *os << c.name; }

class ASaveWithoutTheSettings : public WindowTest,
                                public ::testing::WithParamInterface<WithoutSettings> {};

TEST_P(ASaveWithoutTheSettings, SendsThemOnceReadOrNothingAtAll) {
  const WithoutSettings& c = GetParam();
  const QString starting = "The service is starting.";
  // The rail does not see the daemon meanwhile: only the save asks for the settings.
  admin->answer("getStatus", {kNotRunning});
  admin->answer("setConfig", {{{"ok", "true"}, {"SudoHook", "off"}}});
  if (c.firstLoadFailed) {
    // The first load fails at once with this text; the second entry answers the load that the save
    // asks for.
    admin->answer("getConfig", {{{"ok", "false"}, {"message", starting.toStdString()}}, c.answer});
  } else {
    admin->answer("getConfig", {c.answer});
    admin->hold("getConfig");
  }
  window = std::make_unique<ViewController>(main, admin, requests, opener);
  window->show();
  ASSERT_TRUE(admin->awaitCalls("getConfig", 1));
  if (c.firstLoadFailed) {
    until([&] { return message() == starting; });
    // Held only after the first failure has been shown, so the hold catches the reload and not the
    // first load.
    admin->hold("getConfig");
  }
  SettingsForm& f = window->form;
  QTest::keyClicks(f.txtAccountURL, "https://typed.example");
  QTest::keyClicks(f.txtAppKey, "typed secret");
  window->save();
  // After a failed load the save asks again, which makes two; during a load it waits for the one
  // already sent.
  const size_t loads = c.firstLoadFailed ? 2 : 1;
  ASSERT_TRUE(admin->awaitCalls("getConfig", loads));
  main.runPosted();
  EXPECT_FALSE(window->saveButton->isEnabled());
  EXPECT_EQ(admin->count("setConfig"), 0u);
  // Typed on meanwhile, and gone to another tab.
  QTest::keyClicks(f.txtTenantId, "typed-tenant");
  // The waiting save must neither bring the window back to the first tab nor turn Save on there.
  window->showTab(ViewController::Tab::signIn);

  admin->release("getConfig");
  // Save comes back on when the waiting save has ended, whether it was stored or never sent, so
  // this one condition suits all cases.
  until([&] { return window->saveButton->isEnabled(); });
  main.runPosted();
  EXPECT_EQ(admin->count("getConfig"), loads);
  EXPECT_EQ(message(), c.shown);
  // With the settings loaded, exactly one save goes out, with the typed values over the stored
  // ones. Without them nothing may be sent, because untouched fields would carry the window's
  // defaults and overwrite what the daemon has.
  if (succeeded(c.answer)) {
    ASSERT_EQ(admin->count("setConfig"), 1u);
    Settings expected = storedSettings();
    expected.accountURL = "https://typed.example";
    expected.appKey = "typed secret";
    expected.tenantId = "typed-tenant";
    EXPECT_EQ(admin->calls("setConfig")[0].args, setConfigArgs(expected));
    return;
  }
  EXPECT_EQ(admin->count("setConfig"), 0u);
  EXPECT_EQ(f.txtAccountURL->text(), "https://typed.example");
  EXPECT_EQ(f.txtAppKey->text(), "typed secret") << "kept for the next save";
  EXPECT_EQ(f.txtTenantId->text(), "typed-tenant");
  // Not typed and not loaded, so it still has its default.
  EXPECT_EQ(f.txtAppId->text(), "");
  window->showTab(ViewController::Tab::connection);
  screenshot(QString("save-without-the-settings-") + c.name);
}

// The names become part of the test names and of the screenshot files, so they hold letters only.
// A failed reply without a message falls back to the same "not running" text that the daemon's
// absence gives, while a reply with its own words shows those.
INSTANTIATE_TEST_SUITE_P(
    WindowTest, ASaveWithoutTheSettings,
    ::testing::Values(WithoutSettings{"SlowLoad", false, kStoredConfig, "Saved."},
                      WithoutSettings{"DaemonEndedDuringTheLoad", false, kNotRunning,
                                      "The Ziruvod Identity service is not running."},
                      WithoutSettings{"DaemonBackAfterAFailedLoad", true, kStoredConfig, "Saved."},
                      WithoutSettings{"StillNotRunning", true, kNotRunning,
                                      "The Ziruvod Identity service is not running."},
                      WithoutSettings{"UnreadableWithoutAWord",
                                      true,
                                      {{"ok", "false"}},
                                      "The Ziruvod Identity service is not running."},
                      WithoutSettings{
                          "UnreadableInTheDaemonsWords",
                          true,
                          {{"ok", "false"}, {"message", "The configuration cannot be read."}},
                          "The configuration cannot be read."}),
    [](const ::testing::TestParamInfo<WithoutSettings>& info) { return info.param.name; });

// The window gone before the daemon's settings come, with a save waiting for them: the reply is
// dropped, not handed to it, and nothing is sent.
TEST_F(WindowTest, AConfigurationThatComesAfterTheWindowClosedIsDropped) {
  // The test needs a queue of its own, because it has to destroy it and thereby wait for the
  // requests. Two threads are required: both requests are held, and with one thread the second
  // would never be asked.
  auto queue = std::make_unique<platform::dispatch::ConcurrentQueue>("late-config", 2);
  admin->hold("getConfig");
  admin->hold("getStatus");
  window = std::make_unique<ViewController>(counting, admin, *queue, opener);
  window->show();
  ASSERT_TRUE(admin->awaitCalls("getConfig", 1) && admin->awaitCalls("getStatus", 1));
  QTest::keyClicks(window->form.txtAccountURL, "https://typed.example");
  QTest::keyClicks(window->form.txtAppKey, "typed secret");
  window->save();
  window->close();
  // Destroyed while both requests are still held and a save waits for the settings, so the answers
  // below come when there is no one to receive them.
  window.reset();
  admin->releaseAll();
  queue.reset();  // waits until both requests have answered
  // The replies were not even posted to the main thread. The next line shows the same from the
  // other side: no task was left to run.
  EXPECT_EQ(counting.posts, 0u);
  EXPECT_EQ(main.runPosted(), 0u);
  EXPECT_EQ(admin->count("setConfig"), 0u);
}

// A save the daemon did not store, made before the stored settings held back at the window's start
// came.
struct UnstoredSave {
  // The fields are the case's name, the daemon's first answer to setConfig and the message that
  // the window then shows.
  const char* name;
  Reply reply;
  QString shown;
};

void PrintTo(const UnstoredSave& c, std::ostream* os) { *os << c.name; }

class ASaveThatStoredNothing : public WindowTest,
                               public ::testing::WithParamInterface<UnstoredSave> {};

// The administrator types the address and the secret and saves before the daemon's settings came;
// the save waits for them, sends them with what was typed, and stores nothing. The controls stay
// as they were sent, so the next save sends the same, never the built-in defaults.
TEST_P(ASaveThatStoredNothing, LeavesTheControlsNobodyChangedToTheDaemonsSettings) {
  const UnstoredSave& c = GetParam();
  admin->hold("getConfig");
  // The first save gets the refusal, the second one succeeds.
  admin->answer("setConfig", {c.reply, {{"ok", "true"}, {"SudoHook", "off"}}});
  ASSERT_NO_FATAL_FAILURE(openAndTypeBeforeTheSettings());
  SettingsForm& f = window->form;
  window->save();
  admin->release("getConfig");
  // This message ends the first save. It can only appear after the load was released, since the
  // save was not sent before.
  until([&] { return message() == c.shown; });
  ASSERT_EQ(admin->count("setConfig"), 1u);
  Settings expected = storedSettings();
  expected.accountURL = "https://typed.example";
  expected.appKey = "typed secret";
  EXPECT_EQ(admin->calls("setConfig")[0].args, setConfigArgs(expected));
  main.runPosted();
  // After a refused save the form still holds the typed address and secret along with the loaded
  // values, so nothing has to be entered again.
  EXPECT_EQ(f.read(), expected);
  EXPECT_TRUE(f.radioZiruvod->isChecked());
  EXPECT_TRUE(f.chkPromptFallback->isEnabled()) << "the prompt options follow the stored mode";
  EXPECT_TRUE(f.txtAppKey->appKeySet);
  EXPECT_EQ(f.txtAppKey->placeholderText(), "Saved");
  EXPECT_TRUE(window->saveButton->isEnabled());
  window->showTab(ViewController::Tab::connection);
  screenshot(QString("unstored-save-then-settings-") + c.name);

  window->save();
  until([&] { return message() == "Saved."; });
  ASSERT_EQ(admin->count("setConfig"), 2u);
  // The same map is expected twice: the refusal changed nothing that a save sends.
  EXPECT_EQ(admin->calls("setConfig")[1].args, setConfigArgs(expected));
  // A failed save does not make the window load its settings again, as the ones it has still hold.
  EXPECT_EQ(admin->count("getConfig"), 1u);
}

// The last case has no message, so the window uses its own words for a failed save, which differ
// from those for a failed load.
INSTANTIATE_TEST_SUITE_P(
    WindowTest, ASaveThatStoredNothing,
    ::testing::Values(
        UnstoredSave{"ApprovalCancelled",
                     {{"ok", "false"}, {"message", "An administrator must approve this change."}},
                     "An administrator must approve this change."},
        UnstoredSave{"DaemonGone", kNotRunning, "The Ziruvod Identity service is not running."},
        UnstoredSave{"RefusedWithoutAWord", {{"ok", "false"}}, "The configuration was not saved."}),
    [](const ::testing::TestParamInfo<UnstoredSave>& info) { return info.param.name; });

// What is changed while a save waits for approval is not part of it: once the daemon stored the
// save, the controls nobody touched since show what it stored, and a secret or an option changed
// meanwhile stays for the next save.
TEST_F(WindowTest, WhatIsTypedWhileASaveWaitsStaysForTheNextSave) {
  open();
  SettingsForm& f = window->form;
  admin->hold("setConfig");
  admin->answer("setConfig", {{{"ok", "true"}, {"SudoHook", "off"}}});
  typeConnection("https://tenant.example/acct", "first secret");
  window->save();
  ASSERT_TRUE(admin->awaitCalls("setConfig", 1));
  EXPECT_EQ(admin->calls("setConfig")[0].args.at("AppKey"), "first secret");
  // Selects the old text so that typing replaces it; otherwise the field would hold both secrets
  // joined together.
  f.txtAppKey->selectAll();
  QTest::keyClicks(f.txtAppKey, "second secret");
  window->showTab(ViewController::Tab::look);
  // The stored value is false, so this click turns branding on after the first save has left with
  // "false".
  click(f.chkBranding);
  ASSERT_TRUE(f.chkBranding->isChecked());

  admin->release("setConfig");
  until([&] { return message() == "Saved."; });
  // The form compares the changes counted when the save left with those made since. The secret
  // changed later, so it is not cleared although the save succeeded.
  EXPECT_EQ(f.txtAppKey->text(), "second secret") << "typed after the save left";
  EXPECT_EQ(f.txtAppKey->placeholderText(), "Saved");
  EXPECT_TRUE(f.txtAppKey->appKeySet);
  EXPECT_TRUE(f.chkBranding->isChecked());
  window->showTab(ViewController::Tab::connection);
  screenshot("secret-typed-while-saving");

  window->save();
  // The line already read "Saved.", but save() has replaced it with the waiting text before
  // returning, so this wait cannot be met by the old message.
  until([&] { return message() == "Saved."; });
  ASSERT_EQ(admin->count("setConfig"), 2u);
  const Args second = admin->calls("setConfig")[1].args;
  EXPECT_EQ(second.at("AppKey"), "second secret");
  EXPECT_EQ(second.at("Branding"), "true");
  EXPECT_EQ(f.txtAppKey->text(), "") << "stored now: the window keeps it no longer";
}

// The daemon's settings could not be read, and the answer comes after the accounts pane said
// something newer: it tells nothing over it. (A save waits for that answer and says nothing
// before.)
TEST_F(WindowTest, ALateFailedLoadTellsNothingOverANewerMessage) {
  admin->answer("getConfig", {kNotRunning});
  admin->hold("getConfig");
  admin->hold("getStatus");  // no other reply comes meanwhile
  // The first list shows three accounts; the second, read again after the unlink, has bob alone.
  // The drop from three rows to one shows that the reload has arrived.
  admin->answer("listUsers", {{{"ok", "true"}, {"Users", kThreeUsers}},
                              {{"ok", "true"}, {"Users", R"([{"local":"bob","rorezov":"b"}])"}}});
  admin->answer("unlinkUser", {{{"ok", "true"}, {"DeviceRemoved", "true"}}});
  // Uses the counting thread so that the test can tell when the late load reply has been handed
  // over, although nothing visible should change.
  window = std::make_unique<ViewController>(counting, admin, requests, opener);
  window->show();
  ASSERT_TRUE(admin->awaitCalls("getConfig", 1) && admin->awaitCalls("getStatus", 1));
  window->showTab(ViewController::Tab::accounts);
  until([&] { return rows("accountRow").size() == 3; });
  QTest::mouseClick(rows("accountRow")[0]->findChild<QPushButton*>(), Qt::LeftButton);
  QMessageBox* confirm = sheet("unlinkConfirmation");
  ASSERT_NE(confirm, nullptr);
  press(confirm, "Unlink");
  until([&] { return rows("accountRow").size() == 1; });
  const QString newer = "alice unlinked and removed from Rorezov.";
  until([&] { return message() == newer; });
  // The status is still held and the list has been read again, so the next reply posted must be
  // the one to getConfig.
  const size_t replies = counting.posts;
  admin->release("getConfig");
  until([&] { return counting.posts == replies + 1; });
  main.runPosted();
  // When the load was asked for, the line was empty. The pane has written on the label since, so
  // the text differs and the failure keeps quiet, even though the window itself has said nothing
  // in between.
  EXPECT_EQ(message().toStdString(), newer.toStdString());
  screenshot("late-failed-load-Unlinked");
}

// A window opened while the daemon was down: each time the rail hears from the daemon after a
// failed load, the settings are asked for again, and they fill only what nobody changed.
TEST_F(WindowTest, ADaemonSeenBackAfterAFailedLoadLoadsTheSettingsIntoWhatNobodyChanged) {
  // The first load fails at the start, the second fails after the daemon is seen again, and the
  // third succeeds.
  admin->answer("getConfig", {kNotRunning, kNotRunning, kStoredConfig});
  // The second entry stays, so each refresh after the first finds the daemon connected.
  admin->answer("getStatus", {kNotRunning, kConnected});
  window = std::make_unique<ViewController>(counting, admin, requests, opener);
  window->show();
  // Waits for both replies, since the load and the status are answered on different threads and in
  // no fixed order.
  until([&] {
    return message() == "The Ziruvod Identity service is not running." &&
           window->rail->rorezovValue->text() == "Service not running";
  });
  SettingsForm& f = window->form;
  QTest::keyClicks(f.txtTenantId, "typed-tenant");
  window->showTab(ViewController::Tab::look);
  click(f.chkBranding);
  window->showTab(ViewController::Tab::connection);
  EXPECT_EQ(admin->count("getConfig"), 1u) << "a daemon not seen is not asked again";

  // The daemon answers, but its settings cannot be read yet: the failure is told again.
  size_t replies = counting.posts;
  // One refresh comes due. Its successful answer reaches daemonAnswered, which starts a new load
  // because the last one failed.
  main.advance(10s);
  until([&] { return counting.posts == replies + 2; });  // the status and the settings
  main.runPosted();
  EXPECT_EQ(admin->count("getConfig"), 2u);
  EXPECT_EQ(window->rail->rorezovValue->text(), "Connected");
  // The same words as before, told again: nothing newer stood on the line, so the second failure
  // may write over the first.
  EXPECT_EQ(message().toStdString(), "The Ziruvod Identity service is not running.");
  EXPECT_EQ(f.txtAppId->text(), "");

  // The next answer loads them.
  main.advance(10s);
  // The loaded app id is the sign of success here, as the message is only cleared and shows
  // nothing new.
  until([&] { return f.txtAppId->text() == "app-id"; });
  ASSERT_EQ(admin->count("getConfig"), 3u);
  Settings expected = storedSettings();
  expected.tenantId = "typed-tenant";
  expected.branding = true;
  EXPECT_EQ(f.read(), expected);
  EXPECT_TRUE(f.txtAppKey->appKeySet);
  EXPECT_EQ(f.txtAppKey->placeholderText(), "Saved");
  // The line still read as the failed load had left it, so the successful load clears it. A newer
  // message would have stayed.
  EXPECT_EQ(message().toStdString(), "") << "the settings are there: the failure no longer holds";
  screenshot("daemon-seen-back");

  admin->answer("setConfig", {{{"ok", "true"}, {"SudoHook", "off"}}});
  window->save();
  until([&] { return message() == "Saved."; });
  // The save carries the loaded values together with the tenant and the branding option set while
  // the daemon was away.
  EXPECT_EQ(admin->calls("setConfig").back().args, setConfigArgs(expected));
}

// Settings asked for again when the daemon came back, answered after the window closed: dropped.
TEST_F(WindowTest, SettingsAskedForAgainThatComeAfterTheWindowClosedAreDropped) {
  // As this queue is destroyed within the test, it waits for the held request there. Two threads
  // let the status be answered while getConfig is still blocked.
  auto queue = std::make_unique<platform::dispatch::ConcurrentQueue>("late-reload", 2);
  admin->answer("getConfig", {kNotRunning, kStoredConfig});
  admin->answer("getStatus", {kNotRunning, kConnected});
  window = std::make_unique<ViewController>(counting, admin, *queue, opener);
  window->show();
  until([&] {
    return message() == "The Ziruvod Identity service is not running." &&
           window->rail->rorezovValue->text() == "Service not running";
  });
  // The first load has failed by now, so this holds the reload that the next status answer sets
  // off.
  admin->hold("getConfig");
  main.advance(10s);
  until([&] { return window->rail->rorezovValue->text() == "Connected"; });
  ASSERT_TRUE(admin->awaitCalls("getConfig", 2));
  // A save made now waits for those settings.
  window->form.txtAccountURL->setText("https://typed.example");
  window->form.txtAppKey->setText("typed secret");
  window->save();
  // Replies handed over so far. The count must not move once the window has gone.
  const size_t replies = counting.posts;
  window->close();
  window.reset();
  admin->releaseAll();
  queue.reset();  // waits until every request has answered
  EXPECT_EQ(counting.posts, replies);
  EXPECT_EQ(main.runPosted(), 0u);
  EXPECT_EQ(admin->count("getConfig"), 2u) << "the save waited for the reload under way";
  EXPECT_EQ(admin->count("setConfig"), 0u);
}

TEST_F(WindowTest, ASaveWaitsForApprovalWithSaveOffOnEveryTabAndTheSecretGoneOnceStored) {
  open();
  admin->hold("setConfig");
  admin->answer("setConfig", {{{"ok", "true"}, {"SudoHook", "blocked"}}});
  typeConnection("  HTTPS://Tenant.Example/acct ", "new secret");
  window->showTab(ViewController::Tab::signIn);
  QTest::mouseClick(window->saveButton, Qt::LeftButton);
  ASSERT_TRUE(admin->awaitCalls("setConfig", 1));
  EXPECT_EQ(message(), "Waiting for administrator approval\u2026");
  EXPECT_FALSE(window->saveButton->isEnabled());
  EXPECT_EQ(window->form.txtAppKey->text(), "new secret") << "kept, masked, until it is stored";
  const Call sent = admin->calls("setConfig")[0];
  // A save asks the daemon for approval; loads and status requests are sent with this flag false.
  EXPECT_TRUE(sent.authorize);
  EXPECT_EQ(sent.args.at("AccountURL"), "HTTPS://Tenant.Example/acct");
  EXPECT_EQ(sent.args.at("AppKey"), "new secret");
  // Pins the number of keys a save sends, so a setting added to the message has to be added here
  // too.
  EXPECT_EQ(sent.args.size(), 12u);

  // Switching tabs and pressing Return meanwhile starts no second save.
  QTest::keyClick(window->form.txtAccountURL, Qt::Key_3, Qt::ControlModifier);
  // Goes to Accounts, which hides Save, and back. Returning shows the button again, and it must
  // stay disabled because the save is still under way.
  QTest::keyClick(window->form.txtAccountURL, Qt::Key_1, Qt::ControlModifier);
  EXPECT_TRUE(window->saveButton->isVisible());
  EXPECT_FALSE(window->saveButton->isEnabled());
  QTest::keyClick(window->form.txtAccountURL, Qt::Key_Return);
  window->save();
  // The status keeps refreshing while the approval is open.
  const size_t statusBefore = admin->count("getStatus");
  // Ten seconds bring one refresh, which must not be stopped by the open approval.
  main.advance(10s);
  ASSERT_TRUE(admin->awaitCalls("getStatus", statusBefore + 1));
  screenshot("saving");

  admin->release("setConfig");
  // "blocked" in the reply picks the longer message; other values give just "Saved.".
  until([&] { return message() == "Saved. sudo approval needs Full Disk Access for Zuzudaz."; });
  EXPECT_TRUE(window->saveButton->isEnabled());
  EXPECT_EQ(window->form.txtAppKey->text(), "") << "stored: the window keeps it no longer";
  EXPECT_EQ(window->form.txtAppKey->placeholderText(), "Saved");
  EXPECT_EQ(admin->count("setConfig"), 1u);
  // One more request came from the timer above and one from the successful save, which refreshes
  // the rail at once.
  ASSERT_TRUE(admin->awaitCalls("getStatus", statusBefore + 2)) << "refreshed after the save";
}

// The message line takes the room its text needs up to 230 points, and wraps only past it: a short
// message is one line, a long one fills the width on as many lines as it needs.
TEST_F(WindowTest, TheMessageLineWrapsOnlyPastItsWidth) {
  open();
  QLabel* line = window->messageLabel;
  // Measured from the label's own font, so the limits below hold whatever font the machine has.
  const int lineHeight = line->fontMetrics().lineSpacing();
  struct Case {
    std::string text;
    bool oneLine;
  };
  const Case cases[] = {
      {"Waiting for administrator approval\u2026", true},
      {"The account URL must start with https://.", true},
      {"The Ziruvod Identity service could not reach Rorezov at https://tenant.example/acct; "
       "check the network and try again.",
       false},
  };
  for (const Case& c : cases) {
    line->setText(QString::fromStdString(c.text));
    // The label takes its new size when the layout runs, so events are processed before measuring.
    QApplication::processEvents();
    // The height the text needs when wrapped at the width the label really got; a smaller label
    // would cut off its last line.
    const QRect needed = line->fontMetrics().boundingRect(QRect(0, 0, line->width(), 10000),
                                                          Qt::TextWordWrap, line->text());
    EXPECT_LE(line->width(), 230) << c.text;
    EXPECT_GE(line->height(), needed.height()) << c.text << ": cut";
    if (c.oneLine) {
      // Less than two lines high means the text was not wrapped, whatever small margin the label
      // adds.
      EXPECT_LT(line->height(), 2 * lineHeight) << c.text << ": wrapped with room to spare";
    } else {
      // Lines break between words, so the label may end a little short of 230; more than 200 shows
      // that it used the room before wrapping.
      EXPECT_GT(line->width(), 200) << c.text << ": wrapped with room to spare";
    }
  }
  screenshot("message-line-long");
}

// A save the administrator cancels (or the daemon refuses) keeps the typed secret: the retry sends
// it again instead of an empty one that would keep the old key.
TEST_F(WindowTest, ARetriedSaveSendsTheSecretTypedBeforeTheRefusal) {
  open();
  ASSERT_TRUE(window->form.txtAppKey->appKeySet) << "an empty secret would pass the check";
  // The first attempt is refused, the second stored.
  admin->answer("setConfig",
                {{{"ok", "false"}, {"message", "An administrator must approve this change."}},
                 {{"ok", "true"}, {"SudoHook", "on"}}});
  typeConnection("https://tenant.example", "new secret");
  window->save();
  until([&] { return message() == "An administrator must approve this change."; });
  EXPECT_EQ(window->form.txtAppKey->text(), "new secret");
  EXPECT_EQ(window->form.txtAppKey->echoMode(), QLineEdit::Password);

  window->save();
  // Save can be pressed again because the refusal ended the first attempt. This time the secret is
  // stored, so the field is emptied and returns to "Saved".
  until([&] { return message() == "Saved."; });
  const auto sent = admin->calls("setConfig");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].args.at("AppKey"), "new secret");
  EXPECT_EQ(sent[1].args.at("AppKey"), "new secret") << "the retry carries the typed secret";
  EXPECT_EQ(window->form.txtAppKey->text(), "");
  EXPECT_EQ(window->form.txtAppKey->placeholderText(), "Saved");
}

// A daemon that never answers holds one status request, however many refreshes come due, and the
// requests run on a few threads.
TEST_F(WindowTest, ASilentDaemonHoldsOneStatusRequestOnAFewThreads) {
  admin->hold("getStatus");
  // Counted before the window exists, so that threads started for its requests show up in the
  // difference.
  const size_t threadsBefore = threadsOfThisProcess();
  window = std::make_unique<ViewController>(main, admin, requests, opener);
  window->show();
  ASSERT_TRUE(admin->awaitCalls("getStatus", 1));
  // That makes 60 refreshes while the first request is unanswered. Each of them only marks that
  // another is wanted.
  for (int i = 0; i < 60; ++i) main.advance(10s);  // ten minutes of refreshes
  // The settings arrive although the status is stuck, so a silent status request does not block
  // the other requests.
  until([&] { return window->form.txtAppId->text() == "app-id"; });
  EXPECT_EQ(admin->count("getStatus"), 1u);
  EXPECT_LE(requests.threadCount(), kRequestThreads);
  EXPECT_LE(threadsOfThisProcess(), threadsBefore + kRequestThreads);
  EXPECT_EQ(window->rail->rorezovValue->text(), "Checking\u2026");

  // The answer shows, and the refresh that came due meanwhile follows it at once.
  admin->release("getStatus");
  until([&] { return window->rail->rorezovValue->text() == "Connected"; });
  // All 60 refreshes are made up for by a single request, the second one.
  ASSERT_TRUE(admin->awaitCalls("getStatus", 2));
  // The condition never holds, so this runs the main thread for the full 200 ms and gives a wrong
  // third request time to appear.
  main.runUntil([] { return false; }, 200ms);
  EXPECT_EQ(admin->count("getStatus"), 2u);
}

TEST_F(WindowTest, RefusedSavesSendNothingOrShowTheDaemonsAnswer) {
  open();
  admin->answer("getConfig", {kStoredConfig});
  struct Case {
    QString url;
    QString secret;
    bool keyStored;
    std::optional<Reply> reply;  // none: nothing may be sent
    QString shown;
  };
  // The first three cases fail the window's own check and must send nothing. An empty secret is
  // refused when none is stored, but passes in the fourth case, where it leaves the stored one in
  // place. The last three show the daemon's words, or the window's own when the reply has none.
  const Case cases[] = {
      {"", "s", true, std::nullopt, "The account URL must start with https://."},
      {"http://tenant.example", "s", true, std::nullopt,
       "The account URL must start with https://."},
      {"https://tenant.example", "", false, std::nullopt, "Enter the secret."},
      {"https://tenant.example", "", true,
       Reply{{"ok", "false"}, {"message", "An administrator must approve this change."}},
       "An administrator must approve this change."},
      {"https://tenant.example", "s", false, Reply{{"ok", "false"}},
       "The configuration was not saved."},
      {"https://tenant.example", "s", false,
       Reply{{"ok", "false"}, {"message", "Could not create an authorization."}},
       "Could not create an authorization."},
  };
  for (const Case& c : cases) {
    window->showTab(ViewController::Tab::look);
    // Set directly, so that each case decides for itself whether a secret counts as stored.
    window->form.txtAppKey->appKeySet = c.keyStored;
    typeConnection(c.url, c.secret);
    // Two cases in a row expect the same text; without clearing, the second wait would be met by
    // the first one's message.
    window->messageLabel->clear();
    const size_t before = admin->count("setConfig");
    if (c.reply) admin->answer("setConfig", {*c.reply});
    // Return is pressed on a check box of another pane: the window's event filter has to catch it
    // wherever the focus is.
    QTest::keyClick(window->form.chkBranding, Qt::Key_Return);
    until([&] { return message() == c.shown; });
    // One more call if the case has a reply, none if the window should refuse by itself.
    EXPECT_EQ(admin->count("setConfig"), before + (c.reply ? 1 : 0)) << c.shown.toStdString();
    EXPECT_TRUE(window->saveButton->isEnabled());
    if (!c.reply) {
      // The refusal came while the Look pane was shown, so the window must have switched to pane
      // 0, where the address and the secret are entered.
      EXPECT_EQ(visiblePane(), 0) << "the Connection pane shows the problem";
      EXPECT_EQ(window->form.txtAppKey->text(), c.secret);
    }
  }
}

TEST_F(WindowTest, TheRailFollowsTheDaemonEveryTenSeconds) {
  const Reply notConfigured{{"ok", "true"},
                            {"Configured", "false"},
                            {"Online", "true"},
                            {"LoginActive", "false"},
                            {"SudoHook", "off"}};
  const Reply unreachableBlocked{{"ok", "true"},          {"Configured", "true"},
                                 {"Online", "false"},     {"LoginActive", "true"},
                                 {"LinkedAccounts", "1"}, {"SudoHook", "blocked"}};
  // One reply for each step below, in the same order; opening the window uses up the first.
  admin->answer("getStatus",
                {notConfigured, kConnected, unreachableBlocked, kNotRunning, kConnected});
  open();
  struct Step {
    QString service;
    Rgb serviceDot;
    QString login;
    QString sudo;
    Rgb sudoDot;
    bool link;
    const char* shot;
  };
  // The fourth step repeats the login, sudo and link values of the third, since a failed reply
  // does not settle them and the rail leaves them alone. The last step shows that the rail
  // recovers and hides the link again. The singular "1 linked account" is covered as well.
  const Step steps[] = {
      {"Not configured", Colors::pale, "macOS", "Off (macOS password)", Colors::pale, false,
       "rail-not-configured"},
      {"Connected", Colors::green, "Ziruvod \u00b7 3 linked accounts", "On", Colors::green, false,
       "rail-connected"},
      {"Cannot be reached", Colors::amber, "Ziruvod \u00b7 1 linked account",
       "Needs Full Disk Access", Colors::amber, true, "rail-unreachable-blocked"},
      // The daemon gone: only the service row changes.
      {"Service not running", Colors::amber, "Ziruvod \u00b7 1 linked account",
       "Needs Full Disk Access", Colors::amber, true, "rail-not-running"},
      {"Connected", Colors::green, "Ziruvod \u00b7 3 linked accounts", "On", Colors::green, false,
       nullptr},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    if (i > 0) {
      // Nine seconds must bring no request, and the tenth second brings exactly one. At step i
      // there have been i requests before it and i + 1 after.
      main.advance(9s);
      EXPECT_EQ(admin->count("getStatus"), i) << "not before ten seconds";
      main.advance(1s);
    }
    until([&] { return window->rail->rorezovValue->text() == s.service; });
    EXPECT_EQ(admin->count("getStatus"), i + 1);
    EXPECT_EQ(window->rail->rorezovDot->color(), s.serviceDot) << i;
    EXPECT_EQ(window->rail->loginValue->text(), s.login) << i;
    EXPECT_EQ(window->rail->sudoValue->text(), s.sudo) << i;
    EXPECT_EQ(window->rail->sudoDot->color(), s.sudoDot) << i;
    EXPECT_EQ(window->rail->fdaLink->isVisible(), s.link) << i;
    if (s.shot) screenshot(s.shot);
    if (s.link) {
      QTest::mouseClick(window->rail->fdaLink, Qt::LeftButton);
      // The opener only records the address, so the click can be checked without anything being
      // opened.
      EXPECT_EQ(opener.opened.back(),
                "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles");
    }
  }
  EXPECT_FALSE(opener.opened.empty());
  EXPECT_TRUE(admin->calls("getStatus")[0].args.empty());
  EXPECT_FALSE(admin->calls("getStatus")[0].authorize);
}

TEST_F(WindowTest, CommandWithADigitPicksATabAndNothingElseDoes) {
  open();
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int pane;  // -1: unchanged
  };
  // There are four tabs, so 5 and 0 are out of range, and an added Shift or Alt makes it another
  // shortcut. Qt reports the Command key as ControlModifier on macOS.
  const Case cases[] = {
      {Qt::Key_2, Qt::ControlModifier, 1},
      {Qt::Key_4, Qt::ControlModifier, 3},
      {Qt::Key_1, Qt::ControlModifier, 0},
      {Qt::Key_5, Qt::ControlModifier, -1},
      {Qt::Key_0, Qt::ControlModifier, -1},
      {Qt::Key_2, Qt::ControlModifier | Qt::ShiftModifier, -1},
      {Qt::Key_2, Qt::ControlModifier | Qt::AltModifier, -1},
      {Qt::Key_2, Qt::NoModifier, -1},
  };
  for (const Case& c : cases) {
    // Each case starts on pane 0, so a key that must do nothing is expected to leave the window
    // there.
    window->showTab(ViewController::Tab::connection);
    window->form.txtAccountURL->clear();
    window->form.txtAccountURL->setFocus();
    QTest::keyClick(window->form.txtAccountURL, c.key, c.modifiers);
    const int expected = c.pane < 0 ? 0 : c.pane;
    EXPECT_EQ(visiblePane(), expected) << c.key << " " << c.modifiers;
    // The tab bar is checked as well, because a shortcut has to move the selected tab together
    // with the pane.
    EXPECT_EQ(window->tabs->currentIndex(), expected);
  }
  // A plain digit reached the field it was typed into.
  window->form.txtAccountURL->clear();
  QTest::keyClick(window->form.txtAccountURL, Qt::Key_2);
  EXPECT_EQ(window->form.txtAccountURL->text(), "2");
  // No case may have passed through the Accounts tab, which would have asked for the list.
  EXPECT_EQ(admin->count("listUsers"), 0u);
}

TEST_F(WindowTest, TheAccountsPaneLoadsOnceEachTimeAndTurnsSaveAndReturnOff) {
  open();
  QTest::keyClick(window->form.txtAccountURL, Qt::Key_3, Qt::ControlModifier);
  until([&] { return rows("accountRow").size() == 3; });
  EXPECT_EQ(admin->count("listUsers"), 1u);
  EXPECT_FALSE(window->saveButton->isVisible());
  EXPECT_FALSE(window->saveButton->isEnabled());
  // Separators stand between rows only, so three rows have two.
  EXPECT_EQ(rows("accountSeparator").size(), 2u);
  std::vector<QString> titles;
  for (QLabel* t : window->findChildren<QLabel*>("accountTitle")) titles.push_back(t->text());
  EXPECT_EQ(titles, (std::vector<QString>{"Alice Archer", "bob", "Carol Chen"}));
  std::vector<QString> lines;
  for (QWidget* row : rows("accountRow")) {
    QStringList texts;
    for (QLabel* l : row->findChildren<QLabel*>("accountLine")) texts << l->text();
    lines.push_back(texts.join(" | "));
  }
  // The second line is left out when none of its parts applies, as for bob, and otherwise joins
  // only those that do, as for carol.
  EXPECT_EQ(lines, (std::vector<QString>{
                       "alice@tenant.example \u00b7 Mac account alice | Created by Ziruvod \u00b7 "
                       "Signed in \u00b7 Touch ID",
                       "bob@tenant.example \u00b7 Mac account bob",
                       "carol@tenant.example \u00b7 Mac account carol | Touch ID"}));
  screenshot("accounts");

  // Return does not save here.
  window->form.txtAccountURL->clear();
  // The address is empty, so a save would put its refusal on the message line; the line staying
  // empty shows that none was tried.
  QTest::keyClick(window.get(), Qt::Key_Return);
  EXPECT_EQ(message(), "");
  // Clicking the tab again reloads.
  QTest::mouseClick(window->tabs, Qt::LeftButton, {}, window->tabs->tabRect(2).center());
  ASSERT_TRUE(admin->awaitCalls("listUsers", 2));
  QTest::mouseClick(window->tabs, Qt::LeftButton, {}, window->tabs->tabRect(0).center());
  EXPECT_EQ(visiblePane(), 0);
  EXPECT_TRUE(window->saveButton->isEnabled());
  // The same key with the same empty address now gives the refusal, so Return has been turned back
  // on by leaving the Accounts tab.
  QTest::keyClick(window.get(), Qt::Key_Return);
  EXPECT_EQ(message(), "The account URL must start with https://.") << "Return saves again";
  EXPECT_EQ(admin->count("listUsers"), 2u);
}

// A name from the service may be longer than the row: it is cut at its tail, and the row's Unlink
// button stays whole on the pane, clickable.
TEST_F(WindowTest, ALongAccountNameIsCutBeforeItsUnlinkButton) {
  // 120 of a wide letter, far more than a row of the pane can show.
  const std::string longName(120, 'W');
  admin->answer(
      "listUsers",
      {{{"ok", "true"},
        {"Users", nlohmann::json::array({{{"local", "alice"},
                                          {"name", longName},
                                          {"rorezov", "alice." + longName + "@tenant.example"}}})
                      .dump()}}});
  open();
  window->showTab(ViewController::Tab::accounts);
  until([&] { return rows("accountRow").size() == 1; });
  QApplication::processEvents();
  screenshot("accounts-long-name");

  QWidget* viewport = window->findChild<QScrollArea*>("accountScroll")->viewport();
  auto onPane = [&](QWidget* w) {
    // Translated into the viewport's coordinates, so a widget counts as on the pane only if all of
    // it lies in the visible part.
    const QRect r(w->mapTo(viewport, QPoint(0, 0)), w->size());
    return viewport->rect().contains(r);
  };
  auto* button = rows("accountRow")[0]->findChild<QPushButton*>();
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(onPane(button)) << "the Unlink button is pushed off the pane";
  auto* title = window->findChild<QLabel*>("accountTitle");
  EXPECT_EQ(title->text().toStdString(), longName) << "the whole name stays the label's";
  // The tool tip is read as HTML and turned back into plain text, so the check is on what a person
  // reads, not on how it is marked up.
  EXPECT_EQ(QTextDocumentFragment::fromHtml(title->toolTip()).toPlainText().toStdString(), longName)
      << "the name cut short is read whole in its tool tip";
  EXPECT_TRUE(onPane(title));
  EXPECT_LE(title->geometry().right(), button->geometry().left());
  for (QLabel* line : rows("accountRow")[0]->findChildren<QLabel*>("accountLine")) {
    EXPECT_TRUE(onPane(line)) << line->text().toStdString();
  }

  admin->answer("unlinkUser", {{{"ok", "true"}, {"DeviceRemoved", "true"}}});
  QTest::mouseClick(button, Qt::LeftButton);
  QMessageBox* confirm = sheet("unlinkConfirmation");
  ASSERT_NE(confirm, nullptr);
  // The confirmation names the account in full, not as cut in the row.
  EXPECT_EQ(confirm->text().toStdString(), "Unlink " + longName + "?");
  press(confirm, "Unlink");
  until([&] { return message() == "alice unlinked and removed from Rorezov."; });
}

TEST_F(WindowTest, ListsThatAreEmptyOrUnreadableShowTheEmptyText) {
  // An empty list, text that is not JSON and a reply without the field must all end in the same
  // empty text.
  for (const Reply& reply : {Reply{{"ok", "true"}, {"Users", "[]"}},
                             Reply{{"ok", "true"}, {"Users", "not json"}}, Reply{{"ok", "true"}}}) {
    admin->answer("listUsers", {reply});
    // Each round opens a new window on the same daemon, so the label found below belongs to this
    // round's reply.
    open();
    window->showTab(ViewController::Tab::accounts);
    until([&] { return window->findChild<QLabel*>("emptyAccounts") != nullptr; });
    EXPECT_EQ(window->findChild<QLabel*>("emptyAccounts")->text(),
              "No account is linked yet. An account is linked at its first Ziruvod sign-in.");
    EXPECT_TRUE(rows("accountRow").empty());
  }
  screenshot("accounts-empty");
  // A failed list keeps the rows and says why.
  admin->answer("listUsers", {kNotRunning});
  window->showTab(ViewController::Tab::accounts);
  until([&] { return message() == "The Ziruvod Identity service is not running."; });
  // Unlike an unreadable list, a failed request does not touch what the pane shows; here that is
  // the empty text from before.
  EXPECT_NE(window->findChild<QLabel*>("emptyAccounts"), nullptr);
}

TEST_F(WindowTest, UnlinkingConfirmsThenOffersThisMacOnlyWhenTheServiceKeepsTheDevice) {
  open();
  window->showTab(ViewController::Tab::accounts);
  until([&] { return rows("accountRow").size() == 3; });

  // The current account's confirmation carries the extra paragraph; Cancel sends nothing.
  QTest::mouseClick(rows("accountRow")[0]->findChild<QPushButton*>(), Qt::LeftButton);
  QMessageBox* confirm = sheet("unlinkConfirmation");
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->text(), "Unlink Alice Archer?");
  EXPECT_NE(confirm->informativeText().indexOf("You are signed in with this account."), -1);
  QApplication::processEvents();
  ASSERT_TRUE(confirm->grab().save(QString(SCREENSHOT_DIR) + "/unlink-confirmation.png"));
  // The request count is checked after this, since Cancel has to leave the account alone.
  press(confirm, "Cancel");
  QApplication::processEvents();
  EXPECT_EQ(admin->count("unlinkUser"), 0u);

  // bob: the service keeps the device, then the local unlink.
  admin->answer(
      "unlinkUser",
      {{{"ok", "false"}, {"serverFailed", "true"}, {"message", "Rorezov cannot be reached."}},
       {{"ok", "true"}, {"DeviceRemoved", "false"}}});
  // Scripted before the unlink, so the reload after it finds bob gone and two rows left.
  admin->answer("listUsers", {{{"ok", "true"}, {"Users", R"([{"local":"alice","rorezov":"a"},
                                            {"local":"carol","rorezov":"c"}])"}}});
  const size_t statusBefore = admin->count("getStatus");
  // Row 1 is bob, who is not the current account, so his confirmation lacks the extra paragraph.
  QTest::mouseClick(rows("accountRow")[1]->findChild<QPushButton*>(), Qt::LeftButton);
  confirm = sheet("unlinkConfirmation");
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->text(), "Unlink bob?");
  EXPECT_EQ(confirm->informativeText().indexOf("You are signed in"), -1);
  press(confirm, "Unlink");
  // Offered because the first reply has serverFailed set: the device could not be removed at the
  // service, and unlinking only here is left to the person.
  QMessageBox* offer = sheet("unlinkOffer");
  ASSERT_NE(offer, nullptr);
  EXPECT_EQ(message(), "");
  EXPECT_EQ(offer->text(), "Rorezov did not remove the device");
  EXPECT_EQ(offer->informativeText(),
            "Rorezov cannot be reached.\n\nUnlink on this Mac only? The device then stays in the "
            "user's devices in Rorezov and can be removed there.");
  QApplication::processEvents();
  ASSERT_TRUE(offer->grab().save(QString(SCREENSHOT_DIR) + "/unlink-offer.png"));
  press(offer, "Unlink on this Mac");
  until([&] { return message() == "bob unlinked on this Mac." && rows("accountRow").size() == 2; });
  const auto calls = admin->calls("unlinkUser");
  ASSERT_EQ(calls.size(), 2u);
  // The first request tries the service too; the second, sent after the offer was accepted, is
  // limited to this Mac.
  EXPECT_EQ(calls[0].args, (Args{{"user", "bob"}, {"localOnly", "false"}}));
  EXPECT_EQ(calls[1].args, (Args{{"user", "bob"}, {"localOnly", "true"}}));
  EXPECT_TRUE(calls[0].authorize && calls[1].authorize);
  // The rail shows the number of linked accounts, so an unlink has to refresh it without waiting
  // for the timer.
  ASSERT_TRUE(admin->awaitCalls("getStatus", statusBefore + 1)) << "the count changed";

  // Removed at the service, and a refusal.
  struct Case {
    Reply reply;
    QString shown;
  };
  const Case cases[] = {
      {{{"ok", "true"}, {"DeviceRemoved", "true"}}, "alice unlinked and removed from Rorezov."},
      {{{"ok", "false"}, {"message", "An administrator must approve this change."}},
       "An administrator must approve this change."},
      {{{"ok", "false"}}, "The account was not unlinked."},
  };
  // The scripted list still holds alice and carol, so row 0 is alice in every round, even after a
  // successful unlink. She has no name in this list and is called by her local account.
  for (const Case& c : cases) {
    admin->answer("unlinkUser", {c.reply});
    // Removes the previous round's message, so the wait below sees only this round's.
    window->messageLabel->clear();
    QTest::mouseClick(rows("accountRow")[0]->findChild<QPushButton*>(), Qt::LeftButton);
    confirm = sheet("unlinkConfirmation");
    ASSERT_NE(confirm, nullptr);
    press(confirm, "Unlink");
    until([&] { return message() == c.shown; });
  }
}

// Whatever the daemon, the identity service or an account's names say is shown as written, on every
// label of the window and of its sheets: markup never becomes a link, an image or formatting.
TEST_F(WindowTest, EveryLabelAndSheetShowsOutsideTextAsWritten) {
  // The same markup is used as the message, the name and part of both identifiers, so one window
  // covers every way in.
  const QString markup = literal::markup("/nonexistent/ziruvod-probe.png");
  const std::string m = markup.toStdString();
  const Reply failed{{"ok", "false"}, {"message", m}};
  admin->answer("getConfig", {failed});
  admin->answer("listUsers", {{{"ok", "true"},
                               {"Users", nlohmann::json::array({{{"local", "m" + m},
                                                                 {"name", m},
                                                                 {"rorezov", "r" + m},
                                                                 {"created", "true"},
                                                                 {"current", "true"},
                                                                 {"touchId", "true"}}})
                                             .dump()}}});
  // The first answer opens the offer, with the markup in its text; the second puts the markup on
  // the message line.
  admin->answer("unlinkUser",
                {{{"ok", "false"}, {"serverFailed", "true"}, {"message", m}}, failed});
  window = std::make_unique<ViewController>(main, admin, requests, opener);
  window->show();
  until([&] { return message() == markup; });
  EXPECT_EQ(literal::richLabels(window.get()), std::vector<std::string>{}) << "after the load";

  window->showTab(ViewController::Tab::accounts);
  until([&] { return rows("accountRow").size() == 1; });
  QApplication::processEvents();
  EXPECT_EQ(window->findChild<QLabel*>("accountTitle")->text(), markup);
  QStringList lines;
  for (QLabel* l : rows("accountRow")[0]->findChildren<QLabel*>("accountLine")) lines << l->text();
  // The letters "r" and "m" before the markup tell the address and the local account apart.
  EXPECT_EQ(lines, (QStringList{"r" + markup + " \u00b7 Mac account m" + markup,
                                "Created by Ziruvod \u00b7 Signed in \u00b7 Touch ID"}));
  EXPECT_EQ(literal::richLabels(window.get()), std::vector<std::string>{}) << "the account rows";
  screenshot("outside-text-accounts");

  // Both sheets, each label of them, and the confirmation's title bar.
  struct Sheet {
    const char* name;
    const char* press;
    std::string title, text, informative;
  };
  // Listed in the order they appear: pressing the first sheet's button leads to the second. The
  // offer sets no title, so an empty one is expected.
  const Sheet sheets[] = {
      {"unlinkConfirmation", "Unlink", "Unlink " + m + "?", "Unlink " + m + "?",
       "This Mac is removed from r" + m + "'s devices in Rorezov. The Mac account m" + m +
           " and its files stay, and the next Ziruvod sign-in links the account again.\n\nYou are "
           "signed in with this account. The next Ziruvod approval on this Mac, for example "
           "saving these settings, links it again."},
      {"unlinkOffer", "Unlink on this Mac", "", "Rorezov did not remove the device",
       m + "\n\nUnlink on this Mac only? The device then stays in the user's devices in Rorezov "
           "and can be removed there."},
  };
  QTest::mouseClick(rows("accountRow")[0]->findChild<QPushButton*>(), Qt::LeftButton);
  for (const Sheet& expected : sheets) {
    QMessageBox* box = sheet(expected.name);
    ASSERT_NE(box, nullptr) << expected.name;
    QApplication::processEvents();
    const literal::Box b = literal::seen(box);
    EXPECT_EQ(b.title, expected.title) << expected.name;
    EXPECT_EQ(b.text, expected.text) << expected.name;
    EXPECT_EQ(b.informative, expected.informative) << expected.name;
    EXPECT_EQ(b.detailed, "") << expected.name;
    EXPECT_EQ(b.rich, std::vector<std::string>{}) << expected.name;
    ASSERT_TRUE(
        box->grab().save(QString(SCREENSHOT_DIR) + "/outside-text-" + expected.name + ".png"));
    press(box, expected.press);
  }
  until([&] { return message() == markup; });
  EXPECT_EQ(literal::richLabels(window.get()), std::vector<std::string>{}) << "a refused unlink";
}

// A C1 control character in a name or a message from outside is replaced wherever the window
// shows it: Qt would draw only what stands before a U+009C.
TEST_F(WindowTest, AControlCharacterInANameOrAMessageIsReplacedWhereverItShows) {
  // Holds two different C1 characters, and each must become one replacement character, with the
  // text after them kept.
  const std::string sent = "Rorezov\u009c is away\u0085.";
  const QString shown = QStringLiteral("Rorezov\uFFFD is away\uFFFD.");
  // The letters outside ASCII lie above the C1 range and must come through unchanged.
  const std::string name = "Ayşe\u009c Yılmaz";
  const Reply failed{{"ok", "false"}, {"message", sent}};
  admin->answer("getConfig", {failed});
  admin->answer("listUsers",
                {{{"ok", "true"},
                  {"Users", nlohmann::json::array(
                                {{{"local", "ayse"}, {"name", name}, {"rorezov", "ayse@tenant"}}})
                                .dump()}}});
  admin->answer("unlinkUser",
                {{{"ok", "false"}, {"serverFailed", "true"}, {"message", sent}}, failed});
  window = std::make_unique<ViewController>(main, admin, requests, opener);
  window->show();
  until([&] { return message() == shown; });

  // Looks at the text and the tool tip of each label below the given widget and returns those that
  // still contain a character from U+0080 to U+009F. Returning texts instead of a count makes a
  // failure say which label it was.
  auto controls = [](QWidget* root) {
    std::vector<std::string> found;
    QList<QLabel*> labels = root->findChildren<QLabel*>();
    for (const QLabel* label : labels)
      for (QChar c : label->text() + label->toolTip())
        if (c.unicode() >= 0x80 && c.unicode() <= 0x9F)
          found.push_back(label->objectName().toStdString() + " \"" + label->text().toStdString() +
                          "\"");
    return found;
  };
  EXPECT_EQ(controls(window.get()), std::vector<std::string>{}) << "after the load";
  window->showTab(ViewController::Tab::accounts);
  until([&] { return rows("accountRow").size() == 1; });
  QApplication::processEvents();
  EXPECT_EQ(window->findChild<QLabel*>("accountTitle")->text(),
            QStringLiteral("Ayşe\uFFFD Yılmaz"));
  EXPECT_EQ(controls(window.get()), std::vector<std::string>{}) << "the account rows";
  screenshot("control-character-accounts");

  QTest::mouseClick(rows("accountRow")[0]->findChild<QPushButton*>(), Qt::LeftButton);
  // The confirmation comes first, and pressing its button brings up the offer.
  for (const char* name : {"unlinkConfirmation", "unlinkOffer"}) {
    QMessageBox* box = sheet(name);
    ASSERT_NE(box, nullptr) << name;
    QApplication::processEvents();
    const literal::Box b = literal::seen(box);
    if (std::string(name) == "unlinkConfirmation") {
      EXPECT_EQ(b.title, "Unlink Ayşe\uFFFD Yılmaz?");
      EXPECT_EQ(b.text, "Unlink Ayşe\uFFFD Yılmaz?");
    } else {
      // The offer adds its own question after the daemon's message, so only the beginning is
      // compared.
      EXPECT_TRUE(QString::fromStdString(b.informative).startsWith(shown)) << b.informative;
    }
    EXPECT_EQ(b.rich, std::vector<std::string>{}) << name;
    EXPECT_EQ(controls(box), std::vector<std::string>{}) << name;
    ASSERT_TRUE(box->grab().save(QString(SCREENSHOT_DIR) + "/control-character-" + name + ".png"));
    press(box, std::string(name) == "unlinkConfirmation" ? "Unlink" : "Unlink on this Mac");
  }
  until([&] { return message() == shown; });
}

TEST_F(WindowTest, OptionRulesOnlyEnableAndDisable) {
  open();
  window->showTab(ViewController::Tab::signIn);
  struct Case {
    QRadioButton* login;
    bool passwordLogin;
    QRadioButton* approval;
    bool passwordLoginEnabled, passwordScreenEnabled, promptOptionsEnabled;
  };
  ViewController& w = *window;
  // Password login depends on the Ziruvod login screen, the password screen on both that and
  // password login, and the prompt options on Ziruvod approval alone. The second case shows the
  // middle rule, and the fourth shows that the login choice does not affect the prompt options.
  const Case cases[] = {
      {w.form.radioLoginZiruvod, true, w.form.radioZiruvod, true, true, true},
      {w.form.radioLoginZiruvod, false, w.form.radioZiruvod, true, false, true},
      {w.form.radioLoginMacOS, true, w.form.radioMacOS, false, false, false},
      {w.form.radioLoginMacOS, false, w.form.radioZiruvod, false, false, true},
  };
  for (const Case& c : cases) {
    if (w.form.chkPasswordLogin->isChecked() != c.passwordLogin) {
      // Reachable only while the Ziruvod screen is chosen.
      click(w.form.radioLoginZiruvod);
      // The box is clicked before the case's own login choice is made, because the macOS choice
      // would disable it first.
      click(w.form.chkPasswordLogin);
    }
    click(c.login);
    click(c.approval);
    const bool states[] = {w.form.chkSudoFallback->isChecked(),
                           w.form.chkPromptFallback->isChecked(), w.form.chkTouchId->isChecked(),
                           w.form.chkPasswordScreen->isChecked()};
    // Disabling an option must not uncheck it: in the third case it is checked and disabled at the
    // same time.
    EXPECT_EQ(w.form.chkPasswordLogin->isChecked(), c.passwordLogin);
    EXPECT_EQ(w.form.chkPasswordLogin->isEnabled(), c.passwordLoginEnabled);
    EXPECT_EQ(w.form.chkPasswordScreen->isEnabled(), c.passwordScreenEnabled);
    for (QCheckBox* option :
         {w.form.chkSudoFallback, w.form.chkPromptFallback, w.form.chkTouchId}) {
      EXPECT_EQ(option->isEnabled(), c.promptOptionsEnabled);
    }
    // Each pair excludes only its partner.
    EXPECT_TRUE(c.login->isChecked());
    EXPECT_TRUE(c.approval->isChecked());
    // Exactly one button of each pair is on, so choosing in one pair has not cleared the other.
    EXPECT_NE(w.form.radioZiruvod->isChecked(), w.form.radioMacOS->isChecked());
    EXPECT_NE(w.form.radioLoginZiruvod->isChecked(), w.form.radioLoginMacOS->isChecked());
    const bool after[] = {w.form.chkSudoFallback->isChecked(),
                          w.form.chkPromptFallback->isChecked(), w.form.chkTouchId->isChecked(),
                          w.form.chkPasswordScreen->isChecked()};
    EXPECT_TRUE(std::equal(std::begin(states), std::end(states), std::begin(after)));
  }
  click(w.form.radioLoginZiruvod);
  click(w.form.radioMacOS);
  screenshot("sign-in");
  auto* scroll = window->findChild<QScrollArea*>("signInScroll");
  ASSERT_NE(scroll, nullptr);
  // The sign-in pane scrolls, so its lower options have to be brought into view for the second
  // picture.
  scroll->ensureWidgetVisible(w.form.chkPromptFallback);
  screenshot("sign-in-lower");
  window->showTab(ViewController::Tab::look);
  screenshot("look");
  // Disabled options are saved as they stand.
  admin->answer("setConfig", {{{"ok", "true"}}});
  window->save();
  // This reply has no SudoHook, which counts as not blocked and gives the short message.
  until([&] { return message() == "Saved."; });
  const Args sent = admin->calls("setConfig")[0].args;
  EXPECT_EQ(sent.at("AuthMode"), "default");
  // The macOS approval chosen above disables this option, yet its check mark is sent as it stands.
  EXPECT_EQ(sent.at("PromptFallback"), w.form.chkPromptFallback->isChecked() ? "true" : "false");
}

TEST_F(WindowTest, EscapeQuitsAtOnceWhileAnApprovalIsOpenAndTheLateReplyIsDropped) {
  // Escape has to end the application's event loop, so this test needs the main thread that runs
  // on Qt's own loop instead of the one driven by hand.
  platform::ui::QtMainThread qtMain;
  admin->hold("setConfig");
  admin->answer("setConfig", {{{"ok", "true"}}});
  auto qtWindow = std::make_unique<ViewController>(qtMain, admin, requests, opener);
  qtWindow->show();
  // The save leaves at once only with the settings there.
  ASSERT_TRUE(QTest::qWaitFor([&] { return qtWindow->form.txtAppId->text() == "app-id"; }, 30000));
  qtWindow->form.txtAccountURL->setText("https://tenant.example");
  qtWindow->form.txtAppKey->setText("s");
  // Queued so that it runs inside exec() below; a quit requested before the loop has started would
  // not end it. The call is awaited first, which makes sure the approval is open when Escape is
  // pressed.
  QTimer::singleShot(0, qtWindow.get(), [&] {
    qtWindow->save();
    ASSERT_TRUE(admin->awaitCalls("setConfig", 1));
    QTest::keyClick(qtWindow->form.txtAccountURL, Qt::Key_Escape);
  });
  bool hung = false;
  // If Escape fails to quit, this ends the loop after 60 seconds with code 1, so the test fails
  // instead of hanging.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&] {
    hung = true;
    QCoreApplication::exit(1);
  });
  guard.start(60000);
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_FALSE(hung);
  EXPECT_FALSE(qtWindow->isVisible());
  // The save was never answered, so the line still shows the waiting text.
  EXPECT_EQ(qtWindow->messageLabel->text(), "Waiting for administrator approval\u2026");

  // The approval ends after the window is gone: nothing touches it.
  qtWindow.reset();
  admin->release("setConfig");
  const size_t calls = admin->count("setConfig");
  // Gives a reply that had been posted after all the chance to run, and so to show up as a
  // failure.
  QCoreApplication::processEvents();
  EXPECT_EQ(admin->count("setConfig"), calls);
}

}  // namespace
}  // namespace diruzivaz

int main(int argc, char** argv) {
  // Must be set before QApplication is created, since that is when Qt chooses its platform plugin.
  // The last argument replaces a value already in the environment, so the tests need no display.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Lives until all tests have run, because widgets cannot exist without it.
  QApplication app(argc, argv);
  // As the program does, so the screenshots show what a person sees.
  QApplication::setApplicationVersion(DIRUZIVAZ_VERSION);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
