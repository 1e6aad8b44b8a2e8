#ifndef ZORVEK_MATH_TRANSFORM_H
#define ZORVEK_MATH_TRANSFORM_H

#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector3.h"
#include "zorvek/math/Vector4.h"

namespace zorvek {
namespace math {

// 4 x 4 homogeneous transform (identity by default); stored inside the object.
// Frames are named by the caller: camFromObj * pointInObj = pointInCam.
class Transform : public SquareMatrix {
public:
  Transform() : SquareMatrix(4) { setIdentity(); }
  Transform(const Transform&) = default;
  // From a 4 x 4 matrix; throws std::invalid_argument otherwise.
  explicit Transform(const Matrix& m);
  Transform& operator=(const Transform& t) { Matrix::operator=(t); return *this; }
  Transform& operator=(const Matrix& m);  // throws std::invalid_argument unless m is 4 x 4

  // Rotation by the rotation vector axisAngle (unit axis times angle in radians; Rodrigues)
  // followed by the translation.
  static Transform fromAxisAngle(const Vector3& axisAngle, const Vector3& translation);
  static Transform fromTranslation(double x, double y, double z);

  Transform operator*(const Transform& b) const;
  Vector4 operator*(const Vector4& p) const;
  // out = this * b without temporaries; out may not alias this or b.
  static void compose(const Transform& a, const Transform& b, Transform& out);
  // The same on 16 row-major values each; out may not alias a or b.
  static void compose(const double* a, const double* b, double* out);
  // Inverse of a rigid transform (rotation and translation only).
  Transform rigidInverse() const;

  Vector3 translation() const { return Vector3(mData[3], mData[7], mData[11]); }
  void setTranslation(double x, double y, double z) { mData[3] = x; mData[7] = y; mData[11] = z; }
};

}  // namespace math
}  // namespace zorvek

#endif
