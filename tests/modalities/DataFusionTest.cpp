/*
 * Runs DataFusion's object-level matching on synthetic views of a rigid point cloud and checks the
 * record it fills. The fixture projects the cloud at a known true pose and starts each target at
 * an offset from it. One feature child compares the projected model with those image points, and
 * the fusion turns this into a pose increment Z with precisions R. The tests apply Z to the start
 * pose, expecting the truth, and compare R with a finite-difference reference. The child's match
 * counter shows how many iterations ran. Solver parameters take effect at init(), other fusion
 * parameters at the next match.
 */
#include "zorvek/modalities/DataFusion.h"

#include "support/FiniteDiff.h"
#include "support/TestFeatureModality.h"
#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ConstantVelocityModel.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/RandomWalkModel.h"
#include "zorvek/models/Target.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace zorvek;
using core::cvdata::Pose3DRigid;
using core::cvdata::T_MEAS_OBJ;
using core::cvdata::T_MEAS_OBJPtrVector;
using math::Vector;
using modalities::DataFusion;
using modalities::ModalitiesException;
using test::TestFeatureModality;

namespace {

const double kTruth[6] = {0.1, -0.2, 6.0, 0.3, -0.4, 0.2};       // (t, rotation vector)
const double kOffset[6] = {0.05, -0.04, 0.2, 0.03, -0.02, 0.04};  // initial error

// Returns v + s * add; without add, s has no effect. data6(kTruth, kOffset) is the usual start
// pose, (0.15, -0.24, 6.2, 0.33, -0.42, 0.24), and s = 3 moves its depth to 6.6.
Vector data6(const double* v, const double* add = nullptr, double s = 1.0) {
  Vector d(6);
  for (int i = 0; i < 6; ++i) d[i] = v[i] + (add ? s * add[i] : 0.0);
  return d;
}

// A feature child whose first record of every match has multiple hypotheses.
class MultiHypothesisModality : public TestFeatureModality {
public:
  using TestFeatureModality::TestFeatureModality;
  // Without this override a copy would be made by the base class and lose the matchFeatLevel()
  // below.
  Modality* clone() const override { return new MultiHypothesisModality(*this); }
  int matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                     size_t part) override {
    TestFeatureModality::matchFeatLevel(targets, meas, part);
    // The base match has to run first, because the record's number of measurements is read here.
    // Each measurement then gets two hypotheses.
    std::vector<size_t> hypos(meas[0]->getNMeas(), 2);
    meas[0]->resizeE(meas[0]->getNMeas(), 2, &hypos);
    meas[0]->useMHypos = true;
    return 0;
  }
};

// Holds one camera, one fusion and one feature child, rebuilt for each test, so parameters and
// match counts never carry over from one test to the next.
class DataFusionTest : public ::testing::Test {
protected:
  DataFusionTest()
      : sensor(640, 480, 800.0, 800.0, 320.0, 240.0), sensors{&sensor}, warp(sensors), fusion(&warp, 0) {
    // The fixed seed gives every test the same cloud.
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<cv::Point3d> obj;
    // Twelve points give 24 image coordinates for 6 pose parameters. Each point lies within
    // sqrt(3), about 1.73, of the object's origin, so at the true depth of 6 the whole cloud stays
    // in front of the camera.
    for (int i = 0; i < 12; ++i) {
      config.modelPoints.push_back({u(rng), u(rng), u(rng)});
      obj.emplace_back(config.modelPoints.back()[0], config.modelPoints.back()[1], config.modelPoints.back()[2]);
    }
    // The image points carry no noise, so the residual vanishes at the true pose and the tests can
    // ask for agreement to 1e-9.
    config.imagePoints = project(obj, kTruth);
    config.blockR = true;
    config.precision = 0.25;  // 2 px standard deviation
    // A fusion left at its default algorithm refuses object-level matching, as RefusalsAndErrors
    // checks.
    fusion.setParameter<DataFusion::T_FUSION_ALGO>(DataFusion::fusionAlgorithm, DataFusion::OBJECT_UPGRADE);
    fusion.init();
    child.reset(new TestFeatureModality(&warp, 0, config));
    // The fusion works on this very object while the unique_ptr keeps ownership, so tests can
    // change child->config and read child->matchCalls directly.
    fusion.addChild(child.get(), core::cvdata::FEATURE_LEVEL);
  }

  // The camera sits at the world origin, so camera-from-object is the pose itself.
  std::vector<std::array<double, 2>> project(const std::vector<cv::Point3d>& obj, const double* pose) {
    std::vector<cv::Point2d> p;
    // OpenCV takes the rotation before the translation, while the pose array stores the
    // translation first, hence indices 3 to 5 before 0 to 2.
    cv::projectPoints(obj, cv::Vec3d(pose[3], pose[4], pose[5]), cv::Vec3d(pose[0], pose[1], pose[2]),
                      sensor.k_3x3().mat(), cv::noArray(), p);
    std::vector<std::array<double, 2>> out;
    for (const cv::Point2d& q : p) out.push_back({q.x, q.y});
    return out;
  }

  // n targets of a rigid model placed at the truth plus the offset.
  models::TargetPtrVector targets(size_t n, bool withVelocity = false) {
    Pose3DRigid pose(data6(kTruth, kOffset));
    boost::shared_ptr<models::DynamicModel> dyn;
    if (withVelocity)
      dyn.reset(new models::ConstantVelocityModel(6));
    else
      dyn.reset(new models::RandomWalkModel(6));
    // The model is stored in the fixture's member, so it lives until the test ends. Directly
    // before :: the name models can only mean the namespace; elsewhere in this method it is the
    // member.
    models.emplace_back(new models::ObjModel(boost::shared_ptr<core::cvdata::ShapeAppearance>(), dyn, pose));
    models::TargetPtrVector list;
    models.back()->addNewTargets(n, list);
    // The tests call the fusion without a tracker, so the warp has to be brought in line with each
    // start pose here.
    for (auto& t : list) warp.warpUpdate(*t->activeState(0), -1);
    return list;
  }

  // One new record per target: the fusion refuses lists of different lengths.
  static T_MEAS_OBJPtrVector records(size_t n) {
    T_MEAS_OBJPtrVector r;
    for (size_t i = 0; i < n; ++i) r.emplace_back(new T_MEAS_OBJ(0, 0, nullptr));
    return r;
  }

  // The pose that the record's increment Z reaches from the target's pose.
  static Vector reached(const models::Target& t, const T_MEAS_OBJ& m) {
    // The increment is applied to a clone, so the target keeps its start pose and can be matched
    // again.
    std::unique_ptr<core::cvdata::Pose> p(t.activeState(0)->pose()->clone());
    Vector z(6);
    for (int j = 0; j < 6; ++j) z[j] = m.Z[j];
    p->setIncrement(z);
    Vector d(6);
    p->getData(d);
    return d;
  }

  // Largest difference of a single component, translation and rotation alike. b needs at least as
  // many entries as a.
  static double maxAbsDiff(const Vector& a, const Vector& b) {
    double d = 0.0;
    for (unsigned i = 0; i < a.dimension(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
  }

  // Reference precisions: 1 / diag((J^T W J)^-1) with J the central-difference Jacobian of the
  // projection with respect to the pose increment of the start pose at increment inc (the
  // coordinates of the reported increment Z).
  std::vector<double> referencePrecisions(const Vector& inc0) {
    // Each evaluation builds a new state at the start pose, so the increments tried by the
    // difference scheme do not add up.
    const test::VectorFunction projection = [this](const std::vector<double>& incValues) {
      core::State s{Pose3DRigid(data6(kTruth, kOffset))};
      Vector inc(6);
      for (int j = 0; j < 6; ++j) inc[j] = incValues[j];
      s.pose()->setIncrement(inc);
      // The warp must be updated after the increment is set and before any point is projected, or
      // the points would not reflect the new pose.
      warp.warpUpdate(s, 0);
      std::vector<double> uvs;
      for (const auto& p : config.modelPoints) {
        double uv[2];
        warp.warpPoint(*s.pose(), p.data(), uv, nullptr, nullptr, 0, 0);
        uvs.push_back(uv[0]);
        uvs.push_back(uv[1]);
      }
      return uvs;
    };
    std::vector<double> at(6);
    for (int j = 0; j < 6; ++j) at[j] = inc0[j];
    const test::Jacobian jac = test::centralDifferenceJacobian(projection, at, 1e-6);
    // One row per image coordinate, in the order u0, v0, u1, v1 and so on: 24 rows for the 12
    // points.
    cv::Mat J(static_cast<int>(jac.size()), 6, CV_64F);
    for (size_t r = 0; r < jac.size(); ++r)
      for (int j = 0; j < 6; ++j) J.at<double>(static_cast<int>(r), j) = jac[r][static_cast<size_t>(j)];
    // All coordinates share one precision, so a scalar replaces the weight matrix W.
    const cv::Mat cov = (J.t() * J * config.precision).inv();
    std::vector<double> prec(6);
    // Inverting the whole matrix first accounts for the coupling between the parameters. For an
    // information matrix {{2, 1}, {1, 2}} the inverse has 2/3 on its diagonal, which gives a
    // precision of 1.5 and not 2.
    for (int j = 0; j < 6; ++j) prec[j] = 1.0 / cov.at<double>(j, j);
    return prec;
  }

  // The declaration order matters: sensors stores the address of sensor, warp is built from
  // sensors, and fusion takes the address of warp. Members are constructed in this order whatever
  // the initialiser list says.
  input::ImageSensor sensor;
  std::vector<input::ImageSensor*> sensors;
  modelprojection::Warp warp;
  TestFeatureModality::Config config;
  DataFusion fusion;
  std::unique_ptr<TestFeatureModality> child;
  std::vector<std::unique_ptr<models::ObjModel>> models;
};

TEST_F(DataFusionTest, FusionConvergesToTheTruePoseInAFewIterations) {
  // A threshold far below the default, so that every iteration updates the pose.
  fusion.setParameter<double>(DataFusion::convergenceThreshold, 1e-12);
  fusion.setParameter<unsigned>(DataFusion::maxIterations, 5u);
  models::TargetPtrVector list = targets(1);
  T_MEAS_OBJPtrVector meas = records(1);
  ASSERT_EQ(fusion.matchObjLevel(list, meas, 0), 0);
  // The child is matched once per iteration, so 5 calls mean that the fusion did not stop early.
  EXPECT_EQ(child->matchCalls, 5);

  const T_MEAS_OBJ& m = *meas[0];
  ASSERT_EQ(m.getMeasDim(), 6u);
  EXPECT_LT(maxAbsDiff(reached(*list[0], m), data6(kTruth)), 1e-9);
  Vector z(6);
  for (int j = 0; j < 6; ++j) z[j] = m.Z[j];
  // The reference is taken at the reported increment, because the last steps are so small that the
  // final linearisation lies practically at the end pose.
  const std::vector<double> want = referencePrecisions(z);
  for (int j = 0; j < 6; ++j) {
    // The record measures the pose increment itself: the predicted value H is zero, the residual E
    // equals Z, and the Jacobian is the identity.
    EXPECT_EQ(m.H[j], 0.0);
    EXPECT_EQ(m.E[j], m.Z[j]);
    EXPECT_NEAR(m.R[j], want[j], 1e-4 * want[j]) << j;  // a precision, not a variance
    for (int k = 0; k < 6; ++k) EXPECT_EQ(m.Jac[k][j], j == k ? 1.0 : 0.0);
  }
  // The target itself did not move.
  Vector d(6);
  list[0]->activeState(0)->pose()->getData(d);
  EXPECT_EQ(maxAbsDiff(d, data6(kTruth, kOffset)), 0.0);
}

TEST_F(DataFusionTest, EarlyConvergenceAndZeroIterationsStillGivePrecisions) {
  // Without robust weights the first update's covariance is the plain one at the start.
  fusion.setParameter<bool>(DataFusion::gaussNewtonParam0, false);
  // Solver parameters are read in init(), so without this call the robust weights would still be
  // in use.
  fusion.init();
  struct Case {
    unsigned iterations;
    bool fromStart;    // the last update linearised at the start pose, else near the truth
    double tolerance;  // relative; near the truth the last update was within the threshold
  } cases[] = {{12u, false, 0.01}, {0u, true, 1e-4}, {1u, true, 1e-4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iterations);
    fusion.setParameter<unsigned>(DataFusion::maxIterations, c.iterations);
    models::TargetPtrVector list = targets(1);
    T_MEAS_OBJPtrVector meas = records(1);
    ASSERT_EQ(fusion.matchObjLevel(list, meas, 0), 0);
    // Default threshold: the target converges well before iteration 11 and the fusion stops
    // there, yet the target gets precisions.
    if (c.fromStart) {
      // Zero allowed iterations still cost one match, since the precisions need a linearisation:
      // max(0, 1) = 1.
      EXPECT_EQ(child->matchCalls, static_cast<int>(std::max(c.iterations, 1u)));
    } else {
      EXPECT_LT(child->matchCalls, 12);
      EXPECT_LT(maxAbsDiff(reached(*list[0], *meas[0]), data6(kTruth)), 1e-4);
    }
    // The child counts over its whole life, so the next case has to start from zero.
    child->matchCalls = 0;
    Vector z(6);
    // With at most one iteration the only linearisation is at the start pose, which is increment
    // zero, even though Z itself may have moved on.
    for (int j = 0; j < 6; ++j) z[j] = c.fromStart ? 0.0 : meas[0]->Z[j];
    const std::vector<double> want = referencePrecisions(z);
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(meas[0]->R[j], want[j], c.tolerance * want[j]) << j;
  }
}

TEST_F(DataFusionTest, StoppingWhenEveryTargetConvergedGivesTheResultOfTheFullRun) {
  // Two targets from different starts converge after different numbers of steps; the fusion
  // stops once both have, and more allowed iterations change nothing.
  auto run = [&](unsigned iterations, int& calls) {
    fusion.setParameter<unsigned>(DataFusion::maxIterations, iterations);
    models::TargetPtrVector list = targets(2);
    // The second target starts at three times the usual offset and so needs a different number of
    // steps.
    Vector far = data6(kTruth, kOffset, 3.0);
    list[1]->activeState(0)->pose()->setData(far);
    // targets() updated the warp for the old pose, so it has to be updated again after setData().
    warp.warpUpdate(*list[1]->activeState(0), -1);
    T_MEAS_OBJPtrVector meas = records(2);
    child->matchCalls = 0;
    EXPECT_EQ(fusion.matchObjLevel(list, meas, 0), 0);
    calls = child->matchCalls;
    return meas;
  };
  int calls = 0;
  const T_MEAS_OBJPtrVector stopped = run(40u, calls);
  // More than two calls leave a shortened run of at least two for the last check; fewer than 40
  // show that convergence, not the limit, ended the run.
  ASSERT_GT(calls, 2);
  ASSERT_LT(calls, 40);
  // Allows exactly the number of iterations used, then five more. Both runs repeat the same
  // arithmetic from the same starts, so the results are compared for exact equality.
  for (unsigned iterations : {static_cast<unsigned>(calls), static_cast<unsigned>(calls) + 5u}) {
    SCOPED_TRACE(iterations);
    int again = 0;
    const T_MEAS_OBJPtrVector meas = run(iterations, again);
    EXPECT_EQ(again, calls);
    for (size_t t = 0; t < 2; ++t)
      for (int j = 0; j < 6; ++j) {
        EXPECT_EQ(meas[t]->Z[j], stopped[t]->Z[j]);
        EXPECT_EQ(meas[t]->R[j], stopped[t]->R[j]);
      }
  }
  // One iteration fewer is not the same run: the last step still moved a target.
  int fewer = 0;
  const T_MEAS_OBJPtrVector cut = run(static_cast<unsigned>(calls) - 1u, fewer);
  EXPECT_EQ(fewer, calls - 1);
  bool differs = false;
  for (size_t t = 0; t < 2; ++t)
    for (int j = 0; j < 6; ++j) differs = differs || cut[t]->Z[j] != stopped[t]->Z[j];
  EXPECT_TRUE(differs);
}

TEST_F(DataFusionTest, OutputVariancesGiveTheirReciprocalAndMustCoverEveryDof) {
  // These variances replace the computed ones. 1 / 0.5 = 2 is exact in binary, which permits the
  // exact comparison below.
  fusion.setParameter<std::vector<double>>(DataFusion::outputVariances, std::vector<double>(6, 0.5));
  models::TargetPtrVector list = targets(1);
  T_MEAS_OBJPtrVector meas = records(1);
  ASSERT_EQ(fusion.matchObjLevel(list, meas, 0), 0);
  for (int j = 0; j < 6; ++j) EXPECT_EQ(meas[0]->R[j], 2.0);

  const int callsBefore = child->matchCalls;
  // Five entries for six parameters, then a zero, then a negative variance.
  for (const std::vector<double>& bad : {std::vector<double>(5, 0.5), std::vector<double>{0.5, 0.5, 0.0, 0.5, 0.5, 0.5},
                                         std::vector<double>{0.5, -1.0, 0.5, 0.5, 0.5, 0.5}}) {
    fusion.setParameter<std::vector<double>>(DataFusion::outputVariances, bad);
    EXPECT_THROW(fusion.matchObjLevel(list, meas, 0), ModalitiesException);
  }
  // The unchanged count shows that the refusal comes before the child is matched.
  EXPECT_EQ(child->matchCalls, callsBefore);
}

// Parameters that cannot mean anything are refused before any child runs: a NaN threshold
// counts every target as converged, so the fusion would report success having made no step; a
// subnormal variance is positive and finite, but its precision is infinite.
TEST_F(DataFusionTest, ParametersWithoutMeaningAreRefusedBeforeMatching) {
  struct Case {
    const char* name;
    double threshold;
    std::vector<double> variances;
    const char* message;
  };
  // The last case keeps a valid threshold so that the variance is what gets refused. 1e-320 is
  // rounded to the nearest subnormal and therefore prints as 9.99989e-321; its reciprocal, about
  // 1e320, exceeds the largest double, about 1.8e308.
  const Case cases[] = {
      {"NaN threshold", std::nan(""), {}, "convergenceThreshold = nan is not finite and >= 0"},
      {"negative threshold", -1e-3, {}, "convergenceThreshold = -0.001 is not finite and >= 0"},
      {"infinite threshold", HUGE_VAL, {}, "convergenceThreshold = inf is not finite and >= 0"},
      {"subnormal variance", 0.01, {0.5, 0.5, 1e-320, 0.5, 0.5, 0.5},
       "outputVariances[2] = 9.99989e-321 gives a precision that is not finite"},
  };
  models::TargetPtrVector list = targets(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fusion.setParameter<double>(DataFusion::convergenceThreshold, c.threshold);
    fusion.setParameter<std::vector<double>>(DataFusion::outputVariances, c.variances);
    T_MEAS_OBJPtrVector meas = records(1);
    const int calls = child->matchCalls;
    try {
      // The exception is caught by hand because its message, which names the parameter and its
      // value, is compared too.
      fusion.matchObjLevel(list, meas, 0);
      ADD_FAILURE() << "no exception";
    } catch (const ModalitiesException& e) {
      EXPECT_EQ(std::string("DataFusion::upgradeObjectLevel(): ") + c.message, e.what());
    }
    EXPECT_EQ(calls, child->matchCalls);
  }
  // A threshold of 0 never counts a step as converged: every iteration steps.
  fusion.setParameter<double>(DataFusion::convergenceThreshold, 0.0);
  // An empty vector means that no variances are prescribed, so the precisions are computed again.
  fusion.setParameter<std::vector<double>>(DataFusion::outputVariances, {});
  T_MEAS_OBJPtrVector meas = records(1);
  ASSERT_EQ(fusion.matchObjLevel(list, meas, 0), 0);
  EXPECT_LT(maxAbsDiff(reached(*list[0], *meas[0]), data6(kTruth)), 1e-9);

  // The solver's parameters are refused by the solver, at the first step after init().
  fusion.setParameter<double>(DataFusion::gaussNewtonParam5, 0.0);  // robust threshold
  fusion.init();
  try {
    fusion.matchObjLevel(list, meas, 0);
    ADD_FAILURE() << "no exception";
  } catch (const core::Exception& e) {
    EXPECT_STREQ("GaussNewton::gaussNewtonUpdate(): robustThreshold 0.000000 is not positive", e.what());
  }
}

TEST_F(DataFusionTest, FurtherStateBlocksGetZeroJacobianRows) {
  models::TargetPtrVector list = targets(1, true);
  // Six pose increments plus six velocity increments. Jac has one row per state increment and one
  // column per measured value, so rows 6 to 11 belong to the velocity and must be zero.
  ASSERT_EQ(list[0]->activeState(0)->stateIncDimension(), 12u);
  T_MEAS_OBJPtrVector meas = records(1);
  ASSERT_EQ(fusion.matchObjLevel(list, meas, 0), 0);
  ASSERT_EQ(meas[0]->Jac.size(), 12u);
  for (size_t r = 0; r < 12; ++r)
    for (size_t c = 0; c < 6; ++c) EXPECT_EQ(meas[0]->Jac[r][c], r == c ? 1.0 : 0.0);
}

TEST_F(DataFusionTest, EveryTargetGetsItsOwnIncrement) {
  std::vector<cv::Point3d> obj;
  for (const auto& p : config.modelPoints) obj.emplace_back(p[0], p[1], p[2]);
  const double second[6] = {-0.2, 0.1, 5.5, 0.25, -0.35, 0.15};
  // Entry t holds the image points for target t. The child has its own copy of the configuration,
  // so the change must be made there and not in the fixture's config. Both targets start at the
  // same pose; only these points tell them apart.
  child->config.perTarget = {project(obj, kTruth), project(obj, second)};
  fusion.setParameter<double>(DataFusion::convergenceThreshold, 1e-12);
  models::TargetPtrVector list = targets(2);
  T_MEAS_OBJPtrVector meas = records(2);
  ASSERT_EQ(fusion.matchObjLevel(list, meas, 0), 0);
  EXPECT_LT(maxAbsDiff(reached(*list[0], *meas[0]), data6(kTruth)), 1e-9);
  EXPECT_LT(maxAbsDiff(reached(*list[1], *meas[1]), data6(second)), 1e-9);
}

TEST_F(DataFusionTest, FailingChildGivesMinusOneWithoutIncrement) {
  child->config.result = -1;
  models::TargetPtrVector list = targets(1);
  T_MEAS_OBJPtrVector meas = records(1);
  EXPECT_EQ(fusion.matchObjLevel(list, meas, 0), -1);
  // The failure ends the fusion in its first iteration. The record is still sized for six values
  // and zeroed, so it never shows a partial increment.
  EXPECT_EQ(child->matchCalls, 1);
  ASSERT_EQ(meas[0]->Z.size(), 6u);
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(meas[0]->Z[j], 0.0);
    EXPECT_EQ(meas[0]->H[j], 0.0);
  }
}

// Results are not added up: a child returning +1 beside one returning -1 still fails the fusion.
TEST_F(DataFusionTest, ResultsOfOppositeSignDoNotCancel) {
  child->config.result = -1;
  // The fixture's config still has the default result, because only the child's copy was changed
  // above.
  TestFeatureModality::Config other = config;
  other.result = 1;
  TestFeatureModality second(&warp, 0, other);
  fusion.addChild(&second, core::cvdata::FEATURE_LEVEL);
  models::TargetPtrVector list = targets(1);
  T_MEAS_OBJPtrVector meas = records(1);
  // A sum of the two results would be -1 + 1 = 0, which reads as success.
  EXPECT_EQ(fusion.matchObjLevel(list, meas, 0), -1);
  // The second child is matched even though the first one has failed.
  EXPECT_EQ(second.matchCalls, 1);
}

TEST_F(DataFusionTest, PriorPullsTowardsThePredictionAndNeedsAnInvertibleCovariance) {
  fusion.setParameter<bool>(DataFusion::usePrior, true);
  models::TargetPtrVector list = targets(1);
  T_MEAS_OBJPtrVector meas = records(1);
  // The target's covariance starts at zero: no prior information can be formed.
  EXPECT_THROW(fusion.matchObjLevel(list, meas, 0), ModalitiesException);

  // A variance of 1e6 adds a precision of only 1e-6, so the images decide. A variance of 1e-12
  // adds 1e12, while the images give x at most about 12 * 0.25 * (800 / 6.2)^2, or 5e4, so the
  // increment stays near zero.
  struct Case {
    double variance;
    bool nearTruth;
  } cases[] = {{1e6, true}, {1e-12, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variance);
    // Resets the matrix first, since it still holds the previous case's scale.
    list[0]->stateCov()->setIdentity();
    *list[0]->stateCov() *= c.variance;
    ASSERT_EQ(fusion.matchObjLevel(list, meas, 0), 0);
    Vector z(6);
    for (int j = 0; j < 6; ++j) z[j] = meas[0]->Z[j];
    if (c.nearTruth)
      EXPECT_LT(maxAbsDiff(reached(*list[0], *meas[0]), data6(kTruth)), 1e-5);
    else
      EXPECT_LT(z.normL2(), 1e-6);
  }
}

TEST_F(DataFusionTest, SolverParametersReachTheSolverAtInit) {
  // With a single iteration Z is one solver step, so a step scale of 0.5 shows up as half of Z.
  // Further iterations would close the gap to the truth and hide the scale.
  fusion.setParameter<unsigned>(DataFusion::maxIterations, 1u);
  models::TargetPtrVector list = targets(1);
  T_MEAS_OBJPtrVector full = records(1), half = records(1), beforeInit = records(1);
  ASSERT_EQ(fusion.matchObjLevel(list, full, 0), 0);
  fusion.setParameter<double>(DataFusion::gaussNewtonParam6, 0.5);  // step scale
  // The new scale is set but init() has not run yet, so this result must equal the full step
  // exactly.
  ASSERT_EQ(fusion.matchObjLevel(list, beforeInit, 0), 0);
  fusion.init();
  ASSERT_EQ(fusion.matchObjLevel(list, half, 0), 0);
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(beforeInit[0]->Z[j], full[0]->Z[j]);
    EXPECT_NEAR(half[0]->Z[j], 0.5 * full[0]->Z[j], 1e-12);
  }
}

TEST_F(DataFusionTest, RefusalsAndErrors) {
  models::TargetPtrVector list = targets(1);
  T_MEAS_OBJPtrVector meas = records(1);

  // This fusion keeps the default algorithm, the one object-level matching refuses.
  DataFusion plain(&warp, 0);
  plain.init();
  TestFeatureModality other(&warp, 0, config);
  plain.addChild(&other, core::cvdata::FEATURE_LEVEL);
  // The inner handler checks the message and rethrows, so that EXPECT_THROW can still check the
  // type.
  EXPECT_THROW(
      {
        try {
          plain.matchObjLevel(list, meas, 0);
        } catch (const ModalitiesException& e) {
          EXPECT_STREQ(e.what(), "ERROR: Called static fusion at object level with the wrong algorithm!");
          throw;
        }
      },
      ModalitiesException);

  // Two records for one target.
  T_MEAS_OBJPtrVector two = records(2);
  EXPECT_THROW(fusion.matchObjLevel(list, two, 0), ModalitiesException);

  core::cvdata::T_MEAS_FEATPtrVector feat(1, boost::shared_ptr<core::cvdata::T_MEAS_FEAT>(
                                                 new core::cvdata::T_MEAS_FEAT(1, 0, 0, nullptr)));
  core::cvdata::T_MEAS_PIXPtrVector pix(1, boost::shared_ptr<core::cvdata::T_MEAS_PIX>(
                                                new core::cvdata::T_MEAS_PIX(false)));
  const int calls = child->matchCalls;
  EXPECT_THROW(fusion.matchFeatLevel(list, feat, 0), ModalitiesException);
  EXPECT_THROW(fusion.matchPixLevel(list, pix, 0), ModalitiesException);
  EXPECT_EQ(child->matchCalls, calls + 2);  // the children ran before the refusal

  fusion.setParameter<bool>(DataFusion::useMultiThreading, true);
  EXPECT_THROW(fusion.matchObjLevel(list, meas, 0), ModalitiesException);
  fusion.setParameter<bool>(DataFusion::useMultiThreading, false);

  // A separate fusion, so that the multiple-hypothesis child is the only one it matches.
  DataFusion multi(&warp, 0);
  multi.setParameter<DataFusion::T_FUSION_ALGO>(DataFusion::fusionAlgorithm, DataFusion::OBJECT_UPGRADE);
  multi.init();
  MultiHypothesisModality mh(&warp, 0, config);
  multi.addChild(&mh, core::cvdata::FEATURE_LEVEL);
  EXPECT_ANY_THROW(multi.matchObjLevel(list, meas, 0));  // the solver refuses the first one
  EXPECT_THROW(multi.matchObjLevel(list, meas, 0), ModalitiesException);
}

TEST_F(DataFusionTest, CopyHasItsOwnChildrenAndParameters) {
  fusion.setParameter<unsigned>(DataFusion::maxIterations, 3u);
  std::unique_ptr<modalities::Modality> copy(fusion.clone());
  // A cast to a reference throws if clone() returned another type, so no null check is needed.
  DataFusion& c = dynamic_cast<DataFusion&>(*copy);
  EXPECT_EQ(c.getParameter<unsigned>(DataFusion::maxIterations), 3u);
  EXPECT_TRUE(c.getOwnsChildren());
  models::TargetPtrVector list = targets(1);
  T_MEAS_OBJPtrVector a = records(1), b = records(1);
  // The copy is matched without an init() of its own.
  ASSERT_EQ(c.matchObjLevel(list, a, 0), 0);
  EXPECT_EQ(child->matchCalls, 0);  // the copy matched its own clone
  ASSERT_EQ(fusion.matchObjLevel(list, b, 0), 0);
  // Matching leaves the target's pose alone, so both fusions start from the same place and must
  // agree exactly.
  for (int j = 0; j < 6; ++j) EXPECT_EQ(a[0]->Z[j], b[0]->Z[j]);
}

}  // namespace
