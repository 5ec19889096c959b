// ziruvod-screen-grab FILE: saves the whole screen of the X display named by $DISPLAY as a PNG.

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ziruvod-screen-grab FILE\n");
    return 64;
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    std::fprintf(stderr, "ziruvod-screen-grab: DISPLAY is not set\n");
    return 1;
  }
  const QString file = QString::fromLocal8Bit(argv[1]);
  // The screen of the X display, whatever platform the caller's own windows use.
  qputenv("QT_QPA_PLATFORM", "xcb");
  int qtArgc = 1;
  QGuiApplication app(qtArgc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  QPixmap shot = screen != nullptr ? screen->grabWindow(0) : QPixmap();
  if (shot.isNull()) {
    std::fprintf(stderr, "ziruvod-screen-grab: the screen of %s cannot be read\n", display);
    return 1;
  }
  if (!shot.save(file, "PNG")) {
    std::fprintf(stderr, "ziruvod-screen-grab: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
