#include "zorvek/cvprocess/MotionSegment.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/util/Exception.h"
#include "support/SyntheticScene.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

using zorvek::core::Exception;
using zorvek::core::cvdata::Image;
using zorvek::cvprocess::MotionSegment;
using zorvek::test::SyntheticScene;

namespace {
cv::Mat feed(MotionSegment& seg, const cv::Mat& frame, boost::shared_ptr<Image>& mhi) {
  const Image img(frame);
  EXPECT_EQ(seg.getMHI(&img, mhi), 0);
  return mhi->mat().clone();
}
}  // namespace

TEST(MotionSegmentTest, MovingSquareMarksItsSymmetricDifferenceAndDecays) {
  // A uniform square on a uniform background: the moving pixels are exactly those it covered or
  // uncovered, whatever the colour channels.
  SyntheticScene scene(60, 40);
  scene.setUniformBackground(cv::Scalar(40, 40, 40));
  const size_t sq = scene.addSquare(10, 10, 10);
  scene.setUniformSquare(sq, cv::Scalar(200, 200, 200));
  MotionSegment seg(60, 40);
  boost::shared_ptr<Image> mhi;  // null: the segmenter makes the image
  EXPECT_EQ(cv::countNonZero(feed(seg, scene.render(), mhi)), 0);  // first frame: no predecessor
  ASSERT_TRUE(mhi);
  EXPECT_EQ(mhi->nChannels(), 1);
  EXPECT_EQ(mhi->bitsPerChannel(), 8);

  scene.setPosition(sq, 14, 10);
  const cv::Mat moved = feed(seg, scene.render(), mhi);
  cv::Mat expected = cv::Mat::zeros(40, 60, CV_8UC1);
  expected(cv::Rect(10, 10, 4, 10)).setTo(255);  // uncovered
  expected(cv::Rect(20, 10, 4, 10)).setTo(255);  // newly covered
  EXPECT_EQ(cv::norm(moved, expected, cv::NORM_INF), 0.0);

  // Without further motion the history decays and is gone after kHistoryFrames frames.
  int lastMax = 255;
  for (int k = 1; k < MotionSegment::kHistoryFrames; ++k) {
    const cv::Mat m = feed(seg, scene.render(), mhi);
    double mx;
    cv::minMaxLoc(m, nullptr, &mx);
    EXPECT_GT(mx, 0.0);
    EXPECT_LT(mx, lastMax);
    EXPECT_EQ(cv::countNonZero(m), 80);  // same support while it lasts
    lastMax = int(mx);
  }
  EXPECT_EQ(cv::countNonZero(feed(seg, scene.render(), mhi)), 0);
}

TEST(MotionSegmentTest, NoiseAloneIsNoMotion) {
  SyntheticScene scene(64, 48, 5);
  scene.addSquare(16, 20, 10);
  MotionSegment seg(64, 48);
  boost::shared_ptr<Image> mhi(new Image(64, 48, 0, 8));
  Image* given = mhi.get();
  for (int k = 0; k < 4; ++k) EXPECT_EQ(cv::countNonZero(feed(seg, scene.render(3.0, 1), mhi)), 0);
  EXPECT_EQ(mhi.get(), given);  // a fitting image is written in place
}

TEST(MotionSegmentTest, RejectsFramesOfAnotherSizeOrFormat) {
  EXPECT_THROW(MotionSegment(0, 10), Exception);
  MotionSegment seg(8, 6);
  boost::shared_ptr<Image> mhi;
  const Image wrongSize(9, 6, 0, 8), wrongDepth(8, 6, 0, 32);
  EXPECT_THROW(seg.getMHI(&wrongSize, mhi), Exception);
  EXPECT_THROW(seg.getMHI(&wrongDepth, mhi), Exception);
  EXPECT_THROW(seg.getMHI(nullptr, mhi), Exception);
  EXPECT_FALSE(mhi);
}
