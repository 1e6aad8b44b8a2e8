// Pose from 2-D/3-D point pairs: PoseEstimation::poseFromPoints with and without Gauss-Newton
// refinement beside OpenCV's solvePnP (the same closed form) and solvePnP followed by
// solvePnPRefineLM, on the same noisy points. Counter "reproj_px": final RMS reprojection error.

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modelprojection/PoseEstimation.h"
#include "zorvek/modelprojection/Warp.h"
#include "bench/BenchTable.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <random>
#include <vector>

using namespace zorvek;

namespace {

// Recovers a known camera pose from noisy projections, once with the library and once with OpenCV.
// Scene makes n seeded object points, projects them through a fixed pose and adds Gaussian noise
// of 0.5 px to each coordinate; it keeps the pairs both as matrices for the library and as vectors
// for OpenCV. poseFromPoints first compares one solution with openCVPose's and times only if they
// agree, while openCV just times. Both finish by passing their last pose to Scene::rms for the
// counter.
struct Scene {
  explicit Scene(unsigned n) : sensor(640, 480, 800.0, 800.0, 320.0, 240.0), obj(3, n), img(2, n) {
    std::mt19937 rng(n);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.5);
    for (unsigned j = 0; j < n; ++j) {
      objCv.emplace_back(u(rng), u(rng), u(rng));
      obj(0, j) = objCv[j].x, obj(1, j) = objCv[j].y, obj(2, j) = objCv[j].z;
    }
    // The points lie within 1.74 of the object origin, which sits at depth 6, so all depths stay
    // between about 4.2 and 7.8, in front of the camera.
    cv::projectPoints(objCv, cv::Vec3d(0.3, -0.4, 0.2), cv::Vec3d(0.1, -0.2, 6.0), K(), cv::noArray(), imgCv);
    for (unsigned j = 0; j < n; ++j) {
      imgCv[j].x += noise(rng), imgCv[j].y += noise(rng);
      // Copied only after the noise is added, so both sides solve from the same disturbed points.
      img(0, j) = imgCv[j].x, img(1, j) = imgCv[j].y;
    }
  }
  cv::Mat K() const { return sensor.k_3x3().mat(); }

  double rms(const cv::Mat& rvec, const cv::Mat& tvec) const {
    std::vector<cv::Point2d> p;
    cv::projectPoints(objCv, rvec, tvec, K(), cv::noArray(), p);
    double s = 0.0;
    for (size_t j = 0; j < p.size(); ++j) s += std::pow(p[j].x - imgCv[j].x, 2) + std::pow(p[j].y - imgCv[j].y, 2);
    // Divides by the number of points, not of coordinates: if each point is off by 3 px in x and 4
    // px in y, the result is 5. The error is taken against the noisy points, so even the true pose
    // gives about 0.7.
    return std::sqrt(s / p.size());
  }
  double rms(const core::State& state) const {
    math::Transform T;
    state.pose()->getWorldT(T, 0);
    // The upper left 3x3 block is the rotation and the last column the translation; Rodrigues
    // turns the block into the vector projectPoints takes.
    cv::Mat R = T.mat()(cv::Rect(0, 0, 3, 3)).clone(), rvec;
    cv::Rodrigues(R, rvec);
    const cv::Mat tvec = (cv::Mat_<double>(3, 1) << T(0, 3), T(1, 3), T(2, 3));
    return rms(rvec, tvec);
  }

  input::ImageSensor sensor;
  math::Matrix obj, img;
  std::vector<cv::Point3d> objCv;
  std::vector<cv::Point2d> imgCv;
};

// Camera-from-object rotation (row by row) and translation of a rotation vector and translation.
std::vector<double> rotationAndTranslation(const cv::Mat& rvec, const cv::Mat& tvec) {
  cv::Mat R;
  cv::Rodrigues(rvec, R);
  std::vector<double> v = bench::values(R);
  for (int i = 0; i < 3; ++i) v.push_back(tvec.at<double>(i));
  return v;
}
// Must keep the layout of the overload above, nine rotation entries and then three of translation,
// because the two lists are compared entry by entry.
std::vector<double> rotationAndTranslation(const core::State& state) {
  math::Transform T;
  state.pose()->getWorldT(T, 0);
  std::vector<double> v;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) v.push_back(T(r, c));
  for (int i = 0; i < 3; ++i) v.push_back(T(i, 3));
  return v;
}

void openCVPose(const Scene& scene, bool refine, cv::Mat& rvec, cv::Mat& tvec) {
  // The false means that rvec and tvec are not read as a first guess, so values left from an
  // earlier pass do not matter.
  cv::solvePnP(scene.objCv, scene.imgCv, scene.K(), cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_SQPNP);
  // Starts from the pose just found and overwrites it in place.
  if (refine) cv::solvePnPRefineLM(scene.objCv, scene.imgCv, scene.K(), cv::noArray(), rvec, tvec);
}

void poseFromPoints(benchmark::State& bs, bool refine) {
  const Scene scene(static_cast<unsigned>(bs.range(0)));
  std::vector<input::ImageSensor*> sensors{const_cast<input::ImageSensor*>(&scene.sensor)};
  modelprojection::Warp warp(sensors);
  modelprojection::PoseEstimation estimator(&warp);
  // The braces are needed: with parentheses this line would declare a function.
  core::State state{core::cvdata::Pose3DRigid()};
  warp.warpUpdate(state, -1);
  {
    core::State probe(state);
    estimator.poseFromPoints(probe, scene.obj, scene.img, 0, nullptr, refine, 1.0);
    cv::Mat rvec, tvec;
    openCVPose(scene, refine, rvec, tvec);
    // The closed forms agree to rounding; the two refinements stop at slightly different points
    // of the same minimum (about 1e-9 apart here).
    const double tol = refine ? 1e-7 : 1e-12;
    if (!bench::sameOutput(bs, rotationAndTranslation(probe), rotationAndTranslation(rvec, tvec), tol,
                           "camera-from-object rotation and translation [1, m]"))
      return;
  }
  for (auto _ : bs) {
    const int r = estimator.poseFromPoints(state, scene.obj, scene.img, 0, nullptr, refine, 1.0);
    benchmark::DoNotOptimize(r);
  }
  // Measures the pose left by the last timed pass; a failed comparison returns earlier and sets no
  // counter.
  bs.counters["reproj_px"] = scene.rms(state);
}

void openCV(benchmark::State& bs, bool refine) {
  const Scene scene(static_cast<unsigned>(bs.range(0)));
  cv::Mat rvec, tvec;
  for (auto _ : bs) {
    openCVPose(scene, refine, rvec, tvec);
    benchmark::DoNotOptimize(rvec.data);
  }
  bs.counters["reproj_px"] = scene.rms(rvec, tvec);
}

void pairCounts(benchmark::internal::Benchmark* b) { b->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond); }

// The lambda fixes the refine flag, since a benchmark function receives only the State.
ZORVEK_BENCHMARK("PoseFromPoints_ours", "pose from n point pairs",
                 [](benchmark::State& bs) { poseFromPoints(bs, false); })
    ->Apply(pairCounts);
ZORVEK_BENCHMARK("PoseFromPoints_opencv", "cv::solvePnP", [](benchmark::State& bs) { openCV(bs, false); })
    ->Apply(pairCounts);
ZORVEK_BENCHMARK("PoseFromPointsRefined_ours", "pose from n point pairs, refined",
                 [](benchmark::State& bs) { poseFromPoints(bs, true); })
    ->Apply(pairCounts);
ZORVEK_BENCHMARK("PoseFromPointsRefined_opencv", "cv::solvePnP + solvePnPRefineLM",
                 [](benchmark::State& bs) { openCV(bs, true); })
    ->Apply(pairCounts);

}  // namespace

BENCHMARK_MAIN();
