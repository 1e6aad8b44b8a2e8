/*
 * Builds a complete tracker over a synthetic box sequence and measures how far its poses stray
 * from the known truth. Construction runs in a fixed order: cameras, box models, scene and warp
 * first, then the cues that refer to them, then a Kalman filter over the finished likelihood. Per
 * frame, the images are fed to the cues before the filter samples, predicts and corrects, and each
 * target's output pose is then compared with the sequence's truth. The parts hold raw pointers to
 * one another, so teardown has an order too. Rendered frames are cached by camera and frame
 * number, outside the rig.
 */
#include "TrackingRig.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/measurement/T_LEVEL.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/modalities/ContourCCD.h"
#include "zorvek/modalities/ContourPointsGPU.h"
#include "zorvek/modalities/DataFusion.h"
#include "zorvek/modalities/HarrisKeypoints.h"
#include "zorvek/modalities/Likelihood.h"
#include "zorvek/modalities/TemplateMap.h"
#include "zorvek/modelprojection/GLScene.h"
#include "zorvek/modelprojection/WarpBack.h"
#include "zorvek/models/ConstantVelocityModel.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/Target.h"
#include "zorvek/tracker/Kalman.h"

#include "support/TempDir.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

namespace zorvek {
namespace test {

namespace {

// Filter dynamics per frame (constant velocity): pose noise (metres, radians) and velocity
// change (metres, radians per frame); the path moves about 1 mm and half a degree per frame.
constexpr double kPoseSigmaT = 0.001, kPoseSigmaR = 0.005;
constexpr double kVelocitySigmaT = 0.0005, kVelocitySigmaR = 0.003;
// Initial standard deviations: pose (started at the truth) and velocity (started at rest).
constexpr double kInitialSigmaT = 0.001, kInitialSigmaR = 0.005;
constexpr double kInitialVelocitySigmaT = 0.002, kInitialVelocitySigmaR = 0.01;

// Fusion: a target is converged once its Gauss-Newton step (metres and radians) is below this.
constexpr double kFusionConvergence = 1e-5;
// Edge search: standard deviation of a hit (anti-aliased edges, noise), pixels; contour samples.
constexpr double kEdgeSigmaPx = 0.7;
constexpr int kContourSamples = 200;
// Contour CCD: fewest contour points, samples per side, half-width (pixels) and its shrink per
// iteration, blur decay per metre (weights fall to 1/e over 5 cm).
constexpr int kCcdMinPoints = 10;
constexpr int kCcdSamplesPerSide = 10;
// Starting from 20 px, a shrink of 0.5 gives half-widths of 10 px and then 5 px in the following
// iterations.
constexpr double kCcdHalfWidthPx = 20.0, kCcdShrink = 0.5, kCcdBlurDecay = 20.0;
// Keypoints: match standard deviation (pixels), corners per frame, patch side (pixels).
constexpr double kKeypointSigmaPx = 1.0;
constexpr int kMaxKeypoints = 300, kKeypointPatch = 15;
// Template map: points sampled from the textures, grey-level variance of a residual.
constexpr int kTemplatePoints = 3000;
// In grey levels this is a standard deviation of 20.
constexpr double kTemplateVariance = 400.0;

// Components 0 to 2 are translation and 3 to 5 rotation, so the pose variances on the diagonals
// are 1e-6 and 2.5e-5. Off-diagonal terms are not set here. Each call makes a new model, so boxes
// do not share a dynamics object.
boost::shared_ptr<models::DynamicModel> dynamics() {
  math::SquareMatrix pose(6), velocity(6);
  for (unsigned j = 0; j < 6; ++j) {
    pose(j, j) = std::pow(j < 3 ? kPoseSigmaT : kPoseSigmaR, 2);
    velocity(j, j) = std::pow(j < 3 ? kVelocitySigmaT : kVelocitySigmaR, 2);
  }
  auto m = boost::make_shared<models::ConstantVelocityModel>(6);
  m->setCovariance(pose);
  m->setVelocityCovariance(velocity);
  return m;
}

}  // namespace

// Renders frame k of a camera on first request and returns the stored image afterwards; an empty
// Mat marks a frame not rendered yet. k must not be negative, since it is cast to an unsigned
// index. The reference points into a vector that a later call with a larger k or cam may
// reallocate, so copy the Mat (which shares the pixels) to keep it across calls.
const cv::Mat& FrameCache::frame(int k, size_t cam) {
  if (mFrames.size() <= cam) mFrames.resize(cam + 1);
  std::vector<cv::Mat>& list = mFrames[cam];
  if (list.size() <= static_cast<size_t>(k)) list.resize(static_cast<size_t>(k) + 1);
  if (list[static_cast<size_t>(k)].empty()) list[static_cast<size_t>(k)] = mSequence.frame(k, cam);
  return list[static_cast<size_t>(k)];
}

// Needs at least one recorded frame, as the sum is divided by the number of entries.
double BoxErrors::meanT() const {
  return std::accumulate(translation.begin(), translation.end(), 0.0) / static_cast<double>(translation.size());
}
// Dereferences the result of max_element, so the list must not be empty.
double BoxErrors::maxT() const { return *std::max_element(translation.begin(), translation.end()); }
double BoxErrors::meanR() const {
  return std::accumulate(rotation.begin(), rotation.end(), 0.0) / static_cast<double>(rotation.size());
}
double BoxErrors::maxR() const { return *std::max_element(rotation.begin(), rotation.end()); }

// Owns everything the tracker is made of. The vectors of raw pointers (sensors, models) mirror the
// owning vectors beside them, index for index.
struct TrackingRig::Impl {
  FrameCache& frames;
  TrackingConfig config;
  std::vector<std::unique_ptr<input::ImageSensor>> cameras;
  std::vector<input::ImageSensor*> sensors;
  std::vector<std::unique_ptr<models::ObjModel>> ownedModels;
  std::vector<models::ObjModel*> models;
  std::unique_ptr<modelprojection::GLScene> scene;
  std::unique_ptr<modelprojection::WarpBack> warp;
  // Every cue with the index (into config.cameras) of its camera.
  std::vector<std::pair<std::unique_ptr<modalities::Modality>, size_t>> cues;
  // Null when config.fusion is off; the cues then hang directly below the likelihood.
  std::unique_ptr<modalities::DataFusion> fusion;
  modalities::Likelihood likelihood;
  std::unique_ptr<tracker::Kalman> filter;
  models::TargetPtrVector targets;
  // Template files of this rig only: test programs run side by side.
  TempDir templateDir;

  // The cache is held by reference and must outlive the rig, while the configuration is copied.
  Impl(FrameCache& f, const TrackingConfig& c) : frames(f), config(c) {}
  ~Impl() {
    // GPU resources go while the scene and its context are there.
    filter.reset();
    targets.clear();
    // The fusion was given raw pointers to the cues, so it goes before them; the cues in turn were
    // built on the warp and the scene, and the warp on the scene. Models and cameras are plain
    // members and are destroyed after this body, when nothing here draws them any more.
    fusion.reset();
    cues.clear();
    warp.reset();
    scene.reset();
  }

  // From here on a camera is known by its position in config.cameras, not by its number in the
  // sequence: with cameras {2, 0}, position 0 is sequence camera 2.
  void buildModels() {
    const BoxSequence& seq = frames.sequence();
    const BoxSequence::Options& o = seq.options();
    for (size_t c : config.cameras) cameras.push_back(seq.makeSensor(c));
    for (auto& c : cameras) sensors.push_back(c.get());
    for (int b = 0; b < o.objects; ++b) {
      std::vector<boost::shared_ptr<core::cvdata::Image>> textures;
      for (const cv::Mat& t : seq.faceTextures(static_cast<size_t>(b)))
        textures.push_back(boost::make_shared<core::cvdata::Image>(t));
      // The name prefix differs per box (box0_, box1_), which keeps the boxes' names apart.
      auto shape = boost::make_shared<core::cvdata::ShapeAppearance>(
          core::cvdata::ShapeFactory::box(o.sizeX, o.sizeY, o.sizeZ, 0, textures, "box" + std::to_string(b) + "_"));
      ownedModels.emplace_back(new models::ObjModel(shape, dynamics(), core::cvdata::Pose3DRigid()));
      models.push_back(ownedModels.back().get());
    }
    // Built only after the loop, when the list of models is complete.
    scene.reset(new modelprojection::GLScene(models));
    scene->setParameter<bool>(modelprojection::GLScene::construct_ContextFlag, false);
    scene->init();
    warp.reset(new modelprojection::WarpBack(sensors, *scene));
  }

  // Returns a configured and initialised cue that the caller must take ownership of. Parameters
  // are set before init() in every case. cam is the position of the camera in sensors.
  modalities::Modality* makeCue(Cue cue, int cam) {
    switch (cue) {
      case Cue::Edges: {
        using modalities::ContourPointsGPU;
        auto* m = new ContourPointsGPU(models, warp.get(), scene.get(), cam, nullptr);
        // The default request asks for Jacobians, which the visibility check computes only on
        // request; the search length (one entry per link) has no usable default.
        m->setParameter<bool>(ContourPointsGPU::computeJacobians, true);
        m->setParameter<std::vector<unsigned>>(ContourPointsGPU::searchLength,
                                               {static_cast<unsigned>(config.searchLength)});
        m->setParameter<bool>(ContourPointsGPU::construct_SilhouetteOnly, true);
        m->setParameter<int>(ContourPointsGPU::construct_SamplePointsPerTarget, kContourSamples);
        m->setParameter<double>(ContourPointsGPU::sobelThreshold, config.sobelThreshold);
        // The parameter is a variance, so the deviation is squared: 0.7 px gives 0.49.
        m->setParameter<double>(ContourPointsGPU::variance, kEdgeSigmaPx * kEdgeSigmaPx);
        m->init();
        return m;
      }
      case Cue::Ccd: {
        using modalities::ContourCCD;
        auto* m = new ContourCCD(models, warp.get(), scene.get(), cam, nullptr);
        m->setParameter<int>(ContourCCD::construct_SamplePointsPerTarget, kContourSamples);
        m->setParameter<int>(ContourCCD::construct_PoseDoF, 6);
        m->setParameter<int>(ContourCCD::construct_MinContourPoints, kCcdMinPoints);
        m->setParameter<int>(ContourCCD::construct_MaxContourPoints, kContourSamples);
        m->setParameter<int>(ContourCCD::construct_SamplesPerSide, kCcdSamplesPerSide);
        m->setParameter<std::vector<double>>(ContourCCD::searchHalfWidth, {kCcdHalfWidthPx});
        m->setParameter<std::vector<double>>(ContourCCD::searchShrink, {kCcdShrink});
        m->setParameter<double>(ContourCCD::blurDecay, kCcdBlurDecay);  // the model is in metres
        m->init();
        return m;
      }
      case Cue::Keypoints: {
        using modalities::HarrisKeypoints;
        auto* m = new HarrisKeypoints(warp.get(), cam, nullptr);
        m->setParameter<bool>(HarrisKeypoints::useJacobians, true);
        m->setParameter<int>(HarrisKeypoints::construct_MaxKeypoints, kMaxKeypoints);
        m->setParameter<int>(HarrisKeypoints::construct_PatchSize, kKeypointPatch);
        m->setParameter<double>(HarrisKeypoints::onlineMeasStdDev, kKeypointSigmaPx);
        m->init();
        return m;
      }
      case Cue::Template: {
        using modalities::TemplateMap;
        auto* m = new TemplateMap(warp.get(), cam);
        std::vector<std::string> files;
        for (size_t b = 0; b < models.size(); ++b) {
          // cues.size() still counts only the cues finished before this one, because the new cue
          // is appended after makeCue() returns. It therefore numbers the files uniquely: for the
          // second cue built, box 0 gets template_1_0.txt. Without it, template cues of two
          // cameras would share file names.
          files.push_back(templateDir.path() + "/template_" + std::to_string(cues.size()) + "_" + std::to_string(b) +
                          ".txt");
        }
        m->setParameter<bool>(TemplateMap::construct_BuildFromTexture, true);
        m->setParameter<bool>(TemplateMap::construct_ComputeJacobian, true);
        m->setParameter<int>(TemplateMap::construct_NumResolutions, 1);
        m->setParameter<int>(TemplateMap::construct_MaxTemplatePoints, kTemplatePoints);
        m->setParameter<std::vector<std::string>>(TemplateMap::construct_TemplateFiles, files);
        m->setParameter<std::vector<int>>(TemplateMap::smoothingKernelSizes, {1});
        m->setParameter<double>(TemplateMap::featMeasNoise, kTemplateVariance);
        m->init();
        return m;
      }
    }
    // Reached only by a value that has no case above.
    return nullptr;
  }

  // The fusion must exist before the loop, since the loop picks each cue's parent by it.
  void buildCues() {
    if (config.fusion) {
      fusion.reset(new modalities::DataFusion(warp.get(), 0));
      fusion->setParameter<modalities::DataFusion::T_FUSION_ALGO>(modalities::DataFusion::fusionAlgorithm,
                                                                  modalities::DataFusion::OBJECT_UPGRADE);
      fusion->setParameter<unsigned>(modalities::DataFusion::maxIterations, config.fusionIterations);
      // The default threshold (0.01 in pose units) suits models in millimetres; in metres a step
      // of a centimetre would count as converged.
      fusion->setParameter<double>(modalities::DataFusion::convergenceThreshold, kFusionConvergence);
      fusion->init();
    }
    for (size_t c = 0; c < config.cameras.size(); ++c)
      for (Cue cue : config.cues) {
        // Cues are grouped by camera: two cameras with Edges and Ccd give Edges 0, Ccd 0, Edges 1,
        // Ccd 1. The stored index tells feed() which camera's image the cue gets.
        cues.emplace_back(std::unique_ptr<modalities::Modality>(makeCue(cue, static_cast<int>(c))), c);
        modalities::Modality* m = cues.back().first.get();
        if (fusion)
          fusion->addChild(m, core::cvdata::FEATURE_LEVEL);
        else
          likelihood.addChild(m, core::cvdata::FEATURE_LEVEL, 1.0);
      }
    // With fusion on, this is the likelihood's only child, and it delivers object-level poses
    // instead of features.
    if (fusion) likelihood.addChild(fusion.get(), core::cvdata::OBJECT_LEVEL, 1.0);
    likelihood.init();
  }

  // Adds one target per model in box order; run() relies on that order when it compares target b
  // with the truth of box b.
  void startFilter() {
    filter.reset(new tracker::Kalman(&likelihood, warp.get()));
    std::vector<boost::shared_ptr<core::State>> states;
    std::vector<boost::shared_ptr<math::SquareMatrix>> covs;
    for (size_t b = 0; b < models.size(); ++b) {
      models[b]->addNewTargets(1, targets);
      states.emplace_back(models[b]->prototypeState().clone());
      states.back()->setPoseData(frames.sequence().truth(0, b));
      covs.push_back(boost::make_shared<math::SquareMatrix>(12));
      // The state has 12 components, six of pose followed by six of velocity, each with
      // translation first. For j = 7, 7 % 6 = 1 is a translation and j >= 6 a velocity, so sigma
      // is 0.002 and the variance 4e-6.
      for (unsigned j = 0; j < 12; ++j) {
        const bool t = j % 6 < 3;
        const double sigma =
            j < 6 ? (t ? kInitialSigmaT : kInitialSigmaR) : (t ? kInitialVelocitySigmaT : kInitialVelocitySigmaR);
        (*covs.back())(j, j) = sigma * sigma;
      }
    }
    filter->init(targets, &states, &covs, nullptr);
  }

  void feed(int k) {
    for (auto& cue : cues) {
      // Cues on the same camera reuse one cached rendering. The stored position is mapped back to
      // the sequence's camera number here.
      const core::cvdata::Image image(frames.frame(k, config.cameras[cue.second]));
      cue.first->preProcess(image);
    }
  }
};

TrackingRig::TrackingRig(FrameCache& frames, const TrackingConfig& config) : mImpl(new Impl(frames, config)) {
  mImpl->buildModels();
  mImpl->buildCues();
  mImpl->startFilter();
}

TrackingRig::~TrackingRig() = default;

// Tracks frames 0 to n - 1 and returns one entry per box, each with n errors. The filter is
// started only in the constructor, so a second call would begin again at frame 0 with the state
// the first one left.
std::vector<BoxErrors> TrackingRig::run(int n) {
  Impl& r = *mImpl;
  std::vector<BoxErrors> errors(r.targets.size());
  for (int k = 0; k < n; ++k) {
    r.feed(k);
    r.filter->sampleModelFeatures(r.targets);
    // The filter starts at the truth of frame 0, so that frame has no motion to predict and
    // nothing to correct; it still passes through the model feature update and is recorded in the
    // errors.
    if (k > 0) {
      r.filter->predict(r.targets);
      r.filter->correct(r.targets);
    }
    r.filter->updateModelFeatures(r.targets);
    for (size_t b = 0; b < r.targets.size(); ++b) {
      math::Vector estimate;
      r.targets[b]->outputState()->getPoseData(estimate);
      double t, rot;
      BoxSequence::poseError(estimate, r.frames.sequence().truth(k, b), t, rot);
      errors[b].translation.push_back(t);
      errors[b].rotation.push_back(rot);
      const math::Vector truth = r.frames.sequence().truth(k, b);
      // Signed, estimate minus truth per axis, so that a constant bias can be told from scatter,
      // which the distance t cannot show.
      errors[b].translationError.emplace_back(estimate[0] - truth[0], estimate[1] - truth[1], estimate[2] - truth[2]);
    }
  }
  return errors;
}

}  // namespace test
}  // namespace zorvek
