/*
 * Checks rendered test scenes against values worked out by hand: the pixels a square covers, the
 * repeatability of noise for a given seed, and the projection of a square's corners.
 */
#include "support/SyntheticScene.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

using zorvek::test::SyntheticScene;

TEST(SyntheticScene, IntegerPlacedSquareCoversExactlyItsPixels) {
  SyntheticScene scene(64, 48);
  scene.setUniformBackground(cv::Scalar(10, 20, 30));
  const size_t sq = scene.addSquare(12, 20, 8);
  scene.setUniformSquare(sq, cv::Scalar(200, 210, 220));
  const cv::Mat f = scene.render();
  for (int y = 0; y < f.rows; ++y)
    for (int x = 0; x < f.cols; ++x) {
      // Both ranges are half open: side 12 at (20, 8) covers columns 20 to 31 and rows 8 to 19.
      const bool inside = x >= 20 && x < 32 && y >= 8 && y < 20;
      ASSERT_EQ(f.at<cv::Vec3b>(y, x), inside ? cv::Vec3b(200, 210, 220) : cv::Vec3b(10, 20, 30)) << x << "," << y;
    }
  EXPECT_EQ(scene.box(sq), cv::Rect2d(20, 8, 12, 12));
}

TEST(SyntheticScene, SameSeedGivesSameFramesAndNoiseChangesThem) {
  SyntheticScene a(40, 30, 7), b(40, 30, 7), c(40, 30, 8);
  a.addSquare(10, 5.5, 3.25);
  b.addSquare(10, 5.5, 3.25);
  c.addSquare(10, 5.5, 3.25);
  // The first frame of each scene is compared, because a further render of the same scene already
  // carries different noise.
  const cv::Mat fa = a.render(3.0, 1), fb = b.render(3.0, 1), fc = c.render(3.0, 1);
  EXPECT_EQ(fa.type(), CV_8UC1);
  EXPECT_EQ(cv::norm(fa, fb, cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(fa, fc, cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(fa, a.render(3.0, 1), cv::NORM_INF), 0.0);  // fresh noise every frame
}

TEST(SyntheticScene, ProjectCornersOfFrontoParallelSquare) {
  // Side 0.2 at depth 2 with focal 500: half side 0.1 maps to 25 pixels around the principal point.
  const cv::Mat K = (cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 500, 240, 0, 0, 1);
  cv::Mat T = cv::Mat::eye(4, 4, CV_64F);
  T.at<double>(2, 3) = 2.0;
  const SyntheticScene::Corners c = SyntheticScene::projectCorners(K, T, 0.2);
  // The left side is 320 - 500 * 0.1 / 2 = 295, and the expected corners lie another 0.5 along
  // both axes. The order is top left, top right, bottom right, bottom left.
  const cv::Point2d expected[4] = {{295.5, 215.5}, {345.5, 215.5}, {345.5, 265.5}, {295.5, 265.5}};
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(c[k].x, expected[k].x, 1e-9);
    EXPECT_NEAR(c[k].y, expected[k].y, 1e-9);
  }
}
