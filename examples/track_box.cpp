// Tracks a textured box in 3-D through a synthetic sequence, the way an application uses the
// libraries: it builds a camera, the projection, the OpenGL scene, the visual cues under an
// object-level fusion node, a likelihood and an extended Kalman filter, starts the filter at the
// true pose of the first frame and then, per frame, hands the image to every cue and runs the
// filter. The sequence is rendered in memory with the library's own renderer. It prints the
// translation and rotation error against the known truth per frame and a summary, and can write
// every frame with the estimate drawn, plus a plot of the errors, as PNG files.

#include "BoxScene.h"
#include "CommandLine.h"
#include "ErrorPlot.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/measurement/T_LEVEL.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector.h"
#include "zorvek/core/util/DebugDisplay.h"
#include "zorvek/modalities/ContourCCD.h"
#include "zorvek/modalities/ContourPointsGPU.h"
#include "zorvek/modalities/DataFusion.h"
#include "zorvek/modalities/HarrisKeypoints.h"
#include "zorvek/modalities/Likelihood.h"
#include "zorvek/modelprojection/GLScene.h"
#include "zorvek/modelprojection/WarpBack.h"
#include "zorvek/models/ConstantVelocityModel.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/Target.h"
#include "zorvek/output/Output.h"
#include "zorvek/tracker/Kalman.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zorvek;
namespace fs = std::filesystem;

struct Options {
  int frames = 200;
  int seed = 1;
  std::string output;
  std::string cues = "keypoints,edges";
  double noise = 3.0;
  double speed = 1.0;
  bool occlusion = false;
  double brightness = 0.0;
  bool noBand = false;
  int searchLength = 12;
  double sobelThreshold = 100.0;
  double maxError = 0.0;
  double maxRotation = 0.0;
};

// A frame counts as lost when the estimate is this far from the truth.
constexpr double kLostTranslationMm = 10.0;
constexpr double kLostRotationDeg = 5.0;
// Standard deviations of the filter's dynamics per frame (constant velocity): pose noise in
// metres and radians, velocity change in metres and radians per frame. The path moves at most
// about 1.3 mm and 0.5 degrees per frame at speed 1.
constexpr double kPoseSigmaT = 0.001;
constexpr double kPoseSigmaR = 0.005;
constexpr double kVelocitySigmaT = 0.0005;
constexpr double kVelocitySigmaR = 0.003;
// Initial standard deviations of the pose (the filter starts at the true pose of frame 0) and
// of the velocity (it starts at rest).
constexpr double kInitialSigmaT = 0.001;
constexpr double kInitialSigmaR = 0.005;
constexpr double kInitialVelocitySigmaT = 0.002;
constexpr double kInitialVelocitySigmaR = 0.01;
// Edge search: standard deviation of an edge hit, pixels (anti-aliased edges, noise), and the
// number of contour samples of the box.
constexpr double kEdgeSigmaPx = 0.7;
constexpr int kContourSamples = 200;
// Gauss-Newton iterations of the fusion node per frame.
constexpr unsigned kFusionIterations = 6;

// Keypoints: standard deviation of a frame-to-frame match, pixels; corners detected per frame,
// at least kKeypointDistancePx apart (denser than the default 10: the box covers about a sixth of
// the image; over five seeds 0.35 mm mean error against 0.41 mm at 5 pixels and 600 corners),
// and the side of their patches, pixels (as accurate as the default 25 here, at half the time).
constexpr double kKeypointSigmaPx = 1.0;
constexpr int kMaxKeypoints = 1000;
constexpr double kKeypointDistancePx = 3.0;
constexpr int kKeypointPatch = 15;

// Contour CCD: contour points used at least, samples on each side of the contour, search
// half-width in pixels (20 loses the box on this sequence) and its shrink per iteration, and the
// blur decay per metre (weights fall to 1/e over 5 cm of the contour).
constexpr int kCcdMinPoints = 10;
constexpr int kCcdSamplesPerSide = 10;
constexpr double kCcdHalfWidthPx = 10.0;
constexpr double kCcdShrink = 0.5;
constexpr double kCcdBlurDecay = 20.0;

const char* const kCueNames[] = {"keypoints", "edges", "ccd"};

std::vector<std::string> splitCues(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
    end = text.find(',', start);
    const std::string item = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (item.empty()) throw examples::UsageError("--cues: empty cue name in '" + text + "'");
    bool known = false;
    for (const char* name : kCueNames) known = known || item == name;
    if (!known) throw examples::UsageError("--cues: unknown cue '" + item + "' (known: keypoints, edges, ccd)");
    if (std::find(out.begin(), out.end(), item) != out.end())
      throw examples::UsageError("--cues: '" + item + "' is given twice");
    out.push_back(item);
  }
  return out;
}

// Parses the command line into options; the cue list and the output folder (created, written
// to, cleared of earlier frames) are checked here, so that a bad value is a usage error before
// any work. Returns false for --help.
bool parseOptions(int argc, char** argv, Options& o) {
  examples::CommandLine cl("track_box",
                           "Tracks a textured box along a smooth 6-dof path in a sequence rendered in memory,\n"
                           "with visual cues under the object-level fusion node feeding the extended Kalman\n"
                           "filter, started at the true pose of the first frame.");
  cl.addInt("frames", &o.frames, "N", "number of frames", 2, 100000);
  cl.addInt("seed", &o.seed, "N", "seed of the textures and the pixel noise", 0, 2147483647);
  cl.addString("output", &o.output, "DIR",
               "write the frames with the estimate drawn (DIR/frame_NNNN.png) and DIR/error_plot.png");
  cl.addString("cues", &o.cues, "LIST", "cues under the fusion node, comma-separated: keypoints, edges, ccd");
  cl.addDouble("noise", &o.noise, "SIGMA", "pixel noise, grey levels", 0.0, 50.0);
  cl.addDouble("speed", &o.speed, "F", "factor on the speed along the path", 0.1, 10.0);
  cl.addFlag("occlusion", &o.occlusion, "a bar passes in front of the box, hiding up to a third of it");
  cl.addDouble("brightness", &o.brightness, "A", "brightness changing by up to +-A (0.3: 30%)", 0.0, 0.9);
  cl.addFlag("no-band", &o.noBand, "texture the faces up to their edges (no plain band along them)");
  cl.addInt("search-length", &o.searchLength, "PX", "half-length of the edge search along the normals", 1, 200);
  cl.addDouble("sobel-threshold", &o.sobelThreshold, "T", "edge threshold on the gradient along the normal", 1.0,
               2000.0);
  cl.addDouble("max-error", &o.maxError, "MM",
               "fail (status 1) unless the box is kept with a mean translation error below MM; 0: no check",
               0.0, 1e6);
  cl.addDouble("max-rotation", &o.maxRotation, "DEG",
               "fail (status 1) unless the mean rotation error is below DEG; 0: no check", 0.0, 180.0);
  if (!cl.parse(argc, argv)) {
    std::cout << cl.usage();
    return false;
  }
  splitCues(o.cues);
  if (!o.output.empty()) examples::prepareOutputFolder("output", o.output);
  return true;
}

examples::BoxScene::Config sceneConfig(const Options& o) {
  examples::BoxScene::Config c;
  c.noise = o.noise;
  c.speed = o.speed;
  c.occlusion = o.occlusion;
  c.brightness = o.brightness;
  if (o.noBand) c.band = 0.0;
  c.seed = static_cast<uint64_t>(o.seed);
  return c;
}

// Translation error in mm and rotation error in degrees of pose data a against b (t, rvec).
void poseErrors(const math::Vector& a, const math::Vector& b, double& mm, double& deg) {
  mm = 1000.0 * std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
  cv::Matx33d ra, rb;
  cv::Rodrigues(cv::Vec3d(a[3], a[4], a[5]), ra);
  cv::Rodrigues(cv::Vec3d(b[3], b[4], b[5]), rb);
  const cv::Matx33d d = ra * rb.t();
  const double c = std::max(-1.0, std::min(1.0, 0.5 * (cv::trace(d) - 1.0)));
  deg = std::acos(c) * 180.0 / M_PI;
}

boost::shared_ptr<models::DynamicModel> trackDynamics() {
  math::SquareMatrix pose(6), velocity(6);
  for (unsigned j = 0; j < 6; ++j) {
    const bool t = j < 3;
    pose(j, j) = std::pow(t ? kPoseSigmaT : kPoseSigmaR, 2);
    velocity(j, j) = std::pow(t ? kVelocitySigmaT : kVelocitySigmaR, 2);
  }
  auto m = boost::make_shared<models::ConstantVelocityModel>(6);
  m->setCovariance(pose);
  m->setVelocityCovariance(velocity);
  return m;
}

class Application {
public:
  explicit Application(const Options& o);
  ~Application();
  int run();

private:
  void buildCues();
  // Each makes its cue with the parameters this sequence needs and runs its init().
  modalities::Modality* addEdgeCue();
  modalities::Modality* addKeypointCue();
  modalities::Modality* addCcdCue();
  void startTracking();
  void startFeatures(const core::cvdata::Image& image);
  void trackFrame(const core::cvdata::Image& image);
  void drawFrame(const cv::Mat& frame, int index) const;

  Options mOpt;
  std::vector<std::string> mCues;
  examples::BoxScene mScene;

  // Construction order of the libraries: camera, Warp, object model, GLScene (creates the
  // OpenGL context), cues (parameters, init), fusion node, likelihood, tracker. Each borrows
  // what is built before it.
  input::ImageSensor mCamera;
  std::vector<input::ImageSensor*> mSensors;
  models::ObjModel mModel;
  std::vector<models::ObjModel*> mModels;
  modelprojection::GLScene mGlScene;
  // The projection, with back-projection onto the models (which the keypoint cue needs).
  modelprojection::WarpBack mWarp;
  std::unique_ptr<modalities::ContourPointsGPU> mEdges;
  std::unique_ptr<modalities::HarrisKeypoints> mKeypoints;
  std::unique_ptr<modalities::ContourCCD> mCcd;
  std::vector<modalities::Modality*> mLeaves;  // every cue, fed by preProcess each frame
  std::unique_ptr<modalities::DataFusion> mFusion;
  modalities::Likelihood mLikelihood;
  std::unique_ptr<tracker::Kalman> mTracker;
  models::TargetPtrVector mTargets;
};

Application::Application(const Options& o)
    : mOpt(o),
      mCues(splitCues(o.cues)),
      mScene(sceneConfig(o)),
      mCamera(mScene.camera()),
      mSensors{&mCamera},
      mModel(mScene.shape(), trackDynamics(), core::cvdata::Pose3DRigid()),
      mModels{&mModel},
      mGlScene(mModels),
      mWarp(mSensors, mGlScene) {
  // The context's window stays unmapped: everything is drawn into framebuffer objects.
  mGlScene.setParameter<bool>(modelprojection::GLScene::construct_ContextFlag, false);
  mGlScene.init();
  mScene.setUp(mGlScene, &mModel);
  buildCues();
  startTracking();
}

Application::~Application() {
  // GPU resources go while the scene and its context are there.
  mTracker.reset();
  mScene.tearDown();
}

void Application::buildCues() {
  mFusion.reset(new modalities::DataFusion(&mWarp, 0));
  mFusion->setParameter<modalities::DataFusion::T_FUSION_ALGO>(modalities::DataFusion::fusionAlgorithm,
                                                               modalities::DataFusion::OBJECT_UPGRADE);
  mFusion->setParameter<uint32_t>(modalities::DataFusion::maxIterations, kFusionIterations);
  mFusion->init();

  for (const std::string& cue : mCues) {
    modalities::Modality* leaf =
        cue == "edges" ? addEdgeCue() : cue == "keypoints" ? addKeypointCue() : addCcdCue();
    mFusion->addChild(leaf, core::cvdata::FEATURE_LEVEL);
    mLeaves.push_back(leaf);
  }
  mLikelihood.addChild(mFusion.get(), core::cvdata::OBJECT_LEVEL, 1.0);
  mLikelihood.init();
}

modalities::Modality* Application::addEdgeCue() {
  using modalities::ContourPointsGPU;
  mEdges.reset(new ContourPointsGPU(mModels, &mWarp, &mGlScene, 0, nullptr));
  // The default request asks for Jacobians, which the visibility check computes only on
  // request; the search length (one entry per model link) has no usable default.
  mEdges->setParameter<bool>(ContourPointsGPU::computeJacobians, true);
  mEdges->setParameter<std::vector<unsigned>>(ContourPointsGPU::searchLength,
                                              {static_cast<unsigned>(mOpt.searchLength)});
  mEdges->setParameter<bool>(ContourPointsGPU::construct_SilhouetteOnly, true);
  mEdges->setParameter<int>(ContourPointsGPU::construct_SamplePointsPerTarget, kContourSamples);
  mEdges->setParameter<double>(ContourPointsGPU::sobelThreshold, mOpt.sobelThreshold);
  mEdges->setParameter<double>(ContourPointsGPU::variance, kEdgeSigmaPx * kEdgeSigmaPx);
  mEdges->init();
  return mEdges.get();
}

modalities::Modality* Application::addKeypointCue() {
  using modalities::HarrisKeypoints;
  mKeypoints.reset(new HarrisKeypoints(&mWarp, 0, nullptr));
  mKeypoints->setParameter<bool>(HarrisKeypoints::useJacobians, true);
  mKeypoints->setParameter<int>(HarrisKeypoints::construct_MaxKeypoints, kMaxKeypoints);
  mKeypoints->setParameter<int>(HarrisKeypoints::construct_PatchSize, kKeypointPatch);
  mKeypoints->setParameter<double>(HarrisKeypoints::minCornerDistance, kKeypointDistancePx);
  mKeypoints->setParameter<double>(HarrisKeypoints::onlineMeasStdDev, kKeypointSigmaPx);
  mKeypoints->init();
  return mKeypoints.get();
}

modalities::Modality* Application::addCcdCue() {
  using modalities::ContourCCD;
  mCcd.reset(new ContourCCD(mModels, &mWarp, &mGlScene, 0, nullptr));
  mCcd->setParameter<int>(ContourCCD::construct_SamplePointsPerTarget, kContourSamples);
  mCcd->setParameter<int>(ContourCCD::construct_PoseDoF, 6);
  mCcd->setParameter<int>(ContourCCD::construct_MinContourPoints, kCcdMinPoints);
  mCcd->setParameter<int>(ContourCCD::construct_MaxContourPoints, kContourSamples);
  mCcd->setParameter<int>(ContourCCD::construct_SamplesPerSide, kCcdSamplesPerSide);
  mCcd->setParameter<std::vector<double>>(ContourCCD::searchHalfWidth, {kCcdHalfWidthPx});
  mCcd->setParameter<std::vector<double>>(ContourCCD::searchShrink, {kCcdShrink});
  // The default decay suits models in millimetres; this model is in metres.
  mCcd->setParameter<double>(ContourCCD::blurDecay, kCcdBlurDecay);
  mCcd->init();
  return mCcd.get();
}

void Application::startTracking() {
  mTracker.reset(new tracker::Kalman(&mLikelihood, &mWarp));
  mModel.addNewTargets(1, mTargets);
  std::vector<boost::shared_ptr<core::State>> states{boost::shared_ptr<core::State>(mModel.prototypeState().clone())};
  states[0]->setPoseData(mScene.truth(0));
  std::vector<boost::shared_ptr<math::SquareMatrix>> covs{boost::make_shared<math::SquareMatrix>(12)};
  for (unsigned j = 0; j < 12; ++j) {
    const bool t = j % 6 < 3;
    const double sigma = j < 6 ? (t ? kInitialSigmaT : kInitialSigmaR)
                               : (t ? kInitialVelocitySigmaT : kInitialVelocitySigmaR);
    (*covs[0])(j, j) = sigma * sigma;
  }
  mTracker->init(mTargets, &states, &covs, nullptr);
}

// Frame 0: the filter starts at the true pose; the cues take their first features from it.
void Application::startFeatures(const core::cvdata::Image& image) {
  for (modalities::Modality* leaf : mLeaves) leaf->preProcess(image);
  mTracker->sampleModelFeatures(mTargets);
  mTracker->updateModelFeatures(mTargets);
}

// The per-frame loop of an application.
void Application::trackFrame(const core::cvdata::Image& image) {
  for (modalities::Modality* leaf : mLeaves) leaf->preProcess(image);

  mTracker->sampleModelFeatures(mTargets);
  mTracker->predict(mTargets);
  mTracker->correct(mTargets);
  mTracker->updateModelFeatures(mTargets);
}

void Application::drawFrame(const cv::Mat& frame, int index) const {
  core::cvdata::Image picture(frame);
  output::Output::drawPose(picture, mScene.shape().get(), &mWarp, *mTargets[0]->outputState()->pose(), 2,
                           cvScalar(0, 255, 0, 0), false, true, 0);
  char name[32];
  std::snprintf(name, sizeof name, "frame_%04d.png", index);
  picture.save((fs::path(mOpt.output) / name).string());
}

int Application::run() {
  std::printf("track_box: %d frames of %d x %d pixels, cues %s under the fusion node, Kalman filter\n", mOpt.frames,
              mScene.config().width, mScene.config().height, mOpt.cues.c_str());

  std::vector<double> errT, errR;
  std::vector<bool> occluded;
  double seconds = 0.0;
  int lost = 0;
  cv::Mat frameBgr;
  for (int frame = 0; frame < mOpt.frames; ++frame) {
    mScene.render(frame, frameBgr);
    const core::cvdata::Image image(frameBgr);

    const auto start = std::chrono::steady_clock::now();
    if (frame > 0)
      trackFrame(image);
    else
      startFeatures(image);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (frame > 0) seconds += ms / 1000.0;

    math::Vector estimate;
    mTargets[0]->outputState()->getPoseData(estimate);
    double mm, deg;
    poseErrors(estimate, mScene.truth(frame), mm, deg);
    const bool isLost = !(mm <= kLostTranslationMm && deg <= kLostRotationDeg);
    lost += isLost ? 1 : 0;
    errT.push_back(mm);
    errR.push_back(deg);
    occluded.push_back(mScene.occludedShare(frame) > 0.0);
    std::printf("frame %4d  translation error %7.3f mm  rotation error %6.3f deg  %7.2f ms%s\n", frame, mm, deg, ms,
                isLost ? "  LOST" : "");
    if (!mOpt.output.empty()) drawFrame(frameBgr, frame);
  }

  const auto mean = [](const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return v.empty() ? 0.0 : s / double(v.size());
  };
  const double meanT = mean(errT), meanR = mean(errR);
  const double maxT = *std::max_element(errT.begin(), errT.end());
  const double maxR = *std::max_element(errR.begin(), errR.end());
  const double msPerFrame = mOpt.frames > 1 ? 1000.0 * seconds / (mOpt.frames - 1) : 0.0;
  std::printf("summary: box %s (%d of %d frames lost); translation error mean %.3f mm, max %.3f mm; rotation error "
              "mean %.3f deg, max %.3f deg; %.2f ms per frame\n",
              lost == 0 ? "kept on every frame" : "LOST", lost, mOpt.frames, meanT, maxT, meanR, maxR, msPerFrame);
  std::printf("RESULT frames=%d lost=%d mean_translation_mm=%.4f max_translation_mm=%.4f mean_rotation_deg=%.4f "
              "max_rotation_deg=%.4f ms_per_frame=%.2f\n",
              mOpt.frames, lost, meanT, maxT, meanR, maxR, msPerFrame);
  if (!mOpt.output.empty()) {
    const std::string plot = (fs::path(mOpt.output) / "error_plot.png").string();
    examples::writeErrorPlot(plot, "track_box: pose error against the truth (cues " + mOpt.cues + ")", errT, errR,
                             occluded);
    std::printf("pictures: %s/frame_0000.png .. frame_%04d.png\nplot: %s\n",
                fs::absolute(mOpt.output).string().c_str(), mOpt.frames - 1, fs::absolute(plot).string().c_str());
  }

  int status = 0;
  if (mOpt.maxError > 0.0 || mOpt.maxRotation > 0.0) {
    if (lost > 0) {
      std::fprintf(stderr, "track_box: the box was lost on %d frames\n", lost);
      status = 1;
    }
    if (mOpt.maxError > 0.0 && !(meanT <= mOpt.maxError)) {
      std::fprintf(stderr, "track_box: mean translation error %.3f mm is above --max-error %.3f\n", meanT,
                   mOpt.maxError);
      status = 1;
    }
    if (mOpt.maxRotation > 0.0 && !(meanR <= mOpt.maxRotation)) {
      std::fprintf(stderr, "track_box: mean rotation error %.3f deg is above --max-rotation %.3f\n", meanR,
                   mOpt.maxRotation);
      status = 1;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    if (!parseOptions(argc, argv, options)) return 0;
  } catch (const examples::UsageError& e) {
    std::cerr << "track_box: " << e.what() << "\nTry 'track_box --help' for the options.\n";
    return 2;
  }
  // OpenGL needs an X display; said once here rather than by every layer the failure passes.
  if (!core::util::DebugDisplay::available()) {
    const char* display = std::getenv("DISPLAY");
    std::cerr << "track_box: no X display can be opened ("
              << (display != nullptr && *display != '\0' ? "DISPLAY=" + std::string(display) : "DISPLAY is not set")
              << "); run it under an X server or scripts/with-display.sh\n";
    return 1;
  }
  try {
    // No debug window may wait in the tracking loop.
    core::util::DebugDisplay::setEnabled(false);
    Application app(options);
    return app.run();
  } catch (const std::exception& e) {
    std::cerr << "track_box: " << e.what() << "\n";
    return 1;
  }
}
