// Where the host's windows open on a screen without a window manager.

#include "platform/agent_host/window_placement.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QWidget>
#include <memory>

namespace platform::agent_host {
namespace {

TEST(WindowPlacement, AWindowWithoutAPlaceOpensCentredAndOneThatPlacesItselfStays) {
  WindowPlacement placement;
  qApp->installEventFilter(&placement);
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  struct Case {
    const char* what;
    Qt::WindowFlags flags;
    std::optional<QPoint> placed;  // where the window puts itself before it shows
    QPoint expected;
  };
  const QSize size(300, 200);
  const QPoint centred(area.x() + (area.width() - size.width()) / 2,
                       area.y() + (area.height() - size.height()) / 2);
  const Case cases[] = {
      {"plain window", Qt::Window, std::nullopt, centred},
      {"frameless window on top", Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint,
       std::nullopt, centred},
      {"dialog", Qt::Dialog, std::nullopt, centred},
      {"window that places itself", Qt::Window, QPoint(24, 40), QPoint(24, 40)},
  };
  for (const Case& c : cases) {
    auto window = std::make_unique<QWidget>(nullptr, c.flags);
    window->setFixedSize(size);
    if (c.placed) window->move(*c.placed);
    window->show();
    EXPECT_EQ(window->pos(), c.expected) << c.what;
    // The person's window keeps its place when it shows again.
    window->hide();
    window->move(5, 6);
    window->show();
    EXPECT_EQ(window->pos(), QPoint(5, 6)) << c.what;
  }
  // A window's own parts are not moved.
  QWidget window;
  window.setFixedSize(size);
  auto* part = new QWidget(&window);
  part->setGeometry(7, 8, 20, 20);
  window.show();
  EXPECT_EQ(part->pos(), QPoint(7, 8));
  qApp->removeEventFilter(&placement);
}

}  // namespace
}  // namespace platform::agent_host
