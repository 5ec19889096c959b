/*
 * Exercises the layer model without waiting for real time or showing a window. Tests write
 * properties or add animations to layers whose host reads a manual clock, then ask for
 * presentation values at chosen instants, so results depend on arithmetic alone. Reading a value
 * does not end an animation: delegates and completion blocks hear of a natural end through
 * settleAnimations, which the tests call themselves. Geometry, text measurement and painting into
 * an image are checked with direct calls.
 */
#include "plugin/frame/widgets/layers.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <cmath>
#include <numbers>

#include "plugin/frame/widgets/ring_layers.h"
#include "plugin/frame/widgets/widget_test_support.h"

namespace varovuruz {
namespace {

using testing::ManualTime;
using testing::secs;

class LayersTest : public ManualTime {
 protected:
  std::shared_ptr<ShapeLayer> attached() {
    auto layer = ShapeLayer::make();
    // The layer keeps a plain pointer and does not own the host, so the host must outlive the
    // layer. The host's clock gives implicit and explicit animations their start time.
    layer->setHost(&host);
    return layer;
  }
};

TEST_F(LayersTest, TimingCurvesKeepTheirEndsAndShape) {
  // Keeping addresses is sound because each named curve is made once and returned by reference.
  for (const TimingFunction* f :
       {&TimingFunction::defaultCurve(), &TimingFunction::linear(), &TimingFunction::easeIn(),
        &TimingFunction::easeOut(), &TimingFunction::easeInOut()}) {
    EXPECT_DOUBLE_EQ((*f)(0), 0);
    EXPECT_DOUBLE_EQ((*f)(1), 1);
  }
  EXPECT_NEAR(TimingFunction::linear()(0.3), 0.3, 1e-6);
  // Ease-out runs ahead early, ease-in lags; ease-in-out is symmetric.
  EXPECT_GT(TimingFunction::easeOut()(0.5), 0.6);
  EXPECT_LT(TimingFunction::easeIn()(0.5), 0.4);
  EXPECT_NEAR(TimingFunction::easeInOut()(0.5), 0.5, 1e-6);
  // Symmetry means f(t) + f(1 - t) = 1, checked here with t = 0.2.
  EXPECT_NEAR(TimingFunction::easeInOut()(0.2) + TimingFunction::easeInOut()(0.8), 1, 1e-6);
}

TEST_F(LayersTest, StrokeEndAnimatesImplicitlyAsTheTransactionSays) {
  auto layer = attached();
  // A shape layer starts with a stroke end of 1. Setting 0 without an animation gives the next
  // write a known start and leaves nothing else running.
  withoutImplicitAnimations([&] { layer->setStrokeEnd(0); });
  EXPECT_TRUE(layer->animationKeys().empty());

  Transaction::begin();
  Transaction::setAnimationDuration(0.5);
  Transaction::setAnimationTimingFunction(TimingFunction::easeOut());
  layer->setStrokeEnd(0.8);
  Transaction::commit();

  EXPECT_DOUBLE_EQ(layer->strokeEnd(), 0.8);  // the model holds the new value at once
  // 0.125 s into a 0.5 s animation is progress 0.25; the next line samples progress 0.5.
  const double quarter = layer->presentationNumber(LayerProperty::strokeEnd, at(0.125));
  const double middle = layer->presentationNumber(LayerProperty::strokeEnd, at(0.25));
  // The move runs from 0 to 0.8, so the value is 0.8 times the eased progress.
  EXPECT_NEAR(middle, 0.8 * TimingFunction::easeOut()(0.5), 1e-6);
  EXPECT_GT(middle, quarter);
  EXPECT_GT(middle, 0.4);  // eased out: ahead of a linear move
  EXPECT_DOUBLE_EQ(layer->presentationNumber(LayerProperty::strokeEnd, at(0.5)), 0.8);
  // A second write mid-way starts from what is on screen.
  clock.advance(secs(0.25));
  // This write falls outside the transaction above, so the default duration applies. It begins at
  // 0.25 s and must have arrived by 0.5 s, which allows the default at most 0.25 s. The times
  // given to at() still count from the start of the test, not from the advanced clock.
  layer->setStrokeEnd(0.2);
  EXPECT_NEAR(layer->presentationNumber(LayerProperty::strokeEnd, at(0.25)), middle, 1e-6);
  EXPECT_NEAR(layer->presentationNumber(LayerProperty::strokeEnd, at(0.5)), 0.2, 1e-6);
}

TEST_F(LayersTest, ViewLayersAndNullActionsDoNotAnimateImplicitly) {
  auto view = attached();
  view->setViewBacking(true);
  view->setOpacity(0.5);
  EXPECT_TRUE(view->animationKeys().empty());

  auto muted = attached();
  // The set holds key-path names and mutes just those listed, so the opacity write below still
  // adds an animation under its own name.
  muted->setNullActions(std::set<std::string>{"strokeEnd"});
  muted->setStrokeEnd(0.3);
  EXPECT_TRUE(muted->animationKeys().empty());
  muted->setOpacity(0.4);
  EXPECT_EQ(muted->animationKeys(), std::vector<std::string>{"opacity"});

  // Colours never animate implicitly: they change through explicit animations.
  auto plain = attached();
  plain->setStrokeColor(Qt::red);
  EXPECT_TRUE(plain->animationKeys().empty());
}

TEST_F(LayersTest, RotationAfterWholeAndPartSeconds) {
  auto layer = attached();
  layer->addAnimation(rotateAnimation(), "rotate");
  struct Case {
    // The angle depends on the fraction of the current one-second turn, and is negative because
    // the spin is clockwise in y-up space. At 3.75 s the fraction is 0.75, giving -0.75 × 2π =
    // -1.5π; at 10.5 s it is 0.5, giving -π.
    double seconds, radians;
  } cases[] = {{0, 0},
               {0.25, -std::numbers::pi / 2},
               {0.5, -std::numbers::pi},
               {3.75, -1.5 * std::numbers::pi},
               {10.5, -std::numbers::pi}};
  for (const Case& c : cases) {
    EXPECT_NEAR(layer->presentationNumber(LayerProperty::transform, at(c.seconds)), c.radians, 1e-9)
        << c.seconds;
  }
  EXPECT_DOUBLE_EQ(layer->rotation(), 0);  // the model never turns
  std::optional<TimePoint> nextEnd;
  // An endless animation on a visible layer keeps the result true, but it contributes no end time.
  EXPECT_TRUE(layer->settleAnimations(at(100), &nextEnd));
  EXPECT_FALSE(nextEnd) << "a spin for ever has no end";
  EXPECT_NE(layer->animation("rotate"), nullptr);
}

TEST_F(LayersTest, FinishedAnimationsTellTheirDelegateOnceAndGoWhenRemovedOnCompletion) {
  auto layer = attached();
  std::vector<bool> stops;
  auto a = std::make_shared<BasicAnimation>(LayerProperty::lineWidth);
  a->fromValue = 1.0;
  a->toValue = 5.0;
  a->duration = 1;
  a->delegate = std::make_shared<AnimationDelegate>();
  a->delegate->didStopHandler = [&](bool finished) { stops.push_back(finished); };
  layer->addAnimation(a, "width");

  std::optional<TimePoint> nextEnd;
  EXPECT_TRUE(layer->settleAnimations(at(0.5), &nextEnd));
  EXPECT_EQ(nextEnd, at(1));
  EXPECT_TRUE(stops.empty());
  // The end instant itself counts as over: begun at 0 with a duration of 1, the animation finishes
  // at exactly 1.
  EXPECT_FALSE(layer->settleAnimations(at(1)));
  EXPECT_EQ(stops, std::vector<bool>{true});
  EXPECT_EQ(layer->animation("width"), nullptr);
  // Settling again must not repeat the call, since the animation has already left the layer.
  layer->settleAnimations(at(2));
  EXPECT_EQ(stops, std::vector<bool>{true});
  // Without fill the model shows again once the animation is over.
  EXPECT_DOUBLE_EQ(layer->presentationNumber(LayerProperty::lineWidth, at(2)), 1);

  // Replaced under the same key: the first hears at once that it did not finish.
  layer->addAnimation(a, "width");
  // The same object can be added twice because the start time lives in the layer, not in the
  // animation. The earlier run reports false here, and the explicit removal below adds another
  // false.
  layer->addAnimation(a, "width");
  EXPECT_EQ(stops, (std::vector<bool>{true, false}));
  EXPECT_EQ(layer->animationKeys().size(), 1u);
  layer->removeAnimation("width");
  EXPECT_EQ(stops, (std::vector<bool>{true, false, false}));
}

TEST_F(LayersTest, RepeatAndFillForwardsDecideWhatShowsAfterTheEnd) {
  auto layer = attached();
  auto a = std::make_shared<BasicAnimation>(LayerProperty::opacity);
  a->fromValue = 0.0;
  a->toValue = 1.0;
  a->duration = 1;
  a->repeatCount = 2;
  a->fillMode = FillMode::forwards;
  a->isRemovedOnCompletion = false;
  layer->addAnimation(a, "fade");
  // Two runs of 1 s end at 2 s. At 1.25 s the second run is at progress 0.25, which is also the
  // value, as no timing function means linear.
  EXPECT_NEAR(layer->presentationNumber(LayerProperty::opacity, at(1.25)), 0.25, 1e-9);
  // The result is false although the animation stays under its key: a held end value no longer
  // changes what is drawn, so no more frames are needed.
  EXPECT_FALSE(layer->settleAnimations(at(2)));
  EXPECT_NE(layer->animation("fade"), nullptr);  // kept, and held at its end
  EXPECT_DOUBLE_EQ(layer->presentationNumber(LayerProperty::opacity, at(5)), 1);
}

TEST_F(LayersTest, KeyframesUseTheirSegmentTiming) {
  auto layer = attached();
  auto a = std::make_shared<KeyframeAnimation>(LayerProperty::strokeEnd);
  a->values = {0.0, 1.0, 0.5};
  a->keyTimes = {0, 0.5, 1};
  a->timingFunctions = {TimingFunction::easeOut(), TimingFunction::linear()};
  a->duration = 2;
  layer->addAnimation(a, "k");
  // 0.5 s of 2 s is progress 0.25, halfway through the first segment (0 to 0.5), so that segment's
  // ease-out is evaluated at 0.5 on the way from 0 to 1.
  EXPECT_NEAR(layer->presentationNumber(LayerProperty::strokeEnd, at(0.5)),
              TimingFunction::easeOut()(0.5), 1e-9);
  // Progress 0.75 is halfway through the second segment, and linear timing from 1 to 0.5 gives
  // 0.75.
  EXPECT_NEAR(layer->presentationNumber(LayerProperty::strokeEnd, at(1.5)), 0.75, 1e-9);
}

TEST_F(LayersTest, TransactionCompletionWaitsForItsAnimations) {
  auto layer = attached();
  int completed = 0;
  Transaction::begin();
  Transaction::setAnimationDuration(0.5);
  Transaction::setCompletionBlock([&] { ++completed; });
  layer->setStrokeEnd(0.5);
  Transaction::commit();
  EXPECT_EQ(completed, 0);
  layer->settleAnimations(at(0.4));
  EXPECT_EQ(completed, 0);
  // The block runs from inside this call, when the last animation the transaction was waiting for
  // ends.
  layer->settleAnimations(at(0.5));
  EXPECT_EQ(completed, 1);

  // Nothing animated: the block runs at the commit.
  Transaction::begin();
  // With actions disabled the write below adds no animation, so the block has nothing to wait for.
  Transaction::setDisableActions(true);
  Transaction::setCompletionBlock([&] { ++completed; });
  layer->setStrokeEnd(0.1);
  Transaction::commit();
  EXPECT_EQ(completed, 2);
}

TEST_F(LayersTest, FrameFollowsPositionAndAnchor) {
  auto layer = Layer::make();
  layer->setFrame({10, 20, 40, 30});
  // With the default anchor of (0.5, 0.5) the position is the frame's centre: 10 + 40 / 2 = 30 and
  // 20 + 30 / 2 = 35.
  EXPECT_EQ(layer->position(), QPointF(30, 35));
  // Moving the anchor keeps position and size, so the frame shifts until its lower-left corner
  // sits at (30, 35).
  layer->setAnchorPoint({0, 0});
  EXPECT_EQ(layer->frame(), QRectF(30, 35, 40, 30));
}

TEST_F(LayersTest, TextLayerMeasuresItsFont) {
  auto text = TextLayer::make();
  text->setString("100%");
  text->setFontSize(20);
  const QSizeF wide = text->preferredFrameSize();
  text->setFontSize(40);
  const QSizeF big = text->preferredFrameSize();
  EXPECT_GT(wide.width(), 0);
  // The size doubles, but the bound is 1.6 because font metrics need not scale exactly.
  EXPECT_GT(big.height(), wide.height() * 1.6);
  EXPECT_GT(big.width(), wide.width() * 1.6);
}

TEST_F(LayersTest, RenderingIsYUpWithSublayersOverTheBackground) {
  auto root = Layer::make();
  root->setHost(&host);
  // The anchor goes first so that setFrame puts the position at (0, 0). Set afterwards, it would
  // leave the position at (10, 10) and move the frame there.
  root->setAnchorPoint({0, 0});
  root->setFrame({0, 0, 20, 20});
  root->setBackgroundColor(Qt::blue);
  auto low = Layer::make();
  low->setFrame({0, 0, 20, 5});  // the bottom band in y-up terms
  low->setBackgroundColor(Qt::red);
  root->addSublayer(low);

  QImage image(20, 20, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  // Translating by the height and then negating y maps y to 20 - y, so the red band from 0 to 5
  // lands on image rows 15 to 19.
  painter.translate(0, 20);
  painter.scale(1, -1);
  root->render(painter, clock.now());
  // Painting must end before the pixels are read and before another painter opens on the same
  // image.
  painter.end();
  EXPECT_EQ(image.pixelColor(10, 18), QColor(Qt::red));  // bottom row on screen
  EXPECT_EQ(image.pixelColor(10, 2), QColor(Qt::blue));  // top row on screen
  // A hidden sublayer is skipped when drawing, so the root's blue shows where the band was.
  low->setHidden(true);
  image.fill(Qt::transparent);
  QPainter again(&image);
  again.translate(0, 20);
  again.scale(1, -1);
  root->render(again, clock.now());
  again.end();
  EXPECT_EQ(image.pixelColor(10, 18), QColor(Qt::blue));
}

}  // namespace
}  // namespace varovuruz
