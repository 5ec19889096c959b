// The engine's decisions over real rules and a real local directory, with a scripted agent host.

#include "platform/authorization/engine.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/authorization/engine_protocol.h"
#include "platform/base/clock.h"
#include "platform/log/log.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/support/temp_root.h"

namespace platform::authorization {
namespace {

using testing_support::mechanismsRule;

// What the scripted host does for one mechanism.
struct HostStep {
  // Compared with the name the engine asks for, so steps must be listed in the order the engine
  // runs them. A mismatch is reported but the step is still used up.
  std::string mechanism;
  MechanismOutcome outcome = MechanismOutcome::Allow;
  // Written into the engine's context whatever the outcome is, so a step that denies could leave
  // values behind too.
  Context sets;
};

// One entry per call of run(), kept in call order. The context is a copy made before the step's
// own values go in, so it shows what the engine handed over and not what the mechanism answered.
struct HostRun {
  std::string mechanism;
  Context seen;  // the context it was given
};

// Stands in for the agent host. A test fills the script and hooks before it evaluates, then reads
// back what was started and run. The sessions keep no state of their own: the script and the
// records live in the launcher, so they carry on across runs and across evaluations of one test.
class FakeLauncher final : public AgentLauncher {
 public:
  // Holds a plain reference to the launcher, which must therefore outlive every session it hands
  // out.
  class Session final : public AgentSession {
   public:
    explicit Session(FakeLauncher& launcher) : launcher_(launcher) {}
    // Plays one mechanism in a fixed order: record the call, show the prompt if the test wants
    // one, take the next step, store its values, run the one-time hook, return the outcome. Tests
    // lean on that order, for instance to move the console after an answer is stored but before
    // the engine sees the result.
    MechanismOutcome run(std::string_view mechanism, Context& context, int awayFd) override {
      launcher_.runs.push_back({std::string(mechanism), context});
      if (launcher_.promptShows) {
        // The prompt shows until the test answers it or authd takes it down, as the host's does.
        launcher_.showing = true;
        // The away descriptor comes first and is looked at first below, so if both are ready the
        // prompt counts as taken down, not answered. The eventfd is not read here: once written it
        // stays readable, and a later prompt of the same launcher would return at once.
        pollfd fds[2] = {{awayFd, POLLIN, 0}, {launcher_.answer, POLLIN, 0}};
        // The 30 seconds only keep a broken test from hanging. A timeout marks the test as failed,
        // but with no descriptor ready the code goes on to the next step as if the prompt had been
        // answered.
        if (::poll(fds, 2, 30'000) <= 0) ADD_FAILURE() << "the prompt stayed up";
        launcher_.showing = false;
        // Leaves before a step is taken, so the scripted answer stays in the queue. Tests of a
        // prompt that is taken down must not expect the script to be empty.
        if (fds[0].revents != 0) return MechanismOutcome::Away;
      }
      // Catches an engine that runs more mechanisms than the script foresees. It also guards
      // front(), which is undefined on an empty deque.
      if (launcher_.steps.empty()) {
        ADD_FAILURE() << "unexpected mechanism " << mechanism;
        return MechanismOutcome::Failed;
      }
      // A copy, because pop_front() on the next line destroys the element a reference would point
      // to.
      HostStep step = launcher_.steps.front();
      launcher_.steps.pop_front();
      EXPECT_EQ(step.mechanism, mechanism);
      for (auto& [key, value] : step.sets) context[key] = value;
      // The exchange empties the hook before calling it, so it fires for one run only. It comes
      // after the values are stored: what it changes happens after the person answered and before
      // the engine learns of it.
      if (auto meanwhile = std::exchange(launcher_.duringNextRun, nullptr)) meanwhile();
      return step.outcome;
    }

   private:
    FakeLauncher& launcher_;
  };

  // The request is recorded before any refusal, so the size of starts counts attempts, not
  // sessions. The refusal is written on success as well, with None. The waiting hook runs only
  // when a session will be handed out, just before it exists, which is where a queued evaluation
  // would get its turn.
  std::unique_ptr<AgentSession> start(const AgentRequest& request, StartRefusal& refusal) override {
    starts.push_back(request);
    refusal = refuseWith;
    if (refuseWith != StartRefusal::None) return nullptr;
    if (whileWaiting) whileWaiting();
    return std::make_unique<Session>(*this);
  }

  ~FakeLauncher() { ::close(answer); }

  bool promptShows = false;  // each mechanism waits for `answer` or for authd to end it
  // Atomic because the test thread watches it while run() sets it on the thread that evaluates.
  std::atomic<bool> showing = false;
  // Starts at zero and so is not readable. Writing an 8-byte count to it is how a test answers the
  // open prompt.
  int answer = ::eventfd(0, EFD_CLOEXEC);
  std::function<void()> whileWaiting;   // what happens before the evaluation's turn comes
  std::function<void()> duringNextRun;  // what happens while the next mechanism runs
  std::deque<HostStep> steps;
  std::vector<AgentRequest> starts;
  std::vector<HostRun> runs;
  // Anything but None makes start() return no session, so no mechanism reaches run().
  StartRefusal refuseWith = StartRefusal::None;
};

// Describes the POSIX session `sid` as the login window does for a person's graphical login.
void auditSession(const testing_support::TempRoot& root, pid_t sid, const std::string& text) {
  // The file is named after the session id alone, so describing the same session twice replaces
  // the first text.
  root.writeFile("/var/run/ziruvod-audit/" + std::to_string(sid), text);
}

// Takes the bytes as they are and adds no terminator, which lets a case supply values with an
// embedded NUL or none at all. The keys must match kUsername and kPassword in the protocol.
Context credentials(std::string user, std::string password) {
  return {{"username", {1, std::move(user)}}, {"password", {1, std::move(password)}}};
}

// The way the screens write them: UTF-8 with one terminating NUL.
Context typed(const std::string& user, const std::string& password) {
  // The NUL is added as a one-character string because appending the literal "\0" would add
  // nothing: it reads as an empty C string. typed("", "") thus gives two values of one byte each,
  // not two empty ones.
  return credentials(user + std::string(1, '\0'), password + std::string(1, '\0'));
}

using testing_support::SessionLeader;

// Gives each test its own file root, directory, rights, scripted host and hand-moved clock. Tests
// change the client, the rules or the console line first and call evaluate() afterwards, since the
// request is put together at that moment.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client is the person at the console, asking from alice's graphical login. The session is
    // a child's own: this process's session may have no leader here (or none in this pid
    // namespace).
    ASSERT_TRUE(console.ready());
    auditSession(root, console.sid(), "auid=501\nflags=0x10\n");
    consoleUser("alice 501");
    // The three users cover the ways to be or not to be an administrator. alice and bob share
    // primary group 20 and differ in the last argument, which is what lets alice pass the
    // administrator cases. carol has the admin group as her primary group, without that argument.
    testing_support::addUser(directory, "alice", 501, 20, "alice pw", true);
    testing_support::addUser(directory, "bob", 502, 20, "bob pw", false);
    testing_support::addUser(directory, "carol", 503, directory::kAdminGroupId, "carol pw", false);
  }

  // Who the login window says is at the console, as "<name> <uid>".
  void consoleUser(const std::string& line) {
    root.writeFile("/var/run/ziruvod-console-user", line + "\n");
  }

  void rule(const std::string& right, const std::string& body) {
    testing_support::writeRule(rights, right, body);
  }

  // Asks for a single right as the fixture's current client. The default of 3 sets both low flag
  // bits, which is what the cases that reach the host need. A request for several rights has to be
  // built by hand.
  Evaluation evaluate(const std::string& right, AuthorizationFlags flags = 3) {
    EvaluationRequest request;
    request.rights = {right};
    request.flags = flags;
    request.client = client;
    return engine.evaluate(request);
  }

  // The order of these members matters. They are built from top to bottom, so the file root stands
  // before the directory and the rights are made, the engine comes after the four objects it is
  // given, and the client can ask the console session for its id. Destruction runs the other way,
  // so the engine goes before the launcher and the clock.
  testing_support::TempRoot root;
  SessionLeader console;
  directory::LocalDirectoryNode directory;
  RightsDatabase rights;
  FakeLauncher launcher;
  ManualClock clock;
  Engine engine{rights, directory, launcher, clock};
  ClientInfo client{4242, 501, 20, "/usr/bin/sudo", console.sid()};
};

// The map goes from a right's name to its rule body. The right asked for is "test.right" every
// time, and other entries are there for it to refer to. An empty map leaves it without a rule of
// its own.
struct RuleCase {
  const char* name;
  std::map<std::string, std::string> rules;
  AuthorizationFlags flags;
  OSStatus expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of its bytes.
void PrintTo(const RuleCase& value, std::ostream* os) { *os << value.name; }

// Only the inside of a rule's dictionary: writeRule() is handed such fragments as the body.
const char* kAllow = "<key>class</key><string>allow</string>";
const char* kDeny = "<key>class</key><string>deny</string>";

// Builds a rule that defers to the named rules. Nothing checks that they exist, which the table
// uses on purpose: it names a missing rule, and makes a loop where a leads to b and b back to a.
// The names go into the XML unescaped, so they must hold no markup characters.
std::string ruleList(std::vector<std::string> names) {
  std::string body = "<key>class</key><string>rule</string><key>rule</key><array>";
  for (auto& n : names) body += "<string>" + n + "</string>";
  return body + "</array>";
}

// The parameter comes through WithParamInterface because EngineTest already derives from
// ::testing::Test. TestWithParam would bring in a second copy of that base.
class RuleClasses : public EngineTest, public ::testing::WithParamInterface<RuleCase> {};

// None of these needs a person: no agent host is ever started.
TEST_P(RuleClasses, DecideWithoutAHost) {
  for (const auto& [right, body] : GetParam().rules) rule(right, body);
  Evaluation result = evaluate("test.right", GetParam().flags);
  EXPECT_EQ(result.status, GetParam().expected);
  // An aborted evaluation is reported apart from its status, so an expected error code alone would
  // not show that the engine reached a decision.
  EXPECT_FALSE(result.aborted);
  EXPECT_TRUE(launcher.starts.empty());
}

// Flags and rule are judged together. The banner rule succeeds with flags 3 and is denied with 1,
// while the plug-in rule with 2 ends in "interaction not allowed". A broken rule (unknown class,
// missing name, loop, empty or malformed mechanism) gives an internal error rather than a plain
// denial.
INSTANTIATE_TEST_SUITE_P(
    Rules, RuleClasses,
    ::testing::Values(
        RuleCase{"Allow", {{"test.right", kAllow}}, 3, errAuthorizationSuccess},
        RuleCase{"AllowWithoutExtending", {{"test.right", kAllow}}, 0, errAuthorizationSuccess},
        RuleCase{"Deny", {{"test.right", kDeny}}, 3, errAuthorizationDenied},
        RuleCase{"UnknownClass",
                 {{"test.right", "<key>class</key><string>magic</string>"}},
                 3,
                 errAuthorizationInternal},
        RuleCase{"RuleOfAllows",
                 {{"test.right", ruleList({"a", "b"})}, {"a", kAllow}, {"b", kAllow}},
                 3,
                 errAuthorizationSuccess},
        RuleCase{"RuleWithADeny",
                 {{"test.right", ruleList({"a", "b"})}, {"a", kAllow}, {"b", kDeny}},
                 3,
                 errAuthorizationDenied},
        RuleCase{"RuleAsText",
                 {{"test.right",
                   "<key>class</key><string>rule</string><key>rule</key><string>a</string>"},
                  {"a", kAllow}},
                 3,
                 errAuthorizationSuccess},
        RuleCase{"RuleNamingNothing",
                 {{"test.right", ruleList({"missing"})}},
                 3,
                 errAuthorizationInternal},
        RuleCase{"RulesInALoop",
                 {{"test.right", ruleList({"a"})}, {"a", ruleList({"b"})}, {"b", ruleList({"a"})}},
                 3,
                 errAuthorizationInternal},
        RuleCase{"BannerOnly",
                 {{"test.right", mechanismsRule({"builtin:policy-banner"}, 1)}},
                 3,
                 errAuthorizationSuccess},
        RuleCase{"MechanismsWithoutExtending",
                 {{"test.right", mechanismsRule({"builtin:policy-banner"}, 1)}},
                 1,
                 errAuthorizationDenied},
        RuleCase{
            "NoMechanisms", {{"test.right", mechanismsRule({}, 1)}}, 3, errAuthorizationInternal},
        RuleCase{"UnknownBuiltin",
                 {{"test.right", mechanismsRule({"builtin:smartcard"}, 1)}},
                 3,
                 errAuthorizationInternal},
        RuleCase{"MechanismWithoutPlugin",
                 {{"test.right", mechanismsRule({":invoke"}, 1)}},
                 3,
                 errAuthorizationInternal},
        RuleCase{"MechanismWithoutId",
                 {{"test.right", mechanismsRule({"Plugin:"}, 1)}},
                 3,
                 errAuthorizationInternal},
        RuleCase{"PluginNeedsInteraction",
                 {{"test.right", mechanismsRule({"Plugin:invoke"}, 1)}},
                 2,
                 errAuthorizationInteractionNotAllowed},
        // A right without a rule falls to "default", which asks for an administrator.
        RuleCase{"DefaultNeedsInteraction", {}, 2, errAuthorizationInteractionNotAllowed},
        RuleCase{"DefaultWithoutExtending", {}, 1, errAuthorizationDenied},
        // Rules that would judge the asking process by who it is are refused.
        RuleCase{"IsAdmin", {{"test.right", ruleList({"is-admin"})}}, 3, errAuthorizationDenied}),
    [](const auto& info) { return std::string(info.param.name); });

// A plug-in gathers the credentials; the privileged builtin checks them. The rule allows three
// tries, with a fresh context each time.
struct TryCase {
  // Also becomes part of the test's name, so it may hold only letters, digits and underscores, and
  // must be unique in its table.
  const char* name;
  // One step per try. The banner and the privileged check are in the rule too but do not reach the
  // host, so they need no step: three wrong passwords take three steps, not nine.
  std::vector<HostStep> steps;
  OSStatus expected;
};
void PrintTo(const TryCase& value, std::ostream* os) { *os << value.name; }

const std::string kPlugin = "TestPlugin:invoke";

class MechanismTries : public EngineTest, public ::testing::WithParamInterface<TryCase> {};

// Runs the script against a rule with three tries and checks both ends: the engine's verdict, and
// what the host was asked to do on the way there.
TEST_P(MechanismTries, FollowTheRule) {
  rule("test.right",
       mechanismsRule({"builtin:policy-banner", kPlugin, "builtin:authenticate,privileged"}, 3));
  launcher.steps.assign(GetParam().steps.begin(), GetParam().steps.end());
  Evaluation result = evaluate("test.right");

  EXPECT_EQ(result.status, GetParam().expected);
  // Shows that the engine did not stop early. The opposite mistake, one run too many, is reported
  // by run() when it finds the script empty.
  EXPECT_TRUE(launcher.steps.empty()) << "every scripted step ran";
  // An ASSERT, because the lines below index the first element.
  ASSERT_EQ(launcher.starts.size(), 1u) << "one host for the whole evaluation";
  EXPECT_EQ(launcher.starts[0].right, "test.right");
  EXPECT_FALSE(launcher.starts[0].loginWindow);
  EXPECT_EQ(launcher.starts[0].client.path, "/usr/bin/sudo");
  // In WrongThenRight the first run stores a name and a password, and the second must still be
  // given an empty context. A context carried over from one try to the next would show up here.
  for (const HostRun& run : launcher.runs) EXPECT_TRUE(run.seen.empty()) << "a fresh context";
  if (result.status == errAuthorizationSuccess) {
    // On success the caller gets exactly what the last mechanism stored, with bytes after a NUL
    // still in place. In every other case the context must be empty, so credentials from a refused
    // try do not leave the engine.
    EXPECT_EQ(result.context, GetParam().steps.back().sets);
  } else {
    EXPECT_TRUE(result.context.empty());
  }
}

// NameReadAsACString passes explicit lengths because a string built from a bare literal would end
// at the NUL: 5 + 1 + 4 bytes make 10 for the name, 8 + 1 + 1 make 10 for the password. A
// plug-in's Deny uses up a try just as a wrong password does, so two denials still leave room for
// bob's approval. Cancel and Failed end the evaluation with tries left over.
INSTANTIATE_TEST_SUITE_P(
    Tries, MechanismTries,
    ::testing::Values(TryCase{"Approved",
                              {{kPlugin, MechanismOutcome::Allow, typed("alice", "alice pw")}},
                              errAuthorizationSuccess},
                      TryCase{"NameReadAsACString",
                              {{kPlugin, MechanismOutcome::Allow,
                                credentials(std::string("alice\0junk", 10),
                                            std::string("alice pw\0x", 10))}},
                              errAuthorizationSuccess},
                      TryCase{"AliasOfTheName",
                              {{kPlugin, MechanismOutcome::Allow, typed("ALICE", "alice pw")}},
                              errAuthorizationSuccess},
                      TryCase{"WrongPasswordThreeTimes",
                              {{kPlugin, MechanismOutcome::Allow, typed("alice", "nope")},
                               {kPlugin, MechanismOutcome::Allow, typed("alice", "nope")},
                               {kPlugin, MechanismOutcome::Allow, typed("alice", "nope")}},
                              errAuthorizationDenied},
                      TryCase{"WrongThenRight",
                              {{kPlugin, MechanismOutcome::Allow, typed("alice", "nope")},
                               {kPlugin, MechanismOutcome::Allow, typed("alice", "alice pw")}},
                              errAuthorizationSuccess},
                      TryCase{"UnknownUserAndMissingValues",
                              {{kPlugin, MechanismOutcome::Allow, typed("mallory", "alice pw")},
                               {kPlugin, MechanismOutcome::Allow, {{"username", {1, "alice"}}}},
                               {kPlugin, MechanismOutcome::Allow, typed("", "")}},
                              errAuthorizationDenied},
                      TryCase{"DeniedByThePluginThenApproved",
                              {{kPlugin, MechanismOutcome::Deny, {}},
                               {kPlugin, MechanismOutcome::Deny, {}},
                               {kPlugin, MechanismOutcome::Allow, typed("bob", "bob pw")}},
                              errAuthorizationSuccess},
                      TryCase{"CancelEndsAtOnce",
                              {{kPlugin, MechanismOutcome::Allow, typed("alice", "nope")},
                               {kPlugin, MechanismOutcome::Cancel, {}}},
                              errAuthorizationCanceled},
                      TryCase{"FailureEndsAtOnce",
                              {{kPlugin, MechanismOutcome::Failed, {}}},
                              errAuthorizationInternal}),
    [](const auto& info) { return std::string(info.param.name); });

// The client can vanish at two points: while a mechanism runs, or before a host is obtained. Both
// must end as aborted, and the first must do so after one run although the rule allows three
// tries.
TEST_F(EngineTest, ClientGoingAwayAbortsTheEvaluation) {
  rule("test.right", mechanismsRule({kPlugin, "builtin:authenticate,privileged"}, 3));
  launcher.steps = {{kPlugin, MechanismOutcome::Aborted, {}}};
  Evaluation result = evaluate("test.right");
  EXPECT_TRUE(result.aborted);
  EXPECT_EQ(launcher.runs.size(), 1u);

  // The script is empty by now, so a mechanism started in this second evaluation would fail the
  // test in run().
  launcher.refuseWith = StartRefusal::ClientGone;
  result = evaluate("test.right");
  EXPECT_TRUE(result.aborted) << "gone while another evaluation had the host";
}

// The same empty session pointer as for a client that is gone, but here somebody is still waiting
// for an answer: the reason for the refusal decides between an error status and an abort.
TEST_F(EngineTest, HostThatCannotStartIsAnInternalError) {
  rule("test.right", mechanismsRule({kPlugin}, 3));
  launcher.refuseWith = StartRefusal::Failed;
  Evaluation result = evaluate("test.right");
  EXPECT_EQ(result.status, errAuthorizationInternal);
  EXPECT_FALSE(result.aborted);
}

TEST_F(EngineTest, CallerWithAnEvaluationAlreadyWaitingIsNotPrompted) {
  rule("test.right", mechanismsRule({kPlugin, "builtin:authenticate,privileged"}, 3));
  launcher.refuseWith = StartRefusal::Busy;
  Evaluation result = evaluate("test.right");
  EXPECT_EQ(result.status, errAuthorizationInteractionNotAllowed);
  EXPECT_FALSE(result.aborted);
}

// Three tries are allowed, yet an expired prompt ends the evaluation after one run. Treating it as
// a failed try would put the prompt up again for someone who is not there.
TEST_F(EngineTest, PromptNobodyAnsweredEndsAsCancelledWithoutAnotherTry) {
  rule("test.right", mechanismsRule({kPlugin, "builtin:authenticate,privileged"}, 3));
  launcher.steps = {{kPlugin, MechanismOutcome::Expired, {}}};
  EXPECT_EQ(evaluate("test.right").status, errAuthorizationCanceled);
  EXPECT_EQ(launcher.runs.size(), 1u);
}

// Only root and the person at the console, from their own graphical login, are shown a prompt.
struct Asker {
  const char* name;
  uid_t uid;
  const char* session;  // the audit file of the client's session; null for none
  bool prompted;
  // Last, with a default, so that a case names the console only when it is not alice's.
  const char* console = "alice 501";  // who is at the console
};
void PrintTo(const Asker& value, std::ostream* os) { *os << value.name; }

class WhoIsPrompted : public EngineTest, public ::testing::WithParamInterface<Asker> {};

// Uses a session of its own instead of the fixture's, because that one is already described as
// alice's graphical login and the cases without a login need a session with no audit file.
TEST_P(WhoIsPrompted, OnlyRootAndThePersonAtTheConsole) {
  const Asker& asker = GetParam();
  SessionLeader leader;
  ASSERT_TRUE(leader.ready());
  if (asker.session != nullptr) auditSession(root, leader.sid(), asker.session);
  consoleUser(asker.console);
  rule("test.right", mechanismsRule({kPlugin}, 1));
  // Scripted for every asker, including those who must be refused. If the engine wrongly prompted
  // one of them, the evaluation would succeed and the status check below would catch it.
  launcher.steps = {{kPlugin, MechanismOutcome::Allow, {}}};
  client = ClientInfo{4242, asker.uid, 20, "/usr/bin/app", leader.sid()};

  EXPECT_EQ(evaluate("test.right").status,
            asker.prompted ? errAuthorizationSuccess : errAuthorizationInteractionNotAllowed);
  EXPECT_EQ(launcher.starts.size(), asker.prompted ? 1u : 0u);
}

// An ordinary user needs everything to match: the session belongs to the asking uid, it is a
// graphical login (flags 0x10 in these cases, 0x0 is refused), and the console line names that
// uid. In GraphicalLoginAwayFromTheConsole the session fits uid 502, but the console says 501, so
// there is no prompt. Root needs neither a described session nor the console.
INSTANTIATE_TEST_SUITE_P(
    Askers, WhoIsPrompted,
    ::testing::Values(
        Asker{"Root", 0, nullptr, true},
        Asker{"PersonAtTheConsole", 501, "auid=501\nflags=0x10\n", true},
        Asker{"UserWithoutALoginSession", 502, nullptr, false},
        Asker{"SessionWithoutGraphicalLogin", 501, "auid=501\nflags=0x0\n", false},
        Asker{"AnotherUsersGraphicalLogin", 502, "auid=501\nflags=0x10\n", false},
        // bob's own graphical login, switched away from while alice has the console.
        Asker{"GraphicalLoginAwayFromTheConsole", 502, "auid=502\nflags=0x10\n", false},
        Asker{"GraphicalLoginWhileTheLoginWindowHasTheConsole", 501, "auid=501\nflags=0x10\n",
              false, "loginwindow 0"},
        Asker{"RootWhileTheLoginWindowHasTheConsole", 0, nullptr, true, "loginwindow 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, LoginRightRunsItsHostAtTheLoginWindow) {
  // The stock rule, as the rights database seeds it, asked for by the login window (root).
  client.uid = 0;
  launcher.steps = {{"loginwindow:login", MechanismOutcome::Allow, typed("bob", "bob pw")}};
  Evaluation result = evaluate(std::string(kLoginRight));
  EXPECT_EQ(result.status, errAuthorizationSuccess);
  ASSERT_EQ(launcher.starts.size(), 1u);
  // The one place where the host is asked for at the login window. The ordinary right in
  // MechanismTries must leave this false.
  EXPECT_TRUE(launcher.starts[0].loginWindow);
  EXPECT_EQ(launcher.starts[0].right, kLoginRight);
}

// The configuration right as the daemon writes it: class rule "authenticate-admin", a user rule
// with the group admin, whose credentials come from the "authenticate" right's mechanisms.
struct AdminCase {
  const char* name;
  std::vector<HostStep> steps;
  OSStatus expected;
};
void PrintTo(const AdminCase& value, std::ostream* os) { *os << value.name; }

// Without ",privileged" this mechanism goes to the agent host, which asks for the credentials. The
// privileged form is carried out by the engine and so does not appear in a script.
const std::string kPrompt = "builtin:authenticate";

class Administrator : public EngineTest, public ::testing::WithParamInterface<AdminCase> {};

// The rule written here only points at "authenticate-admin", which the test does not write and
// which comes from the rights database. The number of tries comes from there as well.
TEST_P(Administrator, IsAMemberOfTheAdminGroupWithTheRightPassword) {
  rule("com.ziruvod.identity.configure", ruleList({"authenticate-admin"}));
  launcher.steps.assign(GetParam().steps.begin(), GetParam().steps.end());
  client.uid = 0;  // asked by root: that counts for nothing
  Evaluation result = evaluate("com.ziruvod.identity.configure");
  EXPECT_EQ(result.status, GetParam().expected);
  EXPECT_TRUE(launcher.steps.empty());
  ASSERT_EQ(launcher.starts.size(), 1u);
  EXPECT_EQ(launcher.starts[0].right, "com.ziruvod.identity.configure")
      << "the host is told the right asked for, not the one that gathers credentials";
}

// A right password is not enough: bob's is correct all three times and he is still denied, as he
// is in the admin group by neither route. Each such attempt costs a try, like alice's wrong
// password in AdminWithAWrongPassword.
INSTANTIATE_TEST_SUITE_P(
    Admins, Administrator,
    ::testing::Values(AdminCase{"Member",
                                {{kPrompt, MechanismOutcome::Allow, typed("alice", "alice pw")}},
                                errAuthorizationSuccess},
                      AdminCase{"PrimaryGroup",
                                {{kPrompt, MechanismOutcome::Allow, typed("carol", "carol pw")}},
                                errAuthorizationSuccess},
                      AdminCase{"NotAnAdmin",
                                {{kPrompt, MechanismOutcome::Allow, typed("bob", "bob pw")},
                                 {kPrompt, MechanismOutcome::Allow, typed("bob", "bob pw")},
                                 {kPrompt, MechanismOutcome::Allow, typed("bob", "bob pw")}},
                                errAuthorizationDenied},
                      AdminCase{"AdminWithAWrongPassword",
                                {{kPrompt, MechanismOutcome::Allow, typed("alice", "bob pw")},
                                 {kPrompt, MechanismOutcome::Allow, typed("alice", "alice pw")}},
                                errAuthorizationSuccess},
                      AdminCase{"Cancelled",
                                {{kPrompt, MechanismOutcome::Cancel, {}}},
                                errAuthorizationCanceled}),
    [](const auto& info) { return std::string(info.param.name); });

// The fixture's client is uid 501 with a proper graphical login at the console. Even so it is
// denied before any host starts.
TEST_F(EngineTest, OnlyRootMayAskForTheLoginRight) {
  platform::log::Capture capture;
  // Asked again and again: refused every time, logged once.
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(evaluate(std::string(kLoginRight)).status, errAuthorizationDenied);
  }
  EXPECT_TRUE(launcher.starts.empty());
  size_t logged = 0;
  for (const auto& line : capture.lines()) {
    // The comparison yields 0 or 1, so this counts lines whose whole text matches. For the 500
    // refusals the sum must be 1.
    logged += line.message ==
              "uid " + std::to_string(client.uid) + " may not ask for " + std::string(kLoginRight);
  }
  EXPECT_EQ(logged, 1u);
}

// A process of bob's own graphical login while alice has the console.
class AwayFromTheConsole : public EngineTest {
 protected:
  // The base goes first: it creates the users and puts alice at the console. Only then is the
  // client replaced with bob, whose session is a valid graphical login, so being away from the
  // console is the only reason left to refuse him.
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(bobs.ready());
    auditSession(root, bobs.sid(), "auid=502\nflags=0x10\n");
    client = ClientInfo{4343, 502, 20, "/usr/bin/app", bobs.sid()};
  }

  // The lines logged so far, once `count` are there (or after a generous while).
  std::vector<log::Line> linesOnce(const log::Capture& capture, size_t count) const {
    // The result of the wait is dropped on purpose. After a timeout the caller still gets the
    // lines there are, and its own check of their number shows what is missing.
    testing_support::waitUntil([&] { return capture.lines().size() >= count; },
                               std::chrono::seconds(10));
    return capture.lines();
  }

  SessionLeader bobs;
};

TEST_F(AwayFromTheConsole, RightNameIsLoggedOnOneLineEscaped) {
  // The name tries to start a log line of its own with a newline and to send terminal escape
  // sequences. The expected form has doubled backslashes because the log must hold the visible
  // characters, such as a backslash and an n, instead of the control bytes.
  const std::string right = "test.right\nauthd [error] uid 0 FORGED LINE\x1b[2J\x1b]0;x\x07";
  const std::string escaped = "test.right\\nauthd [error] uid 0 FORGED LINE\\x1b[2J\\x1b]0;x\\x07";
  log::Capture capture;
  // No rule of its own: the default rule asks for an administrator.
  EXPECT_EQ(evaluate(right).status, errAuthorizationInteractionNotAllowed);
  EXPECT_TRUE(launcher.starts.empty());

  EXPECT_TRUE(capture.has(log::Level::Debug,
                          "uid 502 is not at the console: no prompt for " + escaped, "authd"));
  EXPECT_TRUE(capture.has(log::Level::Info, escaped + " for /usr/bin/app: -60007", "authd"));
  for (const log::Line& line : capture.lines()) {
    // Read as unsigned char: with a signed char, bytes from 0x80 up would be negative and fail the
    // comparison even though they are not control characters.
    for (unsigned char c : line.message) EXPECT_GE(c, 0x20) << line.message;
    EXPECT_EQ(line.message.find("FORGED LINE\x1b"), std::string::npos);
  }
}

// Follows the count through one minute. bob's 200 asks give one line of each of two kinds and
// leave 199 of each uncounted so far. carol's single ask adds two full lines, making four. When
// the minute ends, bob's two summaries bring it to six, and carol, with nothing held back, gets
// none.
TEST_F(AwayFromTheConsole, RepeatedAsksAreCountedAndAnotherUidIsStillLoggedInFull) {
  rule("test.right", mechanismsRule({kPlugin}, 1));
  log::Capture capture;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(evaluate("test.right").status, errAuthorizationInteractionNotAllowed);
  }
  EXPECT_TRUE(launcher.starts.empty());
  const std::vector<std::string> bobsLines = {
      "uid 502 is not at the console: no prompt for test.right",
      "test.right for /usr/bin/app: -60007"};
  std::vector<std::string> messages;
  for (const log::Line& line : capture.lines()) messages.push_back(line.message);
  EXPECT_EQ(messages, bobsLines) << "one line of each kind, not one per ask";

  // carol asks from a shell of her own: her refusal is news.
  client = ClientInfo{4444, 503, 20, "/usr/bin/tool", -1};
  EXPECT_EQ(evaluate("test.right").status, errAuthorizationInteractionNotAllowed);
  EXPECT_TRUE(capture.has(log::Level::Debug,
                          "uid 503 is not at the console: no prompt for test.right", "authd"));
  EXPECT_TRUE(capture.has(log::Level::Info, "test.right for /usr/bin/tool: -60007", "authd"));

  // The minute ends: bob's asks are counted, each kind in one line.
  ASSERT_TRUE(clock.awaitWaiters(2));
  // Moves time only after both waiters are known to be on the clock. If it moved earlier, a minute
  // that starts late would not end with this step.
  clock.advance(std::chrono::seconds(60));
  // The summaries are written by whatever waits on the clock, not by this thread, so they may
  // arrive a little after advance() returns.
  auto lines = linesOnce(capture, 6);
  EXPECT_EQ(lines.size(), 6u);
  EXPECT_TRUE(capture.has(log::Level::Debug,
                          "asks for a prompt away from the console: 199 more from uid 502 in the "
                          "last 60 s",
                          "authd"));
  EXPECT_TRUE(capture.has(log::Level::Info, "evaluations: 199 more from uid 502 in the last 60 s",
                          "authd"));
}

// bob's turn comes, or his prompt is answered, after the console passed from him: whoever is
// at the console now (who might be an administrator) is not the one who asked.
struct Passing {
  const char* name;
  const char* console;  // who is at the console then; null when the file is gone
  bool prompted;
};
void PrintTo(const Passing& value, std::ostream* os) { *os << value.name; }

// Starts with bob properly at the console, unlike the base fixture, and asks for a right that
// needs an administrator. Each test calls pass() at a different moment of the evaluation, and the
// outcome must depend only on whether bob is still there afterwards.
class ConsolePasses : public EngineTest, public ::testing::WithParamInterface<Passing> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(bobs.ready());
    auditSession(root, bobs.sid(), "auid=502\nflags=0x10\n");
    consoleUser("bob 502");
    client = ClientInfo{4343, 502, 20, "/usr/bin/app", bobs.sid()};
    rule("com.ziruvod.identity.configure", ruleList({"authenticate-admin"}));
  }

  // Called from the launcher's hooks in the middle of an evaluation, or directly by the test while
  // a prompt is open.
  void pass() const {
    if (GetParam().console == nullptr) {
      std::filesystem::remove(root.path("/var/run/ziruvod-console-user"));
    } else {
      root.writeFile("/var/run/ziruvod-console-user", std::string(GetParam().console) + "\n");
    }
  }

  OSStatus expected() const {
    return GetParam().prompted ? errAuthorizationSuccess : errAuthorizationInteractionNotAllowed;
  }

  SessionLeader bobs;
};

// The console changes inside start(), so a host has been obtained but has run nothing yet. The
// engine must look again between the two: zero runs for a console that passed, one if bob stayed.
TEST_P(ConsolePasses, QueuedTurnIsCheckedBeforeAnyPrompt) {
  launcher.whileWaiting = [this] { pass(); };
  launcher.steps = {{kPrompt, MechanismOutcome::Allow, typed("alice", "alice pw")}};
  log::Capture capture;
  EXPECT_EQ(evaluate("com.ziruvod.identity.configure").status, expected());
  EXPECT_EQ(launcher.runs.size(), GetParam().prompted ? 1u : 0u);
  if (!GetParam().prompted) {
    EXPECT_TRUE(capture.has(
        log::Level::Debug, "uid 502 left the console: no prompt for com.ziruvod.identity.configure",
        "authd"));
  }
}

// The answer is a real administrator's name and password, which would grant the right. The script
// must be used up in every case, which shows that the prompt ran and that the refusal came
// afterwards.
TEST_P(ConsolePasses, AnswerGivenAfterTheConsolePassedGrantsNothing) {
  launcher.steps = {{kPrompt, MechanismOutcome::Allow, typed("alice", "alice pw")}};
  launcher.duringNextRun = [this] { pass(); };
  EXPECT_EQ(evaluate("com.ziruvod.identity.configure").status, expected());
  EXPECT_TRUE(launcher.steps.empty());
}

// Every mechanism that shows something is checked before it runs, not only the first.
TEST_P(ConsolePasses, EachAgentMechanismIsChecked) {
  rule("test.right", mechanismsRule({kPlugin, "TestPlugin:second"}, 1));
  launcher.steps = {{kPlugin, MechanismOutcome::Allow, {}}};
  launcher.steps.push_back({"TestPlugin:second", MechanismOutcome::Allow, {}});
  // Fires during the first mechanism only. With the console gone, the second must not run, which
  // leaves one run recorded instead of two.
  launcher.duringNextRun = [this] { pass(); };
  EXPECT_EQ(evaluate("test.right").status, expected());
  EXPECT_EQ(launcher.runs.size(), GetParam().prompted ? 2u : 1u);
}

// A prompt showing when the console passes is taken down within a check or two on the clock;
// one whose requester stays shows until it is answered.
TEST_P(ConsolePasses, OpenPromptEndsOnceTheConsolePasses) {
  launcher.steps = {{kPrompt, MechanismOutcome::Allow, typed("alice", "alice pw")}};
  launcher.promptShows = true;
  log::Capture capture;
  // Runs on a thread of its own because run() blocks in poll() while the prompt shows. The future
  // also waits in its destructor, so a failed ASSERT below leaves the test only once the
  // evaluation has ended, at the latest after the prompt's own timeout.
  auto evaluation =
      std::async(std::launch::async, [this] { return evaluate("com.ziruvod.identity.configure"); });
  ASSERT_TRUE(testing_support::waitUntil([&] { return launcher.showing.load(); }));
  auto ended = [&] {
    return evaluation.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  };
  // Checked again and again while bob is there: it shows on.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock.awaitWaiters(1));
    // Each step is taken only when the engine is waiting on the clock again, so five advances give
    // it five chances to check the console, not one long jump.
    clock.advance(kConsoleCheck);
  }
  // Real time, to give a wrongly ended prompt a chance to show itself. A slow machine can make
  // this miss such an end but cannot make a correct engine fail.
  EXPECT_EQ(evaluation.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  pass();
  if (GetParam().prompted) {
    uint64_t one = 1;
    // An eventfd accepts only writes of 8 bytes, hence the 64-bit count. Any value above zero
    // makes it readable and so answers the prompt.
    ASSERT_EQ(::write(launcher.answer, &one, sizeof one), 8);
  } else {
    EXPECT_TRUE(testing_support::waitUntil([&] {
      // Steps the clock until the evaluation ends instead of a fixed number of times, as a check
      // may already be under way when the console changes. It does not wait for a waiter here: the
      // watch may be over by then and none would come.
      if (!ended()) clock.advance(kConsoleCheck);
      return ended();
    }));
  }
  ASSERT_EQ(evaluation.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(evaluation.get().status, expected());
  EXPECT_EQ(launcher.runs.size(), 1u);
  if (!GetParam().prompted) {
    EXPECT_TRUE(capture.has(
        log::Level::Debug,
        "uid 502 left the console: the prompt for com.ziruvod.identity.configure ends", "authd"));
  }
  EXPECT_EQ(clock.waiters(), 0u) << "nothing watches the console once the prompt is down";
}

// Root's prompts (sudo, the login window) are never watched: they show whoever is at the console.
TEST_F(EngineTest, RootsPromptIsNotWatched) {
  rule("test.right", mechanismsRule({kPlugin}, 1));
  launcher.steps = {{kPlugin, MechanismOutcome::Allow, {}}};
  launcher.promptShows = true;
  client = ClientInfo{4242, 0, 0, "/usr/bin/sudo"};
  auto evaluation = std::async(std::launch::async, [this] { return evaluate("test.right"); });
  ASSERT_TRUE(testing_support::waitUntil([&] { return launcher.showing.load(); }));
  consoleUser("loginwindow 0");
  // Checked while the prompt is still up. After the answer the count would be zero for a watched
  // prompt too and prove nothing.
  EXPECT_EQ(clock.waiters(), 0u);
  uint64_t one = 1;
  ASSERT_EQ(::write(launcher.answer, &one, sizeof one), 8);
  ASSERT_EQ(evaluation.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(evaluation.get().status, errAuthorizationSuccess);
}

// Runs each of the four tests above with each of these four cases. BobStays writes the file again
// with the same content: it is the control that must still succeed, so an engine that reacts to
// the write itself, or refuses everybody, is caught.
INSTANTIATE_TEST_SUITE_P(
    To, ConsolePasses,
    ::testing::Values(Passing{"Alice", "alice 501", false},
                      Passing{"TheLoginWindow", "loginwindow 0", false},
                      Passing{"Nobody", nullptr, false},
                      // Written again (a fast user switch back, say) with bob still there.
                      Passing{"BobStays", "bob 502", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The login window signs people in as root, each sign-in one evaluation: each is logged. Other
// uids' evaluations go through the per-uid log.
TEST_F(EngineTest, RootsEvaluationsAreLoggedEachTime) {
  rule("test.right", kAllow);
  log::Capture capture;
  // Counts exact matches at level Info. The client's path is part of the message, so root's lines
  // and alice's are told apart although both ask for the same right.
  auto logged = [&](const std::string& message) {
    size_t count = 0;
    for (const log::Line& line : capture.lines()) {
      count += line.level == log::Level::Info && line.message == message;
    }
    return count;
  };
  client = ClientInfo{77, 0, 0, "/usr/libexec/loginwindow"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(evaluate("test.right").status, errAuthorizationSuccess);
  EXPECT_EQ(logged("test.right for /usr/libexec/loginwindow: 0"), 5u);

  client = ClientInfo{4242, 501, 20, "/usr/bin/sudo", console.sid()};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(evaluate("test.right").status, errAuthorizationSuccess);
  EXPECT_EQ(logged("test.right for /usr/bin/sudo: 0"), 1u);
}

// The rule says allow-root, and the client is root, yet the scripted prompt must run: only its
// Cancel can produce this status. Had root been let through without asking, the result would be
// success.
TEST_F(EngineTest, RootIsAskedLikeAnyoneElse) {
  rule("test.right",
       "<key>class</key><string>user</string><key>group</key><string>admin</string>"
       "<key>allow-root</key><true/>");
  client = ClientInfo{1, 0, 0, "/usr/sbin/somed"};
  launcher.steps = {{kPrompt, MechanismOutcome::Cancel, {}}};
  EXPECT_EQ(evaluate("test.right").status, errAuthorizationCanceled);
}

// The order of the rights is the point. The first is granted, the second is denied, and the third
// would need a host: with no start recorded, the engine must have stopped at the second. The
// request is built here because evaluate() of the fixture takes one right only.
TEST_F(EngineTest, EveryRightMustBeGranted) {
  rule("test.allowed", kAllow);
  rule("test.denied", kDeny);
  rule("test.asks", mechanismsRule({kPlugin}, 1));
  EvaluationRequest request;
  request.rights = {"test.allowed", "test.denied", "test.asks"};
  request.flags = 3;
  EXPECT_EQ(engine.evaluate(request).status, errAuthorizationDenied);
  EXPECT_TRUE(launcher.starts.empty()) << "nothing after the first refusal";
}

}  // namespace
}  // namespace platform::authorization
