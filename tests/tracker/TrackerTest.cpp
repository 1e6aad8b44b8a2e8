/*
 * Exercises what the tracker base class gives its filters: cloned likelihoods, explicit
 * measurement records, the weighted output state with its covariance, and loss detection. A
 * minimal subclass with empty filter steps makes the base constructible, so the tests call the
 * base methods directly and no sampling or weighting step interferes. The numeric tests place
 * hypotheses and weights on a target by hand, run one computation and compare the target's output
 * state or the covariance with values worked out on paper. Loss detection reads the same
 * hypotheses and weights, and its console output is checked as well as its result.
 */
#include "zorvek/tracker/Tracker.h"

#include "support/ScriptedModality.h"
#include "tracker/TrackerFixtures.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/tracker/TrackerException.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <type_traits>

namespace zorvek {
namespace tracker {
namespace {

using test::poseData;
using test::StepModel;
using test::TranslationModel;

// Checked at compile time, because a member-wise copy would leave two trackers deleting the same
// objects.
static_assert(!std::is_copy_constructible<Tracker>::value, "a tracker owns raw pointers");
static_assert(!std::is_copy_assignable<Tracker>::value, "a tracker owns raw pointers");

// The smallest concrete tracker: the base with a chosen number of explicit instances.
class BaseTracker : public Tracker {
public:
  // One instance is the default because most calls tested here go through likelihood 0; tests
  // about several instances ask for 2.
  BaseTracker(modalities::Likelihood* l, modelprojection::Warp* w, size_t explicitInstances = 1) : Tracker(l, w) {
    addExplicitLikelihoodInstances(explicitInstances);
  }
  // The three filter steps do nothing, so hypotheses and weights stay exactly as a test set them.
  void init(models::TargetPtrVector&, std::vector<boost::shared_ptr<core::State>>*,
            std::vector<boost::shared_ptr<math::SquareMatrix>>*, std::vector<int>*) override {}
  void predict(models::TargetPtrVector&) override {}
  void correct(models::TargetPtrVector&) override {}
  using Tracker::mExplicitMeas;
  using Tracker::mLikelihoods;
};

class TrackerBase : public ::testing::Test {
protected:
  TrackerBase() : warp(sensors) {}

  // Must stay declared before warp: members are constructed in declaration order and warp is built
  // from this list. It stays empty, so there are no cameras.
  std::vector<input::ImageSensor*> sensors;
  modelprojection::Warp warp;
  // Starts without children, which is enough for the tests of output state, covariance and loss;
  // the others add their own modalities.
  modalities::Likelihood likelihood;
};

TEST_F(TrackerBase, NullTemplateThrows) {
  try {
    BaseTracker t(nullptr, &warp);
    FAIL() << "no exception";
  } catch (const TrackerException& e) {
    EXPECT_STREQ("ERROR: No likelihood template has been provided to this tracker!", e.what());
  }
}

// Each explicit instance holds its own clone of the template, children included. The count of
// living modalities shows both that the clones are made and that the tracker deletes them.
TEST_F(TrackerBase, LikelihoodClonesAndIndex) {
  test::ScriptedModality child(&warp, -1);
  child.init();
  likelihood.addChild(&child, core::cvdata::PIXEL_LEVEL, 0.5);
  // Taken after addChild, so the baseline already includes the template's child and later
  // differences come from the tracker alone.
  const int before = test::ScriptedModality::alive();
  {
    // The inner scope ends the tracker's life before the count is compared again below.
    BaseTracker t(&likelihood, &warp, 2);
    EXPECT_EQ(before + 2, test::ScriptedModality::alive());
    ASSERT_NE(nullptr, t.getLikelihood(0));
    EXPECT_NE(&likelihood, t.getLikelihood(0));
    EXPECT_NE(t.getLikelihood(0), t.getLikelihood(1));
    try {
      t.getLikelihood(2);
      FAIL() << "no exception";
    } catch (const TrackerException& e) {
      EXPECT_STREQ("ERROR: Likelihood index too high!", e.what());
    }
    // The child entries reached through the tracker are those of its own clone.
    modalities::T_LIK_MODALITY_PIXEL& entry = t.getInternalPixModality(0);
    EXPECT_NE(&child, entry.child);
    EXPECT_EQ(0.5, entry.weight);
    EXPECT_EQ(&t.getLikelihood(0)->getChildModalityPixel(0), &entry);
    EXPECT_EQ(2u, t.mExplicitMeas.size());
  }
  EXPECT_EQ(before, test::ScriptedModality::alive());
  // Destroying the tracker must leave the template untouched, still pointing at the caller's
  // child.
  EXPECT_EQ(&child, likelihood.getChildModalityPixel(0).child);
}

// The children sit at different levels, pixel and feature, and both must be reached. Sampling adds
// their results, 2 + 3 = 5; for the update, the 0 of one child must not hide the -1 of the other.
TEST_F(TrackerBase, ModelFeaturesPassThroughInstanceZero) {
  test::ScriptedModality a(&warp, -1), b(&warp, -1);
  a.init();
  b.init();
  a.sampleResult = 2;
  a.updateResult = 0;
  b.sampleResult = 3;
  b.updateResult = -1;
  likelihood.addChild(&a, core::cvdata::PIXEL_LEVEL, 1.0);
  likelihood.addChild(&b, core::cvdata::FEATURE_LEVEL, 1.0);
  BaseTracker t(&likelihood, &warp);
  models::TargetPtrVector none;
  EXPECT_EQ(5, t.sampleModelFeatures(none));
  EXPECT_EQ(-1, t.updateModelFeatures(none));
}

TEST_F(TrackerBase, ResizeExplicitMeasurementsKeepsLeadingRecords) {
  BaseTracker t(&likelihood, &warp, 2);
  t.resizeExplicitMeasurements(5);
  // Copies the pointers, not the records. After the shrink to 3 only the first three columns are
  // compared, and through this copy no record is dereferenced.
  std::vector<std::vector<core::cvdata::T_MEAS_LIK*>> before = t.mExplicitMeas;
  for (const auto& row : t.mExplicitMeas) {
    ASSERT_EQ(5u, row.size());
    for (const core::cvdata::T_MEAS_LIK* m : row) {
      EXPECT_EQ(0u, m->measDim);
      EXPECT_EQ(0u, m->jacSize);
      EXPECT_TRUE(m->Z.empty() && m->Jac.empty() && m->assoc.empty());
    }
  }
  // Gives one surviving record a size, so that the check after shrinking proves its content was
  // kept and not just its address.
  t.mExplicitMeas[1][2]->resizeAll(4, 6);
  t.resizeExplicitMeasurements(3);
  for (size_t r = 0; r < 2; ++r) {
    ASSERT_EQ(3u, t.mExplicitMeas[r].size());
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(before[r][i], t.mExplicitMeas[r][i]);
  }
  EXPECT_EQ(4u, t.mExplicitMeas[1][2]->measDim);
  // Asking for the current size again must not replace the records.
  t.resizeExplicitMeasurements(3);
  EXPECT_EQ(before[0][0], t.mExplicitMeas[0][0]);

  for (int bad : {0, -2}) {
    try {
      t.resizeExplicitMeasurements(bad);
      FAIL() << "no exception for " << bad;
    } catch (const TrackerException& e) {
      EXPECT_STREQ("ERROR: invalid nOfTargets!", e.what());
    }
  }
}

// Output state of a two-hypothesis target with a pose of 2 values and a further block of 3:
// every part is the weighted sum, each block in its own length.
TEST_F(TrackerBase, OutputStateIsWeightedSumOfPoseAndBlocks) {
  // The 3 makes the state carry one further block of three values, addressed below as block 1.
  TranslationModel m(boost::shared_ptr<models::DynamicModel>(new StepModel(0, 0, {3})));
  models::TargetPtrVector targets = m.targets(1);
  models::Target& target = *targets[0];
  test::setParticles(target, {4.0, 8.0}, {0.25, 0.75});
  math::Vector y(2);
  for (size_t i = 0; i < 2; ++i) {
    math::Vector d = poseData(*target.state(i));
    d[1] = 10.0 * (i + 1);
    target.state(i)->setPoseData(d);
    math::Vector block(3);
    // Hypothesis 0 gets 1, 2, 3 and hypothesis 1 gets -4, -8, -12, so the first output value is
    // 0.25 * 1 - 0.75 * 4 = -2.75. The different length from the pose shows up any mix-up of block
    // sizes.
    for (unsigned j = 0; j < 3; ++j) block[j] = (i == 0) ? j + 1.0 : -4.0 * (j + 1.0);
    target.state(i)->setIncDataFromVector(block, 1);
  }
  // Leave an increment on the output state; the computation resets it.
  math::Vector inc(2, 1.0);
  target.outputState()->pose()->setIncrement(inc);

  BaseTracker t(&likelihood, &warp);
  t.computeOutputState(target, 0);
  const math::Vector out = poseData(*target.outputState());
  EXPECT_DOUBLE_EQ(0.25 * 4.0 + 0.75 * 8.0, out[0]);
  EXPECT_DOUBLE_EQ(0.25 * 10.0 + 0.75 * 20.0, out[1]);
  math::Vector outInc;
  target.outputState()->pose()->getIncrement(outInc);
  EXPECT_EQ(0.0, outInc.normL2());
  math::Vector block;
  target.outputState()->getStateIncData(block, 1);
  ASSERT_EQ(3u, block.dimension());
  for (unsigned j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(0.25 * (j + 1.0) - 0.75 * 4.0 * (j + 1.0), block[j]);

  // From hypothesis 1 on only the second one counts; beyond the last nothing does.
  t.computeOutputState(target, 1);
  // The weights left over are not rescaled to sum to 1: the result is 0.75 * 8 = 6, not 8.
  EXPECT_DOUBLE_EQ(0.75 * 8.0, poseData(*target.outputState())[0]);
  t.computeOutputState(target, 2);
  EXPECT_EQ(0.0, poseData(*target.outputState()).normL2());
  target.outputState()->getStateIncData(block, 1);
  EXPECT_EQ(0.0, block.normL2());
}

// With a single hypothesis neither its weight nor the start index matters: weight 0.2 and start 1
// still give 3.5, not 0.7 or 0.
TEST_F(TrackerBase, SingleHypothesisIsCopiedWhateverTheStart) {
  TranslationModel m;
  models::TargetPtrVector targets = m.targets(1);
  test::setParticles(*targets[0], {3.5}, {0.2});
  BaseTracker t(&likelihood, &warp);
  t.computeOutputState(*targets[0], 1);
  EXPECT_EQ(3.5, poseData(*targets[0]->outputState())[0]);
}

// Covariance of four hypotheses at (+-1, 0), (0, +-1), weights 1/4: the weighted sum is
// diag(1/2, 1/2), scaled by 1 / (1 - 4/16).
TEST_F(TrackerBase, PoseCovarianceClosedForm) {
  TranslationModel m;
  models::TargetPtrVector targets = m.targets(1);
  models::Target& target = *targets[0];
  test::setParticles(target, {1.0, -1.0, 0.0, 0.0}, {0.25, 0.25, 0.25, 0.25});
  // setParticles puts all hypotheses at y = 0, so the last two are moved onto the y axis here.
  for (size_t i = 2; i < 4; ++i) {
    math::Vector d(2);
    d[1] = (i == 2) ? 1.0 : -1.0;
    target.state(i)->setPoseData(d);
  }
  BaseTracker t(&likelihood, &warp);
  // Filled with 7 so that leftovers from the caller's matrix would show in the entries expected to
  // be 0.
  math::SquareMatrix cov(2, 7.0);
  t.computeOutputStateAndPoseCovariance(target, &cov, 0);
  // The squared weights add up to 4/16, so each diagonal entry is 0.5 / 0.75 = 2/3.
  EXPECT_NEAR(2.0 / 3.0, cov(0, 0), 1e-15);
  EXPECT_NEAR(2.0 / 3.0, cov(1, 1), 1e-15);
  EXPECT_EQ(0.0, cov(0, 1));
  EXPECT_EQ(0.0, cov(1, 0));

  // A start beyond the hypotheses leaves the covariance 0.
  t.computeOutputStateAndPoseCovariance(target, &cov, 4);
  EXPECT_EQ(0.0, cov.normL2());

  // The matrix must match the pose dimension, 2 here; a 3 x 3 one is refused.
  math::SquareMatrix wrong(3);
  EXPECT_THROW(t.computeOutputStateAndPoseCovariance(target, &wrong, 0), TrackerException);
  // Without a matrix only the output state is computed.
  t.computeOutputStateAndPoseCovariance(target, nullptr, 0);
  EXPECT_EQ(0.0, poseData(*target.outputState()).normL2());
}

// When one hypothesis holds all weight the squared weights add up to 1: the covariance is the
// plain weighted sum (here 0), not 0 / 0.
TEST_F(TrackerBase, PoseCovarianceWhenOneHypothesisHoldsAllWeight) {
  TranslationModel m;
  models::TargetPtrVector targets = m.targets(1);
  BaseTracker t(&likelihood, &warp);
  math::SquareMatrix cov(2);
  for (const std::vector<double>& w : {std::vector<double>{1.0}, std::vector<double>{1.0, 0.0, 0.0}}) {
    std::vector<double> xs(w.size());
    // Positions 1, 3, 5 differ, so a hypothesis of weight 0 that still counted would make the
    // covariance nonzero.
    for (size_t i = 0; i < xs.size(); ++i) xs[i] = 2.0 * i + 1.0;
    test::setParticles(*targets[0], xs, w);
    cov.setAll(3.0);
    t.computeOutputStateAndPoseCovariance(*targets[0], &cov, 0);
    for (unsigned r = 0; r < 2; ++r)
      for (unsigned c = 0; c < 2; ++c) EXPECT_EQ(0.0, cov(r, c)) << w.size() << " hypotheses";
  }
}

// The variances are 0.5 / 0.75 = 2/3 in x and 4.5 / 0.75 = 6 in y, so the determinant is about 4.
TEST_F(TrackerBase, DetectLossByCovarianceDeterminant) {
  TranslationModel m;
  models::TargetPtrVector targets = m.targets(1);
  test::setParticles(*targets[0], {1.0, -1.0, 0.0, 0.0}, {0.25, 0.25, 0.25, 0.25});
  for (size_t i = 2; i < 4; ++i) {
    math::Vector d(2);
    d[1] = (i == 2) ? 3.0 : -3.0;
    targets[0]->state(i)->setPoseData(d);
  }
  BaseTracker t(&likelihood, &warp);
  math::SquareMatrix cov(2);
  t.computeOutputStateAndPoseCovariance(*targets[0], &cov, 0);
  const double det = cov.determinant();
  EXPECT_NEAR((2.0 / 3.0) * 6.0, det, 1e-12);

  struct Case {
    double threshold;
    bool loss;
  };
  // Loss needs a determinant strictly above the threshold. The computed det is used instead of 4.0
  // because rounding would spoil the case of equality.
  for (const Case& c : {Case{det, false}, Case{det * 0.999, true}, Case{det * 1.001, false}}) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(c.loss, t.detectLoss(targets[0], c.threshold, Tracker::LOSS_COVARIANCE));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // The determinant is printed on every covariance check, whether or not a loss is found.
    EXPECT_EQ(0u, printed.find("DETERMINANT: ")) << printed;
    EXPECT_EQ('\n', printed.back());
  }
  // A null target is refused for both criteria, with the same message.
  for (Tracker::TrackLoss kind : {Tracker::LOSS_COVARIANCE, Tracker::LOSS_MAX_WEIGHT}) {
    try {
      t.detectLoss(nullptr, det, kind);
      ADD_FAILURE() << "a null target was accepted";
    } catch (const tracker::TrackerException& e) {
      EXPECT_STREQ("Tracker::detectLoss(): the target is null", e.what());
    }
  }
}

// The largest weight is compared as stored, without normalising: 0.4 counts as 0.4 although the
// weights add up to 0.7. Loss means it is strictly below the threshold, and only then is a line
// printed.
TEST_F(TrackerBase, DetectLossByMaxWeight) {
  TranslationModel m;
  models::TargetPtrVector targets = m.targets(1);
  BaseTracker t(&likelihood, &warp);
  struct Case {
    std::vector<double> weights;
    double threshold;
    bool loss;
    const char* printed;
  };
  const Case cases[] = {
      {{0.1, 0.4, 0.2}, 0.5, true, "Detected Loss! Max Weight (unnormalized) was: 0.4\n"},
      {{0.1, 0.4, 0.2}, 0.4, false, ""},  // equal is no loss
      {{-1.0, -2.0}, 0.1, true, "Detected Loss! Max Weight (unnormalized) was: 0\n"},
      {{-1.0, -2.0}, 0.0, false, ""},  // the maximum starts at 0.0
  };
  for (const Case& c : cases) {
    // All positions are 0, as this criterion depends on the weights alone.
    test::setParticles(*targets[0], std::vector<double>(c.weights.size(), 0.0), c.weights);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(c.loss, t.detectLoss(targets[0], c.threshold, Tracker::LOSS_MAX_WEIGHT));
    EXPECT_EQ(c.printed, ::testing::internal::GetCapturedStdout());
  }
  ::testing::internal::CaptureStdout();
  // A kind that is neither criterion reports no loss and prints nothing, even at a threshold of
  // 1e9 where the weight check would report one.
  EXPECT_FALSE(t.detectLoss(targets[0], 1e9, static_cast<Tracker::TrackLoss>(2)));
  EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
}

}  // namespace
}  // namespace tracker
}  // namespace zorvek
