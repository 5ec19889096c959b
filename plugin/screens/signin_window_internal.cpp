#include "plugin/screens/signin_window_internal.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <chrono>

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

void stylePrimaryButton(QPushButton* button, const QString& title) {
  button->setText(title);
  // A long title (a long name, a longer language) takes a smaller size rather than being cut.
  QFont font = button->font();
  font.setWeight(QFont::DemiBold);
  int size = 13;
  for (; size > 9; --size) {
    font.setPointSize(size);
    if (QFontMetrics(font).horizontalAdvance(title) <= button->width() - 12) break;
  }
  button->setStyleSheet(
      QStringLiteral(
          "QPushButton { background-color: #0a84ff; color: white; border: none; border-radius: 6px;"
          " font-size: %1pt; font-weight: 600; }")
          .arg(size));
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
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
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
  auto* button = new QPushButton(title, parent);
  button->setObjectName(name);
  button->setProperty("action", QString::fromLatin1(action));
  button->setGeometry(frame);
  button->setFlat(true);
  return button;
}

}  // namespace varovuruz::signin
