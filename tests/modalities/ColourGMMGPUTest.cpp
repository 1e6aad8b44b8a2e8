/*
 * Drives a colour segmentation and a silhouette comparison end to end on synthetic BGR frames,
 * along a CPU and a GPU path. A test builds a modality for camera 0, runs init(), feeds a frame to
 * preProcess() and has matchPixLevel() write the share of pixels in which segmentation and drawn
 * silhouettes differ into the measurement records. Segmentation images and textures live in static
 * containers indexed by camera, so modalities on one camera see the same ones. The last test
 * checks the GPU difference and pixel count without a modality.
 */
#include "modalities/ColourGlFixture.h"

#include "zorvek/core/cvdata/ColorGMM.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/TextureGpu.h"
#include "zorvek/cvprocess/PixelCount.h"
#include "zorvek/cvprocess/Subtract.h"
#include "zorvek/modalities/ColourGMMGPU.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/GLRenderer.h"
#include "support/ColourModels.h"

#include <GL/glew.h>

#include <opencv2/imgproc.hpp>

namespace zorvek {
namespace test {
namespace {

using core::cvdata::ColorGMM;
using core::cvdata::Image;
using core::cvdata::T_MEAS_PIX;
using core::cvdata::T_MEAS_PIXPtrVector;
using modalities::ColourGMMGPU;

const cv::Scalar kRed(0, 0, 255);  // BGR frames, as a camera gives them
const cv::Scalar kBlue(255, 0, 0);
const cv::Vec3d kPose(0.02, -0.03, 0.9);
const cv::Vec3d kRot(0.3, -0.2, 0.1);

// Supplies the scene, a red colour model and helpers for modalities, records and frames. gmm is
// handed to the modalities by address; they are locals of the test bodies and so are gone before
// the fixture is.
class ColourGMMGPUTest : public ColourGlTest {
protected:
  void SetUp() override {
    ZORVEK_SKIP_WITHOUT_DISPLAY();
    build();
  }
  std::unique_ptr<ColourGMMGPU> modality(bool gpu = false) {
    std::unique_ptr<ColourGMMGPU> m(new ColourGMMGPU(&mWarp, 0, mScene.get(), &gmm));
    // The path is chosen before init(), which sets it up and reports it. Output is captured around
    // init() alone, so an extra or changed line fails the test that asked for the modality.
    m->setParameter<bool>(ColourGMMGPU::construct_UseGpu, gpu);
    testing::internal::CaptureStdout();
    m->init();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              gpu ? "initialized segmentation on GPU\n" : "initialized segmentation on CPU\n");
    return m;
  }
  static T_MEAS_PIXPtrVector records(size_t n) {
    T_MEAS_PIXPtrVector meas;
    for (size_t i = 0; i < n; ++i) meas.emplace_back(new T_MEAS_PIX(false));
    return meas;
  }
  static cv::Mat paint(const cv::Mat& mask) {
    cv::Mat f(kH, kW, CV_8UC3, kBlue);
    f.setTo(kRed, mask);
    return f;
  }
  ColorGMM gmm = redModel();
};

// Frame = the box's CPU silhouette in red: the silhouettes land in image orientation, the true
// pose mismatches only along the edges, shifted poses mismatch more.
TEST_F(ColourGMMGPUTest, ResidualIsShareOfDifferingPixels) {
  std::unique_ptr<ColourGMMGPU> m = modality();
  boost::shared_ptr<models::Target> t = target(0, kPose, kRot);
  models::TargetPtrVector targets{t};
  const cv::Mat cpu = cpuSilhouette(*t);
  ASSERT_EQ(m->preProcess(Image(paint(cpu))), 0);
  EXPECT_EQ(cv::countNonZero(ColourGMMGPU::mColourGMMGPUSegmentationImages[0]->mat() != cpu), 0);

  T_MEAS_PIXPtrVector meas = records(1);
  EXPECT_EQ(m->matchPixLevel(targets, meas, 0), 1);
  const double share = cv::countNonZero(cpu) / double(kW * kH);
  const double atTruth = meas[0]->residual;
  // Both sides are shares of the 307200 image pixels, so the bound allows mismatches of up to 5 %
  // of the silhouette's own area, enough for edge pixels.
  EXPECT_LT(atTruth, 0.05 * share);
  EXPECT_EQ(meas[0]->R, 1000.0);
  EXPECT_EQ(meas[0]->p0, 0.0);
  EXPECT_EQ(meas[0]->pFA, 0.0);
  const cv::Mat drawn = m->silhouetteImage().mat();
  // Area alone would accept a silhouette drawn in the wrong place or upside down; the pixelwise
  // comparison on the next line catches that.
  EXPECT_NEAR(cv::countNonZero(drawn), cv::countNonZero(cpu), 0.03 * cv::countNonZero(cpu));
  EXPECT_LT(cv::countNonZero(drawn != cpu), 0.05 * cv::countNonZero(cpu));

  for (const cv::Vec3d& shift : {cv::Vec3d(0.02, 0, 0), cv::Vec3d(0, 0.02, 0), cv::Vec3d(0, 0, 0.15)}) {
    move(*t, kPose + shift, kRot);
    m->matchPixLevel(targets, meas, 0);
    // 0.002 of 307200 pixels is about 614 more differing pixels than at the true pose. The three
    // shifts try sideways, vertical and depth motion separately.
    EXPECT_GT(meas[0]->residual, atTruth + 0.002) << shift;
  }

  // Segmentation = the modality's own silhouettes: no differing pixel.
  move(*t, kPose, kRot);
  m->matchPixLevel(targets, meas, 0);
  // clone() detaches the silhouette from the modality's own image, which the next matchPixLevel()
  // may draw over.
  const cv::Mat own = m->silhouetteImage().mat().clone();
  m->preProcess(Image(paint(own)));
  m->matchPixLevel(targets, meas, 0);
  EXPECT_EQ(meas[0]->residual, 0.0);
}

// The GPU chain counts exactly what the CPU path counts, pose after pose; its segmentation is
// the CPU segmentation in OpenGL row order.
TEST_F(ColourGMMGPUTest, GpuPathAgreesWithCpuPath) {
  std::unique_ptr<ColourGMMGPU> cpu = modality(false);
  std::unique_ptr<ColourGMMGPU> gpu = modality(true);
  boost::shared_ptr<models::Target> t = target(0, kPose, kRot);
  // The frame is painted from t alone, so the silhouette of u adds mismatches at each pose, as
  // does the 90 x 60 clutter (5400 pixels).
  boost::shared_ptr<models::Target> u = target(1, {-0.12, 0.08, 1.1}, {0.1, 0.5, -0.2});
  models::TargetPtrVector targets{t, u};
  cv::Mat frame = paint(cpuSilhouette(*t));
  frame(cv::Rect(400, 50, 90, 60)).setTo(kRed);  // clutter
  cpu->preProcess(Image(frame));
  gpu->preProcess(Image(frame));
  Image seg(kW, kH, 0, 8);
  ColourGMMGPU::mColourGMMGPUSegmentationTextures[0]->readBack(seg);
  cv::Mat flipped;
  // Code 0 flips about the horizontal axis: texture row 0 becomes image row 479.
  cv::flip(seg.mat(), flipped, 0);
  EXPECT_EQ(cv::countNonZero(flipped != ColourGMMGPU::mColourGMMGPUSegmentationImages[0]->mat()), 0);

  T_MEAS_PIXPtrVector a = records(2), b = records(2);
  for (const cv::Vec3d& shift : {cv::Vec3d(0, 0, 0), cv::Vec3d(0.03, 0, 0), cv::Vec3d(0, -0.02, 0.1)}) {
    move(*t, kPose + shift, kRot);
    EXPECT_EQ(cpu->matchPixLevel(targets, a, 0), 1);
    EXPECT_EQ(gpu->matchPixLevel(targets, b, 0), 1);
    ASSERT_GT(a[0]->residual, 0.0);
    for (size_t i = 0; i < 2; ++i) {
      // Both GPU records are held against the first CPU record: the residual is one figure for the
      // whole target list, not one per target.
      EXPECT_EQ(b[i]->residual, a[0]->residual) << shift;
      EXPECT_EQ(b[i]->R, 1000.0);
    }
  }
}

// No target in view with 5 % segmented: residual 0.05 for every record; an empty list writes
// nothing and still returns 1.
TEST_F(ColourGMMGPUTest, TargetsOutOfViewAndEmptyList) {
  std::unique_ptr<ColourGMMGPU> m = modality();
  // Set after init() and still found in R below, so the weight is read when matching and not
  // frozen by init().
  m->setParameter<double>(ColourGMMGPU::residualWeight, 7.0);
  cv::Mat seg = cv::Mat::zeros(kH, kW, CV_8UC1);
  seg(cv::Rect(10, 20, 128, 120)).setTo(255);  // 15360 = 5 % of 640 x 480
  m->preProcess(Image(paint(seg)));
  // At depth 1 m the offsets project to 500 * 3 = 1500 pixels sideways and 500 * 4 = 2000 pixels
  // vertically, far beyond the image. With no silhouette drawn, the segmented pixels are the
  // differing ones: 15360 / 307200 = 0.05.
  models::TargetPtrVector targets{target(0, {-3.0, 0.0, 1.0}, kRot), target(1, {0.0, 4.0, 1.0}, kRot)};
  T_MEAS_PIXPtrVector meas = records(2);
  EXPECT_EQ(m->matchPixLevel(targets, meas, 0), 1);
  for (const auto& r : meas) {
    EXPECT_DOUBLE_EQ(r->residual, 0.05);
    EXPECT_EQ(r->R, 7.0);
  }
  models::TargetPtrVector none;
  T_MEAS_PIXPtrVector untouched = records(1);
  EXPECT_EQ(m->matchPixLevel(none, untouched, 0), 1);
  EXPECT_EQ(untouched[0]->residual, 0.0);
  EXPECT_EQ(untouched[0]->R, 0.0);
  T_MEAS_PIXPtrVector tooFew = records(1);
  EXPECT_THROW(m->matchPixLevel(targets, tooFew, 0), modalities::ModalitiesException);
}

// Pure red, green and blue patches of a BGR frame: the cue sees their true hues (0, 60 and
// 120 in OpenCV's 8-bit hue), and the red model finds the red patch only, on both paths.
TEST_F(ColourGMMGPUTest, SeesTheTrueHueOfBgrFrames) {
  cv::Mat frame(kH, kW, CV_8UC3, cv::Scalar(0, 0, 0));
  const struct Patch {
    const char* name;
    cv::Scalar bgr;
    int hue;
    bool red;
  } patches[] = {{"red", cv::Scalar(0, 0, 255), 0, true},
                 {"green", cv::Scalar(0, 255, 0), 60, false},
                 {"blue", cv::Scalar(255, 0, 0), 120, false}};
  for (int i = 0; i < 3; ++i) frame(cv::Rect(200 * i, 0, 200, kH)).setTo(patches[i].bgr);
  std::unique_ptr<ColourGMMGPU> cpu = modality(false);
  std::unique_ptr<ColourGMMGPU> gpu = modality(true);
  cpu->preProcess(Image(frame));
  gpu->preProcess(Image(frame));
  Image seg(kW, kH, 0, 8);
  ColourGMMGPU::mColourGMMGPUSegmentationTextures[0]->readBack(seg);
  const cv::Mat hsv = cpu->frameImage().mat();
  const cv::Mat cpuSeg = ColourGMMGPU::mColourGMMGPUSegmentationImages[0]->mat();
  for (int i = 0; i < 3; ++i) {
    const cv::Point p(200 * i + 100, kH / 2);
    // Reading the BGR frame as RGB would swap the ends: the red patch would give hue 120 and the
    // blue one 0.
    EXPECT_EQ(hsv.at<cv::Vec3b>(p)[0], patches[i].hue) << patches[i].name;
    EXPECT_EQ(hsv.at<cv::Vec3b>(p)[1], 255) << patches[i].name;
    EXPECT_EQ(cpuSeg.at<uchar>(p), patches[i].red ? 255 : 0) << patches[i].name;
    // Texture rows run bottom up, so image row 240 is read at 480 - 1 - 240 = 239.
    EXPECT_EQ(seg.mat().at<uchar>(kH - 1 - p.y, p.x), patches[i].red ? 255 : 0) << patches[i].name;
  }
}

// Walks one modality through its life: calls before init() are refused, reinit() works as a first
// init(), and a path switch followed by init() leaves the object usable. It then checks that
// further modalities and a clone on camera 0 reuse the segmentation objects, and that bad
// constructor arguments throw.
TEST_F(ColourGMMGPUTest, InitOrderSharingAndErrors) {
  ColourGMMGPU m(&mWarp, 0, mScene.get(), &gmm);
  const Image frame(kW, kH, 2, 8);
  try {
    m.preProcess(frame);
    ADD_FAILURE() << "no exception";
  } catch (const modalities::ModalitiesException& e) {
    EXPECT_STREQ(e.what(), "System is not initialized! --> RUN init()");
  }
  T_MEAS_PIXPtrVector meas = records(1);
  models::TargetPtrVector none;
  // An initialised modality accepts an empty target list and returns 1, so the exception here
  // comes from the missing init() alone.
  EXPECT_THROW(m.matchPixLevel(none, meas, 0), modalities::ModalitiesException);
  EXPECT_FALSE(m.isInitialised());
  testing::internal::CaptureStdout();
  m.reinit();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "initialized segmentation on GPU\n");
  EXPECT_EQ(m.preProcess(frame), 0);
  // Holding the pointer keeps the texture alive, so equality further down means the same object
  // and not a new one at a reused address.
  const boost::shared_ptr<core::cvdata::TextureGpu> segTexture = ColourGMMGPU::mColourGMMGPUSegmentationTextures[0];
  // Switching paths adds the other path's objects.
  m.setParameter<bool>(ColourGMMGPU::construct_UseGpu, false);
  testing::internal::CaptureStdout();
  m.init();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(m.preProcess(frame), 0);

  // A second object on the camera shares the segmentation; a clone too.
  const boost::shared_ptr<Image> seg = ColourGMMGPU::mColourGMMGPUSegmentationImages[0];
  std::unique_ptr<ColourGMMGPU> second = modality();
  testing::internal::CaptureStdout();
  std::unique_ptr<modalities::Modality> clone(m.clone());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ColourGMMGPU::mColourGMMGPUSegmentationImages[0], seg);
  std::unique_ptr<ColourGMMGPU> gpuSecond = modality(true);
  EXPECT_EQ(ColourGMMGPU::mColourGMMGPUSegmentationTextures[0], segTexture);

  EXPECT_THROW(ColourGMMGPU(&mWarp, 0, mScene.get(), nullptr), modalities::ModalitiesException);
  EXPECT_THROW(ColourGMMGPU(&mWarp, -1, mScene.get(), &gmm), modalities::ModalitiesException);
  EXPECT_THROW(ColourGMMGPU(&mWarp, 2, mScene.get(), &gmm), modalities::ModalitiesException);
  EXPECT_THROW(ColourGMMGPU(nullptr, 0, mScene.get(), &gmm), modalities::ModalitiesException);
}

}  // namespace
}  // namespace test
}  // namespace zorvek

namespace zorvek {
namespace test {
namespace {

// The tiled count against countNonZero for odd sizes and tile limits, after a GPU difference.
TEST_F(ColourGMMGPUTest, PixelCountOfDifferenceMatchesCpu) {
  cv::Mat a(23, 37, CV_8UC3), b(23, 37, CV_8UC3);
  // randu() excludes the upper bound, so channels are 0 or 1, then 0 or 255 after scaling: a pair
  // of channels is either equal or as far apart as 8 bits allow.
  cv::randu(a, 0, 2);
  cv::randu(b, 0, 2);
  a *= 255;
  b *= 255;
  core::cvdata::TextureGpu ta(Image(a), GL_RGB8, GL_TEXTURE_RECTANGLE_ARB), tb(Image(b), GL_RGB8, GL_TEXTURE_RECTANGLE_ARB);
  core::cvdata::TextureGpu diff(Image(a), GL_RGB8, GL_TEXTURE_RECTANGLE_ARB);
  core::cvdata::TextureGpu counts(37, 23, GL_UNSIGNED_INT, GL_RED_INTEGER_EXT, GL_RGBA16UI_EXT, GL_TEXTURE_RECTANGLE_ARB);
  cvprocess::Subtract sub(&ta, &tb, &diff);
  sub.apply();
  cv::Mat ca[3], cb[3];
  cv::split(a, ca);
  cv::split(b, cb);
  // The red component is the image's third channel (colour images upload as BGR).
  const int expected = cv::countNonZero(ca[2] != cb[2]);
  ASSERT_GT(expected, 100);
  // The limit may change how the work is split but not the sum. 10000 is more than the 37 * 23 =
  // 851 pixels there are.
  for (unsigned tiles : {1u, 5u, 272u, 10000u}) {
    cvprocess::PixelCount count;
    count.setMaxTiles(tiles);
    count.setInputTexture(&diff);
    count.setOutputTexture(&counts);
    count.apply();
    EXPECT_EQ(count.getCount(), static_cast<uint32_t>(expected)) << tiles;
  }
  cvprocess::PixelCount bad;
  EXPECT_THROW(bad.setMaxTiles(0), core::Exception);
  EXPECT_THROW(bad.apply(), core::Exception);
}

}  // namespace
}  // namespace test
}  // namespace zorvek
