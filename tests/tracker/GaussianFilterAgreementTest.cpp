// The three Gaussian filters against a reference Kalman filter on a linear constant-velocity
// system, and the behaviour they share: a failed match changes nothing, rows without
// information are left out, a dynamic model without matrices is refused.

#include "FilterTestUtil.h"
#include "TrackerFixtures.h"

#include "zorvek/core/State.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/tracker/InfoFilter.h"
#include "zorvek/tracker/Kalman.h"
#include "zorvek/tracker/UnscentedInfoFilter.h"

#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <string>

namespace zorvek {
namespace test {
namespace {

using core::State;
using math::SquareMatrix;

// The values index kKindNames, so both lists must keep the same order.
enum Kind { KALMAN, INFO, UNSCENTED };
const char* const kKindNames[] = {"Kalman", "InfoFilter", "UnscentedInfoFilter"};

// The filter receives plain pointers to the scene's likelihood and warp, which the scene goes on
// owning, so the scene must outlive the filter.
std::unique_ptr<tracker::Tracker> makeFilter(Kind kind, LinearScene& scene) {
  switch (kind) {
    case KALMAN:
      return std::unique_ptr<tracker::Tracker>(new tracker::Kalman(scene.likelihood.get(), scene.warp.get()));
    case INFO:
      return std::unique_ptr<tracker::Tracker>(new tracker::InfoFilter(scene.likelihood.get(), scene.warp.get()));
    default:
      return std::unique_ptr<tracker::Tracker>(
          new tracker::UnscentedInfoFilter(scene.likelihood.get(), scene.warp.get()));
  }
}

// A linear measurement z = A x with one row of A and one precision, the inverse variance, per
// measured value. Both must have the same length.
struct Rows {
  const char* name;
  RefKalman::Mat A;
  std::vector<double> precision;
};

// Two rows (fewer than the 4 state components) and six rows that also see the velocity.
const Rows kPosition = {"position", {{1, 0, 0, 0}, {0, 1, 0, 0}}, {2.0, 0.5}};
// The state is x, y and their velocities. The fifth row, for example, measures x + 0.5 vx and the
// last one y - 0.5 vy.
const Rows kMixed = {"mixed",
                     {{1, 0, 0, 0}, {0, 1, 0, 0}, {1, 1, 0, 0}, {0, 0, 1, 0}, {1, 0, 0.5, 0}, {0, 1, 0, -0.5}},
                     {2.0, 0.5, 1.0, 4.0, 1.5, 0.8}};
// Copies kMixed.A while the constants are being initialised, so it has to stay below kMixed.
const Rows kMixedEqual = {"mixed, equal precisions", kMixed.A, std::vector<double>(6, 1.0)};

const std::vector<double> kStart = {10.0, -5.0, 1.0, 0.5};
const std::vector<double> kStartCov = {4.0, 4.0, 1.0, 1.0};

// A filter and the reference, both started at kStart with covariance kStartCov.
struct FilterRun {
  explicit FilterRun(Kind kind, size_t nTargets = 1) : filter(makeFilter(kind, scene)) {
    targets = scene.makeTargets(nTargets);
    std::vector<boost::shared_ptr<State>> states;
    std::vector<boost::shared_ptr<SquareMatrix>> covs;
    for (size_t i = 0; i < nTargets; ++i) {
      states.push_back(scene.makeState(kStart[0], kStart[1], kStart[2], kStart[3]));
      covs.push_back(LinearScene::makeCov(kStartCov));
    }
    filter->init(targets, &states, &covs, nullptr);
    // The reference holds a single state. All targets start alike, so it can be compared with
    // whichever target has received the same measurements.
    ref.x = kStart;
    ref.P = toMat(*LinearScene::makeCov(kStartCov));
  }

  // Changes the scene's configuration for the corrections that follow. Association flags and the
  // match result are left as they are, so tests set those separately.
  void setRows(const Rows& rows, const std::vector<double>& z) {
    scene.config->A = rows.A;
    scene.config->precision = rows.precision;
    scene.config->z = z;
  }

  void expectAgreement(size_t target, double tol, const std::string& what) {
    expectNearVec(ref.x, stateData(*targets[target]->outputState()), tol, what + " state");
    expectNearMat(ref.P, *targets[target]->stateCov(), tol, what + " covariance");
  }

  // Declared before filter so that it is constructed first, when makeFilter() takes its pointers,
  // and destroyed last.
  LinearScene scene;
  std::unique_ptr<tracker::Tracker> filter;
  models::TargetPtrVector targets;
  RefKalman ref;
};

// Runs filter and reference side by side over `frames` frames of a simulated trajectory; every
// `repeatEvery` frames a second correction follows without a prediction between.
void runAgainstReference(Kind kind, const Rows& rows, int frames, int repeatEvery) {
  FilterRun run(kind);
  // The fixed seed makes each run draw the same trajectory and noise, so a failure can be
  // reproduced.
  std::mt19937 rng(7);
  std::normal_distribution<double> gauss;
  std::vector<double> truth = {12.0, -4.0, 0.8, 0.6};
  const RefKalman::Mat F = run.scene.F();
  const RefKalman::Mat Q = run.scene.Q();
  for (int f = 0; f < frames; ++f) {
    // Frame 0 corrects the initial estimate directly; prediction starts with frame 1.
    if (f > 0) {
      std::vector<double> next(4, 0.0);
      for (size_t i = 0; i < 4; ++i) {
        for (size_t j = 0; j < 4; ++j) next[i] += F[i][j] * truth[j];
        // Only the diagonal of Q drives the simulated motion. The comparison does not depend on
        // how realistic the trajectory is, because filter and reference receive the same
        // measurements.
        next[i] += std::sqrt(Q[i][i]) * gauss(rng);
      }
      truth = next;
      run.filter->predict(run.targets);
      run.ref.predict(F, Q);
    }
    // With repeatEvery = 5 the frames 1, 6, 11 and so on get two corrections. The test for a
    // positive value comes first, so that 0 means a single correction everywhere and never reaches
    // the modulo.
    const int corrections = repeatEvery > 0 && f % repeatEvery == 1 ? 2 : 1;
    for (int c = 0; c < corrections; ++c) {
      // A second correction draws a new measurement of the same true state instead of repeating
      // the first one.
      std::vector<double> z(rows.A.size(), 0.0);
      for (size_t r = 0; r < rows.A.size(); ++r) {
        for (size_t j = 0; j < 4; ++j) z[r] += rows.A[r][j] * truth[j];
        // A precision of 4 means a standard deviation of 0.5. Rows used here need a positive
        // precision because of this division.
        z[r] += gauss(rng) / std::sqrt(rows.precision[r]);
      }
      run.setRows(rows, z);
      run.filter->correct(run.targets);
      run.ref.correct(rows.A, z, rows.precision);
    }
    // Values stay below ~100 over 50 frames, so 1e-9 is far above the rounding of either side.
    run.expectAgreement(0, 1e-9, "frame " + std::to_string(f));
    // Stops at the first frame that disagrees, since later frames build on the same estimates and
    // would only repeat the error. The check covers the whole running test, so after a failed case
    // the following ones end after their first frame.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(GaussianFilters, AgreeWithReferenceKalmanOnLinearSystem) {
  struct Case {
    Kind kind;
    const Rows* rows;
    int repeatEvery;
  };
  const Case cases[] = {
      {KALMAN, &kPosition, 0},     {KALMAN, &kMixed, 0},        {KALMAN, &kMixed, 5},
      {INFO, &kPosition, 0},       {INFO, &kMixed, 0},          {INFO, &kPosition, 3},
      {INFO, &kMixed, 5},          {UNSCENTED, &kMixedEqual, 0}, {UNSCENTED, &kMixed, 0},
      {UNSCENTED, &kPosition, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kKindNames[c.kind]) + ", " + c.rows->name + ", second correction every " +
                 std::to_string(c.repeatEvery));
    // 50 frames let a small error in the covariance recursion build up until it exceeds the
    // tolerance.
    runAgainstReference(c.kind, *c.rows, 50, c.repeatEvery);
  }
}

// One target started at kStart with covariance prior * I, predicted when asked, then corrected
// once with the rows (measured values from kHugePriorZ).
const std::vector<double> kHugePriorZ = {13.0, -4.0, 9.0, 1.5, 11.0, -5.0};

struct OneCorrection {
  RefKalman::Mat P;
  std::vector<double> x;
};

OneCorrection correctOnce(Kind kind, const Rows& rows, double prior, bool predictFirst) {
  FilterRun run(kind);
  std::vector<boost::shared_ptr<State>> states{run.scene.makeState(kStart[0], kStart[1], kStart[2], kStart[3])};
  std::vector<boost::shared_ptr<SquareMatrix>> covs{LinearScene::makeCov(std::vector<double>(4, prior))};
  run.filter->init(run.targets, &states, &covs, nullptr);
  if (predictFirst) run.filter->predict(run.targets);
  run.setRows(rows, std::vector<double>(kHugePriorZ.begin(), kHugePriorZ.begin() + rows.A.size()));
  run.filter->correct(run.targets);
  return {toMat(*run.targets[0]->stateCov()), stateData(*run.targets[0]->outputState())};
}

std::string hugePriorCase(const char* rows, bool predictFirst, double prior) {
  std::ostringstream name;
  name << rows << (predictFirst ? ", predicted first" : "") << ", prior " << prior;
  return name.str();
}

// Entries of a covariance are compared on the scale of their correlation, sqrt(P_ii P_jj), so
// that a measured variance of ~1 beside an unmeasured one of the prior's size is checked as
// closely as that one.
void expectSameGaussian(const OneCorrection& expected, const OneCorrection& actual, double tol) {
  for (size_t r = 0; r < 4; ++r) {
    for (size_t c = 0; c < 4; ++c) {
      EXPECT_NEAR(expected.P[r][c], actual.P[r][c], tol * std::sqrt(expected.P[r][r]) * std::sqrt(expected.P[c][c]))
          << "P(" << r << ", " << c << ")";
    }
    EXPECT_NEAR(expected.x[r], actual.x[r], tol * (1.0 + std::fabs(expected.x[r]))) << "x[" << r << "]";
  }
}

// A prior far wider than the measurements ("unknown start") on a state that the rows observe
// whole: the information form adds information and cannot cancel, so it is the truth here.
TEST(GaussianFilters, KalmanMatchesInformationFormUnderHugePriors) {
  const Rows eachComponent = {"each component", {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}},
                              {1.0, 2.0, 0.5, 4.0}};
  const Rows fourMixed = {"four mixed", {{1, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 1, 0}, {0.3, 1, 0, -1}},
                          {1.0, 2.0, 0.5, 4.0}};
  // Four rows (M = N) take the covariance form of the gain, six rows its information form.
  const Rows* const rowSets[] = {&eachComponent, &fourMixed, &kMixed};
  const double priors[] = {1.0,  1e4,  1e8,  1e15, 1e16,  1e20,  1e21,  1e22,  1e24,  1e26, 1e30,
                           1e33, 1e40, 1e50, 1e77, 1e100, 1e150, 1e200, 1e250, 1e299, 1e300};
  for (const Rows* rows : rowSets) {
    for (bool predictFirst : {false, true}) {
      for (double prior : priors) {
        SCOPED_TRACE(hugePriorCase(rows->name, predictFirst, prior));
        // Both sides agree to 1e-14 of each scale here; P = (I - K H) P was off by 4e-9 at a
        // prior of 1e8 and gave P = 0 from 1e16 on.
        expectSameGaussian(correctOnce(INFO, *rows, prior, predictFirst),
                           correctOnce(KALMAN, *rows, prior, predictFirst), 1e-12);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// Rows that measure positions only, leaving components unobserved: the information filter's
// P^-1 + H^T R H is then numerically singular for huge priors, so the truth is the closed form.
// Per axis (position a, velocity a + 2) the prior block is B = [[p, 0], [0, p]], or after a
// prediction [[2p + q, p], [p, p + qv]]; a position measured with precision R gives, with
// s = B00 + 1/R and written without differences of large values,
//   P00 = B00 (1/R) / s,  P01 = B01 (1/R) / s,  P11 = B11 - B01 (B01 / s),  x += (B00, B01) / s * e.
TEST(GaussianFilters, KalmanKeepsTheMeasuredVarianceUnderHugePriors) {
  const Rows oneRow = {"x only", {{1, 0, 0, 0}}, {1.0}};
  const Rows* const rowSets[] = {&oneRow, &kPosition};
  const double priors[] = {1.0,  1e8,  1e16, 1e20,  1e21,  1e22,  1e24,  1e26,  1e30, 1e33,
                           1e40, 1e50, 1e77, 1e100, 1e150, 1e200, 1e250, 1e299, 1e300};
  for (const Rows* rows : rowSets) {
    for (bool predictFirst : {false, true}) {
      for (double p : priors) {
        SCOPED_TRACE(hugePriorCase(rows->name, predictFirst, p));
        const LinearScene scene;
        OneCorrection expected{RefKalman::Mat(4, std::vector<double>(4, 0.0)), kStart};
        for (size_t a = 0; a < 2; ++a) {
          const size_t v = a + 2;
          double B00 = p, B01 = 0.0, B11 = p;
          if (predictFirst) {
            B00 = 2.0 * p + scene.q;
            B01 = p;
            B11 = p + scene.qv;
            expected.x[a] = kStart[a] + kStart[v];
          }
          if (a < rows->A.size()) {
            const double variance = 1.0 / rows->precision[a];
            const double s = B00 + variance;
            const double e = kHugePriorZ[a] - expected.x[a];
            expected.x[a] += B00 / s * e;
            expected.x[v] += B01 / s * e;
            B11 -= B01 * (B01 / s);
            B00 *= variance / s;
            B01 *= variance / s;
          }
          expected.P[a][a] = B00;
          expected.P[a][v] = expected.P[v][a] = B01;
          expected.P[v][v] = B11;
        }
        expectSameGaussian(expected, correctOnce(KALMAN, *rows, p, predictFirst), 1e-12);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(GaussianFilters, FailedMatchChangesNothing) {
  for (Kind kind : {KALMAN, INFO, UNSCENTED}) {
    SCOPED_TRACE(kKindNames[kind]);
    FilterRun run(kind);
    run.setRows(kMixed, std::vector<double>(6, 3.0));
    run.filter->predict(run.targets);
    models::Target& t = *run.targets[0];
    // The snapshot is taken by value after the prediction, so it shows the state that correct()
    // starts from and cannot change along with the target.
    std::vector<std::vector<double>> hypos;
    for (size_t k = 0; k < t.nofStates(); ++k) hypos.push_back(stateData(*t.state(k)));
    const std::vector<double> out = stateData(*t.outputState());
    const RefKalman::Mat P = toMat(*t.stateCov());

    run.scene.config->result = 1;  // the likelihood's explicit model returns -1
    run.filter->correct(run.targets);
    // The comparison is exact on purpose: even recomputing the same estimate with different
    // rounding would count as a change.
    for (size_t k = 0; k < t.nofStates(); ++k) EXPECT_EQ(hypos[k], stateData(*t.state(k)));
    EXPECT_EQ(out, stateData(*t.outputState()));
    EXPECT_EQ(P, toMat(*t.stateCov()));
  }
}

TEST(GaussianFilters, RowsWithoutAssociationOrPrecisionAreLeftOut) {
  // Row 1 is not associated, row 2 has precision 0: only row 0 is a measurement.
  const Rows rows = {"partly valid", {{1, 0, 0, 0}, {0, 1, 0, 0}, {1, 1, 0, 0}}, {2.0, 1.0, 0.0}};
  // The two excluded values are far from the start, where y is -5 and x + y is 5, so using either
  // of them would shift the estimate well beyond the tolerance.
  const std::vector<double> z = {13.0, 40.0, -30.0};
  for (Kind kind : {KALMAN, INFO, UNSCENTED}) {
    SCOPED_TRACE(kKindNames[kind]);
    FilterRun run(kind);
    run.setRows(rows, z);
    run.scene.config->assoc = {1, 0, 1};
    run.filter->predict(run.targets);
    run.ref.predict(run.scene.F(), run.scene.Q());
    run.filter->correct(run.targets);
    // The reference has no association flags; precision 0 removes row 1 there just as the missing
    // association does in the filter.
    run.ref.correct(rows.A, z, {2.0, 0.0, 0.0});
    run.expectAgreement(0, 1e-9, "");
  }
}

TEST(GaussianFilters, TargetWithoutMeasurementKeepsItsEstimate) {
  // Three ways to end up without information: no rows at all, rows that are all unassociated, and
  // rows whose precisions are all 0.
  struct Case {
    const char* name;
    Rows rows;
    std::vector<int> assoc;
  };
  const Case cases[] = {
      {"no rows", {"", {}, {}}, {}},
      {"no associated row", {"", {{1, 0, 0, 0}, {0, 1, 0, 0}}, {1.0, 1.0}}, {0, 0}},
      {"only zero precisions", {"", {{1, 0, 0, 0}, {0, 1, 0, 0}}, {0.0, 0.0}}, {}},
  };
  for (const Case& c : cases) {
    for (Kind kind : {KALMAN, INFO, UNSCENTED}) {
      SCOPED_TRACE(std::string(kKindNames[kind]) + ", " + c.name);
      FilterRun run(kind);
      // The value 50 is far from the predicted state, so a row used by mistake would show up.
      run.setRows(c.rows, std::vector<double>(c.rows.A.size(), 50.0));
      run.scene.config->assoc = c.assoc;
      run.filter->predict(run.targets);
      run.ref.predict(run.scene.F(), run.scene.Q());
      run.filter->correct(run.targets);
      // The reference was only predicted, never corrected, so agreement means that correct() left
      // the predicted state and covariance in place.
      run.expectAgreement(0, 1e-9, "");
    }
  }
}

// StepModel hands out no transition or process-noise matrix: the prediction step that Kalman and
// InfoFilter share refuses it and leaves P as init gave it.
TEST(GaussianFilters, PredictRefusesADynamicModelWithoutMatrices) {
  for (Kind kind : {KALMAN, INFO}) {
    SCOPED_TRACE(kKindNames[kind]);
    LinearScene scene;
    std::unique_ptr<tracker::Tracker> filter = makeFilter(kind, scene);
    TranslationModel translation;
    models::TargetPtrVector targets = translation.targets(1);
    // The targets come from a translation model with two state components, hence the two variances
    // below. The linear scene only supplies the likelihood and warp needed to construct the
    // filter.
    std::vector<boost::shared_ptr<State>> states{stateAt(translation.model, 1.0, 2.0)};
    std::vector<boost::shared_ptr<SquareMatrix>> covs{LinearScene::makeCov({2.0, 3.0})};
    filter->init(targets, &states, &covs, nullptr);
    // The message starts with the filter's class name, so the entries of kKindNames are also part
    // of the expected text.
    expectTrackerError([&] { filter->predict(targets); },
                       std::string(kKindNames[kind]) +
                           "::predict(): the dynamic model handed out no transition or process-noise matrix");
    const SquareMatrix& P = *targets[0]->stateCov();
    EXPECT_EQ(2.0, P(0, 0));
    EXPECT_EQ(0.0, P(0, 1));
    EXPECT_EQ(0.0, P(1, 0));
    EXPECT_EQ(3.0, P(1, 1));
  }
}

}  // namespace
}  // namespace test
}  // namespace zorvek
