// Gradient histogram modality: the per-frame integral histogram (HistoOrientedGrad::preProcess)
// against the same computation with OpenCV's routines (cv::Sobel, cv::cartToPolar, cv::integral
// of every bin plane), and the histogram of one box from the integral histogram (4 lookups per
// bin) against the direct sum over the box's pixels.
#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/pose/Pose2DTranslation.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modalities/HistoOrientedGrad.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/RandomWalkModel.h"
#include "bench/BenchTable.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace zorvek;

constexpr int kBins = 9;

cv::Mat texture(int w, int h) {
  cv::Mat m(h, w, CV_8UC1);
  cv::RNG rng(5);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(m, m, cv::Size(5, 5), 1.5);
  return m;
}

// One camera of w x h pixels, one image-plane target of side x side pixels at the image centre.
struct Scene {
  Scene(int w, int h, double side)
      : camera(w, h, 500.0, 500.0, w / 2.0, h / 2.0), sensors{&camera}, warp(sensors),
        model(boost::shared_ptr<core::cvdata::ShapeAppearance>(
                  new core::cvdata::ShapeAppearance(core::cvdata::ShapeFactory::rectangle(side, side))),
              boost::shared_ptr<models::DynamicModel>(new models::RandomWalkModel(2)),
              core::cvdata::Pose2DTranslation()),
        hog(&warp, 0) {
    hog.init();
    model.addNewTargets(1, targets);
    warp.warpUpdate(*targets[0]->activeState(0), -1);
  }
  input::ImageSensor camera;
  std::vector<input::ImageSensor*> sensors;
  modelprojection::Warp warp;
  models::ObjModel model;
  models::TargetPtrVector targets;
  modalities::HistoOrientedGrad hog;
};

void preProcessOurs(benchmark::State& st) {
  const int w = static_cast<int>(st.range(0)), h = w * 3 / 4;
  Scene s(w, h, 40.0);
  const core::cvdata::Image frame(texture(w, h));
  for (auto _ : st) benchmark::DoNotOptimize(s.hog.preProcess(frame));
  st.SetItemsProcessed(st.iterations() * w * h);
}

void preProcessOpenCv(benchmark::State& st) {
  const int w = static_cast<int>(st.range(0)), h = w * 3 / 4;
  const cv::Mat frame = texture(w, h);
  cv::Mat gx, gy, fx, fy, mag, ang;
  std::vector<cv::Mat> planes(kBins), integrals(kBins);
  for (auto _ : st) {
    cv::Sobel(frame, gx, CV_16S, 1, 0, 3);
    cv::Sobel(frame, gy, CV_16S, 0, 1, 3);
    gx.convertTo(fx, CV_32F);
    gy.convertTo(fy, CV_32F);
    fy = cv::abs(fy);
    cv::cartToPolar(fx, fy, mag, ang, true);
    for (cv::Mat& p : planes) p = cv::Mat::zeros(h, w, CV_64F);
    for (int y = 0; y < h; ++y) {
      const float* m = mag.ptr<float>(y);
      const float* a = ang.ptr<float>(y);
      for (int x = 0; x < w; ++x) {
        const double t = a[x] * (kBins / 180.0);
        const int b0 = std::min(static_cast<int>(t), kBins - 1);
        const double f = t - b0;
        planes[b0].ptr<double>(y)[x] += m[x] * f;
        planes[(b0 + 1) % kBins].ptr<double>(y)[x] += m[x] * (1.0 - f);
      }
    }
    for (int b = 0; b < kBins; ++b) cv::integral(planes[b], integrals[b], CV_64F);
    benchmark::DoNotOptimize(integrals[kBins - 1].data);
  }
  st.SetItemsProcessed(st.iterations() * w * h);
}

void boxOurs(benchmark::State& st) {
  const double side = static_cast<double>(st.range(0));
  Scene s(640, 480, side);
  s.hog.preProcess(core::cvdata::Image(texture(640, 480)));
  std::vector<double> hist;
  for (auto _ : st) {
    s.hog.computeModelFeatureFromIntegralHistogram(s.targets[0]->activeState(0), s.model, hist);
    benchmark::DoNotOptimize(hist.data());
  }
}

void boxPlain(benchmark::State& st) {
  const int side = static_cast<int>(st.range(0));
  Scene s(640, 480, side);
  const cv::Mat frame = texture(640, 480);
  core::cvdata::Image gx(640, 480, 0, -16), gy(640, 480, 0, -16);
  cv::Mat gxm = gx.mat(), gym = gy.mat();
  cv::Sobel(frame, gxm, CV_16S, 1, 0, 3);
  cv::Sobel(frame, gym, CV_16S, 0, 1, 3);
  std::vector<double> hist;
  for (auto _ : st) {
    s.hog.computeModelFeatureFromImageGradients(hist, gx.iplImage(), gy.iplImage(), 320 - side / 2, 240 - side / 2,
                                                side, side);
    benchmark::DoNotOptimize(hist.data());
  }
}

}  // namespace

ZORVEK_BENCHMARK("HOG_preProcess_ours", "gradient integral histogram of a w x 3w/4 frame, 9 bins", preProcessOurs)
    ->Arg(160)->Arg(320)->Arg(640)->Unit(benchmark::kMicrosecond);
ZORVEK_BENCHMARK("HOG_preProcess_opencv", "cv::Sobel + cv::cartToPolar + cv::integral", preProcessOpenCv)
    ->Arg(160)->Arg(320)->Arg(640)->Unit(benchmark::kMicrosecond);
ZORVEK_BENCHMARK("HOG_box_ours", "gradient histogram of a side x side box, 9 bins", boxOurs)
    ->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kNanosecond);
ZORVEK_BENCHMARK("HOG_box_plain", "direct sum over the box", boxPlain)
    ->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kNanosecond);

BENCHMARK_MAIN();
