#include "platform/agent_host/window_placement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace platform::agent_host {

bool WindowPlacement::eventFilter(QObject* watched, QEvent* event) {
  // The show event comes before the window is mapped, so it opens in its place at once.
  if (event->type() != QEvent::Show || !watched->isWidgetType()) return false;
  auto* widget = static_cast<QWidget*>(watched);
  if (!widget->isWindow() || widget->testAttribute(Qt::WA_Moved)) return false;
  Qt::WindowType type = widget->windowType();
  if (type != Qt::Window && type != Qt::Dialog && type != Qt::Tool) return false;
  QScreen* screen =
      widget->screen() != nullptr ? widget->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return false;
  QRect frame(QPoint(), widget->size());
  frame.moveCenter(screen->availableGeometry().center());
  widget->move(frame.topLeft());
  return false;
}

}  // namespace platform::agent_host
