/*
 * Runs PoseEstimation::poseFromPoints on synthetic point sets and checks the resulting pose, the
 * return code and the exceptions. The fixture draws object points, projects them with OpenCV
 * through one of two cameras, and hands both matrices to the estimator, whose answer lands in the
 * State passed in. Expected values come from the known pose, from a direct closed-form call or
 * from OpenCV's own refinement, so the estimator is not judged by its own projection. A state
 * built inside a test goes through warpUpdate before the estimator sees it, while copies of the
 * fixture's state skip that step. All random numbers come from one generator, so adding or
 * reordering draws changes the data that follows.
 */
#include "zorvek/modelprojection/PoseEstimation.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/pose/Pose2DRotScale.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modelprojection/ModelProjectionException.h"
#include "zorvek/modelprojection/Warp.h"
#include "support/MatrixDiff.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <random>
#include <vector>

using namespace zorvek;
using core::State;
using core::cvdata::Pose;
using core::cvdata::Pose2DRotScale;
using core::cvdata::Pose3DRigid;
using math::Matrix;
using math::Transform;
using math::Vector;
using math::Vector3;
using modelprojection::ModelProjectionException;
using modelprojection::PoseEstimation;
using modelprojection::Warp;
using test::maxAbsDiff;

namespace {

// The points from modelPoints lie within sqrt(3) of the object origin, so with z = 6 their world
// depth stays above 4.2, whatever the rotation.
const cv::Vec3d kRot(0.3, -0.4, 0.2), kTrans(0.1, -0.2, 6.0);

class PoseEstimationTest : public ::testing::Test {
protected:
  PoseEstimationTest()
      : cam0(640, 480, 800.0, 800.0, 320.0, 240.0),
        cam1(640, 480, 700.0, 700.0, 300.0, 250.0,
             Transform::fromAxisAngle(Vector3(0.0, 0.4, 0.0), Vector3(0.5, 0.0, 1.0))),
        sensors{&cam0, &cam1},
        warp(sensors),
        estimator(&warp),
        state(Pose3DRigid()) {
    warp.warpUpdate(state, -1);
  }

  // Fills column by column, x, y, z of one point before the next, and advances the shared
  // generator by these draws.
  Matrix modelPoints(unsigned n) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Matrix obj(3, n);
    for (unsigned j = 0; j < n; ++j)
      for (unsigned r = 0; r < 3; ++r) obj(r, j) = u(rng);
    return obj;
  }

  // OpenCV's projection into camera cam of the points placed by worldFromObj, plus noise.
  Matrix project(const Matrix& obj, const Transform& worldFromObj, int cam, double noise) {
    const input::ImageSensor& s = cam == 0 ? cam0 : cam1;
    // The sensor position is applied as the world-to-camera transform, so for camera 1 the object
    // pose first goes to world and then to that camera's frame.
    const Transform camFromObj = Transform(s.sensorPosition()) * worldFromObj;
    // The Rect selects a view of the rotation part; clone gives Rodrigues a matrix of its own.
    cv::Mat R = camFromObj.mat()(cv::Rect(0, 0, 3, 3)).clone(), rvec;
    cv::Rodrigues(R, rvec);
    const cv::Vec3d t(camFromObj(0, 3), camFromObj(1, 3), camFromObj(2, 3));
    std::vector<cv::Point3d> o;
    for (unsigned j = 0; j < obj.cols(); ++j) o.emplace_back(obj(0, j), obj(1, j), obj(2, j));
    std::vector<cv::Point2d> p;
    cv::projectPoints(o, rvec, t, s.k_3x3().mat(), cv::noArray(), p);
    // normal_distribution needs a positive deviation, so zero noise gets a stand-by value of 1. It
    // is not sampled then, and an exact projection leaves the generator where it was.
    std::normal_distribution<double> g(0.0, noise > 0.0 ? noise : 1.0);
    Matrix img(2, obj.cols());
    for (unsigned j = 0; j < obj.cols(); ++j) {
      img(0, j) = p[j].x + (noise > 0.0 ? g(rng) : 0.0);
      img(1, j) = p[j].y + (noise > 0.0 ? g(rng) : 0.0);
    }
    return img;
  }

  static Transform truth() {
    return Transform::fromAxisAngle(Vector3(kRot[0], kRot[1], kRot[2]), Vector3(kTrans[0], kTrans[1], kTrans[2]));
  }

  static Transform worldT(const State& s) {
    Transform T;
    s.pose()->getWorldT(T, 0);
    return T;
  }

  // Root-mean-square reprojection error of the state's pose in camera 0 (OpenCV projection).
  double rmsError(const State& s, const Matrix& obj, const Matrix& img) {
    const Matrix reproj = project(obj, worldT(s), 0, 0.0);
    double sum = 0.0;
    for (unsigned j = 0; j < obj.cols(); ++j)
      sum += std::pow(reproj(0, j) - img(0, j), 2) + std::pow(reproj(1, j) - img(1, j), 2);
    // Divides by the number of points, not coordinates: an error of (3, 4) pixels at all points
    // gives 5.
    return std::sqrt(sum / obj.cols());
  }

  // Members are initialised in this order, not in that of the constructor's list: the cameras must
  // precede the pointers to them, the pointers the warp, and the warp the estimator that keeps its
  // address.
  input::ImageSensor cam0, cam1;
  std::vector<input::ImageSensor*> sensors;
  Warp warp;
  PoseEstimation estimator;
  State state;
  // GoogleTest builds a new fixture per test, so the sequence restarts from this seed whatever
  // tests ran before.
  std::mt19937 rng{21};
};

// The tolerance is zero because both sides should run the same computation on the same input. The
// direct call knows only the intrinsics, so its result is comparable with a world pose only for
// camera 0, which is built without a transform.
TEST_F(PoseEstimationTest, WithoutRefinementTheStateGetsExactlyTheClosedForm) {
  const Matrix obj = modelPoints(12);
  const Matrix img = project(obj, truth(), 0, 0.7);
  ASSERT_EQ(estimator.poseFromPoints(state, obj, img, 0, nullptr, false, 1.0), 0);
  Pose3DRigid closed;
  Matrix K3(cam0.k_3x3());
  ASSERT_EQ(closed.initFromPoints(obj, img, K3, nullptr), 0);
  Vector got(6), want(6);
  state.pose()->getData(got);
  closed.getData(want);
  EXPECT_EQ(maxAbsDiff(got, want), 0.0);
}

// Camera 1 has its own rotation and translation, so a pose left in camera coordinates would miss
// the truth here.
TEST_F(PoseEstimationTest, ExactPointsGiveTheTruthInEveryCamera) {
  const Matrix obj = modelPoints(8);
  for (int cam : {0, 1}) {
    SCOPED_TRACE(cam);
    for (bool refine : {false, true}) {
      // A fresh state per run, started away from the truth, keeps one run's result from helping
      // the next.
      State s(Pose3DRigid(Vector(6, 0.05)));
      warp.warpUpdate(s, -1);
      ASSERT_EQ(estimator.poseFromPoints(s, obj, project(obj, truth(), cam, 0.0), cam, nullptr, refine, 1.0), 0);
      EXPECT_LT(maxAbsDiff(worldT(s), truth()), 1e-7);
    }
  }
}

TEST_F(PoseEstimationTest, RefinedPoseFromNoisyPointsReachesTheCallerAndMatchesOpenCV) {
  const Matrix obj = modelPoints(15);
  const Matrix img = project(obj, truth(), 0, 1.0);
  // Copied before either call, so the closed-form and the refined result start from the same state
  // and can be compared afterwards.
  State closed(state);
  ASSERT_EQ(estimator.poseFromPoints(closed, obj, img, 0, nullptr, false, 1.0), 0);
  ASSERT_EQ(estimator.poseFromPoints(state, obj, img, 0, nullptr, true, 1.0), 0);

  // Reference: OpenCV's Levenberg-Marquardt refinement from the same closed form.
  std::vector<cv::Point3d> o;
  std::vector<cv::Point2d> p;
  for (unsigned j = 0; j < obj.cols(); ++j) o.emplace_back(obj(0, j), obj(1, j), obj(2, j)), p.emplace_back(img(0, j), img(1, j));
  const Transform c = worldT(closed);
  cv::Mat rvec, tvec = (cv::Mat_<double>(3, 1) << c(0, 3), c(1, 3), c(2, 3));
  cv::Rodrigues(c.mat()(cv::Rect(0, 0, 3, 3)).clone(), rvec);
  // rvec and tvec are both the starting pose and the result.
  cv::solvePnPRefineLM(o, p, cam0.k_3x3().mat(), cv::noArray(), rvec, tvec,
                       cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 1e-12));
  cv::Mat R;
  cv::Rodrigues(rvec, R);
  Transform lm;
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) lm(r, k) = R.at<double>(r, k);
    lm(r, 3) = tvec.at<double>(r);
  }

  // Agreement with plain least squares relies on no point being down-weighted: at noise 1 and
  // sigma 1 that would take a residual above 5.
  EXPECT_LT(maxAbsDiff(worldT(state), lm), 1e-6);
  EXPECT_GT(maxAbsDiff(worldT(closed), lm), 1e-5);  // the refinement did move the pose
  EXPECT_LT(rmsError(state, obj, img), rmsError(closed, obj, img));
  Vector inc;
  state.pose()->getIncrement(inc);
  // The refined pose must sit wholly in the pose data, with no increment left pending.
  EXPECT_EQ(inc.normL2(), 0.0);
}

TEST_F(PoseEstimationTest, SigmaSetsThePrecisionOfEveryCoordinate) {
  // One point 6.5 px off: with precision 1 (sigma 1) its Mahalanobis residual exceeds the
  // solver's robust threshold of 5 and it is down-weighted; with precision 1/2 (sigma 2) it
  // stays below 5 and the result is the plain least-squares optimum of OpenCV.
  const Matrix obj = modelPoints(30);
  Matrix img = project(obj, truth(), 0, 0.0);
  img(0, 0) += 6.5;
  std::vector<cv::Point3d> o;
  std::vector<cv::Point2d> p;
  for (unsigned j = 0; j < obj.cols(); ++j) o.emplace_back(obj(0, j), obj(1, j), obj(2, j)), p.emplace_back(img(0, j), img(1, j));
  cv::Mat rvec, tvec;
  cv::solvePnP(o, p, cam0.k_3x3().mat(), cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_ITERATIVE);
  cv::solvePnPRefineLM(o, p, cam0.k_3x3().mat(), cv::noArray(), rvec, tvec,
                       cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 1e-12));

  // Works on a copy, so both sigmas start from the same state. The check inside is EXPECT because
  // ASSERT cannot be used in a function that returns a value. With sigma 2 the outlier weighs
  // about 6.5 / 2 = 3.25, under the threshold of 5.
  auto translationError = [&](double sigma) {
    State s(state);
    EXPECT_EQ(estimator.poseFromPoints(s, obj, img, 0, nullptr, true, sigma), 0);
    const Transform T = worldT(s);
    return std::fabs(T(0, 3) - tvec.at<double>(0)) + std::fabs(T(1, 3) - tvec.at<double>(1)) +
           std::fabs(T(2, 3) - tvec.at<double>(2));
  };
  EXPECT_LT(translationError(2.0), 1e-7);
  // The lower bound proves that sigma has an effect; an ignored sigma would fail one of the two
  // checks.
  EXPECT_GT(translationError(1.0), 1e-5);
}

TEST_F(PoseEstimationTest, ImagePlanePoseIsRefinedToo) {
  Vector truthData(5);
  truthData[0] = 12.0, truthData[1] = -7.0, truthData[2] = 20.0, truthData[3] = -15.0, truthData[4] = 35.0;
  Pose2DRotScale truthPose(truthData);
  Transform T;
  truthPose.getWorldT(T, 0);
  Matrix obj(3, 10), img(2, 10);
  std::uniform_real_distribution<double> u(-50.0, 50.0);
  for (unsigned j = 0; j < 10; ++j) {
    obj(0, j) = u(rng), obj(1, j) = u(rng);
    const math::Vector4 q = T * math::Vector4(obj(0, j), obj(1, j), 0.0, 1.0);
    // The pose works in pixels relative to the principal point of camera 0: q = (12, -7) lands at
    // (332, 233).
    img(0, j) = q[0] + 320.0, img(1, j) = q[1] + 240.0;
  }
  // With parentheses in place of the braces this would declare a function.
  State s{Pose2DRotScale()};
  warp.warpUpdate(s, -1);
  ASSERT_EQ(estimator.poseFromPoints(s, obj, img, 0, nullptr, true, 1.0), 0);
  Vector got(5);
  s.pose()->getData(got);
  EXPECT_LT(maxAbsDiff(got, truthData), 1e-6);
}

// Three points are too few for the closed form. Refinement is requested as well, to show that it
// does not turn the failure into a success or touch the pose.
TEST_F(PoseEstimationTest, FailedClosedFormGivesMinusOneAndLeavesTheState) {
  const Matrix obj = modelPoints(3);
  State s(Pose3DRigid(Vector(6, 0.05)));
  warp.warpUpdate(s, -1);
  EXPECT_EQ(estimator.poseFromPoints(s, obj, project(obj, truth(), 0, 0.0), 0, nullptr, true, 1.0), -1);
  Vector data(6);
  s.pose()->getData(data);
  EXPECT_EQ(maxAbsDiff(data, Vector(6, 0.05)), 0.0);
}

TEST_F(PoseEstimationTest, BadArgumentsThrow) {
  const Matrix obj = modelPoints(6);
  const Matrix img = project(obj, truth(), 0, 0.0);
  const Vector fiveLinks(5);
  EXPECT_THROW(estimator.poseFromPoints(state, obj, Matrix(2, 5), 0, nullptr, false, 1.0), ModelProjectionException);
  EXPECT_THROW(estimator.poseFromPoints(state, obj, img, 0, &fiveLinks, false, 1.0), ModelProjectionException);
  EXPECT_THROW(estimator.poseFromPoints(state, obj, img, 2, nullptr, false, 1.0), ModelProjectionException);
  // warpUpdate takes -1 as camera index, but here it is rejected.
  EXPECT_THROW(estimator.poseFromPoints(state, obj, img, -1, nullptr, false, 1.0), ModelProjectionException);
  EXPECT_THROW(estimator.poseFromPoints(state, obj, img, 0, nullptr, true, 0.0), ModelProjectionException);
  EXPECT_THROW(estimator.poseFromPoints(state, obj, img, 0, nullptr, true, std::nan("")), ModelProjectionException);
  EXPECT_THROW(PoseEstimation(nullptr), ModelProjectionException);

  // Link ids (with refinement they index the camera tables): ids that are not finite integers
  // throw, integers that name no link of the pose give -1; the pose stays either way.
  Vector before(6), after(6);
  state.pose()->getData(before);
  // Truncation would turn -0.5 into the valid link 0, so the check has to precede any conversion
  // to an integer.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 2.5, -0.5}) {
    Vector ids(6, 0.0);
    ids[4] = bad;
    for (bool refine : {false, true})
      EXPECT_THROW(estimator.poseFromPoints(state, obj, img, 0, &ids, refine, 1.0), ModelProjectionException) << bad;
  }
  // 1e300 is a finite integer in floating point, yet far outside the range of int, where a
  // conversion is undefined. The values -1 and 1 lie just beside link 0.
  for (double other : {1e300, -1e300, -1.0, 1.0}) {
    Vector ids(6, 0.0);
    ids[4] = other;
    for (bool refine : {false, true}) EXPECT_EQ(estimator.poseFromPoints(state, obj, img, 0, &ids, refine, 1.0), -1);
  }
  state.pose()->getData(after);
  EXPECT_EQ(maxAbsDiff(before, after), 0.0);
  // The counterpart to the rejected ids: the same vector with link 0 throughout is accepted.
  const Vector onLinkZero(6, 0.0);
  EXPECT_EQ(estimator.poseFromPoints(state, obj, img, 0, &onLinkZero, true, 1.0), 0);
}

}  // namespace
