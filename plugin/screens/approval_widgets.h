#pragma once

// What the approval panel's panes share: the log, the colours, the plain-text controls and small
// helpers for the daemon's replies.

#include <QColor>
#include <QFont>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/log.h"
#include "plugin/frame/daemon_client.h"
#include "plugin/frame/request_queue.h"

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace varovuruz::approval {

using Reply = DaemonClient::Reply;

const platform::log::Logger& logger();

inline const QColor kNavy(16, 39, 94);
inline const QColor kPaleNavy(169, 182, 214);
inline const QColor kSoftNavy(211, 219, 238);
inline const QColor kSecondary(0, 0, 0, 128);
inline const QColor kSystemBlue(0, 122, 255);
inline const QColor kSystemPink(255, 45, 85);

// The wrap width of the title and detail beside the push pane's phone and the Touch ID pane's
// fingerprint: the title wraps there too, so a long one never widens the column.
inline constexpr int kTextBesideSymbol = 170;
// The lines a detail beside a symbol may take: past them a message ends in "…".
inline constexpr int kDetailLines = 5;

QString q(const std::string& text);
QString css(const QColor& c);

// The reply's text under `key`; empty, or none, when missing.
std::string value(const Reply& reply, const char* key);
std::optional<std::string> optionalValue(const Reply& reply, const char* key);
// The daemon's message in the reply, else the panel's own text.
std::string translated(const Reply& reply, std::string_view key, std::string_view english);
// What ends the thing a start request's reply started: the cancel with its id.
RequestQueue::Undo cancelling(const char* cmd);

// Every label of the panel is plain text: titles, purposes and messages come from outside. A
// label with a wrap width wraps there, breaks a run too long for it at any character and asks for
// the height its text needs; with `maxLines` it ends in "…" past them, the whole text in its tool
// tip.
QLabel* label(const char* name, const std::string& text, int pixelSize, QFont::Weight weight,
              const QColor& color, int wrapWidth = 0, int maxLines = 0);
// Buttons show their titles as written: an "&" in one marks no mnemonic.
QPushButton* button(const char* name, const std::string& title);
void setTitle(QPushButton* button, const std::string& title);
// A placeholder too long for the field ends in "…", the whole of it in the field's tool tip.
QLineEdit* field(const char* name, const std::string& placeholder, int width, bool secure);
// A field and the button beside it; return in the field and a click on the button both `submit`.
QHBoxLayout* submitRow(QLineEdit* field, QPushButton* button, const std::function<void()>& submit);

}  // namespace varovuruz::approval
