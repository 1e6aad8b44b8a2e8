/*
 * Drives ContourCCD through its life on the CPU: construction, parameters, init(), preProcess(),
 * sampling, matching and cloning. The fixture's make() returns an initialised instance and
 * records() supplies the output records for matchFeatLevel(). Since nothing is drawn, the tests
 * look at what can be observed without a contour: return codes, the iteration counter, which core
 * or check an instance points to, and the exceptions for calls made in the wrong order or with
 * unsuitable data. Where several checks throw the same exception type, the message text tells
 * which one fired.
 */
#include "zorvek/modalities/ContourCCD.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/measurement/T_MEAS_FEAT.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modalities/ccd/CCDCore.h"
#include "zorvek/modelprojection/VisibilityCheck.h"
#include "zorvek/modelprojection/Warp.h"
#include "support/TestTargets.h"
#include "support/MessageOf.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <memory>
#include <string>

using zorvek::core::cvdata::Image;
using zorvek::core::cvdata::T_MEAS_FEAT;
using zorvek::core::cvdata::T_MEAS_FEATPtrVector;
using zorvek::core::cvdata::T_MEAS_OBJPtrVector;
using zorvek::input::ImageSensor;
using zorvek::modalities::CCDCore;
using zorvek::modalities::ContourCCD;
using zorvek::modalities::ModalitiesException;
using zorvek::modelprojection::VisibilityCheck;
using zorvek::modelprojection::Warp;
using zorvek::test::messageOf;
using zorvek::test::TestTargets;

namespace {

constexpr int kW = 96, kH = 72;

// Modalities on camera 0 of a 96 x 72 camera, without OpenGL: either without visibility check
// (generate_visCheck false, nothing given) or with a given check that is never initialised;
// every test below stops before the check would draw.
struct ContourCCDTest : ::testing::Test {
  // The declaration order matters: members are built from top to bottom, and each of sensors, warp
  // and visCheck takes the address of something declared above it.
  ImageSensor sensor{kW, kH, 100.0, 100.0, kW / 2.0, kH / 2.0};
  std::vector<ImageSensor*> sensors{&sensor};
  Warp warp{sensors};
  std::vector<zorvek::models::ObjModel*> models;
  VisibilityCheck visCheck{models, &warp, nullptr, 0};

  // The construct_ values are set before init() because init() builds the core from them.
  // generate_visCheck has to be off here: its default is true, and init() throws if a check is
  // given as well. The check is passed as a raw pointer and stays owned by the caller; nullptr
  // gives an instance that can neither sample nor match targets.
  std::unique_ptr<ContourCCD> make(VisibilityCheck* check) {
    std::unique_ptr<ContourCCD> m(new ContourCCD(models, &warp, nullptr, 0, check));
    m->setParameter<bool>(ContourCCD::generate_visCheck, false);
    m->setParameter<int>(ContourCCD::construct_PoseDoF, 2);
    m->setParameter<int>(ContourCCD::construct_MaxContourPoints, 8);
    m->setParameter<int>(ContourCCD::construct_SamplesPerSide, 4);
    m->setParameter<std::vector<double>>(ContourCCD::searchHalfWidth, {10.0});
    m->setParameter<std::vector<double>>(ContourCCD::searchShrink, {0.5});
    m->init();
    return m;
  }
  // The vector starts with n null pointers, so the loop takes each element by reference to fill
  // it. The record's third argument, 2, equals the construct_PoseDoF set in make().
  static T_MEAS_FEATPtrVector records(size_t n) {
    T_MEAS_FEATPtrVector r(n);
    for (auto& p : r) p.reset(new T_MEAS_FEAT(0, 3, 2, nullptr));
    return r;
  }
};

}  // namespace

TEST_F(ContourCCDTest, ParametersHaveTheirDefaultsAndInitMakesTheCore) {
  ContourCCD m(models, &warp, nullptr, 0, nullptr);
  EXPECT_EQ(m.getCCDCore(), nullptr);
  // With the default of true, init() would have to make a check itself, and there is no scene here
  // to make it from.
  m.setParameter<bool>(ContourCCD::generate_visCheck, false);
  m.init();
  EXPECT_EQ(m.getParameter<int>(ContourCCD::construct_MeasRequest), 31);
  for (unsigned id : {ContourCCD::construct_SamplePointsPerTarget, ContourCCD::construct_PoseDoF,
                      ContourCCD::construct_MinContourPoints, ContourCCD::construct_MaxContourPoints,
                      ContourCCD::construct_SamplesPerSide})
    EXPECT_EQ(m.getParameter<int>(id), 0) << id;
  EXPECT_DOUBLE_EQ(m.getParameter<double>(ContourCCD::blurDecay), 0.02);
  EXPECT_TRUE(m.getParameter<std::vector<double>>(ContourCCD::searchHalfWidth).empty());
  EXPECT_TRUE(m.getParameter<std::vector<double>>(ContourCCD::searchShrink).empty());
  ASSERT_NE(m.getCCDCore(), nullptr);
  EXPECT_EQ(m.getCCDCore()->mImageWidth, kW);
  EXPECT_EQ(m.getCCDCore()->mImageHeight, kH);
  EXPECT_EQ(m.getCamIdx(), 0);

  // A negative camera index is refused by the constructor already, before any init().
  EXPECT_THROW(ContourCCD(models, &warp, nullptr, -1, nullptr), ModalitiesException);
}

TEST_F(ContourCCDTest, FixedMessagesOfMisuse) {
  ContourCCD given(models, &warp, nullptr, 0, &visCheck);
  EXPECT_EQ(messageOf<ModalitiesException>([&] { given.init(); }),
            "ERROR: generate_visCheck is TRUE, but a non-NULL pointer visCheck has been provided!");
  EXPECT_TRUE(given.getParameter<bool>(ContourCCD::generate_visCheck));  // the default

  std::unique_ptr<ContourCCD> m = make(&visCheck);
  TestTargets targets(2);
  T_MEAS_FEATPtrVector one = records(1);
  // Two targets against one record. Nothing has been sampled either, so the expected text also
  // fixes that the size comparison comes first.
  EXPECT_EQ(messageOf<ModalitiesException>([&] { m->matchFeatLevel(targets.list, one, 0); }),
            "ERROR: target and output measurement vectors must have the same size! ContourCCD");
  T_MEAS_OBJPtrVector obj;
  EXPECT_EQ(messageOf<ModalitiesException>([&] { m->matchObjLevel(targets.list, obj, 0); }),
            "Not implemented, due to code duplication. Use modalities::DataFusion as parent instance with "
            "OBJECT_UPGRADE algorithm instead!");

  // A changed target count with a target of two hypotheses.
  targets.list[1]->resizeStateVec(2);
  EXPECT_EQ(messageOf<ModalitiesException>([&] { m->sampleModelFeatures(targets.list); }),
            "ERROR: CCD works with targets of single-state distribution!");
}

TEST_F(ContourCCDTest, MatchingCountsIterationsAndSamplingStartsAFrame) {
  // Empty target and record lists have equal sizes, so matching succeeds without previous sampling
  // and still advances the counter, here to 1, 2 and 3.
  std::unique_ptr<ContourCCD> m = make(&visCheck);
  zorvek::models::TargetPtrVector none;
  T_MEAS_FEATPtrVector noRecords;
  for (unsigned i = 1; i <= 3; ++i) {
    EXPECT_EQ(m->matchFeatLevel(none, noRecords, 0), 0);
    EXPECT_EQ(m->getIter(), i);
  }
  // Sampling starts a new frame at iteration 0, so a target of several hypotheses is refused
  // whatever the counter was.
  TestTargets targets(1);
  targets.list[0]->resizeStateVec(3);
  EXPECT_THROW(m->sampleModelFeatures(targets.list), ModalitiesException);
  // The counter goes from 3 to 0 although sampling threw, so the reset must happen before the
  // targets are checked.
  EXPECT_EQ(m->getIter(), 0u);
}

TEST_F(ContourCCDTest, MatchingBeforeSamplingIsRefused) {
  std::unique_ptr<ContourCCD> m = make(&visCheck);
  TestTargets targets(1);
  // One record for one target passes the size comparison, which leaves the missing sampling as the
  // reason for the refusal.
  T_MEAS_FEATPtrVector meas = records(1);
  EXPECT_THROW(m->matchFeatLevel(targets.list, meas, 0), ModalitiesException);
  std::unique_ptr<ContourCCD> noCheck = make(nullptr);
  EXPECT_THROW(noCheck->matchFeatLevel(targets.list, meas, 0), ModalitiesException);
  EXPECT_THROW(noCheck->sampleModelFeatures(targets.list), ModalitiesException);
}

TEST_F(ContourCCDTest, CopiesShareTheCheckAndOwnTheirCore) {
  std::unique_ptr<ContourCCD> m = make(&visCheck);
  // Changed after init(), so the clone must take over the current parameter value, not the one
  // init() saw.
  m->setParameter<double>(ContourCCD::blurDecay, 0.5);
  std::unique_ptr<zorvek::modalities::Modality> c(m->clone());
  // The unique_ptr keeps ownership of the clone; this pointer is only a typed view of it.
  ContourCCD* copy = dynamic_cast<ContourCCD*>(c.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->getVisibilityCheck(), &visCheck);
  EXPECT_FALSE(copy->getParameter<bool>(ContourCCD::generate_visCheck));
  EXPECT_EQ(copy->getParameter<int>(ContourCCD::construct_MaxContourPoints), 8);
  EXPECT_DOUBLE_EQ(copy->getParameter<double>(ContourCCD::blurDecay), 0.5);
  EXPECT_EQ(copy->getParameter<std::vector<double>>(ContourCCD::searchShrink), std::vector<double>{0.5});
  ASSERT_NE(copy->getCCDCore(), nullptr);
  EXPECT_NE(copy->getCCDCore(), m->getCCDCore());
  // The clone's separate core has the same dimensions as the source's: 4 samples per side and 2
  // degrees of freedom, as set in make().
  EXPECT_EQ(copy->getCCDCore()->samplesPerSide(), 4);
  EXPECT_EQ(copy->getCCDCore()->dof(), 2);
}

TEST_F(ContourCCDTest, PreProcessKeepsTheFrameOfTheCamera) {
  std::unique_ptr<ContourCCD> m = make(nullptr);
  cv::Mat frame(kH, kW, CV_8UC3, cv::Scalar(1, 2, 3));
  // at() takes row, then column, so this pixel lies at x = 7, y = 5.
  frame.at<cv::Vec3b>(5, 7) = cv::Vec3b(200, 100, 50);
  EXPECT_EQ(m->preProcess(Image(frame)), 0);
  // Each refused frame differs from the accepted one in a single property: this one has the right
  // size but one channel, the next has three channels but 71 rows instead of 72.
  cv::Mat bad(kH, kW, CV_8UC1, cv::Scalar(0));
  EXPECT_THROW(m->preProcess(Image(bad)), ModalitiesException);
  cv::Mat small(kH - 1, kW, CV_8UC3, cv::Scalar(0));
  EXPECT_THROW(m->preProcess(Image(small)), ModalitiesException);
}
