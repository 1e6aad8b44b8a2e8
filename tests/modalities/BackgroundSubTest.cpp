#include "modalities/ColourGlFixture.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/modalities/BackgroundSub.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/GLRenderer.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace zorvek {
namespace test {
namespace {

using core::cvdata::Image;
using core::cvdata::T_MEAS_PIX;
using core::cvdata::T_MEAS_PIXPtrVector;
using modalities::BackgroundSub;

class BackgroundSubTest : public ColourGlTest {
protected:
  void SetUp() override {
    ZORVEK_SKIP_WITHOUT_DISPLAY();
    build();
  }

  // A modality set for matching (single hypothesis, no integral image), initialised.
  std::unique_ptr<BackgroundSub> matcher(int cam = 0) {
    std::unique_ptr<BackgroundSub> m(new BackgroundSub(&mWarp, mScene.get(), cam));
    m->setParameter<bool>(BackgroundSub::multipleHypos, false);
    m->setParameter<bool>(BackgroundSub::matchUsingIntegralImage, false);
    m->init();
    return m;
  }
  static T_MEAS_PIXPtrVector records(size_t n) {
    T_MEAS_PIXPtrVector meas;
    for (size_t i = 0; i < n; ++i) meas.emplace_back(new T_MEAS_PIX(false));
    return meas;
  }
  static cv::Mat foreground(int cam = 0) { return BackgroundSub::mBackgroundSubForegroundImages[cam]->mat(); }
};

// The mask drawn by the renderer itself matches exactly; an empty mask gives the silhouette's
// share of the image (checked against the CPU silhouette); the true pose scores best.
TEST_F(BackgroundSubTest, ResidualIsShareOfMismatchingPixels) {
  std::unique_ptr<BackgroundSub> m = matcher();
  boost::shared_ptr<models::Target> t = target(0, {0.03, -0.02, 1.0});
  models::TargetPtrVector targets{t};
  T_MEAS_PIXPtrVector meas = records(1);

  foreground().setTo(0);
  ASSERT_EQ(m->matchPixLevel(targets, meas, 0), 0);
  const cv::Mat cpu = cpuSilhouette(*t);
  const double share = cv::countNonZero(cpu) / double(kW * kH);
  ASSERT_GT(share, 0.01);
  EXPECT_NEAR(meas[0]->residual, share, 0.03 * share);
  EXPECT_EQ(meas[0]->R, 1.0);
  EXPECT_EQ(meas[0]->p0, 0.1);
  EXPECT_EQ(meas[0]->pFA, 0.1);
  EXPECT_EQ(meas[0]->nMissedPixels, 1u);
  EXPECT_EQ(meas[0]->zImage, BackgroundSub::mBackgroundSubForegroundImages[0]);
  EXPECT_EQ(meas[0]->nPixels, 0u);  // nothing else written

  // Identical mask: the silhouettes themselves.
  BackgroundSub::mBackgroundSubModelImages[0]->mat().copyTo(foreground());
  m->matchPixLevel(targets, meas, 0);
  EXPECT_EQ(meas[0]->residual, 0.0);

  // The CPU silhouette of the true pose as mask: shifted poses mismatch more.
  cpu.copyTo(foreground());
  m->matchPixLevel(targets, meas, 0);
  const double atTruth = meas[0]->residual;
  EXPECT_LT(atTruth, 0.1 * share);
  for (const cv::Vec3d& shift : {cv::Vec3d(0.02, 0, 0), cv::Vec3d(0, -0.02, 0), cv::Vec3d(0, 0, 0.1)}) {
    move(*t, cv::Vec3d(0.03, -0.02, 1.0) + shift, cv::Vec3d(0.3, -0.2, 0.1));
    m->matchPixLevel(targets, meas, 0);
    EXPECT_GT(meas[0]->residual, atTruth + 0.002) << shift;
  }
}

// Two targets: each record gets the n-th root of the joint mismatch share, the same for all.
TEST_F(BackgroundSubTest, SeveralTargetsShareTheRootOfTheJointMismatch) {
  std::unique_ptr<BackgroundSub> m = matcher();
  m->setParameter<double>(BackgroundSub::residualWeight, 3.5);
  boost::shared_ptr<models::Target> a = target(0, {-0.15, 0.0, 1.2});
  boost::shared_ptr<models::Target> b = target(1, {0.15, 0.05, 1.2});
  models::TargetPtrVector targets{a, b};
  T_MEAS_PIXPtrVector meas = records(2);
  foreground().setTo(0);
  m->matchPixLevel(targets, meas, 0);
  const cv::Mat drawn = BackgroundSub::mBackgroundSubModelImages[0]->mat();
  const double share = cv::countNonZero(drawn == 255) / double(kW * kH);
  ASSERT_GT(share, 0.01);
  for (const auto& r : meas) {
    EXPECT_DOUBLE_EQ(r->residual, std::sqrt(share));
    EXPECT_EQ(r->R, 3.5);
  }
  // The union of the silhouettes agrees with the CPU reference.
  cv::Mat cpu = cpuSilhouette(*a) | cpuSilhouette(*b);
  EXPECT_NEAR(share, cv::countNonZero(cpu) / double(kW * kH), 0.03 * share);
}

TEST_F(BackgroundSubTest, UnsupportedModesAndOrderErrorsThrow) {
  boost::shared_ptr<models::Target> t = target(0, {0.0, 0.0, 1.0});
  models::TargetPtrVector targets{t};
  T_MEAS_PIXPtrVector meas = records(1);
  BackgroundSub m(&mWarp, mScene.get(), 0);
  m.init();
  auto message = [&]() -> std::string {
    try {
      m.matchPixLevel(targets, meas, 0);
    } catch (const modalities::ModalitiesException& e) {
      return e.what();
    }
    return "no exception";
  };
  EXPECT_EQ(message(), "Multiple Hypos not supported in CPU mode");
  m.setParameter<bool>(BackgroundSub::multipleHypos, false);
  EXPECT_EQ(message(), "integral image matching not implemented yet for CPU");
  m.setParameter<bool>(BackgroundSub::matchUsingIntegralImage, false);
  m.init();
  T_MEAS_PIXPtrVector none;
  EXPECT_THROW(m.matchPixLevel(targets, none, 0), modalities::ModalitiesException);

  // Before init() there is no background model.
  BackgroundSub fresh(&mWarp, mScene.get(), 0);
  EXPECT_THROW(fresh.preProcess(Image(kW, kH, 2, 8)), modalities::ModalitiesException);
  EXPECT_THROW(BackgroundSub(&mWarp, mScene.get(), -1), modalities::ModalitiesException);
  EXPECT_THROW(BackgroundSub(&mWarp, mScene.get(), 2), modalities::ModalitiesException);

  // With children the frame goes to them, then the call throws.
  BackgroundSub child(&mWarp, mScene.get(), 0);
  child.init();
  BackgroundSub parent(&mWarp, mScene.get(), 0);
  parent.init();
  parent.addChild(&child, core::cvdata::PIXEL_LEVEL);
  try {
    parent.preProcess(Image(kW, kH, 2, 8));
    ADD_FAILURE() << "no exception";
  } catch (const modalities::ModalitiesException& e) {
    EXPECT_STREQ(e.what(), "calling preprocess of a child not implemented yet");
  }
}

// Synthetic frames: a textured static background, then a bright square that moves. The mask
// marks the square at its current place and little else; the records show the shared mask.
TEST_F(BackgroundSubTest, PreProcessMarksTheMovingSquare) {
  std::unique_ptr<BackgroundSub> app(new BackgroundSub(&mWarp, mScene.get(), 0));
  app->init();  // integral image on: preProcess fills it
  cv::Mat bg(kH, kW, CV_8UC3);
  cv::RNG rng(3);
  rng.fill(bg, cv::RNG::UNIFORM, 40, 90);
  cv::GaussianBlur(bg, bg, cv::Size(5, 5), 0);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(app->preProcess(Image(bg)), 0);
  EXPECT_LT(cv::countNonZero(foreground()), 50);

  for (int step = 0; step < 3; ++step) {
    cv::Mat frame = bg.clone();
    const cv::Rect square(100 + 40 * step, 150, 60, 60);
    frame(square).setTo(cv::Scalar(230, 230, 230));
    app->preProcess(Image(frame));
    const cv::Mat fg = foreground();
    EXPECT_GT(cv::countNonZero(fg(square) == 255), 0.95 * square.area()) << step;
    cv::Mat outside = fg.clone();
    outside(square).setTo(0);
    EXPECT_LT(cv::countNonZero(outside == 255), 100) << step;
  }
  // Background estimate: three-channel, close to the static scene.
  const cv::Mat est = BackgroundSub::mBackgroundSubBackgroundImages[0]->mat();
  ASSERT_EQ(est.type(), CV_8UC3);
  EXPECT_LT(cv::norm(est, bg, cv::NORM_L1) / bg.total(), 6.0);

  // A clone shares the model and the class-wide images; its records show the application's mask.
  std::unique_ptr<modalities::Modality> clone(app->clone());
  clone->setParameter<bool>(BackgroundSub::multipleHypos, false);
  clone->setParameter<bool>(BackgroundSub::matchUsingIntegralImage, false);
  clone->init();
  boost::shared_ptr<models::Target> t = target(0, {0.0, 0.0, 1.0});
  models::TargetPtrVector targets{t};
  T_MEAS_PIXPtrVector meas = records(1);
  clone->matchPixLevel(targets, meas, 0);
  // The clone's constructor replaced the camera's images, so the record shows the new, empty mask;
  // the next preProcess writes into it.
  EXPECT_EQ(meas[0]->zImage, BackgroundSub::mBackgroundSubForegroundImages[0]);
  EXPECT_EQ(cv::countNonZero(meas[0]->zImage->mat()), 0);
  cv::Mat frame = bg.clone();
  frame(cv::Rect(300, 300, 50, 50)).setTo(cv::Scalar(230, 230, 230));
  app->preProcess(Image(frame));
  EXPECT_GT(cv::countNonZero(meas[0]->zImage->mat() == 255), 2000);
}

TEST_F(BackgroundSubTest, PerCameraStorage) {
  std::unique_ptr<BackgroundSub> cam0 = matcher(0);
  const boost::shared_ptr<Image> before = BackgroundSub::mBackgroundSubForegroundImages[0];
  cam0->setAverageTargetArea(111);
  std::unique_ptr<BackgroundSub> cam1 = matcher(1);
  cam1->setAverageTargetArea(222);
  EXPECT_EQ(BackgroundSub::mBackgroundSubAverageTargetAreas[0], 111u);
  EXPECT_EQ(BackgroundSub::mBackgroundSubAverageTargetAreas[1], 222u);
  EXPECT_EQ(BackgroundSub::mBackgroundSubForegroundImages[0], before);
  // A second constructor on camera 0 replaces its foreground mask.
  BackgroundSub again(&mWarp, mScene.get(), 0);
  EXPECT_NE(BackgroundSub::mBackgroundSubForegroundImages[0], before);
  EXPECT_EQ(BackgroundSub::mBackgroundSubForegroundImages[0]->nChannels(), 1);
  EXPECT_EQ(BackgroundSub::mBackgroundSubBackgroundImages[0]->nChannels(), 3);
}

}  // namespace
}  // namespace test
}  // namespace zorvek
