// Particle filters on short synthetic sequences: textured squares moving over a textured
// background, drawn by OpenCV from known positions.

#include "support/SyntheticScene.h"
#include "tracker/TrackerFixtures.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/util/Random.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/modalities/Motion.h"
#include "zorvek/models/ConstantVelocityModel.h"
#include "zorvek/models/RandomWalkModel.h"
#include "zorvek/tracker/MCMCParticle.h"
#include "zorvek/tracker/SIRParticle.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <vector>

namespace zorvek {
namespace tracker {
namespace {

using test::poseData;

constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr double kSide = 20.0;  // square side, pixels
constexpr int kFrames = 40;

// Pixel-level cue without memory: the share of foreground pixels (grey difference to the empty
// background above 30) in the target's link-0 screen box, counted on an integral image like the
// motion modality's; residual = 1 - share, R = 1 / variance. The frame's mask is shared by all
// clones.
class ForegroundModality : public modalities::Modality {
public:
  struct Mask {
    cv::Mat background;  // CV_8U grey
    cv::Mat integral;    // CV_32S, (h + 1) x (w + 1)
    void update(const cv::Mat& frameGrey) {
      cv::Mat diff, fg;
      cv::absdiff(frameGrey, background, diff);
      cv::threshold(diff, fg, 30, 1, cv::THRESH_BINARY);
      cv::integral(fg, integral, CV_32S);
    }
  };

  ForegroundModality(modelprojection::Warp* warp, boost::shared_ptr<Mask> mask, double variance)
      : modalities::Modality(warp, 0), mMask(mask), mVariance(variance) {}
  ForegroundModality(const ForegroundModality& o) : modalities::Modality(o), mMask(o.mMask), mVariance(o.mVariance) {
    init();
  }
  Modality* clone() const override { return new ForegroundModality(*this); }

  int matchPixLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_PIXPtrVector& meas,
                    size_t part) override {
    const cv::Mat& I = mMask->integral;
    for (size_t i = 0; i < targets.size(); ++i) {
      double x, y, w, h;
      getWarp()->getScreenBoundingLimits(targets[i]->activeState(part), *targets[i]->objModel(), x, y, w, h, 0, 0);
      auto clampX = [&](double v) { return std::min(std::max(static_cast<int>(v), 0), I.cols - 1); };
      auto clampY = [&](double v) { return std::min(std::max(static_cast<int>(v), 0), I.rows - 1); };
      const int x1 = clampX(x), x2 = clampX(x + w), y1 = clampY(y), y2 = clampY(y + h);
      const int count = I.at<int>(y2, x2) - I.at<int>(y1, x2) - I.at<int>(y2, x1) + I.at<int>(y1, x1);
      meas[i]->residual = 1.0 - count / (w * h);
      meas[i]->R = 1.0 / mVariance;
      meas[i]->p0 = 0.0;
      meas[i]->pFA = 0.1;
    }
    return 0;
  }

private:
  boost::shared_ptr<Mask> mMask;
  double mVariance;
};

// One camera with principal point (80, 60); a 2-D translation pose (px, py) puts the model
// origin at pixel (px + 80, py + 60). Each target is a kSide square centred on its origin.
class MotionTracking : public ::testing::Test {
protected:
  MotionTracking()
      : camera(kWidth, kHeight, 100.0, 100.0, 80.0, 60.0),
        sensors{&camera},
        warp(sensors),
        motion(&warp, 0),
        mask(new ForegroundModality::Mask()),
        foreground(&warp, mask, 0.01) {
    motion.init();
    // A small variance makes the weights tell a box full of motion from a half-full one.
    motion.setParameter(modalities::Motion::motionVariance, 0.01);
    foreground.init();
  }

  // Top-left corner of the square in frame k, for every square of a track.
  typedef std::function<cv::Point2d(size_t square, int frame)> Track;

  // Tracks the squares through frames 1 .. kFrames from their true positions in frame 0;
  // returns the output centres (pixels) per tracked frame and target. sides[i], when given, is
  // the side square i is drawn with (its target's model stays a kSide square).
  std::vector<std::vector<cv::Point2d>> run(Tracker& tracker, size_t nSquares, const Track& track, bool sir,
                                            int particles, unsigned seed, const std::vector<double>& sides = {}) {
    models::ObjModel model(boost::shared_ptr<core::cvdata::ShapeAppearance>(new core::cvdata::ShapeAppearance(
                               core::cvdata::ShapeFactory::rectangle(kSide, kSide))),
                           dynamics, core::cvdata::Pose2DTranslation());
    test::SyntheticScene scene(kWidth, kHeight, 7);
    motion.init();  // a fresh motion history: the first frame shows no motion
    for (size_t i = 0; i < nSquares; ++i) scene.addSquare(i < sides.size() ? sides[i] : kSide, -100.0, -100.0);
    cv::cvtColor(scene.render(0.0, 3), mask->background, cv::COLOR_BGR2GRAY);
    models::TargetPtrVector targets;
    model.addNewTargets(nSquares, targets);
    std::vector<boost::shared_ptr<core::State>> states;
    for (size_t i = 0; i < nSquares; ++i) {
      const cv::Point2d p = track(i, 0);
      states.push_back(test::stateAt(model, p.x + kSide / 2 - 80.0, p.y + kSide / 2 - 60.0));
    }
    std::vector<int> counts(nSquares, particles);
    core::util::Random::seed(seed);
    MCMCParticle::seedGenerator(seed);
    tracker.init(targets, &states, nullptr, &counts);

    // Frame 0 has no predecessor and so no motion: it only starts the motion history.
    std::vector<std::vector<cv::Point2d>> centres;
    for (int k = 0; k <= kFrames; ++k) {
      for (size_t i = 0; i < nSquares; ++i) {
        const cv::Point2d p = track(i, k);
        scene.setPosition(i, p.x, p.y);
      }
      const cv::Mat image = scene.render(2.0, 3);
      const core::cvdata::Image frame(image);
      motion.preProcess(frame);
      cv::Mat grey;
      cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
      mask->update(grey);
      if (k == 0) continue;
      if (sir) tracker.predict(targets);
      tracker.correct(targets);
      centres.emplace_back();
      for (const boost::shared_ptr<models::Target>& t : targets) {
        const math::Vector d = poseData(*t->outputState());
        centres.back().emplace_back(d[0] + 80.0, d[1] + 60.0);
      }
    }
    return centres;
  }

  // Constant velocity with noise of 1.5 pixels in position and 0.5 pixels per frame in velocity.
  void useConstantVelocity() {
    models::ConstantVelocityModel* cv = new models::ConstantVelocityModel(2);
    dynamics.reset(cv);
    math::SquareMatrix cov(2);
    cov(0, 0) = cov(1, 1) = 1.5 * 1.5;
    cv->setCovariance(cov);
    cov(0, 0) = cov(1, 1) = 0.5 * 0.5;
    cv->setVelocityCovariance(cov);
  }

  input::ImageSensor camera;
  std::vector<input::ImageSensor*> sensors;
  modelprojection::Warp warp;
  boost::shared_ptr<models::DynamicModel> dynamics;
  modalities::Motion motion;
  boost::shared_ptr<ForegroundModality::Mask> mask;
  ForegroundModality foreground;
  modalities::Likelihood likelihood;
};

// A square drifting right and down at about 1.6 pixels per frame.
cv::Point2d diagonal(size_t, int k) { return cv::Point2d(30.0 + 1.5 * k, 40.0 + 0.5 * k); }

TEST_F(MotionTracking, SIRFollowsASquareAndRepeatsForTheSameSeed) {
  useConstantVelocity();
  likelihood.addChild(&motion, core::cvdata::PIXEL_LEVEL, 1.0);
  std::vector<std::vector<std::vector<cv::Point2d>>> runs;
  for (int r = 0; r < 2; ++r) {
    SIRParticle filter(&likelihood, &warp);
    runs.push_back(run(filter, 1, diagonal, true, 300, 11));
  }
  double worst = 0.0;
  for (int k = 1; k <= kFrames; ++k) {
    const cv::Point2d truth = diagonal(0, k) + cv::Point2d(kSide / 2, kSide / 2);
    worst = std::max(worst, cv::norm(runs[0][k - 1][0] - truth));
    EXPECT_EQ(runs[0][k - 1][0].x, runs[1][k - 1][0].x) << "frame " << k;
    EXPECT_EQ(runs[0][k - 1][0].y, runs[1][k - 1][0].y) << "frame " << k;
  }
  // The motion history keeps the last three frames of motion, so the moving region trails the
  // square by about 5 pixels and the estimate lags it by 2 to 3 pixels, a little more while the
  // velocity is being learnt in the first frames.
  EXPECT_LT(worst, 5.0);
  std::cout << "SIR worst centre error " << worst << " px\n";
}

// Two squares on crossing tracks: one from left to right, one from top to bottom, through the
// same point ten frames apart, so that their boxes overlap while they pass. Both look alike to
// the foreground cue; each target must stay with its own square.
cv::Point2d crossing(size_t i, int k) {
  const cv::Point2d centre = (i == 0) ? cv::Point2d(30.0 + 1.5 * k, 60.0) : cv::Point2d(75.0, 30.0 + 1.5 * k);
  return centre - cv::Point2d(kSide / 2, kSide / 2);
}

// Two squares meeting head-on on one line and parting again, a square side apart after frame 30.
cv::Point2d headOn(size_t i, int k) {
  const cv::Point2d centre = (i == 0) ? cv::Point2d(40.0 + 2.0 * k, 60.0) : cv::Point2d(120.0 - 2.0 * k, 60.0);
  return centre - cv::Point2d(kSide / 2, kSide / 2);
}

// Square 1 is drawn a pixel smaller than its target's box, so that a box on it holds at most
// 90 % foreground: the foreground cue rates a box on square 0 higher (1.0 against 0.62) for
// either target, as a likelihood that scores each target alone does. While the squares overlap
// some of target 1's particles move with square 0; afterwards they must not take target 1
// over. The more particles, the more of them: 20000 particles must track as well as 300.
TEST_F(MotionTracking, SIRKeepsSquaresThatMeetApartWithFewOrManyParticles) {
  useConstantVelocity();
  likelihood.addChild(&foreground, core::cvdata::PIXEL_LEVEL, 1.0);

  for (int particles : {300, 20000}) {
    SIRParticle filter(&likelihood, &warp);
    const std::vector<std::vector<cv::Point2d>> centres =
        run(filter, 2, headOn, true, particles, 1, {kSide, kSide - 1});
    double worst = 0.0;
    for (int k = 1; k <= kFrames; ++k) {
      for (size_t i = 0; i < 2; ++i) {
        const cv::Point2d own = headOn(i, k) + cv::Point2d(kSide / 2, kSide / 2);
        const cv::Point2d other = headOn(1 - i, k) + cv::Point2d(kSide / 2, kSide / 2);
        const double dOwn = cv::norm(centres[k - 1][i] - own);
        worst = std::max(worst, dOwn);
        // While the squares overlap, either is as near as the other.
        if (cv::norm(own - other) > kSide) {
          EXPECT_LT(dOwn, cv::norm(centres[k - 1][i] - other))
              << particles << " particles, frame " << k << " target " << i;
        }
      }
    }
    // The foreground box fits a square to a pixel or two; the estimate lags the squares, which
    // start at rest, while their velocities are learnt in the first frames.
    EXPECT_LT(worst, 5.0) << particles << " particles";
  }
}

// Proposals by a random walk of 2.5 pixels standard deviation. The cue of the motion modality
// trails a moving square by its three frames of history, too far for a random-walk chain to keep
// two passing squares apart, so this test uses the foreground cue above.
TEST_F(MotionTracking, MCMCKeepsTheIdentitiesOfCrossingSquares) {
  models::RandomWalkModel* walk = new models::RandomWalkModel(2);
  dynamics.reset(walk);
  math::SquareMatrix cov(2);
  cov(0, 0) = cov(1, 1) = 2.5 * 2.5;
  walk->setCovariance(cov);
  likelihood.addChild(&foreground, core::cvdata::PIXEL_LEVEL, 1.0);

  MCMCParticle filter(&likelihood, &warp, 0, nullptr);
  const std::vector<std::vector<cv::Point2d>> centres = run(filter, 2, crossing, false, 400, 3);
  double worst = 0.0;
  for (int k = 1; k <= kFrames; ++k) {
    for (size_t i = 0; i < 2; ++i) {
      const cv::Point2d own = crossing(i, k) + cv::Point2d(kSide / 2, kSide / 2);
      const cv::Point2d other = crossing(1 - i, k) + cv::Point2d(kSide / 2, kSide / 2);
      const double dOwn = cv::norm(centres[k - 1][i] - own);
      worst = std::max(worst, dOwn);
      EXPECT_LT(dOwn, cv::norm(centres[k - 1][i] - other)) << "frame " << k << " target " << i;
    }
  }
  // The foreground box fits the square to a pixel or two; the random-walk chain lags a
  // square moving 1.5 pixels per frame by about as much again.
  EXPECT_LT(worst, 5.0);
  std::cout << "MCMC worst centre error " << worst << " px\n";
}

}  // namespace
}  // namespace tracker
}  // namespace zorvek
