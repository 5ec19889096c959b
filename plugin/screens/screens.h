#pragma once

// The screens the sign-in window's backdrops cover: the desktop picture they show and the main
// screen's frame.

#include <QImage>
#include <QRect>
#include <optional>

namespace varovuruz {

class Screens {
 public:
  virtual ~Screens() = default;
  // None: plain grey.
  virtual std::optional<QImage> desktopPicture() const = 0;
  // None: there is no main screen.
  virtual std::optional<QRect> mainScreenFrame() const = 0;
};

// The desktop picture of the main screen: the image at the path named by the first line of
// <root>/etc/ziruvod/desktop-picture, itself resolved under the system root. None when the file
// is missing or empty, or the image does not load.
std::optional<QImage> loadDesktopPicture();

// The desktop picture above and the primary screen's geometry.
class SystemScreens final : public Screens {
 public:
  std::optional<QImage> desktopPicture() const override { return loadDesktopPicture(); }
  std::optional<QRect> mainScreenFrame() const override;
};

// No desktop picture; the main screen's frame its owner sets, else the primary screen's (tests).
class FakeScreens final : public Screens {
 public:
  std::optional<QImage> desktopPicture() const override { return std::nullopt; }
  std::optional<QRect> mainScreenFrame() const override;
  std::optional<QRect> mainScreen;
};

}  // namespace varovuruz
