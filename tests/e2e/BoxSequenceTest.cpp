#include "support/BoxSequence.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/Vector4.h"
#include "zorvek/modelprojection/Warp.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

namespace zorvek {
namespace {

using test::BoxSequence;

// The pixels that differ from the background, against the convex hull of the box's corners
// projected by the library's Warp: the drawing and the library agree on pose, intrinsics,
// camera placement and pixel convention.
TEST(BoxSequence, SilhouetteIsTheHullOfTheCornersTheLibraryProjects) {
  BoxSequence::Options o;
  o.noiseSigma = 0.0;
  o.cameraDegrees = {0.0, 50.0};
  BoxSequence seq(o);
  for (size_t cam = 0; cam < seq.cameraCount(); ++cam) {
    std::unique_ptr<input::ImageSensor> sensor = seq.makeSensor(cam);
    std::vector<input::ImageSensor*> sensors{sensor.get()};
    modelprojection::Warp warp(sensors);
    for (int k : {0, 37, 90}) {
      SCOPED_TRACE(::testing::Message() << "camera " << cam << " frame " << k);
      core::cvdata::Pose3DRigid pose(seq.truth(k));
      warp.createPoseCamData(pose);
      core::State state(pose);
      warp.warpUpdate(state, 0);
      std::vector<cv::Point2f> uv;
      for (int c = 0; c < 8; ++c) {
        const math::Vector4 corner((c & 1 ? 0.5 : -0.5) * o.sizeX, (c & 2 ? 0.5 : -0.5) * o.sizeY,
                                   (c & 4 ? 0.5 : -0.5) * o.sizeZ, 1.0);
        math::Vector2 p;
        warp.warpPoint(*state.pose(), corner, p, nullptr, 0, 0);
        uv.emplace_back(static_cast<float>(p[0]), static_cast<float>(p[1]));
      }
      std::vector<cv::Point2f> hull;
      cv::convexHull(uv, hull);
      cv::Mat diff, changed;
      cv::absdiff(seq.frame(k, cam), seq.background(cam), diff);
      cv::cvtColor(diff, changed, cv::COLOR_BGR2GRAY);
      // Pixels at least a pixel inside the hull are the box's, those a pixel outside the wall's.
      int inside = 0, insideChanged = 0, outside = 0, outsideChanged = 0;
      for (int y = 0; y < changed.rows; ++y)
        for (int x = 0; x < changed.cols; ++x) {
          const double d = cv::pointPolygonTest(hull, cv::Point2f(static_cast<float>(x), static_cast<float>(y)), true);
          const bool differs = changed.at<uchar>(y, x) > 0;
          if (d > 1.0) {
            ++inside;
            insideChanged += differs;
          } else if (d < -1.0) {
            ++outside;
            outsideChanged += differs;
          }
        }
      ASSERT_GT(inside, 10000);
      // Box texture and wall may agree on a pixel by chance (three channels at once: rare).
      EXPECT_GE(insideChanged, inside * 0.995);
      EXPECT_EQ(outsideChanged, 0);
    }
  }
}

TEST(BoxSequence, SameOptionsGiveTheSameFramesInAnyOrder) {
  BoxSequence::Options o;
  o.width = 160;
  o.height = 120;
  o.focal = 150.0;
  o.occluderWidth = 30;
  o.brightness = 0.3;
  BoxSequence a(o), b(o);
  const cv::Mat a5 = a.frame(5), b3 = b.frame(3), b5 = b.frame(5);
  EXPECT_EQ(cv::norm(a5, b5, cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(a5, b3, cv::NORM_L1), 0.0);
  o.seed = 2;
  EXPECT_GT(cv::norm(BoxSequence(o).frame(5), a5, cv::NORM_L1), 0.0);
}

// The path is smooth and slow: about a millimetre and half a degree per frame at speed 1.
TEST(BoxSequence, PathMovesSmoothly) {
  BoxSequence seq;
  double maxT = 0, maxR = 0;
  for (int k = 1; k < 300; ++k) {
    double t, r;
    BoxSequence::poseError(seq.truth(k), seq.truth(k - 1), t, r);
    maxT = std::max(maxT, t);
    maxR = std::max(maxR, r);
  }
  EXPECT_GT(maxT, 0.0005);
  EXPECT_LT(maxT, 0.003);
  EXPECT_GT(maxR, 0.002);
  EXPECT_LT(maxR, 0.015);
}

}  // namespace
}  // namespace zorvek
