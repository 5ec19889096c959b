/*
 * Builds one stroked shape layer and replays its strokeEnd animation. The constructor makes both
 * once; setVisible installs or removes that same animation when the hidden flag flips. The colour
 * and width setters write the member and the layer together, so the getters agree with what is
 * drawn.
 */
#include "plugin/frame/widgets/checkmark_view.h"

#include <algorithm>

#include "plugin/frame/widgets/geometry.h"
#include "plugin/frame/widgets/ring_layers.h"

namespace varovuruz {

CheckmarkView::CheckmarkView(platform::ui::MainThread& main, const QRectF& frame, QWidget* parent)
    : LayerView(main, parent) {
  setFrame(frame);
  const QRectF bounds(0, 0, frame.width(), frame.height());
  const double m = std::min(bounds.width(), bounds.height());
  // The mark is a square 0.4 of the smaller side, set in by 0.3 of it: for 100 x 60, s is 24 and
  // offset 18, with points (0, 12), (8, 4) and (24, 20).
  const double s = 0.4 * m, offset = 0.3 * m;
  BezierPath path;
  path.moveTo({0, 0.5 * s});
  path.lineTo({s / 3, s / 6});
  path.lineTo({s, 5 * s / 6});
  shapeLayer_ = with(ShapeLayer::make(), [&](auto& l) {
    l->setAnchorPoint({0.5, 0.5});
    l->setFrame(QRectF(offset, offset, s, s));
    l->setPath(path.cgPath());
    l->setFillColor(QColor());
    l->setFillMode(FillMode::forwards);
    l->setLineCap(LineCap::round);
    l->setLineJoin(LineJoin::miter);
    l->setLineWidth(lineWidth_);
    l->setStrokeColor(color_);
  });
  animation_ = with(std::make_shared<KeyframeAnimation>(LayerProperty::strokeEnd), [&](auto& a) {
    a->values = {0.0, 1.0};
    a->duration = animationDuration_;
    a->timingFunctions = {TimingFunction::easeOut()};
  });
  layer().addSublayer(shapeLayer_);
  shapeLayer_->removeAnimation(kAnimationKey);
}

void CheckmarkView::setColor(const QColor& color) {
  color_ = color;
  shapeLayer_->setStrokeColor(color);
  update();
}

void CheckmarkView::setLineWidth(double width) {
  lineWidth_ = width;
  shapeLayer_->setLineWidth(width);
  update();
}

void CheckmarkView::setVisible(bool visible) {
  LayerView::setVisible(visible);
  // hidden_ starts false, so a first show with no hide before it stops here and the mark appears
  // whole.
  if (hidden_ == !visible) return;
  hidden_ = !visible;
  if (hidden_) {
    shapeLayer_->removeAnimation(kAnimationKey);
  } else if (!shapeLayer_->animation(kAnimationKey)) {
    shapeLayer_->addAnimation(animation_, kAnimationKey);
  }
}

}  // namespace varovuruz
