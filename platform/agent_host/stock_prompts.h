#pragma once

// The agent host's own prompts, offered as built-in plug-ins: "builtin" with the mechanism
// "authenticate" (the credentials prompt of rules that ask for a user, for example an
// administrator) and "loginwindow" with "login" (the stock name-and-password login). Both write
// "username" and "password" into the context as UTF-8 with one terminating NUL, marked
// extractable, and then allow; the credentials prompt can also be cancelled. Neither checks what
// was typed: the rule's password check does that.

#include <QDialog>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "platform/agent_host/agent_host.h"

class QLineEdit;
class QPushButton;

namespace platform::agent_host {

std::vector<BuiltinPlugin> stockPlugins();

// The answer the next prompt gives by itself, as soon as it is shown; none leaves it to a person.
void armAnswer(std::optional<PromptAnswer> answer);

// The window both prompts use.
class NamePasswordWindow : public QDialog {
 public:
  enum class Kind { Credentials, Login };
  using Finish = std::function<void(bool ok, const QString& user, const QString& password)>;

  // `client` names the program that asks (credentials prompt only).
  NamePasswordWindow(Kind kind, const QString& client, Finish finish);

  QLineEdit* userField() const { return user_; }
  QLineEdit* passwordField() const { return password_; }
  QPushButton* okButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }  // null in the login

  void accept() override;
  // Escape and closing the window: a cancel for the credentials prompt, nothing at the login.
  void reject() override;

 private:
  void finish(bool ok);

  Kind kind_;
  Finish finish_;
  QLineEdit* user_ = nullptr;
  QLineEdit* password_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
  bool finished_ = false;
};

}  // namespace platform::agent_host
