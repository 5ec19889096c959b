/*
 * Runs one approval from show() to a single result for the authorization engine. show() builds the
 * window and starts a one-second tick, which refreshes the daemon's status and then polls the
 * approval that is pending. Status is asked on the request queue; statusArrived() applies the
 * findings to the QR code, the Touch ID segment and the online state. The panes report through the
 * host methods: an approved reply leads to finish(), an "enroll" reply sets grant_ and locks the
 * panel to the link pane. finished_ guards the end, so a later approval or cancel changes nothing.
 */
#include "plugin/screens/approval_panel.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <utility>

#include "platform/base/base64.h"
#include "platform/log/log.h"
#include "plugin/frame/branded_qr.h"
#include "plugin/frame/texts.h"
#include "plugin/screens/approval_widgets.h"
#include "plugin/screens/segmented_control.h"

namespace varovuruz {

using namespace approval;

// Filled on the request queue and read on the GUI thread afterwards. image and newId are set
// together, once a new code has been drawn; without them the panel keeps the code it has.
struct PrivilegePrompt::Status {
  bool online = false;
  bool fallback = false;
  std::string touch;
  std::optional<QImage> image;
  std::string newId;
};

std::optional<PrivilegePrompt::Method> PrivilegePrompt::methodFromRaw(int raw) {
  if (raw < 0 || raw > 3) return std::nullopt;
  return static_cast<Method>(raw);
}

// The panes take requests_ and this prompt as their host, and requests_ takes the queue, so queue_
// and requests_ must stay declared before the panes.
PrivilegePrompt::PrivilegePrompt(const AuthorizationCallbacks& callbacks,
                                 AuthorizationEngineRef engine, ApprovalEnvironment environment)
    : callbacks_(callbacks),
      engine_(engine),
      env_(environment),
      main_(env_.main),
      queue_(std::make_unique<RequestQueue>("com.ziruvod.identity.prompt", main_, env_.daemon)),
      requests_(*queue_, main_),
      qr_(requests_, *this),
      push_(requests_, *this),
      code_(requests_, *this),
      link_(requests_, *this),
      fallback_(requests_, *this),
      touchId_(requests_, *this) {
  std::optional<std::string> console = env_.accounts.consoleUserName();
  // The login window's own user counts as nobody at the console, which leaves the account to the
  // process user.
  if (console && *console == "loginwindow") console.reset();
  account_ = console ? *console : env_.accounts.processUserName();
}

PrivilegePrompt::~PrivilegePrompt() {
  close();
  // After close(): the cancels it sends still reach the daemon.
  queue_->close();
  // Shut before the panel is deleted and the panes go, since a reply handed back later would reach
  // into them.
  requests_.shut();
  delete panel.data();
}

int PrivilegePrompt::requestsInFlight() const { return queue_->inFlight(); }

QWidget* PrivilegePrompt::window() const { return panel.data(); }

QWidget* PrivilegePrompt::widget(const char* name) const {
  if (!panel) return nullptr;
  return panel->findChild<QWidget*>(QString::fromLatin1(name));
}

int PrivilegePrompt::windowLevel() const { return panel ? panel->level() : 0; }

// NUL characters go first and white space second, because trimmed() does not take NULs: a NUL, "
// /usr/bin/sudo " and another NUL give "/usr/bin/sudo". A value of spaces alone gives an empty
// string, not none.
std::optional<std::string> PrivilegePrompt::hint(const char* name) const {
  if (callbacks_.GetHintValue == nullptr) return std::nullopt;
  const AuthorizationValue* v = nullptr;
  if (callbacks_.GetHintValue(engine_, name, &v) != errAuthorizationSuccess) return std::nullopt;
  if (v == nullptr || v->length == 0 || v->data == nullptr) return std::nullopt;
  QString text =
      QString::fromUtf8(static_cast<const char*>(v->data), static_cast<qsizetype>(v->length));
  while (!text.isEmpty() && text.front() == QChar(0)) text.remove(0, 1);
  while (!text.isEmpty() && text.back() == QChar(0)) text.chop(1);
  return text.trimmed().toStdString();
}

// The order matters: texts are loaded before L() reads them, the logo before the first status
// request copies it, and the panel is built before that request's reply can touch its tabs.
void PrivilegePrompt::show() {
  if (shown_ || finished_) return;
  shown_ = true;
  env_.branding.loadTexts();
  tenantLogo = env_.branding.logo();
  const std::string right = hint("authorize-right").value_or("");
  const std::string path = hint("client-path").value_or("");
  const std::string title =
      !path.empty() ? appName(path)
                    : L("IdentityClient.Mac.Privilege.DefaultTitle", "Administrator approval");
  touchId_.setReason(L("IdentityClient.Mac.Privilege.TouchId.Reason",
                       "approve the request of {app}", {{"app", title}}));
  logger().info("approval requested by %{public}s for %{public}s", {path, right});
  const std::string detail = purpose(right);
  buildPanel(title, detail);
  setStatus(L("IdentityClient.Mac.Privilege.Status.Checking", "Checking connection…"));
  refreshOnline(true);
  timer = requests_.everySecond([this] { tick(); });
}

// Status goes first and goes on while an account is being linked; polling stops then. Of the
// pending approvals one is polled a second: Touch ID, else the push, else the QR code.
void PrivilegePrompt::tick() {
  if (finished_ || requests_.polling()) return;
  refreshOnline(false);
  if (!grant_.empty()) return;
  if (!touchId_.id().empty())
    touchId_.poll();
  else if (!push_.id().empty())
    push_.poll();
  else if (online_ && !qr_.id().empty())
    qr_.poll();
}

// finished_ is set before stop(), because stop() closes the window and the window's shouldClose
// would otherwise report a cancel. The result goes out last, after both context values are
// written.
void PrivilegePrompt::finish(const std::string& user, const std::string& password) {
  if (finished_) return;
  finished_ = true;
  stop();
  auto write = [&](const char* key, const std::string& text) {
    if (callbacks_.SetContextValue == nullptr) return;
    std::string bytes = text;
    // The closing NUL counts in the length, so "pw" reaches the engine as 3 bytes.
    bytes.push_back('\0');
    AuthorizationValue v{bytes.size(), bytes.data()};
    callbacks_.SetContextValue(engine_, key, kAuthorizationContextFlagExtractable, &v);
    std::fill(bytes.begin(), bytes.end(), '\0');
  };
  write("username", user);
  write("password", password);
  if (callbacks_.SetResult != nullptr) callbacks_.SetResult(engine_, kAuthorizationResultAllow);
}

void PrivilegePrompt::cancelClicked() {
  if (finished_) return;
  finished_ = true;
  stop();
  logger().info("approval cancelled");
  if (callbacks_.SetResult != nullptr)
    callbacks_.SetResult(engine_, kAuthorizationResultUserCanceled);
}

bool PrivilegePrompt::windowShouldClose() {
  cancelClicked();
  return false;
}

void PrivilegePrompt::close() {
  if (finished_) return;
  finished_ = true;
  stop();
}

// Callers set finished_ first. The timer and the panes' own requests end before the window closes.
void PrivilegePrompt::stop() {
  requests_.cancelTimer(timer);
  push_.stop();
  touchId_.stop();
  if (panel) {
    panel->stopKeyMonitor();
    panel->hide();
    panel->close();
  }
}

void PrivilegePrompt::setStatus(const std::string& text) {
  if (panel) panel->setStatus(q(text));
}

void PrivilegePrompt::floatPanel() {
  if (panel) panel->setLevel(kFloatingLevel);
}

void PrivilegePrompt::restorePanel() {
  // A reply that comes after the end must not bring the closed panel back to the front.
  if (!panel || finished_) return;
  panel->setLevel(kPanelLevel);
  panel->raise();
  panel->activateWindow();
}

// ---- Layout and switching ----

void PrivilegePrompt::buildPanel(const std::string& title, const std::string& detail) {
  auto* w = new ApprovalWindow(title, detail, account_, kPanelLevel);
  panel = w;
  // The window goes with the prompt: what it calls back cannot outlive it.
  w->shouldClose = [this] { return finished_ || windowShouldClose(); };
  w->tabs()->onAction = requests_.whileOpen([this] { tabChanged(); });
  QObject::connect(w->cancelButton(), &QPushButton::clicked,
                   requests_.whileOpen([this] { cancelClicked(); }));
  qr_.build(*w);
  push_.build(*w);
  code_.build(*w);
  link_.build(*w);
  fallback_.build(*w);
  touchId_.build(*w);
  // Needs all six panes built, as it shows or hides each of them.
  showMethod(Method::qr);
  for (int i = 0; i < w->tabs()->count(); ++i)
    w->tabs()->setSegmentToolTip(i, QString("Command+%1").arg(i + 1));
  w->startKeyMonitor([this](QWidget* target, int key, Qt::KeyboardModifiers modifiers) {
    return handleKey(target, key, modifiers);
  });
  w->present();
}

// A grant overrides the method: the link pane shows and the tabs are locked whatever m is, though
// m is still remembered. The code method has two panes, and the daemon's password fallback decides
// which one shows.
void PrivilegePrompt::showMethod(Method m) {
  const bool linking = !grant_.empty();
  SegmentedControl* tabs = panel->tabs();
  method_ = m;
  tabs->select(static_cast<int>(m));
  tabs->setEnabled(!linking);
  qr_.pane()->setVisible(!linking && m == Method::qr);
  push_.pane()->setVisible(!linking && m == Method::push);
  code_.pane()->setVisible(!linking && m == Method::code && !fallback_.allowed());
  fallback_.pane()->setVisible(!linking && m == Method::code && fallback_.allowed());
  if (linking) {
    touchId_.pane()->hide();
    link_.pane()->show();
    link_.focus();
  } else {
    touchId_.pane()->setVisible(m == Method::touchId);
    link_.pane()->hide();
    if (m == Method::code) fallback_.allowed() ? fallback_.focus() : code_.focus();
  }
}

// Leaving a push or a Touch ID request withdraws it at the daemon before the other pane shows.
// Choosing Touch ID here starts nothing; its button does.
void PrivilegePrompt::tabChanged() {
  switch (panel->tabs()->selected()) {
    case 0:
      push_.cancel();
      touchId_.cancel();
      showMethod(Method::qr);
      break;
    case 1:
      touchId_.cancel();
      showMethod(Method::push);
      // Coming back to the push tab while a push is pending, or during the cooldown, sends no
      // second one.
      if (push_.id().empty() && push_.cooldownRemaining() == 0) push_.send();
      break;
    case 2:
      push_.cancel();
      touchId_.cancel();
      showMethod(Method::code);
      break;
    case 3:
      push_.cancel();
      showMethod(Method::touchId);
      break;
    default:
      break;
  }
}

// True means the key was used. The modifiers must match exactly, so Command+Shift+2 passes on;
// Command+2 gives n = 2 and selects segment 1 if that segment and the tabs are enabled.
bool PrivilegePrompt::handleKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers) {
  if (!panel || target == nullptr || target->window() != panel.data()) return false;
  SegmentedControl* tabs = panel->tabs();
  // Command is the control modifier as Qt reports it (on the Mac Qt maps Command to it).
  if (modifiers == Qt::ControlModifier && key >= Qt::Key_0 && key <= Qt::Key_9) {
    const int n = key - Qt::Key_0;
    if (n >= 1 && n <= tabs->count() && tabs->isSegmentEnabled(n - 1) && tabs->isEnabled()) {
      tabs->select(n - 1);
      tabChanged();
      return true;
    }
    return false;
  }
  // The key equivalents: Escape for Cancel, Return for Approve while the code pane shows. Return
  // in a text field is the field's own action.
  if (modifiers == Qt::NoModifier && key == Qt::Key_Escape) {
    cancelClicked();
    return true;
  }
  const bool plain = modifiers == Qt::NoModifier || modifiers == Qt::KeypadModifier;
  if (plain && (key == Qt::Key_Return || key == Qt::Key_Enter) &&
      qobject_cast<QLineEdit*>(QApplication::focusWidget()) == nullptr &&
      code_.approvesOnReturn()) {
    code_.approve();
    return true;
  }
  return false;
}

// ---- Online state ----

void PrivilegePrompt::refreshOnline(bool force) {
  // One status request on its way at most, so that a slow daemon does not pile them up in front
  // of what the person asks for; a forced one asked for meanwhile follows once it is handled.
  if (statusInFlight_) {
    statusAgain_ = statusAgain_ || force;
    return;
  }
  const double t = requests_.now();
  if (!force && t - lastHealthCheck < kStatusInterval) return;
  lastHealthCheck = t;
  statusInFlight_ = true;
  // Copies taken on the GUI thread: the work on the queue runs on another thread and captures no
  // this, so it reads none of the prompt's fields.
  const std::string takenId = qr_.id();
  const double takenIssued = qr_.issued();
  const std::optional<QImage> logo = tenantLogo;
  auto status = std::make_shared<Status>();
  auto arrived = requests_.whileOpen([this, status, t] { statusArrived(*status, t); });
  const RequestQueue::Handle requests = queue_->handle();
  queue_->async([requests, takenId, takenIssued, t, logo, status, arrived] {
    const Reply reply = requests.call("status", {{"mode", "privilege"}}, kTimeout);
    status->online = value(reply, "online") == "true";
    status->fallback = value(reply, "passwordFallback") == "true";
    status->touch = value(reply, "touchId");
    // A new code is fetched when there is none or the old one is over 120 s old. At exactly 120 s
    // it is kept, so with a refresh every 5 s the renewal comes at 125 s.
    if (status->online && (takenId.empty() || t - takenIssued > kQrRenewal)) {
      const Reply qr = requests.call("qrStart", {{"mode", "privilege"}}, kTimeout);
      // Nothing is drawn for a panel that has gone.
      if (!requests.closed() && value(qr, "ok") == "true" && qr.count("id") &&
          qr.count("payload")) {
        if (auto png = BrandedQR::pngBase64(qr.at("payload"), logo)) {
          if (auto bytes = platform::base64::decode(*png)) {
            QImage decoded;
            if (decoded.loadFromData(reinterpret_cast<const uchar*>(bytes->data()),
                                     static_cast<int>(bytes->size()), "PNG")) {
              status->image = decoded;
              status->newId = qr.at("id");
            }
          }
        }
      }
    }
    // Reached on failures too. If the reply were not handed back, statusInFlight_ would stay true
    // and no further status would be asked.
    requests.toMain(arrived);
  });
}

// A new code is shown first, because being online depends on there being one. Touch ID comes
// before applyOnline(), so when it starts by itself the method is no longer the code and the
// switch to the QR code does not happen.
void PrivilegePrompt::statusArrived(const Status& status, double t) {
  statusInFlight_ = false;
  if (status.image) qr_.show(*status.image, status.newId, t);
  bool panelOnline = false;
  if (status.online) {
    applyTouchId(status.touch);
    panelOnline = !qr_.id().empty();
  } else {
    qr_.forget();
    applyTouchId(status.touch);
  }
  applyOnline(panelOnline, status.fallback);
  // The flag is cleared before the new request, so one forced refresh asked for meanwhile leads to
  // one more status, not a chain of them.
  if (std::exchange(statusAgain_, false)) refreshOnline(true);
}

void PrivilegePrompt::recheckOnline() {
  lastHealthCheck = 0;
  refreshOnline(true);
}

// With the last check set to zero, the next tick asks for status without waiting out the interval.
void PrivilegePrompt::goOffline() {
  lastHealthCheck = 0;
  applyOnline(false, false);
}

void PrivilegePrompt::applyOnline(bool o, bool f) {
  const bool changed = o != online_;
  online_ = o;
  SegmentedControl* tabs = panel->tabs();
  fallback_.setOnline(o);
  if (f != fallback_.allowed()) {
    fallback_.setAllowed(f);
    tabs->setLabel(2, q(f ? L("IdentityClient.Mac.Privilege.Tab.Password", "macOS password")
                          : L("IdentityClient.Mac.Privilege.Tab.Offline", "Offline code")));
    // Shown again so that the offline code pane and the password pane change places at once.
    if (method_ == Method::code) showMethod(Method::code);
  }
  tabs->setSegmentEnabled(0, o);
  tabs->setSegmentEnabled(1, o);
  // A Touch ID segment without a Touch ID state would offer a button that does nothing.
  if (tabs->count() > 3) tabs->setSegmentEnabled(3, o && !touchId_.state().empty());
  const std::string unreachable =
      L("IdentityClient.Mac.Privilege.Status.Unreachable", "Rorezov cannot be reached.");
  // Offline leaves the code method alone; the others are given up and withdrawn, as they need the
  // daemon's connection.
  if (!o) {
    if (method_ != Method::code) {
      push_.cancel();
      touchId_.cancel();
      showMethod(Method::code);
    }
    setStatus(unreachable);
    return;
  }
  // Clears just the two messages about the connection. Another one, such as a refused password,
  // stays to be read.
  const QString shown = panel->status();
  if (shown == q(unreachable) ||
      shown == q(L("IdentityClient.Mac.Privilege.Status.Checking", "Checking connection…")))
    setStatus("");
  // Moves to the QR code only at the change from offline to online; while the panel stays online,
  // a code tab chosen by the person is left alone.
  if (changed && method_ == Method::code && !qr_.id().empty()) showMethod(Method::qr);
}

bool PrivilegePrompt::finishIfApproved(const Reply& reply) {
  if (value(reply, "state") != "approved") return false;
  finish(value(reply, "user"), value(reply, "password"));
  return true;
}

// grant_ must be set before showMethod(), which reads it to bring up the link pane. The push is
// forgotten since its answer has been used.
bool PrivilegePrompt::handlePollState(const Reply& reply) {
  const std::string state = value(reply, "state");
  if (state == "pending" || finishIfApproved(reply)) return true;
  if (state == "enroll") {
    grant_ = value(reply, "grant");
    push_.forget();
    setStatus("");
    showMethod(method_);
    return true;
  }
  return false;
}

// ---- Touch ID ----

void PrivilegePrompt::applyTouchId(const std::string& s) {
  // Compared before setState() overwrites the old state, so the pane's idle text is redrawn on a
  // real change and not at each status.
  const bool same = s == touchId_.state();
  touchId_.setState(s);
  SegmentedControl* tabs = panel->tabs();
  // The segment is added with the first non-empty state and stays from then on; when the state
  // goes empty it is disabled.
  if (!s.empty() && tabs->count() == 3) {
    tabs->addSegment("Touch ID");
    tabs->setSegmentToolTip(3, "Command+4");
  }
  if (tabs->count() > 3) tabs->setSegmentEnabled(3, !s.empty());
  if (s.empty()) {
    if (method_ == Method::touchId) {
      touchId_.cancel();
      showMethod(Method::qr);
    }
    return;
  }
  if (!same && touchId_.id().empty()) touchId_.showIdle(std::nullopt);
  // The first try is asked for last, so that a "ready" that comes while an account is being linked
  // does not use it up.
  if (s == "ready" && grant_.empty() && !finished_ && touchId_.takeFirstTry()) {
    push_.cancel();
    showMethod(Method::touchId);
    touchId_.start();
  }
}

}  // namespace varovuruz
