#include "zorvek/cvprocess/CV.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/util/Exception.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <vector>

using zorvek::core::Exception;
using zorvek::core::cvdata::Image;
using zorvek::cvprocess::CV;

TEST(CVTest, IntegralImageIsInclusiveAgainstOpenCV) {
  // Odd width: the image's rows are padded, the buffer's are not.
  cv::Mat m(37, 53, CV_8UC1);
  cv::RNG rng(3);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  const Image img(m);
  std::vector<unsigned int> I(53 * 37, 0xdeadbeef);
  CV::computeIntegralImage(img, I.data());
  cv::Mat ref;  // (W+1) x (H+1), exclusive
  cv::integral(m, ref, CV_32S);
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x) ASSERT_EQ(I[y * 53 + x], unsigned(ref.at<int>(y + 1, x + 1))) << x << "," << y;
}

TEST(CVTest, CountWhitePixelsClipsTheBox) {
  cv::Mat m = cv::Mat::zeros(20, 30, CV_8UC1);
  m(cv::Rect(5, 4, 10, 6)).setTo(255);
  m.at<unsigned char>(0, 0) = 254;
  const Image img(m);
  const struct {
    int x, y, w, h;
    unsigned expected;
  } cases[] = {
      {0, 0, 30, 20, 60},     // whole image
      {10, 0, 100, 100, 30},  // box beyond the right and bottom edges
      {-5, -5, 15, 15, 30},   // box beyond the left and top edges
      {40, 0, 5, 5, 0},       // wholly outside
      {5, 4, 0, 6, 0},        // zero width
      {5, 4, -3, 6, 0},       // negative width
  };
  for (const auto& c : cases) EXPECT_EQ(CV::countWhitePixels(img, c.x, c.y, c.w, c.h, 255), c.expected) << c.x;
  EXPECT_EQ(CV::countWhitePixels(img, 0, 0, 30, 20, 254), 1u);
}

TEST(CVTest, RejectsImagesOtherThanGrey8) {
  unsigned int buf[4];
  EXPECT_THROW(CV::computeIntegralImage(Image(2, 2, 2, 8), buf), Exception);
  EXPECT_THROW(CV::computeIntegralImage(Image(2, 2, 0, 32), buf), Exception);
  EXPECT_THROW(CV::computeIntegralImage(Image(), buf), Exception);
  EXPECT_THROW(CV::computeIntegralImage(Image(2, 2, 0, 8), nullptr), Exception);
  EXPECT_THROW(CV::countWhitePixels(Image(2, 2, 2, 8), 0, 0, 2, 2, 255), Exception);
}
