/*
 * Sums and counts pixels of one-channel 8-bit images on the CPU. Both routines first pass the
 * image through the same layout check, which throws before a pixel is read, and then walk it row
 * by row through a row pointer. Nothing is kept between calls: results go to the caller's buffer
 * or the return value.
 */
#include "zorvek/cvprocess/CV.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/util/Exception.h"

#include <algorithm>
#include <string>

namespace zorvek {
namespace cvprocess {

namespace {
void requireGrey8(const core::cvdata::Image& image, const char* op) {
  if (image.iplImage() == nullptr || image.nChannels() != 1 || image.bitsPerChannel() != 8)
    throw core::Exception(std::string(op) + "(): the image must be a non-empty one-channel 8-bit image");
}
}  // namespace

void CV::computeIntegralImage(const core::cvdata::Image& image, unsigned int* integral) {
  requireGrey8(image, "CV::computeIntegralImage");
  if (integral == nullptr) throw core::Exception("CV::computeIntegralImage(): no output buffer given");
  const int W = image.width();
  const int H = image.height();
  // I(x, y) = row prefix sum up to x + I(x, y - 1).
  for (int y = 0; y < H; ++y) {
    const unsigned char* row = image(0, static_cast<unsigned>(y), 0);
    unsigned int* out = integral + static_cast<size_t>(y) * W;
    // Row 0 has no row above it; the null pointer keeps the inner loop from reading before the
    // buffer.
    const unsigned int* above = (y > 0) ? out - W : nullptr;
    unsigned int rowSum = 0;
    for (int x = 0; x < W; ++x) {
      rowSum += row[x];
      // For the rows 1 2 and 3 4, the second row has rowSum 3, then 7, and stores 1 + 3 = 4 and 3
      // + 7 = 10.
      out[x] = above ? above[x] + rowSum : rowSum;
    }
  }
}

unsigned int CV::countWhitePixels(const core::cvdata::Image& image, int x, int y, int w, int h,
                                  unsigned char value) {
  requireGrey8(image, "CV::countWhitePixels");
  if (w <= 0 || h <= 0) return 0;
  // Clip in 64 bits so that x + w cannot overflow.
  const long long x0 = std::max<long long>(x, 0);
  const long long y0 = std::max<long long>(y, 0);
  const long long x1 = std::min<long long>(static_cast<long long>(x) + w, image.width());
  const long long y1 = std::min<long long>(static_cast<long long>(y) + h, image.height());
  unsigned int count = 0;
  // A box outside the image leaves an empty range: x = -5 with w = 3 gives x0 = 0 and x1 = -2.
  for (long long py = y0; py < y1; ++py) {
    const unsigned char* row = image(0, static_cast<unsigned>(py), 0);
    for (long long px = x0; px < x1; ++px) count += (row[px] == value) ? 1u : 0u;
  }
  return count;
}

}  // namespace cvprocess
}  // namespace zorvek
