#include "zorvek/detector/BlobDetector.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/pose/Pose2DRotScale.h"
#include "zorvek/detector/DetectorException.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/RandomWalkModel.h"
#include "support/TestTargets.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <vector>

using zorvek::core::cvdata::Image;
using zorvek::core::cvdata::Pose2DRotScale;
using zorvek::core::cvdata::ShapeFactory;
using zorvek::detector::BlobDetector;
using zorvek::detector::DetectorException;
using zorvek::models::TargetPtrVector;

namespace {

constexpr int kW = 160, kH = 120;
constexpr double kModelW = 40.0, kModelH = 20.0;  // model extents in pixels

// Pose data (x, y, ex, ey, a) of a target's output state.
zorvek::math::Vector poseOf(const zorvek::models::Target& t) {
  zorvek::math::Vector d(5);
  t.outputState()->getPoseData(d);
  return d;
}

double exponent(double scale) { return std::log(scale) / std::log(1.01); }

// One camera of 160 x 120 pixels with its principal point at the image centre; new targets are
// 40 x 20 image-plane rectangles posed by Pose2DRotScale.
struct BlobDetectorTest : ::testing::Test {
  zorvek::input::ImageSensor cam{kW, kH, 100.0, 100.0, kW / 2.0, kH / 2.0};
  std::vector<zorvek::input::ImageSensor*> sensors{&cam};
  zorvek::modelprojection::Warp warp{sensors};
  zorvek::test::TestTargets known{0, Pose2DRotScale(), ShapeFactory::rectangle(kModelW, kModelH)};
  std::vector<zorvek::models::ObjModel*> models{known.model.get()};
  cv::Mat mask{kH, kW, CV_8UC1, cv::Scalar(0)};

  // Runs detect and returns what it printed.
  std::string detect(BlobDetector& d, const TargetPtrVector& in, TargetPtrVector& out, Image* debug = nullptr,
                     std::vector<CvRect>* rects = nullptr) {
    testing::internal::CaptureStdout();
    d.detect(Image(mask), in, out, debug, rects);
    return testing::internal::GetCapturedStdout();
  }
};

}  // namespace

TEST_F(BlobDetectorTest, OneTargetPerBlobFromItsEllipse) {
  cv::ellipse(mask, cv::Point(100, 50), cv::Size(30, 12), -25.0, 0, 360, cv::Scalar(255), cv::FILLED);
  cv::ellipse(mask, cv::Point(40, 90), cv::Size(15, 8), 40.0, 0, 360, cv::Scalar(255), cv::FILLED);
  BlobDetector d(&warp, 0, models);
  d.init();
  TargetPtrVector out;
  const std::string printed = detect(d, {}, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(printed.find("FOUND 2 blobs\n"), std::string::npos);
  EXPECT_NE(printed.find("adding new target, ID=" + std::to_string(out[0]->getTargetId()) + "\n"), std::string::npos);
  EXPECT_NE(printed.find("scale X "), std::string::npos);

  // The larger blob comes first. Truth from OpenCV's moments of each blob alone (pixel centres
  // at index + 0.5, unit-square terms 1/12) and, looser, from cv::fitEllipse of its outline.
  const cv::Rect halves[] = {cv::Rect(60, 0, 100, 75), cv::Rect(0, 70, 80, 50)};
  for (size_t k = 0; k < 2; ++k) {
    cv::Mat alone = cv::Mat::zeros(mask.size(), CV_8UC1);
    mask(halves[k]).copyTo(alone(halves[k]));
    const cv::Moments m = cv::moments(alone, true);
    const double a = m.mu20 / m.m00 + 1.0 / 12, b = m.mu11 / m.m00, c = m.mu02 / m.m00 + 1.0 / 12;
    const double root = std::sqrt(0.25 * (a - c) * (a - c) + b * b);
    const double major = 2.0 * std::sqrt(0.5 * (a + c) + root), minor = 2.0 * std::sqrt(0.5 * (a + c) - root);
    const double angle = -0.5 * std::atan2(2.0 * b, a - c) * 180.0 / M_PI;

    const zorvek::math::Vector p = poseOf(*out[k]);
    EXPECT_NEAR(p[0], m.m10 / m.m00 + 0.5 - kW / 2.0, 1e-9) << k;
    EXPECT_NEAR(p[1], m.m01 / m.m00 + 0.5 - kH / 2.0, 1e-9) << k;
    EXPECT_NEAR(p[2], exponent(2.0 * major / kModelW), 1e-9) << k;
    EXPECT_NEAR(p[3], exponent(2.0 * minor / kModelH), 1e-9) << k;
    EXPECT_NEAR(p[4], angle, 1e-9) << k;

    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(alone, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    const cv::RotatedRect fit = cv::fitEllipse(contours[0]);
    EXPECT_NEAR(p[0], fit.center.x + 0.5 - kW / 2.0, 0.3) << k;
    // One pixel of the semi-axis is 2 / axis in scale, about 2 / (axis * 0.01) in exponent.
    EXPECT_NEAR(p[2], exponent(std::max(fit.size.width, fit.size.height) / kModelW), 2.0 / (major * 0.01)) << k;
  }
  // cv::ellipse turns clockwise as seen in the image: drawn at -25 is 25 degrees counter-clockwise.
  EXPECT_NEAR(poseOf(*out[0])[4], 25.0, 1.0);
}

TEST_F(BlobDetectorTest, PositionAndScaleReferences) {
  // A blob at the image centre whose major semi-axis is half the model width: position (0, 0),
  // scale exponent near 0; twice as large gives about ln 2 / ln 1.01 = 69.66. The tolerance, one
  // step of the exponent (1 % in scale), covers the rasterisation of the ellipse.
  const struct {
    int major, minor;
    double ex;
  } cases[] = {{20, 10, 0.0}, {40, 20, std::log(2.0) / std::log(1.01)}};
  for (const auto& c : cases) {
    // Pixels whose centres lie in the ellipse about the pixel corner (80, 60): symmetric about it.
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const double u = (x + 0.5 - 80.0) / c.major, v = (y + 0.5 - 60.0) / c.minor;
        mask.at<uchar>(y, x) = (u * u + v * v <= 1.0) ? 255 : 0;
      }
    BlobDetector d(&warp, 0, models);
    TargetPtrVector out;
    detect(d, {}, out);
    ASSERT_EQ(out.size(), 1u);
    const zorvek::math::Vector p = poseOf(*out[0]);
    EXPECT_NEAR(p[0], 0.0, 1e-9);
    EXPECT_NEAR(p[1], 0.0, 1e-9);
    EXPECT_NEAR(p[2], c.ex, 1.0) << c.major;
    EXPECT_NEAR(p[3], c.ex, 1.0) << c.minor;
    EXPECT_NEAR(p[4], 0.0, 1e-6);
  }
}

TEST_F(BlobDetectorTest, KnownTargetsHideTheirBlobsAndStayInTheList) {
  cv::rectangle(mask, cv::Rect(10, 10, 30, 20), cv::Scalar(255), cv::FILLED);
  cv::rectangle(mask, cv::Rect(100, 70, 30, 20), cv::Scalar(255), cv::FILLED);
  // A known target of box (5, 5, 40, 20) .. (45, 30) covers the first blob.
  known.model->addNewTargets(1, known.list);
  zorvek::math::Vector data(5, 0.0);
  data[0] = 25.0 - kW / 2.0;
  data[1] = 17.5 - kH / 2.0;
  data[3] = exponent(25.0 / kModelH);
  known.list[0]->outputState()->setPoseData(data);
  warp.warpUpdate(*known.list[0]->outputState(), -1);

  BlobDetector d(&warp, 0, models);
  TargetPtrVector list = known.list;
  const std::string printed = detect(d, list, list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], known.list[0]);  // appended, not replaced
  EXPECT_NEAR(poseOf(*list[1])[0], 115.0 - kW / 2.0, 1e-9);
  EXPECT_NEAR(poseOf(*list[1])[1], 80.0 - kH / 2.0, 1e-9);
  EXPECT_NE(printed.find("FOUND 1 blobs"), std::string::npos);
}

TEST_F(BlobDetectorTest, NoBlobsAndDebugDrawing) {
  BlobDetector d(&warp, 0, models);
  Image debug(kW, kH, 2, 8);
  std::vector<CvRect> rects(1, cvRect(1, 2, 3, 4));
  TargetPtrVector out;
  EXPECT_EQ(detect(d, {}, out, &debug, &rects), "FOUND 0 blobs\n");
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(rects.size(), 1u);
  EXPECT_EQ(cv::countNonZero(debug.mat().reshape(1)), 0);

  cv::ellipse(mask, cv::Point(60, 50), cv::Size(20, 10), 0, 0, 360, cv::Scalar(255), cv::FILLED);
  const std::string printed = detect(d, {}, out, &debug, &rects);
  ASSERT_EQ(rects.size(), 2u);
  const cv::Rect box = cv::boundingRect(mask);
  EXPECT_EQ(rects[1].x, box.x);
  EXPECT_EQ(rects[1].width, box.width);
  EXPECT_EQ(rects[1].height, box.height);
  EXPECT_EQ(debug.mat().at<cv::Vec3b>(50, 60), cv::Vec3b(0, 0, 255));   // centre dot
  EXPECT_EQ(debug.mat().at<cv::Vec3b>(50, 80), cv::Vec3b(0, 255, 255));  // ellipse end of the major axis
  EXPECT_NE(printed.find("\n\nPosition X: 60\nPosition Y: 50\n"), std::string::npos);

  // Without a debug image nothing is drawn and the list is not touched.
  TargetPtrVector more;
  detect(d, {}, more, nullptr, &rects);
  EXPECT_EQ(rects.size(), 2u);
  EXPECT_EQ(more.size(), 1u);
  EXPECT_THROW(d.detect(Image(mask), {}, more, &debug, nullptr), DetectorException);
  BlobDetector noWarp(nullptr, 0, models);
  EXPECT_THROW(noWarp.detect(Image(mask), more, more, nullptr, nullptr), DetectorException);
  EXPECT_EQ(more.size(), 1u);
}

TEST_F(BlobDetectorTest, FinderArgumentsPassThrough) {
  cv::rectangle(mask, cv::Rect(10, 10, 10, 10), cv::Scalar(120), cv::FILLED);
  BlobDetector d(&warp, 0, models);
  TargetPtrVector out;
  d.setParameter<int>(BlobDetector::blobFinderInt, 101);  // minimum area
  detect(d, {}, out);
  EXPECT_TRUE(out.empty());
  d.setParameter<int>(BlobDetector::blobFinderInt, -1);
  d.setParameter<double>(BlobDetector::blobFinderReal, 150.0);  // foreground threshold
  detect(d, {}, out);
  EXPECT_TRUE(out.empty());
  d.setParameter<double>(BlobDetector::blobFinderReal, 100.0);
  detect(d, {}, out);
  EXPECT_EQ(out.size(), 1u);
}

TEST_F(BlobDetectorTest, BlobWithoutObjectModelFailsTheAssertion) {
  std::vector<zorvek::models::ObjModel*> none;
  BlobDetector d(&warp, 0, none);
  TargetPtrVector out;
  detect(d, {}, out);  // no blob: no model needed
  EXPECT_TRUE(out.empty());
  cv::rectangle(mask, cv::Rect(10, 10, 10, 10), cv::Scalar(255), cv::FILLED);
  EXPECT_DEATH(d.detect(Image(mask), {}, out, nullptr, nullptr), "mObjectModels.size\\(\\) > 0");

  // A model without shape has no extents for the scale: refused before a target is made.
  Pose2DRotScale pose;
  zorvek::models::ObjModel shapeless(nullptr, boost::shared_ptr<zorvek::models::DynamicModel>(
                                                  new zorvek::models::RandomWalkModel(pose.dof())),
                                     pose);
  none.push_back(&shapeless);
  EXPECT_THROW(d.detect(Image(mask), {}, out, nullptr, nullptr), DetectorException);
  EXPECT_TRUE(out.empty());
}
