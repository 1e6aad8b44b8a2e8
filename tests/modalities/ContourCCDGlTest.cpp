#include "zorvek/modalities/ContourCCD.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/measurement/T_MEAS_FEAT.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/core/util/DebugDisplay.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modalities/DataFusion.h"
#include "zorvek/modalities/ccd/CCDCore.h"
#include "zorvek/core/cvdata/features/VisContourSamplePts.h"
#include "zorvek/modelprojection/GLScene.h"
#include "zorvek/modelprojection/VisibilityCheck.h"
#include "zorvek/modelprojection/Warp.h"
#include "support/TestTargets.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/highgui/highgui_c.h>
#include <opencv2/imgproc.hpp>

#include <memory>

using zorvek::core::cvdata::Image;
using zorvek::core::cvdata::T_MEAS_FEAT;
using zorvek::core::cvdata::T_MEAS_FEATPtrVector;
using zorvek::modalities::CCDCore;
using zorvek::modalities::ContourCCD;

namespace {

constexpr int kW = 640, kH = 480;
constexpr double kF = 500.0;
constexpr double kSide = 0.2;  // box side in metres: about 100 pixels at 1 m
const cv::Vec3d kTruthT(0.0, 0.0, 1.0), kTruthR(0.3, 0.4, 0.1);

// A box seen by the OpenGL camera (640 x 480, f = 500) on the GPU, and the camera frame drawn by
// OpenCV alone: the box's projected convex hull, bright, on a dark background.
struct ContourCCDGlTest : ::testing::Test {
  zorvek::input::ImageSensor sensor{kW, kH, kF, kF, kW / 2.0, kH / 2.0};
  std::vector<zorvek::input::ImageSensor*> sensors{&sensor};
  zorvek::modelprojection::Warp warp{sensors};
  zorvek::core::cvdata::ShapeAppearance shape = zorvek::core::cvdata::ShapeFactory::box(kSide, kSide, kSide);
  std::unique_ptr<zorvek::test::TestTargets> targets;
  std::vector<zorvek::models::ObjModel*> models;
  std::unique_ptr<zorvek::modelprojection::GLScene> scene;

  void SetUp() override {
    if (!zorvek::core::util::DebugDisplay::available()) GTEST_SKIP() << "no X display (run under scripts/with-display.sh)";
    targets.reset(new zorvek::test::TestTargets(1, zorvek::core::cvdata::Pose3DRigid(), shape));
    models = {targets->model.get()};
    scene.reset(new zorvek::modelprojection::GLScene(models));
    scene->init();
  }

  std::unique_ptr<ContourCCD> make(int maxPoints = 300) {
    std::unique_ptr<ContourCCD> m(new ContourCCD(models, &warp, scene.get(), 0, nullptr));
    m->setParameter<int>(ContourCCD::construct_SamplePointsPerTarget, 200);
    m->setParameter<int>(ContourCCD::construct_PoseDoF, 6);
    m->setParameter<int>(ContourCCD::construct_MinContourPoints, 10);
    m->setParameter<int>(ContourCCD::construct_MaxContourPoints, maxPoints);
    m->setParameter<int>(ContourCCD::construct_SamplesPerSide, 10);
    m->setParameter<std::vector<double>>(ContourCCD::searchHalfWidth, {20.0});
    m->setParameter<std::vector<double>>(ContourCCD::searchShrink, {0.5});
    // Blur weights fall to 1/e over 5 cm of the 20 cm box, so each side's statistics stay those of
    // nearby edges (the default 0.02 suits models in millimetres).
    m->setParameter<double>(ContourCCD::blurDecay, 20.0);
    m->init();
    m->preProcess(Image(frame()));
    return m;
  }

  // Both the output state (sampled) and the active state (matched) of the target at the pose.
  void placeTarget(cv::Vec3d t, cv::Vec3d r) {
    const zorvek::math::Vector data(std::vector<double>{t[0], t[1], t[2], r[0], r[1], r[2]});
    for (const boost::shared_ptr<zorvek::core::State>& s :
         {targets->list[0]->outputState(), targets->list[0]->activeState(0)}) {
      s->pose()->setData(data);
      warp.warpUpdate(*s, 0);
    }
  }

  cv::Mat frame() const {
    std::vector<cv::Point3f> corners;
    for (int k = 0; k < 8; ++k)
      corners.emplace_back((k & 1 ? 0.5f : -0.5f) * kSide, (k & 2 ? 0.5f : -0.5f) * kSide,
                           (k & 4 ? 0.5f : -0.5f) * kSide);
    const cv::Matx33d K(kF, 0, kW / 2.0, 0, kF, kH / 2.0, 0, 0, 1);
    std::vector<cv::Point2f> uv, hull;
    cv::projectPoints(corners, kTruthR, kTruthT, K, cv::noArray(), uv);
    cv::convexHull(uv, hull);
    std::vector<cv::Point> fixedHull;
    for (const auto& p : hull) fixedHull.emplace_back(cvRound(p.x * 256), cvRound(p.y * 256));
    cv::Mat img(kH, kW, CV_8UC3, cv::Scalar(50, 40, 30));
    cv::fillConvexPoly(img, fixedHull, cv::Scalar(160, 180, 200), cv::LINE_8, 8);
    return img;
  }

  static T_MEAS_FEATPtrVector records() {
    return T_MEAS_FEATPtrVector{boost::shared_ptr<T_MEAS_FEAT>(new T_MEAS_FEAT(0, 3, 6, nullptr))};
  }

  // Gauss-Newton step of one pose dof alone from the record: sum J R E / sum J R J.
  static double step(const T_MEAS_FEAT& r, int dof) {
    double num = 0.0, den = 0.0;
    for (size_t m = 0; m < r.getNMeas(); ++m) {
      const double* R = &r.R[9 * m];
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
          num += r.Jac[dof][3 * m + a] * R[3 * a + b] * r.E[3 * m + b];
          den += r.Jac[dof][3 * m + a] * R[3 * a + b] * r.Jac[dof][3 * m + b];
        }
    }
    return num / den;
  }
};

}  // namespace

TEST_F(ContourCCDGlTest, MatchingSizesTheRecordOnceAndContractsTheSearch) {
  std::unique_ptr<ContourCCD> m = make();
  placeTarget(kTruthT, kTruthR);
  ASSERT_EQ(m->sampleModelFeatures(targets->list), 0);
  CCDCore* core = m->getCCDCore();
  ASSERT_EQ(core->mNofPoints.size(), 1u);
  EXPECT_GE(core->mNofPoints[0], 10);
  const double* table = core->mBlurTables[0].data();

  T_MEAS_FEATPtrVector meas = records();
  for (int iter = 0; iter < 3; ++iter) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(m->matchFeatLevel(targets->list, meas, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), iter == 0 ? "RESIZE_CCD: 9000\n" : "") << iter;
    EXPECT_DOUBLE_EQ(core->mSearchHalfWidth[0], 20.0 * std::pow(0.5, iter));
    EXPECT_GT(meas[0]->getNMeas(), 10u * 3);
    EXPECT_EQ(meas[0]->E.size(), 9000u);
  }
  EXPECT_EQ(m->getIter(), 3u);
  // Sampling starts a new frame: the counter is back at 0, the contour is sampled afresh at the
  // output state (the matches left the sets current) and the tables of as many targets are kept.
  const cv::Vec3d movedT = kTruthT + cv::Vec3d(0.05, 0.0, 0.0);
  placeTarget(movedT, kTruthR);
  EXPECT_EQ(m->sampleModelFeatures(targets->list), 0);
  EXPECT_EQ(m->getIter(), 0u);
  EXPECT_EQ(core->mBlurTables[0].data(), table);
  zorvek::core::cvdata::VisContourSamplePts* set = m->getVisibilityCheck()->getContourData(0);
  ASSERT_FALSE(set->mEdges.empty());
  ASSERT_FALSE(set->mEdges[0].points.empty());
  const zorvek::core::cvdata::VisContourSamplePts::CPOINT* p = set->mEdges[0].points[0];
  std::vector<cv::Point3d> point{cv::Point3d(p->point[0], p->point[1], p->point[2])};
  std::vector<cv::Point2d> uv;
  cv::projectPoints(point, kTruthR, movedT, cv::Matx33d(kF, 0, kW / 2.0, 0, kF, kH / 2.0, 0, 0, 1), cv::noArray(), uv);
  EXPECT_NEAR(p->screenPoint[0], uv[0].x, 1e-6);
  EXPECT_NEAR(p->screenPoint[1], uv[0].y, 1e-6);
}

TEST_F(ContourCCDGlTest, AStepFromTheMeasurementsPointsBackToTheTruePose) {
  // The contour displaced by 5 pixels along x or y: the Gauss-Newton step of that translation
  // has the opposite sign.
  const double shift = 5.0 / kF;  // metres at 1 m
  for (int dof : {0, 1}) {
    for (double sign : {1.0, -1.0}) {
      std::unique_ptr<ContourCCD> m = make();
      cv::Vec3d t = kTruthT;
      t[dof] += sign * shift;
      placeTarget(t, kTruthR);
      ASSERT_EQ(m->sampleModelFeatures(targets->list), 0);
      T_MEAS_FEATPtrVector meas = records();
      m->matchFeatLevel(targets->list, meas, 0);
      const double s = step(*meas[0], dof);
      EXPECT_LT(s * sign, 0.0) << "dof " << dof << " sign " << sign << " step " << s;
      EXPECT_GT(std::abs(s), 0.3 * shift) << "dof " << dof << " sign " << sign;
      EXPECT_LT(std::abs(s), 2.0 * shift) << "dof " << dof << " sign " << sign;
    }
  }
}

// The modality where its design places it: under a fusion node, whose solver reads the
// association flags of every measured value.
TEST_F(ContourCCDGlTest, UnderDataFusionTheFusedIncrementPointsBackToTheTruePose) {
  const double shift = 5.0 / kF;  // 5 pixels at 1 m
  std::unique_ptr<ContourCCD> m = make();
  zorvek::modalities::DataFusion fusion(&warp, 0);
  fusion.setParameter<zorvek::modalities::DataFusion::T_FUSION_ALGO>(zorvek::modalities::DataFusion::fusionAlgorithm,
                                                                    zorvek::modalities::DataFusion::OBJECT_UPGRADE);
  fusion.init();
  fusion.addChild(m.get(), zorvek::core::cvdata::FEATURE_LEVEL);
  placeTarget(kTruthT + cv::Vec3d(shift, 0.0, 0.0), kTruthR);
  ASSERT_EQ(fusion.sampleModelFeatures(targets->list), 0);
  zorvek::core::cvdata::T_MEAS_OBJPtrVector meas{
      boost::shared_ptr<zorvek::core::cvdata::T_MEAS_OBJ>(new zorvek::core::cvdata::T_MEAS_OBJ(0, 0, nullptr))};
  ASSERT_EQ(fusion.matchObjLevel(targets->list, meas, 0), 0);
  // The increment undoes most of the shift along x and stays small in y.
  EXPECT_LT(meas[0]->Z[0], -0.5 * shift);
  EXPECT_GT(meas[0]->Z[0], -1.5 * shift);
  EXPECT_LT(std::abs(meas[0]->Z[1]), 0.5 * shift);
}

// One switch keeps every debug window of the libraries closed; "pip" opens again once it is on.
TEST_F(ContourCCDGlTest, TheDebugSwitchKeepsThePipWindowClosed) {
  using zorvek::core::util::DebugDisplay;
  if (cvGetWindowHandle("pip") != nullptr) cvDestroyWindow("pip");
  std::unique_ptr<ContourCCD> m = make();
  placeTarget(kTruthT, kTruthR);
  ASSERT_EQ(m->sampleModelFeatures(targets->list), 0);
  T_MEAS_FEATPtrVector meas = records();
  DebugDisplay::setEnabled(false);
  EXPECT_FALSE(DebugDisplay::showWindows());
  EXPECT_EQ(m->matchFeatLevel(targets->list, meas, 0), 0);
  EXPECT_EQ(cvGetWindowHandle("pip"), nullptr);
  DebugDisplay::setEnabled(true);
  EXPECT_TRUE(DebugDisplay::showWindows());
  EXPECT_EQ(m->matchFeatLevel(targets->list, meas, 0), 0);
  EXPECT_NE(cvGetWindowHandle("pip"), nullptr);
  cvDestroyWindow("pip");
}

TEST_F(ContourCCDGlTest, ATargetWithMorePointsThanAllowedGetsNoMeasurement) {
  placeTarget(kTruthT, kTruthR);
  int n = 0;
  {
    std::unique_ptr<ContourCCD> probe = make();
    ASSERT_EQ(probe->sampleModelFeatures(targets->list), 0);
    n = probe->getCCDCore()->mNofPoints[0];
  }
  ASSERT_GT(n, 11);
  std::unique_ptr<ContourCCD> m = make(n - 1);
  EXPECT_EQ(m->sampleModelFeatures(targets->list), -1);
  for (double v : m->getCCDCore()->mBlurTables[0]) ASSERT_EQ(v, 0.0);  // left as allocated
  // No measurement for that target, but no failure either: under an explicit likelihood a -1
  // would fail the correction of every other target too.
  T_MEAS_FEATPtrVector meas = records();
  EXPECT_EQ(m->matchFeatLevel(targets->list, meas, 0), 0);
  EXPECT_EQ(meas[0]->getNMeas(), 0u);
}

TEST_F(ContourCCDGlTest, ARepeatedInitKeepsTheCheckItMadeAndMakesANewCore) {
  std::unique_ptr<ContourCCD> m = make();
  zorvek::modelprojection::VisibilityCheck* check = m->getVisibilityCheck();
  ASSERT_NE(check, nullptr);
  std::unique_ptr<zorvek::modalities::Modality> copy(m->clone());  // shares the check
  m->setParameter<int>(ContourCCD::construct_SamplesPerSide, 6);
  EXPECT_NO_THROW(m->init());
  EXPECT_EQ(m->getVisibilityCheck(), check);
  EXPECT_EQ(m->getCCDCore()->samplesPerSide(), 6);
  placeTarget(kTruthT, kTruthR);
  EXPECT_EQ(m->sampleModelFeatures(targets->list), 0);
}
