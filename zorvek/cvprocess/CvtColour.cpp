#include "zorvek/cvprocess/CvtColour.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/util/Exception.h"

#include <opencv2/imgproc.hpp>

#include <string>

namespace zorvek {
namespace cvprocess {

using core::cvdata::Image;

namespace {
bool hasLayout(const Image& image, int channels) {
  return image.iplImage() != nullptr && image.bitsPerChannel() == 8 && image.nChannels() == channels;
}
}  // namespace

void CvtColour::cvtColour(const Image& src, int from, int to, Image& dst) {
  const std::string codes = " (from " + std::to_string(from) + " to " + std::to_string(to) + ")";
  if (to != GREY || (from != BGR && from != GREY))
    throw core::Exception("CvtColour::cvtColour(): unsupported conversion" + codes);
  if (!hasLayout(src, from == BGR ? 3 : 1))
    throw core::Exception("CvtColour::cvtColour(): the source image does not have the layout of its format" + codes);
  // Into a temporary first, so that src and dst may be the same image.
  cv::Mat grey;
  if (from == BGR)
    cv::cvtColor(src.mat(), grey, cv::COLOR_BGR2GRAY);
  else
    grey = src.mat().clone();
  if (dst.width() != src.width() || dst.height() != src.height() || !hasLayout(dst, 1))
    dst = Image(src.width(), src.height(), 0, 8);
  cv::Mat out = dst.mat();
  grey.copyTo(out);
}

}  // namespace cvprocess
}  // namespace zorvek
