#pragma once

// Value helpers the widgets place and configure their parts with. Geometry is y-up, like the
// layer model: a rectangle's origin is its lower-left corner.

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <algorithm>
#include <utility>

namespace varovuruz {

// Copies `value`, lets `update` change the copy and returns it. For a pointer the copy is the same
// object, so one expression makes an object, configures it and hands it back.
template <class T, class F>
T with(T value, F&& update) {
  std::forward<F>(update)(value);
  return value;
}

// The lower bound when `value` is below it, the upper bound when above it, else `value`.
template <class T>
T clamped(const T& value, const T& lower, const T& upper) {
  return std::min(upper, std::max(value, lower));
}

// The point (mid-x, mid-y) of `rect`.
inline QPointF center(const QRectF& rect) {
  return {rect.x() + rect.width() / 2, rect.y() + rect.height() / 2};
}

// Moves `rect` so that its centre is `point`; its size stays.
inline void setCenter(QRectF& rect, const QPointF& point) {
  rect.moveTo(point.x() - rect.width() / 2, point.y() - rect.height() / 2);
}

enum class RoundingRule {
  toNearestOrAwayFromZero,
  toNearestOrEven,
  up,
  down,
  towardZero,
  awayFromZero,
};

double rounded(double value, RoundingRule rule = RoundingRule::toNearestOrAwayFromZero);
QPointF rounded(const QPointF& point, RoundingRule rule = RoundingRule::toNearestOrAwayFromZero);

// The same rectangle with its origin rounded and its size unchanged.
QRectF roundedOrigin(const QRectF& rect, RoundingRule rule = RoundingRule::toNearestOrAwayFromZero);

// A rectangle of `size` centred in `rect`, in the space whose origin is the rect's corner: the
// rect's own origin is not added.
inline QRectF centered(const QSizeF& size, const QRectF& rect) {
  return {(rect.width() - size.width()) * 0.5, (rect.height() - size.height()) * 0.5, size.width(),
          size.height()};
}

}  // namespace varovuruz
