#pragma once

// The backdrops behind the sign-in window at the login window: the desktop picture over every
// screen, the footer centred on the main screen's, and both following the screens as they come,
// go and change their size.

#include <QPointer>
#include <QWidget>
#include <memory>
#include <vector>

#include "plugin/screens/screens.h"

class QLabel;

namespace varovuruz {

class SignInBackdrop {
 public:
  explicit SignInBackdrop(const Screens& screens);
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
  void observeScreenChanges();

  const Screens& screens_;
  std::vector<QPointer<QWidget>> backdrops_;
  QPointer<QWidget> backgroundWindow;
  QPointer<QLabel> footer_;
  std::unique_ptr<QObject> screenChangeObserver;
};

}  // namespace varovuruz
