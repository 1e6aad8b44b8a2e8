#ifndef ZORVEK_CORE_CVDATA_POSE_POSE2DTRANSLATION_H
#define ZORVEK_CORE_CVDATA_POSE_POSE2DTRANSLATION_H

#include "zorvek/core/cvdata/pose/Pose.h"

namespace zorvek {
namespace core {
namespace cvdata {

// Image-plane translation, one link, 2 degrees of freedom. Data (x, y): the offset in pixels of
// the model origin from the principal point (x right, y down); a model point (px, py, pz) maps
// to (px + x, py + y, pz). Additive increments.
class Pose2DTranslation : public Pose {
public:
  static constexpr uint32_t TYPE = POSE_2D_BIT | 0x1u;

  Pose2DTranslation(double x = 0.0, double y = 0.0);

  Pose* clone() const override;
  void assign(const Pose& other) override;
  bool assignWithoutTransforms(const Pose& other, std::size_t cams) override;

  // Mean offset of the image points (relative to the principal point) from the model points;
  // at least 1 point.
  int initFromPoints(const math::Matrix& obj, const math::Matrix& img, const math::Matrix& K3,
                     const math::Vector* linkIds, const math::Transform* camFromWorld = nullptr) override;

  void setX(double x) override;
  void setY(double y) override;

protected:
  std::size_t objectSize() const override { return sizeOfClass<Pose2DTranslation>(); }
  Pose* cloneAt(void* place, std::size_t bytes) const override { return copyAt<Pose2DTranslation>(place, bytes); }
  void computeWorldT() override;
  void computeJacT() override;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
