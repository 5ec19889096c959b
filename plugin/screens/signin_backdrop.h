#pragma once

// The backdrops behind the sign-in window at the login window: the desktop picture over every
// screen, the footer centred on the main screen's, and both following the screens as they come,
// go and change their size.

#include <QImage>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;

namespace varovuruz {

class SignInBackdrop {
 public:
  using Picture = std::function<std::optional<QImage>()>;
  using ScreenFrame = std::function<std::optional<QRect>()>;
  // `mainScreenFrame` unset: the primary screen's geometry. `desktopPicture` unset: plain grey.
  SignInBackdrop(Picture desktopPicture, ScreenFrame mainScreenFrame);
  ~SignInBackdrop();
  SignInBackdrop(const SignInBackdrop&) = delete;
  SignInBackdrop& operator=(const SignInBackdrop&) = delete;

  // One backdrop per screen, the footer on the last; the window is raised over them.
  void createBackgroundWindow(QWidget* window, QLabel* footer);
  // The backdrop follows the main screen; the footer is centred 25 pt above its bottom again.
  void adjustBackgroundToScreen();
  void close();
  const std::vector<QPointer<QWidget>>& backdrops() const { return backdrops_; }

 private:
  std::optional<QRect> mainScreenFrame() const;
  void observeScreenChanges();

  Picture desktopPicture_;
  ScreenFrame mainScreenFrame_;
  std::vector<QPointer<QWidget>> backdrops_;
  QPointer<QWidget> backgroundWindow;
  QPointer<QLabel> footer_;
  std::unique_ptr<QObject> screenChangeObserver;
};

}  // namespace varovuruz
