/*
 * Compares the colour histogram with a direct count over the pixels, with and without a mask and
 * for boxes that may reach past the image, and checks the distance between histograms against
 * values worked by hand. bruteForce orders its bins as ColourHist2d does, so the two are compared
 * index by index. Both are divided by the number of counted pixels, and stay all zero if there are
 * none.
 */
#include "zorvek/core/cvdata/ColourHist2d.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/util/Exception.h"
#include "zorvek/cvprocess/ColourHist2D.h"
#include "zorvek/cvprocess/CvtColour.h"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

namespace {

using zorvek::core::cvdata::ColourHist2d;
using zorvek::core::cvdata::Image;
using zorvek::cvprocess::ColourHist2D;
using zorvek::cvprocess::CvtColour;

// Brute force: every pixel of the box inside the image and the mask.
std::vector<double> bruteForce(const cv::Mat& img, const cv::Mat& mask, cv::Rect box, int b1, int b2, int b3,
                               int hueRange) {
  std::vector<double> h(b1 * b2 * b3, 0.0);
  double n = 0;
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x) {
      // contains leaves out the right and bottom edges of the box, and looping over the image
      // alone does the clipping.
      if (!box.contains(cv::Point(x, y)) || (!mask.empty() && mask.at<uchar>(y, x) == 0)) continue;
      const cv::Vec3b p = img.at<cv::Vec3b>(y, x);
      // Integer division floors each channel into its bin: with 10 bins and a hue range of 180,
      // hue 179 gives 1790 / 180 = 9, the last bin.
      const int i1 = p[0] * b1 / hueRange, i2 = p[1] * b2 / 256, i3 = p[2] * b3 / 256;
      // The third channel varies fastest: with 8 x 4 x 2 bins, (1, 2, 1) lands in (1 * 4 + 2) * 2
      // + 1 = 13.
      h[(i1 * b2 + i2) * b3 + i3] += 1.0;
      ++n;
    }
  if (n > 0)
    for (double& v : h) v /= n;
  return h;
}

TEST(ColourHist2DTest, HistogramOfBoxAndMaskMatchesBruteForce) {
  cv::Mat rgb(37, 53, CV_8UC3);
  cv::randu(rgb, 0, 256);
  Image hsv;
  CvtColour::cvtColour(Image(rgb), CvtColour::RGB, CvtColour::HSV, hsv);
  cv::Mat mask(37, 53, CV_8UC1);
  // The upper bound is exclusive, so the mask holds 0 or 1 here and 0 or 255 after scaling.
  cv::randu(mask, 0, 2);
  mask *= 255;
  struct Case {
    cv::Rect box;
    bool masked;
    int format;
    int b1, b2, b3;
  } cases[] = {
      {{5, 4, 20, 30}, false, CvtColour::HSV, 10, 10, 1},
      {{-10, -7, 30, 200}, true, CvtColour::HSV, 8, 4, 2},  // reaches past the image
      {{0, 0, 53, 37}, true, CvtColour::RGB, 4, 4, 4},
  };
  for (const Case& c : cases) {
    ColourHist2d hist(c.b1, c.b2, c.b3);
    hist[0] = 7.0;  // cleared first
    const Image maskImage(mask);
    ColourHist2D::computeHistogram(hsv, hist, c.box.x, c.box.y, c.box.width, c.box.height, c.format,
                                   c.masked ? &maskImage : nullptr);
    // The RGB case counts the same HSV pixels; the format only changes the range of the first
    // channel from 180 to 256.
    const std::vector<double> ref =
        bruteForce(hsv.mat(), c.masked ? mask : cv::Mat(), c.box, c.b1, c.b2, c.b3, c.format == CvtColour::HSV ? 180 : 256);
    ASSERT_EQ(hist.size(), ref.size());
    for (size_t b = 0; b < ref.size(); ++b) EXPECT_NEAR(hist[b], ref[b], 1e-12) << c.box << " bin " << b;
  }
  // A box outside the image counts nothing.
  ColourHist2d empty(10, 10, 1);
  ColourHist2D::computeHistogram(hsv, empty, 100, 100, 10, 10, CvtColour::HSV, nullptr);
  for (double v : empty.values()) EXPECT_EQ(v, 0.0);

  ColourHist2d h(10, 10, 1);
  EXPECT_THROW(ColourHist2D::computeHistogram(Image(5, 5, 0, 8), h, 0, 0, 5, 5, CvtColour::HSV, nullptr),
               zorvek::core::Exception);
  const Image smallMask(5, 5, 0, 8);
  EXPECT_THROW(ColourHist2D::computeHistogram(hsv, h, 0, 0, 5, 5, CvtColour::HSV, &smallMask), zorvek::core::Exception);
}

TEST(ColourHist2DTest, DistanceIsZeroForEqualAndOneForDisjointOrEmpty) {
  ColourHist2d a(2, 2, 1), b(2, 2, 1), e(2, 2, 1);
  a[0] = 0.5;
  a[1] = 0.5;
  b[2] = 1.0;
  // The root of 1 minus a sum near 1 magnifies rounding: an error of 1e-16 becomes 1e-8, hence the
  // wider tolerance.
  EXPECT_NEAR(a.compare(a), 0.0, 1e-7);
  EXPECT_NEAR(a.compare(b), 1.0, 1e-12);
  EXPECT_EQ(a.compare(e), 1.0);
  ColourHist2d c(2, 2, 1);
  c[0] = 1.0;
  // Bhattacharyya: sqrt(1 - sqrt(0.5)).
  EXPECT_NEAR(a.compare(c), std::sqrt(1.0 - std::sqrt(0.5)), 1e-12);
  EXPECT_NEAR(c.compare(a), a.compare(c), 1e-15);
  EXPECT_EQ(a.compare(ColourHist2d(4, 1, 1)), 1.0);
}

}  // namespace
