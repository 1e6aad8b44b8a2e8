#ifndef ZORVEK_CORE_CVDATA_POSE_RIGIDMOTION_H
#define ZORVEK_CORE_CVDATA_POSE_RIGIDMOTION_H

#include "zorvek/math/Transform.h"

namespace zorvek {
namespace core {
namespace cvdata {

// Rotation vectors and the 6-parameter rigid motion shared by the 3-D pose classes.
// Rotation matrices are 9 doubles, row-major. A rigid parameter block p holds
// (tx, ty, tz, rx, ry, rz): world-from-object translation and rotation vector (axis times angle
// in radians), T = [exp(r) t; 0 1]. A rigid increment (vx, vy, vz, wx, wy, wz) moves it as
// t <- t + v (world frame), R <- exp(w) R (rotation about the object origin, axis in world
// coordinates).
class RigidMotion {
public:
  // R = exp([w]x) (Rodrigues).
  static void exp(const double* w, double* R);
  // dR = d exp([w]x) / d w_j, exact, also at w = 0.
  static void expDerivative(const double* w, unsigned j, double* dR);
  // w = log(R), |w| <= pi, for a rotation matrix R.
  static void log(const double* R, double* w);

  // out = base (+) inc (6 values each; out may alias base).
  static void compose(const double* base, const double* inc, double* out);
  // inc with from (+) inc = to.
  static void difference(const double* to, const double* from, double* inc);
  // T = world-from-object transform of p.
  static void toTransform(const double* p, math::Transform& T);
  // The same into 16 values, row-major (the layout of math::Transform).
  static void toTransform(const double* p, double* T);
  // p from a rigid transform.
  static void fromTransform(const math::Transform& T, double* p);
  // The same from 16 values, row-major.
  static void fromTransform(const double* T, double* p);
  // dT[j] (j < 6) = d T(base (+) inc) / d inc_j.
  static void derivatives(const double* base, const double* inc, math::Transform* dT);
  // The same into 6 transforms of 16 values each, row-major, one after the other.
  static void derivatives(const double* base, const double* inc, double* dT);

  // Largest angle (radians) of a rotation vector that the 3-D pose classes take. Up to it
  // neighbouring doubles lie at most 0.125 rad apart, so the vector still fixes a rotation and
  // every coefficient above stays finite; beyond it the angle's own rounding grows past a
  // radian, and by 1e154 its square overflows, so that exp gives NaN.
  static constexpr double kMaxAngle = 1e15;
  // core::Exception "who::op(): rotation vector (...) ..." unless w (3 values) is finite with
  // |w| <= kMaxAngle.
  static void requireSoundRotation(const double* w, const char* who, const char* op);

  // True when T is a rigid transform: orthonormal rotation with determinant +1 and last row
  // (0, 0, 0, 1), within tol.
  static bool isRigid(const math::Transform& T, double tol = 1e-6);

private:
  RigidMotion() = delete;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
