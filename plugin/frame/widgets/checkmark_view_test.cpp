/*
 * Checks the mark's geometry, its redraw on showing and its behaviour inside a hidden window. Time
 * moves only by advance(), and drawn() reads the stroke end at a chosen moment, so the tests can
 * look at the middle of the half-second animation without waiting. Most of them hide the view
 * first, because only a change from hidden to shown installs the animation.
 */
#include "plugin/frame/widgets/checkmark_view.h"

#include <gtest/gtest.h>

#include "plugin/frame/widgets/widget_test_support.h"

namespace varovuruz {
namespace {

class CheckmarkViewTest : public testing::ManualTime {
 protected:
  void SetUp() override {
    // The sides differ on purpose: the mark must be sized from the height of 60, not the width of
    // 100.
    window.resize(100, 60);
    view = new CheckmarkView(main, QRectF(0, 0, 100, 60), &window);
    window.show();
  }
  double drawn(double s) const {
    return view->shapeLayer().presentationNumber(LayerProperty::strokeEnd, at(s));
  }
  QWidget window;
  CheckmarkView* view = nullptr;
};

TEST_F(CheckmarkViewTest, TheMarkFillsTheMiddleOfTheSmallerSide) {
  const ShapeLayer& mark = view->shapeLayer();
  EXPECT_EQ(mark.frame(), QRectF(18, 18, 24, 24));
  const QPainterPath& path = mark.path();
  ASSERT_EQ(path.elementCount(), 3);
  EXPECT_EQ(QPointF(path.elementAt(0)), QPointF(0, 12));
  EXPECT_EQ(QPointF(path.elementAt(1)), QPointF(8, 4));
  EXPECT_EQ(QPointF(path.elementAt(2)), QPointF(24, 20));
  EXPECT_EQ(mark.strokeColor(), kControlAccentColor);
  EXPECT_DOUBLE_EQ(mark.lineWidth(), 2);
  EXPECT_FALSE(mark.fillColor().isValid());
  EXPECT_EQ(mark.lineCap(), LineCap::round);
  EXPECT_EQ(mark.lineJoin(), LineJoin::miter);
  // Shown from the start, fully drawn, with no animation.
  EXPECT_TRUE(mark.animationKeys().empty());
  // No hide came first, so strokeEnd has its resting value of 1 rather than an animated one.
  EXPECT_DOUBLE_EQ(drawn(0), 1);
  // Resizing later does not move the mark.
  view->resize(300, 300);
  EXPECT_EQ(view->shapeLayer().frame(), QRectF(18, 18, 24, 24));
}

TEST_F(CheckmarkViewTest, ShowingAfterHidingDrawsTheMarkAgainOverHalfASecond) {
  view->hide();
  EXPECT_TRUE(view->hiddenFlag());
  view->show();
  ASSERT_NE(view->shapeLayer().animation(CheckmarkView::kAnimationKey), nullptr);
  EXPECT_DOUBLE_EQ(drawn(0), 0);
  // 0.25 s is half of the 0.5 s duration, so the stroke end equals the easing curve at 0.5. The
  // two bounds below hold apart from the curve's exact value: easing out is past half-way by then.
  EXPECT_NEAR(drawn(0.25), TimingFunction::easeOut()(0.5), 1e-9);
  EXPECT_GT(drawn(0.25), 0.5);
  EXPECT_LT(drawn(0.25), 1);
  // The frame driver ends the animation; the mark stays drawn.
  advance(0.6);
  EXPECT_EQ(view->shapeLayer().animation(CheckmarkView::kAnimationKey), nullptr);
  EXPECT_DOUBLE_EQ(drawn(1), 1);
  EXPECT_FALSE(view->isDrawingFrames());
}

TEST_F(CheckmarkViewTest, ShowingAShownViewDoesNotRestartItsDrawing) {
  view->hide();
  view->show();
  advance(0.2);
  const auto begin = view->shapeLayer().animationBegin(CheckmarkView::kAnimationKey);
  // Both calls end in setVisible(true) with hidden_ already false, so the early return leaves the
  // begin time alone.
  view->show();
  view->setVisible(true);
  EXPECT_EQ(view->shapeLayer().animationBegin(CheckmarkView::kAnimationKey), begin);
  // Hiding mid-way removes the drawing; hiding again changes nothing.
  view->hide();
  EXPECT_EQ(view->shapeLayer().animation(CheckmarkView::kAnimationKey), nullptr);
  view->hide();
  EXPECT_EQ(view->shapeLayer().animation(CheckmarkView::kAnimationKey), nullptr);
}

TEST_F(CheckmarkViewTest, ColourAndWidthReachTheLayerWhileHidden) {
  view->hide();
  view->setColor(Qt::white);
  view->setLineWidth(5);
  EXPECT_EQ(view->shapeLayer().strokeColor(), QColor(Qt::white));
  EXPECT_DOUBLE_EQ(view->shapeLayer().lineWidth(), 5);
}

TEST_F(CheckmarkViewTest, NothingAnimatesWhileTheWindowIsHidden) {
  // The view is hidden before its window, so that the later show() flips the view's own flag and
  // installs the animation even though nothing is on screen.
  view->hide();
  window.hide();
  view->show();  // shown inside a hidden window: the drawing is installed, no frames run
  ASSERT_NE(view->shapeLayer().animation(CheckmarkView::kAnimationKey), nullptr);
  advance(0.1);
  EXPECT_FALSE(view->isDrawingFrames());
  // Its end still arrives, without frames; showing the window later does not restart it.
  advance(1);
  EXPECT_EQ(view->shapeLayer().animation(CheckmarkView::kAnimationKey), nullptr);
  window.show();
  EXPECT_EQ(view->shapeLayer().animation(CheckmarkView::kAnimationKey), nullptr);
  EXPECT_DOUBLE_EQ(drawn(1.2), 1);
}

}  // namespace
}  // namespace varovuruz
