/*
 * Drives the approval panel against a scripted daemon, a fake engine and a clock moved by hand,
 * and checks what shows, what the daemon is asked and which result the engine gets. PanelTest
 * holds the fakes; its tests script replies by command name, start the panel and move time with
 * tick(), which handles the replies of one second before the next. Gates hold a reply on its way
 * so that a test can act in between. Plain tests cover names and purposes, a helper process for
 * the host's end, and the view that opens the panel.
 */
#include "plugin/screens/approval_panel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextDocumentFragment>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "plugin/frame/fake_engine.h"
#include "plugin/frame/test_app.h"
#include "plugin/screens/screens_test_support.h"
#include "plugin/screens/segmented_control.h"
#include "testing/qr_decode/qr_decode.h"
#include "testing/support/gate.h"
#include "testing/support/run_program.h"
#include "testing/support/temp_root.h"

namespace varovuruz {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;
using Reply = DaemonClient::Reply;
using Method = PrivilegePrompt::Method;

// The text the drawn QR code has to decode to.
const char kPayload[] = "rorezov://passwordless/approve-5d1e?t=tenant-4711";

using screens_test::eventually;
using screens_test::save;
using screens_test::ScriptedDaemon;

// Neither status reply names a Touch ID state, so a panel started with them has three segments. A
// test that needs the fourth scripts its own status.
const Reply kOnline = {{"ok", "true"}, {"online", "true"}, {"passwordFallback", "false"}};
const Reply kOffline = {{"ok", "true"}, {"online", "false"}, {"passwordFallback", "false"}};
const Reply kQrStart = {{"ok", "true"}, {"id", "qr-1"}, {"payload", kPayload}};

using screens_test::noNetwork;
using screens_test::processClock;
using screens_test::processMain;

// The fakes are declared before prompt, which refers to them, and so are destroyed after it. The
// clock and the main thread come from process-wide helpers and not from the fixture.
struct PanelTest : ::testing::Test {
  platform::ManualClock& clock = processClock();
  platform::ui::ManualMainThread& main = processMain();
  FakeEngine engine;
  std::shared_ptr<ScriptedDaemon> daemon = std::make_shared<ScriptedDaemon>();
  FakeTenantBranding branding;
  FakeSessionAccounts accounts;
  std::optional<std::string>& console = accounts.console;
  std::unique_ptr<PrivilegePrompt> prompt;

  void SetUp() override {
    testing::testApp();
    // The console user and the process user differ so that a test can tell which of them the panel
    // took. Both hints are set, so tests that don't change them see the sudo title and purpose.
    console = "ayse";
    accounts.process = "_securityagent";
    engine.setHint("authorize-right", "com.ziruvod.identity.sudo");
    engine.setHint("client-path", "/usr/bin/sudo");
  }
  // The prompt goes first, while the fakes it calls still stand. Work it left posted is run here,
  // since the main thread is not the fixture's own and the leftovers could run in the next test.
  void TearDown() override {
    prompt.reset();
    main.runUntil([] { return true; }, 10ms);
    main.runPosted();
  }

  // Called again, it builds the new prompt before the old one is destroyed. Tests that loop over
  // start() rely on the old panel closing here, ahead of the new one's show().
  void make() {
    prompt = std::make_unique<PrivilegePrompt>(
        *engine.callbacks(), engine.ref(), ApprovalEnvironment{main, *daemon, branding, accounts});
  }
  // Runs the GUI thread's work until `done` holds. What ends on another thread without coming
  // back (a cancel) is looked at again every so often.
  bool pump(const std::function<bool()>& done) {
    // The limit is real time, not the manual clock: it bounds how long a hung worker thread can
    // hold up the test. The short slices let done() be asked again although nothing was posted.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!main.runUntil(done, 20ms))
      if (std::chrono::steady_clock::now() > limit) return false;
    return true;
  }
  // Every request sent so far answered and its reply handled on the GUI thread.
  void settle() {
    // Must not be called while a gate holds a request, as the count cannot reach zero then. The
    // assertion leaves just this helper; the test itself goes on.
    ASSERT_TRUE(pump([&] { return prompt->requestsInFlight() == 0; }));
    main.runPosted();
  }
  void start() {
    make();
    prompt->show();
    settle();
  }
  // The replies are scripted before start() because show() asks for status at once. The qrPoll
  // reply is first used by the first tick.
  void startOnline() {
    daemon->answer("status", kOnline);
    daemon->answer("qrStart", kQrStart);
    daemon->answer("qrPoll", {{"state", "pending"}});
    start();
  }
  // One second at a time, with replies handled in between: the panel skips a tick while a poll is
  // under way, so a single jump of several seconds would not give a poll for each of them.
  void tick(int seconds = 1) {
    for (int i = 0; i < seconds; ++i) {
      main.advance(1s);
      settle();
    }
  }
  // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value. The
  // caller gets null when the name or the type does not fit.
  template <typename T = QWidget>
  T* get(const char* name) {
    auto* w = qobject_cast<T*>(prompt->widget(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // Reads a label or a button, whichever carries the name. Another kind of widget, or none, fails
  // the test and gives an empty text.
  std::string text(const char* name) {
    if (auto* l = qobject_cast<QLabel*>(prompt->widget(name))) return l->text().toStdString();
    if (auto* b = qobject_cast<QPushButton*>(prompt->widget(name))) return b->text().toStdString();
    ADD_FAILURE() << name;
    return {};
  }
  // Names all panes not hidden, joined by commas, so a comparison with one name also fails when a
  // second pane shows, as in "qrPane,linkPane". isHidden() tells about the pane itself and does
  // not depend on the window being on screen.
  std::string visiblePanes() {
    std::string shown;
    for (const char* pane :
         {"qrPane", "pushPane", "codePane", "linkPane", "fallbackPane", "touchPane"})
      if (!get(pane)->isHidden()) shown += std::string(shown.empty() ? "" : ",") + pane;
    return shown;
  }
  // Sends the key at once, so the panel has acted by the time this returns; the result tells
  // whether the event was used. Command is passed as the control modifier, as Qt reports it on the
  // Mac.
  bool key(QWidget* target, int k, Qt::KeyboardModifiers m) {
    QKeyEvent press(
        QEvent::KeyPress, k, m,
        k >= Qt::Key_0 && k <= Qt::Key_9 ? QString(QChar('0' + k - Qt::Key_0)) : QString());
    QApplication::sendEvent(target, &press);
    return press.isAccepted();
  }
  void type(const char* fieldName, const char* typed) { get<QLineEdit>(fieldName)->setText(typed); }
  // A disabled button ignores click(), so a test that clicks also depends on the button being
  // enabled.
  void click(const char* name) { get<QPushButton>(name)->click(); }
  std::string context(const char* key) {
    auto* stored = engine.context(key);
    return stored ? stored->bytes : std::string("<none>");
  }
};

// ---- Names, purposes and hints ----

TEST(ApprovalNames, AppNameFollowsTheRulesInOrder) {
  testing::testApp();
  // The rows go from special names to general ones: System Settings and its extensions share a
  // name, sudo and the installer have their own, then comes the bundle's folder and last the file.
  // "/opt/.app/bin/x" has a bundle folder with nothing before ".app", so the file name "x" is
  // taken.
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/System/Applications/System Settings.app/Contents/MacOS/System Settings",
       "System Settings"},
      {"/System/Library/ExtensionKit/Extensions/Network.appex/Contents/MacOS/Network",
       "System Settings"},
      {"/usr/bin/sudo", "sudo in Terminal"},
      {"/Applications/Diruzivaz.app/Contents/MacOS/Diruzivaz", "Diruzivaz"},
      {"/System/Library/CoreServices/Installer.app/Contents/MacOS/Installer", "Installer"},
      {"/System/Library/PrivateFrameworks/PackageKit.framework/Resources/installd", "Installer"},
      {"/usr/local/bin/tool", "tool"},
      {"/tool", "tool"},
      {"/Applications/Missing Thing.app/Contents/MacOS/thing", "Missing Thing"},
      {"/opt/.app/bin/x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrivilegePrompt::appName(c.path), c.name) << c.path;
}

// The display name wins, then the bundle name, then the folder without ".app". An entry that is
// not a string is passed over: with the integer 4 as display name, the result is "Second". A
// missing, broken or oversized plist leads to the folder's name.
TEST(ApprovalNames, AppNameReadsTheBundleWithinItsLimits) {
  testing::testApp();
  testing_support::TempRoot root;
  auto plist = [](const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
           "</dict></plist>\n";
  };
  // In the "Huge" row the padding alone is as long as the limit, so the file with its XML around
  // it is over the limit whatever value the constant has.
  struct Case {
    const char* app;
    std::optional<std::string> info;  // none: no Info.plist
    const char* name;
  } cases[] = {
      {"Display",
       plist("<key>CFBundleDisplayName</key><string>Shown &lt;b&gt;Name</string>"
             "<key>CFBundleName</key><string>Bundle</string>"),
       "Shown <b>Name"},
      {"OnlyName", plist("<key>CFBundleName</key><string>Just The Name</string>"), "Just The Name"},
      {"NotString",
       plist("<key>CFBundleDisplayName</key><integer>4</integer>"
             "<key>CFBundleName</key><string>Second</string>"),
       "Second"},
      {"Neither", plist("<key>CFBundleIdentifier</key><string>x</string>"), "Neither"},
      {"NoPlist", std::nullopt, "NoPlist"},
      {"Broken", std::string("<plist><dict><key>CFBundleName</key><string>Oops"), "Broken"},
      {"Huge",
       plist("<key>CFBundleName</key><string>Too Big</string><key>Pad</key><string>" +
             std::string(PrivilegePrompt::kMaxInfoPlistBytes, 'a') + "</string>"),
       "Huge"},
  };
  for (const auto& c : cases) {
    const std::string app = std::string("/Applications/") + c.app + ".app";
    root.writeFile(app + "/Contents/MacOS/" + c.app, "#!/bin/sh\n", 0755);
    if (c.info) root.writeFile(app + "/Contents/Info.plist", *c.info);
    EXPECT_EQ(PrivilegePrompt::appName(root.path(app + "/Contents/MacOS/" + c.app)), c.name)
        << c.app;
  }
}

// The folder belongs to whoever asks: a FIFO there must not hold the panel, and a link must not
// make it read another plist (here a bundle named "Display") in its place.
TEST(ApprovalNames, AppNameTakesNothingButTheBundlesOwnPlainFile) {
  testing::testApp();
  testing_support::TempRoot root;
  // This plist is the bait: if a link were followed, the result would be "Display" and not the
  // name of the bundle that was asked about.
  root.writeFile("/Applications/Display.app/Contents/Info.plist",
                 "<plist><dict><key>CFBundleName</key><string>Display</string></dict></plist>");
  auto bundle = [&](const std::string& name) {
    root.writeFile("/Applications/" + name + ".app/Contents/MacOS/tool", "#!/bin/sh\n", 0755);
    return root.path("/Applications/" + name + ".app");
  };
  // Opening a FIFO for reading waits for a writer, and none comes here, so a plain read would
  // block the panel.
  ASSERT_EQ(mkfifo((bundle("Fifo") + "/Contents/Info.plist").c_str(), 0644), 0);
  ASSERT_EQ(symlink(root.path("/Applications/Display.app/Contents/Info.plist").c_str(),
                    (bundle("LinkedPlist") + "/Contents/Info.plist").c_str()),
            0);
  const std::string linkedContents = root.path("/Applications/LinkedContents.app");
  // Made by hand, since bundle() would create a real Contents folder where the link has to go.
  std::filesystem::create_directories(linkedContents);
  ASSERT_EQ(symlink(root.path("/Applications/Display.app/Contents").c_str(),
                    (linkedContents + "/Contents").c_str()),
            0);
  root.writeFile("/Applications/Display.app/Contents/MacOS/tool", "#!/bin/sh\n", 0755);
  for (const char* name : {"Fifo", "LinkedPlist", "LinkedContents"}) {
    // Measured in real time: getting the right name is not enough if the FIFO held the call up
    // first.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(PrivilegePrompt::appName(
                  root.path(std::string("/Applications/") + name + ".app/Contents/MacOS/tool")),
              name);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5 * PrivilegePrompt::kInfoPlistDeadline)
        << name;
  }
  EXPECT_EQ(PrivilegePrompt::appName(root.path("/Applications/Display.app/Contents/MacOS/tool")),
            "Display");
}

// The rows ending in "other" and "apple-software" show the wider rules behind the exact ones.
// Matching minds the case, so "System.preferences.network" falls through to the general sentence,
// which quotes the right as it came, be it empty or markup.
TEST(ApprovalNames, PurposeTableFirstMatchWins) {
  testing::testApp();
  struct Case {
    const char* right;
    const char* purpose;
  } cases[] = {
      {"com.ziruvod.identity.sudo", "wants administrator approval to run a command."},
      {"com.ziruvod.identity.configure", "wants to change the Ziruvod Identity configuration."},
      {"system.preferences.security", "wants to change Privacy & Security settings."},
      {"system.preferences.accounts", "wants to change Users & Groups."},
      {"system.preferences.network", "wants to change network settings."},
      {"system.services.systemconfiguration.network", "wants to change network settings."},
      {"system.preferences.datetime", "wants to change the date and time."},
      {"system.preferences.sharing", "wants to change sharing settings."},
      {"system.preferences.energysaver", "wants to change energy settings."},
      {"system.preferences.printing", "wants to change printer settings."},
      {"system.print.admin", "wants to change printer settings."},
      {"system.install.apple-software", "wants to install new software."},
      {"system.preferences.other", "wants to change system settings."},
      {"System.preferences.network", "wants to make changes (System.preferences.network)."},
      {"", "wants to make changes ()."},
      {"<b>x</b>", "wants to make changes (<b>x</b>)."},
  };
  for (const auto& c : cases) EXPECT_EQ(PrivilegePrompt::purpose(c.right), c.purpose) << c.right;
}

TEST_F(PanelTest, HintsAreTrimmedRepairedAndEmptyMeansNone) {
  make();
  // The 19 bytes are the 18 written in the literal and its own closing NUL. So the value starts
  // with one NUL and ends with two, with white space inside them, and both kinds have to go.
  engine.setHint("a", std::string("\0 /usr/bin/sudo \n\0", 19));
  // A lone lead byte is not valid UTF-8; it becomes U+FFFD, which is EF BF BD in the expected
  // text.
  engine.setHint("b", "caf\xC3");
  engine.setHint("c", "");
  EXPECT_EQ(prompt->hint("a"), "/usr/bin/sudo");
  EXPECT_EQ(prompt->hint("b"), "caf\xEF\xBF\xBD");
  EXPECT_EQ(prompt->hint("c"), std::nullopt);
  EXPECT_EQ(prompt->hint("missing"), std::nullopt);
  // The hint "a" is still set; just the engine's call fails now, and that must read as no hint.
  engine.status = errAuthorizationInternal;
  EXPECT_EQ(prompt->hint("a"), std::nullopt);
}

// ---- The frame ----

TEST_F(PanelTest, NamesTheProgramPurposeAndAccountAsPlainText) {
  // Both hints come from the asking program, so they carry markup here: an image, a link and a
  // bold tag. The title is what follows the last slash of the path.
  engine.setHint("authorize-right", "<img src=\"/etc/passwd\"><a href=\"x\">right</a>");
  engine.setHint("client-path", "/opt/<b>bold");
  daemon->answer("status", kOffline);
  start();
  auto* title = get<QLabel>("titleLabel");
  auto* purpose = get<QLabel>("purposeLabel");
  EXPECT_EQ(title->text().toStdString(), "<b>bold");
  EXPECT_EQ(purpose->text().toStdString(),
            "wants to make changes (<img src=\"/etc/passwd\"><a href=\"x\">right</a>).");
  // Checks all labels of the window, not just the two with outside text, so that a label added
  // later with Qt's automatic format fails here.
  for (auto* label : prompt->window()->findChildren<QLabel*>())
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
  EXPECT_EQ(text("accountLabel"), "ayse");
  EXPECT_EQ(text("kicker"), "APPROVAL NEEDED");
  EXPECT_EQ(prompt->window()->size(), QSize(540, 340));
  EXPECT_EQ(prompt->windowLevel(), PrivilegePrompt::kPanelLevel);
  save(prompt->window(), "approval-markup");
}

// Outside text shows as written wherever the panel shows it: a program named with an "&" and the
// title bar's mark, and C1 control characters (U+009C would end what Qt draws) replaced.
TEST_F(PanelTest, OutsideTextShowsAsWrittenInTheLabelsAndTheTitleBar) {
  // Four sources of outside text are covered: the hint, the account name, a poll's message and the
  // name in the push reply. In Qt "&" can mark a shortcut and "[*]" in a window title stands for
  // the modified mark, so both would vanish if not escaped.
  engine.setHint("client-path", "/Applications/Tom & Jerry [*].app/Contents/MacOS/Tom & Jerry [*]");
  console = "ayse\u0085";
  daemon->answer("pushStart",
                 {{"ok", "true"}, {"id", "push-1"}, {"pushUserName", "Ayşe\u009c Yılmaz"}});
  daemon->answer("pushPoll", {{"state", "pending"}});
  startOnline();
  // Scripted after the start so that the panel first comes online with a code; the next tick's
  // poll then puts this message in the status line.
  daemon->answer("qrPoll", {{"state", "error"}, {"message", "Rorezov\u009c was not reached."}});
  tick();
  prompt->segments()->segment(1)->click();
  settle();
  save(prompt->window(), "approval-outside-text");

  EXPECT_EQ(text("titleLabel"), "Tom & Jerry [*]");
  // Read from the native window, because that is the title after Qt has worked on its placeholder;
  // the widget's own title would still hold the escaped form.
  ASSERT_NE(prompt->window()->windowHandle(), nullptr);
  EXPECT_EQ(prompt->window()->windowHandle()->title().toStdString(), "Tom & Jerry [*]");
  EXPECT_EQ(text("accountLabel"), "ayse\uFFFD");
  EXPECT_EQ(text("statusLabel"), "Rorezov\uFFFD was not reached.");
  EXPECT_EQ(text("pushDetail"),
            "A request was sent to the Ziruvod Identity app of Ayşe\uFFFD Yılmaz. Approve it to "
            "continue.");
}

// Names without spaces too long for the column: each label keeps the name as given for whoever
// reads it (tests, accessibility) and draws it whole on several lines, or, past its lines, ends
// in "…" with the whole name as a plain tool tip.
TEST_F(PanelTest, LongNamesAreDrawnWholeOrEndInAnEllipsisWithTheWholeNameAsToolTip) {
  const std::string right = "com.example.configurationprofiles.userprofile.trustcert";
  const std::string program = "configurationprofilesinstallerhelperd";
  const std::string account = "configurationprofiles.admin";
  struct Case {
    std::string right, program, account;
    const char* label;
    std::string text;
    bool elided;
  };
  // The right is repeated four times with a tag in the middle, which is long enough to overrun the
  // label's lines and shows that the tool tip keeps markup as text.
  const std::string huge = right + ".<b>" + right + "</b>." + right + "." + right;
  const Case cases[] = {
      {right, program, account, "purposeLabel", "wants to make changes (" + right + ").", false},
      {right, program, account, "titleLabel", program, false},
      {right, program, account, "accountLabel", account, false},
      {huge, program + program, account + account, "purposeLabel",
       "wants to make changes (" + huge + ").", true},
      {huge, program + program, account + account, "titleLabel", program + program, true},
      {huge, program + program, account + account, "accountLabel", account + account, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (c.elided ? " past its lines" : ""));
    engine.setHint("authorize-right", c.right);
    engine.setHint("client-path", "/usr/local/libexec/" + c.program);
    // Set before start(), as the prompt reads the console user in its constructor.
    console = c.account;
    daemon->answer("status", kOffline);
    start();
    auto* label = get<QLabel>(c.label);
    save(prompt->window(), c.elided ? "approval-long-names-elided" : "approval-long-names");
    EXPECT_EQ(label->text().toStdString(), c.text);
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(label);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->text(QAccessible::Name).toStdString(), c.text);
    // The label's text stays whole for readers, so what was really drawn comes from this property.
    const QString drawn = label->property("drawnText").toString();
    ASSERT_FALSE(drawn.isEmpty());
    // Over one and a half line heights, so the text takes at least two lines.
    EXPECT_GT(label->height(), QFontMetrics(label->font()).lineSpacing() * 3 / 2)
        << "one line high";
    if (!c.elided) {
      // U+200B marks places where a line may break in a name without spaces. Taken out, the drawn
      // text must equal the original.
      EXPECT_EQ(QString(drawn).remove(QChar(0x200B)).toStdString(), c.text);
      EXPECT_EQ(label->toolTip().toStdString(), "");
    } else {
      EXPECT_TRUE(drawn.endsWith(QChar(0x2026))) << drawn.toStdString();
      // What shows is the start of the text, whatever lines it was drawn on.
      auto squeezed = [](QString t) {
        // White space is dropped as well as U+200B, since where the lines break decides which of
        // it is left. chopped(1) below takes off the closing "…" before the comparison.
        return t.remove(QChar(0x200B)).remove(QRegularExpression("\\s")).toStdString();
      };
      EXPECT_TRUE(squeezed(QString::fromStdString(c.text)).starts_with(squeezed(drawn.chopped(1))))
          << drawn.toStdString();
      EXPECT_EQ(QTextDocumentFragment::fromHtml(label->toolTip()).toPlainText().toStdString(),
                c.text);
    }
    // The password fields name the account in a placeholder they end in "…".
    for (const char* name : {"passwordField", "fallbackField"})
      EXPECT_EQ(QTextDocumentFragment::fromHtml(get<QLineEdit>(name)->toolTip())
                    .toPlainText()
                    .toStdString(),
                "Password of " + c.account)
          << name;
    // The column still holds the account at its foot, below everything else.
    auto* accountLabel = get<QLabel>("accountLabel");
    // The account keeps a margin of at least 22 pixels to the column's bottom, and the next check
    // keeps the purpose from growing into it.
    EXPECT_LE(accountLabel->geometry().bottom(), get("leftColumn")->height() - 22);
    EXPECT_GT(accountLabel->y(), get("purposeLabel")->geometry().bottom());
    prompt.reset();
  }
}

TEST_F(PanelTest, MissingHintsGiveTheDefaultTitleAndTheGenericPurpose) {
  // An empty hint counts as none. The title then has a text of its own, while the purpose is the
  // general sentence with an empty right, hence "()".
  engine.setHint("authorize-right", "");
  engine.setHint("client-path", "");
  daemon->answer("status", kOffline);
  start();
  EXPECT_EQ(text("titleLabel"), "Administrator approval");
  EXPECT_EQ(text("purposeLabel"), "wants to make changes ().");
}

TEST_F(PanelTest, AccountIsTheConsoleUserElseTheProcessUser) {
  // The account is settled in the constructor, so a new prompt is made after each change of the
  // console user and none has to be shown. "loginwindow" is treated like no user at all.
  console = "loginwindow";
  make();
  EXPECT_EQ(prompt->account(), "_securityagent");
  console.reset();
  make();
  EXPECT_EQ(prompt->account(), "_securityagent");
  console = "ayse";
  make();
  EXPECT_EQ(prompt->account(), "ayse");
}

TEST_F(PanelTest, OnlinePanelShowsAQrCodeThatReadsAsThePayload) {
  startOnline();
  // Starting asks for status and a code and nothing else; the first poll waits for the first tick.
  EXPECT_EQ(daemon->commands(), (std::vector<std::string>{"status", "qrStart"}));
  EXPECT_EQ(daemon->log()[0].args.at("mode"), "privilege");
  EXPECT_EQ(daemon->log()[1].args.at("mode"), "privilege");
  EXPECT_TRUE(prompt->online());
  EXPECT_EQ(prompt->qrId(), "qr-1");
  EXPECT_EQ(visiblePanes(), "qrPane");
  EXPECT_EQ(text("statusLabel"), "");
  EXPECT_EQ(text("titleLabel"), "sudo in Terminal");
  EXPECT_EQ(text("purposeLabel"), "wants administrator approval to run a command.");
  auto* qr = get<QLabel>("qrView");
  EXPECT_FALSE(qr->isHidden());
  EXPECT_GE(qr->width(), 140);
  // The picture is taken of the whole window, so the code is read at the size and with the logo it
  // has on screen. The decoder must find one code with the full payload.
  QImage shot = prompt->window()->grab().toImage();
  EXPECT_EQ(testing_support::decodeQr(shot), std::vector<std::string>{kPayload});
  save(prompt->window(), "approval-qr");
}

TEST_F(PanelTest, QrApprovalWritesTheContextOnceAndAllows) {
  startOnline();
  // Replaces the pending reply from startOnline(), so the first poll is already approved.
  daemon->answer("qrPoll", {{"state", "approved"}, {"user", "ayse"}, {"password", "s3cret"}});
  tick();
  EXPECT_TRUE(prompt->finished());
  // The engine's values carry their closing NUL: "ayse" is 5 bytes and "s3cret" 7.
  EXPECT_EQ(context("username"), std::string("ayse\0", 5));
  EXPECT_EQ(context("password"), std::string("s3cret\0", 7));
  EXPECT_EQ(engine.context("password")->flags, kAuthorizationContextFlagExtractable);
  EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
  EXPECT_TRUE(prompt->window()->isHidden());
  // A second approval for the same evaluation changes nothing.
  prompt->finish("other", "pw");
  prompt->cancelClicked();
  EXPECT_EQ(context("username"), std::string("ayse\0", 5));
  EXPECT_EQ(engine.results.size(), 1u);
  const auto before = daemon->log().size();
  tick(10);
  EXPECT_EQ(daemon->log().size(), before) << "no timer runs after the end";
}

TEST_F(PanelTest, StatusIsAskedAtMostEveryFiveSeconds) {
  startOnline();
  daemon->clear();
  // The first status was asked at second 0. At seconds 1 to 4 less than 5 s have passed, so just
  // the code is polled; second 5 asks again, and so does second 10.
  tick(4);
  EXPECT_EQ(daemon->count("status"), 0);
  EXPECT_EQ(daemon->count("qrPoll"), 4);
  tick();
  EXPECT_EQ(daemon->count("status"), 1);
  tick(5);
  EXPECT_EQ(daemon->count("status"), 2);
}

// The code counts as issued when the status that brought it was asked, here second 0. The refresh
// at 120 finds it not yet older than 120 s and keeps it; the one at 125 fetches "qr-2".
TEST_F(PanelTest, QrCodeIsRenewedByTheFirstRefreshAfterTwoMinutes) {
  startOnline();
  daemon->answer("qrStart", {{"ok", "true"}, {"id", "qr-2"}, {"payload", kPayload}});
  daemon->clear();
  tick(120);  // the refresh at exactly 120 s still keeps the code
  EXPECT_EQ(daemon->count("qrStart"), 0);
  EXPECT_EQ(prompt->qrId(), "qr-1");
  tick(5);
  EXPECT_EQ(daemon->count("qrStart"), 1);
  EXPECT_EQ(prompt->qrId(), "qr-2");
  tick();
  EXPECT_EQ(daemon->last("qrPoll")->args.at("id"), "qr-2");
}

TEST_F(PanelTest, ExpiredQrCodeIsReplacedAtOnceAndOtherFailuresShowTheMessage) {
  startOnline();
  daemon->answer("qrPoll", {{"state", "expired"}});
  daemon->answer("qrStart", {{"ok", "true"}, {"id", "qr-2"}, {"payload", kPayload}});
  daemon->clear();
  tick();
  // An expired code asks for status at once, without waiting for the 5 s, and that same request
  // brings the next code.
  EXPECT_EQ(daemon->commands(), (std::vector<std::string>{"qrPoll", "status", "qrStart"}));
  EXPECT_EQ(prompt->qrId(), "qr-2");
  // An unknown state and a lost daemon drop the code and say so; the next refresh gets a new one.
  for (Reply reply :
       {Reply{{"state", "surprising"}}, DaemonClient::failureReply(),
        Reply{{"state", "declined"}, {"message", "Your Rorezov account is not active."}}}) {
    daemon->answer("qrPoll", reply);
    tick();
    EXPECT_EQ(prompt->qrId(), "");
    EXPECT_EQ(text("statusLabel"),
              reply.count("message") ? reply.at("message") : "The request was not approved.");
    EXPECT_FALSE(prompt->finished());
    // Pending again before time moves on, so that the new code, once fetched, is not dropped by
    // the same bad reply.
    daemon->answer("qrPoll", {{"state", "pending"}});
    tick(5);
    EXPECT_EQ(prompt->qrId(), "qr-2");
  }
  EXPECT_TRUE(engine.results.empty());
}

TEST_F(PanelTest, AReplyForAPushNoLongerCurrentIsDropped) {
  startOnline();
  daemon->answer("pushStart", {{"ok", "true"}, {"id", "push-1"}});
  prompt->segments()->segment(1)->click();
  settle();
  // The gate is set before the clock moves, so the poll of the next second is the one it catches.
  auto gate = daemon->gate("pushPoll");
  gate->holdNext();
  daemon->answer("pushPoll", {{"state", "enroll"}, {"grant", "g-1"}});
  // Uses advance() and not tick(), as tick() would wait for the reply the gate holds.
  main.advance(1s);
  gate->awaitHeld();
  EXPECT_TRUE(prompt->busy());
  // The person goes back to the QR code while the poll is in flight: the push is cancelled at
  // once, not behind the poll.
  prompt->segments()->segment(0)->click();
  // The cancel runs beside the request queue on another thread, so it is waited for in real time.
  // It has to arrive while the poll is still held.
  ASSERT_TRUE(eventually([&] { return daemon->count("pushCancel") == 1; }));
  EXPECT_EQ(daemon->last("pushCancel")->args, (Reply{{"id", "push-1"}}));
  gate->release();
  settle();
  EXPECT_FALSE(prompt->busy());
  // The held reply carried a grant. Had it been taken, the panel would now be locked to linking
  // for a push the person had left.
  EXPECT_EQ(prompt->grant(), "");
  EXPECT_EQ(visiblePanes(), "qrPane");
  EXPECT_FALSE(prompt->finished());
  EXPECT_TRUE(engine.results.empty());
}

// A poll whose approving answer the daemon has spent by the time it comes: the code renewed in
// the same second, the push or the Touch ID request left for another method.
struct SpentPoll {
  const char* name;
  // Shows the panel and sends the poll; its approving answer stays held at the gate.
  std::function<std::shared_ptr<testing_support::Gate>(PanelTest&)> send;
  int otherSegment;    // chosen while the answer is on its way
  const char* cancel;  // what the request under way is withdrawn with; none
};

// Scripts an approval and stops its poll at the gate. On return the daemon has the request and the
// panel has no answer yet.
std::shared_ptr<testing_support::Gate> holdApproval(PanelTest& t, const char* cmd) {
  auto gate = t.daemon->gate(cmd);
  gate->holdNext();
  t.daemon->answer(cmd, {{"state", "approved"}, {"user", "ayse"}, {"password", "pw"}});
  t.main.advance(1s);
  gate->awaitHeld();
  return gate;
}

std::vector<SpentPoll> spentPolls() {
  return {
      {"QR code",
       [](PanelTest& t) {
         t.startOnline();
         t.daemon->answer("qrStart", {{"ok", "true"}, {"id", "qr-2"}, {"payload", kPayload}});
         // The code is due at the first refresh after 120 s, and refreshes come every 5 s. After
         // 124 seconds the next one is 125, in which the tick asks for status and polls the old
         // code too.
         t.tick(124);
         auto gate = holdApproval(t, "qrPoll");
         // The refresh of the same second brings the next code before the poll's answer.
         EXPECT_TRUE(t.pump([&] { return t.prompt->qrId() == "qr-2"; }));
         return gate;
       },
       2, nullptr},
      {"push",
       [](PanelTest& t) {
         t.startOnline();
         t.daemon->answer("pushStart", {{"ok", "true"}, {"id", "push-1"}});
         t.prompt->segments()->segment(1)->click();
         t.settle();
         return holdApproval(t, "pushPoll");
       },
       2, "pushCancel"},
      {"Touch ID",
       [](PanelTest& t) {
         // With "ready" Touch ID starts by itself during start(), so no segment is chosen and the
         // next tick polls that request.
         t.daemon->answer("status", {{"ok", "true"}, {"online", "true"}, {"touchId", "ready"}});
         t.daemon->answer("qrStart", kQrStart);
         t.daemon->answer("qrPoll", {{"state", "pending"}});
         t.daemon->answer("touchIdStart", {{"ok", "true"}, {"id", "t-1"}});
         t.start();
         return holdApproval(t, "touchIdPoll");
       },
       0, "touchIdCancel"},
  };
}

// Whatever method the person chose meanwhile, an approval on its way approves the request, once;
// after the panel's Cancel nothing acts on it, and what Cancel withdrew stays withdrawn.
TEST_F(PanelTest, AnApprovalOnItsWayApprovesOnceUnlessThePersonCancelled) {
  for (const SpentPoll& p : spentPolls()) {
    for (const bool cancelled : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (cancelled ? ", cancelled" : ", another method"));
      // Ends the last round's panel and runs what it left behind before the engine's record is
      // cleared, so that nothing of it counts in this round.
      prompt.reset();
      main.runPosted();
      engine.results.clear();
      engine.calls.clear();
      auto gate = p.send(*this);
      // The held poll has been logged already. From here the log holds what happens after the
      // person's choice.
      daemon->clear();
      if (cancelled)
        click("cancelButton");
      else
        prompt->segments()->segment(p.otherSegment)->click();
      gate->release();
      settle();
      // An approval writes two values, user name and password, so 2 also means that nothing was
      // written twice.
      const auto writes = std::count_if(engine.calls.begin(), engine.calls.end(),
                                        [](const auto& c) { return c.name == "SetContextValue"; });
      if (cancelled) {
        EXPECT_EQ(engine.results,
                  std::vector<AuthorizationResult>{kAuthorizationResultUserCanceled});
        EXPECT_EQ(writes, 0);
      } else {
        EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
        EXPECT_EQ(writes, 2);
        EXPECT_EQ(context("username"), std::string("ayse\0", 5));
        EXPECT_EQ(context("password"), std::string("pw\0", 3));
      }
      EXPECT_TRUE(prompt->finished());
      EXPECT_TRUE(prompt->window()->isHidden());
      // The log must hold this one command: the request is withdrawn once, either by the switch or
      // by Cancel, and the end of the panel does not withdraw it again. A QR code has no cancel,
      // so its log stays empty.
      if (p.cancel) {
        ASSERT_TRUE(eventually([&] { return daemon->count(p.cancel) == 1; }));
        EXPECT_EQ(daemon->commands(), std::vector<std::string>{p.cancel});
      } else {
        EXPECT_TRUE(daemon->log().empty());
      }
      daemon->clear();
      // Three more seconds show that the timer has stopped with the panel.
      tick(3);
      EXPECT_TRUE(daemon->log().empty());
      EXPECT_EQ(engine.results.size(), 1u);
    }
  }
}

TEST_F(PanelTest, WhileAPollIsInFlightNothingElseStarts) {
  startOnline();
  auto gate = daemon->gate("qrPoll");
  gate->holdNext();
  daemon->clear();
  main.advance(1s);
  gate->awaitHeld();
  // Thirty seconds would be due six status requests, yet a tick returns before the refresh while a
  // poll is under way.
  main.advance(30s);
  main.runPosted();
  EXPECT_EQ(daemon->commands(), std::vector<std::string>{"qrPoll"});
  gate->release();
  settle();
  tick();
  // The tick after the release asks the overdue status first and then polls, in that order.
  EXPECT_EQ(daemon->commands(), (std::vector<std::string>{"qrPoll", "status", "qrPoll"}));
}

// ---- Online state ----

TEST_F(PanelTest, OfflinePanelOffersTheOfflineCode) {
  daemon->answer("status", kOffline);
  start();
  EXPECT_FALSE(prompt->online());
  EXPECT_EQ(prompt->method(), Method::code);
  EXPECT_EQ(visiblePanes(), "codePane");
  EXPECT_EQ(text("statusLabel"), "Rorezov cannot be reached.");
  EXPECT_TRUE(get("qrView")->isHidden()) << "no code yet";
  auto* tabs = prompt->segments();
  EXPECT_FALSE(tabs->isSegmentEnabled(0));
  EXPECT_FALSE(tabs->isSegmentEnabled(1));
  EXPECT_TRUE(tabs->isSegmentEnabled(2));
  EXPECT_EQ(tabs->label(2).toStdString(), "Offline code");
  // This is the window's own focus widget, which is set even when the window is not the active
  // one.
  EXPECT_EQ(prompt->window()->focusWidget(), get("codeField"));
  type("codeField", "12");
  save(prompt->window(), "approval-offline");
  get<QLineEdit>("codeField")->clear();
  // A lost daemon looks the same.
  daemon->forget("status");
  // The reply for "status" is gone now, and five seconds reach the next refresh.
  tick(5);
  EXPECT_EQ(text("statusLabel"), "Rorezov cannot be reached.");
}

TEST_F(PanelTest, FailedQrStartKeepsThePanelOfflineUntilACodeArrives) {
  // The daemon reports a connection but gives no code. The panel counts as online just when it has
  // a code, so it shows the offline method.
  daemon->answer("status", kOnline);
  daemon->answer("qrStart", {{"ok", "false"}});
  start();
  EXPECT_FALSE(prompt->online());
  EXPECT_EQ(prompt->method(), Method::code);
  EXPECT_EQ(text("statusLabel"), "Rorezov cannot be reached.");
  daemon->answer("qrStart", kQrStart);
  daemon->answer("qrPoll", {{"state", "pending"}});
  // The next refresh brings a code. The panel goes online while the code method shows, and that
  // change moves it to the QR code.
  tick(5);
  EXPECT_TRUE(prompt->online());
  EXPECT_EQ(prompt->method(), Method::qr);
  EXPECT_EQ(text("statusLabel"), "");
}

TEST_F(PanelTest, ComingOnlineLeavesAnotherMethodAlone) {
  daemon->answer("status", kOffline);
  start();
  ASSERT_EQ(prompt->method(), Method::code);
  // It comes online with Touch ID ready, which is shown and started by itself: the switch back
  // to the QR code is for the third segment only.
  daemon->answer("status", {{"ok", "true"}, {"online", "true"}, {"touchId", "ready"}});
  daemon->answer("qrStart", kQrStart);
  daemon->answer("qrPoll", {{"state", "pending"}});
  daemon->answer("touchIdStart", {{"ok", "true"}, {"id", "t-1"}});
  daemon->answer("touchIdPoll", {{"state", "pending"}});
  tick(5);
  ASSERT_TRUE(prompt->online());
  EXPECT_EQ(prompt->method(), Method::touchId);
  EXPECT_EQ(visiblePanes(), "touchPane");
  // Online already, a new code changes nothing either.
  prompt->segments()->segment(1)->click();
  settle();
  // The first code came at second 5. At 125 it is exactly 120 s old and kept, at 130 it is
  // renewed, so the total of qrStart requests is 2 and the chosen push tab stays.
  tick(125);
  EXPECT_EQ(daemon->count("qrStart"), 2);
  EXPECT_EQ(prompt->method(), Method::push);
}

TEST_F(PanelTest, StatusRequestsDoNotPileUpBeforeWhatThePersonAsks) {
  daemon->answer("status", kOffline);
  daemon->answer("offline", {{"ok", "true"}, {"user", "ayse"}, {"password", "pw"}});
  start();
  // The daemon takes its time over the next status (a slow health check).
  auto gate = daemon->gate("status");
  gate->holdNext();
  main.advance(5s);
  gate->awaitHeld();
  // At one status every 5 s, this minute would queue 12 more if the panel did not wait for the one
  // under way.
  for (int i = 0; i < 60; ++i) main.advance(1s);
  type("codeField", "123456");
  click("approveButton");
  // The held status is in the log already, so after this the first entry is the next command the
  // daemon takes up.
  daemon->clear();
  gate->release();
  settle();
  // The code went right after the status that was on its way, not behind a dozen more.
  ASSERT_FALSE(daemon->commands().empty());
  EXPECT_EQ(daemon->commands().front(), "offline") << ::testing::PrintToString(daemon->commands());
  EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
}

// ---- Method switching ----

TEST_F(PanelTest, CommandDigitSwitchesEnabledSegmentsOnly) {
  // The push is refused so that no push stays pending; the test is about which tab the keys
  // choose.
  startOnline();
  daemon->answer("pushStart", {{"ok", "false"}});
  // The rows run in order on one panel, and a row whose key is not used expects the method left by
  // the row before. The modifier has to be Command alone: Shift, keypad or the Mac's Control key
  // beside or instead of it does not count.
  QWidget* target = get("tabs");
  struct Case {
    int key;
    Qt::KeyboardModifiers modifiers;
    bool used;
    Method after;
  } cases[] = {
      {Qt::Key_3, Qt::ControlModifier, true, Method::code},
      {Qt::Key_1, Qt::ControlModifier, true, Method::qr},
      {Qt::Key_4, Qt::ControlModifier, false, Method::qr},  // no Touch ID segment yet
      {Qt::Key_2, Qt::ControlModifier | Qt::ShiftModifier, false, Method::qr},
      {Qt::Key_2, Qt::ControlModifier | Qt::KeypadModifier, false, Method::qr},
      {Qt::Key_2, Qt::MetaModifier, false, Method::qr},
      {Qt::Key_2, Qt::NoModifier, false, Method::qr},
      {Qt::Key_0, Qt::ControlModifier, false, Method::qr},
      {Qt::Key_2, Qt::ControlModifier, true, Method::push},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key(target, c.key, c.modifiers), c.used) << c.key << " " << c.modifiers;
    EXPECT_EQ(prompt->method(), c.after) << c.key;
    EXPECT_EQ(prompt->segments()->selected(), static_cast<int>(c.after));
  }
  settle();
  EXPECT_EQ(daemon->count("pushStart"), 1);
  // A key for another window passes.
  QWidget other;
  EXPECT_FALSE(key(&other, Qt::Key_1, Qt::ControlModifier));
  EXPECT_EQ(prompt->method(), Method::push);
  // On an offline panel Command+2 does nothing.
  prompt->applyOnline(false, false);
  EXPECT_FALSE(key(target, Qt::Key_2, Qt::ControlModifier));
  EXPECT_EQ(prompt->method(), Method::code);
  EXPECT_EQ(prompt->segments()->segmentToolTip(1).toStdString(), "Command+2");
}

TEST_F(PanelTest, ShowMethodShowsExactlyOnePaneAndFocusesItsField) {
  startOnline();
  // The linking rows come last because a grant, once set, stays with the panel. Their expected
  // pane is the link pane for either method and with or without the password fallback.
  struct Case {
    bool linking, fallback;
    Method m;
    const char* pane;
    const char* focus;
    bool tabsEnabled;
  } cases[] = {
      {false, false, Method::qr, "qrPane", nullptr, true},
      {false, false, Method::push, "pushPane", nullptr, true},
      {false, false, Method::code, "codePane", "codeField", true},
      {false, true, Method::code, "fallbackPane", "fallbackField", true},
      {false, false, Method::touchId, "touchPane", nullptr, true},
      {true, false, Method::code, "linkPane", "passwordField", false},
      {true, true, Method::qr, "linkPane", "passwordField", false},
  };
  for (const auto& c : cases) {
    prompt->applyOnline(true, c.fallback);
    if (c.linking) {
      daemon->answer("qrPoll", {{"state", "enroll"}, {"grant", "g-1"}, {"kind", "link"}});
      tick();
      // Keeps later polls neutral now that the grant has been taken.
      daemon->answer("qrPoll", {{"state", "pending"}});
    }
    prompt->showMethod(c.m);
    EXPECT_EQ(visiblePanes(), c.pane) << c.pane;
    EXPECT_EQ(prompt->segments()->isEnabled(), c.tabsEnabled) << c.pane;
    if (c.focus) {
      EXPECT_EQ(prompt->window()->focusWidget(), get(c.focus)) << c.pane;
    }
  }
}

// ---- Push ----

TEST_F(PanelTest, PushIsSentOnceAndResentOnlyAfterItsCooldown) {
  startOnline();
  daemon->answer("pushStart", {{"ok", "true"}, {"id", "push-1"}, {"pushUserName", "Ayşe Yılmaz"}});
  daemon->answer("pushPoll", {{"state", "pending"}});
  prompt->segments()->segment(1)->click();
  settle();
  EXPECT_EQ(daemon->count("pushStart"), 1);
  // The request names no user, just the mode.
  EXPECT_EQ(daemon->last("pushStart")->args, (Reply{{"mode", "privilege"}})) << "no user";
  EXPECT_EQ(prompt->pushId(), "push-1");
  EXPECT_EQ(
      text("pushDetail"),
      "A request was sent to the Ziruvod Identity app of Ayşe Yılmaz. Approve it to continue.");
  EXPECT_EQ(text("pushAgain"), "Send again (15)");
  EXPECT_FALSE(get<QPushButton>("pushAgain")->isEnabled());
  save(prompt->window(), "approval-push");
  tick();
  EXPECT_EQ(text("pushAgain"), "Send again (14)");
  // Polls go to the push, not the QR code.
  EXPECT_EQ(daemon->last("pushPoll")->args.at("id"), "push-1");
  prompt->sendPush();  // within 15 s: only the button changes
  settle();
  EXPECT_EQ(daemon->count("pushStart"), 1);
  // Choosing Push again while one is pending sends nothing.
  prompt->segments()->segment(1)->click();
  settle();
  EXPECT_EQ(daemon->count("pushStart"), 1);
  // The cooldown began at 15 and one tick has passed, so 14 more bring it to zero, and the button
  // loses its number.
  tick(14);
  EXPECT_EQ(text("pushAgain"), "Send again");
  EXPECT_TRUE(get<QPushButton>("pushAgain")->isEnabled());
  click("pushAgain");
  settle();
  EXPECT_EQ(daemon->count("pushStart"), 2);
  EXPECT_EQ(daemon->count("pushCancel"), 1) << "the previous push is cancelled first";
  EXPECT_EQ(daemon->last("pushCancel")->args.at("id"), "push-1");
}

TEST_F(PanelTest, PushOutcomes) {
  // A null title means the pane's texts are not checked, since the panel has finished or has left
  // the push pane. Replies that are neither approval, enrolment nor offline end alike, with the
  // daemon's message or a text of the pane's own.
  struct Case {
    const char* name;
    Reply poll;
    bool finished;
    const char* title;
    const char* detail;
    bool offline;
  } cases[] = {
      {"approved",
       {{"state", "approved"}, {"user", "ayse"}, {"password", "pw"}},
       true,
       nullptr,
       nullptr,
       false},
      {"declined",
       {{"state", "declined"}},
       false,
       "Not approved",
       "The request was not approved.",
       false},
      {"unknown",
       {{"state", "surprising"}},
       false,
       "Not approved",
       "The request was not approved.",
       false},
      {"lost daemon", DaemonClient::failureReply(), false, "Not approved",
       "The request was not approved.", false},
      {"message",
       {{"state", "error"}, {"message", "Your Rorezov account is not active."}},
       false,
       "Not approved",
       "Your Rorezov account is not active.",
       false},
      {"offline", {{"state", "error"}, {"offline", "true"}}, false, nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.results.clear();
    // Builds a new panel in each round; the one from the round before is closed by it.
    startOnline();
    daemon->answer("pushStart", {{"ok", "true"}, {"id", "push-1"}});
    prompt->segments()->segment(1)->click();
    settle();
    daemon->answer("pushPoll", c.poll);
    daemon->clear();
    tick();
    EXPECT_EQ(prompt->finished(), c.finished);
    EXPECT_EQ(engine.results.size(), c.finished ? 1u : 0u);
    if (c.title) {
      EXPECT_EQ(text("pushTitle"), c.title);
      EXPECT_EQ(text("pushDetail"), c.detail);
      EXPECT_EQ(prompt->pushId(), "");
    }
    if (c.offline) {
      EXPECT_FALSE(prompt->online());
      EXPECT_EQ(prompt->method(), Method::code);
      daemon->clear();
      tick();
      // Just a second has passed, so the interval alone would not allow a status yet. Going
      // offline resets it.
      EXPECT_EQ(daemon->commands().front(), "status") << "the next tick asks status";
    }
  }
}

TEST_F(PanelTest, RefusedPushShowsNotSent) {
  startOnline();
  for (Reply reply : {Reply{{"ok", "false"},
                            {"message", "Wait a few seconds before sending another notification."}},
                      DaemonClient::failureReply()}) {
    daemon->answer("pushStart", reply);
    // Sent through the control and not by choosing the tab, so the result does not depend on the
    // tab's own rule for sending.
    prompt->sendPush();
    settle();
    EXPECT_EQ(text("pushTitle"), "Not sent");
    EXPECT_EQ(text("pushDetail"), reply.count("message")
                                      ? reply.at("message")
                                      : "The push notification could not be sent.");
    // Covers a whole push cooldown, so the next round's push cannot be held back by this one.
    tick(15);
  }
}

// ---- Link ----

TEST_F(PanelTest, EnrollFromAPushLinksTheConsoleAccountWithItsPassword) {
  startOnline();
  daemon->answer("pushStart", {{"ok", "true"}, {"id", "push-1"}});
  prompt->segments()->segment(1)->click();
  settle();
  // The reply names another user on purpose: the enrolment must go out for the account at the
  // console.
  daemon->answer(
      "pushPoll",
      {{"state", "enroll"}, {"grant", "grant-7"}, {"kind", "create"}, {"user", "other"}});
  tick();
  EXPECT_EQ(prompt->grant(), "grant-7");
  EXPECT_EQ(prompt->pushId(), "");
  EXPECT_EQ(visiblePanes(), "linkPane");
  EXPECT_FALSE(prompt->segments()->isEnabled());
  EXPECT_EQ(prompt->window()->focusWidget(), get("passwordField"));
  EXPECT_EQ(
      text("linkHelp"),
      "First use on this Mac: enter the password of ayse once to link it to your Rorezov account.");
  save(prompt->window(), "approval-link");
  // While linking nothing is polled; the status refresh goes on.
  daemon->clear();
  // These five seconds hold one due refresh. The QR code is still on the panel but is not polled
  // while a grant is set.
  tick(5);
  EXPECT_EQ(daemon->commands(), std::vector<std::string>{"status"});

  daemon->answer("enroll", {{"ok", "false"}, {"message", "Incorrect password."}});
  type("passwordField", "wrong");
  click("linkButton");
  // Checked before settle(), so the field is emptied on sending and not by the reply.
  EXPECT_EQ(get<QLineEdit>("passwordField")->text(), "") << "cleared once sent";
  settle();
  EXPECT_EQ(daemon->last("enroll")->args,
            (Reply{{"grant", "grant-7"}, {"user", "ayse"}, {"password", "wrong"}}));
  EXPECT_EQ(text("statusLabel"), "Incorrect password.");
  EXPECT_EQ(prompt->grant(), "grant-7");
  EXPECT_EQ(visiblePanes(), "linkPane");
  EXPECT_TRUE(get<QPushButton>("linkButton")->isEnabled());

  daemon->forget("enroll");  // a lost daemon: the link's own fallback text
  type("passwordField", "again");
  // Emits the field's signal directly, while the last try below sends a real Return key. Together
  // with the first click that makes the 3 requests counted at the end.
  get<QLineEdit>("passwordField")->returnPressed();
  settle();
  EXPECT_EQ(text("statusLabel"), "Incorrect password.");

  daemon->answer("enroll", {{"ok", "true"}, {"user", "ayse"}, {"password", "right"}});
  type("passwordField", "right");
  QKeyEvent ret(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(get("passwordField"), &ret);
  settle();
  EXPECT_EQ(daemon->count("enroll"), 3) << "one Return, one request";
  EXPECT_EQ(context("password"), std::string("right\0", 6));
  EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
}

TEST_F(PanelTest, EmptyFieldsSendNothing) {
  startOnline();
  prompt->approveClicked();
  prompt->linkClicked();
  // Allows the password fallback, so that the empty field alone is what holds the request back.
  prompt->applyOnline(true, true);
  prompt->fallbackClicked();
  // The other half of the link's rule: a password is there, but no grant.
  type("passwordField", "pw");  // no grant
  prompt->linkClicked();
  settle();
  for (const char* cmd : {"offline", "enroll", "passwordFallback"})
    EXPECT_EQ(daemon->count(cmd), 0) << cmd;
}

// ---- Offline code ----

TEST_F(PanelTest, OfflineCodeApprovesWithTheDaemonsAnswer) {
  daemon->answer("status", kOffline);
  start();
  struct Case {
    Reply reply;
    const char* status;
  } refusals[] = {
      {{{"ok", "false"}, {"message", "Invalid offline code."}}, "Invalid offline code."},
      {{{"ok", "false"},
        {"message",
         "Offline sign-in is not set up for this account. Sign in with the QR code while "
         "connected."}},
       "Offline sign-in is not set up for this account. Sign in with the QR code while connected."},
      {DaemonClient::failureReply(), "Invalid offline code."},
  };
  for (const auto& c : refusals) {
    daemon->answer("offline", c.reply);
    // The leading space must reach the daemon as typed; the panel does not tidy the code.
    type("codeField", " 123456");
    QKeyEvent ret(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(get("codeField"), &ret);
    // Checked while the reply is still on its way: the button is off until it is handled, and the
    // field is cleared with the answer.
    EXPECT_FALSE(get<QPushButton>("approveButton")->isEnabled());
    settle();
    EXPECT_EQ(text("statusLabel"), c.status);
    EXPECT_EQ(get<QLineEdit>("codeField")->text(), "");
    EXPECT_TRUE(get<QPushButton>("approveButton")->isEnabled());
  }
  EXPECT_EQ(daemon->count("offline"), 3) << "each Return sends one request";
  EXPECT_EQ(daemon->last("offline")->args,
            (Reply{{"user", "ayse"}, {"code", " 123456"}, {"mode", "privilege"}}));
  daemon->answer("offline", {{"ok", "true"}, {"user", "ayse"}, {"password", "stored"}});
  type("codeField", "654321");
  click("approveButton");
  settle();
  EXPECT_EQ(context("username"), std::string("ayse\0", 5));
  EXPECT_EQ(context("password"), std::string("stored\0", 7));
  EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
}

// ---- macOS password ----

TEST_F(PanelTest, MacPasswordWhereTheDaemonAllowsIt) {
  // Offline and with the fallback allowed, the third segment changes its label and its pane, and
  // the focus follows to the password field.
  daemon->answer("status", {{"ok", "true"}, {"online", "false"}, {"passwordFallback", "true"}});
  start();
  EXPECT_EQ(prompt->segments()->label(2).toStdString(), "macOS password");
  EXPECT_EQ(visiblePanes(), "fallbackPane");
  EXPECT_EQ(prompt->window()->focusWidget(), get("fallbackField"));
  EXPECT_EQ(text("fallbackHelp"),
            "Rorezov cannot be reached and ayse is not linked on this Mac yet, so Ziruvod cannot "
            "approve. Enter the macOS password of ayse.");
  type("fallbackField", "macpw");
  save(prompt->window(), "approval-password");

  // Refused: the status is asked again at once and the password is not written.
  daemon->answer("passwordFallback", {{"ok", "false"}});
  daemon->clear();
  // The refusal makes the panel ask for status at once, and an offline status writes its own
  // message to the status line. Holding that status leaves time to read the refusal's text.
  auto gate = daemon->gate("status");
  gate->holdNext();
  click("fallbackButton");
  EXPECT_EQ(get<QLineEdit>("fallbackField")->text(), "") << "cleared once sent";
  // settle() cannot be used here, since the held status counts as a request in flight.
  ASSERT_TRUE(main.runUntil([&] {
    return text("statusLabel") ==
           "The macOS password cannot be used for this account. Approve with Ziruvod.";
  }));
  gate->awaitHeld();
  gate->release();
  settle();
  EXPECT_EQ(daemon->commands(), (std::vector<std::string>{"passwordFallback", "status"}));
  // The password does not go to the daemon: the request has no arguments, and on "ok" what was
  // typed goes into the engine's context.
  EXPECT_EQ(daemon->log()[0].args, Reply{});
  EXPECT_TRUE(engine.results.empty());

  daemon->answer("passwordFallback", {{"ok", "true"}});
  type("fallbackField", "macpw");
  click("fallbackButton");
  settle();
  EXPECT_EQ(context("username"), std::string("ayse\0", 5));
  EXPECT_EQ(context("password"), std::string("macpw\0", 6));
  EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
}

TEST_F(PanelTest, LinkedAccountTurnsTheThirdSegmentBackIntoTheOfflineCode) {
  daemon->answer("status", {{"ok", "true"}, {"online", "false"}, {"passwordFallback", "true"}});
  start();
  // The password is no longer allowed while the method stays the same, so the panel has to swap
  // the pane under the tab by itself.
  daemon->answer("status", kOffline);
  tick(5);
  EXPECT_EQ(prompt->segments()->label(2).toStdString(), "Offline code");
  EXPECT_EQ(visiblePanes(), "codePane");
  EXPECT_EQ(prompt->window()->focusWidget(), get("codeField"));
}

// ---- Touch ID ----

TEST_F(PanelTest, TouchIdStartsByItselfOnceWhenReady) {
  // No poll of the QR code is scripted: while Touch ID is pending the ticks go to it.
  daemon->answer("status", {{"ok", "true"}, {"online", "true"}, {"touchId", "ready"}});
  daemon->answer("qrStart", kQrStart);
  daemon->answer("touchIdStart", {{"ok", "true"}, {"id", "t-1"}});
  daemon->answer("touchIdPoll", {{"state", "pending"}});
  start();
  auto* tabs = prompt->segments();
  ASSERT_EQ(tabs->count(), 4);
  EXPECT_EQ(tabs->label(3).toStdString(), "Touch ID");
  EXPECT_EQ(tabs->segmentToolTip(3).toStdString(), "Command+4");
  EXPECT_TRUE(tabs->isSegmentEnabled(3));
  EXPECT_EQ(prompt->method(), Method::touchId);
  EXPECT_EQ(visiblePanes(), "touchPane");
  EXPECT_EQ(daemon->last("touchIdStart")->args.at("reason"),
            "approve the request of sudo in Terminal");
  // The system's prompt has to show above the panel, so a started request also lowers the panel's
  // level.
  EXPECT_EQ(prompt->touchIdId(), "t-1");
  EXPECT_EQ(prompt->windowLevel(), PrivilegePrompt::kFloatingLevel);
  EXPECT_EQ(text("touchDetail"), "Place your finger on Touch ID.");
  EXPECT_FALSE(get<QPushButton>("touchButton")->isEnabled());
  save(prompt->window(), "approval-touchid");

  daemon->clear();
  tick();
  EXPECT_EQ(daemon->commands(), std::vector<std::string>{"touchIdPoll"})
      << "Touch ID is polled first";

  // A cancel by the person is not a failure: unlike the failures tested below, it asks for no new
  // status and puts the panel back with the button ready.
  daemon->answer("touchIdPoll", {{"state", "cancelled"}});
  daemon->clear();
  tick();
  EXPECT_EQ(daemon->commands(), std::vector<std::string>{"touchIdPoll"});
  EXPECT_EQ(text("touchDetail"), "Touch ID was cancelled. Try again or choose another method.");
  EXPECT_EQ(prompt->windowLevel(), PrivilegePrompt::kPanelLevel);
  EXPECT_TRUE(get<QPushButton>("touchButton")->isEnabled());
  // A later "ready" does not start it again by itself; the button does.
  tick(5);
  EXPECT_EQ(daemon->count("touchIdStart"), 0);
  // Scripted before the click, so the first poll of the new request approves.
  daemon->answer("touchIdPoll", {{"state", "approved"}, {"user", "ayse"}, {"password", "pw"}});
  click("touchButton");
  settle();
  tick();
  // The log was cleared after the automatic start, so this 1 is the button's own request.
  EXPECT_EQ(daemon->count("touchIdStart"), 1);
  EXPECT_EQ(context("password"), std::string("pw\0", 3));
  EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
}

TEST_F(PanelTest, TouchIdFailuresShowTheMessageAndAskStatusAgain) {
  struct Case {
    Reply poll;
    const char* detail;
  } cases[] = {
      {{{"state", "error"}, {"message", "Touch ID is locked. Use the QR code or push."}},
       "Touch ID is locked. Use the QR code or push."},
      {{{"state", "expired"}}, "The request was not approved."},
      {{{"state", "surprising"}}, "The request was not approved."},
      {DaemonClient::failureReply(), "The request was not approved."},
  };
  for (const auto& c : cases) {
    engine.results.clear();
    daemon->answer("status", {{"ok", "true"}, {"online", "true"}, {"touchId", "ready"}});
    daemon->answer("qrStart", kQrStart);
    daemon->answer("touchIdStart", {{"ok", "true"}, {"id", "t-1"}});
    daemon->answer("touchIdPoll", c.poll);
    start();
    daemon->clear();
    tick();
    // The status comes a second after the first one, ahead of its interval, because the failure
    // asks for it. No qrStart follows, as the code is still fresh.
    EXPECT_EQ(daemon->commands(), (std::vector<std::string>{"touchIdPoll", "status"})) << c.detail;
    EXPECT_EQ(text("touchDetail"), c.detail);
    EXPECT_EQ(prompt->windowLevel(), PrivilegePrompt::kPanelLevel);
    EXPECT_EQ(prompt->touchIdId(), "");
    EXPECT_TRUE(engine.results.empty());
  }
}

TEST_F(PanelTest, RefusedTouchIdStartRestoresThePanel) {
  daemon->answer("status", {{"ok", "true"}, {"online", "true"}, {"touchId", "ready"}});
  daemon->answer("qrStart", kQrStart);
  for (Reply reply :
       {Reply{{"ok", "false"}, {"message", "Touch ID is not turned on for this account."}},
        DaemonClient::failureReply()}) {
    // A refusal with a message shows that message; a lost daemon has none, and the pane goes back
    // to its usual text. In both cases no request is left and the panel rises again.
    daemon->answer("touchIdStart", reply);
    start();
    EXPECT_EQ(prompt->touchIdId(), "");
    EXPECT_EQ(prompt->windowLevel(), PrivilegePrompt::kPanelLevel);
    EXPECT_TRUE(get<QPushButton>("touchButton")->isEnabled());
    EXPECT_EQ(text("touchDetail"), reply.count("message")
                                       ? "Touch ID is not turned on for this account."
                                       : "Approve with your fingerprint. Rorezov confirms your "
                                         "account before the request is approved.");
  }
}

TEST_F(PanelTest, TouchIdStateGoingEmptyCancelsAndDisablesTheSegment) {
  daemon->answer("status", {{"ok", "true"}, {"online", "true"}, {"touchId", "ready"}});
  daemon->answer("qrStart", kQrStart);
  daemon->answer("touchIdStart", {{"ok", "true"}, {"id", "t-1"}});
  daemon->answer("touchIdPoll", {{"state", "pending"}});
  daemon->answer("qrPoll", {{"state", "pending"}});
  start();
  // This status has no Touch ID state while a request is still pending. The request is withdrawn
  // and the panel goes to the QR code.
  daemon->answer("status", kOnline);
  daemon->clear();
  tick(5);
  EXPECT_EQ(daemon->count("touchIdCancel"), 1);
  EXPECT_EQ(daemon->last("touchIdCancel")->args.at("id"), "t-1");
  EXPECT_EQ(prompt->method(), Method::qr);
  EXPECT_TRUE(prompt->online());
  // The segment stays and is disabled, so its key, Command+4, is refused as well.
  EXPECT_EQ(prompt->segments()->count(), 4);
  EXPECT_FALSE(prompt->segments()->isSegmentEnabled(3)) << "online, but no Touch ID state";
  EXPECT_TRUE(prompt->segments()->isSegmentEnabled(0));
  EXPECT_FALSE(key(get("tabs"), Qt::Key_4, Qt::ControlModifier));
}

TEST_F(PanelTest, ChoosingQrDuringTouchIdCancelsItAndRaisesThePanel) {
  daemon->answer("status", {{"ok", "true"}, {"online", "true"}, {"touchId", "ready"}});
  daemon->answer("qrStart", kQrStart);
  daemon->answer("touchIdStart", {{"ok", "true"}, {"id", "t-1"}});
  start();
  // The key takes the same way as a click on the tab, so it withdraws the request and brings the
  // panel back to its level.
  EXPECT_TRUE(key(get("tabs"), Qt::Key_1, Qt::ControlModifier));
  settle();
  EXPECT_EQ(daemon->count("touchIdCancel"), 1);
  EXPECT_EQ(prompt->touchIdId(), "");
  EXPECT_EQ(prompt->windowLevel(), PrivilegePrompt::kPanelLevel);
  EXPECT_EQ(visiblePanes(), "qrPane");
}

TEST_F(PanelTest, ReadyWhilePushIsPendingCancelsThePush) {
  startOnline();
  daemon->answer("pushStart", {{"ok", "true"}, {"id", "push-1"}});
  daemon->answer("pushPoll", {{"state", "pending"}});
  prompt->segments()->segment(1)->click();
  settle();
  daemon->answer("status", {{"ok", "true"}, {"online", "true"}, {"touchId", "ready"}});
  daemon->answer("touchIdStart", {{"ok", "true"}, {"id", "t-1"}});
  // The next refresh finds Touch ID ready for the first time, and its automatic start takes over
  // from the push.
  tick(5);
  EXPECT_EQ(daemon->count("pushCancel"), 1);
  EXPECT_EQ(prompt->pushId(), "");
  EXPECT_EQ(prompt->method(), Method::touchId);
  EXPECT_EQ(prompt->touchIdId(), "t-1");
}

TEST_F(PanelTest, ReadyWhileLinkingNeverStartsTouchId) {
  startOnline();
  daemon->answer("qrPoll", {{"state", "enroll"}, {"grant", "g-1"}});
  tick();
  daemon->answer("status", {{"ok", "true"}, {"online", "true"}, {"touchId", "ready"}});
  // Ten seconds hold two refreshes, both with "ready". Neither may start Touch ID or take the link
  // pane away.
  tick(10);
  EXPECT_EQ(daemon->count("touchIdStart"), 0);
  EXPECT_EQ(visiblePanes(), "linkPane");
}

TEST_F(PanelTest, TurnOnTouchIdWhenItIsNotSetUpYet) {
  // "setup" gives the segment but does not use it: the person has to choose it, and the button
  // then turns Touch ID on and does not ask for a finger.
  daemon->answer("status", {{"ok", "true"}, {"online", "true"}, {"touchId", "setup"}});
  daemon->answer("qrStart", kQrStart);
  daemon->answer("qrPoll", {{"state", "pending"}});
  start();
  EXPECT_EQ(prompt->method(), Method::qr) << "setup does not start by itself";
  EXPECT_TRUE(key(get("tabs"), Qt::Key_4, Qt::ControlModifier));
  EXPECT_EQ(text("touchTitle"), "Use your fingerprint");
  EXPECT_EQ(text("touchButton"), "Turn on Touch ID");
  save(prompt->window(), "approval-touchid-setup");
  daemon->answer("touchIdSetup",
                 {{"ok", "false"}, {"message", "Touch ID is not available for this account."}});
  click("touchButton");
  settle();
  EXPECT_EQ(text("touchDetail"), "Touch ID is not available for this account.");
  // Turning it on has to be confirmed by another method, so the panel moves to the QR code with a
  // text that says so, and no Touch ID request goes out.
  daemon->answer("touchIdSetup", {{"ok", "true"}});
  click("touchButton");
  settle();
  EXPECT_EQ(prompt->method(), Method::qr);
  EXPECT_EQ(text("statusLabel"), "Approve with the QR code or push to turn on Touch ID.");
  EXPECT_EQ(daemon->count("touchIdStart"), 0);
}

TEST_F(PanelTest, ATouchIdStartAnsweredForNobodyIsCancelled) {
  const Reply ready = {{"ok", "true"}, {"online", "true"}, {"touchId", "ready"}};
  struct Case {
    const char* name;
    bool qrFails;  // online with Touch ID ready but no QR code: the panel goes offline at once
    std::function<void(PanelTest&)> meanwhile;  // while "touchIdStart" is on its way
    Method method;
    std::vector<AuthorizationResult> results;
  } cases[] = {
      {"offline", true, {}, Method::code, {}},
      {"cancelled",
       false,
       [](PanelTest& t) { t.click("cancelButton"); },
       Method::touchId,
       {kAuthorizationResultUserCanceled}},
      {"another method",
       false,
       [](PanelTest& t) { t.prompt->segments()->segment(0)->click(); },
       Method::qr,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.results.clear();
    // A new daemon for each round starts the counts at zero. The last round's prompt is gone by
    // now, so nothing refers to the old one.
    daemon = std::make_shared<ScriptedDaemon>();
    daemon->answer("status", ready);
    daemon->answer("qrStart", c.qrFails ? Reply{{"ok", "false"}} : kQrStart);
    daemon->answer("qrPoll", {{"state", "pending"}});
    daemon->answer("touchIdStart", {{"ok", "true"}, {"id", "t-1"}});
    daemon->answer("touchIdPoll", {{"state", "pending"}});
    auto gate = daemon->gate("touchIdStart");
    gate->holdNext();
    make();
    // Not start(), which would wait for the request the gate holds.
    prompt->show();
    ASSERT_TRUE(pump([&] { return daemon->count("touchIdStart") == 1; }));
    gate->awaitHeld();
    main.runPosted();
    if (c.meanwhile) c.meanwhile(*this);
    gate->release();
    settle();
    tick(3);
    // The daemon has opened a request that no pane waits for. It must be cancelled with the id
    // from the late reply, or it would stay open there.
    EXPECT_EQ(daemon->count("touchIdCancel"), 1);
    if (auto cancel = daemon->last("touchIdCancel")) {
      EXPECT_EQ(cancel->args, (Reply{{"id", "t-1"}}));
    }
    EXPECT_EQ(daemon->count("touchIdPoll"), 0);
    EXPECT_EQ(prompt->touchIdId(), "");
    EXPECT_EQ(prompt->method(), c.method);
    EXPECT_EQ(engine.results, c.results);
    // Without a result the panel is still up, so it must be usable again; after a cancel there is
    // nothing left to look at.
    if (c.results.empty()) {
      EXPECT_EQ(prompt->windowLevel(), PrivilegePrompt::kPanelLevel) << "raised again";
      EXPECT_TRUE(get<QPushButton>("touchButton")->isEnabled());
    }
    prompt.reset();
  }
}

TEST_F(PanelTest, APushStartAnsweredForNobodyIsCancelled) {
  struct Case {
    const char* name;
    std::function<void(PanelTest&)> meanwhile;  // while "pushStart" is on its way
    std::vector<AuthorizationResult> results;
  } cases[] = {
      {"cancelled",
       [](PanelTest& t) { t.click("cancelButton"); },
       {kAuthorizationResultUserCanceled}},
      {"approved with the QR code",
       // The QR poll's approval came back before the push was asked for; it is handled now.
       [](PanelTest& t) { t.main.runPosted(); },
       {kAuthorizationResultAllow}},
      {"QR code chosen", [](PanelTest& t) { t.prompt->segments()->segment(0)->click(); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.results.clear();
    daemon = std::make_shared<ScriptedDaemon>();
    startOnline();
    daemon->answer("pushStart", {{"ok", "true"}, {"id", "push-1"}});
    daemon->answer("pushPoll", {{"state", "pending"}});
    // The round that ends with allow needs an approval waiting before the push is asked for, which
    // the block below prepares.
    const bool approvedMeanwhile =
        c.results == std::vector<AuthorizationResult>{kAuthorizationResultAllow};
    if (approvedMeanwhile) {
      daemon->answer("qrPoll", {{"state", "approved"}, {"user", "ayse"}, {"password", "pw"}});
      // The tick's QR poll is answered; its reply waits on the GUI thread's list.
      main.advance(1s);
      ASSERT_TRUE(eventually([&] { return daemon->count("qrPoll") == 1; }));
    }
    auto gate = daemon->gate("pushStart");
    gate->holdNext();
    // Chosen by the person (a click runs at once, before what waits on the GUI thread's list).
    prompt->segments()->segment(1)->click();
    gate->awaitHeld();
    c.meanwhile(*this);
    gate->release();
    settle();
    tick(2);
    // As with Touch ID, the late reply's id is cancelled once, and the push is neither polled nor
    // kept.
    EXPECT_EQ(daemon->count("pushCancel"), 1);
    if (auto cancel = daemon->last("pushCancel")) {
      EXPECT_EQ(cancel->args, (Reply{{"id", "push-1"}}));
    }
    EXPECT_EQ(daemon->count("pushPoll"), 0);
    EXPECT_EQ(prompt->pushId(), "");
    EXPECT_EQ(engine.results, c.results);
    prompt.reset();
  }
}

// ---- Ending ----

TEST_F(PanelTest, CancelWithPushAndTouchIdPendingCancelsBothOnce) {
  daemon->answer("status", {{"ok", "true"}, {"online", "true"}, {"touchId", "ready"}});
  daemon->answer("qrStart", kQrStart);
  daemon->answer("touchIdStart", {{"ok", "true"}, {"id", "t-1"}});
  daemon->answer("pushStart", {{"ok", "true"}, {"id", "push-1"}});
  start();
  // A push pending beside the Touch ID request (sent from the button of the push pane).
  prompt->showMethod(Method::push);
  prompt->sendPush();
  settle();
  ASSERT_EQ(prompt->pushId(), "push-1");
  ASSERT_EQ(prompt->touchIdId(), "t-1");
  daemon->clear();
  // A close of the window is a cancel; the window stays until stop() closes it.
  prompt->window()->close();
  settle();
  EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultUserCanceled});
  EXPECT_EQ(daemon->count("pushCancel"), 1);
  EXPECT_EQ(daemon->count("touchIdCancel"), 1);
  EXPECT_TRUE(prompt->window()->isHidden());
  EXPECT_EQ(context("username"), "<none>");
  // Two more ways to cancel after the end: the button and a further close. The engine must still
  // have one result.
  click("cancelButton");
  prompt->windowShouldClose();
  EXPECT_EQ(engine.results.size(), 1u);
}

TEST_F(PanelTest, EscapeCancels) {
  startOnline();
  // Sent to the tabs, not to the Cancel button: Escape works wherever in the panel the key
  // arrives.
  EXPECT_TRUE(key(get("tabs"), Qt::Key_Escape, Qt::NoModifier));
  EXPECT_EQ(engine.results, std::vector<AuthorizationResult>{kAuthorizationResultUserCanceled});
}

TEST_F(PanelTest, LostDaemonNeverEndsTheEvaluation) {
  daemon->answer("status", kOnline);
  daemon->answer("qrStart", kQrStart);
  daemon->answer("pushStart", {{"ok", "true"}, {"id", "push-1"}});
  start();
  prompt->segments()->segment(1)->click();
  settle();
  // From here the daemon answers nothing at all.
  {
    // The lock is needed because the panel's requests read the script from another thread.
    std::lock_guard guard(daemon->mutex);
    daemon->answers.clear();
  }
  // Long enough for several polls and refreshes to fail. The panel must end up offline on the code
  // tab, with no result sent.
  tick(30);
  EXPECT_FALSE(prompt->online());
  EXPECT_EQ(prompt->method(), Method::code);
  EXPECT_EQ(text("statusLabel"), "Rorezov cannot be reached.");
  type("codeField", "123456");
  click("approveButton");
  settle();
  EXPECT_EQ(text("statusLabel"), "Invalid offline code.");
  // Not even a code that got no answer ends the evaluation; the person can still try again or
  // cancel.
  EXPECT_TRUE(engine.results.empty());
  EXPECT_FALSE(prompt->finished());
}

TEST_F(PanelTest, ReplyAfterThePanelIsGoneIsDropped) {
  startOnline();
  auto gate = daemon->gate("qrPoll");
  gate->holdNext();
  daemon->answer("qrPoll", {{"state", "approved"}, {"user", "ayse"}, {"password", "x"}});
  main.advance(1s);
  gate->awaitHeld();
  prompt.reset();
  gate->release();
  // The condition stays false so that the whole 200 ms run: that a reply is dropped can be seen
  // just by giving it time to arrive.
  main.runUntil([] { return false; }, 200ms);
  EXPECT_TRUE(engine.results.empty());
}

// ---- The host ends ----

// The agent host ends (its mechanism taken down, then its application and process) while a
// window's request is drawing the QR code or waiting for the daemon: the window takes its work
// with it and the process ends cleanly, every time.
TEST(HostEnd, AWindowsRequestUnderWayNeverOutlivesTheHost) {
  // Runs in a process of its own, since its exit code is what is checked. Each pair of window and
  // moment is run three times, because the outcome may hang on how the threads happen to meet.
  for (const char* window : {"panel", "signin"}) {
    for (const char* moment : {"drawing", "asking"}) {
      for (int run = 0; run < 3; ++run) {
        auto outcome = testing_support::runProgram({HOST_END_MODEL_PATH, window, moment});
        EXPECT_EQ(outcome.exit, 0) << window << " " << moment << " run " << run;
      }
    }
  }
}

// ---- The mechanism view opens the panel ----

class FixedSystem final : public platform::system::SystemInfo {
 public:
  // Gives fixed answers, so the view's choice does not depend on the machine the test runs on.
  std::optional<platform::system::ConsoleUser> consoleUser() const override { return console; }
  std::string computerName() const override { return "Mac"; }
  std::optional<platform::system::OSVersion> osVersion() const override { return std::nullopt; }
  std::optional<platform::system::ConsoleUser> console;
};

// Stands in for the panel and writes its calls into the test's journal. The journal is held by
// reference because the view owns the panels and destroys them before the test looks.
struct RecordingPanel final : ApprovalController {
  std::vector<std::string>& journal;
  explicit RecordingPanel(std::vector<std::string>& j) : journal(j) {}
  void show() override { journal.push_back("show"); }
  void close() override { journal.push_back("close"); }
};

TEST(ApprovalFactory, ApprovalRequestsGetAViewThatOpensThePanel) {
  FixedProcessAccount account("_securityagent");
  FixedSystem system;
  system.console = platform::system::ConsoleUser{"ayse", 501};
  FakeEngine engine;
  std::vector<std::string> journal;
  const AuthorizationCallbacks* seen = nullptr;
  // Built without a way to make panels, the factory gives no view for the same request.
  ScreensViewFactory withoutPanel(account, system, noNetwork(), {});
  EXPECT_EQ(withoutPanel.makeView(engine.callbacks(), engine.ref()), nullptr);
  ScreensViewFactory factory(
      account, system, noNetwork(), {},
      [&](const AuthorizationCallbacks& callbacks, AuthorizationEngineRef ref) {
        // Kept to show that the maker was called with the engine's callbacks.
        seen = &callbacks;
        EXPECT_EQ(ref, engine.ref());
        journal.push_back("make");
        return std::make_unique<RecordingPanel>(journal);
      });
  auto view = factory.makeView(engine.callbacks(), engine.ref());
  ASSERT_NE(view, nullptr);
  view->displayView();
  EXPECT_NE(seen, nullptr);
  view->displayView();
  // Showing the view a second time closes the first panel before the next is made, so two panels
  // do not stand side by side.
  EXPECT_EQ(journal, (std::vector<std::string>{"make", "show", "close", "make", "show"}));
  EXPECT_TRUE(engine.results.empty());
  // The view closes its panel when it goes, and closing sends no result.
  view.reset();
  EXPECT_EQ(journal.back(), "close");
}

}  // namespace
}  // namespace varovuruz
