/*
 * Runs colour animations on a shape layer under a manual clock and compares two values: the
 * presentation colour, sampled at chosen seconds, and the stored colour, which changes when an
 * animation stops. A stop comes about by settling the layer at a time, by replacing the animation,
 * or by calling the delegate directly.
 */
#include "plugin/frame/widgets/color_animation.h"

#include <gtest/gtest.h>

#include "plugin/frame/widgets/widget_test_support.h"

namespace varovuruz {
namespace {

using testing::expectColorNear;

class ColorAnimationTest : public testing::ManualTime {
 protected:
  void SetUp() override {
    // The host supplies the current time; without one, animateColor would start from the stored
    // colour.
    layer->setHost(&host);
    layer->setStrokeColor(QColor(0, 0, 0));
  }
  QColor shown(double s) const {
    return layer->presentationColor(LayerProperty::strokeColor, at(s));
  }
  std::shared_ptr<ShapeLayer> layer = ShapeLayer::make();
};

TEST_F(ColorAnimationTest, KeyPathNamesAreThePropertyNames) {
  EXPECT_EQ(keyPathName(LayerProperty::strokeColor), "strokeColor");
  EXPECT_EQ(keyPathName(LayerProperty::foregroundColor), "foregroundColor");
  EXPECT_EQ(keyPathName(LayerProperty::backgroundColor), "backgroundColor");
  EXPECT_EQ(keyPathName(LayerProperty::borderColor), "borderColor");
  EXPECT_EQ(keyPathName(LayerProperty::shadowColor), "shadowColor");
}

TEST_F(ColorAnimationTest, AnimatesFromTheCurrentColourAndLeavesTheLayerHoldingTheNewOne) {
  animateColor(layer, LayerProperty::strokeColor, QColor(200, 100, 0), 0.2);
  EXPECT_NE(layer->animation("strokeColor"), nullptr);
  expectColorNear(shown(0), QColor(0, 0, 0));
  // Halfway through 0.2 s, each channel has covered half its way: 200 to 100 and 100 to 50.
  expectColorNear(shown(0.1), QColor(100, 50, 0));
  expectColorNear(shown(0.2), QColor(200, 100, 0));
  expectColorNear(shown(3), QColor(200, 100, 0));  // filled forwards, not removed
  EXPECT_EQ(layer->strokeColor(), QColor(0, 0, 0)) << "the model changes when it stops";
  layer->settleAnimations(at(0.2));
  EXPECT_EQ(layer->strokeColor(), QColor(200, 100, 0));
  EXPECT_NE(layer->animation("strokeColor"), nullptr);
}

TEST_F(ColorAnimationTest, AReplacingAnimationStartsFromTheColourOnScreenAndWins) {
  animateColor(layer, LayerProperty::strokeColor, QColor(200, 0, 0), 0.2);
  // The clock itself has to move, because animateColor samples its start colour at the host's
  // current time.
  clock.advance(testing::secs(0.1));
  const QColor midway = shown(0.1);
  expectColorNear(midway, QColor(100, 0, 0));
  animateColor(layer, LayerProperty::strokeColor, QColor(0, 0, 200), 0.2);
  // The first one stopped unfinished and wrote its colour; the screen does not jump.
  EXPECT_EQ(layer->strokeColor(), QColor(200, 0, 0));
  expectColorNear(shown(0.1), midway);
  // The second run began at 0.1 s, so this is its halfway point between (100, 0, 0) and (0, 0,
  // 200).
  expectColorNear(shown(0.2), QColor(50, 0, 100));
  EXPECT_EQ(layer->animationKeys().size(), 1u);
  // Started at 0.1 s and 0.2 s long, the second run ends at 0.3 s.
  layer->settleAnimations(at(0.3));
  EXPECT_EQ(layer->strokeColor(), QColor(0, 0, 200));
  expectColorNear(shown(0.3), QColor(0, 0, 200));
}

TEST_F(ColorAnimationTest, ACompletionAfterTheLayerIsGoneDoesNothing) {
  animateColor(layer, LayerProperty::strokeColor, QColor(1, 2, 3), 0.2);
  std::shared_ptr<const Animation> animation = layer->animation("strokeColor");
  std::weak_ptr<ShapeLayer> weak = layer;
  // Drops the fixture's strong pointer while `animation` stays held above, so the delegate can
  // still be called after the layer is gone.
  layer.reset();
  ASSERT_TRUE(weak.expired()) << "the completion must not keep the layer alive";
  ASSERT_TRUE(animation->delegate);
  animation->delegate->animationDidStop(true);  // no crash, nothing to write into
}

TEST_F(ColorAnimationTest, AddCallsTheCompletionWithTheFinishedFlag) {
  std::vector<bool> calls;
  auto a = std::make_shared<BasicAnimation>(LayerProperty::fillColor);
  a->toValue = QColor(Qt::green);
  a->duration = 0.1;
  addAnimation(*layer, a, LayerProperty::fillColor, [&](bool f) { calls.push_back(f); });
  EXPECT_EQ(layer->animationKeys(), std::vector<std::string>{"fillColor"});
  layer->settleAnimations(at(0.1));
  EXPECT_EQ(calls, std::vector<bool>{true});
}

}  // namespace
}  // namespace varovuruz
