// Saves pictures of the ring layers and the check mark for review (see the README), and checks a
// few pixels of each.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPalette>
#include <QTest>

#include "plugin/frame/widgets/checkmark_view.h"
#include "plugin/frame/widgets/circular_progress.h"
#include "plugin/frame/widgets/ring_layers.h"
#include "plugin/frame/widgets/widget_test_support.h"

namespace varovuruz {
namespace {

using testing::saveScreenshot;

bool isBackground(const QColor& c) { return c.red() > 240 && c.green() > 240 && c.blue() > 240; }
bool isAccent(const QColor& c) { return c.blue() > 200 && c.red() < 80; }

class ScreenshotTest : public testing::ManualTime {
 protected:
  void SetUp() override {
    window.setAutoFillBackground(true);
    QPalette palette;
    palette.setColor(QPalette::Window, Qt::white);
    window.setPalette(palette);
    window.resize(120, 120);
  }
  QWidget window;
};

TEST_F(ScreenshotTest, RingLayers) {
  auto* view = new LayerView(main, &window);
  view->resize(120, 120);
  const QPointF c(60, 60);
  auto background = circleLayer(48, c);
  background->setFillColor(QColor());
  background->setLineWidth(1);
  QColor faint = kControlAccentColor;
  faint.setAlphaF(0.5f);
  background->setStrokeColor(faint);
  auto arc = ProgressCircleShapeLayer::make(48, c);
  arc->setLineWidth(3);
  arc->setStrokeColor(kControlAccentColor);
  auto spinner = IndeterminateProgressCircleShapeLayer::make(30, c);
  spinner->setLineWidth(3);
  spinner->setStrokeColor(Qt::darkGray);
  for (const auto& l : {std::shared_ptr<Layer>(background), std::shared_ptr<Layer>(arc),
                        std::shared_ptr<Layer>(spinner)}) {
    view->layer().addSublayer(l);
  }
  spinner->addAnimation(rotateAnimation(), "rotate");
  window.show();
  arc->setProgress(0.6);
  advance(0.125);  // the arc mid-way, the spinner an eighth of a turn on
  const QImage middle = saveScreenshot(window, "ring_layers_moving");
  advance(0.25);
  const QImage image = saveScreenshot(window, "ring_layers_progress_60");
  // Screen coordinates: the arc covers the right side and the bottom, not the left.
  EXPECT_TRUE(isAccent(image.pixelColor(108, 60)));
  EXPECT_TRUE(isAccent(image.pixelColor(60, 108)));
  EXPECT_FALSE(isAccent(image.pixelColor(12, 60)));
  EXPECT_FALSE(isBackground(image.pixelColor(12, 60))) << "the faint circle shows there";
  EXPECT_TRUE(isAccent(middle.pixelColor(108, 60)));
  EXPECT_FALSE(isAccent(middle.pixelColor(60, 108))) << "mid-way the arc is short of the bottom";
}

TEST_F(ScreenshotTest, CheckMarkDrawingAtTheStartMiddleAndEnd) {
  auto* mark = new CheckmarkView(main, QRectF(0, 0, 120, 120), &window);
  mark->setLineWidth(4);
  window.show();
  mark->hide();
  mark->show();
  // The time at which the eased stroke is half drawn.
  double lo = 0, hi = 1;
  for (int i = 0; i < 50; ++i) {
    const double mid = (lo + hi) / 2;
    (TimingFunction::easeOut()(mid) < 0.5 ? lo : hi) = mid;
  }
  const QImage none = saveScreenshot(window, "check_mark_0");
  clock.advance(testing::secs(0.5 * lo));
  const QImage half = saveScreenshot(window, "check_mark_half");
  advance(0.5);
  const QImage full = saveScreenshot(window, "check_mark_1");
  // The mark spans (36, 36)…(84, 84) in screen pixels; its short stroke ends at the lower left
  // corner (52, 76), its long one at the upper right (84, 44).
  EXPECT_TRUE(isBackground(none.pixelColor(52, 75)));
  EXPECT_TRUE(isAccent(half.pixelColor(52, 75)));
  EXPECT_TRUE(isBackground(half.pixelColor(82, 46)));
  EXPECT_TRUE(isAccent(full.pixelColor(82, 46)));
}

// The progress ring as the sign-in window shows it: white, on a dark backdrop.
class RingScreenshotTest : public testing::ManualTime {
 protected:
  void SetUp() override {
    window.setAutoFillBackground(true);
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(30, 34, 44));
    window.setPalette(palette);
    window.resize(120, 120);
    ring = new CircularProgress(main, QRectF(10, 10, 100, 100), &window);
    ring->setColor(Qt::white);
    window.show();
    ring->displayIfNeeded();
    advance(0.3);
  }
  static bool isWhite(const QColor& c) {
    return c.red() > 200 && c.green() > 200 && c.blue() > 200;
  }
  // The backdrop itself, with nothing drawn over it.
  static bool isDark(const QColor& c) { return c.red() < 36 && c.green() < 40 && c.blue() < 50; }
  static int whitePixels(const QImage& image, const QRect& area) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) n += isWhite(image.pixelColor(x, y));
    }
    return n;
  }
  QWidget window;
  CircularProgress* ring = nullptr;
};

TEST_F(RingScreenshotTest, DeterminateAtSixtyPercent) {
  const QImage start = saveScreenshot(window, "ring_white_start");
  EXPECT_GT(whitePixels(start, QRect(40, 50, 40, 20)), 20) << "the 0% label";
  ring->setProgress(0.6);
  advance(0.6);
  const QImage image = saveScreenshot(window, "ring_white_determinate_60");
  // Ring radius 40 around (60, 60) on screen: the arc on the right, the faint circle on the left.
  EXPECT_TRUE(isWhite(image.pixelColor(100, 60)));
  EXPECT_FALSE(isWhite(image.pixelColor(20, 60)));
  EXPECT_FALSE(isDark(image.pixelColor(20, 60)));
}

TEST_F(RingScreenshotTest, IndeterminateSpinning) {
  ring->setIndeterminate(true);
  advance(0.3);
  const QImage image = saveScreenshot(window, "ring_white_indeterminate");
  const int white = whitePixels(image, QRect(0, 0, 120, 120));
  // A quarter arc of a 40-pixel ring, two pixels wide: about 2 × 63 pixels.
  EXPECT_GT(white, 60);
  EXPECT_LT(white, 250);
  EXPECT_EQ(whitePixels(image, QRect(40, 50, 40, 20)), 0) << "no label at 0 while spinning";
}

TEST_F(RingScreenshotTest, CancelButtonOnHover) {
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  ring->setCancellable(true);
  ring->setProgress(0.3);
  QMouseEvent move(QEvent::MouseMove, QPointF(50, 50), ring->mapToGlobal(QPointF(50, 50)),
                   Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(ring, &move);
  advance(1.2);
  const QImage image = saveScreenshot(window, "ring_white_cancel_button");
  EXPECT_FALSE(ring->cancelButton().isHidden());
  EXPECT_TRUE(isWhite(image.pixelColor(60, 60)) || isWhite(image.pixelColor(61, 61)))
      << "the cross in the middle";
  EXPECT_FALSE(isDark(image.pixelColor(45, 75))) << "the button's faint fill";
}

TEST_F(RingScreenshotTest, CheckMarkAtTheEnd) {
  ring->setProgress(1);
  advance(1);
  const QImage image = saveScreenshot(window, "ring_white_check_mark");
  // The mark's corner: (30 + 40/3, 30 + 40/6) in the ring's y-up space, (53, 73) on screen.
  EXPECT_TRUE(isWhite(image.pixelColor(53, 73)));
  EXPECT_TRUE(isWhite(image.pixelColor(100, 60)));
}

}  // namespace
}  // namespace varovuruz
