/*
 * Covers each screen with a borderless window that paints the desktop picture, and puts the footer
 * on the last one made. createBackgroundWindow builds them and starts one observer; from then on
 * screen changes lead to adjustBackgroundToScreen, until close() ends both. Qt deletes a backdrop
 * once it closes, so the windows are held through QPointer, which turns null by itself.
 */
#include "plugin/screens/signin_backdrop.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>

#include "plugin/screens/signin_window_internal.h"

namespace varovuruz {

using namespace signin;

namespace {

// Centred, 25 pt above the bottom of a backdrop of `size`.
void placeFooter(QWidget* footer, const QSize& size) {
  // A footer of 200 by 20 on a 1440 by 900 backdrop goes to (620, 855).
  footer->move((size.width() - footer->width()) / 2, size.height() - 25 - footer->height());
}

// A backdrop over one screen: the desktop picture filling it, over grey.
class Backdrop final : public QWidget {
 public:
  explicit Backdrop(std::optional<QImage> picture) : picture_(std::move(picture)) {
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    setAttribute(Qt::WA_DeleteOnClose);
    setProperty("canBecomeVisibleWithoutLogin", true);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::gray);
    if (!picture_ || picture_->isNull()) return;
    // Expanding covers the whole screen and lets the excess fall outside: a 1600x1200 picture on a
    // 1920x1080 screen becomes 1920x1440 and starts at y = -180.
    QSize size = picture_->size().scaled(this->size(), Qt::KeepAspectRatioByExpanding);
    QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    painter.drawImage(target, *picture_);
  }

 private:
  std::optional<QImage> picture_;
};

}  // namespace

SignInBackdrop::SignInBackdrop(const Screens& screens) : screens_(screens) {}

SignInBackdrop::~SignInBackdrop() = default;

void SignInBackdrop::createBackgroundWindow(QWidget* window, QLabel* footer) {
  if (!screens_.mainScreenFrame()) {
    logger().error("no main screen; skipping the wallpaper backdrop");
    return;
  }
  footer_ = footer;
  std::optional<QImage> picture = screens_.desktopPicture();
  for (QScreen* screen : QGuiApplication::screens()) {
    auto* backdrop = new Backdrop(picture);
    backdrop->setScreen(screen);
    backdrop->setGeometry(screen->geometry());
    backdrop->show();
    backdrops_.emplace_back(backdrop);
    backgroundWindow = backdrop;
  }
  if (backgroundWindow) {
    footer->setParent(backgroundWindow);
    placeFooter(footer, backgroundWindow->size());
    footer->show();
  }
  if (!screenChangeObserver) observeScreenChanges();
  // The backdrops just shown also ask to stay on top, so the window has to be raised above them.
  window->raise();
}

// Screens come and go and change their size while the window shows: each change puts the
// backdrop over the main screen again.
void SignInBackdrop::observeScreenChanges() {
  // Each connection below uses this object as its context, so destroying it disconnects them all.
  screenChangeObserver = std::make_unique<QObject>();
  QObject* observer = screenChangeObserver.get();
  auto follow = [this, observer](QScreen* screen) {
    QObject::connect(screen, &QScreen::geometryChanged, observer,
                     [this] { adjustBackgroundToScreen(); });
  };
  for (QScreen* screen : QGuiApplication::screens()) follow(screen);
  auto* app = qGuiApp;
  QObject::connect(app, &QGuiApplication::screenAdded, observer, [this, follow](QScreen* screen) {
    follow(screen);
    adjustBackgroundToScreen();
  });
  QObject::connect(app, &QGuiApplication::screenRemoved, observer,
                   [this] { adjustBackgroundToScreen(); });
  QObject::connect(app, &QGuiApplication::primaryScreenChanged, observer,
                   [this] { adjustBackgroundToScreen(); });
}

void SignInBackdrop::adjustBackgroundToScreen() {
  std::optional<QRect> frame = screens_.mainScreenFrame();
  if (!frame || !backgroundWindow) return;
  backgroundWindow->setGeometry(*frame);
  // The footer's position is relative to its parent, so it is moved only while it is still this
  // backdrop's child.
  if (footer_ && footer_->parentWidget() == backgroundWindow) placeFooter(footer_, frame->size());
}

void SignInBackdrop::close() {
  // The observer goes first, so that no screen change moves a backdrop that is closing.
  screenChangeObserver.reset();
  for (auto& backdrop : backdrops_)
    if (backdrop) backdrop->close();
  backdrops_.clear();
}

}  // namespace varovuruz
