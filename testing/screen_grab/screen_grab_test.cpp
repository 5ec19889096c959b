// The screen grab against virtual displays the test starts itself (Xvfb on a local socket only):
// the PNG is the display's whole screen, the display named and no other, and a display that no
// server serves gives no PNG.

#include "testing/screen_grab/screen_grab.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <filesystem>
#include <memory>
#include <string>

#include "testing/authd_support/authd_test_support.h"
#include "testing/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kXvfb[] = "/usr/bin/Xvfb";

// An X server of its own, with a screen of the given size and a plain root window.
class VirtualDisplay {
 public:
  VirtualDisplay(const std::string& size, bool whiteRoot)
      : server_({kXvfb, "-displayfd", "1", "-screen", "0", size + "x24", "-nolisten", "tcp",
                 whiteRoot ? "-wr" : "-br"}) {
    if (auto number = server_.readLine(60s)) name_ = ":" + *number;
  }
  ~VirtualDisplay() { stop(); }

  const std::string& name() const { return name_; }
  void stop() {
    if (!server_.running()) return;
    server_.signal(SIGTERM);
    server_.wait(60s);
  }

 private:
  testing_support::ChildProcess server_;
  std::string name_;
};

class ScreenGrab : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(kXvfb, X_OK), 0) << "Xvfb is missing: run scripts/setup";
  }
  testing_support::TempRoot dir;
};

TEST_F(ScreenGrab, ThePngIsTheWholeScreenOfTheDisplayNamed) {
  struct Case {
    std::string size;
    bool whiteRoot;
    int width, height;
    QRgb colour;
  };
  // Two displays at once, each grabbed by name: sizes and colours tell them apart.
  const Case cases[] = {{"320x200", true, 320, 200, qRgb(255, 255, 255)},
                        {"640x480", false, 640, 480, qRgb(0, 0, 0)}};
  std::vector<std::unique_ptr<VirtualDisplay>> displays;
  for (const Case& c : cases) {
    displays.push_back(std::make_unique<VirtualDisplay>(c.size, c.whiteRoot));
    ASSERT_FALSE(displays.back()->name().empty()) << "Xvfb did not start";
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::string png = dir.path("/screen-" + std::to_string(i) + ".png");
    std::string error;
    ASSERT_TRUE(testing_support::grabDisplay(SCREEN_GRAB_PATH, displays[i]->name(), png, &error))
        << error;
    QImage shot(QString::fromStdString(png));
    ASSERT_FALSE(shot.isNull()) << png;
    EXPECT_EQ(shot.width(), c.width);
    EXPECT_EQ(shot.height(), c.height);
    for (QPoint p :
         {QPoint(0, 0), QPoint(c.width / 2, c.height / 2), QPoint(c.width - 1, c.height - 1)}) {
      EXPECT_EQ(QColor(shot.pixel(p)).rgb(), QColor(c.colour).rgb()) << c.size << " at " << p.x();
    }
  }
}

TEST_F(ScreenGrab, ADisplayNobodyServesGivesNoPng) {
  // Not one that just ended: a server of another test may take its number at once. Servers
  // started with -displayfd take the lowest free numbers, so this one stays unserved.
  const std::string name = ":64999";
  ASSERT_FALSE(fs::exists("/tmp/.X11-unix/X64999"));
  std::string png = dir.path("/gone.png");
  std::string error;
  EXPECT_FALSE(testing_support::grabDisplay(SCREEN_GRAB_PATH, name, png, &error));
  EXPECT_FALSE(fs::exists(png));
  EXPECT_FALSE(error.empty());
}

TEST_F(ScreenGrab, AFileThatCannotBeWrittenIsAFailureWithTheReason) {
  VirtualDisplay display("320x200", true);
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  std::string png = dir.path("/no/such/folder/screen.png");
  std::string error;
  EXPECT_FALSE(testing_support::grabDisplay(SCREEN_GRAB_PATH, display.name(), png, &error));
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
}

}  // namespace
