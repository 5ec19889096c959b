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

namespace platform::agent_host {
namespace {

namespace protocol = authorization::protocol;

std::optional<PromptAnswer>& pendingAnswer() {
  static std::optional<PromptAnswer> answer;
  return answer;
}

struct PromptPlugin {
  const AuthorizationCallbacks* callbacks = nullptr;
  NamePasswordWindow::Kind kind;
  const char* mechanismId;
};

struct PromptMechanism {
  PromptPlugin* plugin = nullptr;
  AuthorizationEngineRef engine = nullptr;
  QPointer<NamePasswordWindow> window;
};

std::string hint(const PromptMechanism& m, std::string_view key) {
  const AuthorizationValue* value = nullptr;
  if (m.plugin->callbacks->GetHintValue(m.engine, std::string(key).c_str(), &value) != 0 ||
      value == nullptr || value->data == nullptr) {
    return {};
  }
  std::string text(static_cast<const char*>(value->data), value->length);
  return text.substr(0, text.find('\0'));
}

void setCredential(const PromptMechanism& m, std::string_view key, const QString& text) {
  // UTF-8 with one terminating NUL inside the length, as every sign-in screen writes it.
  QByteArray bytes = text.toUtf8();
  bytes.append('\0');
  AuthorizationValue value{static_cast<size_t>(bytes.size()), bytes.data()};
  m.plugin->callbacks->SetContextValue(m.engine, std::string(key).c_str(),
                                       kAuthorizationContextFlagExtractable, &value);
  bytes.fill('\0');
}

OSStatus pluginDestroy(AuthorizationPluginRef plugin) {
  delete static_cast<PromptPlugin*>(plugin);
  return errAuthorizationSuccess;
}

OSStatus mechanismCreate(AuthorizationPluginRef plugin, AuthorizationEngineRef engine,
                         AuthorizationMechanismId id, AuthorizationMechanismRef* mechanism) {
  auto* p = static_cast<PromptPlugin*>(plugin);
  if (mechanism == nullptr) return errAuthorizationInternal;
  *mechanism = nullptr;
  if (id == nullptr || std::strcmp(id, p->mechanismId) != 0) return errAuthorizationInternal;
  auto* m = new PromptMechanism;
  m->plugin = p;
  m->engine = engine;
  *mechanism = m;
  return errAuthorizationSuccess;
}

OSStatus mechanismInvoke(AuthorizationMechanismRef mechanism) {
  auto* m = static_cast<PromptMechanism*>(mechanism);
  std::string client = hint(*m, protocol::kHintClientPath);
  QString name = client.empty() ? QString() : QFileInfo(QString::fromStdString(client)).fileName();
  const AuthorizationCallbacks* callbacks = m->plugin->callbacks;
  AuthorizationEngineRef engine = m->engine;
  delete m->window.data();
  m->window = new NamePasswordWindow(
      m->plugin->kind, name,
      [m, callbacks, engine](bool ok, const QString& user, const QString& password) {
        if (ok) {
          setCredential(*m, protocol::kUsername, user);
          setCredential(*m, protocol::kPassword, password);
        }
        callbacks->SetResult(engine,
                             ok ? kAuthorizationResultAllow : kAuthorizationResultUserCanceled);
      });
  m->window->setAttribute(Qt::WA_DeleteOnClose, false);
  m->window->show();
  if (std::optional<PromptAnswer> answer = std::move(pendingAnswer())) {
    pendingAnswer().reset();
    // Drives the real window, the way a person would: fields first, then the button.
    QPointer<NamePasswordWindow> window = m->window;
    QTimer::singleShot(0, window, [window, answer = std::move(*answer)] {
      if (!window) return;
      window->userField()->setText(QString::fromStdString(answer.user));
      window->passwordField()->setText(QString::fromStdString(answer.password));
      if (answer.ok || window->cancelButton() == nullptr) {
        window->okButton()->click();
      } else {
        window->cancelButton()->click();
      }
    });
  }
  return errAuthorizationSuccess;
}

OSStatus mechanismDeactivate(AuthorizationMechanismRef mechanism) {
  auto* m = static_cast<PromptMechanism*>(mechanism);
  if (m->window) {
    m->window->hide();
    m->window->deleteLater();
  }
  m->window = nullptr;
  return m->plugin->callbacks->DidDeactivate(m->engine);
}

OSStatus mechanismDestroy(AuthorizationMechanismRef mechanism) {
  auto* m = static_cast<PromptMechanism*>(mechanism);
  delete m->window.data();
  delete m;
  return errAuthorizationSuccess;
}

const AuthorizationPluginInterface kTable = {
    kAuthorizationPluginInterfaceVersion,
    pluginDestroy,
    mechanismCreate,
    mechanismInvoke,
    mechanismDeactivate,
    mechanismDestroy,
};

OSStatus createPlugin(NamePasswordWindow::Kind kind, const char* mechanismId,
                      const AuthorizationCallbacks* callbacks, AuthorizationPluginRef* plugin,
                      const AuthorizationPluginInterface** table) {
  auto* p = new PromptPlugin{callbacks, kind, mechanismId};
  *plugin = p;
  *table = &kTable;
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

void NamePasswordWindow::reject() {
  if (kind_ == Kind::Credentials) finish(false);
}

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
