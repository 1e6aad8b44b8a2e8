#include "zorvek/core/cvdata/pose/Pose2DProjective.h"

namespace zorvek {
namespace core {
namespace cvdata {

namespace {

math::Vector identityData() {
  math::Vector v(8);
  v[0] = 1.0;
  v[4] = 1.0;
  return v;
}

// Row and column of data element j inside the 4 x 4 world transform.
const unsigned kRow[8] = {0, 0, 0, 1, 1, 1, 3, 3};
const unsigned kCol[8] = {0, 1, 3, 0, 1, 3, 0, 1};

}  // namespace

Pose2DProjective::Pose2DProjective() : Pose(TYPE, 8, 8, 1, identityData()) {}

Pose2DProjective::Pose2DProjective(const math::Vector& data) : Pose(TYPE, 8, 8, 1, data) {}

Pose* Pose2DProjective::clone() const { return new Pose2DProjective(*this); }

void Pose2DProjective::assign(const Pose& other) { *this = sameClass<Pose2DProjective>(other); }

void Pose2DProjective::computeWorldT() {
  math::Transform& T = mWorldT[0];
  T.setIdentity();
  for (unsigned j = 0; j < 8; ++j) T(kRow[j], kCol[j]) = mData[j];
}

void Pose2DProjective::computeJacT() {
  for (unsigned j = 0; j < 8; ++j) {
    mJacT[0][j].setZero();
    mJacT[0][j](kRow[j], kCol[j]) = 1.0;
  }
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
