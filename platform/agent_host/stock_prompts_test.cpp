// The host's own prompts: their window driven with keys and clicks, and their plug-in interface
// driven by a recording engine.

#include "platform/agent_host/stock_prompts.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::agent_host {
namespace {

// One entry for each call of the window's callback, so the vector's size tells how often a window
// answered.
struct Finished {
  bool ok;
  QString user;
  QString password;
};

// Exercises the window alone, with no plug-in or engine behind it.
class WindowTest : public ::testing::Test {
 protected:
  // The callback captures the fixture, so a window must not outlive its test; each test holds it
  // in a local unique_ptr.
  std::unique_ptr<NamePasswordWindow> make(NamePasswordWindow::Kind kind) {
    auto window = std::make_unique<NamePasswordWindow>(
        kind, QStringLiteral("sudo"),
        [this](bool ok, const QString& user, const QString& password) {
          finished.push_back({ok, user, password});
        });
    // QDialog turns a close into reject() only while it is visible, so the close cases depend on
    // this.
    window->show();
    return window;
  }
  std::vector<Finished> finished;
};

TEST_F(WindowTest, CredentialsAreTypedAndSentWithReturn) {
  auto window = make(NamePasswordWindow::Kind::Credentials);
  QTest::keyClicks(window->userField(), "alice");
  QTest::keyClicks(window->passwordField(), "secret");
  // The line edit lets Return travel on to the dialog, which clicks its default button, OK.
  QTest::keyClick(window->passwordField(), Qt::Key_Return);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(finished[0].ok);
  EXPECT_EQ(finished[0].user, "alice");
  EXPECT_EQ(finished[0].password, "secret");
  EXPECT_TRUE(window->passwordField()->text().isEmpty()) << "the password is not kept";
  EXPECT_FALSE(window->isVisible());

  // click() works on a hidden button too, so this does reach finish() a second time and is stopped
  // by finished_.
  window->okButton()->click();
  EXPECT_EQ(finished.size(), 1u) << "answered once";
}

// Runs the button, Escape and close in turn, each on a fresh window, and expects exactly one
// negative answer from each.
TEST_F(WindowTest, CredentialsPromptIsCancelledByEveryWayOut) {
  struct Way {
    const char* name;
    std::function<void(NamePasswordWindow&)> leave;
  };
  Way ways[] = {
      {"button", [](NamePasswordWindow& w) { w.cancelButton()->click(); }},
      {"escape", [](NamePasswordWindow& w) { QTest::keyClick(&w, Qt::Key_Escape); }},
      {"close", [](NamePasswordWindow& w) { w.close(); }},
  };
  for (const Way& way : ways) {
    // The record is shared by the whole fixture; without clearing it, the second way would find
    // two entries.
    finished.clear();
    auto window = make(NamePasswordWindow::Kind::Credentials);
    QTest::keyClicks(window->passwordField(), "typed");
    way.leave(*window);
    ASSERT_EQ(finished.size(), 1u) << way.name;
    EXPECT_FALSE(finished[0].ok) << way.name;
  }
}

// Escape and close must leave the login both unanswered and usable, so the test goes on to log in
// through the same window.
TEST_F(WindowTest, StockLoginCannotBeCancelled) {
  auto window = make(NamePasswordWindow::Kind::Login);
  EXPECT_EQ(window->cancelButton(), nullptr);
  EXPECT_EQ(window->okButton()->text(), "Log In");
  QTest::keyClick(window.get(), Qt::Key_Escape);
  window->close();
  EXPECT_TRUE(finished.empty());
  QTest::keyClicks(window->userField(), "bob");
  window->okButton()->click();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(finished[0].ok);
  EXPECT_EQ(finished[0].user, "bob");
}

// A recording engine for the plug-in interface.
struct Engine {
  // Maps each key to its flags and raw bytes, with any terminating NUL kept.
  std::map<std::string, std::pair<uint32_t, std::string>> context;
  std::map<std::string, std::string> hints;
  std::vector<AuthorizationResult> results;
  int deactivations = 0;
  // getHint hands out a pointer to this view, which in turn points into hintBytes, so a returned
  // value holds only until the next successful getHint.
  AuthorizationValue hintView{};
  std::string hintBytes;
};
// The callbacks are plain functions and ignore their engine argument, so they find the recorder
// through this pointer. It is set in SetUp and cleared in TearDown.
Engine* engine = nullptr;

OSStatus setResult(AuthorizationEngineRef, AuthorizationResult result) {
  engine->results.push_back(result);
  return 0;
}
OSStatus didDeactivate(AuthorizationEngineRef) {
  ++engine->deactivations;
  return 0;
}
OSStatus setContext(AuthorizationEngineRef, AuthorizationString key,
                    AuthorizationContextFlags flags, const AuthorizationValue* value) {
  // Built from the stated length, not up to a NUL, so the tests can see exactly which bytes were
  // written.
  engine->context[key] = {flags, std::string(static_cast<char*>(value->data), value->length)};
  return 0;
}
OSStatus getHint(AuthorizationEngineRef, AuthorizationString key,
                 const AuthorizationValue** value) {
  auto found = engine->hints.find(key);
  // An absent hint is an error to the caller, which the prompt turns into an empty client name.
  if (found == engine->hints.end()) return errAuthorizationInternal;
  engine->hintBytes = found->second;
  engine->hintView = {engine->hintBytes.size(), engine->hintBytes.data()};
  *value = &engine->hintView;
  return 0;
}

// Loads the "builtin" plug-in and drives it through its function table, as an engine would. Only
// the four callbacks set below exist; the others stay null, so a prompt that called one would
// crash the test.
class BuiltinPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = &recorded;
    callbacks.version = kAuthorizationCallbacksVersion;
    callbacks.SetResult = setResult;
    callbacks.DidDeactivate = didDeactivate;
    callbacks.SetContextValue = setContext;
    callbacks.GetHintValue = getHint;
    for (const BuiltinPlugin& builtin : stockPlugins()) {
      if (builtin.name == "builtin") {
        ASSERT_EQ(builtin.create(&callbacks, &plugin, &table), errAuthorizationSuccess);
      }
    }
    // Catches a stock list with no entry named "builtin", in which case the loop above creates
    // nothing.
    ASSERT_NE(table, nullptr);
  }
  void TearDown() override {
    // The plug-in goes first, while the recorder can still be reached by a callback.
    table->PluginDestroy(plugin);
    engine = nullptr;
  }

  // Returns null when no top-level widget is visible, or when the first visible one is of another
  // type. A window that is hidden but not yet deleted does not count.
  NamePasswordWindow* shownWindow() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isVisible()) return dynamic_cast<NamePasswordWindow*>(w);
    }
    return nullptr;
  }

  Engine recorded;
  AuthorizationCallbacks callbacks{};
  AuthorizationPluginRef plugin = nullptr;
  const AuthorizationPluginInterface* table = nullptr;
};

TEST_F(BuiltinPluginTest, OnlyItsOwnMechanismIdIsCreated) {
  // Near misses: wrong case, a trailing space, a missing last letter, the other plug-in's id and
  // an empty string.
  for (const char* id : {"Authenticate", "authenticate ", "authenticat", "login", ""}) {
    // Starts out non-null so that the check below proves a failed creation overwrites it.
    AuthorizationMechanismRef mechanism = reinterpret_cast<AuthorizationMechanismRef>(1);
    EXPECT_EQ(table->MechanismCreate(plugin, nullptr, id, &mechanism), errAuthorizationInternal)
        << id;
    EXPECT_EQ(mechanism, nullptr);
  }
  AuthorizationMechanismRef mechanism = nullptr;
  EXPECT_EQ(table->MechanismCreate(plugin, nullptr, nullptr, &mechanism), errAuthorizationInternal);
}

TEST_F(BuiltinPluginTest, WritesTheTypedCredentialsWithATerminatingNulAndAllows) {
  // Stored without a NUL, so the prompt has to accept a hint that lacks one.
  recorded.hints["client-path"] = "/usr/bin/sudo";
  AuthorizationMechanismRef mechanism = nullptr;
  ASSERT_EQ(table->MechanismCreate(plugin, nullptr, "authenticate", &mechanism), 0);
  ASSERT_EQ(table->MechanismInvoke(mechanism), 0);
  NamePasswordWindow* window = shownWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->findChild<QLabel*>("heading")->text(), "sudo wants to make changes.");
  EXPECT_TRUE(recorded.results.empty()) << "waits for a person";

  QTest::keyClicks(window->userField(), "alice");
  window->passwordField()->setText(QStringLiteral("pässword"));
  window->okButton()->click();
  // The explicit length keeps the NUL in the expected string: five letters plus one byte make 6.
  // For the password, "ä" takes two bytes in UTF-8, so eight characters become 9 bytes, and 10
  // with the NUL. The 1 is the extractable flag.
  EXPECT_EQ(recorded.context["username"], std::make_pair(1u, std::string("alice\0", 6)));
  EXPECT_EQ(recorded.context["password"], std::make_pair(1u, std::string("p\xc3\xa4ssword\0", 10)))
      << "UTF-8";
  EXPECT_EQ(recorded.results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});

  EXPECT_EQ(table->MechanismDeactivate(mechanism), 0);
  EXPECT_EQ(recorded.deactivations, 1);
  // Holds without running the event loop, because deactivation hides the window before queuing its
  // deletion.
  EXPECT_EQ(shownWindow(), nullptr);
  EXPECT_EQ(table->MechanismDestroy(mechanism), 0);
}

TEST_F(BuiltinPluginTest, ArmedAnswerCancelsThroughTheWindow) {
  // Must come before the invoke, which is when the prompt takes the answer.
  armAnswer(PromptAnswer{false, "", ""});
  AuthorizationMechanismRef mechanism = nullptr;
  ASSERT_EQ(table->MechanismCreate(plugin, nullptr, "authenticate", &mechanism), 0);
  ASSERT_EQ(table->MechanismInvoke(mechanism), 0);
  NamePasswordWindow* window = shownWindow();
  ASSERT_NE(window, nullptr);
  // No client hint was recorded, so the heading falls back to its generic wording. The window is
  // still up because the armed click waits for the event loop.
  EXPECT_EQ(window->findChild<QLabel*>("heading")->text(), "A program wants to make changes.");
  // Lets the queued click run. The limit of ten rounds makes a missing answer fail the next check
  // instead of hanging the test.
  for (int i = 0; i < 10 && recorded.results.empty(); ++i) QApplication::processEvents();
  EXPECT_EQ(recorded.results, std::vector<AuthorizationResult>{kAuthorizationResultUserCanceled});
  EXPECT_TRUE(recorded.context.empty());
  // There is no deactivation first, so removing the window is left to the mechanism's destructor.
  table->MechanismDestroy(mechanism);
  EXPECT_EQ(shownWindow(), nullptr) << "destroyed with its mechanism";
}

}  // namespace
}  // namespace platform::agent_host
