/*
 * Compares GaussNewton::gaussNewtonUpdate() with an independent dense solution of the same
 * least-squares problem. Records come from a seeded generator, Dense sums their normal equations
 * and solves them by SVD, and incrementDistance() holds the pose's accumulated increment against
 * that result. The fixture switches robust weighting off so that the plain cases stay linear;
 * single tests then add a prior, damping, a step scale or Huber weights and make the same change
 * to the reference. The fixture's pose adds up the steps taken from it, so a test that needs a
 * fresh start creates its own.
 */
#include "zorvek/core/util/GaussNewton.h"

#include "zorvek/core/cvdata/measurement/T_MEAS_FEAT.h"
#include "zorvek/core/cvdata/pose/Pose2DRotScale.h"
#include "zorvek/core/util/Exception.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using zorvek::core::cvdata::Pose2DRotScale;
using zorvek::core::cvdata::T_MEAS_FEAT;
using zorvek::core::util::GaussNewton;
using zorvek::math::SquareMatrix;
using zorvek::math::Vector;

namespace {

// Sizes the records' Jacobians, the reference matrices and the loops over the pose's increment, so
// it has to equal the degrees of freedom of Pose2DRotScale.
constexpr unsigned kDof = 5;

// A record of n features of dimension 2 with random Jacobian, residuals and SPD precision blocks.
T_MEAS_FEAT randomRecord(size_t n, std::mt19937& rng) {
  std::normal_distribution<double> g(0.0, 1.0);
  T_MEAS_FEAT m(n, 2, kDof, nullptr);
  for (auto& row : m.Jac)
    for (double& x : row) x = g(rng);
  for (double& x : m.E) x = 0.5 * g(rng);
  for (size_t i = 0; i < n; ++i) {
    const double a = g(rng), b = g(rng), c = g(rng);
    // L = [[1 + |a|, 0], [b, 1 + |c|]], block = L L^T.
    const double l00 = 1.0 + std::fabs(a), l10 = b, l11 = 1.0 + std::fabs(c);
    // Block i is a row-major 2 x 2 matrix starting at entry 4 * i. The 1 + |.| on the diagonal of
    // L keeps it invertible, which makes the block positive definite: a = 1, b = 2, c = 0 gives
    // [[4, 4], [4, 5]] with determinant 4.
    double* R = &m.R[4 * i];
    R[0] = l00 * l00;
    R[1] = l00 * l10;
    R[2] = l00 * l10;
    R[3] = l10 * l10 + l11 * l11;
  }
  return m;
}

// Dense reference: rows of (J^T, e, W) stacked over records, weighted least squares with an
// optional prior (P, g = P d), solved by SVD.
struct Dense {
  // Sums of J^T W J and J^T W e over the calls of add(). Tests also change them directly, to put a
  // prior or damping into the reference.
  cv::Mat N = cv::Mat::zeros(kDof, kDof, CV_64F);
  cv::Mat rhs = cv::Mat::zeros(kDof, 1, CV_64F);

  // Adds one record, its precisions scaled by weight. It does not look at assoc, so a feature to
  // be left out is named by skipFeature; the default -1 matches none.
  void add(const T_MEAS_FEAT& m, double weight = 1.0, int skipFeature = -1) {
    const size_t n = m.getNMeas();
    cv::Mat J(static_cast<int>(2 * n), kDof, CV_64F), W = cv::Mat::zeros(2 * n, 2 * n, CV_64F), e(2 * n, 1, CV_64F);
    for (size_t i = 0; i < n; ++i)
      for (int a = 0; a < 2; ++a) {
        // Row of component a of feature i: the second value of feature 2 is row 5. Jac is stored
        // with the degree of freedom first, hence the swapped indices below.
        const int r = static_cast<int>(2 * i) + a;
        e.at<double>(r) = m.E[r];
        for (unsigned j = 0; j < kDof; ++j) J.at<double>(r, j) = m.Jac[j][r];
        // Skipping comes after e and J are filled, because those matrices start uninitialised; the
        // zero rows left in W then cancel the feature whatever its residual is.
        if (static_cast<int>(i) == skipFeature) continue;
        for (int c = 0; c < 2; ++c) W.at<double>(r, static_cast<int>(2 * i) + c) = weight * m.R[4 * i + 2 * a + c];
      }
    N += J.t() * W * J;
    rhs += J.t() * W * e;
  }
  cv::Mat step() const {
    cv::Mat x;
    // SVD also solves a rank-deficient N, giving the minimum-norm solution that the test of the
    // singular system compares with.
    cv::solve(N, rhs, x, cv::DECOMP_SVD);
    return x;
  }
};

// Largest absolute difference over the components, so one tolerance bounds them all.
double incrementDistance(Pose2DRotScale& pose, const cv::Mat& expected) {
  Vector inc;
  pose.getIncrement(inc);
  double d = 0.0;
  for (unsigned j = 0; j < kDof; ++j) d = std::max(d, std::fabs(inc[j] - expected.at<double>(j)));
  return d;
}

class GaussNewtonTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The reference weighs features by 1 unless told otherwise, so Huber weights would make the
    // two solutions differ. Tests that set parameters later do not call init() again and still
    // expect them to take effect.
    gn.setParameter<bool>(GaussNewton::robustWeighting, false);
    gn.init();
  }
  GaussNewton gn;
  Pose2DRotScale pose;
  // GoogleTest builds a new fixture for each test, so a test draws the same numbers whatever ran
  // before it.
  std::mt19937 rng{7};
};

TEST_F(GaussNewtonTest, StepAndCovarianceEqualWeightedLeastSquaresOverAllRecords) {
  T_MEAS_FEAT a = randomRecord(6, rng), b = randomRecord(4, rng);
  Dense ref;
  ref.add(a);
  ref.add(b);
  const cv::Mat x = ref.step();
  SquareMatrix cov;
  const double step = gn.gaussNewtonUpdate({&a, &b}, pose, nullptr, nullptr, &cov);

  EXPECT_LT(incrementDistance(pose, x), 1e-10);
  // The return value is the length of the step, not the remaining error.
  EXPECT_NEAR(step, cv::norm(x), 1e-10);
  const cv::Mat covRef = ref.N.inv(cv::DECOMP_SVD);
  ASSERT_EQ(cov.dimension(), kDof);
  for (unsigned r = 0; r < kDof; ++r)
    for (unsigned c = 0; c < kDof; ++c) EXPECT_NEAR(cov(r, c), covRef.at<double>(r, c), 1e-10);

  // A second step from the moved pose adds to the increment (the records are unchanged, so
  // the increment doubles).
  gn.gaussNewtonUpdate({&a, &b}, pose, nullptr, nullptr, nullptr);
  EXPECT_LT(incrementDistance(pose, 2.0 * x), 1e-10);
}

TEST_F(GaussNewtonTest, UnassociatedValuesAndNullRecordsAreLeftOut) {
  T_MEAS_FEAT a = randomRecord(5, rng);
  // assoc has one entry per value, not per feature: feature 2 of dimension 2 owns values 4 and 5.
  // Their residuals of 1e6 would swamp the step if they were still read.
  a.assoc[4] = a.assoc[5] = 0;  // feature 2 without association
  a.E[4] = a.E[5] = 1e6;
  Dense ref;
  ref.add(a, 1.0, 2);
  gn.gaussNewtonUpdate({&a, nullptr}, pose, nullptr, nullptr, nullptr);
  EXPECT_LT(incrementDistance(pose, ref.step()), 1e-9);

  // setNMeas below the sized count: only the reported features are read.
  T_MEAS_FEAT b = randomRecord(5, rng);
  T_MEAS_FEAT first3 = b;
  // The comparison relies on the shrunken copy keeping the values of its first three features.
  first3.resizeAll(3, 2, kDof, nullptr);
  b.setNMeas(3);
  // Values 6 and 8 belong to features 3 and 4, which the lists still hold but the lowered count
  // excludes.
  b.E[6] = b.E[8] = 1e6;
  Pose2DRotScale p1, p2;
  gn.gaussNewtonUpdate({&b}, p1, nullptr, nullptr, nullptr);
  gn.gaussNewtonUpdate({&first3}, p2, nullptr, nullptr, nullptr);
  Vector i1, i2;
  p1.getIncrement(i1);
  p2.getIncrement(i2);
  for (unsigned j = 0; j < kDof; ++j) EXPECT_DOUBLE_EQ(i1[j], i2[j]);
}

TEST_F(GaussNewtonTest, PriorAddsItsInformationAndPullsTowardsThePriorPose) {
  T_MEAS_FEAT a = randomRecord(3, rng);
  SquareMatrix P(kDof);
  Vector d(kDof);
  for (unsigned j = 0; j < kDof; ++j) {
    P(j, j) = 2.0 + j;
    d[j] = 0.1 * (j + 1.0);
  }
  // The off-diagonal term shows that the whole matrix is used, not just its diagonal; P stays
  // positive definite.
  P(0, 1) = P(1, 0) = 0.5;
  Vector pd(kDof);
  cv::Mat pdm = P.mat() * d.mat();
  for (unsigned j = 0; j < kDof; ++j) pd[j] = pdm.at<double>(j);

  Dense ref;
  ref.add(a);
  ref.N += P.mat();
  // The prior term is (x + d)^T P (x + d), so its normal equations read P x = -P d. That gives the
  // minus sign here and the step of -d when there are no features.
  ref.rhs -= pdm;
  SquareMatrix cov;
  gn.gaussNewtonUpdate({&a}, pose, &pd, &P, &cov);
  EXPECT_LT(incrementDistance(pose, ref.step()), 1e-10);
  const cv::Mat covRef = ref.N.inv();
  EXPECT_NEAR(cov(0, 1), covRef.at<double>(0, 1), 1e-12);

  // No features: the step lands on the prior pose (increment -d).
  Pose2DRotScale q;
  gn.gaussNewtonUpdate({}, q, &pd, &P, nullptr);
  EXPECT_LT(incrementDistance(q, -d.mat()), 1e-12);
}

TEST_F(GaussNewtonTest, SingularSystemMakesNoStepAndReportsNoInformation) {
  T_MEAS_FEAT a = randomRecord(1, rng);  // 2 values for 5 degrees of freedom
  SquareMatrix cov;
  EXPECT_EQ(gn.gaussNewtonUpdate({&a}, pose, nullptr, nullptr, &cov), 0.0);
  EXPECT_LT(incrementDistance(pose, cv::Mat::zeros(kDof, 1, CV_64F)), 1e-15);
  // Without information the variances are infinite and the covariances zero, so a caller cannot
  // mistake the result for a certain pose.
  for (unsigned r = 0; r < kDof; ++r)
    for (unsigned c = 0; c < kDof; ++c)
      EXPECT_EQ(cov(r, c), r == c ? std::numeric_limits<double>::infinity() : 0.0);

  // With SVD the minimum-norm step is taken.
  gn.setParameter<bool>(GaussNewton::useSVD, true);
  EXPECT_GT(gn.gaussNewtonUpdate({&a}, pose, nullptr, nullptr, nullptr), 0.0);
  Dense ref;
  ref.add(a);
  EXPECT_LT(incrementDistance(pose, ref.step()), 1e-9);
}

TEST_F(GaussNewtonTest, HuberWeightsFeaturesBeyondTheThreshold) {
  T_MEAS_FEAT a = randomRecord(8, rng);
  // Identity precision makes the Mahalanobis norm the plain length of the residual: feature 0 gets
  // sqrt(30^2 + 40^2) = 50.
  for (size_t i = 0; i < 8; ++i) a.R[4 * i + 1] = a.R[4 * i + 2] = 0.0, a.R[4 * i] = a.R[4 * i + 3] = 1.0;
  a.E[0] = 30.0;  // Mahalanobis norm of feature 0 well above 5
  a.E[1] = 40.0;
  gn.setParameter<bool>(GaussNewton::robustWeighting, true);
  gn.gaussNewtonUpdate({&a}, pose, nullptr, nullptr, nullptr);

  // Reference: feature 0 weighted by 5 / 50, the others by 1 (inliers: |e| < 5).
  Dense ref;
  // Dense::add() takes one weight per record, so the record is split into two copies that together
  // hold each feature once.
  T_MEAS_FEAT outlier = a, inliers = a;
  for (size_t v = 2; v < 16; ++v) outlier.assoc[v] = 0;
  inliers.assoc[0] = inliers.assoc[1] = 0;
  // Since Dense ignores assoc, the excluded values are also cleared by hand. Value v owns the two
  // entries from R[2 * v], one row of its block: v = 3 clears R[6] and R[7].
  for (T_MEAS_FEAT* m : {&outlier, &inliers})
    for (size_t v = 0; v < 16; ++v)
      if (!m->assoc[v]) m->E[v] = 0.0, m->R[2 * v] = m->R[2 * v + 1] = 0.0;
  ref.add(outlier, 5.0 / 50.0);
  ref.add(inliers);
  EXPECT_LT(incrementDistance(pose, ref.step()), 1e-10);
}

TEST_F(GaussNewtonTest, DampingAndStepScaleShapeTheStep) {
  T_MEAS_FEAT a = randomRecord(6, rng);
  // Two entries for five degrees of freedom: the remaining three are not damped, as the reference
  // shows by changing N(0, 0) and N(1, 1) alone.
  gn.setParameter<std::vector<double>>(GaussNewton::damping, {1.0, 2.0});
  gn.setParameter<double>(GaussNewton::stepScale, 0.5);
  Dense ref;
  ref.add(a);
  SquareMatrix cov;
  gn.gaussNewtonUpdate({&a}, pose, nullptr, nullptr, &cov);
  // Taken before the damping is added to N, since the reported covariance must not shrink with it.
  // The step scale does not change it either.
  const cv::Mat covRef = ref.N.inv();  // damping is not information
  ref.N.at<double>(0, 0) += 1.0;
  ref.N.at<double>(1, 1) += 2.0;
  EXPECT_LT(incrementDistance(pose, 0.5 * ref.step()), 1e-10);
  EXPECT_NEAR(cov(2, 2), covRef.at<double>(2, 2), 1e-12);
}

TEST_F(GaussNewtonTest, BadInputThrows) {
  T_MEAS_FEAT good = randomRecord(4, rng);
  std::vector<size_t> hyp{1, 2};
  T_MEAS_FEAT multi(2, 2, kDof, &hyp);
  // Three Jacobian rows where the pose has five degrees of freedom.
  T_MEAS_FEAT fewRows(4, 2, 3, nullptr);
  T_MEAS_FEAT shortR = good;
  // Four features of dimension 2 need 4 * 4 = 16 precision entries.
  shortR.R.resize(10);
  T_MEAS_FEAT nanE = good;
  nanE.E[3] = std::nan("");
  SquareMatrix P(kDof), P4(4);
  Vector g(kDof);
  using zorvek::core::Exception;
  EXPECT_THROW(gn.gaussNewtonUpdate({&multi}, pose, nullptr, nullptr, nullptr), Exception);
  EXPECT_THROW(gn.gaussNewtonUpdate({&fewRows}, pose, nullptr, nullptr, nullptr), Exception);
  EXPECT_THROW(gn.gaussNewtonUpdate({&shortR}, pose, nullptr, nullptr, nullptr), Exception);
  EXPECT_THROW(gn.gaussNewtonUpdate({&nanE}, pose, nullptr, nullptr, nullptr), Exception);
  // A prior needs both parts: here the matrix is missing, and in the next call it is 4 x 4 for
  // five degrees of freedom.
  EXPECT_THROW(gn.gaussNewtonUpdate({&good}, pose, &g, nullptr, nullptr), Exception);
  EXPECT_THROW(gn.gaussNewtonUpdate({&good}, pose, &g, &P4, nullptr), Exception);
  // Comes last because the bad scale stays set in gn and would make the earlier calls throw for
  // the wrong reason.
  for (double scale : {std::nan(""), HUGE_VAL}) {
    gn.setParameter<double>(GaussNewton::stepScale, scale);
    EXPECT_THROW(gn.gaussNewtonUpdate({&good}, pose, nullptr, nullptr, nullptr), Exception) << scale;
  }
  // Nothing moved.
  EXPECT_LT(incrementDistance(pose, cv::Mat::zeros(kDof, 1, CV_64F)), 1e-15);
}

// Precisions and parameters that cannot mean anything: each refused with a message naming the
// value, before the pose moves. A negative precision would weigh its residual as negative
// information, a negative step scale walks away from the minimum, a threshold of 0 or below
// gives every feature a weight of 0 or less.
TEST_F(GaussNewtonTest, PrecisionsAndParametersWithoutMeaningAreRefused) {
  struct Case {
    const char* name;
    std::function<void(T_MEAS_FEAT&, GaussNewton&)> spoil;
    const char* message;  // empty: accepted
  };
  const double nan = std::nan("");
  // Messages count values, not entries of R: R[3] is the second diagonal entry of block 0, hence
  // value 1, and R[7] is that of block 1, hence value 3.
  const Case cases[] = {
      {"negative precision", [](T_MEAS_FEAT& m, GaussNewton&) { m.R[0] = -1.0; },
       "precision -1.000000 of value 0 is negative or not finite"},
      {"negative precision of a second value", [](T_MEAS_FEAT& m, GaussNewton&) { m.R[4 + 3] = -1e-3; },
       "precision -0.001000 of value 3 is negative or not finite"},
      {"infinite precision", [](T_MEAS_FEAT& m, GaussNewton&) { m.R[3] = HUGE_VAL; },
       "precision inf of value 1 is negative or not finite"},
      {"NaN precision of an unassociated value", [nan](T_MEAS_FEAT& m, GaussNewton&) {
         m.R[3] = nan;
         // Drops value 1 alone, the one the NaN belongs to; the other values still have to produce
         // a step.
         m.assoc[1] = 0;
       }, ""},
      {"negative step scale", [](T_MEAS_FEAT&, GaussNewton& g) { g.setParameter<double>(GaussNewton::stepScale, -0.5); },
       "stepScale -0.500000 is not finite and >= 0"},
      {"robust threshold 0", [](T_MEAS_FEAT&, GaussNewton& g) {
         // The threshold is read when robust weighting is on, so the switch has to be set for the
         // refusal to happen.
         g.setParameter<bool>(GaussNewton::robustWeighting, true);
         g.setParameter<double>(GaussNewton::robustThreshold, 0.0);
       }, "robustThreshold 0.000000 is not positive"},
      {"NaN robust threshold", [nan](T_MEAS_FEAT&, GaussNewton& g) {
         g.setParameter<bool>(GaussNewton::robustWeighting, true);
         g.setParameter<double>(GaussNewton::robustThreshold, nan);
       }, "robustThreshold nan is not positive"},
      {"negative threshold without robust weighting, not read",
       [](T_MEAS_FEAT&, GaussNewton& g) { g.setParameter<double>(GaussNewton::robustThreshold, -1.0); }, ""},
      {"negative damping", [](T_MEAS_FEAT&, GaussNewton& g) {
         g.setParameter<std::vector<double>>(GaussNewton::damping, {0.1, -0.1});
       }, "damping[1] = -0.100000 is not finite and >= 0"},
      {"NaN damping", [nan](T_MEAS_FEAT&, GaussNewton& g) {
         g.setParameter<std::vector<double>>(GaussNewton::damping, {nan});
       }, "damping[0] = nan is not finite and >= 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new solver for each case keeps a spoiled parameter from reaching the next one.
    GaussNewton solver;
    solver.setParameter<bool>(GaussNewton::robustWeighting, false);
    T_MEAS_FEAT m = randomRecord(4, rng);
    c.spoil(m, solver);
    Pose2DRotScale moved;
    if (*c.message == '\0') {
      EXPECT_GT(solver.gaussNewtonUpdate({&m}, moved, nullptr, nullptr, nullptr), 0.0);
      continue;
    }
    try {
      solver.gaussNewtonUpdate({&m}, moved, nullptr, nullptr, nullptr);
      ADD_FAILURE() << "no exception";
    } catch (const zorvek::core::Exception& e) {
      EXPECT_EQ(std::string("GaussNewton::gaussNewtonUpdate(): ") + c.message, e.what());
    }
    EXPECT_LT(incrementDistance(moved, cv::Mat::zeros(kDof, 1, CV_64F)), 1e-15);
  }
}

}  // namespace
