// Detects and tracks two textured squares in a synthetic sequence, the way an application uses
// the libraries: it builds a camera, the projection, a motion modality and a likelihood, a
// particle tracker and a particle detector, then per frame hands the image to its modality,
// detects while squares are missing and runs predict and correct. It prints the position error
// against the known truth per frame and a summary, and can write every frame with the estimates
// drawn as PNG files.

#include "CommandLine.h"
#include "SquareScene.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/measurement/T_LEVEL.h"
#include "zorvek/core/cvdata/pose/Pose2DTranslation.h"
#include "zorvek/core/util/DebugDisplay.h"
#include "zorvek/core/util/Random.h"
#include "zorvek/detector/ParticleDetector.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modalities/Likelihood.h"
#include "zorvek/modalities/Motion.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ConstantVelocityModel.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/RandomWalkModel.h"
#include "zorvek/models/Target.h"
#include "zorvek/output/Output.h"
#include "zorvek/tracker/MCMCParticle.h"
#include "zorvek/tracker/SIRParticle.h"

#include <boost/make_shared.hpp>
#include <opencv2/imgproc.hpp>
#include <boost/shared_ptr.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zorvek;
namespace fs = std::filesystem;

struct Options {
  int frames = 100;
  int seed = 1;
  std::string output;
  bool mcmc = false;
  int particles = 200;
  int detectorParticles = 300;
  double noise = 6.0;
  double speed = 2.5;
  double motionVariance = 0.01;
  double maxError = 0.0;
};

// First frame on which the detector runs: frame 0 has no predecessor and so no motion.
constexpr int kFirstDetectionFrame = 2;
// A cluster becomes a target when at least this share of its box moves.
constexpr double kMinMovingShare = 0.5;
// Standard deviations of the tracking dynamics: position noise and velocity change per frame
// (SIR, constant velocity), and the random-walk step of the MCMC proposals, in pixels.
constexpr double kPositionSigma = 1.5;
constexpr double kVelocitySigma = 0.5;
constexpr double kRandomWalkSigma = 3.0;
// Weight of the newest displacement in the MCMC targets' smoothed velocity.
constexpr double kVelocitySmoothing = 0.3;
// Spread of the initial velocities of a new SIR target, pixels per frame.
constexpr double kInitialVelocitySigma = 3.0;
// Spread of the detector's particles during annealing, pixels (standard deviation).
constexpr double kDetectorSigma = 4.0;
// Annealing layers of a detection: enough to gather the particles on the moving squares, few
// enough that both squares keep theirs.
constexpr int kDetectorLayers = 6;

// Parses the command line into options; the output folder (created, written to, cleared of
// earlier frames) is checked here, so that a bad path is a usage error before any work. Returns
// false for --help.
bool parseOptions(int argc, char** argv, Options& o) {
  examples::CommandLine cl("track_squares",
                           "Detects two textured squares crossing in a synthetic sequence with the particle detector\n"
                           "and the motion modality, then tracks them with the SIR (or MCMC) particle filter.");
  cl.addInt("frames", &o.frames, "N", "number of frames", 3, 100000);
  cl.addInt("seed", &o.seed, "N", "seed of the scene's textures and noise and of the filters", 0, 2147483647);
  cl.addString("output", &o.output, "DIR", "write every frame with the estimates drawn as DIR/frame_NNNN.png");
  cl.addFlag("mcmc", &o.mcmc, "track with the MCMC particle filter instead of the SIR filter");
  cl.addInt("particles", &o.particles, "N", "particles per target of the tracker", 50, 100000);
  cl.addInt("detector-particles", &o.detectorParticles, "N", "particles of the detector", 20, 100000);
  cl.addDouble("noise", &o.noise, "SIGMA", "pixel noise, grey levels", 0.0, 50.0);
  cl.addDouble("speed", &o.speed, "PX", "horizontal travel of a square per frame, pixels", 0.1, 20.0);
  cl.addDouble("motion-variance", &o.motionVariance, "V", "variance of the motion residual", 1e-4, 100.0);
  cl.addDouble("max-error", &o.maxError, "PX",
               "fail (status 1) unless both squares are tracked with a mean error below PX; 0: no check",
               0.0, 1e6);
  if (!cl.parse(argc, argv)) {
    std::cout << cl.usage();
    return false;
  }
  if (!o.output.empty()) examples::prepareOutputFolder("output", o.output);
  return true;
}

// Value k of the state's pose data (for the translation pose: 0 = x, 1 = y offset from the
// principal point, pixels).
double poseValue(const core::State& s, int k) {
  math::Vector data;
  s.getPoseData(data);
  return data[static_cast<unsigned>(k)];
}

// A tracked target and the square of the scene it was found on (used only to score it).
struct Track {
  boost::shared_ptr<models::Target> target;
  int square;
  // For the MCMC filter's prediction: the last estimate (pose data) and the smoothed
  // displacement per frame.
  math::Vector last, velocity;
  int estimates = 0;
};

class Application {
public:
  explicit Application(const Options& o);
  int run();

private:
  void detect(const core::cvdata::Image& image, int frame);
  void startTracks(const models::TargetPtrVector& found, int frame);
  cv::Point2d estimate(const Track& t) const;
  void drawFrame(const core::cvdata::Image& image, int frame) const;
  void spreadVelocities(size_t firstNew);
  void predictMcmc();
  void rememberEstimates();

  Options mOpt;
  examples::SquareScene mScene;

  // Construction order of the libraries: sensor, Warp, object models, modality (parameters,
  // init), likelihood, tracker, detector. Each borrows what is built before it.
  input::ImageSensor mCamera;
  std::vector<input::ImageSensor*> mSensors;
  modelprojection::Warp mWarp;
  boost::shared_ptr<core::cvdata::ShapeAppearance> mShape;
  // The detector configures the sampling of its model's dynamics; the tracks use their own model.
  models::ObjModel mSearchModel;
  models::ObjModel mTrackModel;
  std::vector<models::ObjModel*> mSearchModels;
  modalities::Motion mMotion;
  modalities::Likelihood mLikelihood;
  std::unique_ptr<tracker::Tracker> mTracker;
  std::unique_ptr<detector::ParticleDetector> mDetector;

  models::TargetPtrVector mTargets;  // the tracker's list
  std::vector<Track> mTracks;        // same order as mTargets
};

examples::SquareScene::Config sceneConfig(const Options& o) {
  examples::SquareScene::Config c;
  c.noise = o.noise;
  c.speed = o.speed;
  c.seed = static_cast<uint64_t>(o.seed);
  return c;
}

boost::shared_ptr<models::DynamicModel> trackDynamics(bool mcmc) {
  math::SquareMatrix cov(2);
  if (mcmc) {
    // The MCMC filter keeps a pose-sized covariance: a random walk, no velocity block.
    cov(0, 0) = cov(1, 1) = kRandomWalkSigma * kRandomWalkSigma;
    auto m = boost::make_shared<models::RandomWalkModel>(2);
    m->setCovariance(cov);
    return m;
  }
  cov(0, 0) = cov(1, 1) = kPositionSigma * kPositionSigma;
  math::SquareMatrix velocityCov(2);
  velocityCov(0, 0) = velocityCov(1, 1) = kVelocitySigma * kVelocitySigma;
  auto m = boost::make_shared<models::ConstantVelocityModel>(2);
  m->setCovariance(cov);
  m->setVelocityCovariance(velocityCov);
  return m;
}

Application::Application(const Options& o)
    : mOpt(o),
      mScene(sceneConfig(o)),
      // Image-plane poses need no focal length; the principal point is the image centre.
      mCamera(mScene.config().width, mScene.config().height, mScene.config().width, mScene.config().width,
              0.5 * mScene.config().width, 0.5 * mScene.config().height),
      mSensors{&mCamera},
      mWarp(mSensors),
      mShape(boost::make_shared<core::cvdata::ShapeAppearance>(
          core::cvdata::ShapeFactory::rectangle(mScene.config().side, mScene.config().side))),
      mSearchModel(mShape, boost::make_shared<models::RandomWalkModel>(2), core::cvdata::Pose2DTranslation()),
      mTrackModel(mShape, trackDynamics(o.mcmc), core::cvdata::Pose2DTranslation()),
      mSearchModels{&mSearchModel},
      mMotion(&mWarp, 0) {
  core::util::Random::seed(static_cast<uint64_t>(o.seed));
  tracker::MCMCParticle::seedGenerator(static_cast<uint32_t>(o.seed));

  mMotion.init();
  mMotion.setParameter<double>(modalities::Motion::motionVariance, o.motionVariance);
  mLikelihood.addChild(&mMotion, core::cvdata::PIXEL_LEVEL, 1.0);
  mLikelihood.init();

  if (o.mcmc)
    mTracker.reset(new tracker::MCMCParticle(&mLikelihood, &mWarp, 0, nullptr));
  else
    mTracker.reset(new tracker::SIRParticle(&mLikelihood, &mWarp));

  detector::ParticleDetector::Param p;
  p.nParticles = o.detectorParticles;
  // Pose data are offsets from the image centre: spread the particles over the whole image.
  p.uniformInitRange = {0.5 * mScene.config().width, 0.5 * mScene.config().height};
  p.initCovDiagonal = kDetectorSigma * kDetectorSigma;
  p.nLayers = kDetectorLayers;
  p.msBandwidth = 0.5 * mScene.config().side;
  mDetector.reset(new detector::ParticleDetector(&mLikelihood, &mWarp, 0, mSearchModels, &p));
}

cv::Point2d Application::estimate(const Track& t) const {
  const core::State& s = *t.target->outputState();
  return cv::Point2d(poseValue(s, 0) + 0.5 * mScene.config().width, poseValue(s, 1) + 0.5 * mScene.config().height);
}

// Runs the detector on a fresh search target (particles spread over the image) and starts a
// track on every cluster that moves and is not already tracked.
void Application::detect(const core::cvdata::Image& image, int frame) {
  models::TargetPtrVector search, found;
  mSearchModel.addNewTargets(1, search);
  mDetector->initialize(search);
  mDetector->detect(image, search, found);
  if (!found.empty()) startTracks(found, frame);
}

void Application::startTracks(const models::TargetPtrVector& found, int frame) {
  // Score every cluster centre with the application's own likelihood: the motion record of a
  // target gives the share of moving pixels in its box.
  for (const auto& t : found) t->setActiveState(0, t->outputState());
  mLikelihood.implicitModel(found, 0);
  std::vector<std::pair<double, size_t>> byShare;
  for (size_t i = 0; i < found.size(); ++i)
    byShare.emplace_back(1.0 - mLikelihood.getChildModalityPixel(0).meas[i]->residual, i);
  std::sort(byShare.rbegin(), byShare.rend());

  const double side = mScene.config().side;
  const double cx = 0.5 * mScene.config().width, cy = 0.5 * mScene.config().height;
  const size_t firstNew = mTargets.size();
  for (const auto& [share, i] : byShare) {
    if (share < kMinMovingShare || mTracks.size() >= size_t(examples::SquareScene::kSquares)) break;
    const core::State& centre = *found[i]->outputState();
    const cv::Point2d c(poseValue(centre, 0) + cx, poseValue(centre, 1) + cy);
    bool known = false;
    for (const Track& t : mTracks) known = known || cv::norm(estimate(t) - c) < side;
    if (known) continue;

    // The truth is only used to score the track: it is paired with the nearest free square.
    int square = -1;
    double best = 1e300;
    for (int k = 0; k < examples::SquareScene::kSquares; ++k) {
      bool taken = false;
      for (const Track& t : mTracks) taken = taken || t.square == k;
      const double d = cv::norm(mScene.centre(k, frame) - c);
      if (!taken && d < best) best = d, square = k;
    }
    models::TargetPtrVector one;
    mTrackModel.addNewTargets(1, one);
    math::Vector pose;
    centre.getPoseData(pose);
    one[0]->outputState()->setPoseData(pose);
    mTargets.push_back(one[0]);
    mTracks.push_back({one[0], square, {}, {}, 0});
    std::printf("frame %4d  new target at (%.1f, %.1f), moving share %.2f\n", frame, c.x, c.y, share);
  }
  if (mTargets.size() == firstNew) return;

  // (Re)start the tracker on every target, each from its present estimate.
  std::vector<boost::shared_ptr<core::State>> states;
  for (const auto& t : mTargets) states.emplace_back(t->outputState()->clone());
  std::vector<int> counts(mTargets.size(), mOpt.particles);
  mTracker->init(mTargets, &states, nullptr, &counts);
  if (!mOpt.mcmc) spreadVelocities(firstNew);
}

// The SIR targets start at rest; their particles get random velocities (block 1 of the state),
// so that the filter finds the squares' motion within a few frames.
void Application::spreadVelocities(size_t firstNew) {
  for (size_t i = firstNew; i < mTargets.size(); ++i)
    for (const auto& particle : *mTargets[i]->stateVec()) {
      math::Vector* velocity = particle->furtherBlock(1);
      for (unsigned j = 0; j < velocity->dimension(); ++j)
        (*velocity)[j] = core::util::Random::gaussian(0.0, kInitialVelocitySigma);
    }
}

// The MCMC filter has no prediction: its chain and its prior start at the output state. The
// application moves that state on by the smoothed displacement of the estimates before correct.
void Application::predictMcmc() {
  for (Track& t : mTracks) {
    if (t.estimates < 2) continue;
    math::Vector pose;
    t.target->outputState()->getPoseData(pose);
    for (unsigned j = 0; j < pose.dimension(); ++j) pose[j] += t.velocity[j];
    t.target->outputState()->setPoseData(pose);
    mWarp.warpUpdate(*t.target->outputState(), -1);
  }
}

void Application::rememberEstimates() {
  for (Track& t : mTracks) {
    math::Vector pose;
    t.target->outputState()->getPoseData(pose);
    if (t.estimates == 0) {
      t.velocity = math::Vector(pose.dimension());
    } else {
      for (unsigned j = 0; j < pose.dimension(); ++j)
        t.velocity[j] = kVelocitySmoothing * (pose[j] - t.last[j]) + (1.0 - kVelocitySmoothing) * t.velocity[j];
    }
    t.last = pose;
    ++t.estimates;
  }
}

void Application::drawFrame(const core::cvdata::Image& image, int frame) const {
  core::cvdata::Image picture(image);
  cv::Mat view = picture.mat();
  for (int k = 0; k < examples::SquareScene::kSquares; ++k) {
    // Library pixel coordinates put pixel centres at +0.5; OpenCV drawing at integers.
    const cv::Point2d c = mScene.centre(k, frame) - cv::Point2d(0.5, 0.5);
    cv::drawMarker(view, cv::Point(int(std::lround(c.x)), int(std::lround(c.y))), cv::Scalar(255, 255, 255),
                   cv::MARKER_CROSS, 9, 1);
  }
  const CvScalar colours[] = {cvScalar(0, 255, 255, 0), cvScalar(0, 255, 0, 0)};
  for (size_t i = 0; i < mTracks.size(); ++i)
    output::Output::drawPose(picture, mShape.get(), &mWarp, *mTracks[i].target->outputState()->pose(), 2,
                             colours[i % 2], false, true, 0);
  char name[32];
  std::snprintf(name, sizeof name, "frame_%04d.png", frame);
  picture.save((fs::path(mOpt.output) / name).string());
}

int Application::run() {
  std::printf("track_squares: %d frames of %d x %d pixels, %s filter with %d particles per target\n", mOpt.frames,
              mScene.config().width, mScene.config().height, mOpt.mcmc ? "MCMC" : "SIR", mOpt.particles);

  double errorSum = 0.0, errorMax = 0.0, seconds = 0.0;
  long errorCount = 0;
  cv::Mat frameBgr;
  for (int frame = 0; frame < mOpt.frames; ++frame) {
    mScene.render(frame, frameBgr);
    const core::cvdata::Image image(frameBgr);

    const auto start = std::chrono::steady_clock::now();
    mMotion.preProcess(image);  // serves the tracker's and the detector's clones too
    if (!mTargets.empty()) {
      mTracker->sampleModelFeatures(mTargets);
      if (mOpt.mcmc)
        predictMcmc();
      else
        mTracker->predict(mTargets);
      mTracker->correct(mTargets);
      mTracker->updateModelFeatures(mTargets);
    }
    if (frame >= kFirstDetectionFrame && mTracks.size() < size_t(examples::SquareScene::kSquares))
      detect(image, frame);
    rememberEstimates();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    seconds += ms / 1000.0;

    std::string errors;
    for (const Track& t : mTracks) {
      const double e = cv::norm(estimate(t) - mScene.centre(t.square, frame));
      errorSum += e, errorMax = std::max(errorMax, e), ++errorCount;
      char buf[16];
      std::snprintf(buf, sizeof buf, " %5.2f", e);
      errors += buf;
    }
    std::printf("frame %4d  targets %zu  error%s px  %6.2f ms\n", frame, mTracks.size(),
                errors.empty() ? "   -" : errors.c_str(), ms);
    if (!mOpt.output.empty()) drawFrame(image, frame);
  }

  const double mean = errorCount > 0 ? errorSum / double(errorCount) : 0.0;
  const double fps = seconds > 0.0 ? mOpt.frames / seconds : 0.0;
  std::printf("summary: %zu of %d squares tracked, mean error %.2f px, max error %.2f px, %.1f frames/s\n",
              mTracks.size(), examples::SquareScene::kSquares, mean, errorMax, fps);
  std::printf("RESULT frames=%d tracked=%zu squares=%d mean_error=%.3f max_error=%.3f fps=%.1f\n", mOpt.frames,
              mTracks.size(), examples::SquareScene::kSquares, mean, errorMax, fps);
  if (!mOpt.output.empty())
    std::printf("pictures: %s/frame_0000.png .. frame_%04d.png\n", fs::absolute(mOpt.output).string().c_str(),
                mOpt.frames - 1);

  if (mOpt.maxError > 0.0) {
    if (mTracks.size() < size_t(examples::SquareScene::kSquares)) {
      std::fprintf(stderr, "track_squares: only %zu of %d squares were found\n", mTracks.size(),
                   examples::SquareScene::kSquares);
      return 1;
    }
    if (!(mean <= mOpt.maxError)) {
      std::fprintf(stderr, "track_squares: mean error %.2f px is above --max-error %.2f\n", mean, mOpt.maxError);
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    if (!parseOptions(argc, argv, options)) return 0;
  } catch (const examples::UsageError& e) {
    std::cerr << "track_squares: " << e.what() << "\nTry 'track_squares --help' for the options.\n";
    return 2;
  }
  try {
    // No debug window may wait in the tracking loop.
    core::util::DebugDisplay::setEnabled(false);
    Application app(options);
    return app.run();
  } catch (const std::exception& e) {
    std::cerr << "track_squares: " << e.what() << "\n";
    return 1;
  }
}
