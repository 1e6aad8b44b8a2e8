/*
 * Maps the pair of format codes to one OpenCV conversion, checks the source against its format,
 * converts into a temporary and copies that into the destination. Both exceptions come before the
 * destination is touched.
 */
#include "zorvek/cvprocess/CvtColour.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/util/Exception.h"

#include <opencv2/imgproc.hpp>

#include <string>

namespace zorvek {
namespace cvprocess {

using core::cvdata::Image;

namespace {
// Sees only depth and channel count, so it cannot tell RGB, BGR and HSV apart.
bool hasLayout(const Image& image, int channels) {
  return image.iplImage() != nullptr && image.bitsPerChannel() == 8 && image.nChannels() == channels;
}
}  // namespace

void CvtColour::cvtColour(const Image& src, int from, int to, Image& dst) {
  const std::string codes = " (from " + std::to_string(from) + " to " + std::to_string(to) + ")";
  const bool known = from == RGB || from == HSV || from == GREY || from == BGR;
  int code = -1;  // OpenCV conversion; -1: a copy
  if (!known) {
    // -2 marks an unsupported pair. Unknown codes are caught before the equality test, or 7 to 7
    // would pass as a copy.
    code = -2;
  } else if (from == to) {
    code = -1;
  } else if (to == GREY && from == BGR) {
    code = cv::COLOR_BGR2GRAY;
  } else if (to == GREY && from == RGB) {
    code = cv::COLOR_RGB2GRAY;
  } else if (to == HSV && from == RGB) {
    code = cv::COLOR_RGB2HSV;
  } else if (to == HSV && from == BGR) {
    code = cv::COLOR_BGR2HSV;
  } else if ((from == BGR && to == RGB) || (from == RGB && to == BGR)) {
    // Swapping red and blue is its own inverse, so one code serves both directions.
    code = cv::COLOR_BGR2RGB;
  } else {
    code = -2;
  }
  if (code == -2) throw core::Exception("CvtColour::cvtColour(): unsupported conversion" + codes);
  const int srcChannels = from == GREY ? 1 : 3;
  const int dstChannels = to == GREY ? 1 : 3;
  if (!hasLayout(src, srcChannels))
    throw core::Exception("CvtColour::cvtColour(): the source image does not have the layout of its format" + codes);
  // Into a temporary first, so that src and dst may be the same image.
  cv::Mat converted;
  if (code == -1)
    converted = src.mat().clone();
  else
    cv::cvtColor(src.mat(), converted, code);
  if (dst.width() != src.width() || dst.height() != src.height() || !hasLayout(dst, dstChannels))
    dst = Image(src.width(), src.height(), dstChannels == 1 ? 0 : 2, 8);
  cv::Mat out = dst.mat();
  // copyTo() reallocates out if size or type differ, which would leave dst unwritten; the check
  // above makes them match.
  converted.copyTo(out);
}

}  // namespace cvprocess
}  // namespace zorvek
