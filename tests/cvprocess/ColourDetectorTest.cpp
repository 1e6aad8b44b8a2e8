/*
 * Runs the colour detector on a small synthetic image: RGB is converted to HSV, the detector turns
 * it into a mask by means of the mixture, and the mask is compared with one drawn by hand. The
 * mixture's likelihood and the refusal of bad arguments are checked too.
 */
#include "zorvek/core/cvdata/ColorGMM.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/util/Exception.h"
#include "zorvek/cvprocess/ColourDetector.h"
#include "zorvek/cvprocess/CvtColour.h"
#include "support/ColourModels.h"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace zorvek {
namespace {

using core::cvdata::ColorGMM;
using core::cvdata::Image;
using test::redModel;

const cv::Scalar kRed(255, 0, 0);  // RGB
const cv::Scalar kBlue(0, 0, 255);

TEST(ColourDetectorTest, MarksThePixelsOfTheMixture) {
  const ColorGMM gmm = redModel();
  cv::Mat rgb(20, 30, CV_8UC3, kBlue);
  rgb(cv::Rect(3, 4, 10, 7)).setTo(kRed);
  // Hue comes out at about 1 and saturation at about 250, so the exponent is only about -0.005 *
  // (1 + 25) = -0.13.
  rgb.at<cv::Vec3b>(0, 0) = cv::Vec3b(250, 10, 5);  // close to red: inside
  Image hsv, mask;
  cvprocess::CvtColour::cvtColour(Image(rgb), cvprocess::CvtColour::RGB, cvprocess::CvtColour::HSV, hsv);
  cvprocess::ColourDetector(&gmm, nullptr).preProcess(hsv, mask);
  cv::Mat expected = cv::Mat::zeros(20, 30, CV_8UC1);
  expected(cv::Rect(3, 4, 10, 7)).setTo(255);
  expected.at<uchar>(0, 0) = 255;
  EXPECT_EQ(cv::countNonZero(mask.mat() != expected), 0);
  // Brute force against the mixture's own value.
  const cv::Vec3b p = hsv.mat().at<cv::Vec3b>(0, 0);
  // Only hue and saturation enter the mixture. The expected value peaks at 1 for hue 0 and
  // saturation 255; being 10 off in one of them gives exp(-0.5), about 0.607.
  const double x[2] = {double(p[0]), double(p[1])};
  EXPECT_NEAR(gmm.likelihood(x), std::exp(-0.5 * 0.01 * (x[0] * x[0] + (x[1] - 255) * (x[1] - 255))), 1e-12);
  EXPECT_THROW(cvprocess::ColourDetector(nullptr, nullptr), core::Exception);
  EXPECT_THROW(cvprocess::ColourDetector(&gmm, nullptr).preProcess(Image(5, 5, 0, 8), mask), core::Exception);
}

TEST(ColourDetectorTest, MixtureRefusesBadSettings) {
  ColorGMM gmm(2, 2);
  EXPECT_THROW(gmm.setMean(2, math::Vector(2)), core::Exception);
  EXPECT_THROW(gmm.setMean(0, math::Vector(3)), core::Exception);
  EXPECT_THROW(gmm.setConstant(0, 0.0), core::Exception);
  EXPECT_THROW(ColorGMM(0, 2), core::Exception);
}

}  // namespace
}  // namespace zorvek
