// The agent host in this process, with this test playing authd on the other end of its socket
// pair, running the test plug-in from a temporary system root and the host's own prompts.

#include "platform/agent_host/agent_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/agent_host/stock_prompts.h"
#include "platform/agent_host/ui_script_runner.h"
#include "platform/authorization/engine_protocol.h"
#include "testing/support/temp_root.h"

namespace platform::agent_host {
namespace {

namespace fs = std::filesystem;
namespace wire = authorization::wire;
namespace protocol = authorization::protocol;

// One frame from the host, flattened for comparison. `key` and `flags` are filled for context
// items only; a result or failure leaves them empty and puts its number, as text, in `value`.
struct Sent {
  std::string op;
  std::string key;  // context key
  uint32_t flags = 0;
  std::string value;  // context value, result or status
};

// Host and test share one thread, so nothing moves unless the test runs the event loop, which
// receive() and settle() do. `pair[0]` is the test's end of the socket and `pair[1]` the host's.
// What the plug-in did is read back from the log it writes under the temporary root.
class AgentHostTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The plug-in, its settings and the log directory are in place before the first run, which is
    // when the host loads the plug-in.
    installPlugin(TEST_PLUGIN_PATH);
    root.writeFile("/etc/ziruvod/test-plugin", "username=alice\npassword=alice pw\n");
    fs::create_directories(root.path("/var/log"));
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // receive() reads this end between turns of the event loop; a blocking read would stop the
    // thread the host needs to answer. The host's end keeps its own mode.
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    host = std::make_unique<AgentHost>(pair[1], AgentHost::Options{stockPlugins(), armAnswer});
    host->start();
  }

  void TearDown() override {
    // The host closes `pair[1]` itself, so only the test's end is left to close, unless a test has
    // closed it already and set it to -1.
    host.reset();
    if (pair[0] >= 0) close(pair[0]);
  }

  // chmod sets the mode exactly, whatever the copied file had and whatever the umask is. With 0775
  // the group may write the file, which the host refuses.
  void installPlugin(const std::string& from, mode_t mode = 0755) {
    std::string file = pluginExecutable("TestPlugin");
    fs::create_directories(fs::path(file).parent_path());
    fs::copy_file(from, file, fs::copy_options::overwrite_existing);
    chmod(file.c_str(), mode);
  }

  void send(const wire::Frame& frame) { ASSERT_EQ(wire::writeFrame(pair[0], frame), wire::Io::Ok); }

  // Plays authd's run request. The two hints are sent with each run and show up in the plug-in's
  // "invoke" log lines; the answer fields are left out entirely when there is no answer.
  void run(const std::string& mechanism, std::vector<wire::Item> context = {},
           std::optional<PromptAnswer> answer = std::nullopt) {
    wire::Frame frame(protocol::kRun);
    frame.add("mechanism", mechanism);
    frame.add("hint", wire::packItem(protocol::kHintRight, 0, "test.right"));
    frame.add("hint", wire::packItem(protocol::kHintClientPath, 0, "/usr/bin/sudo"));
    for (auto& item : context)
      frame.add("context", wire::packItem(item.key, item.flags, item.value));
    if (answer) {
      frame.add(protocol::kAnswerAction, answer->ok ? "ok" : "cancel");
      frame.add(protocol::kAnswerUser, answer->user);
      frame.add(protocol::kAnswerPassword, answer->password);
    }
    send(frame);
  }

  // Runs the event loop until `count` frames have come from the host, or until `done` holds.
  std::vector<Sent> receive(size_t count, const std::function<bool()>& done = nullptr) {
    QElapsedTimer timer;
    timer.start();
    // Gives up after 20 seconds and returns what there is, so callers check the size before they
    // index.
    while (timer.elapsed() < 20000) {
      // With a predicate the count is not looked at, which is why such calls pass 0. Without one,
      // `received` counts all frames since the test began: after receive(1), the next single frame
      // is awaited with receive(2).
      if (done ? done() : received.size() >= count) break;
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      char chunk[4096];
      ssize_t n = read(pair[0], chunk, sizeof chunk);
      // No data, a closed channel and a closed descriptor are all passed over, so a test can go on
      // running the loop after it has closed its end.
      if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
      bool malformed = false;
      while (auto frame = wire::takeFrame(buffer, malformed)) {
        Sent sent;
        sent.op = std::string(frame->op());
        // Context frames carry an "item"; the others have a "result" or a "status" instead.
        if (auto item = wire::unpackItem(frame->get("item").value_or(""))) {
          sent.key = item->key;
          sent.flags = item->flags;
          sent.value = item->value;
        } else {
          sent.value =
              std::string(frame->get("result").value_or(frame->get("status").value_or("")));
        }
        received.push_back(sent);
      }
    }
    return received;
  }

  // Lets queued work (deactivation, destruction) run.
  void settle() {
    // Several rounds, because one queued step may queue the next, as the deactivation does with
    // the destruction. Each is limited to 5 ms, so a quiet loop costs at most about 100 ms.
    for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 5);
  }

  // Cuts each line at " pid=", leaving the part that is the same from run to run: "create pid=12"
  // becomes "create".
  std::vector<std::string> pluginLog() const {
    std::vector<std::string> lines;
    std::ifstream in(root.path("/var/log/test-plugin.log"));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line.substr(0, line.find(" pid=")));
    return lines;
  }

  // The lines that begin with `prefix`, whole.
  std::vector<std::string> fullLog(const std::string& prefix) const {
    std::vector<std::string> lines;
    std::ifstream in(root.path("/var/log/test-plugin.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  // Declared first and so destroyed last, after the members that may still use files below it.
  testing_support::TempRoot root;
  int pair[2] = {-1, -1};
  std::unique_ptr<AgentHost> host;
  std::string buffer;
  std::vector<Sent> received;
};

// Four context values and the result make five frames. Their order matters as much as their
// content, because the host forwards a value before the plug-in's callback returns.
TEST_F(AgentHostTest, ValuesAndResultReachTheEngineAsTheyAreSetThenTheMechanismGoes) {
  run("TestPlugin:allow");
  auto sent = receive(5);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].op, "context");
  EXPECT_EQ(sent[0].key, "username");
  EXPECT_EQ(sent[0].flags, 1u);
  // The plug-in's value includes its own ending NUL, so "alice" travels as 6 bytes. The explicit
  // length is needed because a plain literal would stop at the NUL.
  EXPECT_EQ(sent[0].value, std::string("alice\0", 6));
  EXPECT_EQ(sent[1].key, "password");
  EXPECT_EQ(sent[1].value, std::string("alice pw\0", 9));
  EXPECT_EQ(sent[2].value, std::string("\0\x01\xfe\xff tail", 8));
  // A value with no flags set is forwarded like the others.
  EXPECT_EQ(sent[3].key, "hidden");
  EXPECT_EQ(sent[3].flags, 0u);
  EXPECT_EQ(sent[4].op, "result");
  EXPECT_EQ(sent[4].value, "0");
  settle();
  // There is no "plugin-destroy" here: the mechanism goes after its result, but the plug-in stays
  // loaded for later runs until shutdown().
  EXPECT_EQ(pluginLog(), (std::vector<std::string>{"create", "mechanism allow", "invoke allow",
                                                   "deactivate allow", "destroy allow"}));
  auto invokes = fullLog("invoke ");
  ASSERT_EQ(invokes.size(), 1u);
  // Shows that the hints from the run request reached the plug-in, and that no context did, since
  // this run sent none.
  EXPECT_NE(invokes[0].find(" euid=" + std::to_string(geteuid()) +
                            " right=test.right client=/usr/bin/sudo context=none"),
            std::string::npos)
      << invokes[0];
}

// Expects the same number of frames as the "allow" run, with the result again last, when it does
// not come from within invoke.
TEST_F(AgentHostTest, ResultSetLaterFromTheEventLoopArrives) {
  run("TestPlugin:later");
  auto sent = receive(5);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4].op, "result");
  EXPECT_EQ(sent[4].value, "0");
}

TEST_F(AgentHostTest, MechanismRunningItsOwnEventLoopKeepsItselfUntilInvokeReturns) {
  run("TestPlugin:nested");
  // Sent straight after the run request, so it is already waiting while the plug-in is inside
  // invoke. Without PluginCall, the plug-in's own event loop could read it and destroy the
  // mechanism under it.
  send(wire::Frame(protocol::kEnd));
  auto sent = receive(5);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4].op, "result");
  // Waits for all six log lines. "returned nested" must stand before "deactivate nested", which
  // shows that the teardown did not begin inside invoke.
  receive(0, [&] { return pluginLog().size() >= 6; });
  EXPECT_EQ(pluginLog(),
            (std::vector<std::string>{"create", "mechanism nested", "invoke nested",
                                      "returned nested", "deactivate nested", "destroy nested"}));
}

TEST_F(AgentHostTest, EngineContextIsReadableAndOnePluginServesEveryStep) {
  run("TestPlugin:deny", {{"username", 1, std::string("bob\0", 4)}});
  receive(1);
  // Lets the first mechanism be retired after its result, before the second run arrives.
  settle();
  run("TestPlugin:cancel");
  auto sent = receive(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].value, "1");
  EXPECT_EQ(sent[1].value, "3");
  settle();
  auto log = pluginLog();
  // Two runs but one "create": the second run found the plug-in in the host's map.
  EXPECT_EQ(std::count(log.begin(), log.end(), "create"), 1);
  auto invokes = fullLog("invoke ");
  ASSERT_EQ(invokes.size(), 2u);
  // The first run brought a username and the second nothing, so the second also shows that run()
  // clears what the step before it had.
  EXPECT_NE(invokes[0].find("context=set"), std::string::npos) << invokes[0];
  EXPECT_NE(invokes[1].find("context=none"), std::string::npos)
      << "each step sees only the context it is given: " << invokes[1];
}

TEST_F(AgentHostTest, EndTakesTheWaitingMechanismDownAndShutdownThePlugin) {
  run("TestPlugin:wait");
  // The third log line is "invoke wait". From here the mechanism is running and has given no
  // result, so the teardown that follows comes from "end" and not from a result.
  receive(0, [&] { return pluginLog().size() >= 3; });
  // The host also asks the application to exit here. That has no effect on these tests, which turn
  // the loop with processEvents and not with exec.
  send(wire::Frame(protocol::kEnd));
  receive(0, [&] { return pluginLog().size() >= 5; });
  // The plug-in is destroyed here and not at "end". TearDown then destroys the host, which calls
  // shutdown() a second time without effect.
  host->shutdown();
  EXPECT_EQ(pluginLog(),
            (std::vector<std::string>{"create", "mechanism wait", "invoke wait", "deactivate wait",
                                      "destroy wait", "plugin-destroy"}));
}

// Told to end after a result, the host leaves at once unless a window still shows: a plug-in's
// window that outlives its mechanism (the success screen) keeps the host until it closes.
struct EndAfterAResult : AgentHostTest, ::testing::WithParamInterface<bool> {};

// The parameter says whether a window is open when "end" arrives. The result is awaited and the
// mechanism gone by then, so the window alone can hold the host back.
TEST_P(EndAfterAResult, WaitsForAWindowThatStillShows) {
  const bool window = GetParam();
  run("TestPlugin:allow");
  receive(0, [&] {
    return std::any_of(received.begin(), received.end(),
                       [](const Sent& sent) { return sent.op == protocol::kResult; });
  });
  settle();
  QWidget success;
  if (window) {
    success.resize(100, 100);
    success.show();
    // 400 ms is well below the host's limit of 20 seconds, so it is the closing of the window that
    // lets the host go.
    QTimer::singleShot(400, &success, [&success] { success.close(); });
  }
  QElapsedTimer timer;
  timer.start();
  QTimer guard;
  guard.setSingleShot(true);
  // Keeps a host that does not leave from hanging the test. Code 7 differs from the host's own 0,
  // and 10 seconds is shorter than the host's limit, so waiting for that limit would fail here
  // too.
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
  guard.start(10000);
  send(wire::Frame(protocol::kEnd));
  // The application's own loop, as in the host, which the host ends.
  EXPECT_EQ(QCoreApplication::exec(), 0) << "the host ended the application";
  if (window) {
    EXPECT_FALSE(success.isVisible());
    EXPECT_GE(timer.elapsed(), 400);
  } else {
    // With no window the host's first look comes at once and exits, without spending a polling
    // interval.
    EXPECT_LT(timer.elapsed(), 400);
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, EndAfterAResult, ::testing::Bool());

TEST_F(AgentHostTest, EngineGoingAwayEndsTheMechanism) {
  run("TestPlugin:wait");
  receive(0, [&] { return pluginLog().size() >= 3; });
  // The host's next read then finds the channel closed and ends as if told to. The -1 keeps
  // TearDown from closing the descriptor a second time.
  close(pair[0]);
  pair[0] = -1;
  receive(0, [&] { return pluginLog().size() >= 5; });
  EXPECT_EQ(pluginLog(), (std::vector<std::string>{"create", "mechanism wait", "invoke wait",
                                                   "deactivate wait", "destroy wait"}));
}

// A run that must end in "failed". `prepare` is called after SetUp and before the run, so it can
// still change the settings or the plug-in file; null means nothing to change.
struct FailedRun {
  const char* name;
  const char* mechanism;
  std::function<void(AgentHostTest&)> prepare;
};
// GoogleTest finds this by argument type and prints the case's name in place of the raw bytes of
// the struct.
void PrintTo(const FailedRun& value, std::ostream* os) { *os << value.name; }

class AgentHostFailures : public AgentHostTest, public ::testing::WithParamInterface<FailedRun> {};

// Whatever went wrong, authd gets one "failed" frame with the same status. The counts at the end
// compare "invoke" and "destroy" lines: 0 and 0 when no mechanism was started, 1 and 1 when invoke
// itself failed.
TEST_P(AgentHostFailures, AreReportedAndNothingIsLeftRunning) {
  if (GetParam().prepare) GetParam().prepare(*this);
  run(GetParam().mechanism);
  auto sent = receive(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].op, "failed");
  EXPECT_EQ(sent[0].value, std::to_string(errAuthorizationInternal));
  // A mechanism whose invoke failed is destroyed from the event loop after the failure was sent,
  // so the log is read only after this.
  settle();
  auto log = pluginLog();
  // Whatever was created was destroyed.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.rfind("invoke ", 0) == 0; }),
            std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.rfind("destroy ", 0) == 0; }));
}

// The cases stop at different points: a name without a colon or with a leading dot, a file that is
// absent, writable by its group or not a library, a plug-in whose create fails, a mechanism it
// refuses, and a failing invoke.
INSTANTIATE_TEST_SUITE_P(
    Runs, AgentHostFailures,
    ::testing::Values(
        FailedRun{"MissingPlugin", "Missing:invoke", nullptr},
        FailedRun{"NotAMechanism", "TestPlugin", nullptr},
        FailedRun{"PluginNameWithAPath", "../TestPlugin:allow", nullptr},
        FailedRun{"FactoryRefuses", "TestPlugin:Allow", nullptr},
        FailedRun{"InvokeFails", "TestPlugin:invoke-error", nullptr},
        FailedRun{"CreateFails", "TestPlugin:allow",
                  [](AgentHostTest& t) {
                    // Replaces the settings from SetUp. It takes effect because the host does not
                    // load the plug-in before the run.
                    t.root.writeFile("/etc/ziruvod/test-plugin", "create=fail\n");
                  }},
        FailedRun{"NotLoadable", "TestPlugin:allow",
                  [](AgentHostTest& t) {
                    // The mode is the one a good plug-in has, so the content is what makes this
                    // case fail.
                    t.root.writeFile(
                        "/Library/Security/SecurityAgentPlugins/TestPlugin.bundle/Contents/MacOS/"
                        "TestPlugin",
                        "not code", 0755);
                  }},
        FailedRun{"OthersMayWriteIt", "TestPlugin:allow",
                  [](AgentHostTest& t) { t.installPlugin(TEST_PLUGIN_PATH, 0775); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentHostTest, PluginThatFailedToLoadIsNotTriedAgainInTheSameHost) {
  root.writeFile("/etc/ziruvod/test-plugin", "create=fail\n");
  run("TestPlugin:allow");
  // The second run is sent only after the first failure is in, so the name is already recorded as
  // unusable.
  receive(1);
  run("TestPlugin:allow");
  auto sent = receive(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].op, "failed");
  // A single "create" line: the second run failed from the remembered entry, yet authd was still
  // told.
  EXPECT_EQ(pluginLog(), (std::vector<std::string>{"create"}));
}

// A prompt, the answer scripted for it and the frames that must follow, in order.
struct PromptRun {
  const char* name;
  const char* mechanism;
  PromptAnswer answer;
  std::vector<std::string> expected;  // op:key:value
};
void PrintTo(const PromptRun& value, std::ostream* os) { *os << value.name; }

class HostPrompts : public AgentHostTest, public ::testing::WithParamInterface<PromptRun> {};

// The scripted answer fills in and presses the real window.
TEST_P(HostPrompts, AnswerThroughTheirWindow) {
  run(GetParam().mechanism, {}, GetParam().answer);
  auto sent = receive(GetParam().expected.size());
  std::vector<std::string> got;
  // A result has no key, so an allowing one reads "result::0" with nothing between the colons.
  for (const Sent& s : sent) got.push_back(s.op + ":" + s.key + ":" + s.value);
  EXPECT_EQ(got, GetParam().expected);
  settle();
  // Checked after settle(), because the result is sent before the mechanism and its window are
  // taken down.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    EXPECT_FALSE(window->isVisible()) << "the prompt is gone";
  }
}

// The lengths count the value's ending NUL: "context:username:alice" has 22 characters, so 23 are
// taken. A cancelled prompt sends its result alone, without any credentials.
INSTANTIATE_TEST_SUITE_P(
    Prompts, HostPrompts,
    ::testing::Values(
        PromptRun{"CredentialsOk",
                  "builtin:authenticate",
                  {true, "alice", "alice pw"},
                  {std::string("context:username:alice\0", 23),
                   std::string("context:password:alice pw\0", 26), "result::0"}},
        PromptRun{"CredentialsCancel", "builtin:authenticate", {false, "", ""}, {"result::3"}},
        PromptRun{"StockLogin",
                  "loginwindow:login",
                  {true, "bob", "bob pw"},
                  {std::string("context:username:bob\0", 21),
                   std::string("context:password:bob pw\0", 24), "result::0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// No answer is sent, so the test acts as the person: it finds the visible window, fills in the
// fields and clicks.
TEST_F(AgentHostTest, PromptWithoutAnAnswerWaitsForAPerson) {
  run("builtin:authenticate");
  receive(0, [] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isVisible()) return true;
    }
    return false;
  });
  NamePasswordWindow* window = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible()) window = dynamic_cast<NamePasswordWindow*>(w);
  }
  ASSERT_NE(window, nullptr);
  // Nothing may have been sent yet; the prompt is open but nobody has answered it.
  EXPECT_TRUE(received.empty());
  window->userField()->setText("alice");
  window->passwordField()->setText("pw");
  window->okButton()->click();
  auto sent = receive(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].value, "0");
}

// The UI script authd hands over with a host's first run acts in the host's own prompt, and only
// root's channel can hand one over.
TEST_F(AgentHostTest, TheScriptFromAuthdTypesIntoThePromptAndSavesWhatItShows) {
  std::string shots = root.path("/shots");
  fs::create_directories(shots);
  EXPECT_EQ(host->uiScript(), nullptr) << "off unless armed";
  wire::Frame frame(protocol::kRun);
  frame.add("mechanism", "builtin:authenticate");
  frame.add("hint", wire::packItem(protocol::kHintClientPath, 0, "/usr/bin/sudo"));
  // One step a line, carried out in order: "wait ok" comes before the fields are touched, and
  // "click ok" comes last because it ends the prompt that "dump" and "save" need. Both paths are
  // absolute.
  frame.add(protocol::kUiScript,
            "wait ok\n"
            "set userName alice\n"
            "set password alice pw\n"
            "dump " +
                shots +
                "/objects.txt\n"
                "save " +
                shots +
                "\n"
                "click ok\n");
  send(frame);
  auto sent = receive(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].key, "username");
  EXPECT_EQ(sent[0].value, std::string("alice\0", 6));
  EXPECT_EQ(sent[1].key, "password");
  EXPECT_EQ(sent[1].value, std::string("alice pw\0", 9));
  EXPECT_EQ(sent[2].op, "result");
  EXPECT_EQ(sent[2].value, "0");
  ASSERT_NE(host->uiScript(), nullptr);
  EXPECT_TRUE(host->uiScript()->finished());
  EXPECT_EQ(host->uiScript()->failure(), "");

  std::ifstream objects(shots + "/objects.txt");
  std::string dump((std::istreambuf_iterator<char>(objects)), std::istreambuf_iterator<char>());
  // The dump was made after the "set" steps, so it shows the typed user name. The password was
  // typed as well, but its text must not appear anywhere in the dump.
  EXPECT_NE(dump.find("QLineEdit name=userName visible=1 enabled=1 text=alice\n"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("QPushButton name=ok visible=1 enabled=1 text="), std::string::npos);
  EXPECT_EQ(dump.find("alice pw"), std::string::npos) << "never the password";
  std::vector<std::string> saved;
  for (const auto& entry : fs::directory_iterator(shots)) {
    // The object list lies in the same directory, so only the images are counted.
    if (entry.path().extension() == ".png") saved.push_back(entry.path().filename());
  }
  ASSERT_EQ(saved.size(), 1u) << "one window: the prompt";
  QImage shot(QString::fromStdString(shots + "/" + saved[0]));
  // Lower limits and not exact sizes, because the layout depends on the fonts and style at hand.
  EXPECT_GT(shot.width(), 200);
  EXPECT_GT(shot.height(), 80);

  // A later run cannot arm another script in the same host.
  const UiScriptRunner* first = host->uiScript();
  frame = wire::Frame(protocol::kRun);
  frame.add("mechanism", "TestPlugin:deny");
  frame.add(protocol::kUiScript, "dump " + shots + "/second.txt\n");
  send(frame);
  // Three frames came from the first run, so the fourth is the result of this one.
  receive(4);
  settle();
  // The same pointer as before and no second file: the later script was neither armed nor run.
  EXPECT_EQ(host->uiScript(), first);
  EXPECT_FALSE(fs::exists(shots + "/second.txt"));
}

TEST_F(AgentHostTest, AScriptThatDoesNotReadRunsNothing) {
  wire::Frame frame(protocol::kRun);
  frame.add("mechanism", "TestPlugin:allow");
  // A relative path makes the script fail to parse, and uiScript() stays null. The mechanism still
  // runs, so its usual five frames are awaited.
  frame.add(protocol::kUiScript, "dump relative.txt\n");
  send(frame);
  receive(5);
  EXPECT_EQ(host->uiScript(), nullptr);
}

}  // namespace
}  // namespace platform::agent_host

int main(int argc, char** argv) {
  // Must be set before the QApplication is made, which picks its platform then. With "offscreen"
  // the windows need no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // One application for all tests, made before they run, because the prompts are widgets and the
  // host's timers need its event loop.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
