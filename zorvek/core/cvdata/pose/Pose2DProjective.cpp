#include "zorvek/core/cvdata/pose/Pose2DProjective.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {

namespace {

math::Vector identityData() {
  math::Vector v(8);
  v[0] = 1.0;
  v[4] = 1.0;
  return v;
}

// Row and column of data element j inside the 4 x 4 world transform.
const unsigned kRow[8] = {0, 0, 0, 1, 1, 1, 3, 3};
const unsigned kCol[8] = {0, 1, 3, 0, 1, 3, 0, 1};

}  // namespace

Pose2DProjective::Pose2DProjective() : Pose(TYPE, 8, 8, 1, identityData()) {}

Pose2DProjective::Pose2DProjective(const math::Vector& data) : Pose(TYPE, 8, 8, 1, data) {}

Pose* Pose2DProjective::clone() const { return new Pose2DProjective(*this); }

void Pose2DProjective::assign(const Pose& other) { *this = sameClass<Pose2DProjective>(other); }

bool Pose2DProjective::assignWithoutTransforms(const Pose& other, std::size_t cams) {
  return assignWithoutTransformsAs<Pose2DProjective>(other, cams);
}

void Pose2DProjective::computeWorldT() {
  const TransformView T = mWorldT[0];
  T.setIdentity();
  for (unsigned j = 0; j < 8; ++j) T(kRow[j], kCol[j]) = mData[j];
}

void Pose2DProjective::computeJacT() {
  for (unsigned j = 0; j < 8; ++j) {
    mJacT[0][j].setZero();
    mJacT[0][j](kRow[j], kCol[j]) = 1.0;
  }
}

namespace {

// Similarity that moves the points' centroid to the origin and their mean distance to sqrt(2);
// false when all points coincide.
bool normalisation(const std::vector<cv::Point2d>& pts, cv::Matx33d& T) {
  cv::Point2d m(0.0, 0.0);
  for (const cv::Point2d& p : pts) m += p * (1.0 / pts.size());
  double d = 0.0;
  for (const cv::Point2d& p : pts) d += cv::norm(p - m) / pts.size();
  if (!(d > 0.0)) return false;
  const double s = std::sqrt(2.0) / d;
  T = cv::Matx33d(s, 0.0, -s * m.x, 0.0, s, -s * m.y, 0.0, 0.0, 1.0);
  return true;
}

}  // namespace

int Pose2DProjective::initFromPoints(const math::Matrix& obj, const math::Matrix& img, const math::Matrix& K3,
                                     const math::Vector* linkIds, const math::Transform*) {
  const unsigned n = checkPointPairs(obj, img, K3, linkIds);
  if (!allOnLinkZero(linkIds) || n < 4) return -1;
  std::vector<cv::Point2d> a(n), b(n);
  for (unsigned j = 0; j < n; ++j) {
    a[j] = cv::Point2d(obj(0, j), obj(1, j));
    b[j] = cv::Point2d(img(0, j) - K3(0, 2), img(1, j) - K3(1, 2));
  }
  cv::Matx33d Ta, Tb;
  if (!normalisation(a, Ta) || !normalisation(b, Tb)) return -1;
  // Normal matrix M = sum of r r^T over the two DLT rows r of every pair; h = its null vector.
  cv::Matx<double, 9, 9> M = cv::Matx<double, 9, 9>::zeros();
  for (unsigned j = 0; j < n; ++j) {
    const cv::Vec3d p = Ta * cv::Vec3d(a[j].x, a[j].y, 1.0), q = Tb * cv::Vec3d(b[j].x, b[j].y, 1.0);
    const double x = p[0] / p[2], y = p[1] / p[2], u = q[0] / q[2], v = q[1] / q[2];
    const double r1[9] = {-x, -y, -1.0, 0.0, 0.0, 0.0, u * x, u * y, u};
    const double r2[9] = {0.0, 0.0, 0.0, -x, -y, -1.0, v * x, v * y, v};
    for (int r = 0; r < 9; ++r)
      for (int c = 0; c < 9; ++c) M(r, c) += r1[r] * r1[c] + r2[r] * r2[c];
  }
  cv::Mat w, vt;
  cv::eigen(cv::Mat(M), w, vt);  // eigenvalues descending
  // A second (near) null vector: the points do not fix the homography.
  if (!(w.at<double>(7) > 1e-10 * w.at<double>(0))) return -1;
  cv::Matx33d Hn;
  for (int k = 0; k < 9; ++k) Hn(k / 3, k % 3) = vt.at<double>(8, k);
  cv::Matx33d H = Tb.inv() * Hn * Ta;
  double hMax = 0.0;
  for (int k = 0; k < 9; ++k) hMax = std::max(hMax, std::fabs(H.val[k]));
  if (!(std::fabs(H(2, 2)) > 1e-12 * hMax)) return -1;
  H *= 1.0 / H(2, 2);
  math::Vector data(8);
  for (int k = 0; k < 8; ++k) data[k] = H.val[k];
  for (unsigned i = 0; i < 8; ++i)
    if (!std::isfinite(data[i])) return -1;
  setData(data);
  return 0;
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
