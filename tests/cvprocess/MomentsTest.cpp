/*
 * Checks the blobs found in a mask: their number, order, area, centre, ellipse axes, angle and
 * bounding box. Drawn ellipses are compared with values derived from cv::moments and, with wider
 * tolerances, from cv::fitEllipse; rectangles and a single pixel have values that can be worked by
 * hand. findBlobs replaces the contents of the list it is given, so one list serves several calls,
 * and the checks by index rely on the order of falling area.
 */
#include "zorvek/cvprocess/Moments.h"

#include "zorvek/core/cvdata/Blobs.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/util/Exception.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

using zorvek::core::cvdata::Blobs;
using zorvek::core::cvdata::Image;
using zorvek::cvprocess::Moments;

namespace {

// Difference of two axis directions in degrees, modulo 180.
double angleDiff(double a, double b) {
  // fmod brings the difference below 180 and the minimum folds it to at most 90: 89 against -89
  // gives 178, then 2 degrees.
  double d = std::fmod(std::abs(a - b), 180.0);
  return std::min(d, 180.0 - d);
}

}  // namespace

// The blob ellipse against OpenCV's moments of the same mask (exact, up to the unit-square
// terms) and cv::fitEllipse of its outline (close: a different estimator).
TEST(MomentsTest, EllipseOfABlobAgreesWithOpenCvMomentsAndFitEllipse) {
  const struct {
    cv::Point2f centre;
    cv::Size2f axes;  // semi-axes
    float cvAngle;    // cv::ellipse's angle, clockwise as seen in the image
  } cases[] = {{{60, 40}, {30, 12}, 0}, {{70.3f, 45.6f}, {25, 10}, 30}, {{50, 50}, {28, 14}, -60}, {{64, 48}, {20, 9}, 90}};
  for (const auto& c : cases) {
    cv::Mat mask(100, 130, CV_8UC1, cv::Scalar(0));
    cv::ellipse(mask, c.centre, c.axes, c.cvAngle, 0, 360, cv::Scalar(255), cv::FILLED, cv::LINE_8);
    Blobs blobs;
    Moments::findBlobs(Image(mask), blobs, -1, -1.0);
    ASSERT_EQ(blobs.size(), 1u);
    const Blobs::BlobInfo& b = blobs.blobs()[0];

    // The flag treats nonzero pixels as 1, so m00 is the pixel count and not a sum of 255s.
    const cv::Moments m = cv::moments(mask, true);
    EXPECT_DOUBLE_EQ(b.getArea(), m.m00);
    EXPECT_NEAR(b.getX(), m.m10 / m.m00 + 0.5, 1e-9);  // pixel centres at index + 0.5
    EXPECT_NEAR(b.getY(), m.m01 / m.m00 + 0.5, 1e-9);
    // Counting a pixel as a unit square adds its own variance of 1/12 to both diagonal terms and
    // nothing to the mixed one. The eigenvalues of this covariance are (a + cc) / 2 plus and minus
    // root. A filled ellipse has the variance r^2 / 4 along a semi-axis r, hence the factor 2
    // before the square roots below.
    const double a = m.mu20 / m.m00 + 1.0 / 12, bb = m.mu11 / m.m00, cc = m.mu02 / m.m00 + 1.0 / 12;
    const double root = std::sqrt(0.25 * (a - cc) * (a - cc) + bb * bb);
    EXPECT_NEAR(b.getMajorAxis(), 2.0 * std::sqrt(0.5 * (a + cc) + root), 1e-9);
    EXPECT_NEAR(b.getMinorAxis(), 2.0 * std::sqrt(0.5 * (a + cc) - root), 1e-9);
    EXPECT_NEAR(b.getCovariance()(0, 1), bb, 1e-12);

    std::vector<std::vector<cv::Point>> contours;
    // findContours may write to its input in some OpenCV releases, and mask is still needed for
    // the bounding box.
    cv::findContours(mask.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    const cv::RotatedRect fit = cv::fitEllipse(contours[0]);
    const bool widthIsMajor = fit.size.width >= fit.size.height;
    // fitEllipse gives full lengths, so they are halved to compare with semi-axes.
    EXPECT_NEAR(b.getMajorAxis(), std::max(fit.size.width, fit.size.height) / 2.0, 1.0);
    EXPECT_NEAR(b.getMinorAxis(), std::min(fit.size.width, fit.size.height) / 2.0, 1.0);
    EXPECT_NEAR(b.getX(), fit.center.x + 0.5, 0.3);
    // fitEllipse's angle is that of its width axis, clockwise as seen in the image.
    EXPECT_LT(angleDiff(-b.getAngle(), widthIsMajor ? fit.angle : fit.angle + 90.0), 1.5) << c.cvAngle;
    EXPECT_LT(angleDiff(b.getAngle(), -c.cvAngle), 1.5);
    // An axis has no direction, so the range is half-open: a vertical one is reported as 90, not
    // as -90.
    EXPECT_GT(b.getAngle(), -90.0);
    EXPECT_LE(b.getAngle(), 90.0);
    EXPECT_EQ(cv::Rect(b.getBoundingRect().x, b.getBoundingRect().y, b.getBoundingRect().width,
                       b.getBoundingRect().height),
              cv::boundingRect(mask));
  }
}

TEST(MomentsTest, BlobsAreComponentsLargestFirstWithAreaAndThresholdFilters) {
  cv::Mat mask(60, 80, CV_8UC1, cv::Scalar(0));
  cv::rectangle(mask, cv::Rect(5, 5, 10, 10), cv::Scalar(255), cv::FILLED);    // 100 pixels
  cv::rectangle(mask, cv::Rect(40, 10, 20, 20), cv::Scalar(100), cv::FILLED);  // ring: 400 - 64
  cv::rectangle(mask, cv::Rect(46, 16, 8, 8), cv::Scalar(0), cv::FILLED);
  mask.at<uchar>(50, 70) = 255;                                                // one pixel

  Blobs blobs;
  Moments::findBlobs(Image(mask), blobs, -1, -1.0);
  ASSERT_EQ(blobs.size(), 3u);
  EXPECT_EQ(blobs.blobs()[0].getArea(), 336.0);  // the hole is not part of the blob
  // Columns 40 to 59 count as unit squares from 40 to 60, which puts the centre at 50; the hole is
  // concentric and does not move it.
  EXPECT_DOUBLE_EQ(blobs.blobs()[0].getX(), 50.0);
  EXPECT_DOUBLE_EQ(blobs.blobs()[0].getY(), 20.0);
  EXPECT_EQ(blobs.blobs()[1].getArea(), 100.0);
  // A square of side s has the semi-axes 2 sqrt(s^2 / 12) = s / sqrt(3); one pixel keeps 1 / sqrt(3).
  EXPECT_NEAR(blobs.blobs()[1].getMajorAxis(), 10.0 / std::sqrt(3.0), 1e-9);
  EXPECT_NEAR(blobs.blobs()[2].getMajorAxis(), 1.0 / std::sqrt(3.0), 1e-9);
  EXPECT_NEAR(blobs.blobs()[2].getMinorAxis(), 1.0 / std::sqrt(3.0), 1e-9);
  EXPECT_DOUBLE_EQ(blobs.blobs()[2].getX(), 70.5);

  // A minimum of 101 drops both the square of 100 pixels and the single pixel.
  Moments::findBlobs(Image(mask), blobs, 101, -1.0);  // minimum area
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs.blobs()[0].getArea(), 336.0);
  Moments::findBlobs(Image(mask), blobs, -1, 150.0);  // threshold drops the ring of value 100
  EXPECT_EQ(blobs.size(), 2u);

  cv::Mat colour(60, 80, CV_8UC3, cv::Scalar(0, 0, 0));
  colour(cv::Rect(10, 10, 5, 5)).setTo(cv::Scalar(0, 0, 255));  // foreground in one channel
  Moments::findBlobs(Image(colour), blobs, -1, -1.0);
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs.blobs()[0].getArea(), 25.0);

  // The list still holds the blob of the call before, so a size of 0 also shows that an empty mask
  // clears it.
  Moments::findBlobs(Image(cv::Mat(60, 80, CV_8UC1, cv::Scalar(0))), blobs, -1, -1.0);
  EXPECT_EQ(blobs.size(), 0u);
  EXPECT_THROW(Moments::findBlobs(Image(cv::Mat(6, 8, CV_32FC1, cv::Scalar(0))), blobs, -1, -1.0),
               zorvek::core::Exception);
  EXPECT_THROW(Moments::findBlobs(Image(), blobs, -1, -1.0), zorvek::core::Exception);
}

TEST(MomentsTest, BlobRecordsCopyDeeply) {
  // The second argument fills the elements off the diagonal too, which the checks at (1, 0) rely
  // on.
  zorvek::math::SquareMatrix cov(2, 1.0), axes(2, 0.5);
  Blobs::BlobInfo a(3.0, 4.0, 5.0, 2.0, 30.0, 12.0, cvRect(1, 2, 3, 4), cov, axes);
  Blobs::BlobInfo b(a);
  Blobs::BlobInfo c;
  c = a;
  // Overwriting the source shows that b and c own their matrices; shared data would now read 0 at
  // (1, 0).
  a = Blobs::BlobInfo();
  for (const Blobs::BlobInfo* p : {&b, &c}) {
    EXPECT_EQ(p->getX(), 3.0);
    EXPECT_EQ(p->getMajorAxis(), 5.0);
    EXPECT_EQ(p->getAngle(), 30.0);
    EXPECT_EQ(p->getBoundingRect().height, 4);
    EXPECT_EQ(p->getCovariance()(1, 0), 1.0);
    EXPECT_EQ(p->getAxes()(0, 0), 0.5);
    EXPECT_EQ(p->getCentre()[1], 4.0);
  }
  EXPECT_EQ(a.getCovariance()(1, 0), 0.0);
}
