/*
 * Checks the rounding rules and the rectangle, clamping and copy helpers against values worked out
 * by hand. The tables include halves, negative numbers, and empty and negative sizes, where the
 * rules differ or a sign could slip. Each test stands alone and needs no window or application
 * object.
 */
#include "plugin/frame/widgets/geometry.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace varovuruz {
namespace {

// The halves tell the two nearest rules apart: 2.5 gives 3 or 2, while 3.5 gives 4 under both.
// EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign of a zero is not tested.
TEST(RoundingTest, EachRuleOnATableOfValues) {
  using R = RoundingRule;
  struct Case {
    double value;
    double nearestAway, nearestEven, up, down, towardZero, awayFromZero;
  } cases[] = {
      {2.5, 3, 2, 3, 2, 2, 3}, {-2.5, -3, -2, -2, -3, -2, -3},         {1.4999, 1, 1, 2, 1, 1, 2},
      {3.5, 4, 4, 4, 3, 3, 4}, {-0.2, -0.0, -0.0, -0.0, -1, -0.0, -1}, {7, 7, 7, 7, 7, 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(rounded(c.value), c.nearestAway);  // the default rule
    EXPECT_EQ(rounded(c.value, R::toNearestOrEven), c.nearestEven);
    EXPECT_EQ(rounded(c.value, R::up), c.up);
    EXPECT_EQ(rounded(c.value, R::down), c.down);
    EXPECT_EQ(rounded(c.value, R::towardZero), c.towardZero);
    EXPECT_EQ(rounded(c.value, R::awayFromZero), c.awayFromZero);
  }
  EXPECT_EQ(rounded(QPointF(2.5, -2.5)), QPointF(3, -3));
}

TEST(GeometryTest, CenteredIgnoresTheRectOriginAndKeepsOddSizes) {
  struct Case {
    QSizeF size;
    QRectF in;
    QRectF expected;
  } cases[] = {
      {{20, 10}, {100, 100, 60, 30}, {20, 10, 20, 10}},
      {{13, 15}, {0, 0, 40, 40}, {13.5, 12.5, 13, 15}},
      {{0, 0}, {5, 5, 10, 10}, {5, 5, 0, 0}},         // empty size
      {{10, 10}, {0, 0, 0, 0}, {-5, -5, 10, 10}},     // empty rect
      {{-4, 6}, {0, 0, 10, 10}, {7, 2, -4, 6}},       // negative size
      {{30, 20}, {0, 0, 10, 10}, {-10, -5, 30, 20}},  // larger than the rect
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.expected.x()));
    const QRectF r = centered(c.size, c.in);
    EXPECT_DOUBLE_EQ(r.x(), c.expected.x());
    EXPECT_DOUBLE_EQ(r.y(), c.expected.y());
    EXPECT_DOUBLE_EQ(r.width(), c.expected.width());
    EXPECT_DOUBLE_EQ(r.height(), c.expected.height());
  }
}

TEST(GeometryTest, RoundedOriginRoundsOnlyTheOrigin) {
  const QRectF r = roundedOrigin(centered({13, 15}, {0, 0, 40, 40}));
  // Centring gives (13.5, 12.5), and the default rule takes both halves away from zero.
  EXPECT_EQ(r, QRectF(14, 13, 13, 15));
  const QRectF down = roundedOrigin({-1.5, 2.5, 3.25, -4.75}, RoundingRule::down);
  EXPECT_EQ(down.x(), -2);
  EXPECT_EQ(down.y(), 2);
  EXPECT_EQ(down.width(), 3.25);
  EXPECT_EQ(down.height(), -4.75);
}

TEST(GeometryTest, CenterReadsAndMovesTheRect) {
  struct Case {
    QRectF rect;
    QPointF center;
  } cases[] = {
      {{0, 0, 100, 100}, {50, 50}},
      {{10, 20, 0, 0}, {10, 20}},
      {{10, 10, -4, -6}, {8, 7}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(center(c.rect), c.center);
    QRectF moved = c.rect;
    setCenter(moved, {0, 0});
    EXPECT_EQ(center(moved), QPointF(0, 0));
    EXPECT_EQ(moved.size(), c.rect.size());
  }
  QRectF r(0, 0, 40, 40);
  // The new origin is 50 - 40 / 2 = 30 on both axes.
  setCenter(r, {50, 50});
  EXPECT_EQ(r, QRectF(30, 30, 40, 40));
}

TEST(GeometryTest, ClampedLimitsToTheClosedRange) {
  EXPECT_EQ(clamped(-0.2, 0.0, 1.0), 0.0);
  EXPECT_EQ(clamped(1.7, 0.0, 1.0), 1.0);
  EXPECT_EQ(clamped(0.42, 0.0, 1.0), 0.42);
  // A value equal to a bound is returned unchanged.
  EXPECT_EQ(clamped(1.0, 0.0, 1.0), 1.0);
  EXPECT_EQ(clamped(5, 1, 3), 3);
}

TEST(GeometryTest, WithConfiguresACopyOrTheSameObject) {
  const QRectF original(0, 0, 1, 1);
  const QRectF changed = with(original, [](QRectF& r) { r.setWidth(9); });
  EXPECT_EQ(original.width(), 1);
  EXPECT_EQ(changed.width(), 9);
  auto object = std::make_shared<int>(1);
  // Only the pointer is copied, so the change reaches the shared int, unlike the rectangle above.
  auto same = with(object, [](auto& p) { *p = 7; });
  EXPECT_EQ(same.get(), object.get());
  EXPECT_EQ(*object, 7);
}

}  // namespace
}  // namespace varovuruz
