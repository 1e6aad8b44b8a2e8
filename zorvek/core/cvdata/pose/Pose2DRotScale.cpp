/*
 * Implements a one-link planar pose whose five parameters are turned into a 4 x 4 transform, its
 * derivatives, or recovered from point pairs. computeWorldT and computeJacT both read mData and
 * evaluate the same scales and sines, so a change to the parametrisation has to be made in both.
 * initFromPoints runs the other way: it fits an unconstrained affine map, splits it into the five
 * parameters and hands them to setData only once every check has passed.
 */
#include "zorvek/core/cvdata/pose/Pose2DRotScale.h"

#include <cmath>

namespace zorvek {
namespace core {
namespace cvdata {

namespace {
constexpr double kDegToRad = 3.141592653589793 / 180.0;
// Converts between exponents and natural logarithms: the Jacobian multiplies by it, the fit
// divides by it.
const double kLnScaleBase = std::log(Pose2DRotScale::SCALE_BASE);
}  // namespace

Pose2DRotScale::Pose2DRotScale() : Pose(TYPE, 5, 5, 1, math::Vector(5)) {}

Pose2DRotScale::Pose2DRotScale(const math::Vector& data) : Pose(TYPE, 5, 5, 1, data) {}

Pose* Pose2DRotScale::clone() const { return new Pose2DRotScale(*this); }

void Pose2DRotScale::assign(const Pose& other) { *this = sameClass<Pose2DRotScale>(other); }

bool Pose2DRotScale::assignWithoutTransforms(const Pose& other, std::size_t cams) {
  return assignWithoutTransformsAs<Pose2DRotScale>(other, cams);
}

void Pose2DRotScale::setX(double x) { setParameter(0, x, "setX"); }
void Pose2DRotScale::setY(double y) { setParameter(1, y, "setY"); }
void Pose2DRotScale::setScaleExpX(double e) { setParameter(2, e, "setScaleExpX"); }
void Pose2DRotScale::setScaleExpY(double e) { setParameter(3, e, "setScaleExpY"); }
void Pose2DRotScale::setAngle(double degrees) { setParameter(4, degrees, "setAngle"); }

void Pose2DRotScale::computeWorldT() {
  const double sx = std::pow(SCALE_BASE, mData[2]), sy = std::pow(SCALE_BASE, mData[3]);
  const double c = std::cos(mData[4] * kDegToRad), s = std::sin(mData[4] * kDegToRad);
  const TransformView T = mWorldT[0];
  T.setIdentity();
  // Scales multiply columns, so they act along the model's axes before the rotation. With y down,
  // the minus sign sits in the lower row: at 90 degrees the model point (1, 0) lands at (0, -sx),
  // above the origin.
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
  const TransformsView J = mJacT[0];
  J.setZero();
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

int Pose2DRotScale::initFromPoints(const math::Matrix& obj, const math::Matrix& img, const math::Matrix& K3,
                                   const math::Vector* linkIds, const math::Transform*) {
  const unsigned n = checkPointPairs(obj, img, K3, linkIds);
  if (!allOnLinkZero(linkIds) || n < 3) return -1;
  // Affine fit (X, Y) = t + A (px, py) on centred coordinates: A = C_xp C_pp^-1.
  double mpx = 0.0, mpy = 0.0, mX = 0.0, mY = 0.0;
  // Centring both point sets removes the translation from the fit, leaving only the 2 x 2 matrix
  // to solve for.
  for (unsigned j = 0; j < n; ++j) {
    mpx += obj(0, j) / n;
    mpy += obj(1, j) / n;
    mX += (img(0, j) - K3(0, 2)) / n;
    mY += (img(1, j) - K3(1, 2)) / n;
  }
  double spp[3] = {0.0, 0.0, 0.0};  // xx, xy, yy of the model points
  double sXp[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
  for (unsigned j = 0; j < n; ++j) {
    const double px = obj(0, j) - mpx, py = obj(1, j) - mpy;
    const double X = img(0, j) - K3(0, 2) - mX, Y = img(1, j) - K3(1, 2) - mY;
    spp[0] += px * px;
    spp[1] += px * py;
    spp[2] += py * py;
    sXp[0][0] += X * px;
    sXp[0][1] += X * py;
    sXp[1][0] += Y * px;
    sXp[1][1] += Y * py;
  }
  const double det = spp[0] * spp[2] - spp[1] * spp[1];
  const double tr = spp[0] + spp[2];
  // Collinear model points: the smaller eigenvalue (about det / tr) vanishes.
  if (!(tr > 0.0) || !(det > 1e-12 * tr * tr)) return -1;
  // The inverse is symmetric, so it is kept as xx, xy, yy like spp.
  const double inv[3] = {spp[2] / det, -spp[1] / det, spp[0] / det};
  double A[2][2];
  for (int r = 0; r < 2; ++r) {
    A[r][0] = sXp[r][0] * inv[0] + sXp[r][1] * inv[1];
    A[r][1] = sXp[r][0] * inv[1] + sXp[r][1] * inv[2];
  }
  // A = [[sx c, sy s], [-sx s, sy c]].
  const double sx = std::hypot(A[0][0], A[1][0]), sy = std::hypot(A[0][1], A[1][1]);
  // Scales of the form 1.01^e are always positive, so a mirrored fit such as diag(1, -1), with
  // determinant -1, has no representation here. The negated comparisons also reject NaN.
  if (!(A[0][0] * A[1][1] - A[0][1] * A[1][0] > 0.0) || !(sx > 0.0) || !(sy > 0.0)) return -1;
  // Adds the two columns' unit directions, so shear in the fit is shared evenly between them;
  // without shear the arguments are 2 sin a and 2 cos a.
  const double angle = std::atan2(A[0][1] / sy - A[1][0] / sx, A[0][0] / sx + A[1][1] / sy);
  math::Vector data(5);
  // Undoes the centring: the model centroid must map to the image centroid.
  data[0] = mX - (A[0][0] * mpx + A[0][1] * mpy);
  data[1] = mY - (A[1][0] * mpx + A[1][1] * mpy);
  // Inverts sx = 1.01^ex; a scale of 2 gives about 69.66.
  data[2] = std::log(sx) / kLnScaleBase;
  data[3] = std::log(sy) / kLnScaleBase;
  data[4] = angle / kDegToRad;
  for (unsigned i = 0; i < 5; ++i)
    if (!std::isfinite(data[i])) return -1;
  setData(data);
  return 0;
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
