/*
 * Checks per-link colour histograms and the residuals made from them on synthetic frames.
 * preProcess() converts a BGR frame to a class-wide HSV image, and getImageHistogram() histograms
 * the pixels of a projected link in it. sampleModelFeatures() builds references from appearance
 * images, updateModelFeatures() builds them from the frame at the output state, and
 * matchFeatLevel() compares the current histogram with one or both. Converted images, references
 * and GPU shaders are static and outlive a test, so tests clear them where leftovers would matter.
 * Parameters with the construct_ prefix are set before init(), or init() is run again.
 */
#include "modalities/ColourGlFixture.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/math/Vector.h"
#include "zorvek/cvprocess/ColourHist2D.h"
#include "zorvek/cvprocess/CvtColour.h"
#include "zorvek/modalities/ColourHist2D.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/GLRenderer.h"

#include <opencv2/imgproc.hpp>

#include <functional>

namespace zorvek {
namespace test {
namespace {

using core::cvdata::ColourHist2d;
using core::cvdata::Image;
using core::cvdata::T_MEAS_FEAT;
using core::cvdata::T_MEAS_FEATPtrVector;
using modalities::ColourHist2D;

const cv::Vec3b kRed(0, 0, 255);   // BGR order, as a camera gives it: the object
const cv::Vec3b kBlue(255, 0, 0);  // the background
const cv::Vec3d kPose(0.02, -0.01, 0.8);

// Adds a renderer and one target, t, to the scene. Its id 3 matters: references are stored under
// it, as in mColourHist2DMdetect[0][3][0], and its appearance material is named ColourHist2D30, id
// 3 followed by link 0.
class ColourHist2DTest : public ColourGlTest {
protected:
  void SetUp() override {
    ZORVEK_SKIP_WITHOUT_DISPLAY();
    build();
    renderer.reset(new modelprojection::GLRenderer(&mWarp, mScene.get()));
    renderer->init();
    t = target(3, kPose);
    targets = {t};
  }
  // Drops the renderer while the scene it was built on still exists. It also runs when SetUp()
  // skips early, where resetting an empty pointer does nothing.
  void TearDown() override { renderer.reset(); }

  // The constructor prints a line, which is captured to keep the test output quiet. Shadow type
  // and path are set before init(), which already depends on them: some types are refused there
  // without a renderer.
  std::unique_ptr<ColourHist2D> modality(ColourHist2D::shadowType shadow = ColourHist2D::SHADOW_NONE,
                                         bool gpu = false) {
    testing::internal::CaptureStdout();
    std::unique_ptr<ColourHist2D> m(new ColourHist2D(&mWarp, 0, renderer.get()));
    testing::internal::GetCapturedStdout();
    m->setParameter<ColourHist2D::shadowType>(ColourHist2D::construct_ShadowType, shadow);
    m->setParameter<bool>(ColourHist2D::construct_UseGpu, gpu);
    m->init();
    return m;
  }
  // A BGR frame: the box's CPU silhouette in red on blue.
  cv::Mat frame() const {
    cv::Mat f(kH, kW, CV_8UC3, cv::Scalar(kBlue[0], kBlue[1], kBlue[2]));
    f.setTo(cv::Scalar(kRed[0], kRed[1], kRed[2]), cpuSilhouette(*t));
    return f;
  }
  // Share of the object colour in a histogram of the default layout (10 x 10 x 1, HSV).
  static double redShare(const ColourHist2d& h) { return h[h.index(0, 9, 0)]; }
  void addAppearance(const std::string& name, const cv::Mat& bgr) {
    core::cvdata::ShapeAppearance::Material m;
    m.name = name;
    m.image.reset(new Image(bgr));
    mModel->getShapeApp()->addMaterial(m);
  }
  // Lets one EXPECT_EQ check both that a call throws and what it says. Other exception types pass
  // through and fail the test.
  static std::string message(const std::function<void()>& f) {
    try {
      f();
    } catch (const modalities::ModalitiesException& e) {
      return e.what();
    }
    return "no exception";
  }

  std::unique_ptr<modelprojection::GLRenderer> renderer;
  boost::shared_ptr<models::Target> t;
  // Holds the same object as t, so move(*t, ...) also moves what matchFeatLevel() is given.
  models::TargetPtrVector targets;
};

// The pixel selection of each shadow type: the tighter the shape, the larger the object's share.
TEST_F(ColourHist2DTest, ShadowTypesSelectTheLinkPixels) {
  const cv::Mat f = frame();
  const cv::Mat silhouette = cpuSilhouette(*t);
  const cv::Rect box = cv::boundingRect(silhouette);
  const double boxShare = cv::countNonZero(silhouette(box)) / double(box.area());
  ASSERT_LT(boxShare, 0.9);

  double shares[4];
  for (int s = 0; s < 4; ++s) {
    std::unique_ptr<ColourHist2D> m = modality(static_cast<ColourHist2D::shadowType>(s));
    m->preProcess(Image(f));
    ColourHist2D::HistVector hists;
    m->getImageHistogram(t->state(0), *mModel, hists);
    ASSERT_EQ(hists.size(), 1u);
    shares[s] = redShare(hists[0]);
    double sum = 0;
    for (double v : hists[0].values()) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-9) << s;
  }
  EXPECT_NEAR(shares[ColourHist2D::SHADOW_NONE], boxShare, 0.03);
  EXPECT_GT(shares[ColourHist2D::SHADOW_ROTATED_RECT], shares[ColourHist2D::SHADOW_NONE] + 0.02);
  EXPECT_GT(shares[ColourHist2D::SHADOW_RENDERED], 0.97);

  // Circle: the square around the screen circle, masked by the circle itself (brute force).
  std::unique_ptr<ColourHist2D> m = modality(ColourHist2D::SHADOW_CIRCLE);
  m->preProcess(Image(f));
  ColourHist2D::HistVector hists;
  m->getImageHistogram(t->state(0), *mModel, hists);
  double cx, cy, r;
  mWarp.getScreenBoundingCircle(t->state(0), *mModel, cx, cy, r, 0, 0);
  cv::Mat inSquare = cv::Mat::zeros(kH, kW, CV_8UC1);
  // Truncated to integers and clipped to the image. The square can be a pixel narrower than the
  // filled circle: with cx = 100 and r = 10 it covers columns 90 to 109, while the circle reaches
  // 110. Copying through the square cuts that column off, which matters for the 1e-9 comparison
  // below.
  const cv::Rect square = cv::Rect(int(cx - r), int(cy - r), int(2 * r), int(2 * r)) & cv::Rect(0, 0, kW, kH);
  cv::Mat full = cv::Mat::zeros(kH, kW, CV_8UC1);
  cv::circle(full, cv::Point(int(cx), int(cy)), int(r), cv::Scalar(255), -1, cv::LINE_8);
  full(square).copyTo(inSquare(square));
  const double circleShare = cv::countNonZero(silhouette & inSquare) / double(cv::countNonZero(inSquare));
  EXPECT_NEAR(redShare(hists[0]), circleShare, 1e-9);
}

// The GPU histogram of every shadow type is the histogram of the clamped link box, masked by
// the link shape that the CPU path builds (brute force on the CPU).
TEST_F(ColourHist2DTest, GpuHistogramsMatchTheMaskedLinkBox) {
  cv::Mat f = frame();
  cv::Mat noise(kH, kW, CV_8UC3);
  // Adds 0 to 59 per channel; the sum saturates, so 255 stays 255. The pixels spread over many
  // bins, where a wrong pixel selection shows better than with two pure colours.
  cv::randu(noise, 0, 60);
  f += noise;
  double x, y, w, h;
  mWarp.getScreenBoundingLimits(t->state(0), *mModel, x, y, w, h, 0, 0);
  // The right edge is truncated from the sum, not from w: x = 10.6 and w = 5.6 give x1 = 10 and x2
  // = 16, a width of 6, where int(w) would be 5.
  const int x1 = int(x), y1 = int(y), x2 = int(x + w), y2 = int(y + h);
  // A box strictly inside the image is not changed by clamping, so the expected histogram can use
  // these limits as they are.
  ASSERT_TRUE(x1 > 0 && y1 > 0 && x2 < kW && y2 < kH);
  for (int s = 0; s < 4; ++s) {
    // Each type its own shader: the class-wide shader of the camera is made once.
    ColourHist2D::mHistoShaders.clear();
    const ColourHist2D::shadowType type = static_cast<ColourHist2D::shadowType>(s);
    std::unique_ptr<ColourHist2D> cpu = modality(type, false);
    std::unique_ptr<ColourHist2D> gpu = modality(type, true);
    cpu->preProcess(Image(f));
    gpu->preProcess(Image(f));
    ColourHist2D::HistVector hc, hg;
    // Has to come before expected is computed: this call builds the mask that cpu->maskImage()
    // returns below.
    cpu->getImageHistogram(t->state(0), *mModel, hc);
    gpu->getImageHistogram(t->state(0), *mModel, hg);
    ASSERT_EQ(hg.size(), 1u);
    ColourHist2d expected(10, 10, 1);
    cvprocess::ColourHist2D::computeHistogram(*ColourHist2D::mColourHist2DStaticDataImage[0], expected, x1, y1,
                                              x2 - x1, y2 - y1, cvprocess::CvtColour::HSV,
                                              s == 0 ? nullptr : cpu->maskImage());
    for (size_t b = 0; b < expected.size(); ++b) ASSERT_NEAR(hg[0][b], expected[b], 1e-6) << s << " bin " << b;
    // The CPU circle takes the square around the circle rather than the link box, so its histogram
    // covers other pixels and is left out.
    if (s != ColourHist2D::SHADOW_CIRCLE) {
      EXPECT_LT(hc[0].compare(hg[0]), 0.05) << s;  // the CPU box differs little
    }
  }
  ColourHist2D::mHistoShaders.clear();
}

// Pure red, green and blue of BGR frames and appearance images: the converted frame holds
// their true hues (0, 60, 120; hue bins 0, 3 and 6 of 10), on the CPU and the GPU path.
TEST_F(ColourHist2DTest, SeesTheTrueHueOfBgrImages) {
  // Ten hue bins over 0 to 179 are 18 wide: 60 / 18 = 3.3 gives bin 3 and 120 / 18 = 6.7 gives bin
  // 6. Full saturation falls in the last of its ten bins, 9.
  const struct Patch {
    const char* name;
    cv::Scalar bgr;
    int hue;
    unsigned bin;
  } patches[] = {{"red", cv::Scalar(0, 0, 255), 0, 0}, {"green", cv::Scalar(0, 255, 0), 60, 3},
                 {"blue", cv::Scalar(255, 0, 0), 120, 6}};
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.name);
    for (bool gpu : {false, true}) {
      ColourHist2D::mHistoShaders.clear();
      // Without this, a reference left from the previous colour could be what the check on ref
      // finds.
      ColourHist2D::mColourHist2DMdetect.clear();
      std::unique_ptr<ColourHist2D> m = modality(ColourHist2D::SHADOW_NONE, gpu);
      const cv::Mat f(kH, kW, CV_8UC3, p.bgr);
      m->preProcess(Image(f));
      const cv::Vec3b hsv = ColourHist2D::mColourHist2DStaticDataImage[0]->mat().at<cv::Vec3b>(kH / 2, kW / 2);
      EXPECT_EQ(hsv[0], p.hue);
      EXPECT_EQ(hsv[1], 255);
      ColourHist2D::HistVector hists;
      m->getImageHistogram(t->state(0), *mModel, hists);
      ASSERT_EQ(hists.size(), 1u);
      EXPECT_NEAR(hists[0][hists[0].index(p.bin, 9, 0)], 1.0, 1e-9) << (gpu ? "GPU" : "CPU");
    }
    mModel->getShapeApp()->materials().erase("ColourHist2D30");
    addAppearance("ColourHist2D30", cv::Mat(8, 8, CV_8UC3, p.bgr));
    std::unique_ptr<ColourHist2D> m = modality();
    ASSERT_EQ(m->sampleModelFeatures(targets), 0);
    const ColourHist2d& ref = ColourHist2D::mColourHist2DMdetect[0][3][0];
    EXPECT_NEAR(ref[ref.index(p.bin, 9, 0)], 1.0, 1e-9);
  }
  ColourHist2D::mHistoShaders.clear();
}

// A link whose box spans 4 pixels or less keeps the previous histogram.
TEST_F(ColourHist2DTest, TinyLinksKeepTheirHistogram) {
  std::unique_ptr<ColourHist2D> m = modality();
  m->preProcess(Image(frame()));
  ColourHist2D::HistVector hists(1, ColourHist2d(10, 10, 1));
  // A marker in a bin the frame cannot fill: pure red and pure blue have saturation bin 9, and bin
  // 42 is not one of those, so a recomputed histogram would lose the 1.0.
  hists[0][42] = 1.0;
  // At 40 m the 0.2 m side projects to 500 * 0.2 / 40 = 2.5 pixels, below the limit of 4.
  move(*t, {0.0, 0.0, 40.0}, {0, 0, 0});
  m->getImageHistogram(t->state(0), *mModel, hists);
  EXPECT_EQ(hists[0][42], 1.0);
  move(*t, {5.0, 0.0, 1.0}, {0, 0, 0});  // far outside the image: clamped to the border
  m->getImageHistogram(t->state(0), *mModel, hists);
  EXPECT_EQ(hists[0][42], 1.0);
}

// Reference histograms from appearance materials, tracked histograms, and the scalar residual:
// E = 0.5 d(z, Mdetect) + 0.5 d(z, Mtrack), R = 1 / variance; the true pose scores better.
TEST_F(ColourHist2DTest, ScalarResidualComparesWithBothReferences) {
  std::unique_ptr<ColourHist2D> m = modality(ColourHist2D::SHADOW_RENDERED);
  const std::string name = "ColourHist2D30";
  EXPECT_EQ(message([&] { m->sampleModelFeatures(targets); }),
            "ERROR: No appearance image corresponds to this target Id and link number!");
  cv::Mat appearance(50, 30, CV_8UC3, cv::Scalar(kRed[0], kRed[1], kRed[2]));
  appearance(cv::Rect(0, 0, 30, 1)).setTo(cv::Scalar(kBlue[0], kBlue[1], kBlue[2]));
  addAppearance(name, appearance);
  ASSERT_EQ(m->sampleModelFeatures(targets), 0);
  // md refers into the class-wide container, so it is read before copyMTrack2MDetect() overwrites
  // Mdetect. mt below is a copy and keeps the tracked histogram for the check that follows that
  // call.
  const ColourHist2d& md = ColourHist2D::mColourHist2DMdetect[0][3][0];
  EXPECT_NEAR(redShare(md), 49.0 / 50.0, 1e-12);

  m->preProcess(Image(frame()));
  math::Vector data(6);
  // updateModelFeatures() samples at the output state, not at hypothesis 0, so the true pose is
  // copied there and then warped, as move() does for hypothesis 0.
  t->state(0)->getPoseData(data);
  t->outputState()->pose()->setData(data);
  mWarp.warpUpdate(*t->outputState(), 0);
  ASSERT_EQ(m->updateModelFeatures(targets), 0);
  const ColourHist2d mt = ColourHist2D::mColourHist2DMtrack[0][3][0];
  EXPECT_GT(redShare(mt), 0.97);

  // The default request also asks for Z, which a scalar residual refuses; 24 leaves out Z and H.
  // init() is run again below because this is a construct_ parameter.
  m->setParameter<int>(modalities::Modality::construct_MeasRequest, 24);
  m->setParameter<bool>(ColourHist2D::matchFeatWithMdetect, true);
  m->setParameter<bool>(ColourHist2D::matchFeatWithMtrack, true);
  m->setParameter<double>(ColourHist2D::residualVariance, 4.0);
  m->init();
  T_MEAS_FEATPtrVector meas{boost::shared_ptr<T_MEAS_FEAT>(new T_MEAS_FEAT(0, 0, 0, nullptr))};
  // Silhouette shifted off the red region: more blue in the histogram.
  move(*t, kPose + cv::Vec3d(0.03, 0.0, 0.0), {0.3, -0.2, 0.1});
  ASSERT_EQ(m->matchFeatLevel(targets, meas, 0), 0);
  const ColourHist2d& z = ColourHist2D::mColourHist2DFeatures_z[0][0][0];
  ASSERT_EQ(meas[0]->E.size(), 1u);
  EXPECT_NEAR(meas[0]->E[0], 0.5 * z.compare(md) + 0.5 * z.compare(mt), 1e-12);
  EXPECT_EQ(meas[0]->R[0], 0.25);
  EXPECT_EQ(meas[0]->getJacSize(), 0u);
  const double shifted = meas[0]->E[0];
  move(*t, kPose, {0.3, -0.2, 0.1});
  m->matchFeatLevel(targets, meas, 0);
  // The frame was converted once, before the moves, so both poses are scored on the same image.
  EXPECT_LT(meas[0]->E[0], shifted - 0.05);

  // Only one comparison: its distance alone.
  m->setParameter<bool>(ColourHist2D::matchFeatWithMtrack, false);
  m->matchFeatLevel(targets, meas, 0);
  EXPECT_NEAR(meas[0]->E[0], ColourHist2D::mColourHist2DFeatures_z[0][0][0].compare(md), 1e-12);

  // Mtrack over Mdetect.
  ASSERT_EQ(m->copyMTrack2MDetect(&targets), 0);
  EXPECT_EQ(ColourHist2D::mColourHist2DMdetect[0][3][0].values(), mt.values());
}

// Vector residual, bins 10 x 10 x 1: 100 values per link; R holds 100 x 100 of which the first
// 100 are set.
TEST_F(ColourHist2DTest, VectorResidualPerBin) {
  std::unique_ptr<ColourHist2D> m = modality();
  m->setParameter<bool>(ColourHist2D::construct_VectorResidual, true);
  m->setParameter<bool>(ColourHist2D::matchFeatWithMdetect, true);
  m->setParameter<double>(ColourHist2D::weightMdetect, 0.3);  // unused with one comparison
  m->init();
  addAppearance("ColourHist2D30", cv::Mat(10, 10, CV_8UC3, cv::Scalar(kRed[0], kRed[1], kRed[2])));
  m->sampleModelFeatures(targets);
  m->preProcess(Image(frame()));
  T_MEAS_FEATPtrVector meas{boost::shared_ptr<T_MEAS_FEAT>(new T_MEAS_FEAT(0, 0, 0, nullptr))};
  ASSERT_EQ(m->matchFeatLevel(targets, meas, 0), 0);  // request 31
  const T_MEAS_FEAT& r = *meas[0];
  ASSERT_EQ(r.Z.size(), 100u);
  ASSERT_EQ(r.H.size(), 100u);
  ASSERT_EQ(r.E.size(), 100u);
  ASSERT_EQ(r.R.size(), 10000u);
  const ColourHist2d& z = ColourHist2D::mColourHist2DFeatures_z[0][0][0];
  const ColourHist2d& md = ColourHist2D::mColourHist2DMdetect[0][3][0];
  for (size_t b = 0; b < 100; ++b) {
    EXPECT_EQ(r.Z[b], z[b]);
    EXPECT_EQ(r.H[b], md[b]);
    // Signed, image minus reference: a bin with z = 0.6 and md = 1.0 gives -0.4. The weight of 0.3
    // set above does not enter.
    EXPECT_DOUBLE_EQ(r.E[b], z[b] - md[b]);
    EXPECT_EQ(r.R[b], 1.0);
  }
  for (size_t k = 100; k < r.R.size(); ++k) ASSERT_EQ(r.R[k], 0.0) << k;
}

TEST_F(ColourHist2DTest, ErrorsAndMessages) {
  testing::internal::CaptureStdout();
  // A null renderer is accepted here and by init() for the default shadow type; types 1 and 3 are
  // refused by init() further down.
  ColourHist2D m(&mWarp, 0, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Test Passed\n");
  m.init();
  testing::internal::CaptureStdout();
  std::unique_ptr<modalities::Modality> copy(m.clone());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  T_MEAS_FEATPtrVector meas{boost::shared_ptr<T_MEAS_FEAT>(new T_MEAS_FEAT(0, 0, 0, nullptr))};
  T_MEAS_FEATPtrVector none;
  EXPECT_EQ(message([&] { m.matchFeatLevel(targets, none, 0); }),
            "ERROR: matchFeatLevel: state and measurement sizes do not match!");
  EXPECT_EQ(message([&] { m.matchFeatLevel(targets, meas, 0); }),
            "ERROR: requested Z and a scalar residual at the same time!");
  m.setParameter<int>(modalities::Modality::construct_MeasRequest, 26);
  m.init();
  EXPECT_EQ(message([&] { m.matchFeatLevel(targets, meas, 0); }),
            "ERROR: requested H and a scalar residual at the same time!");
  m.setParameter<int>(modalities::Modality::construct_MeasRequest, 24);
  m.init();
  m.preProcess(Image(frame()));
  EXPECT_EQ(message([&] { m.matchFeatLevel(targets, meas, 0); }),
            "Please specify the comparison that should take place (Param::matchFeatWithMtrack and/or "
            "Param::matchFeatWithMdetect)");
  // References that were never built are refused rather than read.
  m.setParameter<bool>(ColourHist2D::matchFeatWithMtrack, true);
  // Id 57 is used by no other test in this file, so the static containers hold no reference for it
  // from an earlier one.
  boost::shared_ptr<models::Target> other = target(57, kPose);
  models::TargetPtrVector others{other};
  EXPECT_NE(message([&] { m.matchFeatLevel(others, meas, 0); }), "no exception");

  // The limit itself is already too high: ids have to stay below maxNoTargets().
  boost::shared_ptr<models::Target> high = target(models::Target::maxNoTargets(), kPose);
  models::TargetPtrVector highs{high};
  EXPECT_EQ(message([&] { m.sampleModelFeatures(highs); }), "ERROR: too high target index!");

  for (int s : {1, 3}) {
    ColourHist2D noRenderer(&mWarp, 0, nullptr);
    noRenderer.setParameter<ColourHist2D::shadowType>(ColourHist2D::construct_ShadowType,
                                                       static_cast<ColourHist2D::shadowType>(s));
    EXPECT_EQ(message([&] { noRenderer.init(); }), "ERROR: no GLRenderer class has been provided!");
  }
  // init() accepts the unknown type 4; the error comes when a histogram is asked for.
  std::unique_ptr<ColourHist2D> bad = modality(static_cast<ColourHist2D::shadowType>(4));
  ColourHist2D::HistVector hists;
  EXPECT_EQ(message([&] { bad->getImageHistogram(t->state(0), *mModel, hists); }),
            "ERROR: this shadow type is not yet implemented!");
  EXPECT_THROW(ColourHist2D(&mWarp, -1, nullptr), modalities::ModalitiesException);
}

}  // namespace
}  // namespace test
}  // namespace zorvek
