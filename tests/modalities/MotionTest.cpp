#include "zorvek/modalities/Motion.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/pose/Pose2DRotScale.h"
#include "zorvek/cvprocess/MotionSegment.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modalities/Likelihood.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/RandomWalkModel.h"
#include "support/ScriptedModality.h"
#include "support/SyntheticScene.h"
#include "support/TestTargets.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <memory>

using zorvek::core::cvdata::Image;
using zorvek::core::cvdata::PIXEL_LEVEL;
using zorvek::core::cvdata::ShapeAppearance;
using zorvek::core::cvdata::ShapeFactory;
using zorvek::core::cvdata::T_MEAS_PIX;
using zorvek::core::cvdata::T_MEAS_PIXPtrVector;
using zorvek::input::ImageSensor;
using zorvek::modalities::ModalitiesException;
using zorvek::modalities::Motion;
using zorvek::modelprojection::Warp;
using zorvek::test::SyntheticScene;
using zorvek::test::TestTargets;

namespace {

constexpr int kW = 80, kH = 60;
constexpr double kCx = 40.0, kCy = 30.0;  // principal point

// Two cameras of 80 x 60 pixels. Targets are 10 x 10 image-plane rectangles: a target with its
// centre at pixel (u, v) has the screen box (u - 5, v - 5, 10, 10).
struct MotionTest : ::testing::Test {
  ImageSensor cam0{kW, kH, 100.0, 100.0, kCx, kCy};
  ImageSensor cam1{kW, kH, 100.0, 100.0, kCx, kCy};
  std::vector<ImageSensor*> sensors{&cam0, &cam1};
  Warp warp{sensors};
  TestTargets targets{1, 10.0, 10.0};

  // Puts target t's box corner at (x, y) and warps its state for every camera.
  void boxAt(size_t t, double x, double y) {
    targets.place(t, x + 5.0 - kCx, y + 5.0 - kCy);
    warp.warpUpdate(*targets.list[t]->activeState(0), -1);
  }
  T_MEAS_PIXPtrVector records(size_t n) {
    T_MEAS_PIXPtrVector r(n);
    for (auto& p : r) p.reset(new T_MEAS_PIX(false));
    return r;
  }
  double residual(Motion& m) {
    T_MEAS_PIXPtrVector r = records(targets.list.size());
    EXPECT_EQ(m.matchPixLevel(targets.list, r, 0), 0);
    return r[0]->residual;
  }
  static void feed(Motion& m, const cv::Mat& frame) { EXPECT_EQ(m.preProcess(Image(frame)), 0); }
};

// A uniform square on a uniform background: the motion mask is exactly what it covered or
// uncovered between two frames.
SyntheticScene plainScene(size_t& square) {
  SyntheticScene scene(kW, kH);
  scene.setUniformBackground(cv::Scalar(40, 40, 40));
  square = scene.addSquare(10, 20, 20);
  scene.setUniformSquare(square, cv::Scalar(220, 220, 220));
  return scene;
}

}  // namespace

TEST_F(MotionTest, StaticSceneGivesResidualOne) {
  Motion m(&warp, 0);
  m.init();
  SyntheticScene scene(kW, kH, 3);
  scene.addSquare(12, 30, 20);
  boxAt(0, 30, 20);
  for (int k = 0; k < 4; ++k) {
    feed(m, scene.render(2.0));
    EXPECT_EQ(residual(m), 1.0) << k;
  }
  T_MEAS_PIXPtrVector r = records(1);
  m.setParameter<double>(Motion::motionVariance, 2.0);
  m.matchPixLevel(targets.list, r, 0);
  EXPECT_EQ(r[0]->R, 0.5);
  EXPECT_EQ(r[0]->p0, 0.0);
  EXPECT_EQ(r[0]->pFA, 0.1);
  EXPECT_EQ(r[0]->measSize, 0u);  // nothing else is written
}

TEST_F(MotionTest, MovingSquareGivesTheMovingShareOfTheBox) {
  size_t sq;
  SyntheticScene scene = plainScene(sq);
  Motion m(&warp, 0);
  m.init();
  feed(m, scene.render());
  scene.setPosition(sq, 24, 20);  // moving pixels: columns 20-23 and 30-33 of rows 20-29
  feed(m, scene.render());

  const struct {
    double x, y;
    double expected;
  } cases[] = {
      // Box (24, 20, 10, 10) counts x in 25..34, y in 21..30: columns 30-33 of rows 21-29.
      {24, 20, 1.0 - 36.0 / 100.0},
      // Box (15, 15): x in 16..25, y in 16..25: columns 20-23 of rows 20-25.
      {15, 15, 1.0 - 24.0 / 100.0},
      // Half outside on the right: x clamps to 79; the divisor stays the full box.
      {75, 20, 1.0},
      // Wholly left of the image: x1 = x2 = 0.
      {-30, 20, 1.0},
  };
  for (const auto& c : cases) {
    boxAt(0, c.x, c.y);
    EXPECT_NEAR(residual(m), c.expected, 1e-12) << c.x << "," << c.y;
  }
}

TEST_F(MotionTest, TexturedSquareAgainstBruteForceCount) {
  // Noisy textured frames; the expected count comes from a second segmenter fed the same frames,
  // counted pixel by pixel over x1 < x <= x2, y1 < y <= y2.
  SyntheticScene scene(kW, kH, 11);
  const size_t sq = scene.addSquare(16, 20.5, 18.25);
  Motion m(&warp, 0);
  m.init();
  zorvek::cvprocess::MotionSegment reference(kW, kH);
  boost::shared_ptr<Image> mhi;
  for (int k = 0; k < 3; ++k) {
    scene.setPosition(sq, 20.5 + 3.0 * k, 18.25 + 1.5 * k);
    const Image frame(scene.render(2.0));
    m.preProcess(frame);
    reference.getMHI(&frame, mhi);
  }
  const cv::Mat ref = mhi->mat();
  for (double bx : {22.0, 26.7, 10.2}) {
    const double by = 20.6;
    boxAt(0, bx, by);
    const int x1 = int(bx), x2 = int(bx + 10), y1 = int(by), y2 = int(by + 10);
    int count = 0;
    for (int y = y1 + 1; y <= y2; ++y)
      for (int x = x1 + 1; x <= x2; ++x) count += ref.at<unsigned char>(y, x) > 0;
    EXPECT_NEAR(residual(m), 1.0 - count / 100.0, 1e-12) << bx;
  }
  boxAt(0, 26.7, 20.6);
  EXPECT_LT(residual(m), 0.9);  // on the moving square: motion wherever its texture changed
  boxAt(0, 60, 40);
  EXPECT_EQ(residual(m), 1.0);  // on the background: noise alone is no motion
}

TEST_F(MotionTest, ZeroAreaBoxGivesResidualOne) {
  // An image-plane pose with scale 1.01^-100000 (0 in double precision) shrinks the box to a point.
  size_t sq;
  SyntheticScene scene = plainScene(sq);
  Motion m(&warp, 0);
  m.init();
  feed(m, scene.render());
  scene.setPosition(sq, 24, 20);
  feed(m, scene.render());
  zorvek::math::Vector data(5);
  data[0] = 22.0 - kCx;
  data[1] = 25.0 - kCy;
  data[2] = -1e5;
  data[3] = -1e5;
  zorvek::core::cvdata::Pose2DRotScale pose(data);
  zorvek::models::ObjModel model(
      boost::shared_ptr<ShapeAppearance>(new ShapeAppearance(ShapeFactory::rectangle(10.0, 10.0))),
      boost::shared_ptr<zorvek::models::DynamicModel>(new zorvek::models::RandomWalkModel(pose.dof())), pose);
  zorvek::models::TargetPtrVector list;
  model.addNewTargets(1, list);
  warp.warpUpdate(*list[0]->activeState(0), 0);
  T_MEAS_PIXPtrVector r = records(1);
  m.matchPixLevel(list, r, 0);
  EXPECT_EQ(r[0]->residual, 1.0);
}

TEST_F(MotionTest, CamerasKeepSeparateHistories) {
  size_t sq;
  SyntheticScene moving = plainScene(sq);
  SyntheticScene still(kW, kH, 4);
  Motion m0(&warp, 0), m1(&warp, 1);
  m0.init();
  m1.init();
  feed(m0, moving.render());
  feed(m1, still.render());
  moving.setPosition(sq, 24, 20);
  feed(m0, moving.render());
  feed(m1, still.render());
  boxAt(0, 24, 20);
  EXPECT_NEAR(residual(m0), 0.64, 1e-12);
  EXPECT_EQ(residual(m1), 1.0);
}

TEST_F(MotionTest, ClonesReadTheSharedImagesAndKeepThem) {
  size_t sq;
  SyntheticScene scene = plainScene(sq);
  Motion app(&warp, 0);
  app.init();
  feed(app, scene.render());
  scene.setPosition(sq, 24, 20);
  feed(app, scene.render());
  boxAt(0, 24, 20);
  // A clone made after preprocessing (its init() included) reads the same counts.
  std::unique_ptr<zorvek::modalities::Modality> clone(app.clone());
  EXPECT_NEAR(residual(static_cast<Motion&>(*clone)), 0.64, 1e-12);
  EXPECT_NEAR(residual(app), 0.64, 1e-12);

  // Through a likelihood's clone, as a tracker uses it.
  zorvek::modalities::Likelihood lik;
  lik.addChild(&app, PIXEL_LEVEL, 1.0);
  std::unique_ptr<zorvek::modalities::Likelihood> trackerCopy(lik.clone());
  ASSERT_EQ(trackerCopy->implicitModel(targets.list, 0), 0);
  const double s = std::sqrt(1.0 / (2.0 * M_PI));
  EXPECT_NEAR(targets.list[0]->activeWeight(0), s * std::exp(-0.64 * 0.64 / 2.0), 1e-12);
}

TEST_F(MotionTest, ParentForwardsImagesAndKeepsItsOwnMask) {
  size_t sq;
  SyntheticScene scene = plainScene(sq);
  Motion parent(&warp, 0);
  parent.init();
  feed(parent, scene.render());
  scene.setPosition(sq, 24, 20);
  feed(parent, scene.render());
  boxAt(0, 24, 20);
  ASSERT_NEAR(residual(parent), 0.64, 1e-12);

  zorvek::test::ScriptedModality child(&warp, 0);
  child.init();
  parent.addChild(&child, PIXEL_LEVEL);
  for (int k = 0; k < 4; ++k) feed(parent, scene.render());  // would clear the history of a leaf
  EXPECT_NEAR(residual(parent), 0.64, 1e-12);
  EXPECT_EQ(child.imageCalls, 0);  // children get the data overload only
}

TEST_F(MotionTest, RefusesMisuse) {
  EXPECT_THROW(Motion(&warp, -1), ModalitiesException);
  EXPECT_THROW(Motion(&warp, 2), ModalitiesException);
  Motion m(&warp, 1);
  T_MEAS_PIXPtrVector r = records(1);
  EXPECT_THROW(m.preProcess(Image(kW, kH, 0, 8)), ModalitiesException);  // before init()
  m.init();
  EXPECT_THROW(m.preProcess(Image(kW + 1, kH, 0, 8)), ModalitiesException);
  EXPECT_THROW(m.preProcess(Image(kW, kH, 0, 32)), ModalitiesException);
  T_MEAS_PIXPtrVector none;
  EXPECT_THROW(m.matchPixLevel(targets.list, none, 0), ModalitiesException);
  zorvek::core::cvdata::T_MEAS_FEATPtrVector feat;
  EXPECT_THROW(m.matchFeatLevel(targets.list, feat, 0), ModalitiesException);
}

TEST_F(MotionTest, FreshCameraStorageHoldsNoMotion) {
  // Camera 2 is used by this test only: its integral image is made by init() and must read as
  // no motion (not as whatever memory it got) before the first frame.
  ImageSensor cam2{kW, kH, 100.0, 100.0, kCx, kCy};
  sensors.push_back(&cam2);
  Motion m(&warp, 2);
  m.init();
  boxAt(0, 20, 20);
  EXPECT_EQ(residual(m), 1.0);
}
