#include "zorvek/cvprocess/Moments.h"

#include "zorvek/core/cvdata/Blobs.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/util/Exception.h"
#include "zorvek/math/Math.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace zorvek {
namespace cvprocess {

using core::cvdata::Blobs;
using core::cvdata::Image;

namespace {

// Second central moment of a unit interval about its middle.
constexpr double kPixelVariance = 1.0 / 12.0;

cv::Mat foregroundMask(const Image& image, double threshold) {
  const double t = threshold < 0.0 ? 0.0 : threshold;
  cv::Mat mask;
  if (image.nChannels() == 1) {
    cv::threshold(image.mat(), mask, t, 255.0, cv::THRESH_BINARY);
  } else {
    std::vector<cv::Mat> channels;
    cv::split(image.mat(), channels);
    cv::Mat highest = cv::max(cv::max(channels[0], channels[1]), channels[2]);
    cv::threshold(highest, mask, t, 255.0, cv::THRESH_BINARY);
  }
  return mask;
}

// Ellipse of the region's moments (pixel-centre moments m of the region, offset = position of
// the region's pixel (0, 0) in the image).
Blobs::BlobInfo ellipseOf(const cv::Moments& m, const cv::Point& offset, const cv::Rect& rect) {
  const double area = m.m00;
  // Pixel centres lie at index + 0.5 in continuous coordinates.
  const double x = m.m10 / area + offset.x + 0.5;
  const double y = m.m01 / area + offset.y + 0.5;
  const double a = m.mu20 / area + kPixelVariance;
  const double b = m.mu11 / area;
  const double c = m.mu02 / area + kPixelVariance;

  // Eigen-decomposition of [a b; b c]: lambda = (a + c) / 2 +- sqrt(((a - c) / 2)^2 + b^2);
  // the major axis makes the angle phi = atan2(2b, a - c) / 2 with the x axis, measured from x
  // towards y, which is clockwise as seen in the image.
  const double mean = 0.5 * (a + c);
  const double root = std::sqrt(0.25 * (a - c) * (a - c) + b * b);
  const double l1 = mean + root;
  const double l2 = std::max(mean - root, 0.0);
  const double phi = 0.5 * std::atan2(2.0 * b, a - c);

  math::SquareMatrix cov(2);
  cov(0, 0) = a;
  cov(0, 1) = b;
  cov(1, 0) = b;
  cov(1, 1) = c;
  math::SquareMatrix axes(2);
  axes(0, 0) = std::cos(phi);
  axes(1, 0) = std::sin(phi);
  axes(0, 1) = -std::sin(phi);
  axes(1, 1) = std::cos(phi);

  double angle = -math::Units::toDeg(phi);  // counter-clockwise as seen in the image
  if (angle <= -90.0) angle += 180.0;
  const CvRect cvr = cvRect(rect.x, rect.y, rect.width, rect.height);
  return Blobs::BlobInfo(x, y, 2.0 * std::sqrt(l1), 2.0 * std::sqrt(l2), angle, area, cvr, cov, axes);
}

}  // namespace

void Moments::findBlobs(const Image& image, Blobs& blobs, int minArea, double threshold) {
  if (image.iplImage() == nullptr || image.bitsPerChannel() != 8 ||
      (image.nChannels() != 1 && image.nChannels() != 3))
    throw core::Exception("Moments::findBlobs(): the image must be a non-empty 8-bit image of one or three channels");
  const cv::Mat mask = foregroundMask(image, threshold);

  // One blob per 8-connected component of the foreground.
  cv::Mat labels, stats, centroids;
  const int nLabels = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);

  std::vector<Blobs::BlobInfo> found;
  for (int k = 1; k < nLabels; ++k) {  // label 0 is the background
    const cv::Rect rect(stats.at<int>(k, cv::CC_STAT_LEFT), stats.at<int>(k, cv::CC_STAT_TOP),
                        stats.at<int>(k, cv::CC_STAT_WIDTH), stats.at<int>(k, cv::CC_STAT_HEIGHT));
    const cv::Mat region = (labels(rect) == k);
    const cv::Moments m = cv::moments(region, true);
    if (m.m00 <= 0.0 || m.m00 < static_cast<double>(minArea)) continue;
    found.push_back(ellipseOf(m, rect.tl(), rect));
  }
  std::stable_sort(found.begin(), found.end(), [](const Blobs::BlobInfo& p, const Blobs::BlobInfo& q) {
    if (p.getArea() != q.getArea()) return p.getArea() > q.getArea();
    if (p.getBoundingRect().y != q.getBoundingRect().y) return p.getBoundingRect().y < q.getBoundingRect().y;
    return p.getBoundingRect().x < q.getBoundingRect().x;
  });
  blobs.blobs() = found;
}

}  // namespace cvprocess
}  // namespace zorvek
