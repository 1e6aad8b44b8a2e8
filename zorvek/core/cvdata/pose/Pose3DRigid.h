#ifndef ZORVEK_CORE_CVDATA_POSE_POSE3DRIGID_H
#define ZORVEK_CORE_CVDATA_POSE_POSE3DRIGID_H

#include "zorvek/core/cvdata/pose/Pose.h"

namespace zorvek {
namespace core {
namespace cvdata {

// Rigid 3-D pose, one link, 6 degrees of freedom. Data (tx, ty, tz, rx, ry, rz): the
// world-from-object translation (world units, metres in the examples) and rotation vector
// (axis times angle, radians), worldT = [exp(r) t; 0 1]. Increment (vx, vy, vz, wx, wy, wz):
// t = t0 + v in the world frame and R = exp(w) R0, a rotation about the object origin with its
// axis in world coordinates, so translation and rotation increments are decoupled.
// difference(other) gives (t - t_other, log(R R_other^T)).
//
// Bounds: data and increments that come in (constructor, setData, setIncrement) must be finite,
// with rotation vectors (r, and w of an increment) of angle at most RigidMotion::kMaxAngle
// (1e15 rad), else core::Exception; beyond it the vector no longer fixes a rotation.
class Pose3DRigid : public Pose {
public:
  static constexpr uint32_t TYPE = POSE_3D_BIT | 0x1u;

  // Identity pose.
  Pose3DRigid();
  // From the 6 data values (core::Exception for another length or values out of bounds).
  explicit Pose3DRigid(const math::Vector& data);

  Pose* clone() const override;
  void assign(const Pose& other) override;
  bool assignWithoutTransforms(const Pose& other, std::size_t cams) override;

  // Perspective-n-point from at least 4 points (not all on one line) through OpenCV's SQPnP;
  // the result is composed with the inverse of camFromWorld to give the world pose.
  int initFromPoints(const math::Matrix& obj, const math::Matrix& img, const math::Matrix& K3,
                     const math::Vector* linkIds, const math::Transform* camFromWorld = nullptr) override;

  // Sets the pose from a rigid world-from-object transform (core::Exception when a value is
  // not finite or it is not rigid within 1e-6). The world transform is current at once; the data vector becomes
  // stale (getUpdateFlag() == DATA_STALE) and is recomputed on the next read. Increment zero.
  void setWorldT(const math::Transform& worldFromObj);

protected:
  std::size_t objectSize() const override { return sizeOfClass<Pose3DRigid>(); }
  Pose* cloneAt(void* place, std::size_t bytes) const override { return copyAt<Pose3DRigid>(place, bytes); }
  void checkValues(const double* values, unsigned n, const char* op) const override;
  void composeParams(const double* base, const double* inc, double* out) const override;
  void differenceParams(const math::Vector& to, const math::Vector& from, math::Vector& inc) const override;
  void computeWorldT() override;
  void computeJacT() override;
  void paramsFromWorldT(math::Vector& out) const override;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
