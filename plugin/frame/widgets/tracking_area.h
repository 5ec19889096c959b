#pragma once

// Keeps one hover area of a view installed: a fixed rectangle, re-installed by update().

#include <QPointer>
#include <memory>
#include <optional>

#include "plugin/frame/widgets/layer_view.h"

namespace varovuruz {

class TrackingArea {
 public:
  // `rect` absent: the view's bounds at this moment. Nothing is installed yet.
  explicit TrackingArea(LayerView* view, std::optional<QRectF> rect = std::nullopt,
                        TrackingOptions options = 0);

  // Removes the area installed before (when the view still exists), makes a new one with the same
  // rectangle and options (owned by the view, or by nobody once the view is gone), adds it to the
  // view and keeps it.
  void update();

  LayerView* view() const { return view_; }
  QRectF rect() const { return rect_; }
  TrackingOptions options() const { return options_; }
  const std::shared_ptr<TrackingRegion>& trackingArea() const { return trackingArea_; }

 private:
  QPointer<LayerView> view_;
  QRectF rect_;
  TrackingOptions options_;
  std::shared_ptr<TrackingRegion> trackingArea_;
};

}  // namespace varovuruz
