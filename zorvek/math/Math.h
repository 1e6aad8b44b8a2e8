#ifndef ZORVEK_MATH_MATH_H
#define ZORVEK_MATH_MATH_H

namespace zorvek {
namespace math {

class Vector2;

class Math {
public:
  template <class T> static const T& getMin(const T& a, const T& b) { return (b < a) ? b : a; }
  template <class T> static const T& getMax(const T& a, const T& b) { return (a < b) ? b : a; }
  template <class T> static const T& getCrop(const T& v, const T& lo, const T& hi) {
    return getMax(lo, getMin(v, hi));
  }
  template <class T> static T sqr(const T& x) { return x * x; }
  // Halves away from zero.
  static int round(double x) { return (x > 0.0) ? static_cast<int>(x + 0.5) : static_cast<int>(x - 0.5); }

  // True when p lies inside the triangle (a, b, c) or on its boundary; either orientation.
  // A degenerate triangle (zero area: collinear or coincident corners) contains no point.
  static bool pointInTriangle(const Vector2& p, const Vector2& a, const Vector2& b, const Vector2& c);
  // Area of the intersection of two axis-aligned rectangles given by corner, width and height;
  // 0 when they do not overlap.
  static double AARectangleIntersectionArea(double x1, double y1, double w1, double h1, double x2, double y2,
                                            double w2, double h2);
};

class Units {
public:
  static constexpr double PI = 3.141592653589793;
  static double toDeg(double x) { return (x * 180.0) / PI; }
  static double toRad(double x) { return (x * PI) / 180.0; }
};

}  // namespace math
}  // namespace zorvek

#endif
