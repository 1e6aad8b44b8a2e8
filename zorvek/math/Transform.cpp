/*
 * Builds 4 x 4 row-major homogeneous transforms from rotation vectors, translations or
 * size-checked matrices, multiplies them and inverts rigid ones. The factories and the inverse
 * start from the default identity and overwrite only the rotation and translation entries, so the
 * bottom row stays 0 0 0 1. The matrix products all end in the one loop over raw arrays.
 */
#include "zorvek/math/Transform.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace zorvek {
namespace math {

namespace {

void require4x4(const Matrix& m, const char* op) {
  if (m.rows() != 4 || m.cols() != 4) {
    throw std::invalid_argument(std::string("Transform::") + op + ": a " + std::to_string(m.rows()) + " x " +
                                std::to_string(m.cols()) + " matrix is no 4 x 4 transform");
  }
}

}  // namespace

Transform::Transform(const Matrix& m) : SquareMatrix(4) {
  require4x4(m, "Transform");
  Matrix::operator=(m);
}

Transform& Transform::operator=(const Matrix& m) {
  // Checked before the assignment, so a rejected matrix leaves this transform unchanged.
  require4x4(m, "operator=");
  Matrix::operator=(m);
  return *this;
}

Transform Transform::fromAxisAngle(const Vector3& axisAngle, const Vector3& translation) {
  Transform t;
  const double x = axisAngle[0], y = axisAngle[1], z = axisAngle[2];
  const double angle = std::sqrt(x * x + y * y + z * z);
  double* m = t.mData;
  // A zero rotation vector has no axis and would divide by zero, so the identity rotation stays.
  // For (0, 0, pi/2), k is (0, 0, 1), c = 0 and s = v = 1, giving m[1] = -1 and m[4] = 1: x turns
  // into y.
  if (angle > 0.0) {
    // Rodrigues: R = cos(a) I + sin(a) [k]x + (1 - cos(a)) k k^T, k the unit axis.
    const double kx = x / angle, ky = y / angle, kz = z / angle;
    const double c = std::cos(angle), s = std::sin(angle), v = 1.0 - c;
    m[0] = c + kx * kx * v;
    m[1] = kx * ky * v - kz * s;
    m[2] = kx * kz * v + ky * s;
    m[4] = ky * kx * v + kz * s;
    m[5] = c + ky * ky * v;
    m[6] = ky * kz * v - kx * s;
    m[8] = kz * kx * v - ky * s;
    m[9] = kz * ky * v + kx * s;
    m[10] = c + kz * kz * v;
  }
  t.setTranslation(translation[0], translation[1], translation[2]);
  return t;
}

Transform Transform::fromTranslation(double x, double y, double z) {
  Transform t;
  t.setTranslation(x, y, z);
  return t;
}

void Transform::compose(const Transform& a, const Transform& b, Transform& out) {
  compose(a.mData, b.mData, out.mData);
}

void Transform::compose(const double* A, const double* B, double* o) {
  for (int i = 0; i < 4; ++i) {
    // Row i of A is loaded before row i of o is written, but B is read again for every row, so an
    // o overlapping B would spoil the later rows.
    const double a0 = A[4 * i], a1 = A[4 * i + 1], a2 = A[4 * i + 2], a3 = A[4 * i + 3];
    o[4 * i + 0] = a0 * B[0] + a1 * B[4] + a2 * B[8] + a3 * B[12];
    o[4 * i + 1] = a0 * B[1] + a1 * B[5] + a2 * B[9] + a3 * B[13];
    o[4 * i + 2] = a0 * B[2] + a1 * B[6] + a2 * B[10] + a3 * B[14];
    o[4 * i + 3] = a0 * B[3] + a1 * B[7] + a2 * B[11] + a3 * B[15];
  }
}

Transform Transform::operator*(const Transform& b) const {
  Transform out;
  compose(*this, b, out);
  return out;
}

Vector4 Transform::operator*(const Vector4& p) const {
  const double* m = mData;
  const double x = p[0], y = p[1], z = p[2], w = p[3];
  return Vector4(m[0] * x + m[1] * y + m[2] * z + m[3] * w, m[4] * x + m[5] * y + m[6] * z + m[7] * w,
                 m[8] * x + m[9] * y + m[10] * z + m[11] * w, m[12] * x + m[13] * y + m[14] * z + m[15] * w);
}

Transform Transform::rigidInverse() const {
  // [R t; 0 1]^-1 = [R^T  -R^T t; 0 1]
  Transform inv;
  const double* m = mData;
  double* o = inv.mData;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) o[4 * r + c] = m[4 * c + r];
  for (int r = 0; r < 3; ++r) o[4 * r + 3] = -(o[4 * r] * m[3] + o[4 * r + 1] * m[7] + o[4 * r + 2] * m[11]);
  return inv;
}

}  // namespace math
}  // namespace zorvek
