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
#include "support/TempDir.h"
#include "zorvek/core/util/DebugDisplay.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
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

// A BGR colour from its red, green and blue.
cv::Scalar rgb(int r, int g, int b) { return cv::Scalar(b, g, r); }

// The skin of the pose tests, a medium tone: RGB (170, 112, 95), in BGR as a camera gives it.
const cv::Scalar kSkin = rgb(170, 112, 95);

// Skin tones from light to dark, and colours that are no skin.
struct Tone {
  const char* name;
  cv::Scalar bgr;
};
const Tone kSkinTones[] = {{"light", rgb(241, 194, 167)},       {"light medium", rgb(224, 172, 138)},
                           {"medium", rgb(200, 130, 112)},      {"tan", rgb(180, 120, 90)},
                           {"brown", rgb(141, 85, 62)},         {"dark brown", rgb(92, 56, 40)},
                           {"very dark brown", rgb(60, 40, 30)}};
// The blue is the medium tone with red and blue exchanged: what a red-first reading of a BGR
// frame would take for it.
const Tone kNoSkin[] = {{"blue", rgb(112, 130, 200)}, {"green", rgb(60, 160, 60)}, {"grey", rgb(128, 128, 128)}};

// Gives the tests the detector's inner state.
class OpenHandDetector : public HandDetector {
public:
  using HandDetector::HandDetector;
  using HandDetector::handleKey;
  using HandDetector::mPalmCentre;
  using HandDetector::segmentSmoothedFrame;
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
                 const std::vector<std::vector<cv::Point2d>>& extra = {}, const cv::Scalar& skin = kSkin,
                 const cv::Scalar& background = cv::Scalar(kBackground[0], kBackground[1], kBackground[2])) const {
    Pose2DHand pose(9);
    pose.setData(math::Vector(data));
    cv::Mat img(kH, kW, CV_8UC3, background);
    const int shift = 8;
    auto fill = [&](const std::vector<cv::Point2d>& poly, int link) {
      math::Transform T;
      pose.getWorldT(T, link);
      std::vector<cv::Point> fixed;
      for (const cv::Point2d& p : poly) {
        const double u = T(0, 0) * p.x + T(0, 1) * p.y + T(0, 3) + kW / 2.0;
        const double v = T(1, 0) * p.x + T(1, 1) * p.y + T(1, 3) + kH / 2.0;
        fixed.emplace_back(cvRound(u * (1 << shift)), cvRound(v * (1 << shift)));
      }
      cv::fillConvexPoly(img, fixed, skin, cv::LINE_8, shift);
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

TEST_F(HandDetectorTest, SegmentsSkinTonesOfBgrFramesOnly) {
  // One band per colour across a BGR frame: the skin tones give 255, the rest and the
  // background 0 (the bands' borders are left out: the mask's opening moves them).
  cv::Mat frame(kH, kW, CV_8UC3, cv::Scalar(kBackground[0], kBackground[1], kBackground[2]));
  std::vector<Tone> tones(std::begin(kSkinTones), std::end(kSkinTones));
  tones.insert(tones.end(), std::begin(kNoSkin), std::end(kNoSkin));
  const int band = kW / static_cast<int>(tones.size());
  for (size_t i = 0; i < tones.size(); ++i) frame(cv::Rect(band * i, 100, band, kH - 100)).setTo(tones[i].bgr);
  cvSmooth(Image(frame).iplImage(), mDetector->smoothImage().iplImage(), CV_GAUSSIAN, 3, 3);
  mDetector->segmentSmoothedFrame();
  const cv::Mat mask = mDetector->maskImage().mat();
  for (size_t i = 0; i < tones.size(); ++i) {
    const bool skin = i < std::size(kSkinTones);
    const cv::Mat inner = mask(cv::Rect(band * i + 8, 110, band - 16, kH - 120));
    EXPECT_EQ(cv::countNonZero(inner != (skin ? 255 : 0)), 0) << tones[i].name;
  }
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
    // Finger angles are the least certain values. The segmentation's 5 x 5 opening cuts the
    // drawn fingers' pointed tips, so detected tips sit at the tip shoulders, 3 to 4 pixels short
    // of the model tips. On the smaller hand the little finger's tip then lies on its own right
    // border line (0.13 pixels on the wrong side), the palm's right edge is taken as that border
    // instead, and the finger comes out 5.8 degrees off.
    for (int k = 4; k < 9; ++k) EXPECT_NEAR(got[k], c.data[k], 7.0) << c.name << " finger " << k - 4;
  }
}

TEST_F(HandDetectorTest, DetectsHandsOfEverySkinToneAndNoneInOtherColours) {
  const std::vector<std::vector<double>> poses = {{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
                                                  {0.85, -20.0, -50.0, 10.0, -5.0, 4.0, -3.0, 5.0, 10.0},
                                                  {1.0, 4.0, 12.0, -8.0, 0.0, 0.0, 0.0, 0.0, 0.0}};
  // The finger borders are edges of the grey image: dark tones, as dim as the usual
  // background, are drawn on a light grey one.
  auto backgroundFor = [](const cv::Scalar& bgr) {
    const double luminance = 0.114 * bgr[0] + 0.587 * bgr[1] + 0.299 * bgr[2];
    return luminance > 100.0 ? cv::Scalar(kBackground[0], kBackground[1], kBackground[2]) : cv::Scalar(190, 190, 190);
  };
  for (const std::vector<double>& truth : poses) {
    for (const Tone& tone : kSkinTones) {
      models::TargetPtrVector out;
      const std::string printed =
          detectCapturing(*mDetector, drawHand(truth, 1.0, 0, {}, tone.bgr, backgroundFor(tone.bgr)), out);
      ASSERT_EQ(out.size(), 1u) << tone.name << " at angle " << truth[1] << "\n" << printed;
      math::Vector got(9);
      out[0]->state(0)->getPoseData(got);
      // The bounds of the pose table above.
      EXPECT_NEAR(got[0], truth[0], 0.05 * truth[0]) << tone.name;
      for (int k = 1; k < 4; ++k) EXPECT_NEAR(got[k], truth[k], 3.0) << tone.name << " element " << k;
      for (int k = 4; k < 9; ++k) EXPECT_NEAR(got[k], truth[k], 7.0) << tone.name << " finger " << k - 4;
    }
    for (const Tone& tone : kNoSkin) {
      models::TargetPtrVector out;
      EXPECT_EQ(detectCapturing(*mDetector, drawHand(truth, 1.0, 0, {}, tone.bgr, backgroundFor(tone.bgr)), out), "")
          << tone.name;
      EXPECT_TRUE(out.empty()) << tone.name;
    }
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

// The features of a frame as detect finds them, for tests of the later steps.
struct Features {
  std::vector<HandDetector::Finger> fingers;
  std::vector<CvPoint> points, linePoints;
  std::vector<bool> isTip;
  std::vector<math::Vector3> lines;
};

Features extract(OpenHandDetector& d, const Image& frame) {
  Features f;
  cvSmooth(frame.iplImage(), d.smoothImage().iplImage(), CV_GAUSSIAN, 3, 3);
  d.segmentSmoothedFrame();
  Image mask = d.maskImage();
  CvSeq* contour = d.findBestContour(mask);
  if (contour == nullptr) return f;
  const double R = d.computePalmRadius(contour);
  d.detectFingerTips(contour, R, f.fingers, f.points, f.isTip);
  d.detectLines(d.maskImage(), f.linePoints, f.lines, contour, R, 1);
  d.associateLinesToFingers(f.fingers, R, f.lines, f.linePoints);
  return f;
}

TEST_F(HandDetectorTest, CorrespondencesCountASharedValleyOnceAndEndWithThePalmCentre) {
  Features f = extract(*mDetector, drawHand({1.1, 10.0, 10.0, -5.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
  std::vector<HandDetector::Finger> hand;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(mDetector->associateFingersToHand(f.fingers, f.lines, hand));
  ::testing::internal::GetCapturedStdout();
  HandDetector::Correspondences c;
  mDetector->buildCorrespondences(hand, f.lines, c);
  // Five tips, the four valleys between the fingers once each, the palm centre.
  ASSERT_EQ(c.P3.cols(), 10u);
  EXPECT_EQ(c.palmPairs, 4);
  const unsigned last = c.P3.cols() - 1;
  EXPECT_EQ(c.P3(0, last), 0.0);
  EXPECT_EQ(c.P3(1, last), 0.0);
  EXPECT_EQ(c.P3(2, last), 0.0);
  EXPECT_EQ(c.P2(0, last), mDetector->palmCentre()[0]);
  EXPECT_EQ(c.P2(1, last), mDetector->palmCentre()[1]);
  EXPECT_EQ(c.pointLinks[last], 0.0);
  EXPECT_GT(c.lineLinks.dimension(), 0u);
  for (unsigned i = 0; i < c.lineLinks.dimension(); ++i) {
    EXPECT_GE(c.lineLinks[i], 1.0);
    EXPECT_LE(c.lineLinks[i], 5.0);
  }

  // Without border lines the points alone give the pose.
  for (HandDetector::Finger& g : hand) g.leftLineIdx = g.rightLineIdx = -1;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(mDetector->computePoseFromFingerCorrespondences(hand, f.lines));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  math::Vector v(9);
  mDetector->handModel()[0]->state(0)->getPoseData(v);
  EXPECT_NEAR(v[0], 1.1, 0.06);
  EXPECT_NEAR(v[1], 10.0, 3.0);
  EXPECT_NEAR(v[2], 10.0, 3.0);
  EXPECT_NEAR(v[3], -5.0, 3.0);
}

TEST_F(HandDetectorTest, HandOrderStartsAfterTheLargestGap) {
  // Tips around the palm centre at 0, 30, 60, 200 and 230 degrees: the largest gap lies
  // between fingers 2 and 3.
  mDetector->mPalmCentre = math::Vector2(100.0, 100.0);
  std::vector<HandDetector::Finger> fingers(5);
  const double angles[5] = {0.0, 30.0, 60.0, 200.0, 230.0};
  for (int k = 0; k < 5; ++k) {
    fingers[k].hasTip = true;
    fingers[k].tip = math::Vector3(100.0 + 50.0 * std::cos(angles[k] * M_PI / 180.0),
                                   100.0 + 50.0 * std::sin(angles[k] * M_PI / 180.0), 1.0);
    fingers[k].modelTipIdx = k;  // a label
  }
  std::vector<math::Vector3> lines;
  std::vector<HandDetector::Finger> hand;
  ASSERT_TRUE(mDetector->associateFingersToHand(fingers, lines, hand));
  ASSERT_EQ(hand.size(), 5u);
  const int expected[5] = {2, 1, 0, 4, 3};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(hand[i].modelTipIdx, expected[i]) << i;
  // Four or six candidates.
  std::vector<HandDetector::Finger> four(fingers.begin(), fingers.begin() + 4), six = fingers;
  six.push_back(fingers[0]);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(mDetector->associateFingersToHand(four, lines, hand));
  EXPECT_FALSE(mDetector->associateFingersToHand(six, lines, hand));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "less than 5 fingers detected\nmore than 5 fingers detected\n");
}

TEST_F(HandDetectorTest, DeepAndShallowDefectRulesAtTheirBounds) {
  // A block with one notch in its top from (x0, 0) over (200, depth) to (x1, 0), R = 100: deep
  // when depth > R and gap < 4R; shallow when 0.15R <= depth <= R and 0.18R <= gap <= 2R.
  struct Case {
    int x0, x1, depth;
    bool counts, deep;
  };
  const Case cases[] = {
      {100, 300, 100, true, false},  // shallow at its upper bounds: depth R, gap 2R
      {100, 301, 100, false, false},  // gap just above 2R
      {5, 395, 101, true, true},      // deep: depth just above R, gap 3.9R
      {0, 400, 101, false, false},    // deep needs a gap below 4R
      {100, 300, 15, true, false},    // shallow at its lower depth bound 0.15R
      {100, 300, 14, false, false},
      {191, 209, 15, true, false},  // shallow at its lower gap bound 0.18R
      {192, 209, 15, false, false},
  };
  CvMemStorage* storage = cvCreateMemStorage(0);
  for (const Case& c : cases) {
    CvSeq* contour = cvCreateSeq(CV_SEQ_ELTYPE_POINT | CV_SEQ_KIND_CURVE | CV_SEQ_FLAG_CLOSED, sizeof(CvContour),
                                 sizeof(CvPoint), storage);
    // The top corners lie lower, so that the notch's ends are corners of the hull.
    const CvPoint pts[] = {{-100, 40}, {-100, 300}, {500, 300}, {500, 40}, {c.x1, 0}, {200, c.depth}, {c.x0, 0}};
    for (const CvPoint& p : pts) cvSeqPush(contour, &p);
    std::vector<HandDetector::Finger> fingers;
    std::vector<CvPoint> points;
    std::vector<bool> isTip;
    mDetector->detectFingerTips(contour, 100.0, fingers, points, isTip);
    if (!c.counts) {
      EXPECT_TRUE(fingers.empty()) << c.x0 << " " << c.x1 << " " << c.depth;
      continue;
    }
    // One defect: a finger at each end, the valley between, three points.
    ASSERT_EQ(fingers.size(), 2u) << c.x1;
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(isTip, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(points[1].x, 200);
    EXPECT_EQ(points[1].y, c.depth);
    EXPECT_TRUE(fingers[0].hasLeftValley && !fingers[0].hasRightValley);
    EXPECT_TRUE(fingers[1].hasRightValley && !fingers[1].hasLeftValley);
    EXPECT_EQ(fingers[0].leftDeepGap, c.deep);
    EXPECT_EQ(fingers[1].rightDeepGap, c.deep);
  }
  cvReleaseMemStorage(&storage);
}

TEST_F(HandDetectorTest, TipsCloserThanAThirdOfThePalmRadiusMerge) {
  // Two deep notches with a flat-topped tooth between them, its top corners w apart (R = 100):
  // below 0.3R they are one tip at their midpoint (truncated), at 0.3R two.
  CvMemStorage* storage = cvCreateMemStorage(0);
  for (const int w : {29, 30}) {
    CvSeq* contour = cvCreateSeq(CV_SEQ_ELTYPE_POINT | CV_SEQ_KIND_CURVE | CV_SEQ_FLAG_CLOSED, sizeof(CvContour),
                                 sizeof(CvPoint), storage);
    const int left = 187, right = left + w;  // midpoint 201.5 at w = 29
    // The tooth stands higher than its neighbours, so that its corners are hull points.
    const CvPoint pts[] = {{0, 40},     {0, 300},     {400, 300},   {400, 40},  {330, 0},
                           {270, 150}, {right, -10}, {left, -10}, {130, 150}, {70, 0}};
    for (const CvPoint& p : pts) cvSeqPush(contour, &p);
    std::vector<HandDetector::Finger> fingers;
    std::vector<CvPoint> points;
    std::vector<bool> isTip;
    mDetector->detectFingerTips(contour, 100.0, fingers, points, isTip);
    const HandDetector::Finger* middle = nullptr;
    for (const HandDetector::Finger& f : fingers)
      if (f.hasLeftValley && f.hasRightValley) middle = &f;
    if (w < 30) {
      ASSERT_EQ(fingers.size(), 3u) << w;
      ASSERT_NE(middle, nullptr);
      EXPECT_EQ(middle->tip[0], static_cast<int>(0.5 * left + 0.5 * right));
      EXPECT_EQ(middle->tip[1], -10.0);
    } else {
      EXPECT_EQ(fingers.size(), 4u) << w;
      EXPECT_EQ(middle, nullptr);
    }
  }
  cvReleaseMemStorage(&storage);
}

TEST_F(HandDetectorTest, ARunOfFingersAcrossTheContourStartIsOneRun) {
  // A comb of three teeth on a block, its contour started at every point in turn: wherever the
  // list of defects begins, the teeth give three fingers, the middle one with both valleys.
  const std::vector<CvPoint> outline = {{150, -20}, {200, 150}, {250, 0}, {300, 200}, {300, 300},
                                        {0, 300},   {0, 200},   {50, 0},  {100, 150}};
  CvMemStorage* storage = cvCreateMemStorage(0);
  for (size_t start = 0; start < outline.size(); ++start) {
    for (bool reversed : {false, true}) {
      CvSeq* contour = cvCreateSeq(CV_SEQ_ELTYPE_POINT | CV_SEQ_KIND_CURVE | CV_SEQ_FLAG_CLOSED, sizeof(CvContour),
                                   sizeof(CvPoint), storage);
      for (size_t i = 0; i < outline.size(); ++i) {
        const size_t k = reversed ? (start + outline.size() - i) % outline.size() : (start + i) % outline.size();
        CvPoint p = cvPoint(outline[k].x + 10, outline[k].y + 30);
        cvSeqPush(contour, &p);
      }
      std::vector<HandDetector::Finger> fingers;
      std::vector<CvPoint> points;
      std::vector<bool> isTip;
      mDetector->detectFingerTips(contour, 100.0, fingers, points, isTip);
      ASSERT_EQ(fingers.size(), 3u) << "start " << start << (reversed ? " reversed" : "");
      int both = 0;
      for (const HandDetector::Finger& f : fingers) {
        if (f.hasLeftValley && f.hasRightValley) {
          ++both;
          EXPECT_EQ(f.tip[0], 160.0);
          EXPECT_EQ(f.tip[1], 10.0);
        }
      }
      EXPECT_EQ(both, 1) << "start " << start;
    }
  }
  cvReleaseMemStorage(&storage);
}

TEST_F(HandDetectorTest, BorderLinesByDistanceValleyAndParallelRules) {
  // A tip at (100, 100), R = 100: lines within (1e-8 R, 0.4R] of the tip, a pair nearly parallel
  // (normals within about 13 degrees) with the tip between them; each valley, when the finger has
  // it, within 0.7R of its line. Lines x = c are (1, 0, -c): left of the tip is the positive side.
  auto vertical = [](double x) { return math::Vector3(1.0, 0.0, -x); };
  // A line through (130, 100) turned by deg from vertical.
  auto turned = [](double deg) {
    const double a = deg * M_PI / 180.0;
    return math::Vector3(std::cos(a), std::sin(a), -(130.0 * std::cos(a) + 100.0 * std::sin(a)));
  };
  struct Case {
    const char* what;
    std::vector<math::Vector3> lines;
    bool valleys;
    double leftValleyX;
    int left, right;
  };
  const Case cases[] = {
      {"a pair 0.3R either side", {vertical(70), vertical(130)}, true, 70, 0, 1},
      {"the pair nearest the tip wins", {vertical(70), vertical(130), vertical(80), vertical(120)}, true, 70, 2, 3},
      {"a line beyond 0.4R: the other alone", {vertical(59), vertical(130)}, true, 70, -1, 1},
      {"a line through the tip: the other alone", {vertical(100), vertical(130)}, true, 70, -1, 1},
      {"nearly parallel: 12 degrees", {vertical(70), turned(12)}, false, 70, 0, 1},
      {"not parallel: 14 degrees", {vertical(70), turned(14)}, false, 70, -1, -1},
      {"left valley 0.69R from its line", {vertical(70), vertical(130)}, true, 139, 0, 1},
      {"left valley 0.71R from its line: no pair", {vertical(70), vertical(130)}, true, 141, -1, 1},
      {"one side only: the first line that fits stays", {vertical(75), vertical(70)}, true, 70, 0, -1},
  };
  for (const Case& c : cases) {
    std::vector<HandDetector::Finger> fingers(1);
    HandDetector::Finger& f = fingers[0];
    f.hasTip = true;
    f.tip = math::Vector3(100.0, 100.0, 1.0);
    if (c.valleys) {
      f.hasLeftValley = f.hasRightValley = true;
      f.leftValley = math::Vector3(c.leftValleyX, 200.0, 1.0);
      f.rightValley = math::Vector3(130.0, 200.0, 1.0);
    }
    std::vector<math::Vector3> lines = c.lines;
    std::vector<CvPoint> unused;
    mDetector->associateLinesToFingers(fingers, 100.0, lines, unused);
    EXPECT_EQ(f.leftLineIdx, c.left) << c.what;
    EXPECT_EQ(f.rightLineIdx, c.right) << c.what;
  }
}

TEST_F(HandDetectorTest, HsvBoxesMarkTheBoxWithItsBoundsIncluded) {
  // Patches of one HSV value each in mHsvImage; the default box is hue 90-144, saturation
  // 82-186, value 54-255.
  const struct Case {
    cv::Vec3b hsv;
    bool in;
  } cases[] = {{{90, 82, 54}, true},  {{144, 186, 255}, true}, {{113, 120, 150}, true}, {{89, 120, 150}, false},
               {{145, 120, 150}, false}, {{113, 81, 150}, false}, {{113, 187, 150}, false}, {{113, 120, 53}, false}};
  cv::Mat hsv = mDetector->hsvImage().mat();
  hsv.setTo(cv::Scalar(0, 0, 0));
  for (size_t i = 0; i < std::size(cases); ++i) hsv(cv::Rect(40 * i + 10, 50, 20, 20)).setTo(cases[i].hsv);
  mDetector->segmentImageByHSVBoxes();
  const cv::Mat mask = mDetector->maskImage().mat();
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(mask.at<uchar>(60, 40 * i + 20), cases[i].in ? 255 : 0) << cv::Mat(cases[i].hsv).t();
  EXPECT_EQ(cv::countNonZero(mask), 3 * 20 * 20);
}

TEST_F(HandDetectorTest, PoseFailuresPrintWhichComputationFailed) {
  // A hand whose features all lie in one pixel: the pose class cannot fit it, with or without
  // border lines.
  Features f = extract(*mDetector, drawHand({1.0, 0, 0, 0, 0, 0, 0, 0, 0}));
  std::vector<HandDetector::Finger> hand;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(mDetector->associateFingersToHand(f.fingers, f.lines, hand));
  ::testing::internal::GetCapturedStdout();
  const math::Vector3 one(250.0, 200.0, 1.0);
  for (HandDetector::Finger& g : hand) g.tip = g.leftValley = g.rightValley = one;
  mDetector->mPalmCentre = math::Vector2(250.0, 200.0);
  HandDetector::Correspondences c;
  mDetector->buildCorrespondences(hand, f.lines, c);
  ASSERT_GT(c.lineLinks.dimension(), 0u);
  ASSERT_GT(c.palmPairs, 0);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(mDetector->computePoseFromFingerCorrespondences(hand, f.lines));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error during initFromPointsAndLines\n");
  for (HandDetector::Finger& g : hand) g.leftLineIdx = g.rightLineIdx = -1;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(mDetector->computePoseFromFingerCorrespondences(hand, f.lines));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error during initFromPoints\n");
}

TEST_F(HandDetectorTest, FindBestContourTakesTheLargestAndKeepsTheMask) {
  Image mask(kW, kH, 0, 8);
  cv::Mat m = mask.mat();
  m.setTo(0);
  cv::rectangle(m, cv::Rect(10, 10, 20, 20), cv::Scalar(255), cv::FILLED);
  cv::rectangle(m, cv::Rect(100, 100, 60, 40), cv::Scalar(255), cv::FILLED);
  cv::line(m, cv::Point(300, 300), cv::Point(400, 300), cv::Scalar(255));  // no area
  const cv::Mat before = m.clone();
  CvSeq* best = mDetector->findBestContour(mask);
  ASSERT_NE(best, nullptr);
  const CvRect b = cvBoundingRect(best, 0);
  EXPECT_EQ(b.x, 100);
  EXPECT_EQ(b.width, 60);
  EXPECT_EQ(cv::countNonZero(mask.mat() != before), 0);
  // Only contours without area: none.
  m.setTo(0);
  cv::line(m, cv::Point(300, 300), cv::Point(400, 300), cv::Scalar(255));
  EXPECT_EQ(mDetector->findBestContour(mask), nullptr);
  m.setTo(0);
  EXPECT_EQ(mDetector->findBestContour(mask), nullptr);
}

double maxDifference(const math::Vector& a, const math::Vector& b) {
  double m = 0.0;
  for (unsigned i = 0; i < a.dimension(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

TEST_F(HandDetectorTest, BestPoseByCyclicShiftsFindsTheDrawnHand) {
  const std::vector<double> truth = {1.0, 4.0, 12.0, -8.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  Features f = extract(*mDetector, drawHand(truth));
  ASSERT_FALSE(f.points.empty());
  ASSERT_TRUE(mDetector->computeBestPose(nullptr, f.points, f.isTip));
  math::Vector v(9);
  mDetector->handModel()[0]->state(0)->getPoseData(v);
  EXPECT_NEAR(v[0], 1.0, 0.05);
  EXPECT_NEAR(v[1], 4.0, 3.0);
  EXPECT_NEAR(v[2], 12.0, 3.0);
  EXPECT_NEAR(v[3], -8.0, 3.0);

  // The same points in another order: the valleys are matched by their error on the palm alone
  // (the tips are not yet in place then), so every rotation of the list gives the same pose.
  const size_t P = f.points.size();
  for (size_t r = 1; r < P; ++r) {
    std::vector<CvPoint> rotated;
    std::vector<bool> rotatedTip;
    for (size_t i = 0; i < P; ++i) {
      rotated.push_back(f.points[(i + r) % P]);
      rotatedTip.push_back(f.isTip[(i + r) % P]);
    }
    ASSERT_TRUE(mDetector->computeBestPose(nullptr, rotated, rotatedTip)) << r;
    math::Vector w(9);
    mDetector->handModel()[0]->state(0)->getPoseData(w);
    EXPECT_LT(maxDifference(w, v), 1e-6) << "rotated by " << r;
  }

  // Points that cannot fill the model points: nothing changes.
  std::vector<CvPoint> none;
  std::vector<bool> noFlags;
  EXPECT_FALSE(mDetector->computeBestPose(nullptr, none, noFlags));
  std::vector<CvPoint> tipsOnly;
  for (size_t i = 0; i < f.points.size(); ++i)
    if (f.isTip[i]) tipsOnly.push_back(f.points[i]);
  std::vector<bool> allTips(tipsOnly.size(), true);
  EXPECT_FALSE(mDetector->computeBestPose(nullptr, tipsOnly, allTips));
  math::Vector after(9);
  mDetector->handModel()[0]->state(0)->getPoseData(after);
  for (unsigned i = 0; i < 9; ++i) EXPECT_EQ(after[i], v[i]);
}

TEST_F(HandDetectorTest, DebugDrawingsDrawWithoutWindows) {
  Features f = extract(*mDetector, drawHand({1.0, 0, 0, 0, 0, 0, 0, 0, 0}));
  std::vector<HandDetector::Finger> hand;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(mDetector->associateFingersToHand(f.fingers, f.lines, hand));
  ::testing::internal::GetCapturedStdout();
  Image canvas(kW, kH, 2, 8);
  auto painted = [&canvas] { return cv::countNonZero(canvas.mat().reshape(1) != 0); };
  cvSetZero(canvas.iplImage());
  mDetector->drawLinesIntoImage(canvas, f.lines, &f.linePoints);
  EXPECT_GT(painted(), 100);
  cvSetZero(canvas.iplImage());
  mDetector->drawLinesIntoImage(canvas, f.lines, nullptr);
  EXPECT_GT(painted(), 100);
  // A vertical line x = 100 from row 0 to the last row.
  cvSetZero(canvas.iplImage());
  math::Vector3 vertical(1.0, 0.0, -100.0);
  mDetector->drawLineWithColor(canvas, vertical, cvScalar(0, 255, 0, 0));
  EXPECT_GT(canvas.mat().at<cv::Vec3b>(200, 100)[1], 0);
  EXPECT_EQ(canvas.mat().at<cv::Vec3b>(200, 110)[1], 0);

  HandDetector::Correspondences c;
  mDetector->buildCorrespondences(hand, f.lines, c);
  cvSetZero(canvas.iplImage());
  mDetector->drawCorrespondences(canvas, c.P3, c.P2, c.L3, c.Limg, c.pointLinks, c.lineLinks);
  EXPECT_GT(painted(), 500);
  std::vector<HandDetector::Finger> modelFingers = mDetector->modelFingers();
  mDetector->drawFingerCorrespondences(canvas, hand, modelFingers, f.lines);
}

TEST_F(HandDetectorTest, ConstructorsThatFailAfterTheirWorkImagesFreeThem) {
  // Each throws once the images, storages and structuring element exist; the sanitizer build
  // reports anything left behind.
  input::ImageSensor offside(kW, kH, kF, kF, -20.0 * kW, kH / 2.0);
  std::vector<input::ImageSensor*> offsideSensors = {&offside};
  modelprojection::Warp offsideWarp(offsideSensors);
  // A plate on the palm link, with a speck inside it on every finger link: no finger shows.
  const ShapeAppearance palm = ShapeFactory::rectangle(200.0, 120.0), speck = ShapeFactory::rectangle(1.0, 1.0);
  std::vector<std::pair<const ShapeAppearance*, uint16_t>> parts = {{&palm, 0}};
  for (uint16_t link = 1; link <= 5; ++link) parts.push_back({&speck, link});
  Pose2DHand prototype(9);
  models::ObjModel plate(boost::shared_ptr<ShapeAppearance>(new ShapeAppearance(ShapeFactory::join(parts))),
                         boost::shared_ptr<models::DynamicModel>(new models::RandomWalkModel(9)), prototype);
  std::vector<models::ObjModel*> plateModels = {&plate};
  modelprojection::GLScene plateScene(plateModels);
  plateScene.init();

  struct Case {
    const char* what;
    modelprojection::Warp* warp;
    modelprojection::GLScene* scene;
    std::vector<models::ObjModel*>* models;
    const char* message;
  };
  const Case cases[] = {
      {"hand outside the view", &offsideWarp, mScene.get(), &mModels, "the model rendering shows no hand"},
      {"a fingerless plate", mWarp.get(), &plateScene, &plateModels, "gives 0 finger candidates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      HandDetector d(c.warp, 0, c.scene, *c.models, nullptr);
      ADD_FAILURE() << "no exception";
    } catch (const detector::DetectorException& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST_F(HandDetectorTest, RefusesACameraOrImageSizeTheWarpDoesNotHave) {
  // A second camera of another size, and settings of another size than the first camera's.
  input::ImageSensor small(kW / 2, kH / 2, kF, kF, kW / 4.0, kH / 4.0);
  std::vector<input::ImageSensor*> twoSensors = {mSensor.get(), &small};
  modelprojection::Warp twoCameras(twoSensors);
  HandDetector::Param large;
  large.imageWidth = 2 * kW;
  large.imageHeight = 2 * kH;
  struct Case {
    const char* what;
    modelprojection::Warp* warp;
    int cam;
    HandDetector::Param* param;
    const char* message;
  };
  const Case cases[] = {
      {"camera beyond the warp's", mWarp.get(), 1, nullptr, "camera index 1 is not one of the warp's 1 cameras"},
      {"negative camera", mWarp.get(), -1, nullptr, "camera index -1 is not one of the warp's 1 cameras"},
      {"settings larger than the camera", mWarp.get(), 0, &large,
       "image size 1280 x 960 differs from camera 0's 640 x 480"},
      {"detection camera of another size", &twoCameras, 1, nullptr,
       "image size 640 x 480 differs from camera 1's 320 x 240"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      HandDetector d(c.warp, c.cam, mScene.get(), mModels, c.param);
      ADD_FAILURE() << "no exception";
    } catch (const detector::DetectorException& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST_F(HandDetectorTest, DrawingsAreRedAndYellowInASavedPicture) {
  // One point pair: the image point (400, 100) in a yellow circle of radius 3, joined in red to
  // the projected model origin; border lines red. A PNG saved and read back keeps the colours.
  Image canvas(kW, kH, 2, 8);
  cvSetZero(canvas.iplImage());
  math::Matrix P3(3, 1), P2(2, 1);
  P2(0, 0) = 400.0;
  P2(1, 0) = 100.0;
  math::Vector links(1);
  mDetector->drawResultIntoImage(canvas, P3, P2, links);
  std::vector<math::Vector3> lines = {math::Vector3(1.0, 0.0, -600.0)};
  mDetector->drawLinesIntoImage(canvas, lines, nullptr);
  test::TempDir dir;
  const std::string file = dir.path() + "/drawing.png";
  canvas.save(file);
  Image saved;
  saved.load(file);
  const cv::Mat m = saved.mat();
  const cv::Vec3b red(0, 0, 255), yellow(0, 255, 255);
  EXPECT_EQ(m.at<cv::Vec3b>(97, 400), yellow);  // top of the image point's circle
  EXPECT_EQ(m.at<cv::Vec3b>(170, 360), red);    // middle of the connecting line
  const cv::Vec3b border = m.at<cv::Vec3b>(300, 600);  // the anti-aliased border line x = 600
  EXPECT_EQ(border[0], 0);
  EXPECT_EQ(border[1], 0);
  EXPECT_GT(border[2], 200);

  // A link id that names no link of the pose is refused, not cast.
  for (const double id : {std::nan(""), 2.5, 6.0, 1e300}) {
    links[0] = id;
    EXPECT_THROW(mDetector->drawResultIntoImage(canvas, P3, P2, links), detector::DetectorException) << id;
  }
}

class ManualHandDetectorTest : public HandDetectorTest {
protected:
  void SetUp() override {
    HandDetectorTest::SetUp();
    if (IsSkipped()) return;
    HandDetector::Param p;
    p.manualPoseMode = true;
    mManual.reset(new OpenHandDetector(mWarp.get(), 0, mScene.get(), mModels, &p));
  }
  void TearDown() override {
    mManual.reset();
    HandDetectorTest::TearDown();
  }
  std::unique_ptr<OpenHandDetector> mManual;
};

TEST_F(ManualHandDetectorTest, ScriptedKeysSetThePose) {
  std::deque<int> keys = {'-', '-', 'B', '+', 'a' | 0x300, 'Z', ' ', 'C'};
  mManual->setKeySource([&keys] {
    const int k = keys.front();
    keys.pop_front();
    return k;
  });
  models::TargetPtrVector out;
  ::testing::internal::CaptureStdout();
  mManual->detect(drawHand({1.0, 0, 0, 0, 0, 0, 0, 0, 0}), out, out);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // The space ended the mode: the key after it was not read.
  EXPECT_EQ(keys.size(), 1u);
  ASSERT_EQ(out.size(), 1u);
  math::Vector v(9);
  out[0]->state(0)->getPoseData(v);
  const double toDeg = 180.0 / 3.141592653589793;
  // Step 0.25 after two halvings: 'B' adds 0.075 to element 1; doubled to 0.5, 'a' (the low
  // byte of the key) takes 0.15 from element 0; 'Z' is no element of a 9-value pose.
  EXPECT_NEAR(v[1], -0.225 * toDeg + 0.075, 1e-12);
  EXPECT_NEAR(v[0], 47.0 - 0.15, 1e-12);
  EXPECT_NEAR(v[2], 35.625, 1e-12);
  EXPECT_NEAR(v[8], 0.76875 * toDeg, 1e-12);
  EXPECT_NE(printed.find("pose[1] = "), std::string::npos);
  EXPECT_NE(printed.find("pose[0] = 46.85"), std::string::npos);
}

TEST_F(ManualHandDetectorTest, WithoutAKeyboardTheModeEndsAtOnce) {
  // Debug windows are off here: no key can come, so the mode ends with the initial pose.
  models::TargetPtrVector out;
  mManual->detect(drawHand({1.0, 0, 0, 0, 0, 0, 0, 0, 0}), out, out);
  ASSERT_EQ(out.size(), 1u);
  math::Vector v(9);
  out[0]->state(0)->getPoseData(v);
  EXPECT_EQ(v[0], 47.0);
}

}  // namespace
}  // namespace zorvek
