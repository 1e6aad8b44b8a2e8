/*
 * Keeps a rigid body's pose in two forms, six parameters and a 4 x 4 world transform, and converts
 * between them through RigidMotion. Usually the transform is computed from the parameters; after
 * setWorldT the direction reverses and paramsFromWorldT recovers them. initFromPoints refuses
 * degenerate point sets, lets OpenCV solve, checks the answer and only then stores it with
 * setData.
 */
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"

#include <opencv2/calib3d.hpp>

#include <cmath>
#include <vector>

#include "zorvek/core/cvdata/pose/RigidMotion.h"
#include "zorvek/core/util/Exception.h"

namespace zorvek {
namespace core {
namespace cvdata {

Pose3DRigid::Pose3DRigid() : Pose(TYPE, 6, 6, 1, math::Vector(6)) {}

Pose3DRigid::Pose3DRigid(const math::Vector& data) : Pose(TYPE, 6, 6, 1, data) {
  // The Pose constructor cannot reach this override, because virtual calls made there stop at the
  // base class. The rotation bound is therefore checked here.
  checkValues(data.data(), 6, "Pose3DRigid");
}

Pose* Pose3DRigid::clone() const { return new Pose3DRigid(*this); }

void Pose3DRigid::assign(const Pose& other) { *this = sameClass<Pose3DRigid>(other); }

bool Pose3DRigid::assignWithoutTransforms(const Pose& other, std::size_t cams) {
  return assignWithoutTransformsAs<Pose3DRigid>(other, cams);
}

void Pose3DRigid::setWorldT(const math::Transform& worldFromObj) {
  // isRigid does not read the translation column, so this check is what stops a NaN or infinity
  // there.
  requireFinite(worldFromObj.data(), 16, "Pose3DRigid", "setWorldT");
  if (!RigidMotion::isRigid(worldFromObj)) {
    throw Exception("Pose3DRigid::setWorldT(): the transform is not rigid");
  }
  mWorldT[0] = worldFromObj;
  mInc.setZero();
  // The transform is now the newer form: the data must be recomputed from it, and derivatives
  // taken at the former pose no longer apply.
  mUpdateFlag = DATA_STALE;
  mJacTRefresh = true;
  mUpdateIncFlag = INC_CHANGED;
}

void Pose3DRigid::checkValues(const double* values, unsigned n, const char* op) const {
  Pose::checkValues(values, n, op);
  RigidMotion::requireSoundRotation(values + 3, "Pose", op);
}

void Pose3DRigid::composeParams(const double* base, const double* inc, double* out) const {
  RigidMotion::compose(base, inc, out);
}

void Pose3DRigid::differenceParams(const math::Vector& to, const math::Vector& from, math::Vector& inc) const {
  // RigidMotion writes six values through the raw pointer, so the room must exist first.
  inc.resize(6);
  RigidMotion::difference(to.data(), from.data(), inc.data());
}

void Pose3DRigid::computeWorldT() { RigidMotion::toTransform(mData.data(), mWorldT[0].data()); }

void Pose3DRigid::computeJacT() { RigidMotion::derivatives(mBase.data(), mInc.data(), mJacT[0].data()); }

void Pose3DRigid::paramsFromWorldT(math::Vector& out) const {
  out.resize(6);
  RigidMotion::fromTransform(mWorldT[0].data(), out.data());
}

int Pose3DRigid::initFromPoints(const math::Matrix& obj, const math::Matrix& img, const math::Matrix& K3,
                                const math::Vector* linkIds, const math::Transform* camFromWorld) {
  const unsigned n = checkPointPairs(obj, img, K3, linkIds);
  // Three points leave up to four poses.
  if (!allOnLinkZero(linkIds) || n < 4) return -1;
  std::vector<cv::Point3d> objPts(n);
  std::vector<cv::Point2d> imgPts(n);
  cv::Point3d mean(0.0, 0.0, 0.0);
  for (unsigned j = 0; j < n; ++j) {
    objPts[j] = cv::Point3d(obj(0, j), obj(1, j), obj(2, j));
    imgPts[j] = cv::Point2d(img(0, j), img(1, j));
    mean += objPts[j] * (1.0 / n);
  }
  // Points on one line (or one point) leave the rotation about that line free.
  cv::Matx33d scatter = cv::Matx33d::zeros();
  for (const cv::Point3d& p : objPts) {
    const cv::Vec3d d(p.x - mean.x, p.y - mean.y, p.z - mean.z);
    scatter += d * d.t();
  }
  cv::Vec3d w;
  cv::eigen(scatter, w);
  // Eigenvalues come in descending order. Points at x = 0, 1, 2, 3 on one line give 5, 0, 0 and
  // are refused, while a flat grid passes because only w[2] vanishes. Comparing with w[0] makes
  // the test independent of the model's units.
  if (!(w[1] > 1e-12 * w[0])) return -1;

  cv::Mat rvec, tvec;
  try {
    // Without distortion coefficients, the image points are taken as those of an ideal pinhole
    // camera.
    if (!cv::solvePnP(objPts, imgPts, K3.mat(), cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_SQPNP)) return -1;
  } catch (const cv::Exception&) {
    return -1;
  }
  if (rvec.total() != 3 || tvec.total() != 3 || !cv::checkRange(rvec) || !cv::checkRange(tvec)) return -1;
  const math::Transform camFromObj = math::Transform::fromAxisAngle(
      math::Vector3(rvec.at<double>(0), rvec.at<double>(1), rvec.at<double>(2)),
      math::Vector3(tvec.at<double>(0), tvec.at<double>(1), tvec.at<double>(2)));
  // The model's centroid must lie in front of the camera.
  const math::Vector4 c = camFromObj * math::Vector4(mean.x, mean.y, mean.z, 1.0);
  // Projection divides by depth, so a pose behind the camera can fit the same pixels.
  if (!(c[2] > 0.0)) return -1;
  // The camera frame cancels in this product. Without camFromWorld, the camera frame itself serves
  // as the world.
  const math::Transform worldFromObj = camFromWorld ? camFromWorld->rigidInverse() * camFromObj : camFromObj;
  math::Vector data(6);
  RigidMotion::fromTransform(worldFromObj, data.data());
  setData(data);
  return 0;
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
