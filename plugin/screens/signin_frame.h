#pragma once

// The sign-in window itself and the views every pane shares in it: the pictures, the progress
// ring, the information line, the five pane containers and the footer the backdrop carries. The
// panes fill their own container; this class only lays out and styles.

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "platform/ui/main_thread.h"

class QLabel;

namespace varovuruz {

class CircularProgress;

class SignInFrame {
 public:
  explicit SignInFrame(platform::ui::MainThread& main) : main_(main) {}
  ~SignInFrame();
  SignInFrame(const SignInFrame&) = delete;
  SignInFrame& operator=(const SignInFrame&) = delete;

  // The window and the views above the panes.
  void build();
  // An empty pane below the pictures, hidden.
  QWidget* addPane(const char* name);
  // The footer, made without a parent: the backdrop takes it.
  void buildFooter();
  // The window, one of its views or the footer, by object name.
  QWidget* outlet(const char* name) const;
  // White labels, and the buttons styled for the handler they call.
  void styleSubviews() { loopThroughSubviews(window); }
  // The logo over the panes: the tenant's, else the built-in one.
  void showLogo(const std::optional<QImage>& tenantLogo);
  void showBranding(const std::optional<QImage>& tenantLogo);
  // The success ring alone, over nothing else.
  void showSuccess();
  // Lets go of the footer if no backdrop took it.
  void dropFooter();

  QPointer<QWidget> window;
  QLabel *offlineImageView = nullptr, *onlineImageView = nullptr, *centerQRCodeImageView = nullptr,
         *backgroundImageView = nullptr, *brandingImageView = nullptr, *infoMsg = nullptr,
         *copyRightView = nullptr;
  CircularProgress* circularProgressbarView = nullptr;
  QWidget *tabOnline = nullptr, *tabPushNotification = nullptr, *tabOffline = nullptr,
          *tabUserlogin = nullptr, *tabOtherUser = nullptr;

 private:
  static void loopThroughSubviews(QWidget* view);

  platform::ui::MainThread& main_;
};

}  // namespace varovuruz
