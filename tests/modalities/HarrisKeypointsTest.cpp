#include "zorvek/modalities/HarrisKeypoints.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/GLRenderer.h"
#include "zorvek/modelprojection/GLScene.h"
#include "zorvek/modelprojection/WarpBack.h"
#include "support/FiniteDiff.h"
#include "support/GlTest.h"
#include "support/SyntheticScene.h"
#include "support/TestTargets.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace zorvek {
namespace {

using core::cvdata::Image;
using core::cvdata::T_MEAS_FEAT;
using core::cvdata::T_MEAS_OBJ;
using modalities::HarrisKeypoints;
using modalities::ModalitiesException;
typedef HarrisKeypoints::KeypointSet KeypointSet;

const int kWidth = 640, kHeight = 480;
const double kFocal = 500.0;
const double kSide = 0.3;  // metres: the textured square target

// Exposes the per-target sets.
struct Probe : HarrisKeypoints {
  using HarrisKeypoints::HarrisKeypoints;
  std::map<int, KeypointSet*>& online() { return mOnlineKeypoints; }
};

struct Pose6 {
  cv::Vec3d t, r;
};

// One camera, a square target of kSide (one rigid 3-D pose), the scene and warp-back over it
// and the modality for camera 0. The scene's OpenGL context is made only by startGl().
class HarrisTest : public ::testing::Test {
protected:
  HarrisTest()
      : sensor(kWidth, kHeight, kFocal, kFocal, kWidth / 2.0, kHeight / 2.0),
        sensors{&sensor},
        targets(1, core::cvdata::Pose3DRigid(), core::cvdata::ShapeFactory::rectangle(kSide, kSide)),
        models{targets.model.get()},
        scene(models),
        warpBack(sensors, scene) {}

  void makeModality() {
    mod.reset(new Probe(&warpBack, 0, nullptr));
    mod->init();
  }
  void startGl() {
    scene.init();
    makeModality();
  }

  void setPose(const boost::shared_ptr<core::State>& s, const Pose6& p) {
    s->pose()->setData(math::Vector(std::vector<double>{p.t[0], p.t[1], p.t[2], p.r[0], p.r[1], p.r[2]}));
    warpBack.warpUpdate(*s, -1);
  }
  void setTarget(const Pose6& p) {
    setPose(targets.list[0]->activeState(0), p);
    setPose(targets.list[0]->outputState(), p);
  }
  int targetId() const { return static_cast<int>(targets.list[0]->getTargetId()); }

  // The textured square at pose p over the textured background, drawn by OpenCV.
  Image frame(const Pose6& p) {
    test::SyntheticScene s(kWidth, kHeight, 3);
    s.addSquare(200, 0, 0);
    cv::Matx33d R;
    cv::Rodrigues(p.r, R);
    cv::Mat T = cv::Mat::eye(4, 4, CV_64F);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) T.at<double>(r, c) = R(r, c);
      T.at<double>(r, 3) = p.t[r];
    }
    const cv::Mat K = (cv::Mat_<double>(3, 3) << kFocal, 0, kWidth / 2.0, 0, kFocal, kHeight / 2.0, 0, 0, 1);
    s.setCorners(0, test::SyntheticScene::projectCorners(K, T, kSide));
    return Image(s.render());
  }

  cv::Point2d project(const Pose6& p, const math::Vector4& X) const {
    std::vector<cv::Point3d> in{cv::Point3d(X[0], X[1], X[2])};
    std::vector<cv::Point2d> out;
    const cv::Matx33d K(kFocal, 0, kWidth / 2.0, 0, kFocal, kHeight / 2.0, 0, 0, 1);
    cv::projectPoints(in, p.r, p.t, K, cv::noArray(), out);
    return out[0];
  }

  input::ImageSensor sensor;
  std::vector<input::ImageSensor*> sensors;
  test::TestTargets targets;
  std::vector<models::ObjModel*> models;
  modelprojection::GLScene scene;
  modelprojection::WarpBack warpBack;
  std::unique_ptr<Probe> mod;
};

const Pose6 kPoseA{{0.02, -0.01, 1.0}, {0.15, -0.2, 0.05}};
const Pose6 kPoseB{{0.03, -0.002, 1.02}, {0.21, -0.25, 0.1}};

// Detection: the corners of OpenCV's Harris detector on the grey frame, in its order, less those
// whose rounded position is closer than the half patch to the border; pos unrounded; the patch is
// the unit-norm zero-mean window (local mean over the patch window, replicated border).
TEST_F(HarrisTest, DetectionMatchesOpenCvHarrisCornersAndPatches) {
  makeModality();
  mod->setParameter<int>(HarrisKeypoints::construct_MaxKeypoints, 3000);  // every corner, border ones too
  mod->init();
  mod->setParameter<double>(HarrisKeypoints::minCornerDistance, 6.0);
  Image img = frame(kPoseA);
  // Small squares whose corners lie in the border band.
  cv::Mat bgr = img.mat();
  cv::rectangle(bgr, cv::Rect(2, 40, 6, 6), cv::Scalar(255, 255, 255), cv::FILLED);
  cv::rectangle(bgr, cv::Rect(300, 472, 6, 6), cv::Scalar(255, 255, 255), cv::FILLED);
  mod->preProcess(img);
  KeypointSet& cur = *HarrisKeypoints::currentKeypoints(0);

  cv::Mat grey;
  cv::cvtColor(img.mat(), grey, cv::COLOR_BGR2GRAY);
  std::vector<cv::Point2f> cv;
  cv::goodFeaturesToTrack(grey, cv, 3000, 0.001, 6.0, cv::noArray(), 3, true, 0.04);
  const int b = 12;
  std::vector<cv::Point2f> kept;
  for (const auto& c : cv) {
    const int x = static_cast<int>(double(c.x) + 0.5), y = static_cast<int>(double(c.y) + 0.5);
    if (x >= b && x < kWidth - b && y >= b && y < kHeight - b) kept.push_back(c);
  }
  ASSERT_GT(kept.size(), 100u);
  ASSERT_LT(kept.size(), cv.size());  // some corners fall in the border band
  ASSERT_EQ(cur.getDimension(), kept.size());
  cv::Mat grey32, padded;
  grey.convertTo(grey32, CV_64F);
  cv::copyMakeBorder(grey32, padded, b, b, b, b, cv::BORDER_REPLICATE);
  for (size_t i = 0; i < kept.size(); i += 17) {
    const KeypointSet::HarrisInfo& kp = *cur.getKeypoint(static_cast<int>(i));
    ASSERT_EQ(kp.pos[0], double(kept[i].x));
    ASSERT_EQ(kp.pos[1], double(kept[i].y));
    const int x = static_cast<int>(double(kept[i].x) + 0.5), y = static_cast<int>(double(kept[i].y) + 0.5);
    cv::Mat expected(25, 25, CV_64F);
    for (int v = 0; v < 25; ++v)
      for (int u = 0; u < 25; ++u) {
        const int px = x - b + u, py = y - b + v;
        const double mean = cv::mean(padded(cv::Rect(px, py, 25, 25)))[0];  // window centred on (px, py)
        expected.at<double>(v, u) = grey32.at<double>(py, px) - mean;
      }
    expected /= cv::norm(expected);
    EXPECT_LT(cv::norm(expected - kp.patch->mat(), cv::NORM_INF), 1e-4) << "keypoint " << i;
  }
}

// A mask pixel anywhere in a corner's patch window rejects it; a flat image gives no keypoint.
TEST_F(HarrisTest, MaskAndFlatImage) {
  makeModality();
  const Image img = frame(kPoseA);
  Image zeroMean(kWidth, kHeight, 0, 32), mask(kWidth, kHeight, 0, 8);
  KeypointSet all(kWidth, kHeight, 25, 1000), masked(kWidth, kHeight, 25, 1000);
  mod->detectKeypoints(img, &zeroMean, &all, nullptr);
  mask.mat().setTo(0);
  // One pixel 12 to the right and 12 below keypoint 0 (the corner of its window).
  const int x0 = static_cast<int>(all.getKeypoint(0)->pos[0] + 0.5), y0 = static_cast<int>(all.getKeypoint(0)->pos[1] + 0.5);
  mask.mat().at<uchar>(y0 + 12, x0 + 12) = 1;
  mod->detectKeypoints(img, &zeroMean, &masked, &mask);
  for (unsigned k = 0; k < masked.getDimension(); ++k) {
    const auto& p = masked.getKeypoint(static_cast<int>(k))->pos;
    const int x = static_cast<int>(p[0] + 0.5), y = static_cast<int>(p[1] + 0.5);
    EXPECT_FALSE(std::abs(x - (x0 + 12)) <= 12 && std::abs(y - (y0 + 12)) <= 12);
  }
  EXPECT_LT(masked.getDimension(), all.getDimension());
  EXPECT_NE(masked.getKeypoint(0)->pos[0], all.getKeypoint(0)->pos[0]);

  Image flat(kWidth, kHeight, 2, 8);
  flat.mat().setTo(cv::Scalar(90, 90, 90));
  mod->detectKeypoints(flat, &zeroMean, &all, nullptr);
  EXPECT_EQ(all.getDimension(), 0u);
}

struct MatchCase {
  const char* name;
  double radius;
  std::vector<cv::Point2d> model;             // predPos
  std::vector<cv::Point2d> image;             // pos
  std::vector<std::vector<double>> score;     // [model][image]
  std::vector<int> modelMatch, imageMatch;    // expected matchIdx
};

// Mutual-best matching: thresholds and radii are strict, ties keep the first, and a model keypoint
// whose best image keypoint prefers another model keypoint stays unmatched.
TEST_F(HarrisTest, MatchKeypointsNccMutualBest) {
  makeModality();
  const std::vector<MatchCase> cases = {
      {"score equal to the threshold is no candidate", 20, {{100, 100}}, {{101, 100}}, {{0.4}}, {-1}, {-1}},
      {"score above the threshold", 20, {{100, 100}}, {{101, 100}}, {{0.41}}, {0}, {0}},
      {"distance equal to the radius is no candidate", 20, {{100, 100}}, {{120, 100}}, {{0.9}}, {-1}, {-1}},
      {"negative radius: any distance", -1, {{100, 100}}, {{600, 400}}, {{0.9}}, {0}, {0}},
      {"A prefers X, X prefers B", 20, {{100, 100}, {102, 100}}, {{101, 100}}, {{0.7}, {0.8}}, {-1, 0}, {1}},
      {"tie: the earlier image keypoint wins", 20, {{100, 100}}, {{101, 100}, {99, 100}}, {{0.7, 0.7}}, {0}, {0, -1}},
  };
  for (const MatchCase& c : cases) {
    mod->setParameter<double>(HarrisKeypoints::searchRadius, c.radius);
    // Each model keypoint i has its own direction e_i; image keypoint j is the unit vector whose
    // correlation with e_i is score[i][j] (at most two model keypoints, orthogonal directions).
    KeypointSet model(kWidth, kHeight, 3, 4), image(kWidth, kHeight, 3, 4);
    model.setDimension(c.model.size());
    image.setDimension(c.image.size());
    for (size_t i = 0; i < c.model.size(); ++i) {
      auto* kp = model.getKeypoint(static_cast<int>(i));
      kp->predPos[0] = c.model[i].x;
      kp->predPos[1] = c.model[i].y;
      kp->patch->mat().setTo(0);
      (*kp->patch)(1, static_cast<unsigned>(i)) = 1.0;
    }
    for (size_t j = 0; j < c.image.size(); ++j) {
      auto* kp = image.getKeypoint(static_cast<int>(j));
      kp->pos[0] = c.image[j].x;
      kp->pos[1] = c.image[j].y;
      kp->patch->mat().setTo(0);
      double rest = 1.0;
      for (size_t i = 0; i < c.model.size(); ++i) {
        (*kp->patch)(1, static_cast<unsigned>(i)) = c.score[i][j];
        rest -= c.score[i][j] * c.score[i][j];
      }
      (*kp->patch)(2, 2) = std::sqrt(std::max(rest, 0.0));
    }
    const int expectedCount = static_cast<int>(std::count_if(c.modelMatch.begin(), c.modelMatch.end(), [](int m) { return m >= 0; }));
    EXPECT_EQ(mod->matchKeypointsNCC(&model, &image), expectedCount) << c.name;
    for (size_t i = 0; i < c.model.size(); ++i) EXPECT_EQ(model.getKeypoint(int(i))->matchIdx, c.modelMatch[i]) << c.name;
    for (size_t j = 0; j < c.image.size(); ++j) EXPECT_EQ(image.getKeypoint(int(j))->matchIdx, c.imageMatch[j]) << c.name;
    EXPECT_EQ(model.getMatches(), expectedCount);
    EXPECT_EQ(image.getMatches(), expectedCount);
  }
}

// Feature-level record from hand-made online keypoints on the square: H the projection at the
// active state, Z the matched current positions, E = Z - H, one precision 1/0.1^2 per value, and
// Jacobian rows equal to the central differences of H in the pose increment.
TEST_F(HarrisTest, FeatureRecordAndJacobianAgainstFiniteDifferences) {
  makeModality();
  mod->setParameter<bool>(HarrisKeypoints::useJacobians, true);
  setTarget(kPoseA);
  const int id = targetId();
  KeypointSet* on = new KeypointSet(kWidth, kHeight, 25, 1000);
  mod->online()[id] = on;
  KeypointSet& cur = *HarrisKeypoints::currentKeypoints(0);
  const int n = 5;
  on->setDimension(n);
  cur.setDimension(n);
  for (int k = 0; k < n; ++k) {
    auto* kp = on->getKeypoint(k);
    kp->point3D[0] = -0.1 + 0.05 * k;
    kp->point3D[1] = 0.08 - 0.03 * k;
    kp->point3D[2] = 0.0;
    kp->point3D[3] = 1.0;
    kp->linkId = 0;
    kp->patch->mat().setTo(0);
    (*kp->patch)(0, static_cast<unsigned>(k)) = 1.0;
    // The current keypoints, in reverse order, 0.7 px right of the prediction.
    auto* ck = cur.getKeypoint(n - 1 - k);
    *ck->patch = *kp->patch;
    const cv::Point2d uv = project(kPoseA, kp->point3D);
    ck->pos[0] = uv.x + 0.7;
    ck->pos[1] = uv.y - 0.2;
  }
  core::cvdata::T_MEAS_FEATPtrVector meas{boost::shared_ptr<T_MEAS_FEAT>(new T_MEAS_FEAT(1, 0, 0, nullptr))};
  ASSERT_EQ(mod->matchFeatLevel(targets.list, meas, 0), 0);
  const T_MEAS_FEAT& m = *meas[0];
  ASSERT_EQ(m.getNMeas(), static_cast<size_t>(n));
  ASSERT_EQ(m.getJacSize(), 6u);
  for (int k = 0; k < n; ++k) {
    const cv::Point2d uv = project(kPoseA, on->getKeypoint(k)->point3D);
    EXPECT_NEAR(m.H[2 * k], uv.x, 1e-9);
    EXPECT_NEAR(m.H[2 * k + 1], uv.y, 1e-9);
    EXPECT_NEAR(m.E[2 * k], 0.7, 1e-9);
    EXPECT_NEAR(m.E[2 * k + 1], -0.2, 1e-9);
    EXPECT_EQ(on->getKeypoint(k)->matchIdx, n - 1 - k);
    EXPECT_NEAR(m.R[2 * k], 100.0, 1e-9);
    EXPECT_NEAR(m.R[2 * k + 1], 100.0, 1e-9);
  }

  core::State& state = *targets.list[0]->activeState(0);
  const test::VectorFunction h = [&](const std::vector<double>& q) {
    state.pose()->setIncrement(math::Vector(q));
    warpBack.warpUpdate(state, -1);
    std::vector<double> out;
    for (int k = 0; k < n; ++k) {
      math::Vector2 uv;
      warpBack.warpPoint(*state.pose(), on->getKeypoint(k)->point3D, uv, nullptr, 0, 0);
      out.push_back(uv[0]);
      out.push_back(uv[1]);
    }
    return out;
  };
  test::Jacobian analytic(2 * n, std::vector<double>(6));
  for (int r = 0; r < 2 * n; ++r)
    for (int d = 0; d < 6; ++d) analytic[r][d] = m.Jac[d][r];
  EXPECT_TRUE(test::checkJacobian(h, std::vector<double>(6, 0.0), analytic, 1e-5));

  // Under a parent (the Gauss-Newton fusion) the precisions are 2 x 2 blocks, one per match.
  Probe parent(*mod);  // a copy: a new main instance would replace the current keypoints
  mod->setParent(&parent);
  ASSERT_EQ(mod->matchFeatLevel(targets.list, meas, 0), 0);
  for (int k = 0; k < n; ++k)
    EXPECT_EQ(std::vector<double>(meas[0]->R.begin() + 4 * k, meas[0]->R.begin() + 4 * k + 4),
              (std::vector<double>{1.0 / (0.1 * 0.1), 0.0, 0.0, 1.0 / (0.1 * 0.1)}));
  mod->setParent(nullptr);

  // Without useJacobians the rows are left as they were.
  mod->setParameter<bool>(HarrisKeypoints::useJacobians, false);
  meas[0]->Jac[0][0] = 12345.0;
  ASSERT_EQ(mod->matchFeatLevel(targets.list, meas, 0), 0);
  EXPECT_EQ(meas[0]->Jac[0][0], 12345.0);
}

// Every operation that needs the work images refuses before init(), in one message form, and
// again after an init() that failed.
TEST_F(HarrisTest, OperationsNeedInit) {
  Probe fresh(&warpBack, 0, nullptr);
  setTarget(kPoseA);
  Image img = frame(kPoseA);
  core::cvdata::T_MEAS_FEATPtrVector feat{boost::shared_ptr<T_MEAS_FEAT>(new T_MEAS_FEAT(1, 0, 0, nullptr))};
  core::cvdata::T_MEAS_OBJPtrVector obj{boost::shared_ptr<T_MEAS_OBJ>(new T_MEAS_OBJ(0, 0, nullptr))};
  KeypointSet set(kWidth, kHeight, 25, 10);
  Image zeroMean(kWidth, kHeight, 0, 32);
  const std::vector<std::pair<std::string, std::function<void()>>> operations = {
      {"preProcess", [&] { fresh.preProcess(img); }},
      {"detectKeypoints", [&] { fresh.detectKeypoints(img, &zeroMean, &set, nullptr); }},
      {"updateModelFeatures", [&] { fresh.updateModelFeatures(targets.list); }},
      {"addKeyFrame", [&] { fresh.addKeyFrame(targets.list[0], &img); }},
      {"sampleModelFeatures", [&] { fresh.sampleModelFeatures(targets.list); }},
      {"matchFeatLevel", [&] { fresh.matchFeatLevel(targets.list, feat, 0); }},
      {"matchObjLevel", [&] { fresh.matchObjLevel(targets.list, obj, 0); }},
  };
  const auto expectRefused = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const auto& op : operations) {
      try {
        op.second();
        ADD_FAILURE() << op.first << " ran";
      } catch (const ModalitiesException& e) {
        EXPECT_EQ(std::string(e.what()), "HarrisKeypoints::" + op.first + "(): init() must run first");
      }
    }
  };
  expectRefused("before init()");
  fresh.init();
  fresh.setParameter<int>(HarrisKeypoints::construct_PatchSize, 24);
  EXPECT_THROW(fresh.init(), ModalitiesException);
  expectRefused("after a failed init()");
  EXPECT_TRUE(fresh.keyframes().empty());
}

// Errors: record count, no sets (record unchanged, -1), even patch side, negative camera.
TEST_F(HarrisTest, ErrorsAndTargetsWithoutMatches) {
  makeModality();
  setTarget(kPoseA);
  core::cvdata::T_MEAS_FEATPtrVector none;
  try {
    mod->matchFeatLevel(targets.list, none, 0);
    FAIL();
  } catch (const ModalitiesException& e) {
    EXPECT_STREQ(e.what(), "ERROR: target and output measurement vectors have a different size!");
  }
  core::cvdata::T_MEAS_FEATPtrVector meas{boost::shared_ptr<T_MEAS_FEAT>(new T_MEAS_FEAT(1, 0, 0, nullptr))};
  EXPECT_EQ(mod->matchFeatLevel(targets.list, meas, 0), -1);
  EXPECT_EQ(meas[0]->getNMeas(), 1u);
  EXPECT_TRUE(meas[0]->H.empty());
  core::cvdata::T_MEAS_OBJPtrVector obj{boost::shared_ptr<T_MEAS_OBJ>(new T_MEAS_OBJ(0, 0, nullptr))};
  EXPECT_EQ(mod->matchObjLevel(targets.list, obj, 0), -1);

  mod->setParameter<int>(HarrisKeypoints::construct_PatchSize, 24);
  EXPECT_THROW(mod->init(), ModalitiesException);
  EXPECT_THROW(HarrisKeypoints(&warpBack, -1, nullptr), ModalitiesException);
  EXPECT_THROW(HarrisKeypoints(nullptr, 0, nullptr), ModalitiesException);
}

// Object level from exact correspondences: online keypoints whose current partners lie at their
// projections at pose B, the active state at A: Z = E = B relative to A, H = 0, identity Jacobian,
// precision 1/objMeasStdDev^2; one "n. matches: " line. The target itself is not moved.
TEST_F(HarrisTest, ObjectLevelMeasuresThePoseIncrement) {
  makeModality();
  mod->setParameter<double>(HarrisKeypoints::objMeasStdDev, 0.5);
  setTarget(kPoseA);
  const int id = targetId();
  KeypointSet* on = new KeypointSet(kWidth, kHeight, 25, 1000);
  mod->online()[id] = on;
  KeypointSet& cur = *HarrisKeypoints::currentKeypoints(0);
  const int n = 9;
  on->setDimension(n);
  cur.setDimension(n);
  for (int k = 0; k < n; ++k) {
    auto* kp = on->getKeypoint(k);
    kp->point3D[0] = -0.12 + 0.03 * k;
    kp->point3D[1] = 0.1 * std::sin(1.7 * k);
    kp->point3D[2] = 0.0;
    kp->point3D[3] = 1.0;
    kp->linkId = 0;
    kp->patch->mat().setTo(0);
    (*kp->patch)(k / 5, static_cast<unsigned>(k % 5)) = 1.0;
    auto* ck = cur.getKeypoint(k);
    *ck->patch = *kp->patch;
    const cv::Point2d uv = project(kPoseB, kp->point3D);
    ck->pos[0] = uv.x;
    ck->pos[1] = uv.y;
  }
  mod->setParameter<double>(HarrisKeypoints::searchRadius, -1.0);
  core::cvdata::T_MEAS_OBJPtrVector obj{boost::shared_ptr<T_MEAS_OBJ>(new T_MEAS_OBJ(0, 0, nullptr))};
  testing::internal::CaptureStdout();
  ASSERT_EQ(mod->matchObjLevel(targets.list, obj, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "n. matches: 9\n");

  boost::shared_ptr<core::State> b(targets.list[0]->activeState(0)->clone());
  setPose(b, kPoseB);
  math::Vector truth(6);
  b->pose()->difference(*targets.list[0]->activeState(0)->pose(), truth, 1);
  const T_MEAS_OBJ& o = *obj[0];
  ASSERT_EQ(o.getMeasDim(), 6u);
  ASSERT_EQ(o.getJacSize(), 6u);
  for (unsigned d = 0; d < 6; ++d) {
    EXPECT_NEAR(o.Z[d], truth[d], 1e-6) << "dof " << d;
    EXPECT_EQ(o.H[d], 0.0);
    EXPECT_EQ(o.E[d], o.Z[d]);
    EXPECT_EQ(o.R[d], 4.0);
    for (unsigned r = 0; r < 6; ++r) EXPECT_EQ(o.Jac[r][d], r == d ? 1.0 : 0.0);
  }
  // The target keeps pose A.
  math::Vector a(6);
  targets.list[0]->activeState(0)->pose()->getData(a);
  EXPECT_NEAR(a[0], kPoseA.t[0], 1e-12);
}

// --- With OpenGL: back-projection, online and keyframe matching on synthetic frames ----------

// Frame A, online keypoints at the output state A; frame B after a small motion: the online
// keypoints predicted at B land on B's corners, and the object-level measurement is the motion.
TEST_F(HarrisTest, OnlineKeypointsTrackASmallMotion) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  startGl();
  setTarget(kPoseA);
  mod->preProcess(frame(kPoseA));
  mod->updateModelFeatures(targets.list);
  KeypointSet* on = mod->onlineKeypoints(targetId());
  ASSERT_NE(on, nullptr);
  ASSERT_GT(on->getDimension(), 30u);
  for (unsigned k = 0; k < on->getDimension(); ++k) {
    const auto& kp = *on->getKeypoint(static_cast<int>(k));
    EXPECT_EQ(kp.targetId, targetId());
    EXPECT_EQ(kp.linkId, 0);
    EXPECT_NEAR(kp.point3D[2], 0.0, 1e-3);  // on the square
    EXPECT_LE(std::abs(kp.point3D[0]), kSide / 2 + 1e-3);
    const cv::Point2d uv = project(kPoseA, kp.point3D);
    EXPECT_NEAR(uv.x, kp.pos[0], 0.01);
    EXPECT_NEAR(uv.y, kp.pos[1], 0.01);
    EXPECT_NEAR(std::abs(kp.normal[2]), 1.0, 1e-9);
  }
  // Current keypoints off the square (the background) were not taken.
  KeypointSet& cur = *HarrisKeypoints::currentKeypoints(0);
  EXPECT_GT(cur.getDimension(), on->getDimension());

  mod->preProcess(frame(kPoseB));
  setPose(targets.list[0]->activeState(0), kPoseB);
  core::cvdata::T_MEAS_FEATPtrVector meas{boost::shared_ptr<T_MEAS_FEAT>(new T_MEAS_FEAT(1, 0, 0, nullptr))};
  ASSERT_EQ(mod->matchFeatLevel(targets.list, meas, 0), 0);
  const T_MEAS_FEAT& m = *meas[0];
  ASSERT_GT(m.getNMeas(), 20u);
  size_t close = 0;
  for (size_t v = 0; v < 2 * m.getNMeas(); ++v) close += std::abs(m.E[v]) < 1.0;
  EXPECT_GT(close, 2 * m.getNMeas() * 9 / 10);  // detection jitter is a fraction of a pixel

}

// First sampleModelFeatures: a keyframe from the current image; its keypoints on the square are
// the offline set. At the keyframe pose the wide-baseline patches are the detected ones, so every
// offline keypoint matches its own current keypoint; after a small motion most still match.
TEST_F(HarrisTest, KeyframeOfflineKeypointsMatch) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  startGl();
  setTarget(kPoseA);
  mod->preProcess(frame(kPoseA));
  ASSERT_EQ(mod->sampleModelFeatures(targets.list), 0);
  ASSERT_EQ(mod->keyframes().size(), 1u);
  EXPECT_EQ(mod->nearestKeyframe(targetId()), mod->keyframes()[0]);
  KeypointSet* off = mod->offlineKeypoints(targetId());
  ASSERT_NE(off, nullptr);
  ASSERT_GT(off->getDimension(), 30u);
  // A second call selects the same keyframe (default thresholds off) and gives the same offline
  // set: the keyframe keypoints off the target (on the background) stay out of it.
  const KeypointSet* view = mod->keyframes()[0]->mKeypoints;
  ASSERT_LT(off->getDimension(), view->getDimension());
  std::vector<math::Vector4> first;
  for (unsigned k = 0; k < off->getDimension(); ++k) first.push_back(off->getKeypoint(static_cast<int>(k))->point3D);
  ASSERT_EQ(mod->sampleModelFeatures(targets.list), 0);
  ASSERT_EQ(mod->keyframes().size(), 1u);
  ASSERT_EQ(off->getDimension(), first.size());
  for (unsigned k = 0; k < off->getDimension(); ++k)
    for (unsigned c = 0; c < 4; ++c) EXPECT_EQ(off->getKeypoint(static_cast<int>(k))->point3D[c], first[k][c]);

  core::cvdata::T_MEAS_FEATPtrVector meas{boost::shared_ptr<T_MEAS_FEAT>(new T_MEAS_FEAT(1, 0, 0, nullptr))};
  ASSERT_EQ(mod->matchFeatLevel(targets.list, meas, 0), 0);
  EXPECT_EQ(meas[0]->getNMeas(), off->getDimension());
  EXPECT_EQ(mod->countOfflineMatchings(targetId()), static_cast<int>(off->getDimension()));
  for (size_t v = 0; v < 2 * meas[0]->getNMeas(); ++v) ASSERT_NEAR(meas[0]->E[v], 0.0, 0.02);
  std::vector<math::Vector3> modelPts;
  std::vector<math::Vector2> imagePts;
  mod->getOfflineMatchings(modelPts, imagePts, targetId());
  ASSERT_EQ(modelPts.size(), off->getDimension());
  EXPECT_EQ(imagePts[0][0], meas[0]->Z[0]);
  mod->getOnlineMatchings(modelPts, imagePts, targetId());
  EXPECT_TRUE(modelPts.empty());

  mod->preProcess(frame(kPoseB));
  setPose(targets.list[0]->activeState(0), kPoseB);
  ASSERT_EQ(mod->matchFeatLevel(targets.list, meas, 0), 0);
  EXPECT_GT(meas[0]->getNMeas(), off->getDimension() / 2);
  size_t close = 0;
  for (size_t v = 0; v < 2 * meas[0]->getNMeas(); ++v) close += std::abs(meas[0]->E[v]) < 1.0;
  EXPECT_GT(close, 2 * meas[0]->getNMeas() * 9 / 10);

  // A copy owns clones of the sets and keyframes, and has no selection.
  std::unique_ptr<modalities::Modality> copy(mod->clone());
  auto* c = static_cast<HarrisKeypoints*>(copy.get());
  ASSERT_EQ(c->keyframes().size(), 1u);
  EXPECT_NE(c->keyframes()[0], mod->keyframes()[0]);
  EXPECT_NE(c->offlineKeypoints(targetId()), off);
  EXPECT_EQ(c->offlineKeypoints(targetId())->getDimension(), off->getDimension());
  EXPECT_EQ(c->nearestKeyframe(targetId()), nullptr);
}

// Keyframe selection by distance (for a pure translation the distance is its length): a new
// keyframe beyond newKeyframeDist while fewer than maxKeyframes exist, else the nearest;
// keyframes beyond discardKeyframeDist are deleted and replaced in the same call.
TEST_F(HarrisTest, KeyframeSelectionNewAndDiscardDistances) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  startGl();
  mod->setParameter<double>(HarrisKeypoints::newKeyframeDist, 0.05);
  mod->setParameter<int>(HarrisKeypoints::maxKeyframes, 2);
  auto at = [&](double dx) {
    Pose6 p = kPoseA;
    p.t[0] += dx;
    setTarget(p);
    mod->preProcess(frame(p));
    ASSERT_EQ(mod->sampleModelFeatures(targets.list), 0);
  };
  at(0.0);
  ASSERT_EQ(mod->keyframes().size(), 1u);
  HarrisKeypoints::HarrisKeyframe* first = mod->keyframes()[0];
  at(0.06);  // farther than 0.05, one keyframe of 2: a new one
  ASSERT_EQ(mod->keyframes().size(), 2u);
  HarrisKeypoints::HarrisKeyframe* second = mod->keyframes()[1];
  EXPECT_EQ(mod->nearestKeyframe(targetId()), second);
  at(0.01);  // near the first
  EXPECT_EQ(mod->nearestKeyframe(targetId()), first);
  at(0.12);  // 0.06 from the second, but 2 keyframes exist: the nearest anyway
  ASSERT_EQ(mod->keyframes().size(), 2u);
  EXPECT_EQ(mod->nearestKeyframe(targetId()), second);
  // Offline keypoints lie on the target and expect it.
  KeypointSet* off = mod->offlineKeypoints(targetId());
  ASSERT_GT(off->getDimension(), 10u);
  for (unsigned k = 0; k < off->getDimension(); ++k) EXPECT_EQ(off->getKeypoint(int(k))->targetId, targetId());

  mod->setParameter<double>(HarrisKeypoints::discardKeyframeDist, 0.1);
  at(0.3);  // every keyframe farther than 0.1: all deleted, one new
  ASSERT_EQ(mod->keyframes().size(), 1u);
  EXPECT_EQ(mod->nearestKeyframe(targetId()), mod->keyframes()[0]);
}

// Keyframe errors: several hypotheses, a rendered view without a renderer, and a view of
// another size than the camera's (refused before a keyframe is made).
TEST_F(HarrisTest, KeyframeErrors) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  startGl();
  setTarget(kPoseA);
  mod->preProcess(frame(kPoseA));
  Image small(cv::Mat(kHeight / 2, kWidth, CV_8UC3, cv::Scalar(0, 0, 0)));
  try {
    mod->addKeyFrame(targets.list[0], &small);
    FAIL();
  } catch (const ModalitiesException& e) {
    EXPECT_STREQ(e.what(), "ERROR: the input image has wrong size w.r.t. this modality camera!");
  }
  EXPECT_TRUE(mod->keyframes().empty());
  mod->setParameter<bool>(HarrisKeypoints::renderKeyframes, true);
  try {
    mod->sampleModelFeatures(targets.list);
    FAIL();
  } catch (const ModalitiesException& e) {
    EXPECT_STREQ(e.what(), "ERROR: Neither a keyframe is provided, nor a renderer to generate it!!!");
  }
  targets.list[0]->resizeStateVec(2);
  try {
    mod->sampleModelFeatures(targets.list);
    FAIL();
  } catch (const ModalitiesException& e) {
    EXPECT_STREQ(e.what(), "ERROR: Harris keypoints support only targets with single-state distribution!");
  }
  try {
    mod->addKeyFrame(targets.list[0], HarrisKeypoints::currentImage(0));
    FAIL();
  } catch (const ModalitiesException& e) {
    EXPECT_STREQ(e.what(), "ERROR: Harris keyframe supports only targets with single-state distribution!");
  }
}

// With a renderer the keyframe mask is the target's inverted silhouette, so every keyframe
// keypoint's patch lies on the target; a rendered keyframe view is made without an image.
TEST_F(HarrisTest, RendererMasksKeyframeKeypointsToTheTarget) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  scene.init();
  modelprojection::GLRenderer renderer(&warpBack, &scene);
  renderer.init();
  mod.reset(new Probe(&warpBack, 0, &renderer));
  mod->init();
  setTarget(kPoseA);
  Image img = frame(kPoseA);
  mod->addKeyFrame(targets.list[0], &img);
  const HarrisKeypoints::HarrisKeyframe& kf = *mod->keyframes()[0];
  const cv::Mat mask = kf.mMask->mat();
  // The silhouette: the square's projected corners.
  std::vector<cv::Point2f> corners;
  for (cv::Point3d c : {cv::Point3d(-0.15, -0.15, 0), cv::Point3d(0.15, 0.15, 0)}) {
    std::vector<cv::Point3d> in{c};
    std::vector<cv::Point2d> out;
    cv::projectPoints(in, kPoseA.r, kPoseA.t,
                      cv::Matx33d(kFocal, 0, kWidth / 2.0, 0, kFocal, kHeight / 2.0, 0, 0, 1), cv::noArray(), out);
    corners.emplace_back(out[0]);
  }
  const cv::Point2f centre = (corners[0] + corners[1]) * 0.5f;
  EXPECT_EQ(mask.at<uchar>(cvRound(centre.y), cvRound(centre.x)), 0);
  EXPECT_EQ(mask.at<uchar>(5, 5), 255);
  KeypointSet& kps = *kf.mKeypoints;
  ASSERT_GT(kps.getDimension(), 10u);
  for (unsigned k = 0; k < kps.getDimension(); ++k) {
    const auto& p = kps.getKeypoint(int(k))->pos;
    const int x = static_cast<int>(p[0] + 0.5), y = static_cast<int>(p[1] + 0.5);
    EXPECT_EQ(cv::countNonZero(mask(cv::Rect(x - 12, y - 12, 25, 25))), 0);
    EXPECT_EQ(kps.getKeypoint(int(k))->targetId, targetId());
  }
  mod->addKeyFrame(targets.list[0], nullptr);
  ASSERT_EQ(mod->keyframes().size(), 2u);
  EXPECT_EQ(mod->keyframes()[1]->mImage->width(), kWidth);
}

// updateModelFeatures with no targets: every current keypoint resolves to -1 and the online
// sets are emptied, not deleted. Back-projection honours the expected target of a record.
TEST_F(HarrisTest, UpdateWithoutTargetsAndExpectedTargets) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  startGl();
  setTarget(kPoseA);
  mod->preProcess(frame(kPoseA));
  mod->updateModelFeatures(targets.list);
  KeypointSet* on = mod->onlineKeypoints(targetId());
  ASSERT_GT(on->getDimension(), 0u);
  mod->updateModelFeatures(models::TargetPtrVector());
  EXPECT_EQ(mod->onlineKeypoints(targetId()), on);
  EXPECT_EQ(on->getDimension(), 0u);
  KeypointSet& cur = *HarrisKeypoints::currentKeypoints(0);
  for (unsigned k = 0; k < cur.getDimension(); ++k) ASSERT_EQ(cur.getKeypoint(int(k))->targetId, -1);

  // Records expecting another target id are not placed on this target.
  KeypointSet* current = HarrisKeypoints::currentKeypoints(0);
  for (unsigned k = 0; k < current->getDimension(); ++k) current->getKeypoint(int(k))->targetId = targetId() + 1;
  mod->updateModelFeatures(targets.list);
  EXPECT_EQ(on->getDimension(), 0u);
}

// Drawing: crosses for every online keypoint, lines and dots for the matched ones only.
TEST_F(HarrisTest, DrawingMarksKeypointsAndMatches) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  startGl();
  setTarget(kPoseA);
  mod->preProcess(frame(kPoseA));
  mod->updateModelFeatures(targets.list);
  KeypointSet* on = mod->onlineKeypoints(targetId());
  ASSERT_GT(on->getDimension(), 2u);
  mod->shortBaselineWarp(on, *targets.list[0]->activeState(0));
  for (unsigned k = 0; k < on->getDimension(); ++k) on->getKeypoint(static_cast<int>(k))->matchIdx = -1;
  on->getKeypoint(0)->matchIdx = 0;

  auto magenta = [](const Image& img) {
    cv::Mat m;
    cv::inRange(img.mat(), cv::Scalar(255, 0, 255), cv::Scalar(255, 0, 255), m);
    return m;
  };
  Image keypoints(kWidth, kHeight, 2, 8), matches(kWidth, kHeight, 2, 8);
  keypoints.mat().setTo(0);
  matches.mat().setTo(0);
  mod->drawOnlineKeypoints(&keypoints, targetId());
  mod->drawOnlineMatchings(&matches, targetId());
  for (unsigned k = 0; k < on->getDimension(); ++k) {
    const auto& p = on->getKeypoint(static_cast<int>(k))->predPos;
    EXPECT_EQ(magenta(keypoints).at<uchar>(cvRound(p[1]) - 5, cvRound(p[0])), 255);
  }
  const auto& p0 = on->getKeypoint(0)->predPos;
  EXPECT_EQ(magenta(matches).at<uchar>(cvRound(p0[1]), cvRound(p0[0])), 255);
  EXPECT_LT(cv::countNonZero(magenta(matches)), cv::countNonZero(magenta(keypoints)));
  // A target without sets draws nothing.
  Image empty(kWidth, kHeight, 2, 8);
  empty.mat().setTo(0);
  mod->drawOnlineKeypoints(&empty, 999);
  mod->drawOfflineMatchings(&empty, 999);
  mod->drawNearestKeyframe(&empty, 999);
  EXPECT_EQ(cv::countNonZero(empty.mat().reshape(1)), 0);
  EXPECT_EQ(mod->countOfflineMatchings(999), 0);
}

}  // namespace
}  // namespace zorvek
