/*
 * Builds a normalised colour histogram of an image box on the CPU. The image, mask and histogram
 * are checked before hist is cleared, so a failed check leaves its contents alone. The box is then
 * clipped, each counted pixel adds 1 to its bin, and normalising comes last. The histogram's own
 * bin counts set the binning; format only decides the range of the first channel.
 */
#include "zorvek/cvprocess/ColourHist2D.h"

#include "zorvek/core/cvdata/ColourHist2d.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/util/Exception.h"
#include "zorvek/cvprocess/CvtColour.h"

#include <algorithm>

namespace zorvek {
namespace cvprocess {

using core::cvdata::Image;

void ColourHist2D::computeHistogram(const Image& image, core::cvdata::ColourHist2d& hist, int x, int y, int w, int h,
                                    int format, const Image* mask) {
  if (image.iplImage() == nullptr || image.nChannels() != 3 || image.bitsPerChannel() != 8)
    throw core::Exception("ColourHist2D::computeHistogram(): the image must be a three-channel 8-bit image");
  if (mask != nullptr && (mask->iplImage() == nullptr || mask->nChannels() != 1 || mask->bitsPerChannel() != 8 ||
                          mask->width() != image.width() || mask->height() != image.height()))
    throw core::Exception("ColourHist2D::computeHistogram(): the mask must be a one-channel 8-bit image of the image size");
  // Also protects bins[k] - 1 below, which would wrap around for a bin count of 0.
  if (hist.size() == 0) throw core::Exception("ColourHist2D::computeHistogram(): the histogram has no bins");

  const unsigned bins[3] = {hist.binsC1(), hist.binsC2(), hist.binsC3()};
  const unsigned range[3] = {format == CvtColour::HSV ? 180u : 256u, 256u, 256u};
  hist.clear();
  // Clip in 64-bit so that boxes far past the image stay well defined.
  const long long x1 = std::max<long long>(x, 0), y1 = std::max<long long>(y, 0);
  const long long x2 = std::min<long long>(static_cast<long long>(x) + w, image.width());
  const long long y2 = std::min<long long>(static_cast<long long>(y) + h, image.height());
  for (long long py = y1; py < y2; ++py) {
    const unsigned char* px = image(static_cast<uint32_t>(x1), static_cast<uint32_t>(py), 0);
    const unsigned char* m = mask ? (*mask)(static_cast<uint32_t>(x1), static_cast<uint32_t>(py), 0) : nullptr;
    for (long long qx = x1; qx < x2; ++qx, px += 3) {
      // m already points at column x1, hence the offset qx - x1.
      if (m != nullptr && m[qx - x1] == 0) continue;
      unsigned i[3];
      // With 16 bins, a hue of 179 gives 179 * 16 / 180 = 15. A value beyond the range, such as
      // 200, would give 17 and is held in bin 15.
      for (int k = 0; k < 3; ++k) i[k] = std::min(bins[k] - 1, px[k] * bins[k] / range[k]);
      hist[hist.index(i[0], i[1], i[2])] += 1.0;
    }
  }
  hist.normalise();
}

}  // namespace cvprocess
}  // namespace zorvek
