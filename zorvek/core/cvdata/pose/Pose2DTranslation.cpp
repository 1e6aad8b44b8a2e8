/*
 * Shifts a flat model by (x, y) in pixels. The setters and the point fit write the two data values
 * through the base class, and computeWorldT places them in the single link's transform. That
 * transform is linear in both values, so its derivatives are constant.
 */
#include "zorvek/core/cvdata/pose/Pose2DTranslation.h"

namespace zorvek {
namespace core {
namespace cvdata {

namespace {
math::Vector data2(double x, double y) {
  math::Vector v(2);
  v[0] = x;
  v[1] = y;
  return v;
}
}  // namespace

Pose2DTranslation::Pose2DTranslation(double x, double y) : Pose(TYPE, 2, 2, 1, data2(x, y)) {}

Pose* Pose2DTranslation::clone() const { return new Pose2DTranslation(*this); }

void Pose2DTranslation::assign(const Pose& other) { *this = sameClass<Pose2DTranslation>(other); }

bool Pose2DTranslation::assignWithoutTransforms(const Pose& other, std::size_t cams) {
  return assignWithoutTransformsAs<Pose2DTranslation>(other, cams);
}

void Pose2DTranslation::setX(double x) { setParameter(0, x, "setX"); }
void Pose2DTranslation::setY(double y) { setParameter(1, y, "setY"); }

void Pose2DTranslation::computeWorldT() {
  // The identity with the translation in column 3.
  const TransformView T = mWorldT[0];
  T.setIdentity();
  T(0, 3) = mData[0];
  T(1, 3) = mData[1];
}

void Pose2DTranslation::computeJacT() {
  for (unsigned j = 0; j < 2; ++j) {
    mJacT[0][j].setZero();
    // Value j enters only at entry (j, 3), with slope 1; the rest stays zero.
    mJacT[0][j](j, 3) = 1.0;
  }
}

int Pose2DTranslation::initFromPoints(const math::Matrix& obj, const math::Matrix& img, const math::Matrix& K3,
                                      const math::Vector* linkIds, const math::Transform*) {
  const unsigned n = checkPointPairs(obj, img, K3, linkIds);
  // n is a divisor below, so an empty point set must leave here.
  if (!allOnLinkZero(linkIds) || n == 0) return -1;
  // Least squares of u = px + x + cx, v = py + y + cy: the mean offsets.
  double x = 0.0, y = 0.0;
  for (unsigned j = 0; j < n; ++j) {
    // With cx = 320, a model point at px = 10 seen at u = 335 adds 5 to x.
    x += img(0, j) - K3(0, 2) - obj(0, j);
    y += img(1, j) - K3(1, 2) - obj(1, j);
  }
  setData(data2(x / n, y / n));
  return 0;
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
