/*
 * Builds the panel's controls so that outside text is shown literally, and reads the daemon's
 * replies without failing on missing keys. Text goes through q() on its way into a widget, and the
 * builders set object names, fonts and focus rules in one place. The widgets come back without a
 * parent; the layout or pane that takes them in becomes responsible for them.
 */
#include "plugin/screens/approval_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTextDocument>

#include "platform/ui/shown_text.h"
#include "plugin/frame/texts.h"
#include "plugin/screens/wrapping_label.h"

namespace varovuruz::approval {

const platform::log::Logger& logger() {
  // Created at the first call, so it does not depend on the order in which other files' statics
  // are set up.
  static const platform::log::Logger instance("prompt");
  return instance;
}

QString q(const std::string& text) { return platform::ui::shownText(text); }

QString css(const QColor& c) {
  return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

std::string value(const Reply& reply, const char* key) {
  auto it = reply.find(key);
  return it == reply.end() ? std::string() : it->second;
}

// Keeps a missing key apart from an empty text, which value() cannot do.
std::optional<std::string> optionalValue(const Reply& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end()) return std::nullopt;
  return it->second;
}

std::string translated(const Reply& reply, std::string_view key, std::string_view english) {
  auto text = Texts::shared().message(optionalValue(reply, "message"));
  return text ? *text : L(key, english);
}

RequestQueue::Undo cancelling(const char* cmd) {
  // The lambda keeps the pointer, not a copy of the text, so `cmd` must be a literal or live as
  // long as the undo. A start that failed or gave no id has nothing to end and yields no message.
  return [cmd](const Reply& reply) -> std::optional<RequestQueue::Message> {
    auto id = reply.find("id");
    if (value(reply, "ok") != "true" || id == reply.end()) return std::nullopt;
    return RequestQueue::Message{cmd, {{"id", id->second}}};
  };
}

QLabel* label(const char* name, const std::string& text, int pixelSize, QFont::Weight weight,
              const QColor& color, int wrapWidth, int maxLines) {
  // `maxLines` has an effect only together with a wrap width.
  QLabel* l = wrapWidth > 0 ? new WrappingLabel(wrapWidth, maxLines) : new QLabel;
  l->setObjectName(name);
  l->setTextFormat(Qt::PlainText);
  QFont font = l->font();
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  l->setFont(font);
  l->setStyleSheet("color: " + css(color) + "; background: transparent;");
  l->setText(q(text));
  return l;
}

QPushButton* button(const char* name, const std::string& title) {
  auto* b = new QPushButton(platform::ui::buttonTitle(q(title)));
  b->setObjectName(name);
  b->setAutoDefault(false);
  // A click does not take the focus, so a field being typed in keeps it.
  b->setFocusPolicy(Qt::TabFocus);
  return b;
}

void setTitle(QPushButton* button, const std::string& title) {
  button->setText(platform::ui::buttonTitle(q(title)));
}

QLineEdit* field(const char* name, const std::string& placeholder, int width, bool secure) {
  auto* f = new QLineEdit;
  f->setObjectName(name);
  f->setPlaceholderText(q(placeholder));
  f->setFixedWidth(width);
  // The field ends a placeholder too long for it in "…" (an account's name in it): the whole of it
  // is the tool tip. The field keeps two pixels on each side of its text.
  const int frame = f->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, f);
  // With a frame of 2 and a width of 200, a placeholder wider than 200 - 4 - 4 = 192 pixels gets
  // the tool tip. It is escaped first, because a tool tip would otherwise read markup in the text
  // as rich text.
  if (f->fontMetrics().horizontalAdvance(f->placeholderText()) > width - 2 * frame - 4)
    f->setToolTip(Qt::convertFromPlainText(f->placeholderText(), Qt::WhiteSpaceNormal));
  if (secure) f->setEchoMode(QLineEdit::Password);
  return f;
}

QHBoxLayout* submitRow(QLineEdit* field, QPushButton* button, const std::function<void()>& submit) {
  // `submit` is copied into both connections, which last as long as the two widgets, so whatever
  // it captures must last as long or be guarded.
  QObject::connect(field, &QLineEdit::returnPressed, submit);
  QObject::connect(button, &QPushButton::clicked, submit);
  auto* line = new QHBoxLayout;
  line->setSpacing(8);
  line->addWidget(field);
  line->addWidget(button);
  line->addStretch(1);
  return line;
}

}  // namespace varovuruz::approval
