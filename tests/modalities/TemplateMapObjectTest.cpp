#include "modalities/TemplateMapFixtures.h"
#include "zorvek/modalities/DataFusion.h"
#include "zorvek/modalities/Likelihood.h"
#include "zorvek/modalities/ModalitiesException.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace zorvek;
using core::cvdata::T_MEAS_OBJ;
using core::cvdata::T_MEAS_OBJPtrVector;
using modalities::ModalitiesException;
using modalities::TemplateMap;
using test::TemplateMapProbe;
using test::TempPath;
using test::TexturedSquareScene;

namespace {

const std::vector<double> kTruth = {0.01, -0.02, 0.8, 0.25, -0.2, 0.1};
const std::vector<double> kOffset = {0.012, -0.01, 0.04, 0.06, -0.05, 0.06};

std::vector<double> offsetPose(double scale = 1.0) {
  std::vector<double> p(kTruth);
  for (size_t k = 0; k < 6; ++k) p[k] += scale * kOffset[k];
  return p;
}

// Mean image distance (pixels) of the square's corners under pose from those under kTruth,
// projected by OpenCV.
double cornerError(const std::vector<double>& pose) {
  const double h = TexturedSquareScene::kSide / 2;
  std::vector<cv::Point3d> corners = {{-h, -h, 0}, {h, -h, 0}, {h, h, 0}, {-h, h, 0}};
  const cv::Matx33d K(400, 0, 160, 0, 400, 120, 0, 0, 1);
  std::vector<cv::Point2d> a, b;
  cv::projectPoints(corners, cv::Vec3d(pose[3], pose[4], pose[5]), cv::Vec3d(pose[0], pose[1], pose[2]), K,
                    cv::noArray(), a);
  cv::projectPoints(corners, cv::Vec3d(kTruth[3], kTruth[4], kTruth[5]), cv::Vec3d(kTruth[0], kTruth[1], kTruth[2]),
                    K, cv::noArray(), b);
  double e = 0.0;
  for (size_t i = 0; i < 4; ++i) e += cv::norm(a[i] - b[i]) / 4;
  return e;
}

T_MEAS_OBJPtrVector records(size_t n) {
  T_MEAS_OBJPtrVector r;
  for (size_t i = 0; i < n; ++i) r.emplace_back(new T_MEAS_OBJ(0, 0, nullptr));
  return r;
}

class TemplateMapObjectTest : public ::testing::Test {
protected:
  TemplateMapObjectTest() : tmap(&scene.warp, 0) {}

  void configure(TemplateMap::SimFuncType sim) {
    tmap.setParameter<int>(TemplateMap::construct_NumResolutions, 3);
    tmap.setParameter<bool>(TemplateMap::construct_BuildFromTexture, true);
    tmap.setParameter<std::vector<std::string>>(TemplateMap::construct_TemplateFiles, {fileA.path, fileB.path});
    tmap.setParameter<std::vector<int>>(TemplateMap::smoothingKernelSizes, {1, 5, 9});
    tmap.setParameter<std::vector<int>>(TemplateMap::simplexSubsampleSteps, {1, 2, 4});
    // Per level (finest first): translations in metres, rotations in radians.
    tmap.setParameter<std::vector<std::vector<double>>>(
        TemplateMap::simplexStepSizes, {{0.005, 0.005, 0.02, 0.02, 0.02, 0.02},
                                        {0.01, 0.01, 0.04, 0.04, 0.04, 0.04},
                                        {0.02, 0.02, 0.08, 0.08, 0.08, 0.08}});
    tmap.setParameter<TemplateMap::SimFuncType>(TemplateMap::simFunction, sim);
    tmap.init();
  }

  // Template maps of the targets sampled from the texture, and the frame with the square at kTruth.
  void prepare(const models::TargetPtrVector& targets) {
    tmap.sampleModelFeatures(targets);
    tmap.preProcess(core::cvdata::Image(scene.render(kTruth)));
  }

  // The pose that the record's increment reaches from the target.
  static std::vector<double> reached(const models::Target& t, const T_MEAS_OBJ& m) {
    std::unique_ptr<core::cvdata::Pose> p(t.activeState(0)->pose()->clone());
    p->setIncrement(math::Vector(std::vector<double>(m.Z.begin(), m.Z.begin() + 6)));
    math::Vector d(6);
    p->getData(d);
    return d.toStdVector();
  }

  TexturedSquareScene scene;
  TempPath fileA{"a"}, fileB{"b"};
  TemplateMapProbe tmap;
};

TEST_F(TemplateMapObjectTest, RecoversAKnownPoseOffsetWithEveryMeasure) {
  for (TemplateMap::SimFuncType sim :
       {TemplateMap::MUTUAL_INFORMATION, TemplateMap::SUM_SQUARED_DIFF, TemplateMap::NORMALIZED_CROSS_CORR}) {
    SCOPED_TRACE(sim);
    configure(sim);
    models::TargetPtrVector targets = scene.targets(1, offsetPose());
    prepare(targets);
    T_MEAS_OBJPtrVector meas = records(1);
    ASSERT_EQ(tmap.matchObjLevel(targets, meas, 0), 0);
    const std::vector<double> p = reached(*targets[0], *meas[0]);
    // The offset moves the corners by about 8.8 pixels. The image fixes the corners to a fraction
    // of a pixel; in-plane translation and rotation follow closely. Depth and the two tilts of a
    // small planar square trade against each other at a sub-pixel cost (and the search stops at a
    // simplex size of 0.002), so they get bounds that still demand most of the offset removed.
    EXPECT_LT(cornerError(p), 1.0);
    EXPECT_NEAR(p[0], kTruth[0], 0.001);
    EXPECT_NEAR(p[1], kTruth[1], 0.001);
    EXPECT_NEAR(p[5], kTruth[5], 0.005);
    EXPECT_NEAR(p[2], kTruth[2], 0.012);  // offset 0.04
    EXPECT_NEAR(p[3], kTruth[3], 0.03);   // offset 0.06
    EXPECT_NEAR(p[4], kTruth[4], 0.03);   // offset -0.05
    // The search ends on the finest level.
    EXPECT_EQ(tmap.getCurrentLevel(), 0u);
  }
}

TEST_F(TemplateMapObjectTest, RecordIsAPoseIncrementWithIdentityJacobian) {
  configure(TemplateMap::SUM_SQUARED_DIFF);
  tmap.setParameter<double>(TemplateMap::objMeasNoise, 0.25);
  // Two targets: one at the truth, one offset; each is searched on its own copy.
  models::TargetPtrVector targets = scene.targets(2, kTruth);
  scene.setPose(*targets[1], offsetPose());
  prepare(targets);
  T_MEAS_OBJPtrVector meas = records(2);
  ASSERT_EQ(tmap.matchObjLevel(targets, meas, 0), 0);

  for (size_t i = 0; i < 2; ++i) {
    const T_MEAS_OBJ& m = *meas[i];
    ASSERT_EQ(m.getMeasDim(), 6u);
    ASSERT_EQ(m.getJacSize(), 6u);
    for (size_t k = 0; k < 6; ++k) {
      EXPECT_EQ(m.H[k], 0.0);
      EXPECT_EQ(m.E[k], m.Z[k]);
      EXPECT_EQ(m.R[k], 4.0);
      for (size_t j = 0; j < 6; ++j) EXPECT_EQ(m.Jac[j][k], j == k ? 1.0 : 0.0);
    }
    const std::vector<double> p = reached(*targets[i], m);
    EXPECT_NEAR(p[0], kTruth[0], 0.002) << i;
    EXPECT_NEAR(p[1], kTruth[1], 0.002) << i;
  }
  // The target at the truth barely moves (bounded by the search's size tolerance).
  for (size_t k = 0; k < 2; ++k) EXPECT_LT(std::fabs(meas[0]->Z[k]), 0.002);
  // The targets themselves are left where they were.
  math::Vector d(6);
  targets[1]->activeState(0)->getPoseData(d);
  EXPECT_EQ(d.toStdVector(), offsetPose());
}

TEST_F(TemplateMapObjectTest, SubsampleStepScalesWithTheVisibleShare) {
  configure(TemplateMap::SUM_SQUARED_DIFF);
  tmap.setParameter<std::vector<int>>(TemplateMap::simplexSubsampleSteps, {3, 3, 3});
  models::TargetPtrVector targets = scene.targets(1, kTruth);
  prepare(targets);
  std::vector<core::cvdata::TemplateMap::TMAPFEATURE>& points =
      tmap.getTemplateMap(targets[0]->getTargetId())->getTmap();
  const struct {
    size_t everyNth;  // every n-th point visible
    uint32_t step;
  } cases[] = {{1, 3}, {2, 1}, {4, 1}};  // 3 x 1, int(3 x 0.5) = 1, int(3 x 0.25) = 0 raised to 1
  for (const auto& c : cases) {
    for (size_t j = 0; j < points.size(); ++j) points[j].visible = (j % c.everyNth) == 0;
    T_MEAS_OBJPtrVector meas = records(1);
    tmap.matchObjLevel(targets, meas, 0);
    EXPECT_EQ(tmap.getSubsampleStep(), c.step) << c.everyNth;
  }
}

TEST_F(TemplateMapObjectTest, CostWeighsReferenceAndOnlineTemplates) {
  configure(TemplateMap::SUM_SQUARED_DIFF);
  tmap.setParameter<bool>(TemplateMap::rotateSubsampleOffset, false);
  models::TargetPtrVector targets = scene.targets(1, kTruth);
  prepare(targets);
  // Online template darker than the reference, so that the two measures differ.
  for (auto& f : tmap.getTemplateMap(targets[0]->getTargetId())->getTmap())
    for (auto& g : f.onlineGreyValues) g = static_cast<unsigned char>(g / 2);
  T_MEAS_OBJPtrVector meas = records(1);
  tmap.matchObjLevel(targets, meas, 0);  // leaves the moved copy for direct cost evaluations

  gsl_vector* x = gsl_vector_alloc(6);
  for (size_t k = 0; k < 6; ++k) gsl_vector_set(x, k, kTruth[k]);
  for (double w : {1.0, 0.0, 0.25}) {
    tmap.setParameter<double>(TemplateMap::offlineTemplateWeight, w);
    const double cost = TemplateMap::staticSimilarityEval(x, &tmap);
    const core::cvdata::T_MEAS_FEAT& m = tmap.internal();
    EXPECT_GT(m.E[1], m.E[0]);
    EXPECT_DOUBLE_EQ(cost, w * m.E[0] + (1 - w) * m.E[1]) << w;
  }
  gsl_vector_free(x);
}

TEST_F(TemplateMapObjectTest, Refusals) {
  configure(TemplateMap::SUM_SQUARED_DIFF);
  models::TargetPtrVector targets = scene.targets(2, kTruth);
  T_MEAS_OBJPtrVector one = records(1), two = records(2);
  try {
    tmap.matchObjLevel(targets, one, 0);
    FAIL();
  } catch (const ModalitiesException& e) {
    EXPECT_STREQ(e.what(), "ERROR: target and output measurement vectors have a different size!");
  }
  // No template map yet: refused before the search dereferences it.
  try {
    tmap.matchObjLevel(targets, two, 0);
    FAIL();
  } catch (const ModalitiesException& e) {
    EXPECT_STREQ(e.what(), "ERROR: Template map data have not been allocated for this target!");
  }
  prepare(targets);
  // Step sizes missing for a level, or for a pose parameter.
  tmap.setParameter<std::vector<std::vector<double>>>(TemplateMap::simplexStepSizes, {{0.01, 0.01}});
  EXPECT_THROW(tmap.matchObjLevel(targets, two, 0), ModalitiesException);
  tmap.setParameter<std::vector<std::vector<double>>>(TemplateMap::simplexStepSizes,
                                                      {{0.01, 0.01}, {0.01, 0.01}, {0.01, 0.01}});
  EXPECT_THROW(tmap.matchObjLevel(targets, two, 0), ModalitiesException);

  // Jacobian mode has no similarity to search on.
  TemplateMap jac(&scene.warp, 0);
  jac.setParameter<bool>(TemplateMap::construct_ComputeJacobian, true);
  jac.setParameter<int>(TemplateMap::construct_NumResolutions, 1);
  jac.init();
  EXPECT_THROW(jac.matchObjLevel(targets, two, 0), ModalitiesException);
}

TEST_F(TemplateMapObjectTest, ServesALikelihoodAtObjectLevel) {
  configure(TemplateMap::NORMALIZED_CROSS_CORR);
  models::TargetPtrVector targets = scene.targets(1, offsetPose());
  prepare(targets);
  modalities::Likelihood likelihood;
  likelihood.init();
  likelihood.addChild(&tmap, core::cvdata::OBJECT_LEVEL, 1.0);
  core::cvdata::T_MEAS_LIK out;
  std::vector<core::cvdata::T_MEAS_LIK*> outs = {&out};
  ASSERT_EQ(likelihood.explicitModel(targets, outs, 28, 0), 0);
  ASSERT_EQ(out.measDim, 6u);
  // The stacked residual is the increment back towards the truth.
  EXPECT_LT(out.E[2], -0.01);
  EXPECT_EQ(out.R[0], 1.0);
}

}  // namespace

namespace {

// Jacobian mode under a fusion parent: Gauss-Newton on the template residuals removes a small
// offset, which needs residuals, Jacobian rows and precision blocks that agree with each other.
TEST_F(TemplateMapObjectTest, JacobianModeDrivesGaussNewtonFusion) {
  tmap.setParameter<bool>(TemplateMap::construct_ComputeJacobian, true);
  configure(TemplateMap::SUM_SQUARED_DIFF);
  modalities::DataFusion fusion(&scene.warp, 0);
  fusion.setParameter<modalities::DataFusion::T_FUSION_ALGO>(modalities::DataFusion::fusionAlgorithm,
                                                              modalities::DataFusion::OBJECT_UPGRADE);
  fusion.init();
  fusion.addChild(&tmap, core::cvdata::FEATURE_LEVEL);

  const std::vector<double> start = offsetPose(0.25);
  models::TargetPtrVector targets = scene.targets(1, start);
  prepare(targets);
  T_MEAS_OBJPtrVector meas = records(1);
  ASSERT_EQ(fusion.matchObjLevel(targets, meas, 0), 0);
  const std::vector<double> p = reached(*targets[0], *meas[0]);
  // About 2.2 pixels of corner offset at the start; Gauss-Newton on a smooth texture takes it
  // to about 0.15 pixels. (With Jacobian rows eight times too large, the raw Sobel response, the
  // steps shrink eightfold and fusion stops near 2 pixels.)
  EXPECT_GT(cornerError(start), 2.0);
  EXPECT_LT(cornerError(p), 0.3);
}

}  // namespace
