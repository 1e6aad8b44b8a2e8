#ifndef ZORVEK_MATH_VECTOR2_H
#define ZORVEK_MATH_VECTOR2_H

#include "zorvek/math/Vector.h"

namespace zorvek {
namespace math {

// Fixed-size 2-vector; its elements live inside the object.
class Vector2 : public Vector {
public:
  explicit Vector2(double x = 0.0, double y = 0.0) : Vector(2) { mData[0] = x; mData[1] = y; }
  Vector2(const Vector2&) = default;
  // From a vector of dimension 2; throws std::invalid_argument otherwise.
  explicit Vector2(const Vector& v) : Vector(v) { checkDim(); }
  Vector2& operator=(const Vector2& v) { Matrix::operator=(v); return *this; }
  // Throws std::invalid_argument, leaving this unchanged, unless v has dimension 2.
  Vector2& operator=(const Vector& v) { checkDim(v); Matrix::operator=(v); return *this; }

  // this[0] * other[0] + this[1] * other[1]; only the first two elements of other are read.
  double dotProduct(const Vector* other) const { return mData[0] * (*other)[0] + mData[1] * (*other)[1]; }

private:
  void checkDim() const { checkDim(*this); }
  static void checkDim(const Matrix& m);
};

}  // namespace math
}  // namespace zorvek

#endif
