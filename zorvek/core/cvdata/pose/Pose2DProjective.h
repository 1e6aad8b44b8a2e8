#ifndef ZORVEK_CORE_CVDATA_POSE_POSE2DPROJECTIVE_H
#define ZORVEK_CORE_CVDATA_POSE_POSE2DPROJECTIVE_H

#include "zorvek/core/cvdata/pose/Pose.h"

namespace zorvek {
namespace core {
namespace cvdata {

// Image-plane homography, one link, 8 degrees of freedom. Data (h11, h12, h13, h21, h22, h23,
// h31, h32) with h33 = 1: a model point (px, py) maps to pixel offsets from the principal point
// (X / W, Y / W) with (X, Y, W) = H (px, py, 1). Identity by default; additive increments.
// worldT holds H in a 4 x 4 with a non-trivial fourth row (z passes through):
//   [h11 h12 0 h13; h21 h22 0 h23; 0 0 1 0; h31 h32 0 1].
class Pose2DProjective : public Pose {
public:
  static constexpr uint32_t TYPE = 0x80000007u;

  Pose2DProjective();
  // From the 8 data values (core::Exception for another length).
  explicit Pose2DProjective(const math::Vector& data);

  Pose* clone() const override;
  void assign(const Pose& other) override;
  bool assignWithoutTransforms(const Pose& other, std::size_t cams) override;

  // Normalised direct linear transform (least squares) from at least 4 points that fix the
  // homography (-1 when its solution is not unique or maps the model's origin to infinity).
  int initFromPoints(const math::Matrix& obj, const math::Matrix& img, const math::Matrix& K3,
                     const math::Vector* linkIds, const math::Transform* camFromWorld = nullptr) override;

protected:
  std::size_t objectSize() const override { return sizeOfClass<Pose2DProjective>(); }
  Pose* cloneAt(void* place, std::size_t bytes) const override { return copyAt<Pose2DProjective>(place, bytes); }
  void computeWorldT() override;
  void computeJacT() override;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
