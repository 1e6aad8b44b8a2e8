#include "zorvek/tracker/MCMCParticle.h"

#include "tracker/TrackerFixtures.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/util/Random.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/tracker/TrackerException.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace zorvek {
namespace tracker {
namespace {

using test::DistanceModality;
using test::poseData;
using test::StepModel;
using StatePtrVector = std::vector<boost::shared_ptr<core::State>>;

// Exposes the generator so that tests can compare it with an independent replica.
class OpenMCMC : public MCMCParticle {
public:
  using MCMCParticle::MCMCParticle;
  using MCMCParticle::nextRandom;
};

// Independent replica of the multiply-with-carry generator.
struct Mwc {
  explicit Mwc(uint32_t seed) : x(seed) {}
  uint32_t next() {
    x = (x & 0xFFFFFFFFull) * 1554115554ull + (x >> 32);
    return static_cast<uint32_t>(x);
  }
  double uniform() { return next() / 4294967296.0; }
  uint64_t x;
};

// Implicit-model weight of the distance modality (residual d, R 1, p0 0, weight 1).
double distanceLikelihood(double d) { return std::sqrt(0.15915494309189535) * std::exp(-(d * d) / 2.0); }

// Targets are 10 x 10 image-plane squares with a 2-D translation pose, seen by one camera
// whose principal point is (100, 100); the dynamic model steps every proposal by a fixed offset.
class MCMCParticleTest : public ::testing::Test {
protected:
  MCMCParticleTest()
      : camera(200, 200, 100.0, 100.0, 100.0, 100.0),
        sensors{&camera},
        warp(sensors),
        step(new StepModel()),
        model(boost::shared_ptr<core::cvdata::ShapeAppearance>(
                  new core::cvdata::ShapeAppearance(core::cvdata::ShapeFactory::rectangle(10.0, 10.0))),
              boost::shared_ptr<models::DynamicModel>(step), core::cvdata::Pose2DTranslation()),
        distance(&warp, 0.0, 0.0, 1.0) {
    distance.init();
    likelihood.addChild(&distance, core::cvdata::PIXEL_LEVEL, 1.0);
  }

  models::TargetPtrVector targetsAt(const std::vector<double>& xs) {
    models::TargetPtrVector list;
    model.addNewTargets(xs.size(), list);
    for (size_t i = 0; i < xs.size(); ++i) states.push_back(test::stateAt(model, xs[i], 0.0));
    return list;
  }

  static std::vector<double> xs(const models::Target& t) {
    std::vector<double> out;
    for (size_t i = 0; i < t.nofStates(); ++i) out.push_back(poseData(*t.state(i))[0]);
    return out;
  }

  input::ImageSensor camera;
  std::vector<input::ImageSensor*> sensors;
  modelprojection::Warp warp;
  StepModel* step;
  models::ObjModel model;
  DistanceModality distance;
  modalities::Likelihood likelihood;
  StatePtrVector states;
};

TEST_F(MCMCParticleTest, PredictIsNotAvailable) {
  MCMCParticle filter(&likelihood, &warp, 0, nullptr);
  models::TargetPtrVector targets;
  try {
    filter.predict(targets);
    FAIL() << "no exception";
  } catch (const TrackerException& e) {
    EXPECT_STREQ("ERROR: MCMCParticle::predict() not implemented!", e.what());
  }
}

TEST_F(MCMCParticleTest, InitChecks) {
  MCMCParticle filter(&likelihood, &warp, 0, nullptr);
  models::TargetPtrVector targets = targetsAt({0.0, 1.0});
  std::vector<boost::shared_ptr<math::SquareMatrix>> covs;
  std::vector<int> one{30}, two{30, 30}, atBurnIn{30, 25};
  struct Case {
    StatePtrVector* states;
    std::vector<boost::shared_ptr<math::SquareMatrix>>* covs;
    std::vector<int>* counts;
    const char* message;
  };
  StatePtrVector oneState{states[0]};
  const Case cases[] = {
      {&oneState, nullptr, &two, "ERROR: state and target vectors have a different size!"},
      {&states, &covs, &two,
       "ERROR: the covariance of a particle filter can only be computed out of the sample states!"},
      {&states, nullptr, nullptr, "ERROR: A vector of particle set dimensions must be provided for initialization!"},
      {&states, nullptr, &one,
       "ERROR: the vector with number of particles must have the same size as the target vector!"},
      {&states, nullptr, &atBurnIn, "MCMCParticle::init(): particle count 25 of target 1 is not above the burn-in 25"},
  };
  for (const Case& c : cases) {
    try {
      filter.init(targets, c.states, c.covs, c.counts);
      FAIL() << "no exception for " << c.message;
    } catch (const TrackerException& e) {
      EXPECT_STREQ(c.message, e.what());
    }
    EXPECT_EQ(1u, targets[0]->nofStates());
  }

  MCMCParticle::Param negative;
  negative.burnIn = -1;
  EXPECT_THROW(MCMCParticle(&likelihood, &warp, 0, &negative), TrackerException);

  // Settings that only fail later, in the middle of a correction, are refused at construction.
  MCMCParticle::Param nanPenalty, negativePenalty;
  nanPenalty.penaltyWeight = std::nan("");
  negativePenalty.penaltyWeight = -1.0;
  const struct {
    int cam;
    MCMCParticle::Param* param;
    const char* message;
  } bad[] = {
      {0, &nanPenalty, "MCMCParticle::MCMCParticle(): penalty weight nan is negative or not finite"},
      {0, &negativePenalty, "MCMCParticle::MCMCParticle(): penalty weight -1.000000 is negative or not finite"},
      {9, nullptr, "MCMCParticle::MCMCParticle(): camera index 9 outside the warp's 1 sensors"},
      {-1, nullptr, "MCMCParticle::MCMCParticle(): camera index -1 outside the warp's 1 sensors"},
  };
  for (const auto& c : bad) {
    try {
      MCMCParticle filter(&likelihood, &warp, c.cam, c.param);
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const TrackerException& e) {
      EXPECT_STREQ(c.message, e.what());
    }
  }
}

// 100 hypotheses at x = 0 .. 99 with the default burn-in of 25: the output is the mean of
// 25 .. 99 (62) and the state covariance their unbiased variance, 75 * 76 / 12 = 475.
TEST_F(MCMCParticleTest, OutputAveragesAfterTheBurnIn) {
  MCMCParticle filter(&likelihood, &warp, 0, nullptr);
  models::TargetPtrVector targets = targetsAt({0.0});
  std::vector<int> counts{100};
  filter.init(targets, &states, nullptr, &counts);
  models::Target& target = *targets[0];
  for (double w : *target.weightVec()) EXPECT_EQ(1.0 / 75.0, w);
  for (size_t i = 0; i < 100; ++i) target.state(i)->setPoseData(poseData(*test::stateAt(model, i, 1.0)));
  filter.output(targets);
  const math::Vector out = poseData(*target.outputState());
  EXPECT_NEAR(62.0, out[0], 1e-12);
  EXPECT_NEAR(1.0, out[1], 1e-12);
  EXPECT_NEAR(475.0, (*target.stateCov())(0, 0), 1e-9);
  EXPECT_NEAR(0.0, (*target.stateCov())(1, 1), 1e-12);

  // Without initial states the weights are still those of the samples after the burn-in.
  MCMCParticle::Param param;
  param.burnIn = 2;
  MCMCParticle other(&likelihood, &warp, 0, &param);
  std::vector<int> ten{10};
  other.init(targets, nullptr, nullptr, &ten);
  for (double w : *target.weightVec()) EXPECT_EQ(1.0 / 8.0, w);
}

TEST_F(MCMCParticleTest, PriorIsGaussianInTheDataDifference) {
  MCMCParticle filter(&likelihood, &warp, 0, nullptr);
  core::cvdata::Pose2DTranslation pose(1.0, 2.0), mean(0.0, 0.0);
  math::SquareMatrix inv(2);
  inv(0, 0) = 1.0;
  inv(1, 1) = 0.25;
  EXPECT_DOUBLE_EQ(std::exp(-1.0), filter.computePrior(pose, mean, inv));
  inv(0, 1) = inv(1, 0) = 0.5;  // d^T C d = 1 + 1 + 2 * 0.5 * 2
  EXPECT_DOUBLE_EQ(std::exp(-2.0), filter.computePrior(pose, mean, inv));
  EXPECT_EQ(1.0, filter.computePrior(mean, mean, inv));
}

// Boxes 10 x 10 overlapping in a 5 x 10 strip: s = (50 / 100)^2, penalty exp(-4 s) = exp(-1).
TEST_F(MCMCParticleTest, OverlapPenalty) {
  MCMCParticle filter(&likelihood, &warp, 0, nullptr);
  models::TargetPtrVector targets = targetsAt({0.0, 5.0, 40.0});
  std::vector<int> counts{30, 30, 30};
  filter.init(targets, &states, nullptr, &counts);
  models::TargetPtrVector pair{targets[0], targets[1]};
  EXPECT_DOUBLE_EQ(std::exp(-1.0), filter.computePenalty(pair, 0, -1));
  EXPECT_DOUBLE_EQ(std::exp(-1.0), filter.computePenalty(pair, 1, 7));
  EXPECT_DOUBLE_EQ(std::exp(-1.0), filter.computePenalty(targets, 0, -1));  // the third is far away
  EXPECT_EQ(1.0, filter.computePenalty(targets, 2, -1));
  models::TargetPtrVector single{targets[0]};
  EXPECT_EQ(1.0, filter.computePenalty(single, 0, -1));

  // Weight 0: no penalty for overlapping boxes (a camera that does not exist is refused at
  // construction).
  MCMCParticle::Param off;
  off.penaltyWeight = 0.0;
  MCMCParticle noPenalty(&likelihood, &warp, 0, &off);
  EXPECT_EQ(1.0, noPenalty.computePenalty(pair, 0, -1));
}

// Boxes far beyond the range of an int, or with non-finite values, are measured in doubles:
// two squares 3e9 pixels out overlap as they would at the origin, and a NaN box overlaps nothing.
TEST_F(MCMCParticleTest, OverlapPenaltyOfHugeAndNonFiniteBoxes) {
  MCMCParticle filter(&likelihood, &warp, 0, nullptr);
  models::TargetPtrVector targets = targetsAt({3e9, 3e9 + 5.0, 0.0});
  std::vector<int> counts{30, 30, 30};
  filter.init(targets, &states, nullptr, &counts);
  // The third output state becomes NaN (through a step: the setters refuse NaN, Pose::moveBy does
  // not check).
  const double nanStep[2] = {std::nan(""), std::nan("")};
  targets[2]->outputState()->pose()->moveBy(nanStep);
  warp.warpUpdate(*targets[2]->outputState(), -1);
  models::TargetPtrVector pair{targets[0], targets[1]};
  EXPECT_DOUBLE_EQ(std::exp(-1.0), filter.computePenalty(pair, 0, -1));
  EXPECT_DOUBLE_EQ(std::exp(-1.0), filter.computePenalty(targets, 1, -1));
  EXPECT_EQ(1.0, filter.computePenalty(targets, 2, -1));
}

// One target, no prior (first correct), no penalty: a proposal is accepted without a draw when
// its likelihood ratio is at least 1, else with one uniform draw. The chain is compared with a
// replica that uses an independent copy of the generator.
TEST_F(MCMCParticleTest, ChainAcceptanceAndGeneratorUse) {
  struct Case {
    double start;
    double stepX;
    int draws;  // expected generator steps beyond the target choices, -1 = not fixed
  };
  const Case cases[] = {
      {3.0, -1.0, 0},     // 3 -> 2 -> 1 -> 0: every ratio above 1, no acceptance draw
      {0.0, 1.0, -1},     // moving away: one draw per step
      {1000.0, 1.0, -1},  // current likelihood 0: ratio 0, accepted only on a draw of exactly 0
  };
  const int N = 3;
  MCMCParticle::Param param;
  param.burnIn = 1;
  for (const Case& c : cases) {
    states.clear();
    models::TargetPtrVector targets = targetsAt({c.start});
    step->step[0] = c.stepX;
    OpenMCMC filter(&likelihood, &warp, 0, &param);
    std::vector<int> counts{N};
    filter.init(targets, &states, nullptr, &counts);

    MCMCParticle::seedGenerator(12345);
    Mwc replica(12345);
    std::vector<double> expected;
    double x = c.start;
    int draws = 0;
    for (int s = 0; s < N; ++s) {
      replica.next();  // target choice
      const double L = distanceLikelihood(std::fabs(x));
      const double l = distanceLikelihood(std::fabs(x + c.stepX));
      const double a = (L != 0.0) ? l / L : 0.0;
      bool accept = a >= 1.0;
      if (!accept) {
        ++draws;
        accept = a >= replica.uniform();
      }
      if (accept) x += c.stepX;
      expected.push_back(x);
    }
    ::testing::internal::CaptureStdout();  // the zero covariance cannot be inverted
    filter.correct(targets);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(expected, xs(*targets[0])) << c.start;
    if (c.draws >= 0) {
      EXPECT_EQ(c.draws, draws);
    }
    EXPECT_EQ(replica.next(), OpenMCMC::nextRandom()) << "generator steps differ, start " << c.start;
    EXPECT_DOUBLE_EQ((expected[1] + expected[2]) / 2.0, poseData(*targets[0]->outputState())[0]);
  }
}

// The first correct after init has no prior; the second uses the Gaussian prior around the
// estimate, with the covariance of the first chain's samples. That covariance is singular (no
// motion in y, no process noise): the message is printed and the pseudo-inverse gives a prior
// in x alone.
TEST_F(MCMCParticleTest, SecondCorrectUsesThePriorWithPseudoInverse) {
  distance.sigma = 1e300;  // constant likelihood: only the prior decides
  const int N = 4;
  MCMCParticle::Param param;
  param.burnIn = 1;
  models::TargetPtrVector targets = targetsAt({0.0});
  step->step[0] = 1.0;
  OpenMCMC filter(&likelihood, &warp, 0, &param);
  std::vector<int> counts{N};
  filter.init(targets, &states, nullptr, &counts);

  MCMCParticle::seedGenerator(777);
  Mwc replica(777);
  ::testing::internal::CaptureStdout();
  filter.correct(targets);
  EXPECT_EQ("Could not invert the covariance matrix!\n", ::testing::internal::GetCapturedStdout());
  for (int s = 0; s < N; ++s) replica.next();  // no prior: every ratio is 1
  EXPECT_EQ((std::vector<double>{1, 2, 3, 4}), xs(*targets[0]));
  const double mean = 3.0, variance = 1.0;  // samples 2, 3, 4
  EXPECT_DOUBLE_EQ(mean, poseData(*targets[0]->outputState())[0]);
  EXPECT_NEAR(variance, (*targets[0]->stateCov())(0, 0), 1e-12);

  std::vector<double> expected;
  double x = mean, prior = 1.0;
  for (int s = 0; s < N; ++s) {
    replica.next();
    const double p = std::exp(-0.5 * (x + 1.0 - mean) * (x + 1.0 - mean) / variance);
    const double a = p / prior;
    if (a >= 1.0 || a >= replica.uniform()) {
      x += 1.0;
      prior = p;
    }
    expected.push_back(x);
  }
  ::testing::internal::CaptureStdout();
  filter.correct(targets);
  EXPECT_EQ("Could not invert the covariance matrix!\n", ::testing::internal::GetCapturedStdout());
  EXPECT_EQ(expected, xs(*targets[0]));
  EXPECT_EQ(replica.next(), OpenMCMC::nextRandom());
}

// Two overlapping targets, constant likelihood, no prior: the acceptance depends on the
// penalty alone. When one target moves, the other's current penalty changes with it; the chain
// must compare each proposal with the penalty of the present configuration.
TEST_F(MCMCParticleTest, PenaltyOfTheOthersFollowsAnAcceptedMove) {
  distance.sigma = 1e300;
  const int N = 12;
  MCMCParticle::Param param;
  param.burnIn = 1;
  const uint32_t seed = 4242;

  // Independent replica of the chain: boxes [x - 5, x + 5] x [-5, 5].
  auto penalty = [](double xa, double xb) {
    const double overlap = std::max(0.0, 10.0 - std::fabs(xa - xb)) * 10.0;
    const double s = (overlap / 100.0) * (overlap / 100.0);
    return s != 0.0 ? std::exp(-4.0 * s) : 1.0;
  };
  auto simulate = [&](bool refresh) {
    Mwc replica(seed);
    double x[2] = {0.0, 0.0};
    double pe[2] = {penalty(0, 0), penalty(0, 0)};
    std::vector<std::vector<double>> chain(2);
    for (int s = 0; s < N; ++s) {
      const size_t k = replica.next() % 2;
      const double q = penalty(x[k] + 3.0, x[1 - k]);
      const double a = q / pe[k];
      if (a >= 1.0 || a >= replica.uniform()) {
        x[k] += 3.0;
        pe[k] = q;
        if (refresh) pe[1 - k] = q;  // the pair term is the whole penalty of either target
      }
      chain[0].push_back(x[0]);
      chain[1].push_back(x[1]);
    }
    return chain;
  };
  const std::vector<std::vector<double>> expected = simulate(true);
  ASSERT_NE(simulate(false), expected) << "the seed does not tell the two bookkeepings apart";

  models::TargetPtrVector targets = targetsAt({0.0, 0.0});
  step->step[0] = 3.0;
  MCMCParticle filter(&likelihood, &warp, 0, &param);
  std::vector<int> counts{N, N};
  filter.init(targets, &states, nullptr, &counts);
  MCMCParticle::seedGenerator(seed);
  ::testing::internal::CaptureStdout();
  filter.correct(targets);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(expected[0], xs(*targets[0]));
  EXPECT_EQ(expected[1], xs(*targets[1]));
}

TEST_F(MCMCParticleTest, SameSeedSameChainAndEmptyListIsANoOp) {
  math::Vector range(2, 3.0);
  step->setUniformRange(range);
  math::SquareMatrix cov(2);
  cov(0, 0) = cov(1, 1) = 4.0;
  step->setCovariance(cov);
  std::vector<std::vector<double>> runs;
  for (int run = 0; run < 2; ++run) {
    states.clear();
    models::TargetPtrVector targets = targetsAt({0.0, 6.0});
    MCMCParticle filter(&likelihood, &warp, 0, nullptr);
    std::vector<int> counts{60, 60};
    core::util::Random::seed(5);
    filter.init(targets, &states, nullptr, &counts);
    MCMCParticle::seedGenerator(99);
    filter.correct(targets);
    filter.correct(targets);
    runs.push_back(xs(*targets[1]));
    runs.back().push_back(poseData(*targets[0]->outputState())[0]);
  }
  EXPECT_EQ(runs[0], runs[1]);

  MCMCParticle filter(&likelihood, &warp, 0, nullptr);
  models::TargetPtrVector none;
  const int calls = *distance.matchCalls;
  const uint32_t next = Mwc(99).next();
  MCMCParticle::seedGenerator(99);
  filter.correct(none);
  EXPECT_EQ(calls, *distance.matchCalls);
  EXPECT_EQ(next, OpenMCMC::nextRandom());
}

}  // namespace
}  // namespace tracker
}  // namespace zorvek
