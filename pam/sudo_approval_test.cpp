// The module's logic over a scripted environment, for what a real PAM stack cannot show: the exact
// rights set it asks for, arguments PAM never passes, a reference that cannot be created, and
// failures that throw. The outcomes themselves are tested on real stacks (pam_stack_test.cpp).

#include "pam/sudo_approval.h"

#include <gtest/gtest.h>
#include <security/pam_modules.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace pam_ziruvod {
namespace {

// A sudo by uid 501 from its own graphical session at the console; each call is recorded, and the
// one named in `throwIn` throws.
class ScriptedEnvironment : public ModuleEnvironment {
 public:
  // applicable() needs both values: the graphic flag set, and an audit uid equal to the account's
  // 501. The zero-filled record alone would end the plain call before any request.
  ScriptedEnvironment() {
    session.ai_auid = 501;
    session.ai_flags = AU_SESSION_FLAG_HAS_GRAPHIC_ACCESS;
  }

  std::optional<std::string> pamUser() override {
    step("pamUser");
    return "alice";
  }
  bool declinedMarkerSet() override {
    step("declinedMarkerSet");
    return declined;
  }
  // The marker persists in this environment, so later plain and gate calls see it, as on one PAM
  // handle. When this step is the one that throws, the marker stays unset.
  void setDeclinedMarker() override {
    step("setDeclinedMarker");
    declined = true;
  }
  std::optional<uint32_t> accountUid(const std::string& name) override {
    step("accountUid");
    // Only the name pamUser() gives is known, so the lookup succeeds only if that name is passed
    // on unchanged.
    return name == "alice" ? std::optional<uint32_t>(501) : std::nullopt;
  }
  std::optional<auditinfo_addr_t> auditSession() override {
    step("auditSession");
    return session;
  }
  std::optional<uint32_t> consoleUid() override {
    step("consoleUid");
    return 501;
  }
  uint32_t realUid() override {
    step("realUid");
    return 501;
  }
  // A failing status comes with a null reference, leaving the caller nothing to free. A scripted
  // throw happens before the out parameter is written.
  OSStatus authorizationCreate(AuthorizationRef* authorization) override {
    step("authorizationCreate");
    *authorization = createStatus == errAuthorizationSuccess ? reference() : nullptr;
    return createStatus;
  }
  OSStatus authorizationCopyRights(AuthorizationRef authorization,
                                   const AuthorizationRights* rights,
                                   AuthorizationFlags flags) override {
    step("authorizationCopyRights");
    EXPECT_EQ(authorization, reference());
    // Copied by value: the rights and their item are locals of requestSudoRight() and are gone by
    // the time a test looks.
    copied.flags = flags;
    copied.count = rights->count;
    // The item is kept only for a count of exactly one, so tests assert the count before relying
    // on it.
    if (rights->count == 1) copied.item = rights->items[0];
    return copyStatus;
  }
  void authorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) override {
    // Throwing here skips the record below, so freeFlags lists only releases that completed.
    step("authorizationFree");
    EXPECT_EQ(authorization, reference());
    freeFlags.push_back(flags);
  }
  void log(std::string_view message) override {
    step("log");
    logged.emplace_back(message);
  }

  auditinfo_addr_t session{};
  bool declined = false;
  OSStatus createStatus = errAuthorizationSuccess;
  OSStatus copyStatus = errAuthorizationSuccess;
  // Must match a name passed to step() exactly; left unset, it matches none and nothing throws.
  std::string throwIn;

  // Every step in order, the one that throws included.
  std::vector<std::string> calls;
  struct {
    AuthorizationFlags flags = 0;
    uint32_t count = 0;
    AuthorizationItem item{};
  } copied;
  std::vector<AuthorizationFlags> freeFlags;
  std::vector<std::string> logged;

 private:
  static AuthorizationRef reference() {
    // Only the address matters: it is non-null and the same on each call, so the reference can be
    // compared but is never dereferenced.
    static char token;
    return reinterpret_cast<AuthorizationRef>(&token);
  }
  // Records before throwing, so a failing call still shows up in calls.
  void step(const std::string& name) {
    calls.push_back(name);
    if (name == throwIn) throw std::runtime_error("failure in " + name);
  }
};

// Without arguments this is the plain call; {"gate"} makes it the gate. Passing the same
// environment again acts as another call on one handle, since the marker stays in it.
int run(ScriptedEnvironment& environment, std::vector<const char*> args = {}) {
  return authenticate(environment, static_cast<int>(args.size()), args.data());
}

// --- arguments -------------------------------------------------------------------------------

struct Arguments {
  const char* name;
  std::vector<const char*> argv;
  std::optional<int> argc;  // none: the vector's size
  bool gate;
};

class GateArgumentTest : public ::testing::TestWithParam<Arguments> {};

TEST_P(GateArgumentTest, SelectsTheGateOnlyForAnExactArgument) {
  const Arguments& a = GetParam();
  // An explicit count may disagree with the vector: 1 over {"x", "gate"} ends the scan before
  // "gate", and -3 never enters the loop.
  int argc = a.argc.value_or(static_cast<int>(a.argv.size()));
  EXPECT_EQ(gateRequested(argc, a.argv.data()), a.gate);
}

// The match is on the whole string and its case, so "GATE", "gate=1" and " gate" all select the
// plain call. A null entry is stepped over rather than ending the scan.
INSTANTIATE_TEST_SUITE_P(
    Vectors, GateArgumentTest,
    ::testing::Values(
        Arguments{"GateAfterOtherAndNull", {"foo", nullptr, "gate"}, std::nullopt, true},
        Arguments{"GateFirst", {"gate", "x"}, std::nullopt, true},
        Arguments{"UpperCase", {"GATE"}, std::nullopt, false},
        Arguments{"WithValue", {"gate=1"}, std::nullopt, false},
        Arguments{"Padded", {" gate", "gate "}, std::nullopt, false},
        Arguments{"NoArguments", {}, std::nullopt, false},
        Arguments{"CountZero", {"gate"}, 0, false}, Arguments{"CountNegative", {"gate"}, -3, false},
        Arguments{"OnlyWithinTheCount", {"x", "gate"}, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The count of 2 would lead the loop into a null vector if the pointer were not tested first.
TEST(GateArgument, NullVectorIsPlain) { EXPECT_FALSE(gateRequested(2, nullptr)); }

// --- the request -----------------------------------------------------------------------------

TEST(SudoApproval, AsksForTheSudoRightAloneWithInteractionAndFreesWithItsRightsDestroyed) {
  ScriptedEnvironment environment;
  EXPECT_EQ(run(environment), PAM_SUCCESS);

  EXPECT_EQ(environment.copied.flags,
            kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights);
  ASSERT_EQ(environment.copied.count, 1u);
  // Compared with the literal rather than kSudoRight, so changing the constant fails here.
  EXPECT_STREQ(environment.copied.item.name, "com.ziruvod.identity.sudo");
  EXPECT_EQ(environment.copied.item.valueLength, 0u);
  EXPECT_EQ(environment.copied.item.value, nullptr);
  EXPECT_EQ(environment.copied.item.flags, 0u);
  EXPECT_EQ(environment.freeFlags,
            std::vector<AuthorizationFlags>{kAuthorizationFlagDestroyRights});
  // Released before the outcome is acted on.
  EXPECT_EQ(environment.calls.back(), "log");
  // The hold is local to requestSudoRight(), so its destructor frees the reference on return,
  // before plain() looks at the status and logs.
  EXPECT_EQ(environment.calls[environment.calls.size() - 2], "authorizationFree");
  EXPECT_EQ(environment.logged, std::vector<std::string>{"sudo approved with Ziruvod Identity"});
}

TEST(SudoApproval, ReferenceThatCannotBeCreatedFallsThroughQuietly) {
  ScriptedEnvironment environment;
  // With no reference created, plain() returns before it examines the status: no decline is marked
  // and no line is logged.
  environment.createStatus = errAuthorizationInternal;

  EXPECT_EQ(run(environment), PAM_IGNORE);
  EXPECT_EQ(environment.calls.back(), "authorizationCreate");
  EXPECT_TRUE(environment.freeFlags.empty());
  EXPECT_TRUE(environment.logged.empty());
  EXPECT_FALSE(environment.declined);
}

TEST(SudoApproval, GateNeverLooksAtTheUserNorAsks) {
  for (bool declined : {false, true}) {
    // A new environment for each case keeps the recorded calls apart.
    ScriptedEnvironment environment;
    environment.declined = declined;
    EXPECT_EQ(run(environment, {"gate"}), declined ? PAM_AUTH_ERR : PAM_IGNORE);
    std::vector<std::string> expected{"declinedMarkerSet"};
    if (declined) expected.push_back("log");
    // Comparing the whole list proves that no user, session or authorization call was made.
    EXPECT_EQ(environment.calls, expected);
  }
}

// --- the tries of one `sudo` -----------------------------------------------------------------

TEST(SudoApproval, PlainCallAfterADeclineAsksNothing) {
  ScriptedEnvironment environment;
  // plain() tests the marker before anything else, so the successful answer scripted by default is
  // never reached.
  environment.declined = true;

  EXPECT_EQ(run(environment), PAM_IGNORE);
  // Not even the user is looked up, and nothing is logged.
  EXPECT_EQ(environment.calls, std::vector<std::string>{"declinedMarkerSet"});
}

// `sudo` runs its stack up to three times on one handle, each time the plain call then (without
// the fallback) the gate. A "no" of the person's is asked once and stays a "no" at the gate; any
// other failure is asked again on the next try.
struct Tries {
  const char* name;
  OSStatus firstAnswer;
  int asked;  // requests over the three tries
  int gate;   // what the gate gives on every try
  // Lines expected over all three tries, plain and gate together, in order.
  std::vector<std::string> logged;
};
// Lets GoogleTest show the row's name in its output instead of the raw bytes of the struct.
void PrintTo(const Tries& t, std::ostream* os) { *os << t.name; }

class SudoTriesTest : public ::testing::TestWithParam<Tries> {};

TEST_P(SudoTriesTest, DeclineIsAskedOnceAndRefusedOnEveryTry) {
  const Tries& t = GetParam();
  ScriptedEnvironment environment;
  environment.copyStatus = t.firstAnswer;
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(run(environment), PAM_IGNORE) << attempt;
    // Whatever a later request would answer, it is not asked after a decline.
    environment.copyStatus = errAuthorizationInternal;
    // Runs on the environment the plain call just used, so it sees any marker that call left.
    EXPECT_EQ(run(environment, {"gate"}), t.gate) << attempt;
  }
  EXPECT_EQ(std::count(environment.calls.begin(), environment.calls.end(),
                       std::string("authorizationCopyRights")),
            t.asked);
  EXPECT_EQ(environment.logged, t.logged);
}

// Made a std::string because the expected log lines are strings and a string_view does not convert
// to one implicitly.
const std::string kRefusedLine = std::string(kGateRefused);

// For Denied, the first plain call asks, logs -60005 and sets the marker; the next two return
// silently, while the gate logs a refusal on each try: one request, four lines.
// InteractionNotAllowed sets no marker, so all three plain calls ask. The first logs -60007, the
// others -60008 because the test changes the answer after the first call, and the gate stays
// silent.
INSTANTIATE_TEST_SUITE_P(
    Answers, SudoTriesTest,
    ::testing::Values(
        Tries{"Denied",
              errAuthorizationDenied,
              1,
              PAM_AUTH_ERR,
              {"Ziruvod approval not given (-60005)", kRefusedLine, kRefusedLine, kRefusedLine}},
        Tries{"Cancelled",
              errAuthorizationCanceled,
              1,
              PAM_AUTH_ERR,
              {"Ziruvod approval not given (-60006)", kRefusedLine, kRefusedLine, kRefusedLine}},
        Tries{"InteractionNotAllowed",
              errAuthorizationInteractionNotAllowed,
              3,
              PAM_IGNORE,
              {"Ziruvod approval not given (-60007)", "Ziruvod approval not given (-60008)",
               "Ziruvod approval not given (-60008)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- failures that throw ----------------------------------------------------------------------

struct Throwing {
  // Name of the step that throws, handed to throwIn.
  const char* call;
  std::vector<const char*> argv;
  // Decides which path is taken after the request: setDeclinedMarker is reached only with a denied
  // or cancelled status.
  OSStatus copyStatus;
  int result;
  bool freed;  // the authorization was released all the same
};
void PrintTo(const Throwing& t, std::ostream* os) { *os << t.call; }

class ThrowingEnvironmentTest : public ::testing::TestWithParam<Throwing> {};

TEST_P(ThrowingEnvironmentTest, NothingEscapesAndAnyReferenceIsFreed) {
  const Throwing& t = GetParam();
  ScriptedEnvironment environment;
  environment.throwIn = t.call;
  environment.copyStatus = t.copyStatus;

  EXPECT_EQ(run(environment, t.argv), t.result);
  // 8 is kAuthorizationFlagDestroyRights, the flag the hold passes when it frees.
  EXPECT_EQ(environment.freeFlags,
            t.freed ? std::vector<AuthorizationFlags>{8} : std::vector<AuthorizationFlags>{});
}

// A throw up to and including authorizationCreate reaches the catch in authenticate() with no hold
// built, so nothing is freed. One in authorizationCopyRights unwinds through the hold, which frees
// the reference. One in authorizationFree is swallowed by the hold's destructor, so the approval
// stands, though no completed release is recorded. setDeclinedMarker throws after the release,
// which is why that row is both ignored and freed.
INSTANTIATE_TEST_SUITE_P(
    Calls, ThrowingEnvironmentTest,
    ::testing::Values(Throwing{"declinedMarkerSet", {"gate"}, 0, PAM_IGNORE, false},
                      Throwing{"declinedMarkerSet", {}, 0, PAM_IGNORE, false},
                      Throwing{"pamUser", {}, 0, PAM_IGNORE, false},
                      Throwing{"accountUid", {}, 0, PAM_IGNORE, false},
                      Throwing{"auditSession", {}, 0, PAM_IGNORE, false},
                      Throwing{"consoleUid", {}, 0, PAM_IGNORE, false},
                      Throwing{"realUid", {}, 0, PAM_IGNORE, false},
                      Throwing{"authorizationCreate", {}, 0, PAM_IGNORE, false},
                      Throwing{"authorizationCopyRights", {}, 0, PAM_IGNORE, true},
                      Throwing{"authorizationFree", {}, 0, PAM_SUCCESS, false},
                      Throwing{"setDeclinedMarker", {}, errAuthorizationDenied, PAM_IGNORE, true},
                      // A log line that cannot be written changes no outcome.
                      Throwing{"log", {}, errAuthorizationSuccess, PAM_SUCCESS, true}),
    [](const auto& info) {
      // Parameterized test names must be unique, and declinedMarkerSet appears twice; the suffix
      // tells the gate row from the plain one.
      return std::string(info.param.call) + (info.param.argv.empty() ? "" : "InTheGate");
    });

TEST(SudoApproval, LogThatCannotBeWrittenLeavesTheGateRefusing) {
  ScriptedEnvironment environment;
  environment.declined = true;
  environment.throwIn = "log";
  // The throw must be caught inside logQuietly(): if it reached the catch in authenticate(), the
  // result would be PAM_IGNORE and the gate would no longer refuse.
  EXPECT_EQ(run(environment, {"gate"}), PAM_AUTH_ERR);
}

}  // namespace
}  // namespace pam_ziruvod
