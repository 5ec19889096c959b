#pragma once

// A check mark that draws its stroke from start to end in half a second each time it is shown.

#include <QColor>
#include <memory>
#include <string>

#include "plugin/frame/widgets/layer_view.h"
#include "plugin/frame/widgets/ring_layers.h"

namespace varovuruz {

class CheckmarkView final : public LayerView {
  Q_OBJECT
 public:
  // `frame` in the parent's y-up space.
  CheckmarkView(platform::ui::MainThread& main, const QRectF& frame, QWidget* parent = nullptr);

  QColor color() const { return color_; }
  void setColor(const QColor& color);
  double lineWidth() const { return lineWidth_; }
  void setLineWidth(double width);
  // The view's own hidden flag (a shown view may still be off screen inside a hidden parent).
  bool hiddenFlag() const { return hidden_; }
  void setVisible(bool visible) override;

  ShapeLayer& shapeLayer() const { return *shapeLayer_; }
  static constexpr const char* kAnimationKey = "checkmarkAnimation";

 private:
  Seconds animationDuration_ = 0.5;
  QColor color_ = kControlAccentColor;
  double lineWidth_ = 2;
  std::shared_ptr<ShapeLayer> shapeLayer_;
  std::shared_ptr<KeyframeAnimation> animation_;
  bool hidden_ = false;
};

}  // namespace varovuruz
