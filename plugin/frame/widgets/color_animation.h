#pragma once

// Animates one colour property of a layer and leaves the layer holding the new colour.

#include <QColor>
#include <functional>
#include <memory>

#include "plugin/frame/widgets/layers.h"

namespace varovuruz {

// Animates `keyPath` of `layer` from the colour on screen now to `color` over `duration`; when the
// animation stops (finished or replaced) the layer, if it still exists, holds `color`. A later
// animation of the same property replaces this one under the same key.
void animateColor(const std::shared_ptr<Layer>& layer, LayerProperty keyPath, const QColor& color,
                  Seconds duration);

// Installs `animation` on `layer` under the key path's name and calls `completion` with the
// finished flag when it stops.
void addAnimation(Layer& layer, std::shared_ptr<Animation> animation, LayerProperty keyPath,
                  std::function<void(bool finished)> completion);

}  // namespace varovuruz
