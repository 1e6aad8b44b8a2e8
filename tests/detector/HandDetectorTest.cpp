#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/ColorGMM.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/pose/Pose2DHand.h"
#include "zorvek/detector/DetectorException.h"
#include "zorvek/detector/HandDetector.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/Transform.h"
#include "zorvek/modelprojection/GLScene.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/RandomWalkModel.h"

#include "support/GlTest.h"
#include "zorvek/core/util/DebugDisplay.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace zorvek {
namespace {

using core::cvdata::Image;
using core::cvdata::Pose2DHand;
using core::cvdata::ShapeAppearance;
using core::cvdata::ShapeFactory;
using detector::HandDetector;

const int kW = 640, kH = 480;
const double kF = 500.0;

// Background: a grey, far from any skin colour.
const cv::Vec3b kBackground(70, 80, 75);

// A colour in the middle of the built-in skin mixture: HSV (113, 113, 170), as BGR.
cv::Vec3b skinColour() {
  cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(113, 113, 170)), bgr;
  cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
  return bgr.at<cv::Vec3b>(0, 0);
}

// Gives the tests the detector's inner state.
class OpenHandDetector : public HandDetector {
public:
  using HandDetector::HandDetector;
  using HandDetector::handleKey;
  using HandDetector::mPalmCentre;
};

class HandDetectorTest : public ::testing::Test {
protected:
  void SetUp() override {
    ZORVEK_SKIP_WITHOUT_DISPLAY();
    core::util::DebugDisplay::setEnabled(false);
    mSensor.reset(new input::ImageSensor(kW, kH, kF, kF, kW / 2.0, kH / 2.0));
    mSensors = {mSensor.get()};
    mWarp.reset(new modelprojection::Warp(mSensors));
    mShape = ShapeFactory::hand(100.0);
    Pose2DHand prototype(9);
    mModel.reset(new models::ObjModel(boost::shared_ptr<ShapeAppearance>(new ShapeAppearance(mShape)),
                                      boost::shared_ptr<models::DynamicModel>(new models::RandomWalkModel(9)),
                                      prototype));
    mModels = {mModel.get()};
    mScene.reset(new modelprojection::GLScene(mModels));
    mScene->init();
    mDetector.reset(new OpenHandDetector(mWarp.get(), 0, mScene.get(), mModels, nullptr));
  }
  void TearDown() override {
    mDetector.reset();
    mScene.reset();
    core::util::DebugDisplay::setEnabled(true);
  }

  // The hand drawn by OpenCV at the pose (d = 9 data): every face of the shape, projected by
  // the pose's own link transforms. fingerScale shortens the fingers towards their joints;
  // skip leaves out one link (0 for none).
  Image drawHand(const std::vector<double>& data, double fingerScale = 1.0, int skip = 0,
                 const std::vector<std::vector<cv::Point2d>>& extra = {}) const {
    Pose2DHand pose(9);
    pose.setData(math::Vector(data));
    cv::Mat img(kH, kW, CV_8UC3, cv::Scalar(kBackground[0], kBackground[1], kBackground[2]));
    const cv::Vec3b skin = skinColour();
    const int shift = 8;
    auto fill = [&](const std::vector<cv::Point2d>& poly, int link) {
      math::Transform T;
      pose.getWorldT(T, link);
      std::vector<cv::Point> fixed;
      for (const cv::Point2d& p : poly) {
        const double u = T(0, 0) * p.x + T(0, 1) * p.y + T(0, 3) + kW / 2.0;
        const double v = T(1, 0) * p.x + T(1, 1) * p.y + T(1, 3) + kH / 2.0;
        fixed.emplace_back(cvRound((u - 0.5) * (1 << shift)), cvRound((v - 0.5) * (1 << shift)));
      }
      cv::fillConvexPoly(img, fixed, cv::Scalar(skin[0], skin[1], skin[2]), cv::LINE_8, shift);
    };
    const std::vector<Pose2DHand::Joint> joints = pose.joints();
    for (const ShapeAppearance::FacePtr& face : mShape.faces()) {
      if (skip != 0 && face->link == skip) continue;
      std::vector<cv::Point2d> poly;
      for (const ShapeAppearance::Edge& e : face->edges) {
        cv::Point2d p(e.point1[0], e.point1[1]);
        if (face->link > 0) {
          const Pose2DHand::Joint& j = joints[face->link - 1];
          p = cv::Point2d(j.x, j.y) + fingerScale * (p - cv::Point2d(j.x, j.y));
        }
        poly.push_back(p);
      }
      fill(poly, face->link);
    }
    for (const auto& poly : extra) fill(poly, 0);
    return Image(img);
  }

  std::unique_ptr<input::ImageSensor> mSensor;
  std::vector<input::ImageSensor*> mSensors;
  std::unique_ptr<modelprojection::Warp> mWarp;
  ShapeAppearance mShape;
  std::unique_ptr<models::ObjModel> mModel;
  std::vector<models::ObjModel*> mModels;
  std::unique_ptr<modelprojection::GLScene> mScene;
  std::unique_ptr<OpenHandDetector> mDetector;
};

// Runs detect on the frame and returns what it printed.
std::string detectCapturing(HandDetector& d, const Image& frame, models::TargetPtrVector& out) {
  ::testing::internal::CaptureStdout();
  d.detect(frame, models::TargetPtrVector(), out);
  return ::testing::internal::GetCapturedStdout();
}

TEST_F(HandDetectorTest, SkinColourOfTheTestsIsInsideTheMixture) {
  // The GPU segmenter on a frame of skin with a background stripe: 255 on skin, 0 elsewhere.
  cv::Mat frame(kH, kW, CV_8UC3, cv::Scalar(skinColour()[0], skinColour()[1], skinColour()[2]));
  frame(cv::Rect(0, 0, kW, 100)).setTo(cv::Scalar(kBackground[0], kBackground[1], kBackground[2]));
  Image img(frame);
  cvCvtColor(img.iplImage(), mDetector->hsvImage().iplImage(), CV_BGR2HSV);
  mDetector->segmentImageByGMM();
  const cv::Mat mask = mDetector->maskImage().mat();
  EXPECT_EQ(cv::countNonZero(mask(cv::Rect(0, 110, kW, kH - 110)) != 255), 0);
  EXPECT_EQ(cv::countNonZero(mask(cv::Rect(0, 0, kW, 90))), 0);
}

TEST_F(HandDetectorTest, ModelFeaturesOfTheReferenceRendering) {
  // Five fingers in hand order, thumb first; the inner three have both valleys, each valley
  // shared with the neighbour (the merged defects), the outer two one valley each.
  const std::vector<HandDetector::Finger>& f = mDetector->modelFingers();
  ASSERT_EQ(f.size(), 5u);
  const std::vector<ShapeAppearance::Point>& mp = mShape.modelPoints();
  for (size_t k = 0; k < 5; ++k) {
    EXPECT_TRUE(f[k].hasTip);
    ASSERT_GE(f[k].modelTipIdx, 0);
    EXPECT_EQ(mp[f[k].modelTipIdx].link, k + 1) << k;
    // The tip lies on its model tip, within a pixel or two.
    const math::Vector4& tip = mp[f[k].modelTipIdx].point;
    EXPECT_NEAR(f[k].tip[0], tip[0] + kW / 2.0, 2.0) << k;
    EXPECT_NEAR(f[k].tip[1], tip[1] + kH / 2.0, 2.0) << k;
  }
  EXPECT_FALSE(f[0].hasLeftValley);
  EXPECT_FALSE(f[4].hasRightValley);
  for (size_t k = 1; k < 5; ++k) {
    ASSERT_TRUE(f[k].hasLeftValley && f[k - 1].hasRightValley) << k;
    EXPECT_EQ(f[k].leftValley[0], f[k - 1].rightValley[0]);
    EXPECT_EQ(f[k].leftValley[1], f[k - 1].rightValley[1]);
    EXPECT_TRUE(f[k].leftDeepGap);
    EXPECT_EQ(mp[f[k].modelLeftValleyIdx].link, 0u);
  }
  // The palm centre is the model origin.
  EXPECT_NEAR(mDetector->palmCentre()[0], kW / 2.0, 1.5);
  EXPECT_NEAR(mDetector->palmCentre()[1], kH / 2.0, 1.5);
}

struct PoseCase {
  const char* name;
  std::vector<double> data;  // s, a, x, y, five finger angles
};

TEST_F(HandDetectorTest, DetectsOneHandAtItsPose) {
  const std::vector<PoseCase> cases = {
      {"reference", {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
      {"larger, turned, fingers spread", {1.25, 15.0, 30.0, 25.0, 6.0, 8.0, 2.0, -4.0, -8.0}},
      {"smaller, turned the other way", {0.85, -20.0, -50.0, 10.0, -5.0, 4.0, -3.0, 5.0, 10.0}},
      {"moved up and left", {1.1, 5.0, -80.0, 30.0, 10.0, -5.0, 0.0, 5.0, -4.0}},
  };
  for (const PoseCase& c : cases) {
    models::TargetPtrVector out;
    const std::string printed = detectCapturing(*mDetector, drawHand(c.data), out);
    ASSERT_EQ(out.size(), 1u) << c.name << "\n" << printed;
    EXPECT_NE(printed.find("Computed Pose = "), std::string::npos) << c.name;
    math::Vector got(9);
    out[0]->state(0)->getPoseData(got);
    EXPECT_NEAR(got[0], c.data[0], 0.05 * c.data[0]) << c.name;
    EXPECT_NEAR(got[1], c.data[1], 3.0) << c.name;
    EXPECT_NEAR(got[2], c.data[2], 3.0) << c.name;
    EXPECT_NEAR(got[3], c.data[3], 3.0) << c.name;
    for (int k = 4; k < 9; ++k) EXPECT_NEAR(got[k], c.data[k], 4.0) << c.name << " finger " << k - 4;
  }
}

TEST_F(HandDetectorTest, KeepsTargetsTheCallerAlreadyHas) {
  models::TargetPtrVector out;
  mModel->addNewTargets(1, out);
  math::Vector before(9);
  out[0]->state(0)->getPoseData(before);
  detectCapturing(*mDetector, drawHand({1.1, 10.0, 20.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}), out);
  ASSERT_EQ(out.size(), 2u);
  math::Vector first(9), second(9);
  out[0]->state(0)->getPoseData(first);
  out[1]->state(0)->getPoseData(second);
  for (unsigned i = 0; i < 9; ++i) EXPECT_EQ(first[i], before[i]);
  EXPECT_NEAR(second[1], 10.0, 3.0);
}

TEST_F(HandDetectorTest, WrongHandsGiveNoTargetAndTheirMessage) {
  const std::vector<double> pose = {1.1, 5.0, 0.0, 10.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  models::TargetPtrVector out;
  // No skin at all: nothing is printed.
  cv::Mat empty(kH, kW, CV_8UC3, cv::Scalar(kBackground[0], kBackground[1], kBackground[2]));
  EXPECT_EQ(detectCapturing(*mDetector, Image(empty), out), "");
  EXPECT_TRUE(out.empty());
  // Four fingers: the middle finger left out.
  EXPECT_NE(detectCapturing(*mDetector, drawHand(pose, 1.0, 3), out).find("less than 5 fingers detected"),
            std::string::npos);
  EXPECT_TRUE(out.empty());
  // Six fingers: a second little finger on a wider palm.
  std::vector<cv::Point2d> palm = {{45, -50}, {75, -50}, {75, 50}, {45, 50}};
  // Shorter than the little finger, so that the little finger's tip stays on the hull.
  std::vector<cv::Point2d> sixth = {{71.5, -45}, {65.5, -84}, {62.5, -90}, {59.5, -84}, {53.5, -45}};
  EXPECT_NE(detectCapturing(*mDetector, drawHand(pose, 1.0, 0, {palm, sixth}), out).find("more than 5 fingers detected"),
            std::string::npos);
  EXPECT_TRUE(out.empty());
  // Short fingers: every valley shallow (a longer palm keeps its corners from the fingers).
  const std::vector<cv::Point2d> longPalm = {{-50, 40}, {50, 40}, {50, 110}, {-50, 110}};
  EXPECT_NE(detectCapturing(*mDetector, drawHand(pose, 0.5, 0, {longPalm}), out).find("Too less palm correspondences found"),
            std::string::npos);
  EXPECT_TRUE(out.empty());
}

TEST_F(HandDetectorTest, RefusesFramesOfAnotherFormat) {
  models::TargetPtrVector out;
  EXPECT_THROW(mDetector->detect(Image(kW, kH, 0, 8), out, out), detector::DetectorException);
  EXPECT_THROW(mDetector->detect(Image(kW / 2, kH, 2, 8), out, out), detector::DetectorException);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace zorvek
