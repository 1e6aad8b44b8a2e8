// The 3-D cues per frame on the fixture's textured box sequence (one box, 640 x 480, pixel noise):
// each cue's preProcess, sampleModelFeatures, one fusion iteration's match and Gauss-Newton solve,
// the filter, and the whole per-frame loop (preProcess, predict, sampleModelFeatures, correct,
// updateModelFeatures) under DataFusion (default 12 iterations at most) into Kalman, beside the
// nearest OpenCV routines on the same frames. The size argument N is the number of contour
// samples per target (contour cues) or the keypoint limit (Harris); times are wall-clock, since
// the GPU passes run in the software renderer's own threads. Debug windows are off.
#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/measurement/T_MEAS_FEAT.h"
#include "zorvek/core/cvdata/measurement/T_MEAS_OBJ.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/core/util/DebugDisplay.h"
#include "zorvek/core/util/GaussNewton.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/Math.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/modalities/ContourCCD.h"
#include "zorvek/modalities/ContourPointsGPU.h"
#include "zorvek/modalities/DataFusion.h"
#include "zorvek/modalities/HarrisKeypoints.h"
#include "zorvek/modalities/Likelihood.h"
#include "zorvek/modelprojection/GLRenderer.h"
#include "zorvek/modelprojection/GLScene.h"
#include "zorvek/modelprojection/VisibilityCheck.h"
#include "zorvek/modelprojection/WarpBack.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/RandomWalkModel.h"
#include "zorvek/tracker/Kalman.h"
#include "support/BoxSequence.h"
#include "bench/BenchTable.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using namespace zorvek;
using core::cvdata::Image;

namespace {

constexpr int kFrames = 40;  // frames drawn once and replayed in a loop
constexpr unsigned kSearchLength = 12;  // edge search half-length, pixels
constexpr double kSobelThreshold = 100.0;
constexpr int kCcdSamplesPerSide = 10;
constexpr int kPatch = 15;  // keypoint patch side

// The fixture's sequence: one textured box (0.2 x 0.15 x 0.12 m) about 0.6 m from a 640 x 480
// camera, with pixel noise.
const test::BoxSequence& sequence() {
  static test::BoxSequence seq;
  return seq;
}

const std::vector<cv::Mat>& frames() {
  static std::vector<cv::Mat> all = [] {
    std::vector<cv::Mat> f;
    for (int k = 0; k < kFrames; ++k) f.push_back(sequence().frame(k));
    return f;
  }();
  return all;
}

// Camera, box model, scene (OpenGL context) and one target at the truth of frame 0.
struct World {
  World()
      : sensor(sequence().makeSensor(0)),
        sensors{sensor.get()},
        shape(new core::cvdata::ShapeAppearance(core::cvdata::ShapeFactory::box(
            sequence().options().sizeX, sequence().options().sizeY, sequence().options().sizeZ))),
        model(shape, boost::shared_ptr<models::DynamicModel>(new models::RandomWalkModel(6)),
              core::cvdata::Pose3DRigid(sequence().truth(0))),
        models{&model},
        scene(models) {
    scene.init();
    warpBack.reset(new modelprojection::WarpBack(sensors, scene));
    math::SquareMatrix q(6);
    q.setIdentity();
    q *= 1e-5;  // per frame: about 3 mm and 0.2 degrees of random walk
    model.getDynamicModel()->setCovariance(q);
    model.addNewTargets(1, targets);
    place(0);
  }
  // Output and active state of the target at the truth of frame k.
  void place(int k) {
    for (const boost::shared_ptr<core::State>& s : {targets[0]->outputState(), targets[0]->activeState(0)}) {
      s->pose()->setData(sequence().truth(k));
      warpBack->warpUpdate(*s, -1);
    }
  }
  std::unique_ptr<input::ImageSensor> sensor;
  std::vector<input::ImageSensor*> sensors;
  boost::shared_ptr<core::cvdata::ShapeAppearance> shape;
  models::ObjModel model;
  std::vector<models::ObjModel*> models;
  modelprojection::GLScene scene;
  std::unique_ptr<modelprojection::WarpBack> warpBack;
  models::TargetPtrVector targets;
};

World& world() {
  static World w;
  return w;
}

// The cues configured as examples/track_box configures them; n = samples per target or keypoints.
template <class Cue = modalities::ContourPointsGPU>
std::unique_ptr<Cue> makeEdges(World& w, int n) {
  using modalities::ContourPointsGPU;
  std::unique_ptr<Cue> m(new Cue(w.models, w.warpBack.get(), &w.scene, 0, nullptr));
  ContourPointsGPU& c = *m;
  c.setParameter<bool>(ContourPointsGPU::computeJacobians, true);
  c.setParameter<std::vector<unsigned>>(ContourPointsGPU::searchLength, {kSearchLength});
  c.setParameter<bool>(ContourPointsGPU::construct_SilhouetteOnly, true);
  c.setParameter<int>(ContourPointsGPU::construct_SamplePointsPerTarget, n);
  c.setParameter<double>(ContourPointsGPU::sobelThreshold, kSobelThreshold);
  c.setParameter<double>(ContourPointsGPU::variance, 0.49);
  c.init();
  return m;
}

template <class Cue = modalities::ContourCCD>
std::unique_ptr<Cue> makeCcd(World& w, int n) {
  using modalities::ContourCCD;
  std::unique_ptr<Cue> m(new Cue(w.models, w.warpBack.get(), &w.scene, 0, nullptr));
  ContourCCD& c = *m;
  c.setParameter<int>(ContourCCD::construct_SamplePointsPerTarget, n);
  c.setParameter<int>(ContourCCD::construct_PoseDoF, 6);
  c.setParameter<int>(ContourCCD::construct_MinContourPoints, 10);
  c.setParameter<int>(ContourCCD::construct_MaxContourPoints, n);
  c.setParameter<int>(ContourCCD::construct_SamplesPerSide, kCcdSamplesPerSide);
  c.setParameter<std::vector<double>>(ContourCCD::searchHalfWidth, {20.0});
  c.setParameter<std::vector<double>>(ContourCCD::searchShrink, {0.5});
  c.setParameter<double>(ContourCCD::blurDecay, 20.0);
  c.init();
  return m;
}

template <class Cue = modalities::HarrisKeypoints>
std::unique_ptr<Cue> makeHarris(World& w, int n, modelprojection::GLRenderer* renderer) {
  using modalities::HarrisKeypoints;
  std::unique_ptr<Cue> m(new Cue(w.warpBack.get(), 0, renderer));
  HarrisKeypoints& c = *m;
  c.setParameter<bool>(HarrisKeypoints::useJacobians, true);
  c.setParameter<int>(HarrisKeypoints::construct_MaxKeypoints, n);
  c.setParameter<int>(HarrisKeypoints::construct_PatchSize, kPatch);
  c.setParameter<double>(HarrisKeypoints::onlineMeasStdDev, 1.0);
  c.init();
  return m;
}

int size(const benchmark::State& st) { return static_cast<int>(st.range(0)); }

core::cvdata::T_MEAS_FEATPtrVector freshRecords() {
  return {boost::shared_ptr<core::cvdata::T_MEAS_FEAT>(new core::cvdata::T_MEAS_FEAT(1, 0, 0, nullptr))};
}

// ---- preProcess, beside the OpenCV filters it runs ----

template <class Cue>
void preProcessLoop(benchmark::State& st, Cue& cue) {
  frames();
  int k = 0;
  for (auto _ : st) {
    cue.preProcess(Image(frames()[k]));
    k = (k + 1) % kFrames;
  }
}

// Grey frame and its Sobel derivatives, border pixels replicated as in the edge cue's filter.
void openCvSobel(const cv::Mat& frame, cv::Mat& grey, cv::Mat& gx, cv::Mat& gy) {
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  cv::Sobel(grey, gx, CV_16S, 1, 0, 3, 1.0, 0.0, cv::BORDER_REPLICATE);
  cv::Sobel(grey, gy, CV_16S, 0, 1, 3, 1.0, 0.0, cv::BORDER_REPLICATE);
}

// The edge cue's filter images of camera 0 after preProcess of frames()[0], beside OpenCV's: the
// same integer filters of the same grey image, so equal to the last bit.
bool sameFilterImages(benchmark::State& st, modalities::ContourPointsGPU& cue, bool canny) {
  using modalities::ContourPointsGPU;
  cue.preProcess(Image(frames()[0]));
  cv::Mat grey, gx, gy, edges;
  openCvSobel(frames()[0], grey, gx, gy);
  if (canny) {
    cv::Canny(grey, edges, 30.0, 30.0, 3);
    return bench::sameOutput(st, ContourPointsGPU::mContourPointsGPUCannyImages[0]->mat(), edges, 0.0, "Canny edges");
  }
  return bench::sameOutput(st, ContourPointsGPU::mContourPointsGPUSobelXImages[0]->mat(), gx, 0.0, "Sobel x") &&
         bench::sameOutput(st, ContourPointsGPU::mContourPointsGPUSobelYImages[0]->mat(), gy, 0.0, "Sobel y");
}

void ContourEdge_preProcess_ours(benchmark::State& st) {
  auto cue = makeEdges(world(), 100);
  if (!sameFilterImages(st, *cue, false)) return;
  preProcessLoop(st, *cue);
}

void ContourEdge_preProcess_opencv(benchmark::State& st) {
  cv::Mat grey, gx, gy;
  int k = 0;
  for (auto _ : st) {
    openCvSobel(frames()[k], grey, gx, gy);
    k = (k + 1) % kFrames;
  }
}

void ContourEdgeCanny_preProcess_ours(benchmark::State& st) {
  using modalities::ContourPointsGPU;
  World& w = world();
  ContourPointsGPU cue(w.models, w.warpBack.get(), &w.scene, 0, nullptr);
  cue.setParameter<ContourPointsGPU::FeatDetectFilterType>(ContourPointsGPU::construct_FilterType,
                                                           ContourPointsGPU::CANNY);
  cue.init();
  if (!sameFilterImages(st, cue, true)) return;
  preProcessLoop(st, cue);
}

void ContourEdgeCanny_preProcess_opencv(benchmark::State& st) {
  cv::Mat grey, edges;
  int k = 0;
  for (auto _ : st) {
    cv::cvtColor(frames()[k], grey, cv::COLOR_BGR2GRAY);
    cv::Canny(grey, edges, 30.0, 30.0, 3);
    k = (k + 1) % kFrames;
  }
}

void ContourCCD_preProcess_ours(benchmark::State& st) {
  auto cue = makeCcd(world(), 100);
  cue->preProcess(Image(frames()[0]));
  const Image* copy = modalities::ContourCCD::inputImage(0);
  if (copy == nullptr) {
    st.SkipWithError("contour CCD preProcess: no input image");
    return;
  }
  // The cue keeps an exact copy of the frame.
  if (!bench::sameOutput(st, copy->mat(), frames()[0], 0.0, "frame copy")) return;
  preProcessLoop(st, *cue);
}

void ContourCCD_preProcess_opencv(benchmark::State& st) {
  cv::Mat copy;
  int k = 0;
  for (auto _ : st) {
    frames()[k].copyTo(copy);
    k = (k + 1) % kFrames;
  }
}

// The keypoints of frames()[0] beside cv::goodFeaturesToTrack's corners with the cue's settings,
// less those whose patch would reach past the image: the same corners, in the same order.
bool sameCorners(benchmark::State& st, modalities::HarrisKeypoints& cue) {
  cue.preProcess(Image(frames()[0]));
  modalities::HarrisKeypoints::KeypointSet& set = *modalities::HarrisKeypoints::currentKeypoints(0);
  std::vector<double> ours, reference;
  for (int i = 0; i < static_cast<int>(set.getDimension()); ++i) {
    const math::Vector2& p = set.getKeypoint(i)->pos;
    ours.insert(ours.end(), {p[0], p[1]});
  }
  cv::Mat grey;
  cv::cvtColor(frames()[0], grey, cv::COLOR_BGR2GRAY);
  std::vector<cv::Point2f> corners;
  cv::goodFeaturesToTrack(grey, corners, size(st), 0.001, 10.0, cv::noArray(), 3, true, 0.04);
  const int b = (kPatch - 1) / 2;
  for (const cv::Point2f& c : corners) {
    const int x = static_cast<int>(c.x + 0.5), y = static_cast<int>(c.y + 0.5);
    if (x >= b && x < grey.cols - b && y >= b && y < grey.rows - b) reference.insert(reference.end(), {c.x, c.y});
  }
  return bench::sameOutput(st, ours, reference, 0.0, "corner positions [px]");
}

void Harris_preProcess_ours(benchmark::State& st) {
  auto cue = makeHarris(world(), size(st), nullptr);
  if (!sameCorners(st, *cue)) return;
  preProcessLoop(st, *cue);
}

// Grey conversion, the local-mean image and the corners, as the cue computes them.
void Harris_preProcess_opencv(benchmark::State& st) {
  cv::Mat grey, f, mean;
  std::vector<cv::Point2f> corners;
  int k = 0;
  for (auto _ : st) {
    cv::cvtColor(frames()[k], grey, cv::COLOR_BGR2GRAY);
    grey.convertTo(f, CV_32F);
    cv::blur(f, mean, cv::Size(kPatch, kPatch));
    cv::subtract(f, mean, mean);
    cv::goodFeaturesToTrack(grey, corners, size(st), 0.001, 10.0, cv::noArray(), 3, true, 0.04);
    k = (k + 1) % kFrames;
  }
  st.counters["corners"] = static_cast<double>(corners.size());
}

// ---- sampleModelFeatures: the GPU contour sampling, beside a plain CPU projection ----

template <class Cue>
void sampleLoop(benchmark::State& st, Cue& cue) {
  World& w = world();
  int k = 0;
  for (auto _ : st) {
    st.PauseTiming();
    w.place(k);
    st.ResumeTiming();
    cue.sampleModelFeatures(w.targets);
    k = (k + 1) % kFrames;
  }
}

// The samples of the box at the truth of frame 0 beside cv::projectPoints of their own model
// points: image positions and derivatives by the translation increment (which moves the object in
// the camera frame as tvec does; the rotation columns differ by parameterisation). The GPU
// returns the samples' model points; their projection and Jacobians are computed in double.
bool sameProjection(benchmark::State& st, modalities::ContourPointsGPU& cue) {
  World& w = world();
  w.place(0);
  cue.sampleModelFeatures(w.targets);
  const core::cvdata::VisContourSamplePts& set = *cue.getVisibilityCheck()->getContourData(0);
  std::vector<cv::Point3d> points;
  std::vector<double> ours;
  for (size_t i = 0; i < set.mNumSamplePoints; ++i) {
    const core::cvdata::VisContourSamplePts::CPOINT& p = set.mSamplePoints[i];
    points.emplace_back(p.point[0], p.point[1], p.point[2]);
    ours.insert(ours.end(), {p.screenPoint[0], p.screenPoint[1]});
    for (int c = 0; c < 3; ++c) ours.insert(ours.end(), {p.jacobian[c][0], p.jacobian[c][1]});
  }
  if (points.empty()) {
    st.SkipWithError("contour sampling: no sample on the box");
    return false;
  }
  const math::Vector q = sequence().truth(0);
  std::vector<cv::Point2d> uv;
  cv::Mat jac;
  cv::projectPoints(points, cv::Vec3d(q[3], q[4], q[5]), cv::Vec3d(q[0], q[1], q[2]), sequence().K(), cv::noArray(), uv,
                    jac);
  std::vector<double> reference;
  for (size_t i = 0; i < uv.size(); ++i) {
    reference.insert(reference.end(), {uv[i].x, uv[i].y});
    for (int c = 0; c < 3; ++c)
      reference.insert(reference.end(), {jac.at<double>(2 * i, 3 + c), jac.at<double>(2 * i + 1, 3 + c)});
  }
  return bench::sameOutput(st, ours, reference, 1e-9, "sample positions [px] and d position / d translation [px/m]");
}

void ContourSample_ours(benchmark::State& st) {
  auto cue = makeEdges(world(), size(st));
  if (!sameProjection(st, *cue)) return;
  sampleLoop(st, *cue);
}

// N points spread evenly over the 12 box edges projected with their Jacobians by
// cv::projectPoints (no hidden-line removal).
void ContourSample_opencv(benchmark::State& st) {
  const test::BoxSequence::Options& o = sequence().options();
  const cv::Vec3d half(o.sizeX / 2, o.sizeY / 2, o.sizeZ / 2);
  const int perEdge = std::max(1, size(st) / 12);
  std::vector<cv::Point3d> pts;
  for (int c = 0; c < 8; ++c)
    for (int axis = 0; axis < 3; ++axis) {
      if (c & (1 << axis)) continue;  // each edge once, from its corner with the lower coordinate
      cv::Vec3d a;
      for (int i = 0; i < 3; ++i) a[i] = (c & (1 << i)) ? half[i] : -half[i];
      cv::Vec3d b = a;
      b[axis] = half[axis];
      for (int s = 0; s < perEdge; ++s) pts.emplace_back(a + (b - a) * ((s + 0.5) / perEdge));
    }
  std::vector<cv::Point2d> uv;
  cv::Mat jac;
  int k = 0;
  for (auto _ : st) {
    const math::Vector p = sequence().truth(k);
    cv::projectPoints(pts, cv::Vec3d(p[3], p[4], p[5]), cv::Vec3d(p[0], p[1], p[2]), sequence().K(), cv::noArray(), uv,
                      jac);
    benchmark::DoNotOptimize(uv.data());
    k = (k + 1) % kFrames;
  }
}

void ContourCCD_sample(benchmark::State& st) {
  auto cue = makeCcd(world(), size(st));
  sampleLoop(st, *cue);
}

void Harris_sample(benchmark::State& st) {
  modelprojection::GLRenderer renderer(world().warpBack.get(), &world().scene);
  renderer.init();
  auto cue = makeHarris(world(), size(st), &renderer);
  World& w = world();
  w.place(0);
  cue->preProcess(Image(frames()[0]));
  for (auto _ : st) cue->sampleModelFeatures(w.targets);
}

// ---- one fusion iteration: the match of the cue and the Gauss-Newton step on its record ----

// The cue's frame 3 at the truth of frame 3 shifted by about 2 mm (so that the match has work).
template <class Cue>
void prepareMatch(Cue& cue) {
  World& w = world();
  w.place(3);
  cue.preProcess(Image(frames()[3]));
  cue.resetIter();
  cue.sampleModelFeatures(w.targets);
  math::Vector d = sequence().truth(3);
  d[0] += 0.002;
  w.targets[0]->activeState(0)->pose()->setData(d);
  w.warpBack->warpUpdate(*w.targets[0]->activeState(0), -1);
}

template <class Cue>
void matchLoop(benchmark::State& st, Cue& cue) {
  prepareMatch(cue);
  core::cvdata::T_MEAS_FEATPtrVector meas = freshRecords();
  for (auto _ : st) {
    cue.resetIter();
    cue.matchFeatLevel(world().targets, meas, 0);
  }
  st.counters["measurements"] = static_cast<double>(meas[0]->getNMeas());
}

// One search line of the edge cue: the sample's image point, its edge's unit normal and the line
// of +-kSearchLength pixels along the normal through the rounded point, clipped to the image.
struct SearchLine {
  cv::Point2d point, normal;
  cv::Point start, end;
  bool inImage;
};

// The search lines of the cue's samples as its last match placed them.
std::vector<SearchLine> searchLines(modalities::ContourPointsGPU& cue) {
  std::vector<SearchLine> lines;
  for (const auto& edge : cue.getVisibilityCheck()->getContourData(0)->mEdges) {
    const cv::Point2d n(edge.normal[0], edge.normal[1]);
    const cv::Point offset(math::Math::round(n.x * kSearchLength), math::Math::round(n.y * kSearchLength));
    for (const auto* p : edge.points) {
      SearchLine l{{p->screenPoint[0], p->screenPoint[1]}, n, {}, {}, false};
      const cv::Point centre(math::Math::round(l.point.x), math::Math::round(l.point.y));
      l.start = centre - offset;
      l.end = centre + offset;
      l.inImage = cv::clipLine(frames()[0].size(), l.start, l.end);
      lines.push_back(l);
    }
  }
  return lines;
}

// The edge nearest to the line's middle: the pixels of the line visited from the middle
// outwards, the start side first at each distance, up to the first whose gradient along the
// normal exceeds kSobelThreshold. Returns its signed distance from the sample's point along the
// normal, or kNoEdge.
constexpr double kNoEdge = 1e6;
double nearestEdge(const SearchLine& l, const cv::Mat& gx, const cv::Mat& gy, std::vector<cv::Point>& pixels) {
  if (!l.inImage) return kNoEdge;
  pixels.clear();
  cv::LineIterator it(gx, l.start, l.end, 8);
  for (int s = 0; s < it.count; ++s, ++it) pixels.push_back(it.pos());
  const int n = static_cast<int>(pixels.size()), half = n / 2;
  for (int v = 0; v < n; ++v) {
    const int j = (n % 2) ? (v + 1) / 2 : v / 2;
    const int s = (n % 2) ? (v == 0 ? half : (v % 2 ? half - j : half + j)) : (v % 2 ? half + j : half - 1 - j);
    const cv::Point p = pixels[s];
    if (std::fabs(l.normal.x * gx.at<short>(p) + l.normal.y * gy.at<short>(p)) > kSobelThreshold)
      return l.normal.dot(cv::Point2d(p) - l.point);
  }
  return kNoEdge;
}

// The cue's hits beside the nearest edges of its own search lines in OpenCV's Sobel images of
// the same frame. The cue places its hit at the strongest pixel of the edge's run of pixels,
// between pixels by a parabola, so that it lies within the run the nearest edge pixel starts:
// the runs of this frame's edges are at most 4 pixels long. Whether an edge is found at all must
// agree (kNoEdge is far outside the tolerance).
bool sameEdges(benchmark::State& st, modalities::ContourPointsGPU& cue) {
  core::cvdata::T_MEAS_FEATPtrVector meas = freshRecords();
  cue.resetIter();
  cue.matchFeatLevel(world().targets, meas, 0);
  cv::Mat grey, gx, gy;
  openCvSobel(frames()[3], grey, gx, gy);
  std::vector<double> ours, reference;
  std::vector<cv::Point> pixels;
  for (const auto& edge : cue.getVisibilityCheck()->getContourData(0)->mEdges)
    for (const auto* p : edge.points)
      ours.push_back(p->hypotheses.empty() ? kNoEdge
                                           : edge.normal[0] * (p->hypotheses[0][0] - p->screenPoint[0]) +
                                                 edge.normal[1] * (p->hypotheses[0][1] - p->screenPoint[1]));
  for (const SearchLine& l : searchLines(cue)) reference.push_back(nearestEdge(l, gx, gy, pixels));
  return bench::sameOutput(st, ours, reference, 4.0, "edge distance along the normal [px]");
}

void ContourEdge_match_ours(benchmark::State& st) {
  auto cue = makeEdges(world(), size(st));
  prepareMatch(*cue);
  if (!sameEdges(st, *cue)) return;
  matchLoop(st, *cue);
}

// The nearest edges along the edge cue's own search lines (n of 2 x 12 + 1 pixels) with the
// cue's edge test, in OpenCV's Sobel images.
void ContourEdge_match_opencv(benchmark::State& st) {
  auto cue = makeEdges(world(), size(st));
  prepareMatch(*cue);
  core::cvdata::T_MEAS_FEATPtrVector meas = freshRecords();
  cue->matchFeatLevel(world().targets, meas, 0);
  const std::vector<SearchLine> lines = searchLines(*cue);
  cv::Mat grey, gx, gy;
  openCvSobel(frames()[3], grey, gx, gy);
  std::vector<cv::Point> pixels;
  for (auto _ : st) {
    int hits = 0;
    for (const SearchLine& l : lines) hits += nearestEdge(l, gx, gy, pixels) != kNoEdge;
    benchmark::DoNotOptimize(hits);
  }
  st.counters["lines"] = static_cast<double>(lines.size());
}

void ContourCCD_match(benchmark::State& st) {
  auto cue = makeCcd(world(), size(st));
  matchLoop(st, *cue);
}

// The keypoint cue's features taken from frame 2 at its true pose, as the tracking loop would.
void takeFeaturesOfFrame2(modalities::HarrisKeypoints& cue) {
  World& w = world();
  w.place(2);
  cue.preProcess(Image(frames()[2]));
  cue.sampleModelFeatures(w.targets);
  cue.updateModelFeatures(w.targets);
}

// The cue's frame-to-frame matches of its last match (keypoints of frame `from` matched to corners
// of frame `to`) beside cv::calcOpticalFlowPyrLK of the same keypoints. The cue's match is a corner
// detected at a whole pixel, KLT's a sub-pixel position: most agree to within 1.5 px, but patch
// correlation and optical flow part on a few corners of the repeating texture (2 to 7 % here), so
// 90 % must agree.
bool sameMatches(benchmark::State& st, modalities::HarrisKeypoints& cue, int fromFrame, int toFrame) {
  modalities::HarrisKeypoints::KeypointSet* online =
      cue.onlineKeypoints(static_cast<int>(world().targets[0]->getTargetId()));
  modalities::HarrisKeypoints::KeypointSet& current = *modalities::HarrisKeypoints::currentKeypoints(0);
  std::vector<cv::Point2f> from;
  std::vector<double> ours;
  for (int k = 0; online && k < static_cast<int>(online->getDimension()); ++k) {
    const auto* kp = online->getKeypoint(k);
    if (kp->matchIdx < 0) continue;
    from.emplace_back(static_cast<float>(kp->pos[0]), static_cast<float>(kp->pos[1]));
    const math::Vector2& to = current.getKeypoint(kp->matchIdx)->pos;
    ours.insert(ours.end(), {to[0], to[1]});
  }
  if (from.empty()) {
    st.SkipWithError("keypoint match: no frame-to-frame match");
    return false;
  }
  cv::Mat prev, next;
  cv::cvtColor(frames()[fromFrame], prev, cv::COLOR_BGR2GRAY);
  cv::cvtColor(frames()[toFrame], next, cv::COLOR_BGR2GRAY);
  std::vector<cv::Point2f> moved;
  std::vector<uchar> status;
  std::vector<float> err;
  cv::calcOpticalFlowPyrLK(prev, next, from, moved, status, err);
  std::vector<double> distances;
  for (size_t i = 0; i < moved.size(); ++i)
    distances.push_back(status[i] ? std::hypot(ours[2 * i] - moved[i].x, ours[2 * i + 1] - moved[i].y)
                                  : std::numeric_limits<double>::infinity());
  return bench::mostlySameOutput(st, distances, 1.5, 0.9, "matched positions in frame 3 [px]");
}

void Harris_match_ours(benchmark::State& st) {
  modelprojection::GLRenderer renderer(world().warpBack.get(), &world().scene);
  renderer.init();
  auto cue = makeHarris(world(), size(st), &renderer);
  takeFeaturesOfFrame2(*cue);
  prepareMatch(*cue);
  core::cvdata::T_MEAS_FEATPtrVector meas = freshRecords();
  cue->resetIter();
  cue->matchFeatLevel(world().targets, meas, 0);
  if (!sameMatches(st, *cue, 2, 3)) return;
  matchLoop(st, *cue);
}

// The KLT step: the corners of frame 2 tracked into frame 3.
void Harris_match_opencv(benchmark::State& st) {
  cv::Mat prev, next;
  cv::cvtColor(frames()[2], prev, cv::COLOR_BGR2GRAY);
  cv::cvtColor(frames()[3], next, cv::COLOR_BGR2GRAY);
  std::vector<cv::Point2f> corners, moved;
  cv::goodFeaturesToTrack(prev, corners, size(st), 0.001, 10.0, cv::noArray(), 3, true, 0.04);
  std::vector<uchar> status;
  std::vector<float> err;
  for (auto _ : st) cv::calcOpticalFlowPyrLK(prev, next, corners, moved, status, err);
  st.counters["corners"] = static_cast<double>(corners.size());
}

// One Gauss-Newton step from the cue's record (the pose set back after every step).
template <class Cue>
void solveLoop(benchmark::State& st, Cue& cue) {
  prepareMatch(cue);
  core::cvdata::T_MEAS_FEATPtrVector meas = freshRecords();
  cue.matchFeatLevel(world().targets, meas, 0);
  core::util::GaussNewton gn;
  gn.init();
  std::vector<core::cvdata::T_MEAS_FEAT*> records{meas[0].get()};
  math::SquareMatrix cov(6);
  std::unique_ptr<core::cvdata::Pose> pose(world().targets[0]->activeState(0)->pose()->clone());
  math::Vector start(pose->dimension());
  pose->getData(start);
  for (auto _ : st) {
    gn.gaussNewtonUpdate(records, *pose, nullptr, nullptr, &cov);
    pose->setData(start);
  }
  st.counters["measurements"] = static_cast<double>(meas[0]->getNMeas());
}

void ContourEdge_solve(benchmark::State& st) {
  auto cue = makeEdges(world(), size(st));
  solveLoop(st, *cue);
}
void ContourCCD_solve(benchmark::State& st) {
  auto cue = makeCcd(world(), size(st));
  solveLoop(st, *cue);
}
void Harris_solve(benchmark::State& st) {
  modelprojection::GLRenderer renderer(world().warpBack.get(), &world().scene);
  renderer.init();
  auto cue = makeHarris(world(), size(st), &renderer);
  takeFeaturesOfFrame2(*cue);
  solveLoop(st, *cue);
}

// ---- the filter: Kalman predict and correct with a fixed object-level pose measurement ----

class FixedPoseCue : public modalities::Modality {
public:
  explicit FixedPoseCue(modelprojection::Warp* warp) : modalities::Modality(warp, 0) {}
  FixedPoseCue(const FixedPoseCue& o) : modalities::Modality(o) { init(); }
  Modality* clone() const override { return new FixedPoseCue(*this); }
  int matchObjLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_OBJPtrVector& meas,
                    size_t part) override {
    for (size_t t = 0; t < targets.size(); ++t) {
      core::cvdata::T_MEAS_OBJ& m = *meas[t];
      const size_t dof = targets[t]->activeState(part)->poseDoF();
      m.resizeAll(dof, targets[t]->activeState(part)->stateIncDimension(), nullptr);
      for (size_t j = 0; j < dof; ++j) {
        m.Z[j] = m.E[j] = 1e-4;
        m.H[j] = 0.0;
        m.R[j] = 1e6;
        m.Jac[j][j] = 1.0;
      }
    }
    return 0;
  }
};

// cv::KalmanFilter with a 6-d random-walk state and the pose measured directly, set up as
// Filter_ours' tracker: the world's random walk (1e-5), the cue's precision (1e6) and the initial
// covariance (1e-4); kFilterMeasurement is the cue's residual.
cv::KalmanFilter openCvFilter() {
  cv::KalmanFilter kf(6, 6, 0, CV_64F);
  cv::setIdentity(kf.transitionMatrix);
  cv::setIdentity(kf.measurementMatrix);
  cv::setIdentity(kf.processNoiseCov, cv::Scalar::all(1e-5));
  cv::setIdentity(kf.measurementNoiseCov, cv::Scalar::all(1e-6));
  cv::setIdentity(kf.errorCovPost, cv::Scalar::all(1e-4));
  return kf;
}
const cv::Mat kFilterMeasurement(6, 1, CV_64F, cv::Scalar(1e-4));

void Filter_ours(benchmark::State& st) {
  World& w = world();
  FixedPoseCue cue(w.warpBack.get());
  cue.init();
  modalities::Likelihood likelihood;
  likelihood.addChild(&cue, core::cvdata::OBJECT_LEVEL, 1.0);
  likelihood.init();
  w.place(0);
  std::vector<boost::shared_ptr<math::SquareMatrix>> covs(1, boost::shared_ptr<math::SquareMatrix>(new math::SquareMatrix(6)));
  covs[0]->setIdentity();
  *covs[0] *= 1e-4;
  tracker::Kalman kalman(&likelihood, w.warpBack.get());
  kalman.init(w.targets, nullptr, &covs, nullptr);
  // The first step beside cv::KalmanFilter's: the same linear update in double precision.
  kalman.predict(w.targets);
  kalman.correct(w.targets);
  math::Vector inc;
  w.targets[0]->state(0)->getStateIncData(inc, -1);
  std::vector<double> ours(inc.data(), inc.data() + inc.size());
  const std::vector<double> cov = bench::values(w.targets[0]->stateCov()->mat());
  ours.insert(ours.end(), cov.begin(), cov.end());
  cv::KalmanFilter kf = openCvFilter();
  kf.predict();
  std::vector<double> reference = bench::values(kf.correct(kFilterMeasurement));
  const std::vector<double> cvCov = bench::values(kf.errorCovPost);
  reference.insert(reference.end(), cvCov.begin(), cvCov.end());
  if (!bench::sameOutput(st, ours, reference, 1e-15, "first step's increment and covariance")) return;
  for (auto _ : st) {
    kalman.predict(w.targets);
    kalman.correct(w.targets);
  }
}

void Filter_opencv(benchmark::State& st) {
  cv::KalmanFilter kf = openCvFilter();
  const cv::Mat z = kFilterMeasurement;
  for (auto _ : st) {
    kf.predict();
    kf.correct(z);
  }
}

// ---- the per-frame loop: preProcess, predict, sampleModelFeatures, correct, updateModelFeatures ----

// The cue counting the feature-level matches of all its instances (the tracker's clones
// included): one per fusion iteration.
template <class Cue>
class Counted : public Cue {
public:
  using Cue::Cue;
  Counted(const Counted& other) : Cue(other) {}
  modalities::Modality* clone() const override { return new Counted(*this); }
  int matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                     size_t part) override {
    ++matches;
    return Cue::matchFeatLevel(targets, meas, part);
  }
  static long matches;
};
template <class Cue>
long Counted<Cue>::matches = 0;


// check, when given, runs on the filter's own instance of the cue (the clone under its fusion) after
// an untimed first step through frame 1 that stops after correct (before the cue's features move on
// to frame 1); the timed loop then starts again from frame 0.
template <class Cue>
void trackLoop(benchmark::State& st, Cue& cue, bool (*check)(benchmark::State&, Cue&) = nullptr) {
  World& w = world();
  modalities::DataFusion fusion(w.warpBack.get(), 0);
  fusion.setParameter<modalities::DataFusion::T_FUSION_ALGO>(modalities::DataFusion::fusionAlgorithm,
                                                              modalities::DataFusion::OBJECT_UPGRADE);
  fusion.init();
  fusion.addChild(&cue, core::cvdata::FEATURE_LEVEL);
  modalities::Likelihood likelihood;
  likelihood.addChild(&fusion, core::cvdata::OBJECT_LEVEL, 1.0);
  likelihood.init();
  std::vector<boost::shared_ptr<math::SquareMatrix>> covs(1, boost::shared_ptr<math::SquareMatrix>(new math::SquareMatrix(6)));
  covs[0]->setIdentity();
  *covs[0] *= 1e-5;
  w.place(0);
  tracker::Kalman kalman(&likelihood, w.warpBack.get());
  kalman.init(w.targets, nullptr, &covs, nullptr);
  if (check) {
    for (int f = 0; f < 2; ++f) {
      cue.preProcess(Image(frames()[f]));
      kalman.predict(w.targets);
      kalman.sampleModelFeatures(w.targets);
      kalman.correct(w.targets);
      if (f == 0) kalman.updateModelFeatures(w.targets);
    }
    Cue* running = dynamic_cast<Cue*>(kalman.getInternalObjModality(0).child->getChildModalityFeature(0));
    if (running == nullptr) {
      st.SkipWithError("the filter's fusion holds no instance of the cue");
      return;
    }
    if (!check(st, *running)) return;
    w.place(0);
    kalman.init(w.targets, nullptr, &covs, nullptr);
  }
  int k = 0;
  double worst = 0.0;
  long frameCount = 0;
  Cue::matches = 0;
  for (auto _ : st) {
    ++frameCount;
    cue.preProcess(Image(frames()[k]));
    kalman.predict(w.targets);
    kalman.sampleModelFeatures(w.targets);
    kalman.correct(w.targets);
    kalman.updateModelFeatures(w.targets);
    st.PauseTiming();
    math::Vector est(6);
    w.targets[0]->state(0)->getPoseData(est);
    double dt = 0.0, dr = 0.0;
    test::BoxSequence::poseError(est, sequence().truth(k), dt, dr);
    worst = std::max(worst, dt);
    if (++k == kFrames) {
      // Back to the start of the sequence.
      k = 0;
      w.place(0);
      kalman.init(w.targets, nullptr, &covs, nullptr);
    }
    st.ResumeTiming();
  }
  // The loop must track for its time to mean anything.
  st.counters["max_error_mm"] = 1000.0 * worst;
  st.counters["fusion_iterations"] = static_cast<double>(Cue::matches) / static_cast<double>(frameCount);
}

void ContourEdge_frame(benchmark::State& st) {
  auto cue = makeEdges<Counted<modalities::ContourPointsGPU>>(world(), size(st));
  trackLoop(st, *cue);
}
void ContourCCD_frame(benchmark::State& st) {
  auto cue = makeCcd<Counted<modalities::ContourCCD>>(world(), size(st));
  trackLoop(st, *cue);
}
void Harris_frame_ours(benchmark::State& st) {
  modelprojection::GLRenderer renderer(world().warpBack.get(), &world().scene);
  renderer.init();
  auto cue = makeHarris<Counted<modalities::HarrisKeypoints>>(world(), size(st), &renderer);
  // The loop's frame-to-frame matches of frame 0 into frame 1, as in the match benchmark.
  trackLoop(st, *cue, +[](benchmark::State& s, Counted<modalities::HarrisKeypoints>& c) {
    return sameMatches(s, c, 0, 1);
  });
}

// The CPU keypoint tracker: corners of the previous frame tracked into the current one.
void Harris_frame_opencv(benchmark::State& st) {
  cv::Mat prev, grey;
  std::vector<cv::Point2f> corners, next;
  std::vector<uchar> status;
  std::vector<float> err;
  int k = 0;
  cv::cvtColor(frames()[0], prev, cv::COLOR_BGR2GRAY);
  for (auto _ : st) {
    k = (k + 1) % kFrames;
    cv::cvtColor(frames()[k], grey, cv::COLOR_BGR2GRAY);
    cv::goodFeaturesToTrack(prev, corners, size(st), 0.001, 10.0, cv::noArray(), 3, true, 0.04);
    cv::calcOpticalFlowPyrLK(prev, grey, corners, next, status, err);
    cv::swap(prev, grey);
  }
}

void perFrame(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime(); }
void contourSizes(benchmark::internal::Benchmark* b) { perFrame(b->Arg(50)->Arg(100)->Arg(200)); }
void keypointSizes(benchmark::internal::Benchmark* b) { perFrame(b->Arg(100)->Arg(300)->Arg(1000)); }

}  // namespace

ZORVEK_BENCHMARK("ContourEdge_preProcess_ours", "3-D edge cue preProcess, Sobel filter, 640 x 480 box frame",
                 ContourEdge_preProcess_ours)
    ->Apply(perFrame);
ZORVEK_BENCHMARK("ContourEdge_preProcess_opencv", "cv::cvtColor + 2 cv::Sobel", ContourEdge_preProcess_opencv)
    ->Apply(perFrame);
ZORVEK_BENCHMARK("ContourEdgeCanny_preProcess_ours", "3-D edge cue preProcess, Canny filter, 640 x 480 box frame",
                 ContourEdgeCanny_preProcess_ours)
    ->Apply(perFrame);
ZORVEK_BENCHMARK("ContourEdgeCanny_preProcess_opencv", "cv::cvtColor + cv::Canny", ContourEdgeCanny_preProcess_opencv)
    ->Apply(perFrame);
ZORVEK_BENCHMARK("ContourSample_ours", "GPU contour sampling of n points per box at a new pose", ContourSample_ours)
    ->Apply(contourSizes);
ZORVEK_BENCHMARK("ContourSample_opencv", "cv::projectPoints of n edge points with Jacobians", ContourSample_opencv)
    ->Apply(contourSizes);
ZORVEK_BENCHMARK("ContourEdge_match_ours", "3-D edge cue, one fusion iteration's match, n contour points",
                 ContourEdge_match_ours)
    ->Apply(contourSizes);
ZORVEK_BENCHMARK("ContourEdge_match_opencv", "n cv::LineIterator searches of the cue's lines in the Sobel images",
                 ContourEdge_match_opencv)
    ->Apply(contourSizes);
ZORVEK_BENCHMARK("ContourEdge_solve", "3-D edge cue, one fusion iteration's Gauss-Newton step, n contour points",
                 ContourEdge_solve)
    ->Apply(contourSizes);
ZORVEK_BENCHMARK("ContourEdge_frame", "3-D edge cue per frame under DataFusion into Kalman, n contour points",
                 ContourEdge_frame)
    ->Apply(contourSizes);
ZORVEK_BENCHMARK("ContourCCD_preProcess_ours", "contour CCD preProcess, 640 x 480 box frame",
                 ContourCCD_preProcess_ours)
    ->Apply(perFrame);
ZORVEK_BENCHMARK("ContourCCD_preProcess_opencv", "cv::Mat::copyTo", ContourCCD_preProcess_opencv)->Apply(perFrame);
ZORVEK_BENCHMARK("ContourCCD_sample", "contour CCD sampleModelFeatures (GPU sampling, blur table), n contour points",
                 ContourCCD_sample)
    ->Apply(contourSizes);
ZORVEK_BENCHMARK("ContourCCD_match", "contour CCD, one fusion iteration's match, n contour points, 10 samples per side",
                 ContourCCD_match)
    ->Apply(contourSizes);
ZORVEK_BENCHMARK("ContourCCD_solve", "contour CCD, one fusion iteration's Gauss-Newton step, n contour points",
                 ContourCCD_solve)
    ->Apply(contourSizes);
ZORVEK_BENCHMARK("ContourCCD_frame", "contour CCD per frame under DataFusion into Kalman, n contour points",
                 ContourCCD_frame)
    ->Apply(contourSizes);
ZORVEK_BENCHMARK("Harris_preProcess_ours", "Harris keypoints preProcess, at most n corners", Harris_preProcess_ours)
    ->Apply(keypointSizes);
ZORVEK_BENCHMARK("Harris_preProcess_opencv", "cv::cvtColor + cv::blur + cv::goodFeaturesToTrack",
                 Harris_preProcess_opencv)
    ->Apply(keypointSizes);
ZORVEK_BENCHMARK("Harris_sample", "Harris keypoints sampleModelFeatures, keyframe already selected, at most n keypoints",
                 Harris_sample)
    ->Apply(keypointSizes);
ZORVEK_BENCHMARK("Harris_match_ours", "Harris keypoints, one fusion iteration's match, at most n keypoints",
                 Harris_match_ours)
    ->Apply(keypointSizes);
ZORVEK_BENCHMARK("Harris_match_opencv", "cv::calcOpticalFlowPyrLK of n corners", Harris_match_opencv)
    ->Apply(keypointSizes);
ZORVEK_BENCHMARK("Harris_solve", "Harris keypoints, one fusion iteration's Gauss-Newton step, at most n keypoints",
                 Harris_solve)
    ->Apply(keypointSizes);
ZORVEK_BENCHMARK("Harris_frame_ours", "Harris keypoints per frame under DataFusion into Kalman, at most n keypoints",
                 Harris_frame_ours)
    ->Apply(keypointSizes);
ZORVEK_BENCHMARK("Harris_frame_opencv", "cv::goodFeaturesToTrack + cv::calcOpticalFlowPyrLK", Harris_frame_opencv)
    ->Apply(keypointSizes);
ZORVEK_BENCHMARK("Filter_ours", "Kalman predict + correct of a 6-dof pose from a fused pose measurement", Filter_ours)
    ->Apply(perFrame);
ZORVEK_BENCHMARK("Filter_opencv", "cv::KalmanFilter, 6-d", Filter_opencv)->Apply(perFrame);

int main(int argc, char** argv) {
  // No debug window may wait in the loops.
  core::util::DebugDisplay::setEnabled(false);
  benchmark::Initialize(&argc, argv);
  // The sequence and the OpenGL context are made before the first benchmark times anything.
  frames();
  world();
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
