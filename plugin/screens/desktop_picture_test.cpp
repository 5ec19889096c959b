// The backdrop's desktop picture as the agent finds it under the system root, and the backdrop
// that shows it or plain grey.

#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <memory>
#include <ostream>

#include "plugin/frame/fake_engine.h"
#include "plugin/frame/scripted_daemon.h"
#include "plugin/frame/test_app.h"
#include "plugin/screens/signin_window.h"
#include "testing/support/temp_root.h"

namespace varovuruz {
namespace {

// The GUI thread's timers outlive every window, as in the agent host.
platform::ui::ManualMainThread& pictureMain() {
  // Both objects are allocated once and kept until the process ends, so no static destructor can
  // remove them while a window still uses them. The tests in this file share them.
  static auto* clock = new platform::ManualClock();
  static auto* main = new platform::ui::ManualMainThread(*clock);
  return *main;
}

struct PictureFile {
  // Also the suffix of the test's name, so only letters, digits and underscores will do.
  const char* name;
  const char* address;  // the file's content; null: no file
  // Whether loadDesktopPicture() must give an image.
  bool loads;
};
// Found by GoogleTest through the argument's type; without it a failure would print the struct's
// raw bytes.
void PrintTo(const PictureFile& value, std::ostream* os) { *os << value.name; }

class DesktopPictureFiles : public ::testing::TestWithParam<PictureFile> {
 protected:
  void SetUp() override {
    testing::testApp();
    // PNG keeps colours exactly, so the backdrop test can compare the very same red. The odd 40 by
    // 30 size lets the loader test recognise this picture.
    QImage red(40, 30, QImage::Format_RGB32);
    red.fill(QColor(200, 20, 20));
    QDir().mkpath(QString::fromStdString(root.path("/Library/Desktop Pictures")));
    // A fatal failure here also skips the test body, which would otherwise blame the loader for a
    // missing file.
    ASSERT_TRUE(red.save(QString::fromStdString(root.path("/Library/Desktop Pictures/Red.png"))));
    root.writeFile("/Library/Desktop Pictures/Notes.txt", "not a picture\n");
  }
  testing_support::TempRoot root;
};

TEST_P(DesktopPictureFiles, NameAnImageOrGiveNone) {
  // A null address writes no file at all, which is a different case from the empty file.
  if (GetParam().address != nullptr)
    root.writeFile("/etc/ziruvod/desktop-picture", GetParam().address);
  auto picture = loadDesktopPicture();
  ASSERT_EQ(picture.has_value(), GetParam().loads);
  if (picture) {
    EXPECT_EQ(picture->size(), QSize(40, 30));
  }
}

// Each failing row breaks one step on the way to the image: no file, no content, a path without
// its leading slash, a path to nothing, and a path to a text file. "Relative" names the picture
// that does exist, so only the missing slash can make it fail. The first row ends in a newline,
// which the loader has to cope with.
INSTANTIATE_TEST_SUITE_P(
    Files, DesktopPictureFiles,
    ::testing::Values(PictureFile{"AnImage", "/Library/Desktop Pictures/Red.png\n", true},
                      PictureFile{"NoFile", nullptr, false}, PictureFile{"Empty", "", false},
                      PictureFile{"Relative", "Library/Desktop Pictures/Red.png\n", false},
                      PictureFile{"Missing", "/Library/Desktop Pictures/Blue.png\n", false},
                      PictureFile{"NotAnImage", "/Library/Desktop Pictures/Notes.txt\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A suite of its own, because GoogleTest does not allow TEST_F and TEST_P in one suite. It reuses
// the files from SetUp() but has no parameter, so GetParam() must not be called here.
class BackdropPicture : public DesktopPictureFiles {};

TEST_F(BackdropPicture, TheBackdropShowsThePictureElsePlainGrey) {
  // The second turn overwrites the first turn's file, so it also shows that a new window does not
  // keep the earlier picture.
  for (bool withPicture : {true, false}) {
    if (withPicture) {
      root.writeFile("/etc/ziruvod/desktop-picture", "/Library/Desktop Pictures/Red.png\n");
    } else {
      root.writeFile("/etc/ziruvod/desktop-picture", "/Library/Desktop Pictures/Notes.txt\n");
    }
    testing::FakeEngine engine;
    testing::ScriptedDaemon daemon(platform::Clock::monotonic());  // answers nothing
    SignInEnvironment env;
    env.main = &pictureMain();
    env.daemon = &daemon;
    env.desktopPicture = loadDesktopPicture;
    auto window = std::make_unique<RorezovSignInEx>(std::move(env));
    window->setPrivilegeMode(false);
    window->setMechCallbacks(*engine.callbacks());
    window->setMechEngine(engine.ref());
    window->showWindow();
    // Fatal on a mismatch, since front() on an empty list is undefined.
    ASSERT_EQ(window->backdrops().size(), QGuiApplication::screens().size());
    QWidget* backdrop = window->backdrops().front();
    ASSERT_NE(backdrop, nullptr);
    QImage shot = backdrop->grab().toImage();
    // Close to the corner, where a picture fitted inside the screen with bars around it would not
    // reach.
    QColor corner = shot.pixelColor(2, 2);
    if (withPicture) {
      EXPECT_EQ(corner, QColor(200, 20, 20)) << "the picture fills the screen";
      QDir().mkpath(SCREENSHOT_DIR);
      // A quarter-size copy for people to look at; whether it was saved is not checked.
      shot.scaled(shot.size() / 4).save(QString(SCREENSHOT_DIR) + "/backdrop-picture.png");
    } else {
      EXPECT_EQ(corner, QColor(Qt::gray)) << "plain grey";
    }
    // The window goes before `engine` and `daemon`, which it was given pointers to. Only then is
    // posted work run, so that nothing left by this window waits in the shared main thread for the
    // next turn.
    window.reset();
    pictureMain().runPosted();
  }
}

}  // namespace
}  // namespace varovuruz
