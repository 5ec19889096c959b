/*
 * Finds the desktop picture through a small text file that names it, and takes the main screen's
 * frame from Qt.
 */
#include "plugin/screens/screens.h"

#include <QGuiApplication>
#include <QScreen>
#include <string>

#include "platform/base/files.h"
#include "platform/base/paths.h"

namespace varovuruz {

std::optional<QImage> loadDesktopPicture() {
  auto address = platform::readFile(platform::systemPath("/etc/ziruvod/desktop-picture"), 4096);
  if (!address) return std::nullopt;
  // Without a newline find() gives npos, so the whole text is the path; "/a.png" followed by a
  // newline and more gives "/a.png".
  std::string path = address->substr(0, address->find('\n'));
  if (path.empty() || path.front() != '/') return std::nullopt;
  QImage picture;
  if (!picture.load(QString::fromStdString(platform::systemPath(path))) || picture.isNull()) {
    return std::nullopt;
  }
  return picture;
}

std::optional<QRect> SystemScreens::mainScreenFrame() const {
  QScreen* primary = QGuiApplication::primaryScreen();
  if (primary == nullptr) return std::nullopt;
  return primary->geometry();
}

std::optional<QRect> FakeScreens::mainScreenFrame() const {
  // A frame set by the owner wins over the real screen.
  if (mainScreen) return mainScreen;
  return SystemScreens().mainScreenFrame();
}

}  // namespace varovuruz
