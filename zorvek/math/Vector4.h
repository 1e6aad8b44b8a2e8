#ifndef ZORVEK_MATH_VECTOR4_H
#define ZORVEK_MATH_VECTOR4_H

#include "zorvek/math/Vector.h"

namespace zorvek {
namespace math {

// Fixed-size 4-vector; its elements live inside the object.
class Vector4 : public Vector {
public:
  explicit Vector4(double x = 0.0, double y = 0.0, double z = 0.0, double w = 0.0) : Vector(4) { mData[0] = x; mData[1] = y; mData[2] = z; mData[3] = w; }
  Vector4(const Vector4&) = default;
  // From a vector of dimension 4; throws std::invalid_argument otherwise.
  explicit Vector4(const Vector& v) : Vector(v) { checkDim(); }
  Vector4& operator=(const Vector4& v) { Matrix::operator=(v); return *this; }
  // Throws std::invalid_argument, leaving this unchanged, unless v has dimension 4.
  Vector4& operator=(const Vector& v) { checkDim(v); Matrix::operator=(v); return *this; }

private:
  void checkDim() const { checkDim(*this); }
  static void checkDim(const Matrix& m);
};

}  // namespace math
}  // namespace zorvek

#endif
