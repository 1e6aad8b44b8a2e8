#include "zorvek/modalities/HistoOrientedGrad.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/Math.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/Warp.h"
#include "support/SyntheticScene.h"
#include "support/TestTargets.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <vector>

using zorvek::core::cvdata::Image;
using zorvek::core::cvdata::ShapeAppearance;
using zorvek::core::cvdata::T_MEAS_FEAT;
using zorvek::core::cvdata::T_MEAS_FEATPtrVector;
using zorvek::input::ImageSensor;
using zorvek::modalities::HistoOrientedGrad;
using zorvek::modalities::ModalitiesException;
using zorvek::modelprojection::Warp;
using zorvek::test::SyntheticScene;
using zorvek::test::TestTargets;

namespace {

constexpr int kW = 80, kH = 60;
constexpr double kCx = 40.0, kCy = 30.0;  // principal point
constexpr int kBins = 9;

// Opens the protected storage to the tests.
struct Probe : HistoOrientedGrad {
  using HistoOrientedGrad::HistoOrientedGrad;
  static std::vector<double>& mdetect(size_t id) { return slot(mHistoOrientedGradMdetect[0], id); }
  static std::vector<double>& mtrack(size_t id) { return slot(mHistoOrientedGradMtrack[0], id); }
  static std::vector<double>& slot(std::vector<std::vector<double>>& list, size_t id) {
    if (list.size() <= id) list.resize(id + 1);
    return list[id];
  }
  const std::vector<double>& last() const { return *mHistogram; }
  static const Image& binImage(int b) { return *mHistoOrientedGradStaticDataImage[0][static_cast<size_t>(b)]; }
  using HistoOrientedGrad::distance;
};

// Reference votes, written from the definition: unsigned angle in degrees, fractional bin
// t = angle n / 180, b0 = min(floor t, n - 1) takes m f, b0 + 1 (mod n) takes m (1 - f).
void addVote(std::vector<double>& hist, double gx, double gy) {
  const int n = static_cast<int>(hist.size());
  const double angle = std::atan2(std::abs(gy), gx) * 180.0 / M_PI;
  const double t = angle * n / 180.0;
  const int b0 = std::min(static_cast<int>(std::floor(t)), n - 1);
  const double f = t - b0, m = std::hypot(gx, gy);
  hist[b0] += m * f;
  hist[(b0 + 1) % n] += m * (1.0 - f);
}

void normalise(std::vector<double>& h) {
  double s = 0.0;
  for (double v : h) s += v;
  if (s != 0.0)
    for (double& v : h) v /= s;
}

// Brute-force histogram of the pixels x0 <= x < x1, y0 <= y < y1 of OpenCV's own Sobel images.
std::vector<double> bruteForce(const cv::Mat& gx, const cv::Mat& gy, int x0, int y0, int x1, int y1) {
  std::vector<double> h(kBins, 0.0);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) addVote(h, gx.at<short>(y, x), gy.at<short>(y, x));
  normalise(h);
  return h;
}

// One 80 x 60 camera; targets are 20 x 16 image-plane rectangles, a target at box corner (x, y)
// has the screen box (x, y, 20, 16).
struct HistoOrientedGradTest : ::testing::Test {
  ImageSensor cam{kW, kH, 100.0, 100.0, kCx, kCy};
  std::vector<ImageSensor*> sensors{&cam};
  Warp warp{sensors};
  TestTargets targets{1, 20.0, 16.0};
  SyntheticScene scene{kW, kH, 7};
  cv::Mat grey, gx, gy;

  HistoOrientedGradTest() {
    scene.addSquare(20, 30, 22);
    grey = scene.render(0.0, 1);
    cv::Sobel(grey, gx, CV_16S, 1, 0, 3);
    cv::Sobel(grey, gy, CV_16S, 0, 1, 3);
  }
  // Both the active and the output state of target t get the box corner (x, y), warped.
  void boxAt(size_t t, double x, double y) {
    targets.place(t, x + 10.0 - kCx, y + 8.0 - kCy);
    zorvek::core::State& active = *targets.list[t]->activeState(0);
    warp.warpUpdate(active, -1);
    *targets.list[t]->outputState() = active;
    warp.warpUpdate(*targets.list[t]->outputState(), -1);
  }
  T_MEAS_FEATPtrVector records(size_t n) {
    T_MEAS_FEATPtrVector r(n);
    for (auto& p : r) p.reset(new T_MEAS_FEAT(0, 0, 0, nullptr));
    return r;
  }
  double residual(HistoOrientedGrad& m) {
    T_MEAS_FEATPtrVector r = records(targets.list.size());
    EXPECT_EQ(m.matchFeatLevel(targets.list, r, 0), 0);
    return r[0]->E.at(0);
  }
  // The target's texture material: the patch of the frame under box.
  void addTexture(const cv::Mat& frame, const cv::Rect& box) {
    ShapeAppearance::Material material;
    material.name = "HistoOrientedGrad" + std::to_string(targets.list[0]->getTargetId());
    material.image.reset(new Image(frame(box).clone()));
    targets.model->getShapeApp()->addMaterial(material);
  }
  size_t id() const { return targets.list[0]->getTargetId(); }
};

}  // namespace

TEST_F(HistoOrientedGradTest, IntegralHistogramMatchesBruteForceOverTheBox) {
  Probe m(&warp, 0);
  m.init();
  ASSERT_EQ(m.preProcess(Image(grey)), 0);
  const struct {
    double x, y;
    int x0, y0, x1, y1;  // counted pixels x0 <= x < x1, y0 <= y < y1
  } cases[] = {
      {30, 22, 31, 23, 51, 39},    // inside: x1 < x <= x1 + 20
      {5.5, 3.25, 6, 4, 26, 20},   // corner truncated toward zero
      {70, 50, 71, 51, 80, 60},    // clipped at the right and bottom edges
      {-6, -4, 1, 1, 21, 17},      // the far corner is measured from the clamped near corner
  };
  for (const auto& c : cases) {
    boxAt(0, c.x, c.y);
    std::vector<double> hist;
    m.computeModelFeatureFromIntegralHistogram(targets.list[0]->activeState(0), *targets.model, hist);
    const std::vector<double> expected = bruteForce(gx, gy, c.x0, c.y0, c.x1, c.y1);
    ASSERT_EQ(hist.size(), expected.size());
    for (int b = 0; b < kBins; ++b) EXPECT_NEAR(hist[b], expected[b], 1e-9) << c.x << "," << c.y << " bin " << b;
  }
  // Colour frames are converted to grey first: the same histogram as the grey frame.
  ASSERT_EQ(m.preProcess(Image(scene.render(0.0, 3))), 0);
  boxAt(0, 30, 22);
  std::vector<double> hist;
  m.computeModelFeatureFromIntegralHistogram(targets.list[0]->activeState(0), *targets.model, hist);
  const std::vector<double> expected = bruteForce(gx, gy, 31, 23, 51, 39);
  for (int b = 0; b < kBins; ++b) EXPECT_NEAR(hist[b], expected[b], 1e-9) << b;
}

// The integral histogram computed pixel by pixel with an arc tangent each, votes gathered per row
// and each bin swept along the row: the per-frame pass must give exactly these values.
std::vector<cv::Mat> integralByArcTangent(const cv::Mat& grey, int n) {
  cv::Mat gx, gy;
  cv::Sobel(grey, gx, CV_16S, 1, 0, 3);
  cv::Sobel(grey, gy, CV_16S, 0, 1, 3);
  std::vector<cv::Mat> bins(static_cast<size_t>(n));
  for (cv::Mat& b : bins) b = cv::Mat::zeros(grey.size(), CV_64F);
  std::vector<double> votes(static_cast<size_t>(n * grey.cols));
  for (int y = 0; y < grey.rows; ++y) {
    std::fill(votes.begin(), votes.end(), 0.0);
    for (int x = 0; x < grey.cols; ++x) {
      const double dx = gx.at<short>(y, x), dy = gy.at<short>(y, x);
      const double t = zorvek::math::Units::toDeg(std::atan2(std::fabs(dy), dx)) * (n / 180.0);
      const int b0 = std::min(static_cast<int>(t), n - 1);
      const double f = t - b0, m = std::sqrt(dx * dx + dy * dy);
      votes[static_cast<size_t>(b0 * grey.cols + x)] += m * f;
      votes[static_cast<size_t>((b0 + 1) % n * grey.cols + x)] += m * (1.0 - f);
    }
    for (int b = 0; b < n; ++b) {
      double run = 0.0;
      for (int x = 0; x < grey.cols; ++x) {
        run += votes[static_cast<size_t>(b * grey.cols + x)];
        bins[b].at<double>(y, x) = (y > 0 ? bins[b].at<double>(y - 1, x) : 0.0) + run;
      }
    }
  }
  return bins;
}

TEST_F(HistoOrientedGradTest, IntegralHistogramIsExactlyTheOneOfAnArcTangentPerPixel) {
  // Texture with small gradients, steps whose gradients reach the Sobel maximum of 1020 (beyond
  // any lookup table of small gradients), gradients of every direction, and a flat corner.
  cv::Mat frame = grey.clone();
  frame(cv::Rect(0, 0, 20, 60)).setTo(0);
  frame(cv::Rect(5, 5, 10, 10)).setTo(255);
  cv::circle(frame, cv::Point(60, 20), 12, cv::Scalar(255), -1);
  cv::circle(frame, cv::Point(60, 45), 10, cv::Scalar(140), -1);
  for (int n : {kBins, 4, 1}) {
    Probe m(&warp, 0);
    m.setParameter<int>(HistoOrientedGrad::construct_NumBins, n);
    m.init();
    ASSERT_EQ(m.preProcess(Image(frame)), 0);
    const std::vector<cv::Mat> expected = integralByArcTangent(frame, n);
    for (int b = 0; b < n; ++b) {
      const cv::Mat got = Probe::binImage(b).mat();
      int differing = 0;
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) differing += got.at<double>(y, x) != expected[b].at<double>(y, x);
      EXPECT_EQ(differing, 0) << n << " bins, bin " << b;
    }
  }
}

TEST_F(HistoOrientedGradTest, GradientHistogramCountsTheHalfOpenBoxClampedToTheCamera) {
  Probe m(&warp, 0);
  m.init();
  Image gxImg(gx), gyImg(gy);
  std::vector<double> hist;
  m.computeModelFeatureFromImageGradients(hist, gxImg.iplImage(), gyImg.iplImage(), 12, 7, 30, 20);
  std::vector<double> expected = bruteForce(gx, gy, 12, 7, 42, 27);
  for (int b = 0; b < kBins; ++b) EXPECT_NEAR(hist[b], expected[b], 1e-12) << b;
  // The box ends at the last column and row of the camera, which are not counted.
  m.computeModelFeatureFromImageGradients(hist, gxImg.iplImage(), gyImg.iplImage(), -5, -5, 200, 200);
  expected = bruteForce(gx, gy, 0, 0, kW - 1, kH - 1);
  for (int b = 0; b < kBins; ++b) EXPECT_NEAR(hist[b], expected[b], 1e-12) << b;

  // A box reaching past smaller gradient images is refused, not read out of bounds.
  Image small(10, 10, 0, -16);
  EXPECT_THROW(m.computeModelFeatureFromImageGradients(hist, small.iplImage(), small.iplImage(), 0, 0, 20, 20),
               ModalitiesException);
  EXPECT_THROW(m.computeModelFeatureFromImageGradients(hist, nullptr, small.iplImage(), 0, 0, 5, 5),
               ModalitiesException);
}

TEST_F(HistoOrientedGradTest, HorizontalGradientsVoteIntoBinOneOrTheLastBin) {
  Probe m(&warp, 0);
  m.init();
  boxAt(0, 30, 22);
  // A vertical step: gy = 0 everywhere, gx > 0 (dark to bright) or gx < 0 (bright to dark).
  const struct {
    int left, right;
    int bin;
  } cases[] = {{20, 200, 1}, {200, 20, kBins - 1}};
  for (const auto& c : cases) {
    cv::Mat step(kH, kW, CV_8UC1, cv::Scalar(c.left));
    step.colRange(40, kW).setTo(c.right);
    ASSERT_EQ(m.preProcess(Image(step)), 0);
    std::vector<double> hist;
    m.computeModelFeatureFromIntegralHistogram(targets.list[0]->activeState(0), *targets.model, hist);
    for (int b = 0; b < kBins; ++b) EXPECT_DOUBLE_EQ(hist[b], b == c.bin ? 1.0 : 0.0) << c.left << " bin " << b;
  }
}

TEST_F(HistoOrientedGradTest, FlatRegionGivesZeroHistogramAndBhattacharyyaDistanceOne) {
  Probe m(&warp, 0);
  m.init();
  boxAt(0, 30, 22);
  ASSERT_EQ(m.preProcess(Image(cv::Mat(kH, kW, CV_8UC1, cv::Scalar(90)))), 0);
  Probe::mdetect(id()) = bruteForce(gx, gy, 31, 23, 51, 39);
  EXPECT_DOUBLE_EQ(residual(m), 1.0);
  for (double v : m.last()) EXPECT_EQ(v, 0.0);
}

TEST_F(HistoOrientedGradTest, TextureDescriptorScoresBestAtTheTruePosition) {
  // Diagonal stripes (gradients at 45 degrees) on the scene's axis-aligned blocks.
  cv::Mat frame = scene.render(0.0, 3);
  const cv::Rect truth(30, 22, 20, 16);
  for (int y = 0; y < truth.height; ++y)
    for (int x = 0; x < truth.width; ++x)
      frame(truth).at<cv::Vec3b>(y, x) = cv::Vec3b::all(cv::saturate_cast<uchar>(128 + 100 * std::sin((x + y) * M_PI / 3)));
  addTexture(frame, truth);
  Probe m(&warp, 0);
  m.init();
  ASSERT_EQ(m.sampleModelFeatures(targets.list), 0);
  ASSERT_EQ(Probe::mdetect(id()).size(), static_cast<size_t>(kBins));
  cv::Mat noisy = frame.clone();
  cv::randn(noisy, 0.0, 2.0);
  cv::add(frame, noisy, noisy);
  ASSERT_EQ(m.preProcess(Image(noisy)), 0);
  for (int type : {HistoOrientedGrad::BHATTACHARYYA, HistoOrientedGrad::EUCLIDEAN}) {
    m.setParameter<HistoOrientedGrad::T_FEATURE_RES>(HistoOrientedGrad::featureRes,
                                                     static_cast<HistoOrientedGrad::T_FEATURE_RES>(type));
    boxAt(0, truth.x - 1, truth.y - 1);  // the box counts the pixels from x + 1, y + 1
    const double atTruth = residual(m);
    for (const cv::Point shift : {cv::Point(10, 0), cv::Point(-10, 0), cv::Point(0, 8), cv::Point(0, -8),
                                  cv::Point(10, 8), cv::Point(-25, -15)}) {
      boxAt(0, truth.x - 1 + shift.x, truth.y - 1 + shift.y);
      EXPECT_LT(atTruth, residual(m)) << "type " << type << " shift " << shift;
    }
  }
}

TEST_F(HistoOrientedGradTest, ReferencesOfTheTrackedStateAndTheirWeights) {
  Probe m(&warp, 0);
  m.init();
  ASSERT_EQ(m.preProcess(Image(grey)), 0);
  boxAt(0, 30, 22);
  ASSERT_EQ(m.updateModelFeatures(targets.list), 0);
  m.setParameter<bool>(HistoOrientedGrad::matchFeatWithMdetect, false);
  m.setParameter<bool>(HistoOrientedGrad::matchFeatWithMtrack, true);
  // The same box as the reference: identical normalised histograms, distance 0 for both types.
  EXPECT_NEAR(residual(m), 0.0, 1e-7);
  m.setParameter<HistoOrientedGrad::T_FEATURE_RES>(HistoOrientedGrad::featureRes, HistoOrientedGrad::EUCLIDEAN);
  EXPECT_EQ(residual(m), 0.0);

  // Mdetect: a different box, so the two distances differ.
  boxAt(0, 5, 5);
  std::vector<double> other;
  m.computeModelFeatureFromIntegralHistogram(targets.list[0]->activeState(0), *targets.model, other);
  Probe::mdetect(id()) = other;
  boxAt(0, 30, 22);
  m.setParameter<bool>(HistoOrientedGrad::matchFeatWithMdetect, true);
  m.setParameter<bool>(HistoOrientedGrad::matchFeatWithMtrack, false);
  const double dDetect = residual(m);
  ASSERT_GT(dDetect, 0.01);
  m.setParameter<bool>(HistoOrientedGrad::matchFeatWithMtrack, true);
  EXPECT_EQ(residual(m), dDetect);  // default weights 1 and 0
  m.setParameter<double>(HistoOrientedGrad::weightMdetect, 0.5);
  m.setParameter<double>(HistoOrientedGrad::weightMtrack, 2.0);
  boxAt(0, 31, 22);
  m.setParameter<bool>(HistoOrientedGrad::matchFeatWithMdetect, false);
  const double dTrack = residual(m);
  m.setParameter<bool>(HistoOrientedGrad::matchFeatWithMdetect, true);
  m.setParameter<bool>(HistoOrientedGrad::matchFeatWithMtrack, false);
  const double dDetect2 = residual(m);
  m.setParameter<bool>(HistoOrientedGrad::matchFeatWithMtrack, true);
  EXPECT_NEAR(residual(m), 0.5 * dDetect2 + 2.0 * dTrack, 1e-12);

  // copyMTrack2MDetect: the texture reference becomes the tracked one.
  ASSERT_EQ(m.copyMTrack2MDetect(targets.list), 0);
  EXPECT_EQ(Probe::mdetect(id()), Probe::mtrack(id()));
}

TEST_F(HistoOrientedGradTest, RecordsGetOneValueWithTheNoiseAndUnknownDistanceGivesZero) {
  Probe m(&warp, 0);
  m.init();
  ASSERT_EQ(m.preProcess(Image(grey)), 0);
  boxAt(0, 30, 22);
  Probe::mdetect(id()) = bruteForce(gx, gy, 0, 0, 20, 20);
  m.setParameter<double>(HistoOrientedGrad::measNoise, 2.0);
  T_MEAS_FEATPtrVector r = records(1);
  r[0].reset(new T_MEAS_FEAT(3, 2, 1, nullptr));
  ASSERT_EQ(m.matchFeatLevel(targets.list, r, 0), 0);
  EXPECT_EQ(r[0]->getNMeas(), 1u);
  EXPECT_EQ(r[0]->getFeatElementDim(), 1u);
  EXPECT_EQ(r[0]->assoc.at(0), 1);
  EXPECT_EQ(r[0]->R.at(0), 2.0);  // the noise itself, not its reciprocal
  EXPECT_GT(r[0]->E.at(0), 0.0);

  m.setParameter<HistoOrientedGrad::T_FEATURE_RES>(HistoOrientedGrad::featureRes,
                                                   static_cast<HistoOrientedGrad::T_FEATURE_RES>(7));
  EXPECT_EQ(residual(m), 0.0);
}

TEST_F(HistoOrientedGradTest, ClonesReadTheSharedIntegralHistogram) {
  Probe m(&warp, 0);
  m.setParameter<int>(HistoOrientedGrad::construct_NumBins, 5);
  m.init();
  ASSERT_EQ(m.preProcess(Image(grey)), 0);
  boxAt(0, 30, 22);
  std::vector<double> ref;
  m.computeModelFeatureFromIntegralHistogram(targets.list[0]->activeState(0), *targets.model, ref);
  ASSERT_EQ(ref.size(), 5u);
  Probe::mdetect(id()) = std::vector<double>(5, 0.2);
  const double d = residual(m);
  std::unique_ptr<zorvek::modalities::Modality> copy(m.clone());
  T_MEAS_FEATPtrVector r = records(1);
  ASSERT_EQ(copy->matchFeatLevel(targets.list, r, 0), 0);
  EXPECT_EQ(r[0]->E.at(0), d);
}

TEST_F(HistoOrientedGradTest, Refusals) {
  Probe m(&warp, 0);
  T_MEAS_FEATPtrVector r = records(1);
  EXPECT_THROW(m.matchFeatLevel(targets.list, r, 0), ModalitiesException);  // before init()
  m.init();
  boxAt(0, 30, 22);
  ASSERT_EQ(m.preProcess(Image(grey)), 0);

  auto message = [&](T_MEAS_FEATPtrVector& recs) {
    try {
      m.matchFeatLevel(targets.list, recs, 0);
    } catch (const ModalitiesException& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  T_MEAS_FEATPtrVector two = records(2);
  EXPECT_EQ(message(two), "ERROR: matchFeatLevel: state and measurement sizes do not match!");
  // A reference that was never computed is refused, not read past its end.
  Probe::mdetect(id()).clear();
  EXPECT_NE(message(r).find("Mdetect descriptor"), std::string::npos);
  m.setParameter<bool>(HistoOrientedGrad::matchFeatWithMdetect, false);
  EXPECT_EQ(message(r),
            "Please specify the comparison that should take place (Param::matchFeatWithMtrack and/or "
            "Param::matchFeatWithMdetect)");

  zorvek::core::cvdata::T_MEAS_OBJPtrVector objRecords;
  EXPECT_THROW(m.matchObjLevel(targets.list, objRecords, 0), ModalitiesException);
  EXPECT_THROW(m.preProcess(Image(cv::Mat(kH, kW + 1, CV_8UC1, cv::Scalar(0)))), ModalitiesException);
  EXPECT_THROW(m.preProcess(Image(cv::Mat(kH, kW, CV_32FC1, cv::Scalar(0)))), ModalitiesException);
  EXPECT_THROW(HistoOrientedGrad(&warp, -1), ModalitiesException);
  EXPECT_THROW(HistoOrientedGrad(&warp, 1), ModalitiesException);

  Probe zeroBins(&warp, 0);
  zeroBins.setParameter<int>(HistoOrientedGrad::construct_NumBins, 0);
  EXPECT_THROW(zeroBins.init(), ModalitiesException);
}

TEST(HistoOrientedGradDistance, EqualHistogramsAreAtDistanceZeroDespiteRounding) {
  // Normalised so that the Bhattacharyya coefficient of p with itself rounds to 1 + 2^-52.
  std::vector<double> p = {0.13436424411240122, 0.8474337369372327, 0.763774618976614,
                           0.2550690257394217,  0.49543508709194095, 0.4494910647887381,
                           0.651592972722763,   0.7887233511355132,  0.0938595867742349};
  double s = 0.0;
  for (double v : p) s += v;
  for (double& v : p) v /= s;
  double coefficient = 0.0;
  for (double v : p) coefficient += std::sqrt(v * v);
  ASSERT_GT(coefficient, 1.0);
  EXPECT_EQ(Probe::distance(p, p, HistoOrientedGrad::BHATTACHARYYA), 0.0);
  EXPECT_EQ(Probe::distance(p, p, HistoOrientedGrad::EUCLIDEAN), 0.0);
  EXPECT_THROW(Probe::distance(p, std::vector<double>(3, 0.0), HistoOrientedGrad::EUCLIDEAN), ModalitiesException);
}
