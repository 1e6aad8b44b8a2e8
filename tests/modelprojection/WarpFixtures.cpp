/*
 * Supplies pose samples and an independent reference projection for the warp tests. allPoseClasses
 * builds its table from braced lists turned into vectors by vec. projectWithOpenCV passes a
 * camera-from-object transform through toRvecTvec, because OpenCV wants the rotation as a vector,
 * and then projects with the sensor's own intrinsics.
 */
#include "modelprojection/WarpFixtures.h"

#include <opencv2/core.hpp>

namespace zorvek {
namespace test {

math::Vector vec(const std::vector<double>& v) { return math::Vector(v); }

// Every call creates new pose objects, so a test may modify them without affecting a later call.
// In each case the increment has as many entries as the data.
std::vector<PoseCase> allPoseClasses() {
  using namespace core::cvdata;
  std::vector<PoseCase> cases;

  auto translation = std::make_shared<Pose2DTranslation>(12.0, -7.0);
  translation->setIncrement(vec({1.5, -0.5}));
  cases.push_back({"Pose2DTranslation", translation});

  auto rotScale = std::make_shared<Pose2DRotScale>(vec({20.0, -10.0, 8.0, -5.0, 30.0}));
  rotScale->setIncrement(vec({0.5, 0.3, 1.0, -2.0, 4.0}));
  cases.push_back({"Pose2DRotScale", rotScale});

  auto projective = std::make_shared<Pose2DProjective>(vec({1.1, 0.1, 15.0, -0.05, 0.9, -8.0, 2e-3, -1e-3}));
  projective->setIncrement(vec({0.01, -0.02, 0.5, 0.03, 0.02, -0.4, 5e-4, 3e-4}));
  cases.push_back({"Pose2DProjective", projective});

  // Hand: palm and five fingers, each finger its own link.
  auto hand9 = std::make_shared<Pose2DHand>(9);
  hand9->setData(vec({1.3, 20.0, 15.0, -12.0, 10.0, -8.0, 3.0, 12.0, -20.0}));
  hand9->setIncrement(vec({0.02, 3.0, 0.5, -0.4, 2.0, -1.5, 1.0, 0.5, -2.0}));
  cases.push_back({"Pose2DHand9", hand9});
  auto hand20 = std::make_shared<Pose2DHand>(20);
  hand20->setData(vec({1.2, 0.9, -15.0, 8.0, 5.0, 1.1, 0.9, 10.0, 0.8, 1.2, -5.0, 1.0, 1.0, 7.0, 1.3, 0.7,
                       -9.0, 0.9, 1.1, 15.0}));
  hand20->setIncrement(vec({0.01, -0.02, 2.0, 0.5, -0.5, 0.03, -0.02, 1.0, 0.01, 0.02, -2.0, 0.0, 0.01, 1.5,
                            -0.01, 0.02, 0.5, 0.02, -0.03, -1.0}));
  cases.push_back({"Pose2DHand20", hand20});

  auto rigid = std::make_shared<Pose3DRigid>(vec({0.05, -0.03, 1.2, 0.3, -0.4, 0.2}));
  rigid->setIncrement(vec({0.01, 0.02, -0.03, 0.05, -0.02, 0.04}));
  cases.push_back({"Pose3DRigid", rigid});

  // Two revolute joints: links 1 and 2 hang off the base at 0.1 and 0.08 along x.
  const std::vector<math::Transform> joints{math::Transform::fromTranslation(0.1, 0.0, 0.0),
                                            math::Transform::fromTranslation(0.08, 0.01, 0.0)};
  const std::vector<math::Vector3> axes{math::Vector3(0.0, 0.0, 1.0), math::Vector3(0.0, 1.0, 0.2)};
  auto articulated = std::make_shared<Pose3DArticulated>(joints, axes);
  // Six values for the base come first, then one angle per joint: 0.4 for the first and -0.7 for
  // the second. The increment follows the same layout.
  articulated->setData(vec({-0.02, 0.04, 1.0, -0.2, 0.5, 0.1, 0.4, -0.7}));
  articulated->setIncrement(vec({0.01, -0.01, 0.02, 0.03, 0.01, -0.02, 0.1, 0.05}));
  cases.push_back({"Pose3DArticulated", articulated});
  return cases;
}

void toRvecTvec(const math::Transform& camFromObj, cv::Mat& rvec, cv::Mat& tvec) {
  // The element type must be CV_64F, since at<double> below reads and writes the raw storage as
  // doubles.
  cv::Mat R(3, 3, CV_64F);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      R.at<double>(r, c) = camFromObj(r, c);
    }
  }
  // Rodrigues turns the 3 x 3 matrix into axis times angle; a quarter turn about z, for example,
  // becomes (0, 0, 1.5708). The translation is the fourth column of the transform.
  cv::Rodrigues(R, rvec);
  tvec = (cv::Mat_<double>(3, 1) << camFromObj(0, 3), camFromObj(1, 3), camFromObj(2, 3));
}

std::vector<cv::Point2d> projectWithOpenCV(const input::ImageSensor& sensor, const math::Transform& camFromObj,
                                           const std::vector<cv::Point3d>& points) {
  cv::Mat rvec, tvec;
  toRvecTvec(camFromObj, rvec, tvec);
  const math::Matrix& k = sensor.k_3x4();
  // Only the left 3 x 3 part is copied, as OpenCV takes the translation separately through tvec.
  const cv::Mat K = (cv::Mat_<double>(3, 3) << k(0, 0), k(0, 1), k(0, 2), k(1, 0), k(1, 1), k(1, 2), k(2, 0),
                     k(2, 1), k(2, 2));
  std::vector<cv::Point2d> out;
  // noArray() stands for zero distortion coefficients, and the output keeps the order of the input
  // points.
  cv::projectPoints(points, rvec, tvec, K, cv::noArray(), out);
  return out;
}

}  // namespace test
}  // namespace zorvek
