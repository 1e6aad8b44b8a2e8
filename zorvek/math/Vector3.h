#ifndef ZORVEK_MATH_VECTOR3_H
#define ZORVEK_MATH_VECTOR3_H

#include "zorvek/math/Vector.h"

namespace zorvek {
namespace math {

// Fixed-size 3-vector; its elements live inside the object.
class Vector3 : public Vector {
public:
  explicit Vector3(double x = 0.0, double y = 0.0, double z = 0.0) : Vector(3) { mData[0] = x; mData[1] = y; mData[2] = z; }
  Vector3(const Vector3&) = default;
  // From a vector of dimension 3; throws std::invalid_argument otherwise.
  explicit Vector3(const Vector& v) : Vector(v) { checkDim(); }
  Vector3& operator=(const Vector3& v) { Matrix::operator=(v); return *this; }
  // Throws std::invalid_argument, leaving this unchanged, unless v has dimension 3.
  Vector3& operator=(const Vector& v) { checkDim(v); Matrix::operator=(v); return *this; }

  Vector3 cross(const Vector3& b) const {
    return Vector3(mData[1] * b.mData[2] - mData[2] * b.mData[1], mData[2] * b.mData[0] - mData[0] * b.mData[2],
                   mData[0] * b.mData[1] - mData[1] * b.mData[0]);
  }

private:
  void checkDim() const { checkDim(*this); }
  static void checkDim(const Matrix& m);
};

}  // namespace math
}  // namespace zorvek

#endif
