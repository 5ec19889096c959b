/*
 * Builds the sign-in window with its shared views, hands out empty panes for others to fill, and
 * switches and styles what is shown. build() comes first, since the other steps use the window or
 * views it makes; styling comes after the panes are filled, because it walks the widgets that
 * exist at that moment. The window owns its views and panes through Qt's parent links, while the
 * footer is kept outside that tree and is released separately.
 */
#include "plugin/screens/signin_frame.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include "platform/ui/shown_text.h"
#include "plugin/frame/branded_qr.h"
#include "plugin/frame/widgets/circular_progress.h"
#include "plugin/screens/signin_window_internal.h"

namespace varovuruz {

using namespace signin;

// The window has no parent, so it is deleted here along with its children. The QPointer turns null
// if the window went earlier, and the delete then does nothing.
SignInFrame::~SignInFrame() { delete window.data(); }

void SignInFrame::build() {
  auto* w = new QWidget(
      nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint);
  window = w;
  w->setObjectName("RorezovSignInEx");
  w->setFixedSize(kWidth, kHeight);
  w->setAutoFillBackground(true);
  QPalette palette = w->palette();
  palette.setColor(QPalette::Window, QColor(0x16, 0x1d, 0x2b));
  w->setPalette(palette);

  // Siblings stack in the order they are made, so the background has to come first to lie under
  // the other views.
  backgroundImageView =
      makeImage(w, "backgroundImageView", QRect(10, 10, kWidth - 20, kHeight - 20));
  backgroundImageView->setStyleSheet(
      "background-color: rgba(255,255,255,18); border-radius: 14px;");
  offlineImageView = makeImage(w, "offlineImageView", QRect(kWidth / 2 - 60, 60, 120, 120));
  onlineImageView = makeImage(w, "onlineImageView", QRect(kWidth / 2 - 140, 30, 280, 280));
  centerQRCodeImageView =
      makeImage(w, "centerQRCodeImageView", QRect(kWidth / 2 - 30, 140, 60, 60));
  brandingImageView = makeImage(w, "brandingImageView", QRect(kWidth - 70, 20, 48, 48));
  brandingImageView->hide();
  circularProgressbarView =
      new CircularProgress(main_, QRectF(kWidth / 2.0 - 32, kHeight / 2.0 - 32, 64, 64), w);
  circularProgressbarView->setObjectName("circularProgressbarView");
  circularProgressbarView->setIndeterminate(true);
  infoMsg = makeLabel(w, "infoMsg", {}, QRect(20, 310, kWidth - 40, 38));
  infoMsg->hide();
}

// The window owns the pane. Being hidden, it keeps whatever is put into it out of sight until the
// pane itself is shown.
QWidget* SignInFrame::addPane(const char* name) {
  auto* pane = new QWidget(window);
  pane->setObjectName(name);
  pane->setGeometry(0, kPaneTop, kWidth, kHeight - kPaneTop - 10);
  pane->hide();
  return pane;
}

void SignInFrame::buildFooter() {
  copyRightView = makeLabel(window, "copyRightView", "Powered by Ziruvod", QRect(0, 0, 200, 24));
  // Taken out of the window, the footer is neither found by findChild nor deleted with the window,
  // hence the separate handling in outlet() and dropFooter().
  copyRightView->setParent(nullptr);
}

QWidget* SignInFrame::outlet(const char* name) const {
  // Once the window is gone nothing is found, not even a footer that still exists.
  if (!window) return nullptr;
  if (window->objectName() == name) return window;
  if (copyRightView != nullptr && copyRightView->objectName() == name) return copyRightView;
  return window->findChild<QWidget*>(QString::fromLatin1(name));
}

void SignInFrame::loopThroughSubviews(QWidget* view) {
  for (QObject* child : view->children()) {
    auto* widget = qobject_cast<QWidget*>(child);
    if (widget == nullptr) continue;
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      // Appended so that a label keeps its own look: the background view keeps its colour and
      // rounded corners. This works for sheets of plain declarations that end in a semicolon;
      // running it twice only repeats the colour.
      label->setStyleSheet(label->styleSheet() + "color: white;");
    } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
      // A button without this property gives an empty string, so it gets white text if flat and is
      // otherwise left alone.
      const QString action = button->property("action").toString();
      if (action == "sendPushNotification_click:" || action == "userlogin_ProceedClick:" ||
          action == "offline_submitClick:" || action == "signInClick:") {
        stylePrimaryButton(button, platform::ui::titleShown(button->text()));
      } else if (action == "defaultlogin_click:" || action == "passwordless_click:" ||
                 action == "userlogin_CanelClick:") {
        styleSecondaryButton(button);
      } else if (button->isFlat()) {
        button->setStyleSheet("color: white;");
      }
    }
    loopThroughSubviews(widget);
  }
}

// A null tenant image counts as none. If there is no built-in logo either, the view keeps the
// picture it had.
void SignInFrame::showLogo(const std::optional<QImage>& tenantLogo) {
  if (tenantLogo && !tenantLogo->isNull()) {
    QPixmap logo = QPixmap::fromImage(*tenantLogo);
    // Scaled to fit inside the 120 by 120 view: a 240 by 120 logo becomes 120 by 60.
    offlineImageView->setPixmap(
        logo.scaled(offlineImageView->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
  } else if (auto builtIn = BrandedQR::builtInLogo()) {
    offlineImageView->setPixmap(QPixmap::fromImage(*builtIn).scaled(
        offlineImageView->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
}

// Without a tenant logo the view is still shown, with whatever picture it already holds; there is
// no built-in one here.
void SignInFrame::showBranding(const std::optional<QImage>& tenantLogo) {
  brandingImageView->show();
  if (tenantLogo && !tenantLogo->isNull())
    brandingImageView->setPixmap(
        QPixmap::fromImage(*tenantLogo)
            .scaled(brandingImageView->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// The pane pointers are used unchecked, so all five panes must have been set before this is
// called.
void SignInFrame::showSuccess() {
  brandingImageView->hide();
  circularProgressbarView->show();
  circularProgressbarView->displayIfNeeded();
  for (QWidget* hidden : std::initializer_list<QWidget*>{
           backgroundImageView, offlineImageView, onlineImageView, centerQRCodeImageView, tabOnline,
           tabOffline, tabOtherUser, tabUserlogin, tabPushNotification})
    hidden->hide();
}

void SignInFrame::dropFooter() {
  // With a parent the footer belongs to that widget, and deleting it is left to Qt. The pointer is
  // a plain one, so call this while the footer still exists; a second call does nothing.
  if (copyRightView != nullptr && copyRightView->parent() == nullptr) delete copyRightView;
  copyRightView = nullptr;
}

}  // namespace varovuruz
