// Hand pose from finger correspondences: Pose2DHand's closed form (per-link linear fits, then
// joint Gauss-Newton) from the point and line pairs the hand detector builds (five tips, the
// valleys, the palm centre, two border lines per finger), for d = 9 and 20, beside OpenCV's
// estimateAffinePartial2D fitting a similarity to the palm points alone (what d = 4 needs).
// Counter "err_px": largest image error over all model points after the fit.

#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/pose/Pose2DHand.h"
#include "zorvek/math/Transform.h"
#include "bench/BenchTable.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace zorvek;
using core::cvdata::Pose2DHand;

namespace {

// Builds one synthetic hand scene per pose dimension and times two fits on it. HandScene sets a
// known pose, projects the model through it and adds pixel noise, which gives point pairs, line
// pairs and a palm-only subset. The benchmark functions build the scene before their timed loops,
// so only the fits are measured. The hand fit is then scored against the noise-free projection of
// the known pose.
const double kCx = 320.0, kCy = 240.0;

struct Pt {
  double x, y;
  int link;
};

// Model points are planar (z = 0), so only columns 0, 1 and 3 of the link's transform matter.
// There is no division by depth: the pose works in pixels relative to the principal point, which
// is added here.
void project(Pose2DHand& pose, const Pt& p, double& u, double& v) {
  math::Transform T;
  pose.getWorldT(T, p.link);
  u = T(0, 0) * p.x + T(0, 1) * p.y + T(0, 3) + kCx;
  v = T(1, 0) * p.x + T(1, 1) * p.y + T(1, 3) + kCy;
}

struct HandScene {
  explicit HandScene(unsigned dim) : truth(dim), K(3, 3) {
    K(0, 0) = K(1, 1) = 500.0;
    K(0, 2) = kCx;
    K(1, 2) = kCy;
    K(2, 2) = 1.0;
    const core::cvdata::ShapeAppearance shape = core::cvdata::ShapeFactory::hand();
    for (const auto& p : shape.modelPoints()) all.push_back({p.point[0], p.point[1], int(p.link)});
    math::Vector d(dim);
    // Fills d from the default pose first, because the 20-dimensional branch below sets only some
    // entries and the rest must keep their defaults.
    truth.getData(d);
    if (dim == 9) {
      const double v[9] = {1.2, 12.0, 30.0, -20.0, 5.0, -4.0, 3.0, 6.0, -8.0};
      for (unsigned i = 0; i < 9; ++i) d[i] = v[i];
    } else {
      d[0] = 1.2, d[1] = 1.1, d[2] = 12.0, d[3] = 30.0, d[4] = -20.0;
      // Writes indices 7, 10, 13, 16 and 19 with 5, 3, 1, -1 and -3, so any dim other than 9 must
      // be at least 20.
      for (unsigned k = 0; k < 5; ++k) d[7 + 3 * k] = 5.0 - 2.0 * k;
    }
    truth.setData(d);
    // Seeding with dim makes the noise repeatable from run to run; changing the order of the draws
    // below changes the data.
    std::mt19937 rng(dim);
    std::normal_distribution<double> n(0.0, 0.5);
    std::vector<Pt> points, ends;
    // The first 25 model points come in fives: one single point, then four that form two segments,
    // kept in order so that ends[2i] and ends[2i + 1] belong together.
    for (unsigned k = 0; k < 5; ++k) {
      points.push_back(all[5 * k]);
      for (unsigned e = 1; e < 5; ++e) ends.push_back(all[5 * k + e]);
    }
    for (size_t i = 25; i < all.size(); ++i) points.push_back(all[i]);
    points.push_back({0.0, 0.0, 0});
    obj = math::Matrix(3, points.size());
    img = math::Matrix(2, points.size());
    links = math::Vector(points.size());
    for (unsigned j = 0; j < points.size(); ++j) {
      double u, v;
      project(truth, points[j], u, v);
      obj(0, j) = points[j].x, obj(1, j) = points[j].y;
      img(0, j) = u + n(rng), img(1, j) = v + n(rng);
      links[j] = points[j].link;
      if (points[j].link == 0) {
        palmModel.emplace_back(points[j].x, points[j].y);
        // Removes the principal point so that the similarity maps into the pose's own centred
        // coordinates.
        palmImage.emplace_back(img(0, j) - kCx, img(1, j) - kCy);
      }
    }
    const unsigned m = ends.size() / 2;
    objLines = math::Matrix(3, 2 * m);
    imgLines = math::Matrix(3, m);
    lineLinks = math::Vector(m);
    for (unsigned i = 0; i < m; ++i) {
      double u[2], v[2];
      for (unsigned e = 0; e < 2; ++e) {
        objLines(0, 2 * i + e) = ends[2 * i + e].x, objLines(1, 2 * i + e) = ends[2 * i + e].y;
        project(truth, ends[2 * i + e], u[e], v[e]);
        u[e] += n(rng), v[e] += n(rng);
      }
      // Cross product of the homogeneous end points, giving a line a*u + b*v + c = 0: (0, 2) and
      // (10, 2) yield (0, 10, -20), that is v = 2.
      imgLines(0, i) = v[0] - v[1], imgLines(1, i) = u[1] - u[0], imgLines(2, i) = u[0] * v[1] - u[1] * v[0];
      lineLinks[i] = ends[2 * i].link;
    }
  }
  // Compares against the noise-free truth, not the noisy measurements, and takes the worst point
  // rather than a mean.
  double error(Pose2DHand& pose) {
    double e = 0.0;
    for (const Pt& p : all) {
      double ua, va, ub, vb;
      project(pose, p, ua, va);
      project(truth, p, ub, vb);
      e = std::max(e, std::hypot(ua - ub, va - vb));
    }
    return e;
  }

  Pose2DHand truth;
  math::Matrix K, obj, img, objLines, imgLines;
  math::Vector links, lineLinks;
  std::vector<Pt> all;
  std::vector<cv::Point2d> palmModel, palmImage;
};

void handPoseOurs(benchmark::State& st) {
  HandScene scene(static_cast<unsigned>(st.range(0)));
  Pose2DHand pose(static_cast<unsigned>(st.range(0)));
  for (auto _ : st) {
    benchmark::DoNotOptimize(pose.initFromPointsAndLines(scene.obj, scene.img, scene.objLines, scene.imgLines,
                                                         scene.K, &scene.links, &scene.lineLinks));
  }
  st.counters["err_px"] = scene.error(pose);
}
ZORVEK_BENCHMARK("HandPose_ours", "hand pose of d dof from finger points and lines", handPoseOurs)
    ->Arg(9)
    ->Arg(20)
    ->Unit(benchmark::kMicrosecond);

void palmSimilarityOpenCv(benchmark::State& st) {
  // The fit has four degrees of freedom whatever the hand's dimension, so one scene is enough.
  HandScene scene(9);
  cv::Mat A;
  for (auto _ : st) {
    A = cv::estimateAffinePartial2D(scene.palmModel, scene.palmImage, cv::noArray(), cv::LMEDS);
    benchmark::DoNotOptimize(A.data);
  }
}
ZORVEK_BENCHMARK("PalmSimilarity_opencv", "palm similarity from the palm points alone (cv::estimateAffinePartial2D)",
                 palmSimilarityOpenCv)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
