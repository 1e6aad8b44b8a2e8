#include "zorvek/modalities/ccd/CCDCore.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/features/VisContourSamplePts.h"
#include "zorvek/core/cvdata/measurement/T_MEAS_FEAT.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/modalities/ContourCCD.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/Warp.h"
#include "support/FiniteDiff.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <functional>
#include <memory>
#include <random>

using zorvek::core::cvdata::Image;
using zorvek::core::cvdata::T_MEAS_FEAT;
using zorvek::core::cvdata::VisContourSamplePts;
using zorvek::input::ImageSensor;
using zorvek::modalities::CCDCore;
using zorvek::modalities::ContourCCD;
using zorvek::modalities::ModalitiesException;
using zorvek::modelprojection::Warp;

namespace {

constexpr int kW = 120, kH = 100;
constexpr double kSigmaA = 0.1, kSigmaW = 0.4;

// Fuzzy assignment and statistics weight at distance d (units of the half-width), from std::erf.
double assignment(double d) { return 0.5 * (std::erf(d / kSigmaA) + 1.0); }
double weight(double d) {
  return std::pow(2.0 * assignment(d) - 1.0, 4) * std::exp(-0.5 * d * d / (kSigmaW * kSigmaW));
}

// One contour point as the visibility check would hand it over.
struct ContourPoint {
  double x, y;        // pixels
  double nx, ny;      // edge normal (need not be unit)
  cv::Point3d model;  // 3-D model point
  int link;
  std::vector<cv::Point2d> jac;  // d(x, y)/dq_j
};

// A ContourCCD without visibility check (no OpenGL) whose CCD core is fed hand-made sample sets.
struct CCDCoreTest : ::testing::Test {
  ImageSensor sensor{kW, kH, 100.0, 100.0, kW / 2.0, kH / 2.0};
  std::vector<ImageSensor*> sensors{&sensor};
  Warp warp{sensors};
  std::unique_ptr<ContourCCD> owner;
  VisContourSamplePts set;
  CCDCore* core = nullptr;

  void make(int D, int M, int L, std::vector<double> halfWidth = {8.0}, std::vector<double> shrink = {1.0}) {
    owner.reset(new ContourCCD({}, &warp, nullptr, 0, nullptr));
    owner->setParameter<bool>(ContourCCD::generate_visCheck, false);
    owner->setParameter<int>(ContourCCD::construct_PoseDoF, D);
    owner->setParameter<int>(ContourCCD::construct_MaxContourPoints, M);
    owner->setParameter<int>(ContourCCD::construct_SamplesPerSide, L);
    owner->setParameter<std::vector<double>>(ContourCCD::searchHalfWidth, halfWidth);
    owner->setParameter<std::vector<double>>(ContourCCD::searchShrink, shrink);
    owner->init();
    core = owner->getCCDCore();
  }

  // Fills the sample set, one edge per group of consecutive points with equal normal and link,
  // records the count and computes the blur table of target 0.
  void setPoints(const std::vector<ContourPoint>& pts, double lambda = 0.02) {
    set.mEdges.clear();
    set.mSamplePoints.assign(pts.size() + 3, VisContourSamplePts::CPOINT());
    set.mNumSamplePoints = pts.size();
    for (size_t i = 0; i < pts.size(); ++i) {
      VisContourSamplePts::CPOINT& c = set.mSamplePoints[i];
      c.point = zorvek::math::Vector4(pts[i].model.x, pts[i].model.y, pts[i].model.z, 1.0);
      c.screenPoint = zorvek::math::Vector2(pts[i].x, pts[i].y);
      c.linkId = pts[i].link;
      c.jacobian.clear();
      for (const cv::Point2d& j : pts[i].jac) c.jacobian.push_back(zorvek::math::Vector2(j.x, j.y));
      const bool newEdge = i == 0 || pts[i].nx != pts[i - 1].nx || pts[i].ny != pts[i - 1].ny ||
                           pts[i].link != pts[i - 1].link;
      if (newEdge) {
        set.mEdges.emplace_back();
        set.mEdges.back().normal = zorvek::math::Vector2(pts[i].nx, pts[i].ny);
        set.mEdges.back().linkId = pts[i].link;
      }
      set.mEdges.back().points.push_back(&c);
    }
    core->mNofPoints = {static_cast<int>(pts.size())};
    core->mBlurTables.assign(1, std::vector<double>(static_cast<size_t>(core->maxPoints()) * core->maxPoints()));
    core->ComputeBlurTable(lambda, &set, 0);
  }

  void collect(int iter = 0) { core->CollectSamplePoints(nullptr, iter, &set, 0); }
};

ContourPoint pointAt(double x, double y, double nx, double ny, int D = 0) {
  ContourPoint p{x, y, nx, ny, cv::Point3d(x, y, 0.0), 0, {}};
  p.jac.assign(static_cast<size_t>(D), cv::Point2d(0.0, 0.0));
  return p;
}

// Points on a circle of radius r around (cx, cy) with outward normals and random screen
// Jacobians; 3-D model points on a unit circle.
std::vector<ContourPoint> circlePoints(int n, double cx, double cy, double r, int D, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::vector<ContourPoint> pts;
  for (int k = 0; k < n; ++k) {
    const double a = 2.0 * M_PI * k / n + 0.1;
    ContourPoint p{cx + r * std::cos(a), cy + r * std::sin(a), std::cos(a), std::sin(a),
                   cv::Point3d(std::cos(a), std::sin(a), 0.0), 0, {}};
    for (int d = 0; d < D; ++d) p.jac.emplace_back(u(rng), u(rng));
    pts.push_back(p);
  }
  return pts;
}

// A dark noisy background with a bright noisy disc (or the given uniform colours, noise 0).
cv::Mat discImage(cv::Scalar bg, cv::Scalar fg, double cx, double cy, double r, double noise, unsigned seed) {
  cv::Mat img(kH, kW, CV_8UC3, bg);
  cv::circle(img, cv::Point(cvRound(cx), cvRound(cy)), cvRound(r), fg, cv::FILLED, cv::LINE_8);
  if (noise > 0.0) {
    cv::theRNG().state = seed;
    cv::Mat n(kH, kW, CV_16SC3);
    cv::randn(n, cv::Scalar::all(0), cv::Scalar::all(noise));
    cv::Mat sum;
    img.convertTo(sum, CV_16SC3);
    sum += n;
    sum.convertTo(img, CV_8UC3);
  }
  return img;
}

// Brute-force local statistics of contour point i on one side (+1 along the normal, -1 against):
// every usable sample s of every valid point j, weighted by exp(-lambda |P_i - P_j|) W(s), gives
// a weighted mean and a two-pass weighted covariance plus 0.5 I.
struct SideStats {
  cv::Vec3d mean;
  cv::Matx33d cov;
  double weightSum;
};
SideStats bruteForce(const std::vector<ContourPoint>& pts, const std::vector<bool>& valid, const cv::Mat& img,
                     int i, int side, int L, double h, double lambda) {
  struct Sample {
    cv::Vec3d c;
    double w;
  };
  std::vector<Sample> samples;
  for (size_t j = 0; j < pts.size(); ++j) {
    if (!valid[j]) continue;
    const double len = std::hypot(pts[j].nx, pts[j].ny);
    const double blur = std::exp(-lambda * cv::norm(pts[i].model - pts[j].model));
    for (int s = 0; s < L; ++s) {
      const double dist = (s + 1.0) / L * h * side;
      const double x = pts[j].x + pts[j].nx / len * dist, y = pts[j].y + pts[j].ny / len * dist;
      // The nearest pixel (pixel centres on integers).
      const int X = static_cast<int>(std::floor(x + 0.5)), Y = static_cast<int>(std::floor(y + 0.5));
      if (X < 0 || X > kW - 2 || Y < 0 || Y > kH - 2) continue;
      const cv::Vec3b px = img.at<cv::Vec3b>(Y, X);
      samples.push_back({cv::Vec3d(px[2], px[1], px[0]), blur * weight((s + 1.0) / L)});
    }
  }
  SideStats r{cv::Vec3d(0, 0, 0), cv::Matx33d::zeros(), 0.0};
  for (const Sample& s : samples) {
    r.mean += s.w * s.c;
    r.weightSum += s.w;
  }
  r.mean /= r.weightSum;
  for (const Sample& s : samples) {
    const cv::Vec3d e = s.c - r.mean;
    r.cov += s.w / r.weightSum * (cv::Matx31d(e) * cv::Matx13d(e[0], e[1], e[2]));
  }
  r.cov += 0.5 * cv::Matx33d::eye();
  return r;
}

std::unique_ptr<T_MEAS_FEAT> record(size_t nMeas, size_t D) {
  return std::unique_ptr<T_MEAS_FEAT>(new T_MEAS_FEAT(nMeas, 3, D, nullptr));
}

}  // namespace

TEST_F(CCDCoreTest, AssignmentAndWeightTablesFollowTheErrorFunction) {
  for (int L : {1, 5, 20}) {
    make(0, 4, L);
    ASSERT_DOUBLE_EQ(core->mSigmaW, 0.4);
    ASSERT_DOUBLE_EQ(core->mSigmaA, 0.1);
    for (int s = 0; s < L; ++s) {
      const double d = (s + 1.0) / L;
      EXPECT_NEAR(core->mA[s], assignment(d), 1e-14) << "L " << L << " s " << s;
      EXPECT_NEAR(core->mW[s], weight(d), 1e-14) << "L " << L << " s " << s;
    }
  }
  // L = 1: the only sample lies at the full half-width.
  make(0, 4, 1);
  EXPECT_NEAR(core->mA[0], 0.5 * (std::erf(10.0) + 1.0), 1e-15);
  EXPECT_NEAR(core->mW[0], std::exp(-0.5 / 0.16), 1e-12);
  // Shape of the weight: about 0.87 near d = 0.19, about 0.044 at d = 1.
  make(0, 4, 100);
  EXPECT_NEAR(core->mW[18], 0.87, 0.01);
  EXPECT_NEAR(core->mW[99], 0.044, 0.001);
  EXPECT_GT(core->mA[19], 0.99);
}

TEST_F(CCDCoreTest, ConstructionRefusesNegativeSizes) {
  EXPECT_THROW(make(-1, 4, 4), ModalitiesException);
  EXPECT_THROW(make(0, -4, 4), ModalitiesException);
}

TEST_F(CCDCoreTest, BlurTableFallsOffWithModelDistance) {
  make(0, 6, 2);
  std::vector<ContourPoint> pts = circlePoints(4, 60, 50, 20, 0, 1);
  pts.push_back(pts[1]);  // the same 3-D point twice
  pts.back().nx = 7.0;    // on another edge
  const double lambda = 0.7;
  setPoints(pts, lambda);
  const int n = 5;
  const std::vector<double>& table = core->mBlurTables[0];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      EXPECT_NEAR(table[i * n + j], std::exp(-lambda * cv::norm(pts[i].model - pts[j].model)), 1e-14)
          << i << ", " << j;
  EXPECT_DOUBLE_EQ(table[1 * n + 4], 1.0);
  EXPECT_DOUBLE_EQ(table[2 * n + 2], 1.0);
}

TEST_F(CCDCoreTest, ContourPointsNearTheBorderAndDegenerateNormalsAreInvalid) {
  make(0, 12, 2, {3.0});
  // (x, y, normal, expected invalid): X = trunc(x + 0.5) must lie in 10 .. width - 11.
  struct Case {
    double x, y, nx, ny;
    int invalid;
  };
  const Case cases[] = {
      {9.0, 50, 0, 1, 1},          {9.49, 50, 0, 1, 1},     {9.5, 50, 0, 1, 0},   {10.0, 50, 0, 1, 0},
      {kW - 11.0, 50, 0, 1, 0},    {kW - 10.0, 50, 0, 1, 1}, {60, 9.0, 1, 0, 1},   {60, kH - 11.0, 1, 0, 0},
      {60, kH - 10.0, 1, 0, 1},    {60, 50, 1e-6, 0, 1},     {60, 50, 2e-6, 0, 0}, {60, 50, 0, 0, 1},
  };
  std::vector<ContourPoint> pts;
  for (const Case& c : cases) pts.push_back(pointAt(c.x, c.y, c.nx, c.ny));
  setPoints(pts);
  collect();
  for (size_t i = 0; i < pts.size(); ++i)
    EXPECT_EQ(core->mPointInvalid[i], cases[i].invalid) << "case " << i << " at (" << cases[i].x << ", "
                                                        << cases[i].y << ")";
}

TEST_F(CCDCoreTest, SamplesLieAlongTheUnitNormalAndShrinkWithTheIteration) {
  const int L = 4;
  make(2, 3, L, {8.0, 6.0}, {0.5, 1.0});
  std::vector<ContourPoint> pts = {pointAt(60, 50, 3.0, 4.0, 2), pointAt(40, 30, 0, -2, 2)};
  pts[1].link = 1;
  pts[0].jac = {cv::Point2d(1, 2), cv::Point2d(3, 4)};
  setPoints(pts);
  for (int iter = 0; iter < 3; ++iter) {
    collect(iter);
    EXPECT_DOUBLE_EQ(core->mSearchHalfWidth[0], 8.0 * std::pow(0.5, iter));
    EXPECT_DOUBLE_EQ(core->mSearchHalfWidth[1], 6.0);
    for (int s = 0; s < L; ++s) {
      const double d0 = (s + 1.0) / L * 8.0 * std::pow(0.5, iter);
      EXPECT_NEAR(core->mSample1X[s], 60 + 0.6 * d0, 1e-12);
      EXPECT_NEAR(core->mSample1Y[s], 50 + 0.8 * d0, 1e-12);
      EXPECT_NEAR(core->mSample2X[s], 60 - 0.6 * d0, 1e-12);
      EXPECT_NEAR(core->mSample2Y[s], 50 - 0.8 * d0, 1e-12);
      const double d1 = (s + 1.0) / L * 6.0;
      EXPECT_NEAR(core->mSample1Y[L + s], 30 - d1, 1e-12);
      EXPECT_NEAR(core->mSample2Y[L + s], 30 + d1, 1e-12);
    }
  }
  EXPECT_EQ(core->mLinks, (std::vector<int>{0, 1}));
  EXPECT_EQ(core->mJacX[0][0], 1.0);
  EXPECT_EQ(core->mJacY[0][0], 2.0);
  EXPECT_EQ(core->mJacX[1][0], 3.0);
  EXPECT_EQ(core->mJacY[1][0], 4.0);
  EXPECT_EQ(core->mNormalX[0], 3.0);  // the edge normal is stored as given
}

TEST_F(CCDCoreTest, SamplesOutsideTheUsableImageAreFlaggedPerSide) {
  // Point at x = 12 with the normal pointing left: side-1 samples reach x = 12 - 14 = -2.
  // The last usable column is width - 2.
  const int L = 7;
  make(0, 2, L, {14.0});
  setPoints({pointAt(12.0, 50, -1, 0), pointAt(kW - 12.0, 50, 1, 0)});
  collect();
  const int n = 2;
  for (int s = 0; s < L; ++s) {
    const double left = 12.0 - (s + 1.0) * 2.0;  // side 1 of point 0
    EXPECT_EQ(core->mSampleInvalid[s], std::floor(left + 0.5) < 0 ? 1 : 0) << "s " << s;
    EXPECT_EQ(core->mSampleInvalid[L * n + s], 0);  // side 2 of point 0, inside
    const double right = kW - 12.0 + (s + 1.0) * 2.0;  // side 1 of point 1
    EXPECT_EQ(core->mSampleInvalid[L + s], std::floor(right + 0.5) > kW - 2 ? 1 : 0) << "s " << s;
  }
  // x = width - 2 exactly is the last usable column; width - 1 is not.
  EXPECT_EQ(core->mSampleInvalid[L + 4], 0);  // x = 118 = width - 2
  EXPECT_EQ(core->mSampleInvalid[L + 5], 1);  // x = 120
}

TEST_F(CCDCoreTest, CollectionRefusesWhatTheArraysCannotHold) {
  make(2, 2, 2, {8.0});
  // More points than M.
  core->mNofPoints = {3};
  EXPECT_THROW(collect(), ModalitiesException);
  // A link without a search width.
  std::vector<ContourPoint> pts = {pointAt(60, 50, 1, 0, 2)};
  setPoints(pts);
  set.mSamplePoints[0].linkId = 1;
  set.mEdges[0].linkId = 1;
  EXPECT_THROW(collect(), ModalitiesException);
  // Fewer screen Jacobian entries than pose dof.
  set.mEdges[0].linkId = 0;
  set.mSamplePoints[0].jacobian.resize(1);
  EXPECT_THROW(collect(), ModalitiesException);
  // A zero half-width from a shrink factor of 0 at iteration 1.
  set.mSamplePoints[0].jacobian.resize(2);
  make(2, 2, 2, {8.0}, {0.0});
  setPoints(pts);
  EXPECT_NO_THROW(collect(0));
  EXPECT_THROW(collect(1), ModalitiesException);
  // Fewer points in the set than recorded.
  core->mNofPoints = {2};
  EXPECT_THROW(collect(0), ModalitiesException);
}

TEST_F(CCDCoreTest, UniformRegionsGiveTheirColoursAndTheRegularisedCovariance) {
  // Square of pixels 40..79 x 30..69 in BGR (10, 20, 200) on (90, 60, 30): contour points on its
  // border with outward normals, samples 1 .. 8 pixels away, so side 1 sees only the background.
  const int L = 8;
  make(0, 16, L, {8.0});
  cv::Mat img(kH, kW, CV_8UC3, cv::Scalar(90, 60, 30));
  cv::rectangle(img, cv::Rect(40, 30, 40, 40), cv::Scalar(10, 20, 200), cv::FILLED);
  std::vector<ContourPoint> pts;
  for (double y : {35.0, 45.0, 55.0, 65.0}) pts.push_back(pointAt(80.0, y, 1, 0));
  for (double y : {35.0, 45.0, 55.0, 65.0}) pts.push_back(pointAt(40.0, y, -1, 0));
  for (double x : {45.0, 60.0}) pts.push_back(pointAt(x, 30.0, 0, -1));
  for (double x : {45.0, 60.0}) pts.push_back(pointAt(x, 70.0, 0, 1));
  setPoints(pts);
  collect();
  Image image(img);
  core->LocalStatistics(image.iplImage(), 0, &set, 0);
  const double cov[6] = {0.5, 0, 0, 0.5, 0, 0.5};
  for (size_t i = 0; i < pts.size(); ++i) {
    ASSERT_EQ(core->mPointInvalid[i], 0);
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(core->mMean1[3 * i + c], (cv::Vec3d(30, 60, 90))[c], 1e-9) << "point " << i;
      EXPECT_NEAR(core->mMean2[3 * i + c], (cv::Vec3d(200, 20, 10))[c], 1e-9) << "point " << i;
    }
    for (int k = 0; k < 6; ++k) {
      EXPECT_NEAR(core->mCov1[6 * i + k], cov[k], 1e-7) << "point " << i;
      EXPECT_NEAR(core->mCov2[6 * i + k], cov[k], 1e-7) << "point " << i;
    }
  }
}

TEST_F(CCDCoreTest, LocalStatisticsMatchABruteForceReference) {
  // Bright noisy disc on a dark noisy background, points on and near its edge; one point near
  // the border (invalid) and one whose side-1 samples leave the image.
  const int L = 6, D = 0;
  const double h = 9.0, lambda = 0.3;
  make(D, 20, L, {h});
  std::vector<ContourPoint> pts = circlePoints(12, 60, 50, 25, D, 3);
  pts.push_back(pointAt(5.0, 50, 1, 0));     // too close to the border
  pts.push_back(pointAt(13.0, 40, -1, 0.2)); // side 1 leaves the image
  pts.back().model = cv::Point3d(0.2, 0.3, 0.1);
  setPoints(pts, lambda);
  collect();
  const cv::Mat img = discImage(cv::Scalar(40, 30, 20), cv::Scalar(180, 200, 220), 60, 50, 25, 12.0, 7);
  Image image(img);
  core->LocalStatistics(image.iplImage(), 0, &set, 0);

  std::vector<bool> valid;
  for (size_t i = 0; i < pts.size(); ++i) valid.push_back(core->mPointInvalid[i] == 0);
  ASSERT_FALSE(valid[12]);
  ASSERT_TRUE(valid[13]);
  static const int kRow[6] = {0, 0, 0, 1, 1, 2}, kCol[6] = {0, 1, 2, 1, 2, 2};
  for (size_t i = 0; i < pts.size(); ++i) {
    if (!valid[i]) continue;
    for (int side : {1, -1}) {
      const SideStats ref = bruteForce(pts, valid, img, static_cast<int>(i), side, L, h, lambda);
      const std::vector<double>& mean = side == 1 ? core->mMean1 : core->mMean2;
      const std::vector<double>& cov = side == 1 ? core->mCov1 : core->mCov2;
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean[3 * i + c], ref.mean[c], 1e-9) << i << " side " << side;
      for (int k = 0; k < 6; ++k)
        EXPECT_NEAR(cov[6 * i + k], ref.cov(kRow[k], kCol[k]), 1e-7 * (1.0 + std::abs(ref.cov(kRow[k], kCol[k]))))
            << i << " side " << side << " entry " << k;
      EXPECT_NEAR(side == 1 ? core->mB0_1[i] : core->mB0_2[i], ref.weightSum, 1e-12);
    }
  }
}

TEST_F(CCDCoreTest, APointWithoutUsableSamplesOnOneSideIsDroppedInsteadOfDividingByZero) {
  // The only point: side-1 samples all beyond the left border, so B0 of side 1 is zero.
  make(1, 2, 4, {44.0});
  setPoints({pointAt(10.0, 50, -1, 0, 1)});
  collect();
  for (int s = 0; s < 4; ++s) ASSERT_EQ(core->mSampleInvalid[s], 1);
  Image image(discImage(cv::Scalar(0, 0, 0), cv::Scalar(255, 255, 255), 60, 50, 25, 0.0, 1));
  core->LocalStatistics(image.iplImage(), 0, &set, 0);
  EXPECT_EQ(core->mPointInvalid[0], 1);
  auto meas = record(8, 1);
  core->ComputeMeasJacobian(meas.get(), 0, 0);
  EXPECT_EQ(meas->getNMeas(), 0u);
}

TEST_F(CCDCoreTest, StatisticsRefuseImagesOfAnotherFormatOrSize) {
  make(0, 2, 2);
  setPoints({pointAt(60, 50, 1, 0)});
  collect();
  Image grey(kW, kH, 0, 8), small(kW - 1, kH, 2, 8), floats(kW, kH, 2, 32);
  EXPECT_THROW(core->ComputeUnnormalizedStatistics(grey.iplImage(), 0), ModalitiesException);
  EXPECT_THROW(core->ComputeUnnormalizedStatistics(small.iplImage(), 0), ModalitiesException);
  EXPECT_THROW(core->ComputeUnnormalizedStatistics(floats.iplImage(), 0), ModalitiesException);
  EXPECT_THROW(core->ComputeUnnormalizedStatistics(nullptr, 0), ModalitiesException);
  Image larger(kW + 5, kH + 3, 2, 8);
  EXPECT_NO_THROW(core->LocalStatistics(larger.iplImage(), 0, &set, 0));
}

namespace {
// Noisy disc scene of the measurement tests: 10 points on the disc edge (link 0, h = 9) and one
// point at x = 10.5 (link 1, h = 60) whose side-2 samples all leave the image.
struct MeasScene {
  static constexpr int L = 5, D = 3, M = 16;
  std::vector<ContourPoint> pts;
  cv::Mat img;
};
MeasScene measScene() {
  MeasScene sc;
  sc.pts = circlePoints(10, 60, 50, 25, MeasScene::D, 11);
  ContourPoint edge = pointAt(10.5, 50, 1, 0, MeasScene::D);
  edge.link = 1;
  edge.jac = {cv::Point2d(1.0, 0.5), cv::Point2d(-0.3, 2.0), cv::Point2d(0.7, 0.0)};
  sc.pts.push_back(edge);
  sc.img = discImage(cv::Scalar(40, 30, 20), cv::Scalar(180, 200, 220), 60, 50, 25, 10.0, 5);
  return sc;
}
}  // namespace

TEST_F(CCDCoreTest, MeasurementsAreColourResidualsWithInverseMixedCovariancesAndAssignmentJacobians) {
  const MeasScene sc = measScene();
  const int L = MeasScene::L, D = MeasScene::D, Lh = L / 2;
  const std::vector<double> hs = {9.0, 60.0};
  make(D, MeasScene::M, L, hs, {1.0, 1.0});
  setPoints(sc.pts);
  collect();
  Image image(sc.img);
  core->LocalStatistics(image.iplImage(), 0, &set, 0);
  auto meas = record(MeasScene::M * L, D);
  core->ComputeMeasJacobian(meas.get(), 0, 0);

  const int n = static_cast<int>(sc.pts.size());
  size_t m = 0;
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(core->mPointInvalid[i], 0) << i;
    const ContourPoint& p = sc.pts[i];
    const double h = hs[p.link];
    const cv::Vec2d nrm = cv::normalize(cv::Vec2d(p.nx, p.ny));
    const cv::Vec3d m1(&core->mMean1[3 * i]), m2(&core->mMean2[3 * i]);
    const auto covOf = [](const double* c) {
      return cv::Matx33d(c[0], c[1], c[2], c[1], c[3], c[4], c[2], c[4], c[5]);
    };
    const cv::Matx33d s1 = covOf(&core->mCov1[6 * i]), s2 = covOf(&core->mCov2[6 * i]);
    for (int s = 0; s < Lh; ++s) {
      for (int side : {1, -1}) {
        const double dist = side * (s + 1.0) / L;
        const cv::Vec2d pos = cv::Vec2d(p.x, p.y) + nrm * (dist * h);
        if (std::floor(pos[0] + 0.5) < 0) continue;  // only the side-2 samples of the last point leave
        ASSERT_LT(m, meas->getNMeas());
        const double a = assignment(dist);
        const cv::Vec3d mu = a * m1 + (1.0 - a) * m2;
        const cv::Vec3b px = sc.img.at<cv::Vec3b>(static_cast<int>(std::floor(pos[1] + 0.5)),
                                                  static_cast<int>(std::floor(pos[0] + 0.5)));
        for (int c = 0; c < 3; ++c)
          EXPECT_NEAR(meas->E[3 * m + c], (cv::Vec3d(px[2], px[1], px[0]) - mu)[c], 1e-9) << "meas " << m;

        // R is the inverse of the mixed covariance plus 0.5 I.
        const cv::Matx33d mixed = a * s1 + (1.0 - a) * s2 + 0.5 * cv::Matx33d::eye();
        const cv::Matx33d R(&meas->R[9 * m]);
        const cv::Matx33d prod = R * mixed;
        for (int r = 0; r < 3; ++r)
          for (int c = 0; c < 3; ++c) EXPECT_NEAR(prod(r, c), r == c ? 1.0 : 0.0, 1e-9) << "meas " << m;

        // The prediction mu moves with the contour point x(q) = x + J q, the sample fixed.
        const auto predict = [&](const std::vector<double>& q) {
          cv::Vec2d moved(p.x, p.y);
          for (int d = 0; d < D; ++d) moved += cv::Vec2d(p.jac[d].x, p.jac[d].y) * q[d];
          const double dq = (pos - moved).dot(nrm) / h;
          const cv::Vec3d v = assignment(dq) * m1 + (1.0 - assignment(dq)) * m2;
          return std::vector<double>{v[0], v[1], v[2]};
        };
        zorvek::test::Jacobian analytic(3, std::vector<double>(D));
        for (int r = 0; r < 3; ++r)
          for (int d = 0; d < D; ++d) analytic[r][d] = meas->Jac[d][3 * m + r];
        EXPECT_TRUE(zorvek::test::checkJacobian(predict, std::vector<double>(D, 0.0), analytic, 1e-6, 1e-2))
            << "meas " << m;
        ++m;
      }
    }
  }
  // Ten points with four measurements each, the last point with its two side-1 samples only.
  EXPECT_EQ(m, 42u);
  EXPECT_EQ(meas->getNMeas(), 42u);
  EXPECT_EQ(meas->E.size(), static_cast<size_t>(MeasScene::M * L * 3));  // not resized
}

TEST_F(CCDCoreTest, OneSamplePerSideGivesNoMeasurementAndLeavesTheRecord) {
  make(1, 4, 1, {6.0});
  setPoints({pointAt(60, 50, 1, 0, 1), pointAt(40, 50, -1, 0, 1)});
  collect();
  Image image(discImage(cv::Scalar(0, 0, 0), cv::Scalar(255, 255, 255), 60, 50, 25, 0.0, 1));
  core->LocalStatistics(image.iplImage(), 0, &set, 0);
  EXPECT_EQ(core->mPointInvalid[0], 0);
  auto meas = record(4, 1);
  meas->E.assign(meas->E.size(), 7.0);
  core->ComputeMeasJacobian(meas.get(), 0, 0);
  EXPECT_EQ(meas->getNMeas(), 0u);
  for (double e : meas->E) EXPECT_EQ(e, 7.0);
}

TEST_F(CCDCoreTest, EqualSideStatisticsGiveZeroJacobianRows) {
  make(2, 4, 4, {6.0});
  std::vector<ContourPoint> pts = circlePoints(3, 60, 50, 20, 2, 2);
  setPoints(pts);
  collect();
  Image image(cv::Mat(kH, kW, CV_8UC3, cv::Scalar(5, 100, 250)));
  core->LocalStatistics(image.iplImage(), 0, &set, 0);
  auto meas = record(12, 2);
  core->ComputeMeasJacobian(meas.get(), 0, 0);
  ASSERT_EQ(meas->getNMeas(), 12u);
  for (int d = 0; d < 2; ++d)
    for (size_t k = 0; k < 36; ++k) EXPECT_EQ(meas->Jac[d][k], 0.0);
  for (size_t k = 0; k < 36; ++k) EXPECT_NEAR(meas->E[k], 0.0, 1e-9);
}

TEST_F(CCDCoreTest, ARecordWithoutRoomIsRefusedBeforeAnythingIsWritten) {
  make(2, 4, 4, {6.0});
  setPoints(circlePoints(3, 60, 50, 20, 2, 2));
  collect();
  Image image(discImage(cv::Scalar(0, 0, 0), cv::Scalar(255, 255, 255), 60, 50, 20, 0.0, 1));
  core->LocalStatistics(image.iplImage(), 0, &set, 0);
  // 3 points x 2 inner distances x 2 sides = 12 measurements.
  const auto tooSmall = [](T_MEAS_FEAT& r) { r.E.resize(35); };
  const auto fewRows = [](T_MEAS_FEAT& r) { r.Jac.resize(1); };
  const auto shortRow = [](T_MEAS_FEAT& r) { r.Jac[1].resize(35); };
  const auto smallR = [](T_MEAS_FEAT& r) { r.R.resize(107); };
  for (const std::function<void(T_MEAS_FEAT&)>& spoil :
       std::vector<std::function<void(T_MEAS_FEAT&)>>{tooSmall, fewRows, shortRow, smallR}) {
    auto meas = record(12, 2);
    meas->setNMeas(5);
    spoil(*meas);
    EXPECT_THROW(core->ComputeMeasJacobian(meas.get(), 0, 0), ModalitiesException);
    EXPECT_EQ(meas->getNMeas(), 5u);
    for (double e : meas->E) EXPECT_EQ(e, 0.0);
  }
  auto exact = record(12, 2);
  EXPECT_NO_THROW(core->ComputeMeasJacobian(exact.get(), 0, 0));
  EXPECT_EQ(exact->getNMeas(), 12u);
  EXPECT_THROW(core->ComputeMeasJacobian(nullptr, 0, 0), ModalitiesException);
}

TEST_F(CCDCoreTest, DrawContourMarksValidPointsNormalsAndSideOneSamples) {
  make(0, 4, 1, {9.0});
  setPoints({pointAt(60.0, 50.0, 1, 0), pointAt(5.0, 50.0, 1, 0)});  // the second is invalid
  collect();
  cv::Mat canvas(kH, kW, CV_8UC1, cv::Scalar(0));
  IplImage ipl = cvIplImage(canvas);
  core->DrawContour(&ipl, cvScalar(100), 0);
  EXPECT_EQ(canvas.at<uchar>(50, 60), 100);  // the point's dot
  EXPECT_EQ(canvas.at<uchar>(50, 65), 100);  // on the 10-pixel normal
  EXPECT_EQ(canvas.at<uchar>(50, 69), 255);  // the side-1 sample, 9 pixels out
  EXPECT_EQ(canvas.at<uchar>(50, 57), 0);    // side 2 is not drawn
  EXPECT_EQ(canvas.at<uchar>(50, 5), 0);     // the invalid point
  EXPECT_EQ(cv::countNonZero(canvas(cv::Rect(0, 0, 30, kH))), 0);
  EXPECT_THROW(core->DrawContour(nullptr, cvScalar(1), 0), ModalitiesException);
}

TEST_F(CCDCoreTest, PrintMatrixWritesRowsByElementType) {
  make(0, 1, 1);
  cv::Mat d = (cv::Mat_<double>(2, 2) << 1.5, -2.0, 0.25, 3.0);
  cv::Mat i = (cv::Mat_<int>(1, 3) << 1, -2, 3);
  cv::Mat b = (cv::Mat_<uchar>(1, 2) << 7, 255);
  cv::Mat f = (cv::Mat_<float>(1, 1) << 0.5f);
  cv::Mat s = (cv::Mat_<short>(1, 2) << 1, 2);
  CvMat cd = cvMat(d), ci = cvMat(i), cb = cvMat(b), cf = cvMat(f), cs = cvMat(s);
  testing::internal::CaptureStdout();
  core->printMatrix2("D", cd);
  core->printMatrix2("I", ci);
  core->printMatrix2("B", cb);
  core->printMatrix2("F", cf);
  core->printMatrix2("S", cs);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "D =\n1.50000 -2.00000 \n0.25000 3.00000 \n\n"
            "I =\n1 -2 3 \n\n"
            "B =\n7 255 \n\n"
            "F =\n0.50000 \n\n"
            "S =\n\n\n");
}
