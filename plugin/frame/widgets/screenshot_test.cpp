// Saves pictures of the ring layers and the check mark for review (see the README), and checks a
// few pixels of each.

#include <gtest/gtest.h>

#include <QPalette>

#include "plugin/frame/widgets/checkmark_view.h"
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

}  // namespace
}  // namespace varovuruz
