#pragma once

// Where the host's windows open. On a display without a window manager a new window opens where
// it asks to, and one that asks for no place opens at the screen's top-left corner; the login
// window's own screen puts such a window in the middle instead.

#include <QObject>

namespace platform::agent_host {

// Installed on the application: a window that was never given a place of its own opens centred
// on its screen; windows that place themselves (backdrops, panels) are left where they are.
class WindowPlacement : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace platform::agent_host
