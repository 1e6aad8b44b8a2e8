/*
 * Chains revolute joints onto a rigid base and yields each link's world transform with its
 * derivatives. The six base parameters go through RigidMotion, where a rotation increment
 * multiplies from the left; the joint angles after them simply add. jointTransform gives one
 * joint's motion and, on request, its derivative. computeWorldT multiplies these motions along the
 * chain, and computeJacT repeats the walk with one factor replaced by its derivative.
 */
#include "zorvek/core/cvdata/pose/Pose3DArticulated.h"

#include "zorvek/core/cvdata/pose/RigidMotion.h"
#include "zorvek/core/util/Exception.h"

#include <cmath>
#include <string>

namespace zorvek {
namespace core {
namespace cvdata {

// The sizes follow from axes alone: two axes give 8 values, 8 increments and 3 links.
Pose3DArticulated::Pose3DArticulated(const std::vector<math::Transform>& parentFromJoint,
                                     const std::vector<math::Vector3>& axes)
    : Pose(TYPE, 6 + static_cast<uint32_t>(axes.size()), 6 + static_cast<uint32_t>(axes.size()),
           1 + static_cast<uint32_t>(axes.size()), math::Vector(6 + static_cast<uint32_t>(axes.size()))),
      mParentFromJoint(parentFromJoint),
      mAxes(axes) {
  if (parentFromJoint.size() != axes.size()) {
    throw Exception("Pose3DArticulated::Pose3DArticulated(): " + std::to_string(parentFromJoint.size()) +
                    " joint placements for " + std::to_string(axes.size()) + " axes");
  }
  for (math::Vector3& a : mAxes) {
    const double n = a.normL2();
    // The negated comparison refuses a NaN length as well as zero.
    if (!(n > 0.0)) throw Exception("Pose3DArticulated::Pose3DArticulated(): a joint axis is zero");
    a *= 1.0 / n;
  }
}

void Pose3DArticulated::checkValues(const double* values, unsigned n, const char* op) const {
  Pose::checkValues(values, n, op);
  // The rotation vector starts at index 3 in data and increments alike, so one check serves both.
  RigidMotion::requireSoundRotation(values + 3, "Pose", op);
}

Pose* Pose3DArticulated::clone() const { return new Pose3DArticulated(*this); }

void Pose3DArticulated::assign(const Pose& other) { *this = sameClass<Pose3DArticulated>(other); }

bool Pose3DArticulated::assignWithoutTransforms(const Pose& other, std::size_t cams) {
  const Pose3DArticulated& o = sameClass<Pose3DArticulated>(other);
  if (!assignPoseWithoutTransforms(o, cams)) {
    *this = o;
    return false;
  }
  // The base class does not know these members. Without this copy the new angles would turn about
  // the old axes.
  mParentFromJoint = o.mParentFromJoint;
  mAxes = o.mAxes;
  return true;
}

void Pose3DArticulated::composeParams(const double* base, const double* inc, double* out) const {
  RigidMotion::compose(base, inc, out);
  // Angles are not wrapped: 3 rad plus 1 rad gives 4 rad.
  for (unsigned i = 6; i < mDim; ++i) out[i] = base[i] + inc[i];
}

void Pose3DArticulated::differenceParams(const math::Vector& to, const math::Vector& from,
                                         math::Vector& inc) const {
  inc.resize(mIncDim);
  RigidMotion::difference(to.data(), from.data(), inc.data());
  for (unsigned i = 6; i < mIncDim; ++i) inc[i] = to[i] - from[i];
}

void Pose3DArticulated::jointTransform(unsigned i, double q, math::Transform& out, math::Transform* dOut) const {
  // Rot(a, q) = I + sin(q) A + (1 - cos(q)) A^2 with A = [a]x; dRot/dq = cos(q) A + sin(q) A^2.
  const double w[3] = {mAxes[i][0], mAxes[i][1], mAxes[i][2]};
  // The formula holds for unit axes only, which the constructor ensures by normalising them.
  const double A[9] = {0.0, -w[2], w[1], w[2], 0.0, -w[0], -w[1], w[0], 0.0};
  double A2[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) A2[3 * r + c] = A[3 * r] * A[c] + A[3 * r + 1] * A[3 + c] + A[3 * r + 2] * A[6 + c];
  const double s = std::sin(q), c = std::cos(q);
  math::Transform rot, dRot;
  // rot keeps its last row and column as constructed, relied on here as those of the identity.
  // dRot needs zeros there, since the derivative of a constant is 0.
  dRot.setZero();
  for (int r = 0; r < 3; ++r) {
    for (int col = 0; col < 3; ++col) {
      // With axis (0, 0, 1) and q = pi/2, A2 is diag(-1, -1, 0) and rot takes the x axis to the y
      // axis.
      rot(r, col) = (r == col ? 1.0 : 0.0) + s * A[3 * r + col] + (1.0 - c) * A2[3 * r + col];
      dRot(r, col) = c * A[3 * r + col] + s * A2[3 * r + col];
    }
  }
  math::Transform::compose(mParentFromJoint[i], rot, out);
  if (dOut != nullptr) math::Transform::compose(mParentFromJoint[i], dRot, *dOut);
}

void Pose3DArticulated::computeWorldT() {
  RigidMotion::toTransform(mData.data(), mWorldT[0].data());
  math::Transform joint;
  for (unsigned k = 1; k < mNLink; ++k) {
    // Link k hangs on joint k - 1, whose angle is at data index 5 + k; link 1 reads index 6.
    jointTransform(k - 1, mData[5 + k], joint, nullptr);
    math::Transform::compose(mWorldT[k - 1].data(), joint.data(), mWorldT[k].data());
  }
}

void Pose3DArticulated::computeJacT() {
  const unsigned n = mNLink - 1;
  math::Transform base, tmp;
  RigidMotion::toTransform(mData.data(), base);

  // joint[i] = Offset_i Rot_i, dJoint[i] its derivative; chain[k] = worldT(k) relative to the base.
  std::vector<math::Transform> joint(n), dJoint(n), chain(n + 1), world(n + 1);
  for (unsigned i = 0; i < n; ++i) jointTransform(i, mData[6 + i], joint[i], &dJoint[i]);
  world[0] = base;
  for (unsigned k = 1; k <= n; ++k) {
    // chain[0] is never assigned; it stands for the identity, as link 0 is the base itself.
    math::Transform::compose(chain[k - 1], joint[k - 1], chain[k]);
    math::Transform::compose(world[k - 1], joint[k - 1], world[k]);
  }

  // Base increments: worldT(k) = base * chain[k], so d worldT(k) = d base * chain[k].
  math::Transform dBase[6];
  // These are derivatives by the increment, so mBase and mInc are needed apart; the composed data
  // would not show how the rotation is split between them.
  RigidMotion::derivatives(mBase.data(), mInc.data(), dBase);
  for (unsigned k = 0; k <= n; ++k)
    for (unsigned j = 0; j < 6; ++j) math::Transform::compose(dBase[j].data(), chain[k].data(), mJacT[k][j].data());

  // Joint i moves the links from i + 1 on:
  // d worldT(k) / dq_i = worldT(i) * dJoint_i * joint_{i+1} * ... * joint_{k-1}.
  for (unsigned i = 0; i < n; ++i) {
    const unsigned j = 6 + i;
    // Links up to i come before the joint and do not move with it. With 3 joints, i = 1 clears
    // links 0 and 1, starts at link 2 and carries on to link 3.
    for (unsigned k = 0; k <= i; ++k) mJacT[k][j].setZero();
    math::Transform::compose(world[i].data(), dJoint[i].data(), mJacT[i + 1][j].data());
    for (unsigned k = i + 2; k <= n; ++k) {
      // k must ascend, because each product reads the one just stored for link k - 1.
      math::Transform::compose(mJacT[k - 1][j].data(), joint[k - 1].data(), mJacT[k][j].data());
    }
  }
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
