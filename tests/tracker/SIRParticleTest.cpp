#include "zorvek/tracker/SIRParticle.h"

#include "tracker/TrackerFixtures.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/util/Random.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/models/ConstantVelocityModel.h"
#include "zorvek/models/ModelsException.h"
#include "zorvek/models/RandomWalkModel.h"
#include "zorvek/tracker/TrackerException.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

namespace zorvek {
namespace tracker {
namespace {

using test::DistanceModality;
using test::poseData;
using test::StepModel;
using test::TranslationModel;
using StatePtrVector = std::vector<boost::shared_ptr<core::State>>;

class SIRParticleTest : public ::testing::Test {
protected:
  SIRParticleTest()
      : warp(sensors), step(new StepModel()), model(boost::shared_ptr<models::DynamicModel>(step)),
        distance(&warp, 0.0, 0.0, 1.0) {
    distance.init();
    likelihood.addChild(&distance, core::cvdata::PIXEL_LEVEL, 1.0);
  }

  // x positions of the particles, in order.
  static std::vector<double> xs(const models::Target& t) {
    std::vector<double> out;
    for (size_t i = 0; i < t.nofStates(); ++i) out.push_back(poseData(*t.state(i))[0]);
    return out;
  }

  std::vector<input::ImageSensor*> sensors;
  modelprojection::Warp warp;
  StepModel* step;
  TranslationModel model;
  DistanceModality distance;
  modalities::Likelihood likelihood;
};

TEST_F(SIRParticleTest, InitChecksInOrder) {
  SIRParticle filter(&likelihood, &warp);
  models::TargetPtrVector targets = model.targets(2);
  StatePtrVector oneState{test::stateAt(model.model, 0, 0)};
  StatePtrVector twoStates{oneState[0], oneState[0]};
  std::vector<boost::shared_ptr<math::SquareMatrix>> covs;
  std::vector<int> oneCount{5}, twoCounts{5, 5};

  struct Case {
    StatePtrVector* states;
    std::vector<boost::shared_ptr<math::SquareMatrix>>* covs;
    std::vector<int>* counts;
    const char* message;
  };
  const Case cases[] = {
      {&oneState, &covs, nullptr, "ERROR: state and target vectors have a different size!"},
      {&twoStates, &covs, nullptr,
       "ERROR: the covariance of a particle filter can only be computed out of the sample states!"},
      {nullptr, nullptr, nullptr, "ERROR: A vector of particle set dimensions must be provided for initialization!"},
      {&twoStates, nullptr, &oneCount,
       "ERROR: the vector with number of particles must have the same size as the target vector!"},
  };
  for (const Case& c : cases) {
    try {
      filter.init(targets, c.states, c.covs, c.counts);
      FAIL() << "no exception for " << c.message;
    } catch (const TrackerException& e) {
      EXPECT_STREQ(c.message, e.what());
    }
    EXPECT_EQ(1u, targets[0]->nofStates());  // nothing changed
  }
  std::vector<int> negative{5, -1};
  EXPECT_THROW(filter.init(targets, nullptr, nullptr, &negative), TrackerException);
  EXPECT_EQ(1u, targets[0]->nofStates());

  // Counts that give no particle set, or one that cannot be allocated, are refused up front.
  const std::pair<std::vector<int>, const char*> counts[] = {
      {{5, 0}, "SIRParticle::init(): particle count 0 of target 1 is outside 1 .. 1000000"},
      {{2147483647, 5}, "SIRParticle::init(): particle count 2147483647 of target 0 is outside 1 .. 1000000"},
  };
  for (auto c : counts) {
    try {
      filter.init(targets, nullptr, nullptr, &c.first);
      ADD_FAILURE() << "no exception for " << c.second;
    } catch (const TrackerException& e) {
      EXPECT_STREQ(c.second, e.what());
    }
    EXPECT_EQ(1u, targets[0]->nofStates());
  }
  StatePtrVector withNull{oneState[0], nullptr};
  EXPECT_THROW(filter.init(targets, &withNull, nullptr, &twoCounts), TrackerException);
}

TEST_F(SIRParticleTest, InitSamplesAroundTheStates) {
  math::Vector range(2);
  range[0] = 2.0;
  range[1] = 1.0;
  step->setUniformRange(range);
  SIRParticle filter(&likelihood, &warp);
  models::TargetPtrVector targets = model.targets(2);
  StatePtrVector states{test::stateAt(model.model, 10, 20), test::stateAt(model.model, -30, 5)};
  std::vector<int> counts{50, 7};
  core::util::Random::seed(3);
  filter.init(targets, &states, nullptr, &counts);

  for (size_t t = 0; t < 2; ++t) {
    const models::Target& target = *targets[t];
    ASSERT_EQ(static_cast<size_t>(counts[t]), target.nofStates());
    ASSERT_EQ(target.nofStates(), target.stateVec()->size());
    const math::Vector centre = poseData(*states[t]);
    math::Vector mean(2, 0.0);
    for (size_t i = 0; i < target.nofStates(); ++i) {
      const math::Vector d = poseData(*target.state(i));
      EXPECT_LE(std::fabs(d[0] - centre[0]), 2.0);
      EXPECT_LE(std::fabs(d[1] - centre[1]), 1.0);
      EXPECT_EQ(1.0 / counts[t], (*targets[t]->weightVec())[i]);
      mean += d * (1.0 / counts[t]);
    }
    const math::Vector out = poseData(*target.outputState());
    EXPECT_NEAR(mean[0], out[0], 1e-12);
    EXPECT_NEAR(mean[1], out[1], 1e-12);
    // Particles and output state are projected (camera tables exist).
    EXPECT_FALSE(target.outputState()->pose()->getUpdateIncFlag() == core::cvdata::Pose::INC_CHANGED);
  }
}

TEST_F(SIRParticleTest, InitWithoutStatesKeepsParticles) {
  SIRParticle filter(&likelihood, &warp);
  models::TargetPtrVector targets = model.targets(1);
  test::setParticles(*targets[0], {1.0, 5.0}, {0.2, 0.8});
  targets[0]->state(1)->pose()->setIncrement(math::Vector(2, 1.0));  // moves particle 1 to (6, 1)
  std::vector<int> counts{2};
  filter.init(targets, nullptr, nullptr, &counts);
  EXPECT_EQ((std::vector<double>{1.0, 6.0}), xs(*targets[0]));
  EXPECT_EQ((std::vector<double>{0.2, 0.8}), *targets[0]->weightVec());
  math::Vector inc;
  targets[0]->state(1)->pose()->getIncrement(inc);
  EXPECT_EQ(0.0, inc.normL2());
  EXPECT_DOUBLE_EQ(0.2 * 1.0 + 0.8 * 6.0, poseData(*targets[0]->outputState())[0]);
}

TEST_F(SIRParticleTest, ResampleSelectsByEvenlySpacedDrawPoints) {
  struct Case {
    std::vector<double> weights;
    std::vector<double> kept;  // indices of the particles kept, as x positions
  };
  const Case cases[] = {
      {{0.1, 0.2, 0.3, 0.4}, {1, 2, 2, 3}},
      {{0.25, 0.25, 0.25, 0.25}, {0, 1, 2, 3}},  // uniform weights keep particle l at l
      {{0.1, 0.1, 0.1}, {2, 2, 2}},              // weights below 1 in sum stop at the last
      {{0.0, 0.0, 1.0}, {2, 2, 2}},
      {{1.0, 0.0, 0.0}, {0, 0, 0}},
  };
  SIRParticle filter(&likelihood, &warp);
  for (const Case& c : cases) {
    models::TargetPtrVector targets = model.targets(1);
    std::vector<double> positions(c.weights.size());
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<double>(i);
    test::setParticles(*targets[0], positions, c.weights);
    const std::vector<boost::shared_ptr<core::State>> before = *targets[0]->stateVec();
    const std::vector<boost::shared_ptr<core::State>> auxBefore = *targets[0]->stateAuxVec();
    filter.resample(targets);
    EXPECT_EQ(c.kept, xs(*targets[0]));
    // The copies go into the kept auxiliary states and the lists change places: every state
    // object stays at its index (no object moves within or between the lists).
    EXPECT_EQ(auxBefore, *targets[0]->stateVec());
    EXPECT_EQ(before, *targets[0]->stateAuxVec());
    for (double w : *targets[0]->weightVec()) EXPECT_EQ(1.0 / c.weights.size(), w);
    // One state object per entry of both lists, so moving one particle moves no other.
    std::set<const core::State*> objects;
    for (const auto& p : *targets[0]->stateVec()) objects.insert(p.get());
    for (const auto& p : *targets[0]->stateAuxVec()) objects.insert(p.get());
    EXPECT_EQ(2 * c.weights.size(), objects.size());
  }
}

// A hypothesis list grown without its auxiliary list: resampling grows the auxiliary list
// instead of writing past its end.
TEST_F(SIRParticleTest, ResampleGrowsAShortAuxiliaryList) {
  SIRParticle filter(&likelihood, &warp);
  models::TargetPtrVector targets = model.targets(1);
  test::setParticles(*targets[0], {0, 1}, {0.5, 0.5});
  targets[0]->resizeStateVec(4);
  for (size_t i = 0; i < 4; ++i) {
    math::Vector d(2);
    d[0] = static_cast<double>(i);
    targets[0]->state(i)->setPoseData(d);
  }
  std::vector<double>& w = *targets[0]->weightVec();
  w = {0.1, 0.2, 0.3, 0.4};
  filter.resample(targets);
  EXPECT_EQ((std::vector<double>{1, 2, 2, 3}), xs(*targets[0]));
  EXPECT_EQ(4u, targets[0]->stateAuxVec()->size());
}

// A particle list shortened after init keeps its length through resampling (the longer
// auxiliary list used to become the particle list, with more particles than weights).
TEST_F(SIRParticleTest, ResampleFitsALongerAuxiliaryList) {
  SIRParticle filter(&likelihood, &warp);
  models::TargetPtrVector targets = model.targets(1);
  test::setParticles(*targets[0], {0, 1, 2, 3, 4, 5}, {0.1, 0.1, 0.2, 0.2, 0.2, 0.2});
  targets[0]->resizeStateAuxVec(6);
  targets[0]->resizeStateVec(4);
  filter.predict(targets);
  filter.correct(targets);
  EXPECT_EQ(4u, targets[0]->nofStates());
  EXPECT_EQ(4u, targets[0]->weightVec()->size());
  EXPECT_EQ(4u, targets[0]->stateAuxVec()->size());
  double sum = 0.0;
  for (double w : *targets[0]->weightVec()) sum += w;
  EXPECT_DOUBLE_EQ(1.0, sum);
}

TEST_F(SIRParticleTest, TwoPredictsKeepTheOrderAndMoveEveryParticle) {
  step->step[0] = 1.5;
  SIRParticle filter(&likelihood, &warp);
  models::TargetPtrVector targets = model.targets(1);
  test::setParticles(*targets[0], {0, 1, 2, 3}, {0.1, 0.2, 0.3, 0.4});
  filter.predict(targets);  // resamples to 1, 2, 2, 3, then moves
  EXPECT_EQ((std::vector<double>{2.5, 3.5, 3.5, 4.5}), xs(*targets[0]));
  filter.predict(targets);  // uniform weights: the order stays
  EXPECT_EQ((std::vector<double>{4.0, 5.0, 5.0, 6.0}), xs(*targets[0]));
  EXPECT_EQ(8, step->propagateCalls);
  EXPECT_DOUBLE_EQ(5.0, poseData(*targets[0]->outputState())[0]);

  models::TargetPtrVector none;
  filter.predict(none);
  EXPECT_EQ(8, step->propagateCalls);
}

// With a random walk, predict draws the noise of many particles at once: the particles and the
// generator end as with resampling and then one propagate call per particle in order, also
// across the batches (600 particles) and with repeated draws of a particle.
TEST_F(SIRParticleTest, PredictMovesAsOnePropagatePerParticle) {
  models::RandomWalkModel* walk = new models::RandomWalkModel(2);
  math::SquareMatrix cov(2);
  cov(0, 0) = cov(1, 1) = 4.0;
  walk->setCovariance(cov);
  TranslationModel walkModel{boost::shared_ptr<models::DynamicModel>(walk)};
  models::TargetPtrVector targets = walkModel.targets(1);
  const size_t n = 600;
  std::vector<double> positions(n), weights(n);
  for (size_t i = 0; i < n; ++i) {
    positions[i] = static_cast<double>(i);
    weights[i] = static_cast<double>(i % 7);
  }
  test::setParticles(*targets[0], positions, weights);
  models::TargetPtrVector reference{boost::shared_ptr<models::Target>(targets[0]->clone())};

  SIRParticle filter(&likelihood, &warp);
  core::util::Random::seed(5);
  filter.predict(targets);
  const double nextDraw = core::util::Random::gaussian();

  core::util::Random::seed(5);
  filter.resample(reference);
  for (const auto& p : *reference[0]->stateVec()) walk->propagate(*p, 1, nullptr, nullptr, nullptr);
  EXPECT_EQ(core::util::Random::gaussian(), nextDraw);
  for (size_t i = 0; i < n; ++i) {
    const math::Vector got = poseData(*targets[0]->state(i));
    const math::Vector want = poseData(*reference[0]->state(i));
    ASSERT_EQ(want[0], got[0]) << i;
    ASSERT_EQ(want[1], got[1]) << i;
  }
}

// predict ends with output through the virtual table: a filter derived from SIRParticle that
// computes its output states its own way gets its override called, once per target.
TEST_F(SIRParticleTest, PredictOutputCallsAnOverriddenOutputState) {
  struct CountingFilter : SIRParticle {
    using SIRParticle::SIRParticle;
    void computeOutputState(models::Target& target, size_t firstHypo) override {
      SIRParticle::computeOutputState(target, firstHypo);
      ++calls;
    }
    int calls = 0;
  };
  models::TargetPtrVector targets = model.targets(2);
  for (auto& t : targets) test::setParticles(*t, {0, 1, 2}, {0.2, 0.3, 0.5});
  CountingFilter filter(&likelihood, &warp);
  filter.predict(targets);
  EXPECT_EQ(2, filter.calls);
}

// A model that refuses the particles (a constant-velocity model for states that lost their
// velocity block) stops predict at the first one: that particle's copy is then whole, camera
// transforms included, as a full copy leaves it before the move.
TEST_F(SIRParticleTest, PredictWhoseModelThrowsLeavesAWholeCopy) {
  input::ImageSensor cam(640, 480, 500.0, 500.0, 320.0, 240.0);
  std::vector<input::ImageSensor*> one{&cam};
  modelprojection::Warp warpOne(one);
  TranslationModel velocityModel{boost::shared_ptr<models::DynamicModel>(new models::ConstantVelocityModel(2))};
  models::TargetPtrVector targets = velocityModel.targets(1);
  test::setParticles(*targets[0], {0, 1, 2, 3}, {0.1, 0.2, 0.3, 0.4});
  for (size_t i = 0; i < 4; ++i) {
    *targets[0]->state(i) = core::State(core::cvdata::Pose2DTranslation(static_cast<double>(i), 0.0));
    *targets[0]->stateAux(i) = core::State(core::cvdata::Pose2DTranslation(-1.0, 0.0));
  }
  warpOne.warpUpdate(*targets[0]->stateVec(), -1);
  warpOne.warpUpdate(*targets[0]->stateAuxVec(), -1);

  SIRParticle filter(&likelihood, &warpOne);
  EXPECT_THROW(filter.predict(targets), models::ModelsException);
  const core::State& copy = *targets[0]->stateAux(0);  // the first draw takes particle 1
  const core::State& source = *targets[0]->state(1);
  EXPECT_EQ(poseData(copy)[0], 1.0);
  EXPECT_EQ(std::vector<double>(copy.pose()->getCamT(0, 0)), std::vector<double>(source.pose()->getCamT(0, 0)));
}

// An application's model derived from the random walk moves its states its own way: predict
// calls its propagate for every particle instead of the base class's batch noise.
TEST_F(SIRParticleTest, PredictCallsTheOwnPropagateOfADerivedModel) {
  struct DriftingWalk : models::RandomWalkModel {
    DriftingWalk() : models::RandomWalkModel(2) {}
    void propagate(core::State& s, int addNoise, math::Matrix** f, math::Matrix** q, math::Vector* noise) override {
      models::RandomWalkModel::propagate(s, addNoise, f, q, noise);
      math::Vector d = poseData(s);
      d[0] += 100.0;
      s.setPoseData(d);
      ++calls;
    }
    int calls = 0;
  };
  DriftingWalk* walk = new DriftingWalk();
  TranslationModel walkModel{boost::shared_ptr<models::DynamicModel>(walk)};
  models::TargetPtrVector targets = walkModel.targets(1);
  test::setParticles(*targets[0], {0, 1, 2}, {0.2, 0.3, 0.5});
  EXPECT_EQ(0u, walk->noiseRowSize());
  SIRParticle filter(&likelihood, &warp);
  filter.predict(targets);
  EXPECT_EQ(3, walk->calls);
  for (size_t i = 0; i < 3; ++i) EXPECT_GE(poseData(*targets[0]->state(i))[0], 100.0) << i;
}

// Weights are the normalised likelihoods exp(-d^2 / 2) of the particles' distances d to the
// centre; the output is their weighted mean.
TEST_F(SIRParticleTest, CorrectWeighsEveryParticle) {
  SIRParticle filter(&likelihood, &warp);
  models::TargetPtrVector targets = model.targets(2);
  const std::vector<double> x0{-1.0, 0.0, 2.0}, x1{0.5, 3.0, 1.0, 4.0};
  test::setParticles(*targets[0], x0, {1, 1, 1});
  test::setParticles(*targets[1], x1, {1, 1, 1, 1});
  filter.correct(targets);
  EXPECT_EQ(3, *distance.matchCalls);  // one evaluation per particle of the first target

  // Particles beyond the first target's count keep their weights (here 1) before normalising.
  const std::vector<const std::vector<double>*> xsOf{&x0, &x1};
  for (size_t t = 0; t < 2; ++t) {
    const std::vector<double>& x = *xsOf[t];
    std::vector<double> expected(x.size());
    double sum = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
      expected[i] = (i < 3) ? std::exp(-0.5 * x[i] * x[i]) / std::sqrt(2.0 * M_PI) : 1.0;
      sum += expected[i];
    }
    double mean = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_NEAR(expected[i] / sum, (*targets[t]->weightVec())[i], 1e-12) << t << " " << i;
      mean += expected[i] / sum * x[i];
    }
    EXPECT_NEAR(mean, poseData(*targets[t]->outputState())[0], 1e-12);
  }
}

// Every particle so far off that its likelihood underflows to 0: the set is kept with uniform
// weights and the output is the plain mean, not NaN.
TEST_F(SIRParticleTest, CorrectWithAllWeightsZeroGivesUniformWeights) {
  SIRParticle filter(&likelihood, &warp);
  models::TargetPtrVector targets = model.targets(1);
  test::setParticles(*targets[0], {1000.0, 1002.0, 1006.0}, {0.2, 0.3, 0.5});
  filter.correct(targets);
  for (double w : *targets[0]->weightVec()) EXPECT_EQ(1.0 / 3.0, w);
  EXPECT_DOUBLE_EQ(1006.0 / 3.0 + 1002.0 / 3.0 + 1000.0 / 3.0, poseData(*targets[0]->outputState())[0]);
}

// Targets that are 10 x 10 squares seen by one camera: a particle whose box overlaps the box
// of another target's output state by a share a of a box has its likelihood multiplied by
// exp(-4 a^2); a particle clear of every other target, a target alone and a target beside one
// without shape keep their likelihoods.
TEST_F(SIRParticleTest, CorrectLowersTheWeightsOfParticlesOnAnotherTarget) {
  input::ImageSensor camera(200, 200, 100.0, 100.0, 100.0, 100.0);
  std::vector<input::ImageSensor*> cameras{&camera};
  modelprojection::Warp camWarp(cameras);
  models::ObjModel squares(boost::shared_ptr<core::cvdata::ShapeAppearance>(
                               new core::cvdata::ShapeAppearance(core::cvdata::ShapeFactory::rectangle(10.0, 10.0))),
                           model.dynamics, core::cvdata::Pose2DTranslation());
  // A likelihood wide enough that no particle's weight underflows.
  DistanceModality wideCue(&warp, 0.0, 0.0, 50.0);
  wideCue.init();
  modalities::Likelihood wide;
  wide.addChild(&wideCue, core::cvdata::PIXEL_LEVEL, 1.0);
  SIRParticle filter(&wide, &camWarp);

  models::TargetPtrVector targets;
  squares.addNewTargets(2, targets);
  StatePtrVector states{test::stateAt(squares, 0.0, 0.0), test::stateAt(squares, 40.0, 0.0)};
  std::vector<int> counts{4, 4};
  filter.init(targets, &states, nullptr, &counts);  // output states at x = 0 and x = 40

  // Particles at x, y = 0; target 0 at 0, target 1 at 40: overlap share (10 - |dx|) / 10.
  struct Case {
    size_t target;
    std::vector<double> x;
    std::vector<double> share;
  };
  const Case cases[] = {
      {0, {40.0, 35.0, 32.0, -20.0}, {1.0, 0.5, 0.2, 0.0}},
      {1, {0.0, 5.0, 9.0, 12.0}, {1.0, 0.5, 0.1, 0.0}},
  };
  for (const Case& c : cases) test::setParticles(*targets[c.target], c.x, {1, 1, 1, 1});
  for (const boost::shared_ptr<models::Target>& t : targets) camWarp.warpUpdate(*t->stateVec(), -1);
  filter.correct(targets);
  auto expectWeights = [](models::Target& t, const std::vector<double>& x, const std::vector<double>& share,
                          const std::string& what) {
    std::vector<double> expected(x.size());
    double sum = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
      expected[i] = std::exp(-0.5 * (x[i] / 50.0) * (x[i] / 50.0)) * std::exp(-4.0 * share[i] * share[i]);
      sum += expected[i];
    }
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_NEAR(expected[i] / sum, (*t.weightVec())[i], 1e-12) << what << " " << i;
    }
  };
  for (const Case& c : cases) expectWeights(*targets[c.target], c.x, c.share, "target " + std::to_string(c.target));

  const std::vector<double> none(4, 0.0);
  models::TargetPtrVector alone{targets[1]};
  test::setParticles(*targets[1], cases[1].x, {1, 1, 1, 1});
  filter.correct(alone);
  expectWeights(*targets[1], cases[1].x, none, "alone");

  models::TargetPtrVector beside{targets[1], model.targets(1)[0]};
  test::setParticles(*beside[1], cases[1].x, {1, 1, 1, 1});
  test::setParticles(*targets[1], cases[1].x, {1, 1, 1, 1});
  filter.correct(beside);
  expectWeights(*targets[1], cases[1].x, none, "beside a target without shape");
}

TEST_F(SIRParticleTest, CorrectEdgeCases) {
  SIRParticle filter(&likelihood, &warp);
  models::TargetPtrVector none;
  filter.correct(none);
  EXPECT_EQ(0, *distance.matchCalls);

  // A first target without particles: no likelihood call, the others are still normalised.
  models::TargetPtrVector targets = model.targets(2);
  targets[0]->resizeStateVec(0);
  test::setParticles(*targets[1], {1.0, 3.0}, {1.0, 3.0});
  filter.correct(targets);
  EXPECT_EQ(0, *distance.matchCalls);
  EXPECT_EQ((std::vector<double>{0.25, 0.75}), *targets[1]->weightVec());

  // A target with fewer particles than the first is refused before anything changes.
  test::setParticles(*targets[0], {1.0, 2.0, 3.0}, {0.5, 0.25, 0.25});
  try {
    filter.correct(targets);
    FAIL() << "no exception";
  } catch (const TrackerException& e) {
    EXPECT_EQ(std::string("SIRParticle::correct(): target 1 holds 2 particles, fewer than the first target's 3"),
              e.what());
  }
  EXPECT_EQ(0, *distance.matchCalls);
  EXPECT_EQ((std::vector<double>{0.5, 0.25, 0.25}), *targets[0]->weightVec());
}

}  // namespace
}  // namespace tracker
}  // namespace zorvek
