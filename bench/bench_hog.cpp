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

// The same integral histogram from OpenCV's routines: per-bin vote planes of the Sobel gradients'
// magnitudes and angles (cv::cartToPolar), then cv::integral of each, (h + 1) x (w + 1) with a zero
// first row and column. The images are kept from call to call, as the modality keeps its own.
struct OpenCvIntegralHistogram {
  void compute(const cv::Mat& frame) {
    const int w = frame.cols, h = frame.rows;
    // Border pixels replicated, as the modality's filter does.
    cv::Sobel(frame, gx, CV_16S, 1, 0, 3, 1.0, 0.0, cv::BORDER_REPLICATE);
    cv::Sobel(frame, gy, CV_16S, 0, 1, 3, 1.0, 0.0, cv::BORDER_REPLICATE);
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
  }
  cv::Mat gx, gy, fx, fy, mag, ang;
  std::vector<cv::Mat> planes = std::vector<cv::Mat>(kBins), integrals = std::vector<cv::Mat>(kBins);
};

// Reads the camera's bin images, the integral histogram that preProcess builds.
class HogBins : public modalities::HistoOrientedGrad {
public:
  static const core::cvdata::Image& bin(int cam, int b) { return *mHistoOrientedGradStaticDataImage[cam][b]; }
};

// The modality's bin images beside OpenCV's integrals, both divided by the frame's total vote
// mass: cv::cartToPolar's angles are accurate to about 0.3 degrees, so votes near a bin border
// go to the neighbour's share a little differently.
bool sameIntegralHistogram(benchmark::State& st, const OpenCvIntegralHistogram& cv) {
  const int w = cv.mag.cols, h = cv.mag.rows;
  double total = 0.0;
  for (int b = 0; b < kBins; ++b) total += cv.integrals[b].at<double>(h, w);
  std::vector<double> ours, reference;
  for (int b = 0; b < kBins; ++b) {
    const std::vector<double> o = bench::values(HogBins::bin(0, b).mat());
    const std::vector<double> r = bench::values(cv.integrals[b](cv::Rect(1, 1, w, h)));
    for (size_t i = 0; i < o.size(); ++i) ours.push_back(o[i] / total), reference.push_back(r[i] / total);
  }
  return bench::sameOutput(st, ours, reference, 1e-3, "integral histogram [share of all votes]");
}

void preProcessOurs(benchmark::State& st) {
  const int w = static_cast<int>(st.range(0)), h = w * 3 / 4;
  Scene s(w, h, 40.0);
  const core::cvdata::Image frame(texture(w, h));
  s.hog.preProcess(frame);
  OpenCvIntegralHistogram reference;
  reference.compute(frame.mat());
  if (!sameIntegralHistogram(st, reference)) return;
  for (auto _ : st) benchmark::DoNotOptimize(s.hog.preProcess(frame));
  st.SetItemsProcessed(st.iterations() * w * h);
}

void preProcessOpenCv(benchmark::State& st) {
  const int w = static_cast<int>(st.range(0)), h = w * 3 / 4;
  const cv::Mat frame = texture(w, h);
  OpenCvIntegralHistogram cv;
  for (auto _ : st) {
    cv.compute(frame);
    benchmark::DoNotOptimize(cv.integrals[kBins - 1].data);
  }
  st.SetItemsProcessed(st.iterations() * w * h);
}

// Sobel images of the 640 x 480 texture, for the direct sum over a box.
struct Gradients {
  Gradients() : gx(640, 480, 0, -16), gy(640, 480, 0, -16) {
    const cv::Mat frame = texture(640, 480);
    cv::Mat gxm = gx.mat(), gym = gy.mat();
    cv::Sobel(frame, gxm, CV_16S, 1, 0, 3);
    cv::Sobel(frame, gym, CV_16S, 0, 1, 3);
  }
  core::cvdata::Image gx, gy;
};

// Histogram of the target's screen box summed over its pixels: those the integral histogram's
// four lookups cover, columns trunc(x) + 1 .. trunc(trunc(x) + w) of the box (rows likewise).
void directBoxHistogram(Scene& s, const Gradients& g, std::vector<double>& hist) {
  double x = 0.0, y = 0.0, w = 0.0, h = 0.0;
  s.warp.getScreenBoundingLimits(s.targets[0]->activeState(0), s.model, x, y, w, h, 0, 0);
  const int x1 = static_cast<int>(x), y1 = static_cast<int>(y);
  const int x2 = static_cast<int>(x1 + w), y2 = static_cast<int>(y1 + h);
  s.hog.computeModelFeatureFromImageGradients(hist, g.gx.iplImage(), g.gy.iplImage(), x1 + 1, y1 + 1, x2 - x1, y2 - y1);
}

void boxOurs(benchmark::State& st) {
  const double side = static_cast<double>(st.range(0));
  Scene s(640, 480, side);
  s.hog.preProcess(core::cvdata::Image(texture(640, 480)));
  std::vector<double> hist, direct;
  s.hog.computeModelFeatureFromIntegralHistogram(s.targets[0]->activeState(0), s.model, hist);
  directBoxHistogram(s, Gradients(), direct);
  // The same votes of the same pixels, summed in another order.
  if (!bench::sameOutput(st, hist, direct, 1e-12, "box histogram [share of the box's votes]")) return;
  for (auto _ : st) {
    s.hog.computeModelFeatureFromIntegralHistogram(s.targets[0]->activeState(0), s.model, hist);
    benchmark::DoNotOptimize(hist.data());
  }
}

void boxPlain(benchmark::State& st) {
  const int side = static_cast<int>(st.range(0));
  Scene s(640, 480, side);
  const Gradients g;
  std::vector<double> hist;
  for (auto _ : st) {
    directBoxHistogram(s, g, hist);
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
