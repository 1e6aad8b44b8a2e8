#ifndef ZORVEK_CVPROCESS_COLOURHIST2D_H
#define ZORVEK_CVPROCESS_COLOURHIST2D_H

namespace zorvek {
namespace core {
namespace cvdata {
class ColourHist2d;
class Image;
}  // namespace cvdata
}  // namespace core

namespace cvprocess {

// CPU colour histograms of image regions. Stateless; any thread.
class ColourHist2D {
public:
  // Histogram of the pixels of image (three-channel 8-bit) in the box (x, y, w, h), clipped to
  // the image, where mask (one-channel 8-bit of the image size, may be null) is not 0. The bin
  // of channel k is value * bins_k / range_k, the range 180 for the hue of CvtColour::HSV and
  // 256 otherwise. hist is cleared, filled and normalised (all zero when no pixel counts).
  // Throws core::Exception for an image or mask of the wrong layout, or a histogram with a
  // bin count of 0.
  static void computeHistogram(const core::cvdata::Image& image, core::cvdata::ColourHist2d& hist, int x, int y,
                               int w, int h, int format, const core::cvdata::Image* mask);
};

}  // namespace cvprocess
}  // namespace zorvek

#endif
