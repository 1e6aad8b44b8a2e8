#ifndef ZORVEK_CORE_CVDATA_POSE_POSE3DARTICULATED_H
#define ZORVEK_CORE_CVDATA_POSE_POSE3DARTICULATED_H

#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/math/Vector3.h"

#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {

// Articulated 3-D pose: a rigid base (link 0) and a serial chain of n revolute joints, one link
// each, n + 1 links and 6 + n degrees of freedom. Data (tx, ty, tz, rx, ry, rz, q1, ..., qn):
// the base as in Pose3DRigid (same increment), then the joint angles in radians (additive
// increments). World transforms:
//   worldT(0) = base,  worldT(k) = worldT(k - 1) * parentFromJoint[k - 1] * Rot(axis[k - 1], q_k).
// parentFromJoint: fixed placement of joint k in the frame of link k - 1; axis: the joint axis in
// the joint's own frame (normalised here). Data and increments that come in must be finite,
// the base's rotation vector within the bound of Pose3DRigid, else core::Exception.
class Pose3DArticulated : public Pose {
public:
  static constexpr uint32_t TYPE = POSE_3D_BIT | 0x2u;

  // Identity base, all joint angles 0. parentFromJoint and axes must have the same length and
  // every axis must be non-zero (core::Exception otherwise).
  Pose3DArticulated(const std::vector<math::Transform>& parentFromJoint, const std::vector<math::Vector3>& axes);

  Pose* clone() const override;
  void assign(const Pose& other) override;
  bool assignWithoutTransforms(const Pose& other, std::size_t cams) override;

  uint32_t joints() const { return mNLink - 1; }

protected:
  std::size_t objectSize() const override { return sizeOfClass<Pose3DArticulated>(); }
  Pose* cloneAt(void* place, std::size_t bytes) const override { return copyAt<Pose3DArticulated>(place, bytes); }
  void checkValues(const double* values, unsigned n, const char* op) const override;
  void composeParams(const double* base, const double* inc, double* out) const override;
  void differenceParams(const math::Vector& to, const math::Vector& from, math::Vector& inc) const override;
  void computeWorldT() override;
  void computeJacT() override;

private:
  // Offset * Rot(axis, q) of joint i (0-based), and its derivative with respect to q.
  void jointTransform(unsigned i, double q, math::Transform& out, math::Transform* dOut) const;

  std::vector<math::Transform> mParentFromJoint;
  std::vector<math::Vector3> mAxes;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
