#include "platform/authorization/engine.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/authorization/clock_alarm.h"
#include "platform/authorization/engine_protocol.h"
#include "platform/authorization/property_list.h"
#include "platform/log/log.h"
#include "platform/log/refusal_log.h"
#include "platform/system/session_state.h"
#include "platform/system/system_info.h"

namespace platform::authorization {
namespace {

const log::Logger& logger() {
  static const log::Logger instance("authd");
  return instance;
}

constexpr std::string_view kDefaultRule = "default";
constexpr std::string_view kAuthenticateRight = "authenticate";
constexpr std::string_view kPolicyBanner = "builtin:policy-banner";
constexpr std::string_view kAuthenticate = "builtin:authenticate";
constexpr std::string_view kAuthenticatePrivileged = "builtin:authenticate,privileged";
// Rules that name each other deeper than this are taken for a loop.
constexpr int kMaxDepth = 8;
constexpr int64_t kMaxTries = 10000;

enum class Step { Allow, Deny, Cancel, Failed, NoInteraction, Aborted, Expired };

Step fromOutcome(MechanismOutcome outcome) {
  switch (outcome) {
    case MechanismOutcome::Allow:
      return Step::Allow;
    case MechanismOutcome::Deny:
      return Step::Deny;
    case MechanismOutcome::Cancel:
      return Step::Cancel;
    case MechanismOutcome::Aborted:
      return Step::Aborted;
    case MechanismOutcome::Expired:
      return Step::Expired;
    case MechanismOutcome::Away:
      return Step::NoInteraction;
    case MechanismOutcome::Failed:
      break;
  }
  return Step::Failed;
}

// A plug-in mechanism is "Name:id" with a plain plug-in name and a non-empty id.
bool pluginMechanism(std::string_view mechanism) {
  size_t colon = mechanism.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == mechanism.size()) return false;
  for (char c : mechanism.substr(0, colon)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return mechanism.front() != '.';
}

// Root's own programs may put a prompt on the screen, and so may the person at the console from
// their own graphical login session (a `sudo` of theirs included: it is their request). A process
// of any other session (a remote shell, a background job, another person's session that was
// switched away from) would otherwise put a prompt in front of whoever sits at the console, who
// might answer it for them.
bool mayInteract(const ClientInfo& client) {
  if (client.uid == 0) return true;
  if (client.uid == kUnknownRequester || client.session <= 0) return false;
  auto console = system::LocalSystemInfo().consoleUser();
  if (!console || console->uid != client.uid) return false;
  for (const auto& session : system::graphicalSessions()) {
    if (session.sid == client.session) return session.uid == client.uid;
  }
  return false;
}

}  // namespace

std::string_view cString(std::string_view bytes) { return bytes.substr(0, bytes.find('\0')); }

struct Engine::Logs {
  explicit Logs(Clock& clock)
      : loginRight(logger(), "refused asks for the login right", clock),
        away(logger(), "asks for a prompt away from the console", clock, log::RefusalLog::kInterval,
             log::Level::Debug),
        results(logger(), "evaluations", clock, log::RefusalLog::kInterval, log::Level::Info) {}
  log::RefusalLog loginRight;
  log::RefusalLog away;
  log::RefusalLog results;
};

// One right being evaluated for one request: the context, the person proven so far, and the agent
// host once one is needed (kept for every retry, ended with the evaluation).
struct RightEvaluation {
  const Engine& engine;
  const EvaluationRequest& request;
  std::string right;
  Context context;
  std::optional<directory::UserRecord> verified;
  std::unique_ptr<AgentSession> session;
  bool aborted = false;

  bool extend() const { return (request.flags & kAuthorizationFlagExtendRights) != 0; }

  Plist lookup(std::string_view name) const {
    Plist rule;
    if (engine.rights_.read(name, rule) == DbStatus::Ok) return rule;
    return nullptr;
  }

  OSStatus evaluateRight() {
    Plist rule = lookup(right);
    if (!rule) rule = lookup(kDefaultRule);
    if (!rule) {
      logger().error("no rule for %{public}s and no default rule", {right});
      return errAuthorizationDenied;
    }
    return evaluateRule(rule.get(), 0);
  }

  OSStatus evaluateRule(plist_t rule, int depth) {
    if (depth > kMaxDepth) {
      logger().error("the rules of %{public}s name each other too deeply", {right});
      return errAuthorizationInternal;
    }
    std::string cls = stringValue(rule, "class").value_or("");
    if (cls == "allow") return errAuthorizationSuccess;
    if (cls == "deny") return errAuthorizationDenied;
    if (cls == "rule") return evaluateRuleList(rule, depth);
    if (cls == "user") return evaluateUser(rule);
    if (cls == "evaluate-mechanisms") {
      auto mechanisms = stringList(rule, "mechanisms");
      if (!mechanisms) {
        logger().error("the rule of %{public}s has no list of mechanisms", {right});
        return errAuthorizationInternal;
      }
      return evaluateMechanisms(*mechanisms, tries(rule), std::nullopt);
    }
    logger().error("the rule of %{public}s has an unknown class", {right});
    return errAuthorizationInternal;
  }

  static int64_t tries(plist_t rule) {
    return std::clamp<int64_t>(integerValue(rule, "tries").value_or(1), 1, kMaxTries);
  }

  OSStatus evaluateRuleList(plist_t rule, int depth) {
    std::vector<std::string> names;
    if (auto list = stringList(rule, "rule")) {
      names = std::move(*list);
    } else if (auto one = stringValue(rule, "rule")) {
      names.push_back(std::move(*one));
    }
    if (names.empty()) {
      logger().error("the rule of %{public}s names no rules", {right});
      return errAuthorizationInternal;
    }
    for (const std::string& name : names) {
      Plist named = lookup(name);
      if (!named) {
        logger().error("the rule %{public}s named by %{public}s does not exist", {name, right});
        return errAuthorizationInternal;
      }
      OSStatus status = evaluateRule(named.get(), depth + 1);
      if (status != errAuthorizationSuccess) return status;
    }
    return errAuthorizationSuccess;
  }

  // A person proves who they are with the "authenticate" right's mechanisms; a rule with a group
  // is satisfied only by one of its members. Rules that would judge the asking process itself
  // (no authentication, or the session's owner) are not offered: they are refused.
  OSStatus evaluateUser(plist_t rule) {
    if (!boolValue(rule, "authenticate-user").value_or(true) ||
        boolValue(rule, "session-owner").value_or(false)) {
      logger().error("the rule of %{public}s asks for a kind of user check this engine refuses",
                     {right});
      return errAuthorizationDenied;
    }
    Plist authenticate = lookup(kAuthenticateRight);
    auto mechanisms = authenticate ? stringList(authenticate.get(), "mechanisms") : std::nullopt;
    if (!mechanisms ||
        stringValue(authenticate.get(), "class").value_or("") != "evaluate-mechanisms") {
      logger().error("the authenticate right has no mechanisms to ask for a user");
      return errAuthorizationInternal;
    }
    return evaluateMechanisms(*mechanisms, tries(authenticate.get()), stringValue(rule, "group"));
  }

  OSStatus evaluateMechanisms(const std::vector<std::string>& mechanisms, int64_t tries,
                              const std::optional<std::string>& group) {
    if (!extend()) return errAuthorizationDenied;
    if (mechanisms.empty()) {
      logger().error("the rule of %{public}s has no mechanisms", {right});
      return errAuthorizationInternal;
    }
    for (int64_t attempt = 0; attempt < tries; ++attempt) {
      // Every try starts afresh: credentials of a failed try must not carry into the next.
      context.clear();
      verified.reset();
      Step step = Step::Allow;
      for (const std::string& mechanism : mechanisms) {
        step = runMechanism(mechanism);
        if (step != Step::Allow) break;
      }
      switch (step) {
        case Step::Allow:
          if (!group || (verified && inGroup(*verified, *group))) return errAuthorizationSuccess;
          logger().notice("%{public}s needs a member of %{public}s", {right, *group});
          break;
        case Step::Deny:
          break;
        case Step::Cancel:
        case Step::Expired:
          return errAuthorizationCanceled;
        case Step::NoInteraction:
          return errAuthorizationInteractionNotAllowed;
        case Step::Aborted:
          aborted = true;
          return errAuthorizationInternal;
        case Step::Failed:
          return errAuthorizationInternal;
      }
    }
    return errAuthorizationDenied;
  }

  Step runMechanism(std::string_view mechanism) {
    if (mechanism == kPolicyBanner) return Step::Allow;
    if (mechanism == kAuthenticatePrivileged) return checkCredentials();
    if (mechanism == kAuthenticate) {
      Step asked = runInAgent(mechanism);
      return asked == Step::Allow ? checkCredentials() : asked;
    }
    if (mechanism.starts_with("builtin:") || !pluginMechanism(mechanism)) {
      logger().error("the rule of %{public}s names the unknown mechanism %{public}s",
                     {right, mechanism});
      return Step::Failed;
    }
    return runInAgent(mechanism);
  }

  Step runInAgent(std::string_view mechanism) {
    if ((request.flags & kAuthorizationFlagInteractionAllowed) == 0) return Step::NoInteraction;
    if (!session) {
      if (!mayInteract(request.client)) {
        engine.logs_->away.refused(request.client.uid,
                                   "uid %u is not at the console: no prompt for %{public}s",
                                   {request.client.uid, right});
        return Step::NoInteraction;
      }
      AgentRequest agent{right, request.client, right == kLoginRight, request.clientFd};
      StartRefusal refusal = StartRefusal::None;
      session = engine.launcher_.start(agent, refusal);
      if (!session) {
        switch (refusal) {
          case StartRefusal::ClientGone:
            return Step::Aborted;
          case StartRefusal::Busy:
            return Step::NoInteraction;
          case StartRefusal::None:
          case StartRefusal::Failed:
            break;
        }
        return Step::Failed;
      }
    }
    // The turn may come long after the ask, and each mechanism after the one before: a prompt
    // goes only to whoever asked, if they are still at the console.
    if (!mayInteract(request.client)) {
      engine.logs_->away.refused(request.client.uid,
                                 "uid %u left the console: no prompt for %{public}s",
                                 {request.client.uid, right});
      return Step::NoInteraction;
    }
    // While the prompt shows, the rule is asked again every kConsoleCheck: it also rests on the
    // audit-session files and on the session's leader still running, which no file event tells.
    std::optional<ClockAlarm> watch;
    if (request.client.uid != 0) {
      watch.emplace(engine.clock_, kConsoleCheck,
                    [client = request.client] { return mayInteract(client); });
      if (watch->fd() < 0) {
        logger().error("the console cannot be watched for the prompt for %{public}s", {right});
        return Step::Failed;
      }
    }
    MechanismOutcome outcome = session->run(mechanism, context, watch ? watch->fd() : -1);
    watch.reset();
    if (outcome == MechanismOutcome::Aborted) return Step::Aborted;
    // An answer given after the console passed was not given by whoever asked.
    if (outcome == MechanismOutcome::Away || !mayInteract(request.client)) {
      engine.logs_->away.refused(request.client.uid,
                                 "uid %u left the console: the prompt for %{public}s ends",
                                 {request.client.uid, right});
      return Step::NoInteraction;
    }
    return fromOutcome(outcome);
  }

  // The credentials the mechanisms gathered, read as C strings: the screens end each value with
  // a NUL inside its length.
  Step checkCredentials() {
    auto user = context.find(protocol::kUsername);
    auto password = context.find(protocol::kPassword);
    if (user == context.end() || password == context.end()) return Step::Deny;
    std::string_view name = cString(user->second.bytes);
    if (name.empty()) return Step::Deny;
    auto record = engine.directory_.findUser(name);
    if (!record ||
        !engine.directory_.verifyPassword(record->name, cString(password->second.bytes))) {
      return Step::Deny;
    }
    verified = std::move(record);
    return Step::Allow;
  }

  bool inGroup(const directory::UserRecord& user, const std::string& group) const {
    if (engine.directory_.isMember(group, user.name)) return true;
    auto record = engine.directory_.findGroup(group);
    return record && record->gid == user.gid;
  }
};

Engine::Engine(const RightsDatabase& rights, const directory::DirectoryNode& directory,
               AgentLauncher& launcher, Clock& clock)
    : rights_(rights),
      directory_(directory),
      launcher_(launcher),
      clock_(clock),
      logs_(std::make_unique<Logs>(clock)) {}

Engine::~Engine() = default;

Evaluation Engine::evaluate(const EvaluationRequest& request) const {
  Evaluation result;
  if (request.rights.empty()) {
    result.status = errAuthorizationSuccess;
    return result;
  }
  for (const std::string& right : request.rights) {
    // Only the login window, which runs as root, signs people in: anyone else asking for the
    // login right could put the login window's agent in front of the person at the console.
    if (right == kLoginRight && request.client.uid != 0) {
      logs_->loginRight.refused(request.client.uid, "uid %u may not ask for %{public}s",
                                {request.client.uid, right});
      result.status = errAuthorizationDenied;
      return result;
    }
    RightEvaluation evaluation{*this, request, right, {}, std::nullopt, nullptr, false};
    OSStatus status = evaluation.evaluateRight();
    // The host is told to end here, before the client hears the outcome; it leaves on its own.
    evaluation.session.reset();
    // Root's own programs cannot flood authd, and the login window asks as root for each
    // sign-in: each of its results is news. Anyone else's (a user's `sudo` too) are logged once a
    // minute per uid, then counted.
    if (request.client.uid == 0) {
      logger().info("%{public}s for %{public}s: %d", {right, request.client.path, status});
    } else {
      logs_->results.refused(request.client.uid, "%{public}s for %{public}s: %d",
                             {right, request.client.path, status});
    }
    if (evaluation.aborted) {
      result.aborted = true;
      result.status = errAuthorizationInternal;
      return result;
    }
    if (status != errAuthorizationSuccess) {
      result.status = status;
      result.context.clear();
      return result;
    }
    result.context = std::move(evaluation.context);
  }
  result.status = errAuthorizationSuccess;
  return result;
}

}  // namespace platform::authorization
