/*
 * Rounds numbers, points and rectangle origins by a chosen rule; the point and rectangle forms
 * build on the scalar one, so each coordinate is rounded separately.
 */
#include "plugin/frame/widgets/geometry.h"

#include <cfenv>
#include <cmath>

namespace varovuruz {

double rounded(double value, RoundingRule rule) {
  switch (rule) {
    case RoundingRule::toNearestOrAwayFromZero:
      return std::round(value);
    case RoundingRule::toNearestOrEven: {
      // nearbyint() follows the current rounding mode, so the mode is set for this call and then
      // restored for other code: 2.5 gives 2, 3.5 gives 4.
      const int mode = std::fegetround();
      std::fesetround(FE_TONEAREST);
      const double result = std::nearbyint(value);
      std::fesetround(mode);
      return result;
    }
    case RoundingRule::up:
      return std::ceil(value);
    case RoundingRule::down:
      return std::floor(value);
    case RoundingRule::towardZero:
      return std::trunc(value);
    case RoundingRule::awayFromZero:
      // Gives -1 for -0.2 and 1 for 0.2.
      return value < 0 ? std::floor(value) : std::ceil(value);
  }
  return value;
}

QPointF rounded(const QPointF& point, RoundingRule rule) {
  return {rounded(point.x(), rule), rounded(point.y(), rule)};
}

QRectF roundedOrigin(const QRectF& rect, RoundingRule rule) {
  const QPointF origin = rounded(rect.topLeft(), rule);
  return {origin.x(), origin.y(), rect.width(), rect.height()};
}

}  // namespace varovuruz
