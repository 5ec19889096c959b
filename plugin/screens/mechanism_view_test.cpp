/*
 * Checks how the mechanism view decides between allowing at once, opening the sign-in window and
 * asking for approval, and how it treats its window afterwards. The inputs are the process
 * account, the console user and the password in the engine's context, each set through a fake
 * before displayView is called. Results are read from the fake engine, while fake windows write
 * numbered entries into a journal shared by the fixture, which shows the order of calls across
 * windows. The last test checks that the view factory makes a view under the same account and
 * console conditions.
 */
#include "plugin/screens/mechanism_view.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "plugin/frame/fake_engine.h"
#include "plugin/screens/screens_test_support.h"

namespace varovuruz {
namespace {

using testing::FakeEngine;

class FixedSystem final : public platform::system::SystemInfo {
 public:
  std::optional<platform::system::ConsoleUser> consoleUser() const override { return console; }
  std::string computerName() const override { return "Mac"; }
  std::optional<platform::system::OSVersion> osVersion() const override { return std::nullopt; }
  // Empty unless a test sets it, which means nobody at the console. It must be set before
  // displayView, which reads it to decide.
  std::optional<platform::system::ConsoleUser> console;
};

// A sign-in window that writes what happens to it into a shared journal.
class FakeWindow final : public SignInController {
 public:
  // The journal is held by reference, so it must outlive the window, including a window kept after
  // its view is gone.
  FakeWindow(std::vector<std::string>& journal, int number) : journal_(journal), number_(number) {}
  ~FakeWindow() override {
    // Counts destructions for a test that asked for it. The counter is shared, so it can still be
    // read once the window no longer exists.
    if (destroyed) ++*destroyed;
  }
  void setPrivilegeMode(bool on) override { note(on ? "privilege=true" : "privilege=false"); }
  void setMechCallbacks(const AuthorizationCallbacks& callbacks) override {
    callbacks_ = callbacks;
    note("callbacks");
  }
  void setMechEngine(AuthorizationEngineRef engine) override {
    engine_ = engine;
    note("engine");
  }
  void setMechView(EXNameAndPasswordEx*) override { note("view"); }
  void showWindow() override { note("show"); }
  void close() override {
    closed_ = true;
    note("close");
  }
  bool closed() const override { return closed_; }
  bool outlivesMechanism() const override { return outlives; }

  AuthorizationCallbacks callbacks_{};
  bool outlives = false;
  std::shared_ptr<int> destroyed;
  AuthorizationEngineRef engine_ = nullptr;

 private:
  // Puts the window's number in front, so closing the first window is written as "1:close" and can
  // be told from the same call on the second.
  void note(const std::string& what) { journal_.push_back(std::to_string(number_) + ":" + what); }
  std::vector<std::string>& journal_;
  int number_;
  bool closed_ = false;
};

struct Fixture {
  FakeEngine engine;
  FixedProcessAccount account{"_securityagent"};
  FixedSystem system;
  std::vector<std::string> journal;
  std::vector<FakeWindow*> windows;
  // Declared last so that it is destroyed first, while the engine, system and journal that it and
  // its windows use still exist.
  std::unique_ptr<EXNameAndPasswordEx> view;

  Fixture() {
    view = std::make_unique<EXNameAndPasswordEx>(
        engine.callbacks(), engine.ref(), account, system, screens_test::noNetwork(), [this] {
          // Windows are numbered from 1 in the order they are made, because the size is read
          // before the new one is added.
          auto window = std::make_unique<FakeWindow>(journal, static_cast<int>(windows.size()) + 1);
          // A plain pointer kept for inspection after ownership has moved on. It dangles once the
          // window is destroyed, so tests look only at windows still held.
          windows.push_back(window.get());
          return window;
        });
  }
};

struct Case {
  const char* name;
  std::string account;
  std::optional<uint32_t> consoleUid;
  std::optional<std::string> password;  // the context value's bytes
  enum Outcome { Allow, Window, Approval } outcome;
};

// A console uid of 0 counts as nobody there, while 501 leads to approval even with a password. An
// empty password, a single NUL byte, still counts as given and allows. Bytes that are not UTF-8
// count as no password and open the window. The account must match exactly, so "_securityagentx"
// goes to approval.
TEST(MechanismViewTest, DecidesFromAccountConsoleAndPassword) {
  const std::string notUtf8("\xff\xfe", 2);
  const Case cases[] = {
      {"login window, password given", "_securityagent", std::nullopt, std::string("pw\0", 3),
       Case::Allow},
      {"login window, empty password", "_securityagent", std::nullopt, std::string("\0", 1),
       Case::Allow},
      {"login window, console uid 0 file", "_securityagent", 0u, std::string("x", 1), Case::Allow},
      {"login window, no password", "_securityagent", std::nullopt, std::nullopt, Case::Window},
      {"login window, password not text", "_securityagent", std::nullopt, notUtf8, Case::Window},
      {"someone at the console", "_securityagent", 501u, std::nullopt, Case::Approval},
      {"someone at the console, password", "_securityagent", 501u, std::string("pw"),
       Case::Approval},
      {"another account", "_securityagentx", std::nullopt, std::string("pw"), Case::Approval},
      {"root", "root", std::nullopt, std::nullopt, Case::Approval},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Starts before displayView so that the lines it logs are caught.
    platform::log::Capture log;
    f.account.set(c.account);
    if (c.consoleUid) f.system.console = platform::system::ConsoleUser{"who", *c.consoleUid};
    if (c.password) f.engine.setContext("password", *c.password);
    f.view->displayView();
    switch (c.outcome) {
      case Case::Allow:
        EXPECT_EQ(f.engine.results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});
        EXPECT_TRUE(f.windows.empty());
        break;
      case Case::Window:
        EXPECT_TRUE(f.engine.results.empty());
        ASSERT_EQ(f.windows.size(), 1u);
        // The window must have its mode, callbacks, engine and view before it is shown, so show
        // comes last.
        EXPECT_EQ(f.journal, (std::vector<std::string>{"1:privilege=false", "1:callbacks",
                                                       "1:engine", "1:view", "1:show"}));
        EXPECT_EQ(f.windows[0]->engine_, f.engine.ref());
        EXPECT_EQ(f.windows[0]->callbacks_.SetResult, f.engine.callbacks()->SetResult);
        break;
      case Case::Approval:
        EXPECT_EQ(f.engine.results,
                  std::vector<AuthorizationResult>{kAuthorizationResultUserCanceled});
        EXPECT_TRUE(f.windows.empty());
        // The line must appear when a password was supplied and be absent when none was, so both
        // directions are checked.
        EXPECT_EQ(log.contains("admin prompt: ignoring a pre-supplied password"),
                  c.password.has_value());
        break;
    }
    // The account name never reaches the log in the clear.
    if (c.outcome != Case::Allow) {
      EXPECT_FALSE(log.contains("user=" + c.account));
    }
  }
}

TEST(MechanismViewTest, CancelButtonCancelsAndOtherButtonsDoNothing) {
  Fixture f;
  // Ok is pressed first, while the result list is still empty, so a result from it could not be
  // mistaken for the one from Cancel.
  f.view->buttonPressed(PluginViewButton::Ok);
  EXPECT_TRUE(f.engine.results.empty());
  f.view->buttonPressed(PluginViewButton::Cancel);
  EXPECT_EQ(f.engine.results, std::vector<AuthorizationResult>{kAuthorizationResultUserCanceled});
}

TEST(MechanismViewTest, OffersNoViewToTheHost) {
  Fixture f;
  // useIPView() reflects the last type asked for, so the order of these calls matters: Credentials
  // makes it false, and IdentityAndCredentials makes it true even though no view is returned for
  // either.
  EXPECT_EQ(f.view->viewForType(PluginViewType::Credentials), nullptr);
  EXPECT_EQ(f.view->useIPView(), false);
  EXPECT_EQ(f.view->viewForType(PluginViewType::IdentityAndCredentials), nullptr);
  EXPECT_EQ(f.view->useIPView(), true);
  EXPECT_EQ(f.view->firstKeyView(), nullptr);
  EXPECT_EQ(f.view->firstResponder(), nullptr);
  EXPECT_EQ(f.view->lastKeyView(), nullptr);
}

TEST(MechanismViewTest, ContextTextDropsEveryNulAndRefusesNonText) {
  Fixture f;
  EXPECT_EQ(f.view->passwordContext(), std::nullopt);
  // Four bytes with a NUL in the middle and one at the end. Both are dropped and the rest is
  // joined, which gives "ab".
  f.engine.setContext("password", std::string("a\0b\0", 4));
  EXPECT_EQ(f.view->passwordContext(), "ab");
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the value is
  // refused as a whole.
  f.engine.setContext("username", std::string("\xc3\x28", 2));
  EXPECT_EQ(f.view->usernameContext(), std::nullopt);
  // The password set above is still there, so the missing value now comes from the engine's
  // failing status.
  f.engine.status = errAuthorizationInternal;
  EXPECT_EQ(f.view->passwordContext(), std::nullopt);
}

TEST(MechanismViewTest, ShowingAgainClosesTheOldWindowFirst) {
  Fixture f;
  f.view->displayView();
  // Cleared so that the journal holds only the second display: window 1 closes before anything is
  // written for window 2.
  f.journal.clear();
  f.view->displayView();
  ASSERT_EQ(f.windows.size(), 2u);
  ASSERT_FALSE(f.journal.empty());
  EXPECT_EQ(f.journal.front(), "1:close");
  EXPECT_EQ(f.journal.back(), "2:show");
  f.journal.clear();
  f.view.reset();
  // Window 1 was closed earlier and must not be closed a second time when the view goes.
  EXPECT_EQ(f.journal, std::vector<std::string>{"2:close"});
}

// The view goes with its mechanism. A window still showing what must outlive it is kept, and let
// go only once it has closed; any other closes with the view.
TEST(MechanismViewTest, AWindowThatOutlivesItsMechanismIsKeptUntilItCloses) {
  auto gone = std::make_shared<int>(0);
  Fixture f;
  f.view->displayView();
  ASSERT_EQ(f.windows.size(), 1u);
  FakeWindow* kept = f.windows[0];
  // Set after the window was made, since the fixture's factory leaves it false, but before the
  // view is reset, which is when it matters.
  kept->outlives = true;
  kept->destroyed = gone;
  f.journal.clear();
  f.view.reset();
  EXPECT_TRUE(f.journal.empty()) << "not closed";
  EXPECT_FALSE(kept->closed());

  // A second mechanism ends while the first window is still kept. Its own window closes, and the
  // kept one must be neither closed nor destroyed by that.
  Fixture other;
  other.view->displayView();
  other.view.reset();
  EXPECT_EQ(other.journal.back(), "1:close");
  EXPECT_FALSE(kept->closed()) << "still kept";
  EXPECT_EQ(*gone, 0);
  kept->close();
  // The window has closed by now, so after this call the count goes from 0 to 1. The kept pointer
  // must not be used from here on.
  SignInController::mechanismEnded(nullptr);
  EXPECT_EQ(*gone, 1) << "let go once closed";
}

TEST(MechanismViewTest, NoEngineMeansNoResult) {
  FixedProcessAccount account{"_securityagent"};
  FixedSystem system;
  FakeEngine engine;
  // With an engine reference this password would be allowed at once and Cancel would report a
  // cancel. Both are tried, so neither path may set a result without one.
  engine.setContext("password", "pw");
  EXNameAndPasswordEx view(engine.callbacks(), nullptr, account, system, screens_test::noNetwork(),
                           nullptr);
  view.displayView();
  view.buttonPressed(PluginViewButton::Cancel);
  EXPECT_TRUE(engine.results.empty());
}

TEST(ScreensViewFactoryTest, MakesAViewOnlyForTheSignInAtTheLoginWindow) {
  struct Row {
    std::string account;
    std::optional<uint32_t> consoleUid;
    bool made;
  };
  // The console rule is the one displayView follows: uid 0 counts as nobody and gets a view, while
  // 501 does not. Root gets none even with the console empty.
  for (const Row& row : {Row{"_securityagent", std::nullopt, true}, Row{"_securityagent", 0u, true},
                         Row{"_securityagent", 501u, false}, Row{"root", std::nullopt, false}}) {
    SCOPED_TRACE(row.account);
    FakeEngine engine;
    FixedProcessAccount account{row.account};
    FixedSystem system;
    if (row.consoleUid) system.console = platform::system::ConsoleUser{"who", *row.consoleUid};
    ScreensViewFactory factory(account, system, screens_test::noNetwork(), nullptr);
    EXPECT_EQ(factory.makeView(engine.callbacks(), engine.ref()) != nullptr, row.made);
  }
}

}  // namespace
}  // namespace varovuruz
