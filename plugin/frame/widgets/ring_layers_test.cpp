/*
 * Checks path geometry, layer set-up, animation timing, colour arithmetic and control actions. The
 * fixture supplies a clock, a main thread and a layer host that the tests step by hand, so moments
 * within an animation can be checked exactly without waiting. Geometry is compared with small
 * tolerances because arc points come from sines and cosines; one test renders to an image to
 * confirm the direction on screen.
 */
#include "plugin/frame/widgets/ring_layers.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QImage>
#include <QPainter>
#include <cmath>

#include "plugin/frame/widgets/widget_test_support.h"

namespace varovuruz {
namespace {

using testing::expectColorNear;

void expectPointNear(QPointF actual, QPointF expected) {
  EXPECT_NEAR(actual.x(), expected.x(), 1e-9);
  EXPECT_NEAR(actual.y(), expected.y(), 1e-9);
}

// A curve keeps its end point third, after the two control points; a move or line has just the
// first. A close has no point of its own, so it should not be passed here.
QPointF endOf(const BezierPath::Element& e) {
  return e.type == BezierPath::ElementType::curveTo ? e.points[2] : e.points[0];
}

class RingLayersTest : public testing::ManualTime {};

TEST_F(RingLayersTest, ProgressCircleStartsAtTheTopAndRunsClockwise) {
  const BezierPath path = BezierPath::progressCircle(10, {0, 0});
  ASSERT_EQ(path.elementCount(), 5u);  // a move and four quarter curves
  EXPECT_EQ(path.element(0).type, BezierPath::ElementType::moveTo);
  expectPointNear(path.element(0).points[0], {0, 10});
  expectPointNear(endOf(path.element(1)), {10, 0});  // the right side first
  expectPointNear(endOf(path.element(2)), {0, -10});
  expectPointNear(endOf(path.element(4)), {0, 10});
}

TEST_F(RingLayersTest, CircleDefaultsRunCounterClockwiseFromTheRight) {
  const BezierPath path = BezierPath::circle(5, {20, 30});
  expectPointNear(path.element(0).points[0], {25, 30});
  expectPointNear(endOf(path.element(1)), {20, 35});  // up first: counter-clockwise
  expectPointNear(endOf(path.element(path.elementCount() - 1)), {25, 30});
  // Curve points lie on the circle at their middle.
  const QPainterPath painterPath = path.cgPath();
  // A cubic only approximates a quarter circle, with a radius error of about 0.03 %. For a radius
  // of 5 that is near 0.0014, well within the 0.01 allowed.
  for (double t : {0.1, 0.3, 0.55, 0.9}) {
    const QPointF p = painterPath.pointAtPercent(t);
    EXPECT_NEAR(std::hypot(p.x() - 20, p.y() - 30), 5, 0.01);
  }
}

TEST_F(RingLayersTest, CgPathConvertsElementByElement) {
  BezierPath path;
  path.moveTo({1, 2});
  path.lineTo({3, 4});
  path.curveTo({9, 9}, {5, 6}, {7, 8});
  path.closePath();
  const QPainterPath p = path.cgPath();
  ASSERT_EQ(p.elementCount(), 6);  // move, line, three curve points, the closing line
  EXPECT_EQ(QPointF(p.elementAt(0)), QPointF(1, 2));
  EXPECT_EQ(QPointF(p.elementAt(1)), QPointF(3, 4));
  EXPECT_EQ(QPointF(p.elementAt(2)), QPointF(5, 6));
  // Indices 2 and 3 hold the control points, so the end of the curve is at 4. The closing line at
  // 5 is there because the curve did not end at the start point.
  EXPECT_EQ(QPointF(p.elementAt(4)), QPointF(9, 9));
  EXPECT_EQ(QPointF(p.elementAt(5)), QPointF(1, 2));
  // Appending an arc to a path joins it with a line.
  BezierPath joined;
  joined.moveTo({0, 0});
  joined.appendArc({10, 0}, 2, 0, 90);
  EXPECT_EQ(joined.element(1).type, BezierPath::ElementType::lineTo);
  // The arc's own start: centre 10 plus radius 2 at angle 0.
  expectPointNear(joined.element(1).points[0], {12, 0});
}

TEST_F(RingLayersTest, ProgressLayerDrawsNothingUntilItsProgressRisesAndResetsAtOnce) {
  auto arc = ProgressCircleShapeLayer::make(40, {50, 50});
  arc->setHost(&host);
  EXPECT_DOUBLE_EQ(arc->progress(), 0);
  EXPECT_TRUE(arc->animationKeys().empty());
  EXPECT_FALSE(arc->fillColor().isValid());
  EXPECT_EQ(arc->lineCap(), LineCap::round);

  arc->setProgress(1);
  // The plain write started an implicit animation, which gives the reset below something to
  // remove.
  EXPECT_EQ(arc->animationKeys(), std::vector<std::string>{"strokeEnd"});
  clock.advance(testing::secs(0.1));
  arc->resetProgress();
  EXPECT_DOUBLE_EQ(arc->progress(), 0);
  EXPECT_TRUE(arc->animationKeys().empty());
  // The value on screen has to be 0 as well, not just the stored one: with the animation still in
  // place the arc would stay visible.
  EXPECT_DOUBLE_EQ(arc->presentationNumber(LayerProperty::strokeEnd, clock.now()), 0);
}

TEST_F(RingLayersTest, HalfProgressStrokesTheRightHalfOnScreen) {
  auto arc = ProgressCircleShapeLayer::make(40, {50, 50});
  arc->setStrokeColor(Qt::black);
  arc->setLineWidth(4);
  // Without this the rendered frame could show an animated value instead of exactly one half.
  withoutImplicitAnimations([&] { arc->setProgress(0.5); });
  QImage image(100, 100, QImage::Format_ARGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  // Image rows run downwards while layer coordinates run upwards. The shift and the flip map layer
  // y to 100 - y, so the top of the ring lands at the top of the image.
  painter.translate(0, 100);
  painter.scale(1, -1);
  arc->render(painter, clock.now());
  painter.end();
  // The stroke covers radii 38 to 42 around (50, 50). Half the path, clockwise from the top, fills
  // the right side only. The diagonal samples lie about 28 from the centre on both axes, which is
  // 40 times the cosine of 45 degrees.
  EXPECT_EQ(image.pixelColor(90, 50), QColor(Qt::black));  // right
  EXPECT_EQ(image.pixelColor(10, 50), QColor(Qt::white));  // left
  EXPECT_EQ(image.pixelColor(78, 22), QColor(Qt::black));  // upper right on screen
  EXPECT_EQ(image.pixelColor(22, 78), QColor(Qt::white));  // lower left on screen
}

TEST_F(RingLayersTest, SpinnerArcLiesAroundItsPositionAndTurnsAboutIt) {
  auto spinner = IndeterminateProgressCircleShapeLayer::make(40, {50, 50});
  EXPECT_EQ(spinner->position(), QPointF(50, 50));
  EXPECT_EQ(spinner->anchorPoint(), QPointF(0.5, 0.5));
  // Path coordinates are relative to the layer: the arc is centred on the origin, and the position
  // alone moves it to (50, 50). It starts at the bottom, 270 degrees, and ends on the right.
  EXPECT_EQ(spinner->path().pointAtPercent(0), QPointF(0, -40));
  const QPointF end = spinner->path().pointAtPercent(1);
  EXPECT_NEAR(end.x(), 40, 1e-9);
  EXPECT_NEAR(end.y(), 0, 1e-9);
  EXPECT_FALSE(spinner->fillColor().isValid());
}

TEST_F(RingLayersTest, AdjustingMultipliesEachComponent) {
  struct Case {
    QColor color;
    double h, s, b, a;
    Hsba expected;
  } cases[] = {
      {QColor::fromHsvF(0.5f, 1, 1, 1), 0, -0.4, -0.2, 0, {0.5, 0.6, 0.8, 1}},
      {QColor::fromHsvF(0.2f, 0.5f, 0.5f, 0.5f), 0, 0, 0, 0, {0.2, 0.5, 0.5, 0.5}},
      {QColor(Qt::white), 0.5, -0.4, -0.2, 0, {0, 0, 0.8, 1}},                   // no hue: stays 0
      {QColor::fromHsvF(0.4f, 0.8f, 0.9f, 1), 0, 1, 1, -0.5, {0.4, 1, 1, 0.5}},  // clamped
  };
  for (const Case& c : cases) {
    // Read back through hsba() so that a missing hue compares as 0. In the last case saturation
    // 0.8 and brightness 0.9 double to 1.6 and 1.8 and are cut to 1, while alpha halves.
    const Hsba r = hsba(adjusting(c.color, c.h, c.s, c.b, c.a));
    EXPECT_NEAR(r.hue, c.expected.hue, 0.005);
    EXPECT_NEAR(r.saturation, c.expected.saturation, 0.005);
    EXPECT_NEAR(r.brightness, c.expected.brightness, 0.005);
    EXPECT_NEAR(r.alpha, c.expected.alpha, 0.005);
  }
}

TEST_F(RingLayersTest, TextLayerWithoutSizeOrColourKeepsTheDefaultsAndShowsChangesAtOnce) {
  auto label = textLayer("0%", std::nullopt, QColor());
  EXPECT_EQ(label->string(), "0%");
  // Compared with a fresh layer, so the test does not depend on what the default size is.
  EXPECT_DOUBLE_EQ(label->fontSize(), TextLayer().fontSize());
  EXPECT_FALSE(label->foregroundColor().isValid());
  EXPECT_EQ(label->nullActions(), std::set<std::string>{"contents"});
  EXPECT_FALSE(implicitAnimations(*label));
  EXPECT_EQ(textLayer("x", 12.0, Qt::red)->fontSize(), 12);
  setImplicitAnimations(*label, true);
  EXPECT_TRUE(implicitAnimations(*label));
}

TEST_F(RingLayersTest, AnimateLayersRunsAfterItsDelayInsideATimedTransaction) {
  auto arc = ProgressCircleShapeLayer::make(10, {0, 0});
  arc->setHost(&host);
  int done = 0;
  // The callbacks capture locals by reference, which works because the test advances time itself
  // while those locals are still alive.
  animateLayers(
      main, 0.5, 1, TimingFunction::easeOut(), [&] { arc->setProgress(1); }, [&] { ++done; });
  main.advance(testing::secs(0.999));
  EXPECT_DOUBLE_EQ(arc->progress(), 0);
  main.advance(testing::secs(0.001));
  // The stored value jumps to its target as soon as the block runs; only the presented value takes
  // time to follow.
  EXPECT_DOUBLE_EQ(arc->progress(), 1);
  // The block ran at 1 second and lasts 0.5, so 1.25 is halfway and the curve is read at 0.5.
  EXPECT_NEAR(arc->presentationNumber(LayerProperty::strokeEnd, at(1.25)),
              TimingFunction::easeOut()(0.5), 1e-6);
  // The completion is due once the animation has run out, at 1 + 0.5 seconds.
  arc->settleAnimations(at(1.5));
  EXPECT_EQ(done, 1);
}

// Derives from both QObject and Control, which the cast in setOnAction() relies on, and names
// itself as the control object.
class Button : public QObject, public Control {
 protected:
  QObject* controlObject() override { return this; }
};

TEST_F(RingLayersTest, OnActionPointsTheControlAtItsClosureEvenWhenNone) {
  Button button;
  EXPECT_FALSE(button.sendAction());  // no target
  int calls = 0;
  Control* sender = nullptr;
  button.setOnAction([&](Control& c) {
    ++calls;
    sender = &c;
  });
  EXPECT_EQ(button.target(), &button);
  EXPECT_TRUE(button.sendAction());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sender, &button);
  // Clearing the closure leaves target and action in place, so sendAction() still returns true:
  // its result says that an action was performed, not that a closure ran.
  button.setOnAction(nullptr);
  EXPECT_EQ(button.target(), &button);
  EXPECT_TRUE(button.action());
  EXPECT_TRUE(button.sendAction());  // fires, and the empty closure does nothing
  EXPECT_EQ(calls, 1);
}

TEST_F(RingLayersTest, ModalOrSheetIsSeenFromTheWindow) {
  QWidget window;
  window.show();
  EXPECT_FALSE(isShowingModalOrSheet(&window));
  auto* sheet = new QDialog(&window);
  // Set before show(), since Qt applies a change of modality only when the window is next shown.
  // The window owns the sheet as its parent and deletes it.
  sheet->setWindowModality(Qt::WindowModal);
  sheet->show();
  EXPECT_TRUE(isShowingModalOrSheet(&window));
  sheet->hide();
  EXPECT_FALSE(isShowingModalOrSheet(&window));
}

}  // namespace
}  // namespace varovuruz
