#include "zorvek/core/cvdata/pose/Pose2DRotScale.h"

#include <cmath>

namespace zorvek {
namespace core {
namespace cvdata {

namespace {
constexpr double kDegToRad = 3.141592653589793 / 180.0;
const double kLnScaleBase = std::log(Pose2DRotScale::SCALE_BASE);
}  // namespace

Pose2DRotScale::Pose2DRotScale() : Pose(TYPE, 5, 5, 1, math::Vector(5)) {}

Pose2DRotScale::Pose2DRotScale(const math::Vector& data) : Pose(TYPE, 5, 5, 1, data) {}

Pose* Pose2DRotScale::clone() const { return new Pose2DRotScale(*this); }

void Pose2DRotScale::assign(const Pose& other) { *this = sameClass<Pose2DRotScale>(other); }

void Pose2DRotScale::setX(double x) { setParameter(0, x); }
void Pose2DRotScale::setY(double y) { setParameter(1, y); }
void Pose2DRotScale::setScaleExpX(double e) { setParameter(2, e); }
void Pose2DRotScale::setScaleExpY(double e) { setParameter(3, e); }
void Pose2DRotScale::setAngle(double degrees) { setParameter(4, degrees); }

void Pose2DRotScale::computeWorldT() {
  const double sx = std::pow(SCALE_BASE, mData[2]), sy = std::pow(SCALE_BASE, mData[3]);
  const double c = std::cos(mData[4] * kDegToRad), s = std::sin(mData[4] * kDegToRad);
  math::Transform& T = mWorldT[0];
  T.setIdentity();
  T(0, 0) = sx * c;
  T(0, 1) = sy * s;
  T(1, 0) = -sx * s;
  T(1, 1) = sy * c;
  T(0, 3) = mData[0];
  T(1, 3) = mData[1];
}

void Pose2DRotScale::computeJacT() {
  const double sx = std::pow(SCALE_BASE, mData[2]), sy = std::pow(SCALE_BASE, mData[3]);
  const double c = std::cos(mData[4] * kDegToRad), s = std::sin(mData[4] * kDegToRad);
  std::vector<math::Transform>& J = mJacT[0];
  for (math::Transform& t : J) t.setZero();
  J[0](0, 3) = 1.0;
  J[1](1, 3) = 1.0;
  // d sx / d ex = sx ln(1.01): the first column scales.
  J[2](0, 0) = sx * kLnScaleBase * c;
  J[2](1, 0) = -sx * kLnScaleBase * s;
  J[3](0, 1) = sy * kLnScaleBase * s;
  J[3](1, 1) = sy * kLnScaleBase * c;
  // Angle in degrees: d cos / d a = -sin * pi/180, d sin / d a = cos * pi/180.
  J[4](0, 0) = -sx * s * kDegToRad;
  J[4](0, 1) = sy * c * kDegToRad;
  J[4](1, 0) = -sx * c * kDegToRad;
  J[4](1, 1) = -sy * s * kDegToRad;
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
