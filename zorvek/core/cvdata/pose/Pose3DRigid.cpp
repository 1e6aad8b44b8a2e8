#include "zorvek/core/cvdata/pose/Pose3DRigid.h"

#include "zorvek/core/cvdata/pose/RigidMotion.h"

#include <stdexcept>

namespace zorvek {
namespace core {
namespace cvdata {

Pose3DRigid::Pose3DRigid() : Pose(TYPE, 6, 6, 1, math::Vector(6)) {}

Pose3DRigid::Pose3DRigid(const math::Vector& data) : Pose(TYPE, 6, 6, 1, data) {}

Pose* Pose3DRigid::clone() const { return new Pose3DRigid(*this); }

void Pose3DRigid::assign(const Pose& other) { *this = sameClass<Pose3DRigid>(other); }

void Pose3DRigid::setWorldT(const math::Transform& worldFromObj) {
  if (!RigidMotion::isRigid(worldFromObj)) {
    throw std::invalid_argument("Pose3DRigid::setWorldT: the transform is not rigid");
  }
  mWorldT[0] = worldFromObj;
  mInc.setZero();
  mUpdateFlag = DATA_STALE;
  mJacTRefresh = true;
  mUpdateIncFlag = INC_CHANGED;
}

void Pose3DRigid::composeParams(const math::Vector& base, const math::Vector& inc, math::Vector& out) const {
  out.resize(6);
  RigidMotion::compose(base.data(), inc.data(), out.data());
}

void Pose3DRigid::differenceParams(const math::Vector& to, const math::Vector& from, math::Vector& inc) const {
  inc.resize(6);
  RigidMotion::difference(to.data(), from.data(), inc.data());
}

void Pose3DRigid::computeWorldT() { RigidMotion::toTransform(mData.data(), mWorldT[0]); }

void Pose3DRigid::computeJacT() { RigidMotion::derivatives(mBase.data(), mInc.data(), mJacT[0].data()); }

void Pose3DRigid::paramsFromWorldT(math::Vector& out) const {
  out.resize(6);
  RigidMotion::fromTransform(mWorldT[0], out.data());
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
