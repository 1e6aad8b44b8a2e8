/*
 * Runs ParticleDetector through construction checks, initialize, annealing, resampling and
 * clustering on a synthetic problem with a known answer. A small modality scores each pose by its
 * distance to two fixed peaks and never reads the image, so detect should end with one target per
 * peak. The fixture wires camera, warp, model and likelihood together, and a subclass exposes the
 * detector's weights and its likelihood instance. The usual order is initialize, then detect;
 * detect leaves targets with one hypothesis each, so initialize has to run again before the next
 * detect. The fixture fixes the random seed and resets the modality's static record, because both
 * outlive a single test.
 */
#include "zorvek/detector/ParticleDetector.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/pose/Pose2DTranslation.h"
#include "zorvek/core/util/Random.h"
#include "zorvek/detector/DetectorException.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/Transform.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modalities/Likelihood.h"
#include "zorvek/modalities/Modality.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/RandomWalkModel.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zorvek {
namespace detector {
namespace {

using StatePtrVector = std::vector<boost::shared_ptr<core::State>>;

// Pixel-level modality scoring a 2-D translation pose by its distance d to the nearest peak:
// residual d / sigma, R 1, p0 0, so the implicit factor is exp(-d^2 / (2 sigma^2 vs)) up to a
// constant. Every call records the variance scale the watched likelihood holds at that moment.
class PeakModality : public modalities::Modality {
public:
  PeakModality(modelprojection::Warp* warp, std::vector<std::array<double, 2>> peaks, double sigma)
      : modalities::Modality(warp, 0), peaks(std::move(peaks)), sigma(sigma) {}
  // The copy runs init() itself, so whoever receives a clone can use it at once. The fixture has
  // to call init() on the object it builds directly.
  PeakModality(const PeakModality& other) : modalities::Modality(other), peaks(other.peaks), sigma(other.sigma) {
    init();
  }
  // Returns a new object through a raw pointer; the caller takes ownership.
  Modality* clone() const override { return new PeakModality(*this); }

  int matchPixLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_PIXPtrVector& meas,
                    size_t part) override {
    // Recorded once per call, not once per target, so the length of scales counts evaluations.
    if (watched != nullptr) scales.push_back(watched->getParameter<double>(modalities::Likelihood::varianceScale));
    for (size_t t = 0; t < targets.size(); ++t) {
      math::Vector data(2);
      targets[t]->activeState(part)->getPoseData(data);
      double best = INFINITY;
      for (const auto& p : peaks) best = std::min(best, std::hypot(data[0] - p[0], data[1] - p[1]));
      // With sigma 25, a pose at (-80, -15) lies 25 from the peak at (-80, -40) and gets residual
      // 1. With no peaks at all, best stays infinite and so does the residual.
      meas[t]->residual = best / sigma;
      meas[t]->R = 1.0;
      meas[t]->p0 = 0.0;
    }
    return 0;
  }

  std::vector<std::array<double, 2>> peaks;
  double sigma;
  // Static, so that clones report to the same place as the original and a test needs no pointer to
  // the clone. Null switches recording off. The pointer does not own the likelihood, which must
  // outlive every match made while it is set.
  static const modalities::Likelihood* watched;
  static std::vector<double> scales;
};
const modalities::Likelihood* PeakModality::watched = nullptr;
std::vector<double> PeakModality::scales;

// Opens the detector's protected state to the tests.
class Probe : public ParticleDetector {
public:
  using ParticleDetector::ParticleDetector;
  // A modifiable reference: the tests also write weights here to set up cases that initialize
  // would not produce.
  std::vector<double>& weights() { return mWeights; }
  // The likelihood the detector evaluates with, as opposed to the one passed to its constructor.
  // Its variance scale is the one that annealing changes.
  modalities::Likelihood* instance() { return mLikelihoods[0]; }
};

math::Vector poseData(const core::State& s) {
  math::Vector d(s.pose()->dimension());
  s.getPoseData(d);
  return d;
}

// One 320 x 240 camera (principal point at the centre), 20 x 20 image-plane squares with a
// random-walk model, and a likelihood over two peaks.
class ParticleDetectorTest : public ::testing::Test {
protected:
  // Members are initialised in the order of their declaration, and later ones take the addresses
  // or contents of earlier ones: sensors needs sensor, warp needs sensors, model needs dynamics,
  // objModels needs model, peaks needs warp. Reordering the declarations would hand out objects
  // that are not yet constructed.
  ParticleDetectorTest()
      : sensor(320, 240, 300.0, 300.0, 160.0, 120.0),
        sensors{&sensor},
        warp(sensors),
        dynamics(new models::RandomWalkModel(2)),
        model(boost::shared_ptr<core::cvdata::ShapeAppearance>(
                  new core::cvdata::ShapeAppearance(core::cvdata::ShapeFactory::rectangle(20.0, 20.0))),
              dynamics, core::cvdata::Pose2DTranslation()),
        objModels{&model},
        peaks(&warp, {{{-80.0, -40.0}}, {{70.0, 50.0}}}, 25.0),
        image(320, 240, 2, 8) {
    // A fixed seed makes the particle draws repeatable, so the statistical bounds in the tests do
    // not pass or fail by luck.
    core::util::Random::seed(7);
    peaks.init();
    likelihood.addChild(&peaks, core::cvdata::PIXEL_LEVEL, 1.0);
    param.nParticles = 300;
    // The range holds both peaks: 80 and 70 are below 150, 40 and 50 below 110.
    param.uniformInitRange = {150.0, 110.0};
    param.initCovDiagonal = 9.0;
    // The peaks are about 175 apart (150 in x, 90 in y), far more than this bandwidth, so their
    // clusters stay separate.
    param.msBandwidth = 15.0;
    // The statics survive from test to test. A pointer left by an earlier test would refer to a
    // likelihood destroyed with its detector.
    PeakModality::watched = nullptr;
    PeakModality::scales.clear();
  }

  models::TargetPtrVector newTargets(size_t n) {
    models::TargetPtrVector list;
    model.addNewTargets(n, list);
    return list;
  }

  input::ImageSensor sensor;
  std::vector<input::ImageSensor*> sensors;
  modelprojection::Warp warp;
  // Shared with the model, so the tests can see here what the detector sets on the model's
  // dynamics.
  boost::shared_ptr<models::DynamicModel> dynamics;
  models::ObjModel model;
  std::vector<models::ObjModel*> objModels;
  PeakModality peaks;
  modalities::Likelihood likelihood;
  ParticleDetector::Param param;
  core::cvdata::Image image;
};

TEST_F(ParticleDetectorTest, ConstructorRefusesBadArguments) {
  try {
    ParticleDetector d(nullptr, &warp, 0, objModels, &param);
    FAIL() << "no exception";
  } catch (const DetectorException& e) {
    EXPECT_STREQ("ERROR: No likelihood has been provided to this detector!", e.what());
  }
  param.nParticles = -1;
  EXPECT_THROW(ParticleDetector(&likelihood, &warp, 0, objModels, &param), DetectorException);

  // Settings that would make the particle set meaningless are named.
  const double nan = std::nan("");
  const struct {
    std::function<void(ParticleDetector::Param&)> set;
    const char* message;
  } cases[] = {
      {[](ParticleDetector::Param& p) { p.nLayers = -3; },
       "ParticleDetector::ParticleDetector(): number of annealing layers -3 is negative"},
      {[nan](ParticleDetector::Param& p) { p.uniformInitRange[1] = nan; },
       "ParticleDetector::ParticleDetector(): uniform initial range 1 = nan is negative or not finite"},
      {[](ParticleDetector::Param& p) { p.uniformInitRange[0] = -1.0; },
       "ParticleDetector::ParticleDetector(): uniform initial range 0 = -1.000000 is negative or not finite"},
      {[nan](ParticleDetector::Param& p) { p.initCovDiagonal = nan; },
       "ParticleDetector::ParticleDetector(): initial covariance diagonal nan is negative or not finite"},
      {[](ParticleDetector::Param& p) { p.msBandwidth = 0.0; },
       "ParticleDetector::ParticleDetector(): mean-shift bandwidth 0.000000 is not positive or not finite"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy with valid values and spoils one setting, so the message
    // can only come from that setting. The particle count needs replacing because param still
    // holds -1 from the check above.
    ParticleDetector::Param bad = param;
    bad.nParticles = 10;
    // Two entries, so that the setters can write to index 0 and index 1.
    bad.uniformInitRange.assign(2, 1.0);
    c.set(bad);
    try {
      ParticleDetector d(&likelihood, &warp, 0, objModels, &bad);
      // Records the failure without leaving the test, so the remaining cases still run; FAIL()
      // would return here.
      ADD_FAILURE() << "accepted; expected " << c.message;
    } catch (const DetectorException& e) {
      EXPECT_STREQ(c.message, e.what());
    }
  }
}

TEST_F(ParticleDetectorTest, DefaultsWithoutParam) {
  const ParticleDetector::Param defaults;
  EXPECT_EQ(300, defaults.nParticles);
  EXPECT_EQ(10, defaults.nLayers);
  EXPECT_DOUBLE_EQ(30.0, defaults.msBandwidth);
  EXPECT_EQ(2, static_cast<int>(defaults.msKernel));
  EXPECT_TRUE(defaults.uniformInitRange.empty());
  EXPECT_DOUBLE_EQ(0.0, defaults.initCovDiagonal);

  // Defaults need a uniform range of the pose size, so a 2-D pose refuses them.
  ParticleDetector d(&likelihood, &warp, 0, objModels, nullptr);
  models::TargetPtrVector targets = newTargets(1);
  // The constructor accepted the defaults; the length check, 0 values against a pose size of 2,
  // comes only with initialize.
  EXPECT_THROW(d.initialize(targets), DetectorException);
}

TEST_F(ParticleDetectorTest, InitializeWithWrongRangeLengthChangesNothing) {
  // Values that differ from what a successful initialize writes, so even a partial change before
  // the exception would show.
  dynamics->setFactor(0.5);
  math::Vector range(2, 3.0);
  dynamics->setUniformRange(range);
  models::TargetPtrVector targets = newTargets(2);

  for (const std::vector<double>& bad : {std::vector<double>{}, {1.0}, {1.0, 2.0, 3.0}}) {
    param.uniformInitRange = bad;
    Probe d(&likelihood, &warp, 0, objModels, &param);
    try {
      d.initialize(targets);
      FAIL() << "no exception for " << bad.size() << " values";
    } catch (const DetectorException& e) {
      EXPECT_STREQ("ERROR: size of uniform initial range values is different from the pose size!", e.what());
    }
    EXPECT_DOUBLE_EQ(0.5, dynamics->factor());
    EXPECT_DOUBLE_EQ(3.0, dynamics->uniformRange()[1]);
    // The fixture asks for a diagonal of 9, so a zero here shows that the covariance was not
    // touched either.
    EXPECT_DOUBLE_EQ(0.0, dynamics->covariance()(0, 0));
    EXPECT_TRUE(d.weights().empty());
    for (const auto& t : targets) EXPECT_EQ(1u, t->nofStates());
  }
}

TEST_F(ParticleDetectorTest, InitializeSpreadsParticlesOverTheRange) {
  dynamics->setFactor(0.5);
  // No Gaussian noise on top of the uniform draw; with it, particles could land outside the range
  // and break the strict bounds below.
  param.initCovDiagonal = 0.0;
  Probe d(&likelihood, &warp, 0, objModels, &param);
  models::TargetPtrVector targets = newTargets(2);
  EXPECT_EQ(0, d.initialize(targets));

  EXPECT_DOUBLE_EQ(1.0, dynamics->factor());
  EXPECT_DOUBLE_EQ(150.0, dynamics->uniformRange()[0]);
  EXPECT_DOUBLE_EQ(110.0, dynamics->uniformRange()[1]);
  ASSERT_EQ(300u, d.weights().size());
  EXPECT_DOUBLE_EQ(1.0 / 300, d.weights()[199]);
  for (const auto& t : targets) {
    ASSERT_EQ(300u, t->nofStates());
    double minX = INFINITY, maxX = -INFINITY;
    for (size_t l = 0; l < t->nofStates(); ++l) {
      const math::Vector p = poseData(*t->state(l));
      EXPECT_LE(std::fabs(p[0]), 150.0);
      EXPECT_LE(std::fabs(p[1]), 110.0);
      minX = std::min(minX, p[0]);
      maxX = std::max(maxX, p[0]);
      EXPECT_DOUBLE_EQ(1.0 / 300, (*t->weightVec())[l]);
    }
    // 200 uniform draws over [-150, 150] reach well beyond +-100.
    EXPECT_LT(minX, -100.0);
    EXPECT_GT(maxX, 100.0);
    // Projected: camT holds the translation plus nothing else for a camera at the origin.
    math::Transform camT;
    warp.getPoseCameraT(*t->state(0)->pose(), camT, 0, 0);
    EXPECT_DOUBLE_EQ(poseData(*t->state(0))[0], camT(0, 3));
  }

  // nParticles 0 keeps every target's count and the detector's weights.
  param.nParticles = 0;
  Probe keep(&likelihood, &warp, 0, objModels, &param);
  // Different counts, 300 and 7, show that each target is weighted by its own count: 1/7 here, not
  // 1/300.
  targets[1]->resizeStateVec(7);
  keep.initialize(targets);
  EXPECT_EQ(300u, targets[0]->nofStates());
  EXPECT_EQ(7u, targets[1]->nofStates());
  EXPECT_DOUBLE_EQ(1.0 / 7, (*targets[1]->weightVec())[6]);
  EXPECT_TRUE(keep.weights().empty());
}

// Particle l of a target placed at x = l, so a resampled set shows which particles it kept.
TEST_F(ParticleDetectorTest, ResamplingKeepsEvenlySpacedDraws) {
  struct Case {
    std::vector<double> weights;
    std::vector<double> kept;
  };
  // The expected sets fit draws at 0.2, 0.4, 0.6 and 0.8 of the running weight sum, each taking
  // the first particle whose sum reaches it. Weights 0.1, 0.2, 0.3, 0.4 give sums 0.1, 0.3, 0.6,
  // 1.0 and so particles 1, 2, 2, 3. A draw that equals a sum takes that particle: with four
  // weights of 0.1, the draw 0.2 takes particle 1.
  const Case cases[] = {
      {{0.1, 0.2, 0.3, 0.4}, {1, 2, 2, 3}},
      {{0.25, 0.25, 0.25, 0.25}, {0, 1, 2, 3}},
      // Sums below n / (n + 1): the last draws stop at the last particle.
      {{0.1, 0.1, 0.1, 0.1}, {1, 3, 3, 3}},
      {{0.0, 0.0, 0.0, 0.0}, {3, 3, 3, 3}},
      {{1.0, 0.0, 0.0, 0.0}, {0, 0, 0, 0}},
  };
  // Set up for 300 particles while the targets below hold 4: resample goes by the target's own
  // count.
  ParticleDetector d(&likelihood, &warp, 0, objModels, &param);
  for (const Case& c : cases) {
    models::TargetPtrVector targets = newTargets(1);
    targets[0]->resizeStateVec(4);
    for (size_t l = 0; l < 4; ++l) {
      math::Vector x(2, 0.0);
      x[0] = static_cast<double>(l);
      targets[0]->state(l)->setPoseData(x);
      targets[0]->setWeight(l, c.weights[l]);
    }
    d.resample(targets);
    ASSERT_EQ(4u, targets[0]->nofStates());
    for (size_t l = 0; l < 4; ++l) {
      EXPECT_DOUBLE_EQ(c.kept[l], poseData(*targets[0]->state(l))[0]) << "draw " << l << " of weights " << c.weights[0];
      EXPECT_DOUBLE_EQ(0.25, (*targets[0]->weightVec())[l]);
    }
    // Copies, not shared states: moving one leaves its duplicate in place.
    math::Vector moved(2, 50.0);
    // In the first case states 1 and 2 both hold x = 2; after state 1 moves to 50, state 2 must
    // still read 2.
    targets[0]->state(1)->setPoseData(moved);
    EXPECT_DOUBLE_EQ(c.kept[2], poseData(*targets[0]->state(2))[0]);
  }
}

TEST_F(ParticleDetectorTest, VarianceScaleFollowsTheAnnealingScheduleEveryCall) {
  // Set before the detector is built, since the detector's instance takes its starting scale from
  // this likelihood at construction.
  likelihood.setParameter<double>(modalities::Likelihood::varianceScale, 2.0);
  param.nParticles = 5;
  Probe d(&likelihood, &warp, 0, objModels, &param);
  PeakModality::watched = d.instance();
  models::TargetPtrVector targets = newTargets(1);

  // The first call leaves the scale at 0.7^10, about 0.028. The second call must still begin at
  // 2.0, so the starting scale has to be restored each time.
  for (int call = 0; call < 2; ++call) {
    d.initialize(targets);
    PeakModality::scales.clear();
    d.annealedParticleFilter(image, targets);
    // One evaluation per particle and layer: 5 particles times 10 layers.
    ASSERT_EQ(50u, PeakModality::scales.size());
    // Layer 0 with the instance's starting scale (the template's), layer l >= 1 with 0.7^l.
    for (int layer = 0; layer < 10; ++layer) {
      // The schedule replaces the starting scale instead of multiplying it: layer 1 uses 0.7, not
      // 1.4, and layer 2 uses 0.49.
      const double expected = layer == 0 ? 2.0 : std::pow(0.7, layer);
      for (int p = 0; p < 5; ++p)
        EXPECT_NEAR(expected, PeakModality::scales[static_cast<size_t>(layer * 5 + p)], 1e-12)
            << "call " << call << " layer " << layer;
    }
    // The scale is stepped once more after the last layer, which itself ran with 0.7^9.
    EXPECT_NEAR(std::pow(0.7, 10), d.instance()->getParameter<double>(modalities::Likelihood::varianceScale), 1e-12);
  }
}

TEST_F(ParticleDetectorTest, DetectReplacesTheListByOneTargetPerPeak) {
  Probe d(&likelihood, &warp, 0, objModels, &param);
  models::TargetPtrVector targets = newTargets(1);
  d.initialize(targets);
  // Holds the particle target alive after detect replaces the list, so that its weights can be
  // compared at the end.
  const boost::shared_ptr<models::Target> particles = targets[0];

  // Input and output are the same list here, so the particles must remain usable until clustering
  // has finished with them.
  d.detect(image, targets, targets);

  ASSERT_EQ(2u, targets.size());
  std::vector<bool> found(2, false);
  for (const auto& t : targets) {
    EXPECT_NE(particles, t);
    const math::Vector c = poseData(*t->outputState());
    for (size_t p = 0; p < 2; ++p) {
      // The last layer weighs with a peak of sigma 25 * sqrt(0.7^9), about 5 pixels, over 300
      // particles: their weighted mean lies within a pixel or two of the peak.
      if (std::hypot(c[0] - peaks.peaks[p][0], c[1] - peaks.peaks[p][1]) < 2.0) found[p] = true;
    }
    math::Transform camT;
    warp.getPoseCameraT(*t->outputState()->pose(), camT, 0, 0);
    EXPECT_DOUBLE_EQ(c[0], camT(0, 3));
    EXPECT_DOUBLE_EQ(c[1], camT(1, 3));
  }
  // One target cannot be within 2 pixels of both peaks, so with two targets both flags mean
  // exactly one target per peak.
  EXPECT_TRUE(found[0] && found[1]);

  // The clustering weighed the particles by their normalised likelihood weights.
  const std::vector<double>& w = *particles->weightVec();
  ASSERT_EQ(300u, d.weights().size());
  double sum = 0.0, maxW = 0.0;
  for (size_t k = 0; k < 300; ++k) {
    EXPECT_NEAR(w[k], d.weights()[k], 1e-12);
    sum += d.weights()[k];
    maxW = std::max(maxW, d.weights()[k]);
  }
  EXPECT_NEAR(1.0, sum, 1e-12);
  // The bound is 0.004 against a uniform weight of about 0.0033.
  EXPECT_GT(maxW, 1.2 / 300);  // not the uniform weights of initialize
  EXPECT_DOUBLE_EQ(maxW, d.getMaxWeight());
}

TEST_F(ParticleDetectorTest, DetectFromAnotherListAnnealsAndClustersThatList) {
  Probe d(&likelihood, &warp, 0, objModels, &param);
  models::TargetPtrVector in = newTargets(1);
  d.initialize(in);
  // Three old entries, so any target left over from before would show in the count of 2 below.
  models::TargetPtrVector out = newTargets(3);

  d.detect(image, in, out);

  ASSERT_EQ(1u, in.size());
  ASSERT_EQ(300u, in[0]->nofStates());
  // in's particles were annealed: every one lies near a peak.
  for (size_t l = 0; l < 300; ++l) {
    const math::Vector p = poseData(*in[0]->state(l));
    double best = INFINITY;
    for (const auto& pk : peaks.peaks) best = std::min(best, std::hypot(p[0] - pk[0], p[1] - pk[1]));
    EXPECT_LT(best, 25.0);
  }
  ASSERT_EQ(2u, out.size());
  for (const auto& t : out) EXPECT_EQ(1u, t->nofStates());
}

TEST_F(ParticleDetectorTest, DetectWithoutInitializedParticlesThrows) {
  Probe d(&likelihood, &warp, 0, objModels, &param);
  models::TargetPtrVector targets = newTargets(1);
  d.initialize(targets);
  d.detect(image, targets, targets);
  // The new targets hold one hypothesis each: they need initialize before another detect.
  try {
    d.detect(image, targets, targets);
    FAIL() << "no exception";
  } catch (const DetectorException& e) {
    EXPECT_STREQ(
        "ParticleDetector::annealedParticleFilter(): the first target holds 1 particles and the detector "
        "300 weights, 300 needed; call initialize first",
        e.what());
  }
  // Calling the clustering directly on the same single-hypothesis list is refused too.
  EXPECT_THROW(d.clusterParticles(targets, nullptr), DetectorException);
}

TEST_F(ParticleDetectorTest, MaxWeightIsNeverNegative) {
  Probe d(&likelihood, &warp, 0, objModels, &param);
  EXPECT_DOUBLE_EQ(0.0, d.getMaxWeight());  // before initialize
  // With every weight below zero the result is 0, not -1: the search for the maximum starts from
  // zero.
  d.weights().assign(300, -1.0);
  EXPECT_DOUBLE_EQ(0.0, d.getMaxWeight());
  d.weights().assign(300, 0.0);
  EXPECT_DOUBLE_EQ(0.0, d.getMaxWeight());
  // Only the first nParticles entries count.
  d.weights().assign(301, 0.0);
  d.weights()[300] = 5.0;
  d.weights()[3] = 0.25;
  EXPECT_DOUBLE_EQ(0.25, d.getMaxWeight());
}

TEST_F(ParticleDetectorTest, NoParticlesGiveNoTargets) {
  param.nParticles = 0;
  Probe d(&likelihood, &warp, 0, objModels, &param);
  models::TargetPtrVector targets = newTargets(1);
  // Ten states are present, so the empty result comes from the setting nParticles = 0 and not from
  // a lack of hypotheses.
  targets[0]->resizeStateVec(10);
  d.initialize(targets);
  d.detect(image, targets, targets);
  EXPECT_TRUE(targets.empty());
}

using ParticleDetectorDeathTest = ParticleDetectorTest;

// EXPECT_DEATH runs each statement in a child process and matches its error output against a
// regular expression, hence the escaped brackets. The test depends on assertions being compiled
// in.
TEST_F(ParticleDetectorDeathTest, CallerErrorsStopAtAssertions) {
  Probe d(&likelihood, &warp, 0, objModels, &param);
  models::TargetPtrVector none;
  EXPECT_DEATH(d.annealedParticleFilter(image, none), "targets.size\\(\\) > 0");
  EXPECT_DEATH(d.initialize(none), "targets.size\\(\\) > 0");
  EXPECT_DEATH(d.detect(image, none, none), "targets.size\\(\\) > 0");

  models::TargetPtrVector targets = newTargets(2);
  d.initialize(targets);
  // The first target keeps its 300 states, so the check against nParticles passes and the
  // comparison between targets is what stops the call.
  targets[1]->resizeStateVec(3);
  EXPECT_DEATH(d.annealedParticleFilter(image, targets), "targets\\[t\\]->nofStates\\(\\) == targets\\[0\\]->nofStates\\(\\)");
}

}  // namespace
}  // namespace detector
}  // namespace zorvek
