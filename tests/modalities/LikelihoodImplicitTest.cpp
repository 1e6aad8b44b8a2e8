/*
 * Checks the weight that implicitModel() stores in each target: the product of one factor per
 * child, each raised to that child's weight. Tests script a child with residuals and precisions,
 * run the evaluation and compare the target's active weight with a value worked out in the test.
 * The factor's form depends on the level: feature and scalar pixel records mix a Gaussian with the
 * outlier probability p0, object records use a Gaussian alone, and residual images are scored by
 * counting pixel classes. The last tests cover missing children, empty target lists and weights
 * that are not finite.
 */
#include "zorvek/modalities/Likelihood.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/Warp.h"
#include "support/ScriptedModality.h"
#include "support/TestTargets.h"
#include "support/MessageOf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

using namespace zorvek::core::cvdata;
using zorvek::modalities::Likelihood;
using zorvek::modalities::ModalitiesException;
using zorvek::modelprojection::Warp;
using zorvek::models::TargetPtrVector;
using zorvek::test::messageOf;
using zorvek::test::ScriptedModality;

namespace {

// Part of the Gaussian normalisation sqrt(R / (2 pi)). A precision of 2 pi therefore makes the
// normalisation 1, which several tests use to keep their numbers simple.
const double kInvTwoPi = 1.0 / (2.0 * M_PI);

struct LikelihoodImplicit : ::testing::Test {
  std::vector<zorvek::input::ImageSensor*> sensors{nullptr};
  Warp warp{sensors};
  std::vector<std::unique_ptr<ScriptedModality>> owned;
  Likelihood lik;
  // Real targets are needed here, unlike in the explicit tests, because the evaluation writes its
  // weight into them.
  zorvek::test::TestTargets targets{1};

  ScriptedModality* add(T_LEVEL level, double weight = 1.0) {
    owned.emplace_back(new ScriptedModality(&warp, 0));
    owned.back()->init();
    lik.addChild(owned.back().get(), level, weight);
    return owned.back().get();
  }
  // Runs one complete evaluation per call, so a test can change the script or the variance scale
  // and call it again to see the effect.
  double weight() {
    EXPECT_EQ(lik.implicitModel(targets.list, 0), 0);
    return targets.list[0]->activeWeight(0);
  }
};

// Feature record of scalar values (featElementDim 1) with residuals E, precisions R, flags assoc.
T_MEAS_FEAT scalars(double p0, std::vector<double> E, std::vector<double> R, std::vector<int> assoc) {
  T_MEAS_FEAT m(E.size(), 1, 0, nullptr);
  m.p0 = p0;
  for (size_t k = 0; k < E.size(); ++k) {
    m.E[k] = E[k];
    m.R[k] = R[k];
    m.assoc[k] = assoc[k];
  }
  return m;
}

T_MEAS_PIX scalarPixel(double residual, double R, double p0, unsigned missed = 0) {
  T_MEAS_PIX m(false);
  m.residual = residual;
  m.R = R;
  m.p0 = p0;
  m.nMissedPixels = missed;
  return m;
}

}  // namespace

TEST_F(LikelihoodImplicit, FeatureFactorsWithOutlierFloor) {
  const struct {
    const char* what;
    double p0;
    std::vector<int> assoc;
    // An associated value contributes p0 + (1 - p0) * exp(-R * e * e / 2) and an unassociated one
    // contributes p0. With p0 0.1, residual 0 gives 1 and residual 1 gives about 0.6459. When p0
    // is 0 an unassociated value is skipped, since multiplying by it would wipe out the weight.
    double expected;
  } cases[] = {
      {"both associated", 0.1, {1, 1}, (0.1 + 0.9) * (0.1 + 0.9 * std::exp(-0.5))},
      {"second unassociated", 0.1, {1, 0}, 1.0 * 0.1},
      {"p0 0: unassociated values contribute nothing", 0.0, {0, 1}, std::exp(-0.5)},
  };
  ScriptedModality* c = add(FEATURE_LEVEL);
  for (const auto& k : cases) {
    c->featScript = {scalars(k.p0, {0.0, 1.0}, {1.0, 1.0}, k.assoc)};
    EXPECT_NEAR(weight(), k.expected, 1e-12) << k.what;
  }
  // Ties the formula used above to a plain number, so that an error in the expression itself is
  // noticed.
  EXPECT_NEAR((0.1 + 0.9) * (0.1 + 0.9 * std::exp(-0.5)), 0.6459, 1e-4);
}

TEST_F(LikelihoodImplicit, ChildWeightIsTheFactorsExponent) {
  // The second value is unassociated, so its residual 2 and precision 0.5 play no part and it
  // gives just p0.
  const T_MEAS_FEAT rec = scalars(0.1, {1.0, 2.0}, {1.0, 0.5}, {1, 0});
  const double single = (0.1 + 0.9 * std::exp(-0.5)) * 0.1;
  // Exponent 2 squares the factor, about 0.0646, to about 0.0042. Exponent 0 gives 1, which takes
  // the child out of the product.
  for (double alpha : {2.0, 0.0}) {
    Likelihood l;
    ScriptedModality c(&warp, 0);
    c.featScript = {rec};
    l.addChild(&c, FEATURE_LEVEL, alpha);
    l.implicitModel(targets.list, 0);
    EXPECT_NEAR(targets.list[0]->activeWeight(0), std::pow(single, alpha), 1e-12) << alpha;
  }
}

TEST_F(LikelihoodImplicit, VarianceScaleDividesEveryPrecision) {
  add(PIXEL_LEVEL)->pixScript = {scalarPixel(1.0, 4.0, 0.0)};
  // The scale acts on both the normalisation and the exponent. Precision 4 gives sqrt(4 / (2 pi))
  // * exp(-2), about 0.108; scale 2 turns it into precision 2 and about 0.208.
  EXPECT_NEAR(weight(), std::sqrt(4.0 * kInvTwoPi) * std::exp(-2.0), 1e-12);
  lik.setParameter<double>(Likelihood::varianceScale, 2.0);
  EXPECT_NEAR(weight(), std::sqrt(2.0 * kInvTwoPi) * std::exp(-1.0), 1e-12);
}

// The normalisation is kept between evaluations: it must follow each record's precision (per
// child and per target) and the scale.
TEST_F(LikelihoodImplicit, ScalarPixelNormalisationFollowsEachRecord) {
  zorvek::test::TestTargets two(2);
  ScriptedModality* a = add(PIXEL_LEVEL);
  ScriptedModality* b = add(PIXEL_LEVEL);
  const struct {
    // rA0 and rA1 are the precisions child a reports for targets 0 and 1, rB the one child b
    // reports for both. Successive rounds change one target, swap the two, change only the scale,
    // and then use 0.0 and -0.0, which compare equal. With precision 0 the Gaussian part vanishes
    // and the factor is p0.
    double rA0, rA1, rB, vs;
  } rounds[] = {{4.0, 4.0, 1.0, 1.0}, {4.0, 1.0, 1.0, 1.0}, {1.0, 4.0, 9.0, 1.0},
                {1.0, 4.0, 9.0, 2.0}, {0.0, 4.0, 9.0, 2.0}, {-0.0, 4.0, 9.0, 2.0}};
  // Residual 1, p0 0.1.
  auto factor = [](double R, double vs) {
    return 0.1 + 0.9 * std::sqrt((R / vs) * kInvTwoPi) * std::exp(-(R / vs) / 2.0);
  };
  for (const auto& r : rounds) {
    a->pixScript = {scalarPixel(1.0, r.rA0, 0.1), scalarPixel(1.0, r.rA1, 0.1)};
    // A script with a single record serves both targets, so rB enters both expected weights.
    b->pixScript = {scalarPixel(1.0, r.rB, 0.1)};
    lik.setParameter<double>(Likelihood::varianceScale, r.vs);
    ASSERT_EQ(lik.implicitModel(two.list, 0), 0);
    // The comparison is exact, so even regrouping the arithmetic in the lambda can break it by a
    // rounding difference.
    EXPECT_EQ(two.list[0]->activeWeight(0), factor(r.rA0, r.vs) * factor(r.rB, r.vs)) << r.rA0 << " " << r.vs;
    EXPECT_EQ(two.list[1]->activeWeight(0), factor(r.rA1, r.vs) * factor(r.rB, r.vs)) << r.rA1 << " " << r.vs;
  }
}

TEST_F(LikelihoodImplicit, ScalarPixelMissedMeasurements) {
  ScriptedModality* c = add(PIXEL_LEVEL, 0.5);
  c->pixScript = {scalarPixel(0.0, 2.0 * M_PI, 0.2, 3)};  // s = 1, q = 0: base factor 1
  // Each missed pixel multiplies the factor by p0, giving 0.2 cubed, and the child weight 0.5 then
  // takes the square root: about 0.0894.
  EXPECT_NEAR(weight(), std::pow(0.2, 1.5), 1e-12);
  c->pixScript = {scalarPixel(0.0, 2.0 * M_PI, 0.0, 3)};  // p0 0: no penalty
  EXPECT_NEAR(weight(), 1.0, 1e-12);
}

TEST_F(LikelihoodImplicit, ObjectFactorNormalisesTheLastDimensionOnly) {
  ScriptedModality* c = add(OBJECT_LEVEL);
  T_MEAS_OBJ m(2, 0, nullptr);
  m.E = {1.0, 1.0};
  // With two dimensions the first two entries are the precisions in use. The exponent sums both,
  // (1 + 4) / 2 = 2.5, while the normalisation takes only the last one, 4.
  m.R = {1.0, 4.0, 0.0, 0.0};
  c->objScript = {m};
  EXPECT_NEAR(weight(), std::exp(-2.5) * std::sqrt(4.0 * kInvTwoPi), 1e-12);

  // Dimension 0: no evidence, factor 1 (not a read before the record's start).
  c->objScript = {T_MEAS_OBJ(0, 0, nullptr)};
  EXPECT_EQ(weight(), 1.0);

  // One hypothesis per dimension is still refused: passing a hypothesis list is enough.
  std::vector<size_t> hypos{1, 1};
  c->objScript = {T_MEAS_OBJ(2, 0, &hypos)};
  EXPECT_EQ(messageOf<ModalitiesException>([&] { lik.implicitModel(targets.list, 0); }),
            "ERROR: at the moment object-level measurements can have only a single association hypothesis!");
}

TEST_F(LikelihoodImplicit, MultipleHypothesesAverageTheirGaussians) {
  std::vector<size_t> hypos{2, 0};
  T_MEAS_FEAT m(2, 1, 0, &hypos);
  m.p0 = 0.2;
  // Residuals 0 and 2 at precision 1 give Gaussians 1 and about 0.135, whose mean is about 0.568.
  // The whole weight comes to about 0.131.
  m.Emh[0] = {0.0, 2.0};
  m.R[0] = 1.0;
  m.R[1] = 1.0;
  add(FEATURE_LEVEL)->featScript = {m};
  // Value 0: mean of e^0 and e^-2. Value 1 is associated but has no hypothesis: it counts as
  // unassociated (factor p0) rather than dividing by zero.
  const double g = 0.5 * (1.0 + std::exp(-2.0));
  EXPECT_NEAR(weight(), (0.2 + 0.8 * g) * 0.2, 1e-12);
}

TEST_F(LikelihoodImplicit, ResidualImageClosedForm) {
  // Classes (0, 1, 1, 2), M = 3, p0 0.1, pFA 0.2, R 2 (a = 0.5): x = L1 + 2 L0 - 3 L2, so the
  // factor is 0.7 * 0.1^2 / 0.2^3 = 0.875.
  T_MEAS_PIX m(true);
  // Pixel (0, 0) is not written, so the class counts rely on a new image holding zeros.
  m.eImage.reset(new Image(2, 2, 0, 8));
  *(*m.eImage)(1, 0, 0) = 1;
  *(*m.eImage)(0, 1, 0) = 1;
  *(*m.eImage)(1, 1, 0) = 2;
  m.p0 = 0.1;
  m.pFA = 0.2;
  m.R = 2.0;
  // This is the M of the formula. It is set independently of the image, which has four pixels.
  m.nPixels = 3;
  ScriptedModality* c = add(PIXEL_LEVEL);
  c->pixScript = {m};
  EXPECT_NEAR(weight(), 0.875, 1e-12);

  *(*m.eImage)(0, 0, 0) = 3;
  c->pixScript = {m};
  EXPECT_EQ(messageOf<ModalitiesException>([&] { lik.implicitModel(targets.list, 0); }),
            "likelihood, pixel match, unknown value in residual image");
  *(*m.eImage)(0, 0, 0) = 0;
  // pFA stands in the denominator of the factor, so 0 has to be refused before the division.
  m.pFA = 0.0;
  c->pixScript = {m};
  EXPECT_EQ(messageOf<ModalitiesException>([&] { lik.implicitModel(targets.list, 0); }),
            "Likelihood::implicitModel(): in pixel-level, the false alarm rate cannot be 0!");
}

TEST_F(LikelihoodImplicit, FactorsOfAllLevelsMultiply) {
  add(PIXEL_LEVEL)->pixScript = {scalarPixel(0.0, 2.0 * M_PI, 0.0)};       // 1
  add(FEATURE_LEVEL)->featScript = {scalars(0.5, {0.0}, {1.0}, {0})};       // 0.5
  T_MEAS_OBJ o(1, 0, nullptr);
  o.E = {0.0};
  o.R = {2.0 * M_PI};
  add(OBJECT_LEVEL, 3.0)->objScript = {o};                                 // 1
  add(FEATURE_LEVEL, 2.0)->featScript = {scalars(0.5, {0.0}, {1.0}, {0})};  // 0.25
  // The product is 1 * 0.5 * 1 * 0.25; the last factor is 0.5 squared by its child weight.
  EXPECT_NEAR(weight(), 0.125, 1e-12);
}

TEST_F(LikelihoodImplicit, EmptyListsAndNoChildren) {
  EXPECT_EQ(messageOf<ModalitiesException>([&] { lik.implicitModel(targets.list, 0); }),
            "Likelihood::implicitModel(): no children modalities!");
  ScriptedModality* c = add(FEATURE_LEVEL);
  // This differs from explicitModel(), which hands a child's failure back to its caller.
  c->result = -1;  // ignored
  TargetPtrVector none;
  EXPECT_EQ(lik.implicitModel(none, 0), 0);
  EXPECT_EQ(c->matchCalls, 1);
}

TEST_F(LikelihoodImplicit, WeightsThatAreNotFiniteAreRefused) {
  const double nan = std::nan("");
  // A residual or precision that is not finite would give a NaN weight to the filter.
  const struct {
    const char* what;
    T_MEAS_FEAT rec;
  } cases[] = {
      {"NaN residual", scalars(0.1, {nan}, {1.0}, {1})},
      {"NaN precision", scalars(0.0, {1.0}, {nan}, {1})},
      {"infinite residual times zero precision", scalars(0.0, {HUGE_VAL}, {0.0}, {1})},
  };
  ScriptedModality* c = add(FEATURE_LEVEL);
  for (const auto& k : cases) {
    c->featScript = {k.rec};
    EXPECT_EQ(messageOf<ModalitiesException>([&] { lik.implicitModel(targets.list, 0); }),
              "Likelihood::implicitModel(): the weight of target 0 is not finite (a child gave a residual or "
              "precision that is not finite)")
        << k.what;
  }
  // Child weights are checked where the child is added.
  ScriptedModality other(&warp, 0);
  // NaN compares false with everything, so a plain test for negative values would let it through.
  for (double w : {nan, HUGE_VAL, -1.0}) {
    EXPECT_THROW(lik.addChild(&other, FEATURE_LEVEL, w), ModalitiesException) << w;
  }
  EXPECT_EQ(lik.getNChildren(), 1u);
}
