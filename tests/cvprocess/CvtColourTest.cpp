/*
 * Compares CvtColour with OpenCV's own conversions on random pictures and checks which requests it
 * refuses. The largest difference over all pixels and channels must be zero, so one deviating byte
 * fails a test.
 */
#include "zorvek/cvprocess/CvtColour.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/util/Exception.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

using zorvek::core::cvdata::Image;
using zorvek::cvprocess::CvtColour;

TEST(CvtColourTest, ColourToGreyAgreesWithOpenCvAndRefusesOtherPairs) {
  // Nine pixels of three bytes make 27 bytes per row, not a multiple of four, so mistaking row
  // padding for pixels would show.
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
  EXPECT_THROW(CvtColour::cvtColour(Image(colour), CvtColour::HSV, CvtColour::RGB, dst), zorvek::core::Exception);
  // Equal formats alone do not make a valid copy: this pair throws, while RGB and BGR are copied
  // into themselves in the next test.
  EXPECT_THROW(CvtColour::cvtColour(Image(colour), 3, 3, dst), zorvek::core::Exception);
}

// Colour frames to HSV from either channel order, and copies of a format into itself.
TEST(CvtColourTest, ColourToHsvAgreesWithOpenCv) {
  cv::Mat colour(6, 11, CV_8UC3);
  cv::randu(colour, 0, 256);
  struct Case {
    int from, to;
    int code;
  } cases[] = {{CvtColour::RGB, CvtColour::HSV, cv::COLOR_RGB2HSV},
               {CvtColour::BGR, CvtColour::HSV, cv::COLOR_BGR2HSV},
               {CvtColour::BGR, CvtColour::RGB, cv::COLOR_BGR2RGB},
               {CvtColour::RGB, CvtColour::BGR, cv::COLOR_RGB2BGR}};
  for (const Case& c : cases) {
    cv::Mat expected;
    cv::cvtColor(colour, expected, c.code);
    // The target starts with the wrong size and channel count, so the conversion has to replace it
    // with an 11 x 6 picture of three channels.
    Image src(colour), dst(3, 3, 0, 8);
    CvtColour::cvtColour(src, c.from, c.to, dst);
    ASSERT_EQ(dst.nChannels(), 3);
    EXPECT_EQ(cv::norm(dst.mat(), expected, cv::NORM_INF), 0.0) << c.from << " to " << c.to;
    // dst still holds the converted picture, so a copy that did nothing would be noticed.
    CvtColour::cvtColour(src, c.from, c.from, dst);
    EXPECT_EQ(cv::norm(dst.mat(), colour, cv::NORM_INF), 0.0) << c.from;
  }
  // Grey is no three-channel source.
  Image out;
  EXPECT_THROW(CvtColour::cvtColour(Image(5, 5, 0, 8), CvtColour::RGB, CvtColour::HSV, out),
               zorvek::core::Exception);
}
