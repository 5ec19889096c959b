/*
 * A colour change runs as an animation from the colour on screen, and the stop handler then writes
 * the target into the layer, so the stored value changes only at the stop.
 */
#include "plugin/frame/widgets/color_animation.h"

#include <string>

namespace varovuruz {

void animateColor(const std::shared_ptr<Layer>& layer, LayerProperty keyPath, const QColor& color,
                  Seconds duration) {
  if (!layer) return;
  auto animation = std::make_shared<BasicAnimation>(keyPath);
  // From what is on screen, so replacing a running animation does not jump.
  const std::optional<TimePoint> now =
      layer->host() ? std::optional<TimePoint>(layer->host()->now()) : std::nullopt;
  // Without a host there is no clock to sample at, so the stored value serves as the start.
  animation->fromValue = now ? layer->presentationValue(keyPath, *now) : layer->value(keyPath);
  animation->toValue = color;
  animation->duration = duration;
  animation->fillMode = FillMode::forwards;
  animation->isRemovedOnCompletion = false;
  // A strong pointer would close a cycle from layer to animation to delegate to handler and back.
  std::weak_ptr<Layer> weak = layer;
  addAnimation(*layer, std::move(animation), keyPath, [weak, keyPath, color](bool) {
    if (auto l = weak.lock()) l->setValue(keyPath, color);
  });
}

void addAnimation(Layer& layer, std::shared_ptr<Animation> animation, LayerProperty keyPath,
                  std::function<void(bool finished)> completion) {
  auto delegate = std::make_shared<AnimationDelegate>();
  delegate->didStopHandler = std::move(completion);
  animation->delegate = std::move(delegate);
  layer.addAnimation(std::move(animation), std::string(keyPathName(keyPath)));
}

}  // namespace varovuruz
