/*
 * Two built-in plug-ins that put up a name and password window and report what was typed to the
 * authorization engine. Creating one yields a PromptPlugin and a function table, through which the
 * engine's calls reach mechanism(), invoke() and deactivate(). invoke() shows the window and
 * returns at once; the outcome comes later, when the window's finish() runs the callback that
 * fills the context and then calls SetResult. An answer armed beforehand sits in one process-wide
 * slot, and the next invoke() of either plug-in takes it and plays it through the same window.
 */
#include "platform/agent_host/stock_prompts.h"

#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cstring>
#include <string>

#include "platform/authorization/engine_protocol.h"
#include "platform/authorization/plugin_interface.h"

namespace platform::agent_host {
namespace {

namespace protocol = authorization::protocol;

std::optional<PromptAnswer>& pendingAnswer() {
  static std::optional<PromptAnswer> answer;
  return answer;
}

struct PromptMechanism;

struct PromptPlugin {
  const AuthorizationCallbacks* callbacks = nullptr;
  NamePasswordWindow::Kind kind;
  const char* mechanismId;

  PromptMechanism* mechanism(AuthorizationMechanismId id, AuthorizationEngineRef engine);
};

struct PromptMechanism {
  PromptPlugin* plugin = nullptr;
  AuthorizationEngineRef engine = nullptr;
  QPointer<NamePasswordWindow> window;

  // The QPointer turns null if the window has already gone, so this delete is then a no-op.
  // Deleting the window here also keeps its callback, which captures the mechanism, from outliving
  // it.
  ~PromptMechanism() { delete window.data(); }
  OSStatus invoke();
  OSStatus deactivate();
};

// Returns the hint up to its first NUL, or an empty string if the engine has none. A value of
// "/usr/bin/sudo" plus a NUL is 14 bytes and comes back as 13; with no NUL, find gives npos and
// the whole text is kept.
std::string hint(const PromptMechanism& m, std::string_view key) {
  std::string text =
      authorization::hintBytes(m.plugin->callbacks, m.engine, std::string(key).c_str())
          .value_or(std::string());
  return text.substr(0, text.find('\0'));
}

void setCredential(const PromptMechanism& m, std::string_view key, const QString& text) {
  QByteArray bytes = text.toUtf8();
  authorization::setContextText(m.plugin->callbacks, m.engine, std::string(key).c_str(),
                                std::string_view(bytes.constData(), bytes.size()));
  // Overwrites the local UTF-8 copy. This has to come after setContextText, which is handed a view
  // into these same bytes.
  bytes.fill('\0');
}

PromptMechanism* PromptPlugin::mechanism(AuthorizationMechanismId id,
                                         AuthorizationEngineRef engine) {
  // The match is exact and case-sensitive; null or another id gives no mechanism, which the caller
  // sees as a failed creation.
  if (id == nullptr || std::strcmp(id, mechanismId) != 0) return nullptr;
  auto* m = new PromptMechanism;
  m->plugin = this;
  m->engine = engine;
  return m;
}

OSStatus PromptMechanism::invoke() {
  std::string client = hint(*this, protocol::kHintClientPath);
  // Only the last path component is shown: "/usr/bin/sudo" becomes "sudo".
  QString name = client.empty() ? QString() : QFileInfo(QString::fromStdString(client)).fileName();
  const AuthorizationCallbacks* callbacks = plugin->callbacks;
  AuthorizationEngineRef engineRef = engine;
  // A repeated invoke replaces the earlier window instead of leaving two on screen.
  delete window.data();
  window = new NamePasswordWindow(
      plugin->kind, name,
      [this, callbacks, engineRef](bool ok, const QString& user, const QString& password) {
        // The context is filled before SetResult, so the credentials are in place when the engine
        // hears Allow. A cancel writes neither key.
        if (ok) {
          setCredential(*this, protocol::kUsername, user);
          setCredential(*this, protocol::kPassword, password);
        }
        callbacks->SetResult(engineRef,
                             ok ? kAuthorizationResultAllow : kAuthorizationResultUserCanceled);
      });
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  window->show();
  if (std::optional<PromptAnswer> answer = std::move(pendingAnswer())) {
    // Moving out of an optional leaves it engaged, so without this reset the following prompt
    // would answer itself too.
    pendingAnswer().reset();
    // Drives the real window, the way a person would: fields first, then the button.
    QPointer<NamePasswordWindow> shown = window;
    // The zero timer fires from the event loop, after invoke() has returned. With the window as
    // its context object, the call is dropped if the window is destroyed first.
    QTimer::singleShot(0, shown, [shown, answer = std::move(*answer)] {
      if (!shown) return;
      shown->userField()->setText(QString::fromStdString(answer.user));
      shown->passwordField()->setText(QString::fromStdString(answer.password));
      // The login has no cancel button, so there an answer with ok false still presses the login
      // button.
      if (answer.ok || shown->cancelButton() == nullptr) {
        shown->okButton()->click();
      } else {
        shown->cancelButton()->click();
      }
    });
  }
  return errAuthorizationSuccess;
}

// Hides the window at once but defers its deletion, because one of its own click handlers may
// still be on the stack if SetResult leads straight here. DidDeactivate comes last, when the
// window is already off the screen.
OSStatus PromptMechanism::deactivate() {
  if (window) {
    window->hide();
    window->deleteLater();
  }
  window = nullptr;
  return plugin->callbacks->DidDeactivate(engine);
}

// The plug-in keeps both pointers without copying what they point to, so callbacks and mechanismId
// must outlive it; the ids passed below are string literals.
OSStatus createPlugin(NamePasswordWindow::Kind kind, const char* mechanismId,
                      const AuthorizationCallbacks* callbacks, AuthorizationPluginRef* plugin,
                      const AuthorizationPluginInterface** table) {
  *plugin = new PromptPlugin{callbacks, kind, mechanismId};
  *table = authorization::PluginInterface<PromptPlugin, PromptMechanism>::table();
  return errAuthorizationSuccess;
}

OSStatus createCredentials(const AuthorizationCallbacks* callbacks, AuthorizationPluginRef* plugin,
                           const AuthorizationPluginInterface** table) {
  return createPlugin(NamePasswordWindow::Kind::Credentials, "authenticate", callbacks, plugin,
                      table);
}

OSStatus createLogin(const AuthorizationCallbacks* callbacks, AuthorizationPluginRef* plugin,
                     const AuthorizationPluginInterface** table) {
  return createPlugin(NamePasswordWindow::Kind::Login, "login", callbacks, plugin, table);
}

}  // namespace

std::vector<BuiltinPlugin> stockPlugins() {
  return {{"builtin", createCredentials}, {"loginwindow", createLogin}};
}

// Replaces an answer that has not been used yet; passing none disarms it.
void armAnswer(std::optional<PromptAnswer> answer) { pendingAnswer() = std::move(answer); }

NamePasswordWindow::NamePasswordWindow(Kind kind, const QString& client, Finish finish)
    : kind_(kind), finish_(std::move(finish)) {
  bool login = kind == Kind::Login;
  setWindowTitle(login ? QStringLiteral("Login") : QStringLiteral("Authorization"));
  auto* layout = new QVBoxLayout(this);
  if (!login) {
    QString who = client.isEmpty() ? QStringLiteral("A program") : client;
    auto* heading = new QLabel(who + QStringLiteral(" wants to make changes."), this);
    heading->setObjectName(QStringLiteral("heading"));
    // Without this, QLabel guesses the format, and a program file name containing markup would be
    // rendered instead of shown literally.
    heading->setTextFormat(Qt::PlainText);
    layout->addWidget(heading);
    layout->addWidget(new QLabel(QStringLiteral("Enter a name and password to allow this."), this));
  }
  auto* form = new QFormLayout;
  user_ = new QLineEdit(this);
  user_->setObjectName(QStringLiteral("userName"));
  password_ = new QLineEdit(this);
  password_->setObjectName(QStringLiteral("password"));
  password_->setEchoMode(QLineEdit::Password);
  form->addRow(QStringLiteral("User Name:"), user_);
  form->addRow(QStringLiteral("Password:"), password_);
  layout->addLayout(form);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  if (!login) {
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setObjectName(QStringLiteral("cancel"));
    // Buttons in a dialog are auto-default, so Cancel would become the default on gaining focus;
    // this keeps Return bound to OK.
    cancel_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    QObject::connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  }
  ok_ = new QPushButton(login ? QStringLiteral("Log In") : QStringLiteral("OK"), this);
  ok_->setObjectName(QStringLiteral("ok"));
  ok_->setDefault(true);
  buttons->addWidget(ok_);
  QObject::connect(ok_, &QPushButton::clicked, this, [this] { accept(); });
  layout->addLayout(buttons);
}

void NamePasswordWindow::accept() { finish(true); }

// QDialog routes Escape and close() here. Doing nothing at the login leaves the window visible,
// and QDialog then ignores the close event.
void NamePasswordWindow::reject() {
  if (kind_ == Kind::Credentials) finish(false);
}

// Reports at most once, however many ways out are tried. The text is copied before the password
// field is cleared, and the window is hidden before the callback runs.
void NamePasswordWindow::finish(bool ok) {
  if (finished_) return;
  finished_ = true;
  QString user = user_->text();
  QString password = password_->text();
  password_->clear();
  hide();
  if (finish_) finish_(ok, user, password);
}

}  // namespace platform::agent_host
