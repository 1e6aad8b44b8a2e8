#include "zorvek/detector/ParticleDetector.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/pose/Pose2DTranslation.h"
#include "zorvek/core/util/Random.h"
#include "zorvek/cvprocess/MotionSegment.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modalities/Likelihood.h"
#include "zorvek/modalities/Motion.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/RandomWalkModel.h"
#include "zorvek/tracker/SIRParticle.h"
#include "support/SyntheticScene.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <array>
#include <cmath>
#include <vector>

namespace zorvek {
namespace detector {
namespace {

constexpr int kWidth = 320, kHeight = 240;
constexpr double kCx = 160.0, kCy = 120.0;  // principal point
constexpr double kSide = 20.0;              // squares and model rectangles, pixels

// Two textured squares moving in opposite directions over a textured background, seen by one
// camera; the detector and the tracker score 20 x 20 image-plane rectangles by the Motion
// modality.
class DetectAndTrackTest : public ::testing::Test {
protected:
  DetectAndTrackTest()
      : sensor(kWidth, kHeight, 300.0, 300.0, kCx, kCy),
        sensors{&sensor},
        warp(sensors),
        dynamics(new models::RandomWalkModel(2)),
        model(boost::shared_ptr<core::cvdata::ShapeAppearance>(
                  new core::cvdata::ShapeAppearance(core::cvdata::ShapeFactory::rectangle(kSide, kSide))),
              dynamics, core::cvdata::Pose2DTranslation()),
        objModels{&model},
        motion(&warp, 0),
        scene(kWidth, kHeight, 3) {
    core::util::Random::seed(11);
    motion.init();
    likelihood.addChild(&motion, core::cvdata::PIXEL_LEVEL, 1.0);
    scene.addSquare(kSide, start[0][0], start[0][1]);
    scene.addSquare(kSide, start[1][0], start[1][1]);
  }

  // Renders frame k (squares at start + k * velocity) and hands it to the modality.
  void showFrame(int k) {
    for (size_t i = 0; i < 2; ++i) scene.setPosition(i, start[i][0] + k * velocity[i][0], start[i][1] + k * velocity[i][1]);
    frame = core::cvdata::Image(scene.render(2.0));
    motion.preProcess(frame);
  }

  // Pose of the centre of square i at frame k (offset from the principal point).
  std::array<double, 2> truth(size_t i, double k) const {
    return {start[i][0] + k * velocity[i][0] + kSide / 2 - kCx, start[i][1] + k * velocity[i][1] + kSide / 2 - kCy};
  }

  static math::Vector poseData(const core::State& s) {
    math::Vector d(s.pose()->dimension());
    s.getPoseData(d);
    return d;
  }

  // Distance of the target's output pose to the centre of square i at frame k.
  double error(const models::Target& t, size_t i, double k) const {
    const math::Vector p = poseData(*t.outputState());
    const std::array<double, 2> c = truth(i, k);
    return std::hypot(p[0] - c[0], p[1] - c[1]);
  }

  const double start[2][2] = {{60.0, 50.0}, {230.0, 160.0}};
  const double velocity[2][2] = {{3.0, 2.0}, {-3.0, -2.0}};

  input::ImageSensor sensor;
  std::vector<input::ImageSensor*> sensors;
  modelprojection::Warp warp;
  boost::shared_ptr<models::DynamicModel> dynamics;
  models::ObjModel model;
  std::vector<models::ObjModel*> objModels;
  modalities::Motion motion;
  modalities::Likelihood likelihood;
  test::SyntheticScene scene;
  core::cvdata::Image frame;
};

// Motion sees what changed over the history of the motion segmenter (the last
// MotionSegment::kHistoryFrames frame differences): at frame k the squares' positions of frames
// k - 3 .. k. The centre of that trail, at frame k - 1.5, is the truth a motion cue can give.
double trailFrame(int k) { return k - 0.5 * cvprocess::MotionSegment::kHistoryFrames; }

TEST_F(DetectAndTrackTest, DetectorFindsBothSquaresAndTheTrackerFollowsThem) {
  const int detectFrame = 3;
  for (int k = 0; k <= detectFrame; ++k) showFrame(k);

  ParticleDetector::Param param;
  param.uniformInitRange = {kCx, kCy};  // the whole image
  param.initCovDiagonal = 16.0;         // 4 pixels of spread per layer
  ParticleDetector detector(&likelihood, &warp, 0, objModels, &param);
  models::TargetPtrVector targets;
  model.addNewTargets(1, targets);
  detector.initialize(targets);
  detector.detect(frame, targets, targets);

  // One new target per square. The squares move by 3.6 pixels a frame; 5 pixels is well inside
  // the trail (11 pixels long) and a square's half side.
  ASSERT_EQ(2u, targets.size());
  std::vector<size_t> square(2);
  for (size_t t = 0; t < 2; ++t) {
    square[t] = error(*targets[t], 0, trailFrame(detectFrame)) < error(*targets[t], 1, trailFrame(detectFrame)) ? 0 : 1;
    EXPECT_LT(error(*targets[t], square[t], trailFrame(detectFrame)), 5.0) << "target " << t;
  }
  EXPECT_NE(square[0], square[1]);

  // Tracking with the same object model: its dynamics still hold the detector's sampling range
  // and spread, so they are set to the tracking noise first. A sharper motion cue (variance
  // 0.02 instead of 1) lets 100 particles per square keep up.
  dynamics->setUniformRange(math::Vector(2, 0.0));
  math::SquareMatrix walk(2);
  walk(0, 0) = walk(1, 1) = 16.0;
  dynamics->setCovariance(walk);
  motion.setParameter<double>(modalities::Motion::motionVariance, 0.02);
  tracker::SIRParticle filter(&likelihood, &warp);
  std::vector<boost::shared_ptr<core::State>> states;
  for (const auto& t : targets) states.push_back(t->outputState());
  std::vector<int> counts(targets.size(), 100);
  filter.init(targets, &states, nullptr, &counts);

  // A tracker that stood still would be 40 pixels off by the end.
  for (int k = detectFrame + 1; k <= detectFrame + 12; ++k) {
    showFrame(k);
    filter.predict(targets);
    filter.correct(targets);
    for (size_t t = 0; t < 2; ++t)
      EXPECT_LT(error(*targets[t], square[t], trailFrame(k)), 6.0) << "target " << t << " frame " << k;
  }
}

}  // namespace
}  // namespace detector
}  // namespace zorvek
