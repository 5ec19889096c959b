#pragma once

// The overlay's window: a 220 x 48 rounded "Passwordless Login" button at the bottom-left of the
// main screen, shown while the daemon has handed the login window to the stock sign-in. A click
// asks the daemon to put the Ziruvod sign-in back and, when people have sessions open, switches
// the console to the login window. The window refreshes every 5 s; it writes no files and does not
// log. It lives as long as the program: a close request leaves it as it is.

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QPushButton>
#include <QRect>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "overlay/login_switch.h"
#include "overlay/overlay_client.h"
#include "platform/ui/main_thread.h"

class QWidget;

namespace duzevizuvu {

inline constexpr char kButtonText[] = "Passwordless Login";
inline constexpr int kWindowWidth = 220;
inline constexpr int kWindowHeight = 48;
inline constexpr std::chrono::seconds kRefreshInterval{5};

// True only when the daemon's "state" reply has "ziruvod" exactly "true" and "active" exactly
// "false": the Ziruvod sign-in is configured but the console right is the stock one.
bool shouldShow(const StringMap& state);

// A colour from hex text such as "#1d1d1f": white space and every "#" are ignored, an optional
// "0x" and the longest run of hex digits are read; red, green and blue are bits 16-23, 8-15 and
// 0-7. Text without digits is black.
QColor colorFromHex(std::string_view hex, double alpha = 1.0);

// The part of the logo the button shows, in pixels from the image's top-left corner.
QRect logoCropRect(QSize pixels);
// The logo cut to that part; the whole image when the cut fails, an empty image for no image.
QImage cropLogo(const QImage& image);

// The window's top-left corner in Qt's coordinates: 24 points in from the left and bottom edges
// of the main screen's frame `screen`, or (24, 24) without a main screen.
QPoint windowTopLeft(std::optional<QRect> screen);

// Where the window's daemon calls run: never on the GUI thread, since each may block for the
// client's whole time-out.
class Background {
 public:
  virtual ~Background() = default;
  virtual void run(std::function<void()> work) = 0;
};

// The process's global queue.
class GlobalQueueBackground final : public Background {
 public:
  void run(std::function<void()> work) override;
};

// The window controller. Its window and button are made at construction; the window is built on
// first use of window().
class rorezovoverlay {
 public:
  // `logoName` is the name of the image in the overlay's resources.
  rorezovoverlay(platform::ui::MainThread& mainThread, Background& background,
                 DaemonChannel& daemon, LoginSwitch& loginSwitch,
                 QString logoName = QStringLiteral("rorezov_logo"));
  ~rorezovoverlay();
  rorezovoverlay(const rorezovoverlay&) = delete;
  rorezovoverlay& operator=(const rorezovoverlay&) = delete;

  // The window, loaded (windowDidLoad) on first use.
  QWidget* window();
  // Loads the window and orders it front.
  void showWindow();
  // The button's action: asks the daemon to restore the Ziruvod sign-in.
  void authChanger();

  // The button; owned by the window.
  QPointer<QPushButton> authChangebtn;

 private:
  void windowDidLoad();
  void buildButton();
  void refresh();

  platform::ui::MainThread& mainThread_;
  Background& background_;
  DaemonChannel& daemon_;
  LoginSwitch& loginSwitch_;
  QString logoName_;
  std::unique_ptr<QWidget> window_;
  bool loaded_ = false;
  std::optional<platform::ui::MainThread::TimerId> timer;
  // Work that comes back from a daemon call checks this before touching the window.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace duzevizuvu
