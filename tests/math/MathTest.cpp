/*
 * Checks the scalar, angle and planar geometry helpers against values worked out by hand. Most
 * cases sit in small tables that a loop runs through, and the geometry cases run a second time
 * with their arguments swapped, since the order of corners or rectangles must not change the
 * answer.
 */
#include "zorvek/math/Math.h"
#include "zorvek/math/Vector2.h"

#include <gtest/gtest.h>

using zorvek::math::Math;
using zorvek::math::Units;
using zorvek::math::Vector2;

TEST(MathTest, MinMaxCropAndRound) {
  EXPECT_EQ(Math::getCrop<int>(5, 0, 3), 3);
  EXPECT_EQ(Math::getCrop<int>(-2, 0, 3), 0);
  EXPECT_EQ(Math::getCrop<int>(2, 0, 3), 2);
  // Ties return the first argument (by reference).
  const int a = 1, b = 1;
  // Compares addresses, because a and b hold equal values and only the address shows which
  // argument came back.
  EXPECT_EQ(&Math::getMin<int>(a, b), &a);
  EXPECT_EQ(&Math::getMax<int>(a, b), &a);
  EXPECT_EQ(Math::sqr<double>(-1.5), 2.25);

  // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3, while -0.4 gives 0.
  const struct {
    double x;
    int r;
  } rounds[] = {{2.5, 3}, {-2.5, -3}, {-0.4, 0}, {0.4, 0}, {0.0, 0}, {1.49, 1}, {-1.5, -2}};
  for (const auto& c : rounds) EXPECT_EQ(Math::round(c.x), c.r) << c.x;
}

TEST(MathTest, AngleUnits) {
  EXPECT_DOUBLE_EQ(Units::toDeg(3.141592653589793), 180.0);
  EXPECT_DOUBLE_EQ(Units::toRad(180.0), 3.141592653589793);
  EXPECT_DOUBLE_EQ(Units::toRad(Units::toDeg(0.7)), 0.7);
}

TEST(MathTest, PointInTriangleCountsTheBoundary) {
  const Vector2 a(0, 0), b(4, 0), c(0, 4);
  // The hypotenuse is x + y = 4, so (2, 2) lies on it and counts as inside, while (2.01, 2) sums
  // to 4.01 and is outside.
  const struct {
    Vector2 p;
    bool inside;
  } cases[] = {{Vector2(1, 1), true},  {Vector2(0, 0), true},   {Vector2(2, 0), true},   {Vector2(2, 2), true},
               {Vector2(0, 3), true},  {Vector2(2.01, 2), false}, {Vector2(-0.01, 1), false},
               {Vector2(5, 0), false}, {Vector2(1, -1e-9), false}};
  for (const auto& cs : cases) {
    EXPECT_EQ(Math::pointInTriangle(cs.p, a, b, c), cs.inside) << cs.p[0] << "," << cs.p[1];
    // Swapping b and c reverses the winding, which must not affect the result.
    EXPECT_EQ(Math::pointInTriangle(cs.p, a, c, b), cs.inside) << "reversed " << cs.p[0] << "," << cs.p[1];
  }
  // Zero-area triangles contain nothing, not even their own corners.
  EXPECT_FALSE(Math::pointInTriangle(Vector2(1, 1), Vector2(0, 0), Vector2(1, 1), Vector2(2, 2)));
  EXPECT_FALSE(Math::pointInTriangle(Vector2(1, 1), Vector2(1, 1), Vector2(1, 1), Vector2(1, 1)));
}

TEST(MathTest, RectangleIntersectionArea) {
  const struct {
    double x1, y1, w1, h1, x2, y2, w2, h2, area;
  } cases[] = {
      {0, 0, 4, 4, 2, 2, 4, 4, 4},     // corner overlap
      {0, 0, 10, 10, 2, 3, 2, 2, 4},   // containment
      {0, 0, 4, 4, 4, 0, 4, 4, 0},     // touching edges
      {0, 0, 4, 4, 5, 5, 1, 1, 0},     // apart
      {0, 0, 4, 4, 1, -2, 2, 10, 8},   // a strip across
      {-3, -3, 2, 2, -4, -4, 2, 2, 1}, // negative coordinates
  };
  for (const auto& c : cases) {
    // For the strip, x runs from 1 to 3 and y from -2 to 8 is cut to 0 to 4, giving 2 * 4 = 8.
    EXPECT_DOUBLE_EQ(Math::AARectangleIntersectionArea(c.x1, c.y1, c.w1, c.h1, c.x2, c.y2, c.w2, c.h2), c.area);
    EXPECT_DOUBLE_EQ(Math::AARectangleIntersectionArea(c.x2, c.y2, c.w2, c.h2, c.x1, c.y1, c.w1, c.h1), c.area);
  }
}
