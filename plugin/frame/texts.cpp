/*
 * Picks the text a window shows for a key: the daemon's if it sent one, else the built-in Turkish
 * one when the first preferred language is Turkish, else the caller's default. load() swaps in the
 * daemon's table under a lock that text() also takes, so a reader sees the old table or the new
 * one, not a mix. localize() and message() start from English wording instead: a fixed table gives
 * its key, and text() does the rest. The L() functions do the same lookup on the shared instance.
 */
#include "plugin/frame/texts.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QWidget>
#include <cctype>

#include "platform/ui/shown_text.h"
#include "plugin/frame/daemon_client.h"
#include "protocol/keys.h"
#include "protocol/messages.h"
#include "protocol/texts.h"

namespace varovuruz {
namespace {

// load() makes its call on the caller's thread, so this limits how long the caller is held up.
constexpr double kLoadTimeout = 5.0;

// Adds the prefix load() demands of the daemon's entries, so both kinds of key match in text().
std::string keyOf(std::string_view name) {
  return std::string(protocol::kTextKeyPrefix) + std::string(name);
}

// Applies the table's text to one widget's English text, when it has one.
void localizeOne(const Texts& texts, QWidget* view) {
  const auto& keys = Texts::xibKeys();
  // The match is on the exact English text. Once a widget shows a translation it normally matches
  // no more, so texts loaded later do not reach it through localize().
  auto translate = [&](const QString& english) -> std::optional<QString> {
    auto it = keys.find(english.toStdString());
    if (it == keys.end()) return std::nullopt;
    return QString::fromStdString(texts.text(it->second, english.toStdString()));
  };
  if (auto* field = qobject_cast<QLineEdit*>(view)) {
    // A read-only field shows its text as a label does. In an editable one the text is the user's
    // input, so only the placeholder is replaced.
    if (field->isReadOnly()) {
      if (auto text = translate(field->text())) field->setText(*text);
    } else if (auto text = translate(field->placeholderText())) {
      field->setPlaceholderText(*text);
    }
  } else if (auto* label = qobject_cast<QLabel*>(view)) {
    if (auto text = translate(label->text())) {
      label->setText(*text);
      // A translation can be longer than the English the label was laid out for.
      label->setWordWrap(true);
    }
  } else if (auto* button = qobject_cast<QAbstractButton*>(view)) {
    if (auto text = translate(button->text())) button->setText(platform::ui::buttonTitle(*text));
  }
}

}  // namespace

Texts& Texts::shared() {
  // Declared before `instance`, so it is built first and destroyed last.
  static QtPreferredLanguages languages;
  static Texts instance(languages);
  return instance;
}

Texts::Texts(const PreferredLanguages& languages) : languages_(languages) {}

// Only the first preference counts: "TR-tr" gives "tr", while "de", an empty list, or "en"
// followed by "tr" give "en".
std::string Texts::language() const {
  auto list = languages_.languages();
  if (list.empty()) return "en";
  std::string first = list.front();
  // std::tolower is undefined for negative values, which a plain char can hold; hence the cast to
  // unsigned char.
  for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return first.rfind("tr", 0) == 0 ? "tr" : "en";
}

bool Texts::acceptable(std::string_view text) { return protocol::acceptableText(text); }

void Texts::load(DaemonChannel& daemon) {
  // Called before the lock is taken, so text() on another thread is not blocked while the daemon
  // answers. The empty stop token means that this call cannot be stopped early.
  auto reply = daemon.call(protocol::Commands::texts, {{"lang", language()}}, kLoadTimeout, {});
  Table kept;
  for (auto& [key, value] : reply) {
    // Other entries of the reply and texts that fail the check are left out, so their keys fall
    // back to the built-in text.
    if (key.rfind(protocol::kTextKeyPrefix, 0) == 0 && acceptable(value)) kept[key] = value;
  }
  std::lock_guard guard(lock_);
  // Replaces the whole table: a reply without usable texts also clears those loaded earlier.
  remote_ = std::move(kept);
}

std::string Texts::text(std::string_view key, std::string_view defaultText) const {
  {
    std::lock_guard guard(lock_);
    // Returns a copy made under the lock, since a later load() destroys the entry.
    if (auto it = remote_.find(key); it != remote_.end()) return it->second;
  }
  if (language() == "tr") {
    // Needs no lock: the table is constant once built.
    if (auto it = turkish().find(key); it != turkish().end()) return it->second;
  }
  return std::string(defaultText);
}

// No message stays none, and a sentence without a row in messageKeys() comes back unchanged, so an
// unknown one is still shown.
std::optional<std::string> Texts::message(const std::optional<std::string>& english) const {
  if (!english) return std::nullopt;
  auto it = messageKeys().find(*english);
  if (it == messageKeys().end()) return english;
  return text(it->second, *english);
}

void Texts::localize(QWidget* view) const {
  if (view == nullptr) return;
  localizeOne(*this, view);
  // Qt keeps the pages inside an inner widget of the tab widget, so they are reached by index. The
  // return then skips the tab widget's own children; tab titles are not translated.
  if (auto* tabs = qobject_cast<QTabWidget*>(view)) {
    for (int i = 0; i < tabs->count(); ++i) localize(tabs->widget(i));
    return;
  }
  for (QObject* child : view->children()) {
    // children() also lists layouts and other objects that are not widgets; the cast passes over
    // them.
    if (auto* widget = qobject_cast<QWidget*>(child)) localize(widget);
  }
}

const Texts::Table& Texts::turkish() {
  // The included file supplies the rows of this initializer. Its keys need the full prefixed form,
  // because text() looks up the same key here and in the daemon's table.
  static const Table table = {
#include "plugin/frame/texts_tr.inc"
  };
  return table;
}

// Each left side must equal the widget's text to the letter, full stop included. If a window's
// wording changes without its row, the widget silently stays in English. Two wordings may share a
// key, as both push buttons do.
const Texts::Table& Texts::xibKeys() {
  static const Table table = {
      {"Username", keyOf("Label.Username")},
      {"Password", keyOf("Label.Password")},
      {"Offline PIN", keyOf("Offline.Placeholder.Code")},
      {"Cancel", keyOf("Button.Cancel")},
      {"Proceed", keyOf("Button.Proceed")},
      {"Click here to retry login", keyOf("Push.Link.RetryLogin")},
      {"Go back to the default Sign-in window", keyOf("Link.GoBackToDefault")},
      {"Go back to the Passwordless Login", keyOf("Link.GoBackToPasswordless")},
      {"Login with password", keyOf("Link.LoginWithPassword")},
      {"Passwordless login", keyOf("Link.PasswordlessLogin")},
      {"Permission required to continue with passwordless authentication. Enter your "
       "credentials.",
       keyOf("UserLogin.Help.PermissionRequired")},
      {"Please approve the push notification on your phone to log in.",
       keyOf("Push.Info.PushSent")},
      {"Powered by Ziruvod", keyOf("Footer.PoweredBy")},
      {"Scan QR-code with Ziruvod Identity app for Passwordless login.", keyOf("Qr.Help.Online")},
      {"Send a push notification to user instead", keyOf("Push.Button.SendPush")},
      {"Send a Push Notification", keyOf("Push.Button.SendPush")},
      {"You never signed in to this machine as Passwordless. Please sign in with QR code to "
       "enable this option.",
       keyOf("Offline.Error.NeverSignedIn")},
      {"This Mac is offline. Enter the offline code for this Mac from the Ziruvod Identity app.",
       keyOf("Offline.Help.OfflineNetwork")},
  };
  return table;
}

// The daemon's sentences come from the one definition the daemon sends them from.
const Texts::Table& Texts::messageKeys() {
  namespace m = protocol::messages;
  // Two sentences lead to Push.Error.Declined. Translated, they read the same; untranslated, each
  // keeps its own wording, as message() passes the sentence itself as the default.
  static const Table table = {
      {m::kTouchIdNotAvailableForAccount, keyOf("TouchId.NotAvailableForAccount")},
      {m::kTouchIdNotOn, keyOf("TouchId.NotOn")},
      {m::kTouchIdFailed, keyOf("TouchId.Failed")},
      {m::kTouchIdNotAvailableNow, keyOf("TouchId.NotAvailableNow")},
      {m::kTouchIdFingerprintsChanged, keyOf("TouchId.FingerprintsChanged")},
      {m::kTouchIdLocked, keyOf("TouchId.Locked")},
      {m::kTouchIdNotVerified, keyOf("TouchId.NotVerified")},
      {m::kMacLocked, keyOf("Message.MacLocked")},
      {m::kAccountNotActive, keyOf("Message.AccountNotActive")},
      {m::kTouchIdSessionExpired, keyOf("TouchId.SessionExpired")},
      {m::kTouchIdRefused, keyOf("TouchId.Refused")},
      {m::kTouchIdOffline, keyOf("TouchId.Offline")},
      {m::kInvalidOfflineCode, keyOf("Offline.Error.InvalidCode")},
      {m::kOfflineNotSetUp, keyOf("Message.OfflineNotSetUp")},
      {m::kOfflineLocked, keyOf("Message.OfflineLocked")},
      {m::kPasswordOutdated, keyOf("Message.PasswordOutdated")},
      {m::kApprovalExpired, keyOf("Message.ApprovalExpired")},
      {m::kTooManyAttempts, keyOf("Message.TooManyAttempts")},
      {m::kNoSuchAccount, keyOf("Message.NoSuchAccount")},
      {m::kLinkedToOther, keyOf("Message.LinkedToOther")},
      {m::kIncorrectPassword, keyOf("Message.IncorrectPassword")},
      {m::kPasswordWait, keyOf("Message.PasswordWait")},
      {m::kNotConfigured, keyOf("Error.NotConfigured")},
      {m::kSignInOnceForPush, keyOf("Message.SignInOnceForPush")},
      {m::kNoAuthenticator, keyOf("Message.NoAuthenticator")},
      {m::kUseOfflineCode, keyOf("Message.UseOfflineCode")},
      {m::kServerUnreachable, keyOf("Message.ServerUnreachable")},
      {m::kQrUsed, keyOf("Message.QrUsed")},
      {m::kNotVerified, keyOf("Message.NotVerified")},
      {m::kDifferentAccount, keyOf("Message.DifferentAccount")},
      // Not a sentence of the daemon; kept for the service texts that use it.
      {"Your MFA is declined.", keyOf("Push.Error.Declined")},
      {m::kSigninRejected, keyOf("Message.SigninRejected")},
      {m::kNotAssigned, keyOf("Message.NotAssigned")},
      {m::kAccessExpired, keyOf("Message.AccessExpired")},
      {m::kPushTooSoon, keyOf("Message.PushTooSoon")},
      {m::kAccountNotLinked, keyOf("Message.AccountNotLinked")},
      {m::kCreateFailed, keyOf("Message.CreateFailed")},
      {m::kUpdateFailed, keyOf("Message.UpdateFailed")},
      {m::kPushNoAnswer, keyOf("Push.Error.NoAnswer")},
      {m::kPushDeclined, keyOf("Push.Error.Declined")},
  };
  return table;
}

// One pass from left to right; inserted values are not searched for placeholders again. With n =
// 5, "{a {n}}" first tries the name "a {n", keeps that brace, then finds {n} and gives "{a 5}".
std::string fillPlaceholders(std::string_view text,
                             const std::map<std::string, std::string>& placeholders) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    auto it = placeholders.find(std::string(text.substr(open + 1, close - open - 1)));
    if (it == placeholders.end()) {
      // Not a placeholder with a value: keep the brace and look again just after it.
      out.append(text.substr(pos, open + 1 - pos));
      pos = open + 1;
      continue;
    }
    out.append(text.substr(pos, open - pos));
    out.append(it->second);
    pos = close + 1;
  }
  // Copies what follows the last placeholder, including a '{' that has no '}'. When the loop used
  // up the text, this adds nothing.
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

std::string L(std::string_view key, std::string_view defaultText) {
  return Texts::shared().text(key, defaultText);
}

std::string L(std::string_view key, std::string_view defaultText,
              const std::map<std::string, std::string>& placeholders) {
  // Filled after the lookup, so a translation may put the placeholders in another order.
  return fillPlaceholders(L(key, defaultText), placeholders);
}

}  // namespace varovuruz
