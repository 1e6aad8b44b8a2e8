/*
 * Checks how the random-walk and constant-velocity models move a State and what noise they add.
 * propagate folds the pending increment into the pose, applies the motion, adds noise according to
 * its second argument (0 for none) and hands out F, Q and the noise drawn on request. The models
 * and the tests draw from one global generator, Random, so comparisons of draws seed it first, and
 * the number and order of draws belong to the behaviour under test. Batch noise through drawNoise
 * and propagateWithNoise has to consume the generator in the same way.
 */
#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/pose/Pose2DTranslation.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/core/util/Random.h"
#include "zorvek/models/ConstantVelocityModel.h"
#include "zorvek/models/ModelsException.h"
#include "zorvek/models/RandomWalkModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <utility>
#include <vector>

using namespace zorvek::models;
using zorvek::core::State;
using zorvek::core::cvdata::Pose2DTranslation;
using zorvek::core::cvdata::Pose3DRigid;
using zorvek::core::util::Random;
using zorvek::math::Matrix;
using zorvek::math::SquareMatrix;
using zorvek::math::Vector;

namespace {

// Writes the diagonal only and relies on SquareMatrix(n) starting out as zero.
SquareMatrix diag(const std::vector<double>& d) {
  SquareMatrix m(static_cast<unsigned>(d.size()));
  for (unsigned i = 0; i < d.size(); ++i) m(i, i) = d[i];
  return m;
}

// Block index -1 selects the whole state: the pose values first, then the further blocks such as
// the velocity.
std::vector<double> data(const State& s) {
  Vector v;
  s.getStateData(v, -1);
  return v.toStdVector();
}

}  // namespace

TEST(DynamicModelTest, SeedingTwiceGivesIdenticalStates) {
  RandomWalkModel rw(6);
  rw.setCovariance(diag({0.01, 0.01, 0.01, 0.001, 0.001, 0.001}));
  ConstantVelocityModel cv(6);
  cv.setCovariance(diag({0.01, 0.02, 0.03, 0.001, 0.002, 0.003}));
  cv.setVelocityCovariance(diag({1e-4, 1e-4, 1e-4, 1e-5, 1e-5, 1e-5}));
  // Seeds, builds new states and interleaves both models, so a second run repeats the whole
  // sequence of draws. Anything a model carried over from the first run would make the results
  // differ.
  auto run = [&] {
    Random::seed(2024);
    State a{Pose3DRigid()}, b(Pose3DRigid(), {6});
    rw.initSample(a);
    for (int i = 0; i < 5; ++i) {
      rw.propagate(a, 1);
      cv.propagate(b, 1);
    }
    std::vector<double> out = data(a), more = data(b);
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  const std::vector<double> first = run();
  EXPECT_EQ(run(), first);
  // Guards against a trivial pass: two runs without any noise or motion would be equal too.
  EXPECT_NE(first, std::vector<double>(first.size(), 0.0));
}

TEST(DynamicModelTest, RandomWalkFoldsTheIncrementAndHandsOutFAndQ) {
  RandomWalkModel rw(2);
  rw.setCovariance(diag({4.0, 9.0}));
  rw.setFactor(0.5);
  // The factor scales the covariance itself, not the standard deviation: 9.0 * 0.5 = 4.5.
  EXPECT_EQ(rw.noiseCovariance()(1, 1), 4.5);
  State s(Pose2DTranslation(1.0, 2.0), {1});  // a further block the model does not use
  // The vector spans all blocks: 0.5 and 0.25 go to the pose, 7.0 to the further block. All three
  // must be folded in, also the block the model adds no noise to.
  s.setIncDataFromVector(Vector(std::vector<double>{0.5, 0.25, 7.0}), -1);

  Matrix* F = nullptr;
  Matrix* Q = nullptr;
  Vector noise;
  rw.propagate(s, 0, &F, &Q, &noise);
  EXPECT_EQ(data(s), (std::vector<double>{1.5, 2.25, 7.0}));
  Vector inc;
  s.getStateIncData(inc, 0);
  EXPECT_EQ(inc.toStdVector(), (std::vector<double>{0.0, 0.0}));
  ASSERT_NE(F, nullptr);
  ASSERT_NE(Q, nullptr);
  // F and Q cover the whole state, two pose values plus the further one. The unused block gets an
  // identity entry in F and zero in Q, so it is carried along without noise.
  EXPECT_EQ(F->rows(), 3u);
  EXPECT_EQ(Q->rows(), 3u);
  for (unsigned r = 0; r < 3; ++r)
    for (unsigned c = 0; c < 3; ++c) EXPECT_EQ((*F)(r, c), r == c ? 1.0 : 0.0);
  EXPECT_EQ((*Q)(0, 0), 2.0);
  EXPECT_EQ((*Q)(1, 1), 4.5);
  EXPECT_EQ((*Q)(2, 2), 0.0);
  EXPECT_EQ(noise.toStdVector(), std::vector<double>(3, 0.0));

  // With noise the pose moves by exactly the noise handed out.
  rw.propagate(s, 1, nullptr, nullptr, &noise);
  const std::vector<double> after = data(s);
  EXPECT_DOUBLE_EQ(after[0], 1.5 + noise[0]);
  EXPECT_DOUBLE_EQ(after[1], 2.25 + noise[1]);
  EXPECT_EQ(after[2], 7.0);
  EXPECT_NE(noise[0], 0.0);
}

TEST(DynamicModelTest, ConstantVelocityMovesByTheVelocity) {
  ConstantVelocityModel cv(2);
  cv.setCovariance(diag({1.0, 2.0}));
  cv.setVelocityCovariance(diag({3.0, 4.0}));
  State s(Pose2DTranslation(1.0, 2.0), {2});
  // Block 1 is the velocity; block 0 is the pose.
  s.setDataFromVector(Vector(std::vector<double>{0.5, -1.0}), 1);
  Matrix* F = nullptr;
  Matrix* Q = nullptr;
  cv.propagate(s, 0, &F, &Q);
  EXPECT_EQ(data(s), (std::vector<double>{1.5, 1.0, 0.5, -1.0}));
  // The ones to the right of the diagonal add the velocity to the pose: 1.0 + 0.5 = 1.5 and 2.0 -
  // 1.0 = 1.0. Q holds the pose covariance first and the velocity covariance after it.
  const double expectedF[4][4] = {{1, 0, 1, 0}, {0, 1, 0, 1}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  const double expectedQ[4][4] = {{1, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 3, 0}, {0, 0, 0, 4}};
  for (unsigned r = 0; r < 4; ++r)
    for (unsigned c = 0; c < 4; ++c) {
      EXPECT_EQ((*F)(r, c), expectedF[r][c]) << r << c;
      EXPECT_EQ((*Q)(r, c), expectedQ[r][c]) << r << c;
    }

  Vector noise;
  cv.propagate(s, 1, nullptr, nullptr, &noise);
  const std::vector<double> after = data(s);
  // The pose moves by the velocity from before this step. If the new velocity were used, noise[2]
  // would show up in this sum as well.
  EXPECT_DOUBLE_EQ(after[0], 1.5 + 0.5 + noise[0]);
  EXPECT_DOUBLE_EQ(after[3], -1.0 + noise[3]);

  State noVelocity{Pose2DTranslation()};
  EXPECT_THROW(cv.propagate(noVelocity, 0), zorvek::models::ModelsException);
  // The velocity block fits the model, but the pose has six degrees of freedom instead of two, so
  // the step must be refused.
  State wrongDof(Pose3DRigid(), {2});
  EXPECT_THROW(cv.propagate(wrongDof, 0), zorvek::models::ModelsException);
}

TEST(DynamicModelTest, InitSampleSpreadsWithinTheUniformRange) {
  RandomWalkModel rw(2);
  rw.setUniformRange(Vector(std::vector<double>{10.0, 0.0}));
  Random::seed(5);
  double maxDx = 0.0;
  for (int i = 0; i < 200; ++i) {
    State s(Pose2DTranslation(100.0, 50.0));
    s.setIncDataFromVector(Vector(std::vector<double>{1.0, 1.0}), 0);  // folded before sampling
    rw.initSample(s);
    const std::vector<double> d = data(s);
    ASSERT_LE(std::fabs(d[0] - 101.0), 10.0);
    // A range of 0 and no covariance leave this coordinate at exactly 50 + 1, the folded
    // increment, so equality is tested without a tolerance.
    ASSERT_EQ(d[1], 51.0);
    maxDx = std::max(maxDx, std::fabs(d[0] - 101.0));
  }
  // Shows that the range is really used up to its edge. For uniform offsets the chance that 200
  // draws all stay within 9 of 10 is 0.9 to the power of 200, below one in a billion.
  EXPECT_GT(maxDx, 9.0);

  EXPECT_THROW(rw.setUniformRange(Vector(3)), zorvek::models::ModelsException);
  EXPECT_THROW(rw.setUniformRange(Vector(std::vector<double>{-1.0, 0.0})), zorvek::models::ModelsException);
  EXPECT_THROW(rw.setCovariance(SquareMatrix(3)), zorvek::models::ModelsException);
  EXPECT_THROW(rw.setFactor(-1.0), zorvek::models::ModelsException);

  // Values that are not finite, and matrices that are no covariance.
  const double nan = std::nan("");
  for (double bad : {nan, HUGE_VAL}) {
    EXPECT_THROW(rw.setUniformRange(Vector(std::vector<double>{bad, 0.0})), zorvek::models::ModelsException) << bad;
    EXPECT_THROW(rw.setFactor(bad), zorvek::models::ModelsException) << bad;
  }
  SquareMatrix unsymmetric = diag({1.0, 1.0});
  unsymmetric(0, 1) = 0.5;
  const SquareMatrix notCovariances[] = {diag({nan, 1.0}), diag({1.0, -1.0}), unsymmetric,
                                         SquareMatrix(2, 1.0) /* semi-definite: accepted below */};
  for (int i = 0; i < 3; ++i) EXPECT_THROW(rw.setCovariance(notCovariances[i]), zorvek::models::ModelsException) << i;
  // Despite the array's name this entry is accepted: a matrix of ones has the eigenvalues 2 and 0,
  // and an eigenvalue of zero is allowed.
  EXPECT_NO_THROW(rw.setCovariance(notCovariances[3]));
  EXPECT_NO_THROW(rw.setCovariance(SquareMatrix(2)));  // zero: no noise
}

// The models keep the decomposition of their covariances between calls: every change of the
// covariance, the factor or the velocity covariance must show in the next draw, which equals a
// fresh decomposition's draw from the same generator state.
TEST(DynamicModelTest, NoiseFollowsEveryChangeOfTheCovariances) {
  // The off-diagonal 1.5 makes the noise correlated, so scaling by the diagonal alone cannot pass.
  // The matrix is positive definite, with determinant 4 * 1 - 1.5 * 1.5 = 1.75.
  SquareMatrix full(2);
  full(0, 0) = 4.0;
  full(1, 1) = 1.0;
  full(0, 1) = full(1, 0) = 1.5;
  ConstantVelocityModel cv(2);
  const std::vector<std::function<void()>> changes = {
      [&] { cv.setCovariance(diag({1.0, 2.0})); },
      [&] { cv.setFactor(3.0); },
      [&] { cv.setCovariance(full); },
      [&] { cv.setVelocityCovariance(diag({0.5, 0.25})); },
      [&] { cv.setFactor(0.0); },
      [&] { cv.setVelocityCovariance(full); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    // The first draw follows a change directly, the second uses whatever the model kept from the
    // first. Both must match.
    for (int draw = 0; draw < 2; ++draw) {
      Random::seed(11 + i);
      State s(Pose2DTranslation(), {2});
      Vector noise;
      cv.propagate(s, 1, nullptr, nullptr, &noise);
      Random::seed(11 + i);
      Vector pose, velocity;
      // The pose noise is drawn before the velocity noise. Changing that order in the model would
      // give other numbers from the same seed.
      Random::gaussianVector(cv.noiseCovariance(), pose);
      Random::gaussianVector(cv.velocityCovariance(), velocity);
      EXPECT_EQ(noise.toStdVector(), (std::vector<double>{pose[0], pose[1], velocity[0], velocity[1]}))
          << "change " << i << ", draw " << draw;
    }
  }

  RandomWalkModel rw(2);
  rw.setCovariance(full);
  for (double factor : {1.0, 0.25, 2.0}) {
    rw.setFactor(factor);
    Random::seed(5);
    State s{Pose2DTranslation()};
    rw.initSample(s);
    Random::seed(5);
    Random::uniform();  // the uniform offsets, zero here, are drawn first
    Random::uniform();
    Vector expected;
    Random::gaussianVector(rw.noiseCovariance(), expected);
    EXPECT_EQ(data(s), expected.toStdVector()) << "factor " << factor;
  }
}

// A step without noise after one with noise: no leftover of the earlier draw moves the pose or
// shows in the noise handed out.
TEST(DynamicModelTest, StepWithoutNoiseAfterANoisyOne) {
  RandomWalkModel rw(2);
  rw.setCovariance(diag({1.0, 1.0}));
  ConstantVelocityModel cv(2);
  cv.setCovariance(diag({1.0, 1.0}));
  cv.setVelocityCovariance(diag({1.0, 1.0}));
  for (DynamicModel* model : std::vector<DynamicModel*>{&rw, &cv}) {
    // furtherBlockDimensions supplies the blocks the model needs, so one loop can build a fitting
    // state for either model.
    State s(Pose2DTranslation(3.0, 4.0), model->furtherBlockDimensions());
    Vector noise;
    model->propagate(s, 1, nullptr, nullptr, &noise);
    ASSERT_NE(noise[0], 0.0);
    const std::vector<double> before = data(s);
    std::vector<double> expected = before;
    if (model == &cv) {  // the pose moves by the velocity alone
      expected[0] += before[2];
      expected[1] += before[3];
    }
    // The noise vector still holds the values of the first step, so propagate has to overwrite it
    // with zeros and not merely leave it alone.
    model->propagate(s, 0, nullptr, nullptr, &noise);
    EXPECT_EQ(noise.toStdVector(), std::vector<double>(noise.dimension(), 0.0));
    EXPECT_EQ(data(s), expected);
  }
}

// drawNoise and then propagateWithNoise move the states exactly as propagate(state, 1) one by
// one, and leave the generator where those calls leave it, also when a cached second Gaussian
// value is waiting at the start.
TEST(DynamicModelTest, BatchNoiseMovesAsPropagateDoes) {
  RandomWalkModel walk(6);
  SquareMatrix cov = diag({1.0, 2.0, 3.0, 0.5, 0.25, 0.1});
  cov(0, 1) = cov(1, 0) = 0.3;
  walk.setCovariance(cov);
  ConstantVelocityModel cv(2);
  cv.setCovariance(diag({1.0, 2.0}));
  cv.setVelocityCovariance(diag({3.0, 4.0}));
  State withVelocity(Pose2DTranslation(1.0, 2.0), {2});
  withVelocity.setDataFromVector(Vector(std::vector<double>{0.5, -1.0}), 1);
  const std::vector<std::pair<DynamicModel*, State>> cases = {{&walk, State(Pose3DRigid())}, {&cv, withVelocity}};
  for (const auto& c : cases) {
    DynamicModel& model = *c.first;
    // Gaussian values are produced in pairs. Drawing one beforehand leaves its partner cached, so
    // the batch must begin with that value just as the single calls do.
    for (bool spare : {false, true}) {
      const int n = 5;
      std::vector<State> one(n, c.second), batch(n, c.second);
      Random::seed(7);
      if (spare) Random::gaussian();
      for (State& s : one) model.propagate(s, 1);
      // The next value acts as a probe of the generator: it agrees with the one after the batch
      // only if both ways consumed the same number of draws.
      const double nextAfterOne = Random::gaussian();
      Random::seed(7);
      if (spare) Random::gaussian();
      std::vector<double> noise;
      model.drawNoise(n, noise);
      ASSERT_EQ(noise.size(), n * model.noiseRowSize());
      // The noise is stored row by row, one row per state, so state i reads from i *
      // noiseRowSize() on.
      for (int i = 0; i < n; ++i) model.propagateWithNoise(batch[i], &noise[i * model.noiseRowSize()]);
      EXPECT_EQ(Random::gaussian(), nextAfterOne);
      for (int i = 0; i < n; ++i) EXPECT_EQ(data(batch[i]), data(one[i])) << i << " spare " << spare;
    }
  }
  EXPECT_EQ(walk.noiseRowSize(), 6u);
  // Two values for the pose and two for the velocity; the random walk above needs noise for its
  // pose only.
  EXPECT_EQ(cv.noiseRowSize(), 4u);
}
