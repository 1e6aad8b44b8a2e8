/*
 * Plane geometry tests on plain coordinates: a triangle test built on the signs of edge areas, and
 * a rectangle overlap built on interval ends.
 */
#include "zorvek/math/Math.h"

#include "zorvek/math/Vector2.h"

#include <algorithm>

namespace zorvek {
namespace math {

namespace {

// Twice the signed area of (a, b, p): > 0 when p is left of a->b.
double edgeSide(double ax, double ay, double bx, double by, double px, double py) {
  return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

}  // namespace

bool Math::pointInTriangle(const Vector2& p, const Vector2& a, const Vector2& b, const Vector2& c) {
  // Without this test all three areas would be 0 for a point on the line through collinear
  // corners, and it would count as inside.
  if (edgeSide(a[0], a[1], b[0], b[1], c[0], c[1]) == 0.0) return false;
  const double d1 = edgeSide(a[0], a[1], b[0], b[1], p[0], p[1]);
  const double d2 = edgeSide(b[0], b[1], c[0], c[1], p[0], p[1]);
  const double d3 = edgeSide(c[0], c[1], a[0], a[1], p[0], p[1]);
  const bool hasNeg = d1 < 0.0 || d2 < 0.0 || d3 < 0.0;
  const bool hasPos = d1 > 0.0 || d2 > 0.0 || d3 > 0.0;
  return !(hasNeg && hasPos);
}

double Math::AARectangleIntersectionArea(double x1, double y1, double w1, double h1, double x2, double y2, double w2,
                                         double h2) {
  const double w = std::min(x1 + w1, x2 + w2) - std::max(x1, x2);
  const double h = std::min(y1 + h1, y2 + h2) - std::max(y1, y2);
  // Both extents are tested because two negative ones would multiply to a positive area.
  return (w > 0.0 && h > 0.0) ? w * h : 0.0;
}

}  // namespace math
}  // namespace zorvek
