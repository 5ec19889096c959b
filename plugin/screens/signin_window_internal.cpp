#include "plugin/screens/signin_window_internal.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextDocument>
#include <algorithm>
#include <chrono>

#include "platform/ui/shown_text.h"
#include "plugin/screens/wrapping_label.h"

namespace varovuruz::signin {

const platform::log::Logger& logger() {
  static const platform::log::Logger instance("plugin");
  return instance;
}

platform::Clock::Duration seconds(double s) {
  return std::chrono::duration_cast<platform::Clock::Duration>(std::chrono::duration<double>(s));
}

double since1970(const platform::Clock& clock) {
  return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

std::string value(const DaemonClient::Reply& reply, const char* key) {
  auto it = reply.find(key);
  return it == reply.end() ? std::string() : it->second;
}

void stylePrimaryButton(QPushButton* button, const QString& title, const QString& name) {
  // Four points clear of each rounded end.
  const int room = button->width() - 8;
  // Measured in the font the style sheet gives the button, which is what is drawn; a button not
  // yet shown takes it only once polished.
  auto style = [button](int size) {
    button->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #0a84ff; color: white; border: none;"
                       " border-radius: 6px; font-size: %1pt; font-weight: 600; }")
            .arg(size));
    button->ensurePolished();
    return button->fontMetrics();
  };
  auto show = [button, &title](const QString& shown) {
    button->setText(platform::ui::buttonTitle(shown));
    button->setToolTip(shown == title ? QString()
                                      : Qt::convertFromPlainText(title, Qt::WhiteSpaceNormal));
  };
  // A long title (a long name, a longer language) takes a smaller size,
  for (int size = 13; size >= 9; --size) {
    if (style(size).horizontalAdvance(title) <= room) return show(title);
  }
  // then two lines broken at a space, when the button is tall enough for them,
  for (int size = 10; size >= 9; --size) {
    const QFontMetrics metrics = style(size);
    if (2 * metrics.lineSpacing() > button->height()) continue;
    QString best;
    int widest = room + 1;
    for (qsizetype at = title.indexOf(QLatin1Char(' ')); at > 0;
         at = title.indexOf(QLatin1Char(' '), at + 1)) {
      const QString first = title.left(at), second = title.mid(at + 1);
      const int wide =
          std::max(metrics.horizontalAdvance(first), metrics.horizontalAdvance(second));
      if (wide < widest) {
        widest = wide;
        best = first + QLatin1Char('\n') + second;
      }
    }
    if (widest <= room) return show(best);
  }
  // and past that ends in "…": inside the name, so the rest of the title still reads, or at its
  // end. The whole title is the tool tip.
  const QFontMetrics metrics = style(9);
  const qsizetype at = name.isEmpty() ? -1 : title.indexOf(name);
  if (at >= 0) {
    const QString before = title.left(at), after = title.mid(at + name.size());
    const QString shortened =
        before +
        metrics.elidedText(name, Qt::ElideRight, room - metrics.horizontalAdvance(before + after)) +
        after;
    if (metrics.horizontalAdvance(shortened) <= room) return show(shortened);
  }
  show(metrics.elidedText(title, Qt::ElideRight, room));
}

void styleSecondaryButton(QPushButton* button) {
  button->setStyleSheet(
      "QPushButton { background-color: rgba(255,255,255,41); color: white; border-radius: 6px;"
      " border: 1px solid rgba(255,255,255,140); font-size: 12pt; }");
}

void stopTimer(platform::ui::MainThread& main, platform::ui::MainThread::TimerId& id) {
  if (id != 0) main.cancel(id);
  id = 0;
}

QLabel* makeLabel(QWidget* parent, const char* name, const QString& text, QRect frame) {
  auto* label = new WrappingLabel(parent);
  label->setText(text);
  label->setObjectName(name);
  label->setAlignment(Qt::AlignCenter);
  label->setGeometry(frame);
  return label;
}

QLabel* makeImage(QWidget* parent, const char* name, QRect frame) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setAlignment(Qt::AlignCenter);
  label->setGeometry(frame);
  return label;
}

QLineEdit* makeField(QWidget* parent, const char* name, const QString& placeholder, QRect frame,
                     bool secure) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(name);
  field->setPlaceholderText(placeholder);
  field->setGeometry(frame);
  if (secure) field->setEchoMode(QLineEdit::Password);
  return field;
}

QPushButton* makeButton(QWidget* parent, const char* name, const QString& title, const char* action,
                        QRect frame) {
  auto* button = new QPushButton(platform::ui::buttonTitle(title), parent);
  button->setObjectName(name);
  button->setProperty("action", QString::fromLatin1(action));
  button->setGeometry(frame);
  button->setFlat(true);
  return button;
}

}  // namespace varovuruz::signin
