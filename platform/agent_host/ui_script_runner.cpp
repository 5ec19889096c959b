/*
 * Plays a list of UI steps against the application's own widgets: it waits for them, fills them
 * in, clicks them, sends them keys, and writes pictures and text listings of the windows to files.
 * A single-shot timer drives tick(), which hands the step at next_ to perform() and arms the timer
 * again. perform() returns false both for a wait still open and for a failure; failure_, which
 * stop() fills, tells the two apart. Steps that name a widget look it up afresh, and matched_
 * carries the widgets already used from step to step.
 */
#include "platform/agent_host/ui_script_runner.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>
#include <algorithm>
#include <map>

#include "platform/base/files.h"
#include "platform/log/log.h"

namespace platform::agent_host {
namespace {

using authorization::UiStep;

const log::Logger& logger() {
  static const log::Logger instance("agent");
  return instance;
}

// How often a wait looks again.
constexpr int kLookIntervalMs = 10;

// Taken anew at each call, because a step may open or close windows; topLevelWidgets() also holds
// hidden ones, which must not count.
QList<QWidget*> visibleWindows() {
  QList<QWidget*> windows;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->isWindow()) windows.push_back(w);
  }
  return windows;
}

// The text a person sees in the widget: a password field shows its mask, never its contents.
QString shownText(const QWidget* w) {
  if (auto* edit = qobject_cast<const QLineEdit*>(w)) return edit->displayText();
  if (auto* label = qobject_cast<const QLabel*>(w)) return label->text();
  if (auto* button = qobject_cast<const QAbstractButton*>(w)) return button->text();
  if (auto* text = qobject_cast<const QTextEdit*>(w)) return text->toPlainText();
  if (auto* plain = qobject_cast<const QPlainTextEdit*>(w)) return plain->toPlainText();
  if (auto* combo = qobject_cast<const QComboBox*>(w)) return combo->currentText();
  // A widget of another kind counts as having empty text, so a Shows step with words to look for
  // runs out on it.
  return {};
}

// Backslashes are doubled first; done last, that would also double the ones put in for line
// breaks. A real line break becomes \n, while a typed backslash and n become \\n, so the two stay
// distinct.
QString oneLine(QString text) {
  text.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
  text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
  text.replace(QLatin1Char('\r'), QLatin1String("\\r"));
  return text;
}

// Writes one line for the widget, then its children two spaces deeper per level. Hidden children
// are listed too, with visible=0.
void dumpWidget(const QWidget* w, int depth, QString& out) {
  out += QString(depth * 2, QLatin1Char(' '));
  out += QString::fromLatin1(w->metaObject()->className());
  out += QStringLiteral(" name=%1 visible=%2 enabled=%3")
             .arg(w->objectName().isEmpty() ? QStringLiteral("-") : w->objectName())
             .arg(w->isVisible() ? 1 : 0)
             .arg(w->isEnabled() ? 1 : 0);
  // A label that holds only a picture would look empty, so its size is noted: a 12 by 7 pixmap
  // adds image=12x7.
  if (auto* label = qobject_cast<const QLabel*>(w); label != nullptr && label->text().isEmpty()) {
    QPixmap pixmap = label->pixmap();
    if (!pixmap.isNull())
      out += QStringLiteral(" image=%1x%2").arg(pixmap.width()).arg(pixmap.height());
  }
  out += QStringLiteral(" text=") + oneLine(shownText(w)) + QLatin1Char('\n');
  for (QObject* child : w->children()) {
    // A child that is a window itself is left out: when visible it comes from visibleWindows()
    // with its own entry at depth 0, and would otherwise be listed twice.
    if (auto* widget = qobject_cast<QWidget*>(child); widget != nullptr && !widget->isWindow()) {
      dumpWidget(widget, depth + 1, out);
    }
  }
}

// Written whole and renamed into place, so a test that waits for the file never reads half of it.
bool writeWhole(const std::string& path, const QByteArray& bytes, std::string* error) {
  // The view carries the size because PNG data contains zero bytes, which would end a plain C
  // string early.
  return writeFileAtomic(path,
                         std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())),
                         {0644, std::nullopt, std::nullopt}, error);
}

}  // namespace

QWidget* findVisibleWidget(const QString& name) { return findVisibleWidget(name, {}); }

QWidget* findVisibleWidget(const QString& name, const std::vector<QPointer<QWidget>>& skip) {
  auto skipped = [&skip](const QWidget* w) {
    return std::any_of(skip.begin(), skip.end(),
                       [w](const QPointer<QWidget>& p) { return p.data() == w; });
  };
  for (QWidget* window : visibleWindows()) {
    // The window itself is tried before its descendants. A skipped match does not end the search,
    // so another widget of that name further on is still found.
    if (window->objectName() == name && !skipped(window)) return window;
    for (QWidget* w : window->findChildren<QWidget*>(name)) {
      if (w->isVisible() && !skipped(w)) return w;
    }
  }
  return nullptr;
}

UiScriptRunner::UiScriptRunner(std::vector<UiStep> steps, QObject* parent)
    : QObject(parent), steps_(std::move(steps)) {
  // Single-shot, so the next tick is armed only after perform() has returned; a step that runs an
  // event loop of its own cannot start another step inside it.
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

void UiScriptRunner::start() {
  logger().notice("the UI script runs %d steps", {static_cast<int64_t>(steps_.size())});
  timer_.start(0);
}

void UiScriptRunner::tick() {
  while (!finished()) {
    const UiStep& step = steps_[next_];
    if (!perform(step)) {
      // After a failure the timer stays unarmed, which ends the script for good.
      if (!failure_.empty()) return;
      timer_.start(kLookIntervalMs);
      return;
    }
    ++next_;
    // The next wait needs its own clock; left set, this flag would let it go on counting from the
    // start of the last one.
    inWait_ = false;
    // Give the windows a turn between steps, as a person's actions would.
    timer_.start(0);
    return;
  }
  // Reached one tick after the last step, or on the first tick when there are no steps.
  if (failure_.empty()) logger().notice("the UI script is done");
}

// Filling failure_ also makes finished() true, so callers only have to return false afterwards.
void UiScriptRunner::stop(const UiStep& step, const std::string& why) {
  failure_ = "line " + std::to_string(step.line) + ": " + why;
  logger().error("the UI script stopped at %{public}s", {failure_});
}

bool UiScriptRunner::perform(const UiStep& step) {
  const QString name = QString::fromStdString(step.target);
  QWidget* widget = nullptr;
  // These steps do not wait: a widget that is not visible yet fails them at once, so a script puts
  // a wait before them.
  if (step.kind == UiStep::Kind::Set || step.kind == UiStep::Kind::Click ||
      step.kind == UiStep::Kind::Key) {
    widget = findVisibleWidget(name);
    if (widget == nullptr) {
      stop(step, "no visible widget " + step.target);
      return false;
    }
    // Recorded before the step acts, since a click may delete the widget.
    matched_.emplace_back(widget);
  }
  switch (step.kind) {
    case UiStep::Kind::Wait:
    case UiStep::Kind::Fresh:
    case UiStep::Kind::Shows: {
      // Only the first look starts the clock; the later looks of the same wait measure against it.
      if (!inWait_) {
        inWait_ = true;
        waiting_.start();
      }
      const bool fresh = step.kind == UiStep::Kind::Fresh;
      // Only Fresh passes over earlier widgets; Wait and Shows accept one that was used before.
      QWidget* found = findVisibleWidget(name, fresh ? matched_ : decltype(matched_){});
      // Only the first visible widget of that name is checked for the text, and any part of its
      // text may match, in the same case.
      if (found != nullptr && step.kind == UiStep::Kind::Shows &&
          !shownText(found).contains(QString::fromStdString(step.argument))) {
        found = nullptr;
      }
      if (found != nullptr) {
        matched_.emplace_back(found);
        return true;
      }
      // Checked after the look, so each wait looks at least once and a widget found late still
      // counts. With 0.1 seconds the first unsuccessful look past 100 ms stops the script.
      if (waiting_.elapsed() > static_cast<qint64>(step.seconds * 1000)) {
        if (step.kind == UiStep::Kind::Shows)
          stop(step, step.target + " did not show \"" + step.argument + "\"");
        else
          stop(step, step.target + (fresh ? " did not show anew" : " did not show"));
      }
      return false;
    }
    case UiStep::Kind::Set: {
      const QString text = QString::fromStdString(step.argument);
      if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        edit->setFocus(Qt::OtherFocusReason);
        edit->selectAll();
        // As if typed: the field's edit signals fire.
        edit->insert(text);
      } else if (auto* area = qobject_cast<QTextEdit*>(widget)) {
        area->setPlainText(text);
      } else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
        plain->setPlainText(text);
      } else {
        stop(step, step.target + " takes no text");
        return false;
      }
      return true;
    }
    case UiStep::Kind::Click: {
      // click() does nothing on a disabled button, so without this check the step would pass
      // without any effect.
      if (!widget->isEnabled()) {
        stop(step, step.target + " is not enabled");
        return false;
      }
      if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->click();
      } else {
        // Other widgets get a press and a release in their middle, at (10, 10) for one of 20 by
        // 20.
        QPointF centre = QRectF(widget->rect()).center();
        QPointF global = widget->mapToGlobal(centre);
        QMouseEvent press(QEvent::MouseButtonPress, centre, global, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &press);
        QApplication::sendEvent(widget, &release);
      }
      return true;
    }
    case UiStep::Kind::Key: {
      QKeySequence sequence = QKeySequence::fromString(QString::fromStdString(step.argument));
      // Exactly one key is accepted. The count comes first, so sequence[0] is read only when it
      // exists; "Ctrl+X, Ctrl+C" has two and is refused.
      if (sequence.count() != 1 || sequence[0].key() == Qt::Key_unknown || sequence[0].key() == 0) {
        stop(step, "no key " + step.argument);
        return false;
      }
      if (!widget->isEnabled()) {
        stop(step, step.target + " is not enabled");
        return false;
      }
      QKeyCombination combination = sequence[0];
      QString text;
      // Text widgets insert the event's text, not its key code. Letter keys carry the codes of
      // capitals, so A, 0x41, sends "a"; keys outside these branches send no text.
      if (combination.key() == Qt::Key_Return || combination.key() == Qt::Key_Enter) {
        text = QStringLiteral("\r");
      } else if (combination.key() == Qt::Key_Escape) {
        text = QStringLiteral("\x1b");
      } else if (combination.key() < 0x80 && combination.key() >= 0x20) {
        text = QString(QChar(static_cast<char16_t>(combination.key()))).toLower();
      }
      widget->setFocus(Qt::OtherFocusReason);
      QKeyEvent press(QEvent::KeyPress, combination.key(), combination.keyboardModifiers(), text);
      QKeyEvent release(QEvent::KeyRelease, combination.key(), combination.keyboardModifiers(),
                        text);
      QApplication::sendEvent(widget, &press);
      QApplication::sendEvent(widget, &release);
      return true;
    }
    case UiStep::Kind::Save: {
      // A text set just now may still wait for its layout, which asks its parents' layouts in
      // turn; the picture shows the window as a person sees it once they have all run.
      for (int round = 0; round < 5; ++round)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      std::map<QString, int> seen;
      for (QWidget* window : visibleWindows()) {
        QString base = window->objectName().isEmpty()
                           ? QString::fromLatin1(window->metaObject()->className())
                           : window->objectName();
        base.replace(QLatin1Char('/'), QLatin1Char('_'))
            .replace(QLatin1String("::"), QLatin1String("_"));
        // Counted after the replacements, so names that become equal share a counter: the first
        // window gives Window.png, the second Window-2.png.
        int n = ++seen[base];
        QString file = n == 1 ? base : base + QStringLiteral("-%1").arg(n);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        std::string error;
        // When the picture itself cannot be made, writeWhole() is not reached and the message ends
        // without a reason. Pictures of earlier windows stay on disk.
        if (!window->grab().save(&buffer, "PNG") ||
            !writeWhole(step.target + "/" + file.toStdString() + ".png", png, &error)) {
          stop(step, "cannot save " + file.toStdString() + ": " + error);
          return false;
        }
      }
      return true;
    }
    case UiStep::Kind::Dump: {
      QString out;
      for (QWidget* window : visibleWindows()) dumpWidget(window, 0, out);
      std::string error;
      if (!writeWhole(step.target, out.toUtf8(), &error)) {
        stop(step, "cannot write the dump: " + error);
        return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace platform::agent_host
