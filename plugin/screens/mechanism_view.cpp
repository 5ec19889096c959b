#include "plugin/screens/mechanism_view.h"

#include <vector>

#include "platform/base/utf8.h"
#include "platform/log/log.h"

namespace varovuruz {
namespace {

const platform::log::Logger& logger() {
  static const platform::log::Logger instance("plugin-view");
  return instance;
}

void dbg(const std::string& line) { logger().debug("%{public}s", {line}); }

// Sign-in windows whose mechanism is gone. Never destroyed: the host may end with one still kept.
std::vector<std::unique_ptr<SignInController>>& endedWindows() {
  static auto* windows = new std::vector<std::unique_ptr<SignInController>>();
  return *windows;
}

}  // namespace

void SignInController::mechanismEnded(std::unique_ptr<SignInController> window) {
  auto& kept = endedWindows();
  std::vector<std::unique_ptr<SignInController>> gone;
  for (auto& held : kept)
    if (held->closed()) gone.push_back(std::move(held));
  std::erase(kept, nullptr);
  gone.clear();
  if (!window) return;
  if (!window->outlivesMechanism()) window->close();
  kept.push_back(std::move(window));
}

EXNameAndPasswordEx::EXNameAndPasswordEx(const AuthorizationCallbacks* callbacks,
                                         AuthorizationEngineRef engineRef,
                                         const ProcessAccount& account,
                                         const platform::system::SystemInfo& system,
                                         const NetworkReachability& reachability,
                                         SignInFactory signIn, ApprovalFactory approval)
    : PluginView(callbacks, engineRef),
      LegacyInViewSignIn(reachability),
      account_(account),
      system_(system),
      signIn_(std::move(signIn)),
      approval_(std::move(approval)) {}

EXNameAndPasswordEx::~EXNameAndPasswordEx() {
  SignInController::mechanismEnded(std::move(RorezovCPSignIn));
  if (privilegePrompt) privilegePrompt->close();
}

void EXNameAndPasswordEx::refreshEngine() {
  if (callbacks() != nullptr)
    mechCallbacks = *callbacks();
  else
    mechCallbacks.reset();
  if (engineRef() != nullptr)
    mechEngine = engineRef();
  else
    mechEngine.reset();
}

std::optional<std::string> EXNameAndPasswordEx::contextText(const char* key) {
  refreshEngine();
  if (!mechCallbacks || !mechEngine || mechCallbacks->GetContextValue == nullptr) return {};
  AuthorizationContextFlags flags = 0;
  const AuthorizationValue* value = nullptr;
  if (mechCallbacks->GetContextValue(*mechEngine, key, &flags, &value) != errAuthorizationSuccess)
    return {};
  if (value == nullptr || (value->length > 0 && value->data == nullptr)) return {};
  std::string bytes(static_cast<const char*>(value->data), value->length);
  if (!platform::utf8::valid(bytes)) return {};
  std::erase(bytes, '\0');
  return bytes;
}

std::optional<std::string> EXNameAndPasswordEx::passwordContext() {
  return contextText("password");
}
std::optional<std::string> EXNameAndPasswordEx::usernameContext() {
  return contextText("username");
}

void EXNameAndPasswordEx::setResult(AuthorizationResult result) {
  if (!mechCallbacks || !mechEngine || mechCallbacks->SetResult == nullptr) return;
  mechCallbacks->SetResult(*mechEngine, result);
}

void EXNameAndPasswordEx::displayView() {
  dbg("display begin");
  refreshEngine();
  const auto console = system_.consoleUser();
  const uint32_t uid = console ? console->uid : 0;
  const std::string process = account_.name();
  const bool agent = process == "_securityagent";
  const auto password = passwordContext();

  if (agent && uid == 0 && password) {
    setResult(kAuthorizationResultAllow);
    return;
  }
  if (!(agent && uid == 0) && password)
    dbg("admin prompt: ignoring a pre-supplied password, Ziruvod approval required");
  // The account is the host's, but names stay private in the log.
  logger().debug("display user=%{private}s uid=%u", {process, uid});

  if (agent && uid == 0) {
    PluginView::displayView();
    hideLegacyPanes();
    // A new window replaces the kept one, which is closed first so only one can end the evaluation.
    if (RorezovCPSignIn) RorezovCPSignIn->close();
    RorezovCPSignIn.reset();
    auto window = signIn_ ? signIn_() : nullptr;
    if (!window) {
      logger().error("the sign-in window could not be made");
      setResult(kAuthorizationResultUserCanceled);
      return;
    }
    window->setPrivilegeMode(false);
    if (mechCallbacks) window->setMechCallbacks(*mechCallbacks);
    if (mechEngine) window->setMechEngine(*mechEngine);
    window->setMechView(this);
    RorezovCPSignIn = std::move(window);
    RorezovCPSignIn->showWindow();
    return;
  }
  hideLegacyPanes();
  approval(password.has_value());
}

// A new panel replaces the kept one, which is closed first so only one can end the evaluation.
// Without a panel to open the evaluation ends as a closed panel would end it.
void EXNameAndPasswordEx::approval(bool) {
  if (privilegePrompt) privilegePrompt->close();
  privilegePrompt.reset();
  auto prompt =
      approval_ && mechCallbacks && mechEngine ? approval_(*mechCallbacks, *mechEngine) : nullptr;
  if (!prompt) {
    logger().error("no approval prompt could be made; cancelling");
    setResult(kAuthorizationResultUserCanceled);
    return;
  }
  privilegePrompt = std::move(prompt);
  privilegePrompt->show();
}

void EXNameAndPasswordEx::buttonPressed(PluginViewButton button) {
  dbg("buttonPressed " + std::to_string(static_cast<int>(button)));
  refreshEngine();
  if (button == PluginViewButton::Cancel) setResult(kAuthorizationResultUserCanceled);
}

QWidget* EXNameAndPasswordEx::viewForType(PluginViewType type) {
  dbg("view(for) type=" + std::to_string(static_cast<int>(type)));
  mUseIPView = type != PluginViewType::Credentials;
  // No views are offered to the host: both stay empty.
  QWidget* view = nullptr;
  dbg(std::string("view(for) returning ") + (view != nullptr ? "view" : "nil"));
  return view;
}

void EXNameAndPasswordEx::didActivate() { dbg("didActivate"); }

void EXNameAndPasswordEx::setEnabled(bool enabled) {
  dbg(std::string("setEnabled ") + (enabled ? "true" : "false"));
  enableLegacyFields(enabled);
}

std::unique_ptr<MechanismView> ScreensViewFactory::makeView(const AuthorizationCallbacks* callbacks,
                                                            AuthorizationEngineRef engine) {
  // Without an approval panel only the sign-in at the login window has a screen; any other
  // evaluation then ends at once instead of waiting for a result no screen would set.
  const auto console = system_.consoleUser();
  if (!approval_ && (account_.name() != "_securityagent" || (console && console->uid != 0))) {
    logger().error("no approval prompt in this build");
    return nullptr;
  }
  return std::make_unique<EXNameAndPasswordEx>(callbacks, engine, account_, system_, reachability_,
                                               signIn_, approval_);
}

}  // namespace varovuruz
