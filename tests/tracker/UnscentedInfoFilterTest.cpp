/*
 * Checks the unscented information filter on a linear scene with four state components, where the
 * right mean and covariance can be worked out by hand or with a plain Kalman reference. A test
 * builds an UnscentedScene, places its targets through init(), runs the filter and reads back the
 * sigma points, output state and covariance kept in the targets. The measurement model lives in
 * the scene's config, which has to be filled before correct() is called. The error tests name the
 * message they expect, and two tests also check which targets a failed correction must leave
 * untouched.
 */
#include "FilterTestUtil.h"

#include "zorvek/core/State.h"
#include "zorvek/math/Matrix.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/tracker/UnscentedInfoFilter.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace zorvek {
namespace test {
namespace {

using core::State;
using math::SquareMatrix;

// The filter gets raw pointers to objects that scene owns, so scene must stay declared before
// filter: members are built in declaration order and destroyed in reverse.
struct UnscentedScene {
  UnscentedScene() : filter(scene.likelihood.get(), scene.warp.get()) {}

  // Starts all n targets from the same mean and covariance. The covariance vector holds n pointers
  // to one matrix, not n copies, and mean needs at least four entries. The counts argument stays
  // null because this filter refuses particle counts.
  models::TargetPtrVector init(size_t n, const std::vector<double>& mean, boost::shared_ptr<SquareMatrix> cov) {
    models::TargetPtrVector targets = scene.makeTargets(n);
    std::vector<boost::shared_ptr<State>> states;
    std::vector<boost::shared_ptr<SquareMatrix>> covs;
    for (size_t i = 0; i < n; ++i) {
      states.push_back(scene.makeState(mean[0], mean[1], mean[2], mean[3]));
      covs.push_back(cov);
    }
    filter.init(targets, &states, &covs, nullptr);
    return targets;
  }

  LinearScene scene;
  tracker::UnscentedInfoFilter filter;
};

// The four values differ from each other, so a swapped or dropped component shows in the
// comparisons.
const std::vector<double> kMean = {2.0, -1.0, 0.5, 0.25};

// Couples components 0-1, 0-2 and 1-3, and stays positive definite because each diagonal entry
// exceeds the sum of the absolute values beside it: the tightest row is the last, 0.5 against 0.2.
// New values must keep both symmetry and this property, or init() will reject the matrix.
boost::shared_ptr<SquareMatrix> fullCov() {
  boost::shared_ptr<SquareMatrix> P = LinearScene::makeCov({2.0, 1.5, 1.0, 0.5});
  (*P)(0, 1) = (*P)(1, 0) = 0.4;
  (*P)(0, 2) = (*P)(2, 0) = -0.3;
  (*P)(1, 3) = (*P)(3, 1) = 0.2;
  return P;
}

TEST(UnscentedInfoFilter, SigmaPointsCarryTheMeanAndCovariance) {
  UnscentedScene s;
  models::TargetPtrVector targets = s.init(1, kMean, fullCov());
  const models::Target& t = *targets[0];
  ASSERT_EQ(8u, t.nofStates());  // 2N for the data length N = 4
  // The cast is needed only because t is const here; the weights are read, not changed.
  for (double w : *const_cast<models::Target&>(t).weightVec()) EXPECT_DOUBLE_EQ(1.0 / 8.0, w);

  // Weights 1/(2N): sample mean = x, sample covariance = P; pairs k, k + N mirror each other.
  std::vector<double> mean(4, 0.0);
  RefKalman::Mat cov(4, std::vector<double>(4, 0.0));
  for (size_t k = 0; k < 8; ++k) {
    const std::vector<double> p = stateData(*t.state(k));
    // Adding 4 modulo 8 finds the partner from either half: point 1 pairs with 5, and 5 with 1.
    // The two offsets cancel, so in component 0 each pair must add up to 2 * 2.0 = 4.
    const std::vector<double> mirror = stateData(*t.state((k + 4) % 8));
    for (size_t i = 0; i < 4; ++i) {
      mean[i] += p[i] / 8.0;
      EXPECT_NEAR(2.0 * kMean[i], p[i] + mirror[i], 1e-12);
      // Deviations are taken from the known mean and divided by 8, not 7, because the points
      // represent the distribution exactly instead of estimating it from a random sample.
      for (size_t j = 0; j < 4; ++j) cov[i][j] += (p[i] - kMean[i]) * (p[j] - kMean[j]) / 8.0;
    }
  }
  expectNearVec(kMean, mean, 1e-12, "mean");
  expectNearMat(cov, *fullCov(), 1e-12, "covariance");
}

TEST(UnscentedInfoFilter, SpreadIsSqrtOfNP) {
  // N P = 0.5 in the first component, which the other components do not mix with: its sigma
  // points are mean +- 0.5^0.5.
  UnscentedScene s;
  // With N = 4 and variance 0.125 the product is 0.5, so the two points lie at about 1.293 and
  // 2.707.
  models::TargetPtrVector targets = s.init(1, kMean, LinearScene::makeCov({0.125, 2.0, 2.0, 2.0}));
  std::vector<double> first;
  for (size_t k = 0; k < 8; ++k) {
    const double v = stateData(*targets[0]->state(k))[0];
    // The covariance is diagonal, so the six points spread along other components keep 2.0 here
    // and are skipped; exactly two must remain.
    if (std::fabs(v - kMean[0]) > 1e-9) first.push_back(v);
  }
  // Sorting makes the checks independent of whether the filter stores the plus or the minus point
  // first.
  std::sort(first.begin(), first.end());
  ASSERT_EQ(2u, first.size());
  EXPECT_NEAR(2.0 - std::sqrt(0.5), first[0], 1e-12);
  EXPECT_NEAR(2.0 + std::sqrt(0.5), first[1], 1e-12);
}

TEST(UnscentedInfoFilter, RequiresTwoNSigmaPoints) {
  UnscentedScene s;
  models::TargetPtrVector targets = s.init(1, kMean, fullCov());
  // Five states instead of the required eight: predict(), correct() and computeSigmaPoints() must
  // each notice this themselves.
  targets[0]->resizeStateVec(5);
  const char* message = "ERROR: Unscented Information Filter requires 2N sigma points!";
  expectTrackerError([&] { s.filter.predict(targets); }, message);
  expectTrackerError([&] { s.filter.correct(targets); }, message);
  expectTrackerError([&] { s.filter.computeSigmaPoints(targets[0]); }, message);
  // The maximum number of targets, used as an ID, is already out of range.
  expectTrackerError([&] { s.filter.getInfoFilterData(models::Target::maxNoTargets()); }, "ERROR: too high target ID!");
}

TEST(UnscentedInfoFilter, InitRejectsBadArguments) {
  const char* both = "ERROR: Information Filter must be initialized with a state and covariance for each target!";
  // One faulty init() call and the message it must produce. The call receives a new scene with a
  // single target, so no case sees what another left behind.
  struct Case {
    const char* name;
    std::function<void(UnscentedScene&, models::TargetPtrVector&)> call;
    const char* message;
  };
  const Case cases[] = {
      {"particle counts",
       [](UnscentedScene& s, models::TargetPtrVector& t) {
         // The states are null as well, yet the message about hypotheses is expected, so the
         // counts must be checked before the states.
         std::vector<int> counts;
         s.filter.init(t, nullptr, nullptr, &counts);
       },
       "ERROR: Only one target hypothesis for this tracker!"},
      {"no states", [](UnscentedScene& s, models::TargetPtrVector& t) { s.filter.init(t, nullptr, nullptr, nullptr); },
       both},
      {"no covariances",
       [](UnscentedScene& s, models::TargetPtrVector& t) {
         std::vector<boost::shared_ptr<State>> states{s.scene.makeState(0, 0, 0, 0)};
         s.filter.init(t, &states, nullptr, nullptr);
       },
       both},
      {"two states for one target",
       [](UnscentedScene& s, models::TargetPtrVector& t) {
         // The covariances are missing too, but the size message is expected: the number of states
         // is compared before the covariances are looked at.
         std::vector<boost::shared_ptr<State>> states{s.scene.makeState(0, 0, 0, 0), s.scene.makeState(0, 0, 0, 0)};
         s.filter.init(t, &states, nullptr, nullptr);
       },
       "ERROR: state and target vectors have a different size!"},
      {"no covariance for the state",
       [](UnscentedScene& s, models::TargetPtrVector& t) {
         std::vector<boost::shared_ptr<State>> states{s.scene.makeState(0, 0, 0, 0)};
         // An empty vector, unlike the null pointer of the earlier case, counts as given and fails
         // on its size.
         std::vector<boost::shared_ptr<SquareMatrix>> covs;
         s.filter.init(t, &states, &covs, nullptr);
       },
       "ERROR: covariance and target vectors have a different size!"},
      {"a null state",
       [](UnscentedScene& s, models::TargetPtrVector& t) {
         std::vector<boost::shared_ptr<State>> states{nullptr};
         // The covariance is valid, so that the null state is the only thing to reject.
         std::vector<boost::shared_ptr<SquareMatrix>> covs{LinearScene::makeCov({1, 1, 1, 1})};
         s.filter.init(t, &states, &covs, nullptr);
       },
       "UnscentedInfoFilter::init(): state 0 is null"},
      // The sigma points of a negative-definite matrix would spread its absolute value instead.
      {"a negative-definite covariance",
       [](UnscentedScene& s, models::TargetPtrVector& t) {
         std::vector<boost::shared_ptr<State>> states{s.scene.makeState(0, 0, 0, 0)};
         // A single negative eigenvalue, -2, is enough for rejection although the other three are
         // 1.
         std::vector<boost::shared_ptr<SquareMatrix>> covs{LinearScene::makeCov({1, -2, 1, 1})};
         s.filter.init(t, &states, &covs, nullptr);
       },
       "UnscentedInfoFilter::init(): covariance 0 is not a covariance (finite, symmetric, no negative eigenvalue)"},
      {"an unsymmetric covariance",
       [](UnscentedScene& s, models::TargetPtrVector& t) {
         std::vector<boost::shared_ptr<State>> states{s.scene.makeState(0, 0, 0, 0)};
         // Only one of the two mirrored entries is changed below, which breaks the symmetry.
         std::vector<boost::shared_ptr<SquareMatrix>> covs{LinearScene::makeCov({1, 1, 1, 1})};
         (*covs[0])(0, 1) = 0.5;
         s.filter.init(t, &states, &covs, nullptr);
       },
       "UnscentedInfoFilter::init(): covariance 0 is not a covariance (finite, symmetric, no negative eigenvalue)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnscentedScene s;
    models::TargetPtrVector targets = s.scene.makeTargets(1);
    expectTrackerError([&] { c.call(s, targets); }, c.message);
  }
}

TEST(UnscentedInfoFilter, MeasurementLengthMustNotChangeBetweenSigmaPoints) {
  UnscentedScene s;
  models::TargetPtrVector targets = s.init(1, kMean, fullCov());
  LinearConfig& c = *s.scene.config;
  // Five identical rows, all measuring component 0, give the model enough rows for the longer of
  // the two lengths used below.
  c.A = RefKalman::Mat(5, std::vector<double>{1, 0, 0, 0});
  c.precision = std::vector<double>(5, 1.0);
  c.z = std::vector<double>(5, 1.0);
  // The lengths 5 and 4 differ between calls for the same target, so the sigma points cannot be
  // combined into one measurement.
  c.rowsPerCall = {5, 4};
  expectTrackerError([&] { s.filter.correct(targets); },
                     "ERROR: Measurement length should never change between sigma points!");
}

TEST(UnscentedInfoFilter, SingularInformationMatrixKeepsThePrediction) {
  UnscentedScene s;
  // A variance of 1e20 leaves about 1e-20 of prior information per component. The measurement
  // below adds 1 to component 0 only, so the other three stay practically without information and
  // the matrix counts as singular.
  models::TargetPtrVector targets = s.init(1, {0, 0, 0, 0}, LinearScene::makeCov({1e20, 1e20, 1e20, 1e20}));
  s.filter.predict(targets);
  models::Target& t = *targets[0];
  // The snapshot is taken after predict(), since the prediction, not the initial state, is what
  // has to survive the failed correction.
  std::vector<std::vector<double>> hypos;
  for (size_t k = 0; k < t.nofStates(); ++k) hypos.push_back(stateData(*t.state(k)));
  const std::vector<double> out = stateData(*t.outputState());
  const RefKalman::Mat P = toMat(*t.stateCov());

  s.scene.config->A = {{1, 0, 0, 0}};
  s.scene.config->precision = {1.0};
  s.scene.config->z = {2.0};
  expectTrackerError([&] { s.filter.correct(targets); }, "ERROR: The information matrix is singular!");
  // Exact equality, without a tolerance: sigma points, output state and covariance must not even
  // be recomputed.
  for (size_t k = 0; k < t.nofStates(); ++k) EXPECT_EQ(hypos[k], stateData(*t.state(k)));
  EXPECT_EQ(out, stateData(*t.outputState()));
  EXPECT_EQ(P, toMat(*t.stateCov()));
}

TEST(UnscentedInfoFilter, FailedMatchOfOneTargetLeavesTheOthersCorrected) {
  UnscentedScene s;
  models::TargetPtrVector targets = s.init(2, kMean, fullCov());
  s.filter.predict(targets);
  // The reference starts from the filter's own prediction for target 1, so this test compares the
  // correction step alone.
  RefKalman ref;
  ref.x = stateData(*targets[1]->outputState());
  ref.P = toMat(*targets[1]->stateCov());
  const std::vector<double> predicted0 = stateData(*targets[0]->outputState());
  const RefKalman::Mat predictedP0 = toMat(*targets[0]->stateCov());

  LinearConfig& c = *s.scene.config;
  c.A = {{1, 0, 0, 0}, {0, 1, 0, 0}};
  c.precision = {1.0, 2.0};
  c.z = {3.0, -2.0};
  // Failure is selected by the target's ID, which need not equal its index in the vector.
  c.failTargetId = static_cast<int>(targets[0]->getTargetId());
  // The call must return normally: a failed match of one target is no reason to throw or to skip
  // the rest.
  s.filter.correct(targets);
  ref.correct(c.A, c.z, c.precision);

  // Target 0 keeps its prediction bit for bit, while target 1 goes through matrix arithmetic and
  // is compared with a tolerance.
  EXPECT_EQ(predicted0, stateData(*targets[0]->outputState()));
  EXPECT_EQ(predictedP0, toMat(*targets[0]->stateCov()));
  expectNearVec(ref.x, stateData(*targets[1]->outputState()), 1e-9, "corrected target");
  expectNearMat(ref.P, *targets[1]->stateCov(), 1e-9, "corrected target");
}

}  // namespace
}  // namespace test
}  // namespace zorvek
