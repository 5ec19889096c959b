/*
 * Swaps a view's hover region for a fresh one with the same rectangle, taking the old one out
 * first so that repeated updates do not pile up.
 */
#include "plugin/frame/widgets/tracking_area.h"

namespace varovuruz {

TrackingArea::TrackingArea(LayerView* view, std::optional<QRectF> rect, TrackingOptions options)
    : view_(view), rect_(rect ? *rect : (view ? view->bounds() : QRectF())), options_(options) {}

void TrackingArea::update() {
  LayerView* view = view_;
  if (trackingArea_ && view) view->removeTrackingArea(trackingArea_);
  auto area = std::make_shared<TrackingRegion>(rect_, options_, view);
  if (view) view->addTrackingArea(area);
  trackingArea_ = std::move(area);
}

}  // namespace varovuruz
