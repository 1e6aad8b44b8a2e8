#include "zorvek/output/Output.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/pose/Pose2DTranslation.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/core/util/Exception.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modelprojection/Warp.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

namespace zorvek {
namespace output {
namespace {

using core::cvdata::Image;
using core::cvdata::ShapeAppearance;
using core::cvdata::ShapeFactory;

// Largest value of channel c in the 3 x 3 pixels around the pixel that holds (u, v).
int drawnNear(const Image& image, double u, double v, int c) {
  const cv::Mat m = image.mat();
  const int x0 = static_cast<int>(std::floor(u)), y0 = static_cast<int>(std::floor(v));
  int best = 0;
  for (int y = y0 - 1; y <= y0 + 1; ++y)
    for (int x = x0 - 1; x <= x0 + 1; ++x) {
      const int value = m.channels() == 3 ? m.at<cv::Vec3b>(y, x)[c] : m.at<uchar>(y, x);
      best = std::max(best, value);
    }
  return best;
}

// One 320 x 240 camera at the world origin, focal length 300, principal point (160, 120).
class OutputTest : public ::testing::Test {
protected:
  OutputTest() : sensor(320, 240, 300.0, 300.0, 160.0, 120.0), sensors{&sensor}, warp(sensors) {}

  input::ImageSensor sensor;
  std::vector<input::ImageSensor*> sensors;
  modelprojection::Warp warp;
};

TEST_F(OutputTest, ImagePlanePoseOutlinesTheSquare) {
  const ShapeAppearance square = ShapeFactory::rectangle(20.0, 20.0);
  core::State state{core::cvdata::Pose2DTranslation(30.0, -20.0)};
  warp.warpUpdate(state, -1);
  // Corners at the principal point plus the offset: x in [180, 200], y in [90, 110].
  struct Case {
    int channels;
    int channel;  // where the colour shows
    int expected;
  };
  for (const Case& c : {Case{2, 2, 255}, Case{0, 0, 40}}) {
    Image image(320, 240, c.channels, 8);
    Output::drawPose(image, &square, &warp, *state.pose(), 1, cvScalar(40, 0, 255, 0), false, false, 0);
    EXPECT_EQ(c.expected, drawnNear(image, 180.0, 100.0, c.channel));
    EXPECT_EQ(c.expected, drawnNear(image, 200.0, 100.0, c.channel));
    EXPECT_EQ(c.expected, drawnNear(image, 190.0, 90.0, c.channel));
    EXPECT_EQ(c.expected, drawnNear(image, 190.0, 110.0, c.channel));
    // Inside and just outside stay clean.
    for (const auto& p : {cv::Point2d(190, 100), cv::Point2d(176, 100), cv::Point2d(204, 100), cv::Point2d(190, 86),
                          cv::Point2d(190, 114)})
      EXPECT_EQ(0, drawnNear(image, p.x, p.y, c.channel)) << p;
  }
}

TEST_F(OutputTest, FrontFacesOnlyHidesTheBackOfABox) {
  const ShapeAppearance box = ShapeFactory::box(1.0, 1.0, 1.0);
  math::Vector data(6, 0.0);
  data[2] = 5.0;
  core::State state{core::cvdata::Pose3DRigid(data)};
  warp.warpUpdate(state, -1);
  // Seen head-on: the near face (z = 4.5) and the far face (z = 5.5); the sides are seen edge-on
  // from inside, so only the near face turns towards the camera.
  const double nearU = 160.0 + 300.0 * 0.5 / 4.5;
  const double farU = 160.0 + 300.0 * 0.5 / 5.5;
  for (bool frontOnly : {false, true}) {
    Image image(320, 240, 2, 8);
    Output::drawPose(image, &box, &warp, *state.pose(), 1, cvScalar(0, 255, 0, 0), frontOnly, true, 0);
    EXPECT_GT(drawnNear(image, nearU, 120.0, 1), 100) << frontOnly;
    EXPECT_EQ(!frontOnly, drawnNear(image, farU, 120.0, 1) > 100) << frontOnly;
    EXPECT_EQ(0, drawnNear(image, 160.0, 120.0, 1));
  }
}

TEST_F(OutputTest, RefusesBadArguments) {
  const ShapeAppearance square = ShapeFactory::rectangle(20.0, 20.0);
  core::State state{core::cvdata::Pose2DTranslation()};
  warp.warpUpdate(state, -1);
  Image image(320, 240, 2, 8);
  Image empty;
  core::cvdata::Pose& pose = *state.pose();
  EXPECT_THROW(Output::drawPose(empty, &square, &warp, pose, 1, cvScalar(255), false, true, 0), core::Exception);
  EXPECT_THROW(Output::drawPose(image, nullptr, &warp, pose, 1, cvScalar(255), false, true, 0), core::Exception);
  EXPECT_THROW(Output::drawPose(image, &square, nullptr, pose, 1, cvScalar(255), false, true, 0), core::Exception);
  EXPECT_THROW(Output::drawPose(image, &square, &warp, pose, 1, cvScalar(255), false, true, 1), core::Exception);
  EXPECT_THROW(Output::drawPose(image, &square, &warp, pose, 1, cvScalar(255), false, true, -1), core::Exception);
  EXPECT_THROW(Output::drawPose(image, &square, &warp, pose, 0, cvScalar(255), false, true, 0), core::Exception);
  // A shape with a link the pose lacks.
  const ShapeAppearance linked = ShapeFactory::rectangle(20.0, 20.0, 1);
  EXPECT_THROW(Output::drawPose(image, &linked, &warp, pose, 1, cvScalar(255), false, true, 0), core::Exception);
  EXPECT_EQ(0, cv::countNonZero(image.mat().reshape(1)));
}

}  // namespace
}  // namespace output
}  // namespace zorvek
