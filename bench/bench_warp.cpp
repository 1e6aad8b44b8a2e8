// Camera projection of a 6-dof rigid pose: Warp::warpPoints with and without screen Jacobians
// against cv::projectPoints with and without its jacobian output, on the same points, camera and
// pose. Every iteration of Warp includes the pose change and warpUpdate (and so the lazy
// Jacobian refresh), as cv::projectPoints starts from rvec and tvec on every call.
#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modelprojection/Warp.h"
#include "bench/BenchTable.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace zorvek;

const std::vector<double> kPose{0.05, -0.03, 1.2, 0.3, -0.4, 0.2};
const std::vector<double> kIncrement{0.01, 0.02, -0.03, 0.05, -0.02, 0.04};

// Points of a 0.4 m cube around the object origin, seeded.
void makePoints(int n, std::vector<double>& x, std::vector<double>& y, std::vector<double>& z) {
  std::mt19937 gen(17);
  std::uniform_real_distribution<double> d(-0.2, 0.2);
  x.resize(n);
  y.resize(n);
  z.resize(n);
  for (int i = 0; i < n; ++i) {
    x[i] = d(gen);
    y[i] = d(gen);
    z[i] = d(gen);
  }
}

struct Scene {
  input::ImageSensor camera{640, 480, 500.0, 510.0, 320.0, 240.0};
  std::vector<input::ImageSensor*> sensors{&camera};
  modelprojection::Warp warp{sensors};
  core::State state{core::cvdata::Pose3DRigid(math::Vector(kPose))};
  math::Vector increment{kIncrement};
};

// cv::projectPoints of the points through the scene's camera, from the same camera-from-object
// transform as Warp's (pose with its increment).
struct OpenCvProjection {
  OpenCvProjection(Scene& s, const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z)
      : K((cv::Mat_<double>(3, 3) << 500.0, 0.0, 320.0, 0.0, 510.0, 240.0, 0.0, 0.0, 1.0)) {
    for (size_t i = 0; i < x.size(); ++i) points.emplace_back(x[i], y[i], z[i]);
    core::cvdata::Pose& pose = *s.state.pose();
    pose.setIncrement(s.increment);
    math::Transform camFromObj;
    pose.getWorldT(camFromObj, 0);
    cv::Mat R(3, 3, CV_64F);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) R.at<double>(r, c) = camFromObj(r, c);
    cv::Rodrigues(R, rvec);
    tvec = (cv::Mat_<double>(3, 1) << camFromObj(0, 3), camFromObj(1, 3), camFromObj(2, 3));
  }
  void project(std::vector<cv::Point2d>& out) const { cv::projectPoints(points, rvec, tvec, K, cv::noArray(), out); }
  void project(std::vector<cv::Point2d>& out, cv::Mat& jacobian) const {
    cv::projectPoints(points, rvec, tvec, K, cv::noArray(), out, jacobian);
  }
  std::vector<cv::Point3d> points;
  cv::Mat rvec, tvec;
  const cv::Mat K;
};

// Warp's points (and, with Jacobians, their derivatives by the translation increment, which moves
// the object in the camera frame as tvec does) beside cv::projectPoints'. The rotation columns
// differ by parameterisation (rotation increment about world axes against the rotation vector)
// and are not compared.
bool sameAsOpenCv(benchmark::State& st, const OpenCvProjection& cv, const std::vector<double>& u,
                  const std::vector<double>& v, const std::vector<std::vector<double>>* du,
                  const std::vector<std::vector<double>>* dv) {
  std::vector<cv::Point2d> out;
  cv::Mat jacobian;
  du ? cv.project(out, jacobian) : cv.project(out);
  std::vector<double> ours, reference;
  for (size_t i = 0; i < out.size(); ++i) {
    ours.insert(ours.end(), {u[i], v[i]});
    reference.insert(reference.end(), {out[i].x, out[i].y});
  }
  // Both evaluate the same pinhole model in double precision.
  if (!bench::sameOutput(st, ours, reference, 1e-9, "image points [px]")) return false;
  if (!du) return true;
  ours.clear();
  reference.clear();
  for (size_t i = 0; i < out.size(); ++i)
    for (int c = 0; c < 3; ++c) {
      ours.insert(ours.end(), {(*du)[i][c], (*dv)[i][c]});
      reference.insert(reference.end(), {jacobian.at<double>(2 * i, 3 + c), jacobian.at<double>(2 * i + 1, 3 + c)});
    }
  // Derivatives are of the order of f / depth = 500 px per metre.
  return bench::sameOutput(st, ours, reference, 1e-6, "d image point / d translation [px/m]");
}

void warpPoints(benchmark::State& st, bool withJacobian) {
  const int n = static_cast<int>(st.range(0));
  Scene s;
  std::vector<double> x, y, z, u(n), v(n);
  makePoints(n, x, y, z);
  std::vector<std::vector<double>> du(n), dv(n);
  core::cvdata::Pose& pose = *s.state.pose();
  pose.setIncrement(s.increment);
  s.warp.warpUpdate(s.state, 0);
  s.warp.warpPoints(pose, n, x, y, z, u, v, withJacobian ? &du : nullptr, withJacobian ? &dv : nullptr, 0, 0);
  if (!sameAsOpenCv(st, OpenCvProjection(s, x, y, z), u, v, withJacobian ? &du : nullptr,
                    withJacobian ? &dv : nullptr))
    return;
  for (auto _ : st) {
    pose.setIncrement(s.increment);
    s.warp.warpUpdate(s.state, 0);
    s.warp.warpPoints(pose, n, x, y, z, u, v, withJacobian ? &du : nullptr, withJacobian ? &dv : nullptr, 0, 0);
    benchmark::DoNotOptimize(u.data());
    benchmark::DoNotOptimize(v.data());
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * n);
}

void projectPoints(benchmark::State& st, bool withJacobian) {
  const int n = static_cast<int>(st.range(0));
  Scene s;
  std::vector<double> x, y, z;
  makePoints(n, x, y, z);
  const OpenCvProjection projection(s, x, y, z);
  const std::vector<cv::Point3d>& points = projection.points;
  const cv::Mat &rvec = projection.rvec, &tvec = projection.tvec, &K = projection.K;
  std::vector<cv::Point2d> out;
  cv::Mat jacobian;
  for (auto _ : st) {
    if (withJacobian) {
      cv::projectPoints(points, rvec, tvec, K, cv::noArray(), out, jacobian);
    } else {
      cv::projectPoints(points, rvec, tvec, K, cv::noArray(), out);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * n);
}

// Console output plus a closing table: time per call, opencv / warp ratio, time per point.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      // Fastest repetition: the least disturbed by other load on the machine.
      const double t = r.GetAdjustedRealTime();
      const std::string name = r.benchmark_name();
      auto it = mTimes.find(name);
      if (it == mTimes.end() || t < it->second) mTimes[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-14s %7s %12s %12s %8s %12s %12s\n", "case", "N", "warp [us]", "opencv [us]", "ratio",
                "warp/pt [ns]", "opencv/pt");
    for (const char* kind : {"Project", "ProjectJac"}) {
      for (int n : {100, 1000, 10000}) {
        const std::string size = "/" + std::to_string(n);
        const auto w = mTimes.find(kind + std::string("_ours") + size), c = mTimes.find(kind + std::string("_opencv") + size);
        if (w == mTimes.end() || c == mTimes.end()) continue;
        std::printf("%-14s %7d %12.2f %12.2f %8.2f %12.2f %12.2f\n", std::string(kind) == "ProjectJac" ? "with jacobian" : "points only", n,
                    w->second / 1e3, c->second / 1e3, c->second / w->second, w->second / n, c->second / n);
      }
    }
  }

private:
  std::map<std::string, double> mTimes;
};

}  // namespace

void pointCounts(benchmark::internal::Benchmark* b) { b->Arg(100)->Arg(1000)->Arg(10000); }

ZORVEK_BENCHMARK("Project_ours", "project n points", [](benchmark::State& st) { warpPoints(st, false); })
    ->Apply(pointCounts);
ZORVEK_BENCHMARK("Project_opencv", "cv::projectPoints", [](benchmark::State& st) { projectPoints(st, false); })
    ->Apply(pointCounts);
ZORVEK_BENCHMARK("ProjectJac_ours", "project n points with Jacobians", [](benchmark::State& st) { warpPoints(st, true); })
    ->Apply(pointCounts);
ZORVEK_BENCHMARK("ProjectJac_opencv", "cv::projectPoints", [](benchmark::State& st) { projectPoints(st, true); })
    ->Apply(pointCounts);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
