#ifndef ZORVEK_CORE_CVDATA_POSE_POSE2DROTSCALE_H
#define ZORVEK_CORE_CVDATA_POSE_POSE2DROTSCALE_H

#include "zorvek/core/cvdata/pose/Pose.h"

namespace zorvek {
namespace core {
namespace cvdata {

// Image-plane pose with translation, per-axis scale and rotation: one link, 5 degrees of
// freedom. Data (x, y, ex, ey, a): offset in pixels of the model origin from the principal point
// (x right, y down), scale exponents with sx = 1.01^ex and sy = 1.01^ey (exponent 0 = scale 1),
// and the angle a in degrees, counter-clockwise as seen in the image. The model is scaled along
// its own axes, then rotated:
//   X = x + sx cos(a) px + sy sin(a) py,  Y = y - sx sin(a) px + sy cos(a) py,  Z = pz.
// Additive increments.
class Pose2DRotScale : public Pose {
public:
  static constexpr uint32_t TYPE = POSE_2D_BIT | 0x2u;
  // Base of the scale exponents.
  static constexpr double SCALE_BASE = 1.01;

  // Position (0, 0), scale 1, angle 0.
  Pose2DRotScale();
  // From the 5 data values (core::Exception for another length).
  explicit Pose2DRotScale(const math::Vector& data);

  Pose* clone() const override;
  void assign(const Pose& other) override;
  bool assignWithoutTransforms(const Pose& other, std::size_t cams) override;

  // Affine least-squares fit of the image points (relative to the principal point) to the model
  // points, split into scales (column norms) and the angle (mean of the two columns'
  // directions); at least 3 points not on one line, and no reflection.
  int initFromPoints(const math::Matrix& obj, const math::Matrix& img, const math::Matrix& K3,
                     const math::Vector* linkIds, const math::Transform* camFromWorld = nullptr) override;

  void setX(double x) override;
  void setY(double y) override;
  void setScaleExpX(double e) override;
  void setScaleExpY(double e) override;
  void setAngle(double degrees) override;

protected:
  std::size_t objectSize() const override { return sizeOfClass<Pose2DRotScale>(); }
  Pose* cloneAt(void* place, std::size_t bytes) const override { return copyAt<Pose2DRotScale>(place, bytes); }
  void computeWorldT() override;
  void computeJacT() override;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
