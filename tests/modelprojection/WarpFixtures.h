#ifndef ZORVEK_TESTS_MODELPROJECTION_WARPFIXTURES_H
#define ZORVEK_TESTS_MODELPROJECTION_WARPFIXTURES_H

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/core/cvdata/pose/Pose2DHand.h"
#include "zorvek/core/cvdata/pose/Pose2DProjective.h"
#include "zorvek/core/cvdata/pose/Pose2DRotScale.h"
#include "zorvek/core/cvdata/pose/Pose2DTranslation.h"
#include "zorvek/core/cvdata/pose/Pose3DArticulated.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modelprojection/Warp.h"

#include <opencv2/calib3d.hpp>

#include <memory>
#include <string>
#include <vector>

namespace zorvek {
namespace test {

using core::cvdata::Pose;

// Two cameras with different intrinsics; camera 0 sits at the world origin, camera 1 is moved
// and turned, so that camera-from-world matters for every pose class.
struct TwoCameraRig {
  input::ImageSensor cam0;
  input::ImageSensor cam1;
  std::vector<input::ImageSensor*> sensors;
  modelprojection::Warp warp;

  TwoCameraRig()
      : cam0(640, 480, 500.0, 510.0, 320.0, 240.0),
        cam1(800, 600, 650.0, 640.0, 410.0, 290.0),
        sensors{&cam0, &cam1},
        warp(sensors) {
    cam1.setSensorPosition(math::Transform::fromAxisAngle(math::Vector3(0.05, -0.2, 0.1),
                                                          math::Vector3(0.3, -0.1, 0.4)));
  }
};

// An image-plane class whose type code has neither pose bit: Warp must refuse it.
class UnsupportedPose : public core::cvdata::Pose2DTranslation {
public:
  UnsupportedPose() { mType = 0x00000005u; }
  Pose* clone() const override { return new UnsupportedPose(*this); }
};

// A 3-D rigid pose that counts the pre-warp updates Warp asks of it.
class CountingRigidPose : public core::cvdata::Pose3DRigid {
public:
  explicit CountingRigidPose(const math::Vector& data) : Pose3DRigid(data) {}
  Pose* clone() const override { return new CountingRigidPose(*this); }
  void preWarpUpdate() override {
    ++preWarpUpdates;
    Pose3DRigid::preWarpUpdate();
  }
  int preWarpUpdates = 0;
};

// One pose of every class of the core, placed in front of both cameras of TwoCameraRig, with a
// non-zero increment so that derivatives are taken away from the base point.
struct PoseCase {
  std::string name;
  std::shared_ptr<Pose> pose;
};
std::vector<PoseCase> allPoseClasses();

math::Vector vec(const std::vector<double>& v);

// camFromObj as rotation vector and translation, for cv::projectPoints.
void toRvecTvec(const math::Transform& camFromObj, cv::Mat& rvec, cv::Mat& tvec);
// cv::projectPoints of the points through K (3 x 3 of the sensor) and camFromObj, no distortion.
std::vector<cv::Point2d> projectWithOpenCV(const input::ImageSensor& sensor, const math::Transform& camFromObj,
                                           const std::vector<cv::Point3d>& points);

}  // namespace test
}  // namespace zorvek

#endif
