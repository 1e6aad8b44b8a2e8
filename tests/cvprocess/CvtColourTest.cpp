#include "zorvek/cvprocess/CvtColour.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/util/Exception.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

using zorvek::core::cvdata::Image;
using zorvek::cvprocess::CvtColour;

TEST(CvtColourTest, ColourToGreyAgreesWithOpenCvAndRefusesOtherPairs) {
  cv::Mat colour(7, 9, CV_8UC3);
  cv::randu(colour, 0, 256);
  cv::Mat expected;
  cv::cvtColor(colour, expected, cv::COLOR_BGR2GRAY);

  Image src(colour), dst;
  CvtColour::cvtColour(src, CvtColour::BGR, CvtColour::GREY, dst);
  ASSERT_EQ(dst.nChannels(), 1);
  EXPECT_EQ(cv::norm(dst.mat(), expected, cv::NORM_INF), 0.0);
  // In place: the source is read before it is replaced.
  CvtColour::cvtColour(src, CvtColour::BGR, CvtColour::GREY, src);
  EXPECT_EQ(cv::norm(src.mat(), expected, cv::NORM_INF), 0.0);

  EXPECT_THROW(CvtColour::cvtColour(dst, CvtColour::BGR, CvtColour::GREY, dst), zorvek::core::Exception);  // grey as BGR
  EXPECT_THROW(CvtColour::cvtColour(Image(colour), 0, 1, dst), zorvek::core::Exception);
}
