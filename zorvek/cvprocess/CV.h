#ifndef ZORVEK_CVPROCESS_CV_H
#define ZORVEK_CVPROCESS_CV_H

namespace zorvek {
namespace core {
namespace cvdata {
class Image;
}
}  // namespace core

namespace cvprocess {

// Small image routines over one-channel 8-bit images. Stateless; any thread.
class CV {
public:
  // Inclusive integral image, row after row with the image's width as row length (not OpenCV's
  // (W+1) x (H+1) layout): integral[y * W + x] = sum of the pixel values at (x', y') with
  // x' <= x and y' <= y. integral must hold W * H values; sums are unsigned 32-bit, so they are
  // exact up to 2^32 / 255 pixels of value 255. Throws core::Exception unless the image is
  // one-channel 8-bit and non-empty, or when integral is null.
  static void computeIntegralImage(const core::cvdata::Image& image, unsigned int* integral);

  // Number of pixels with exactly the given value inside the box with corner (x, y), width w and
  // height h, clipped to the image (a box outside the image or with w or h <= 0 counts 0).
  // Throws core::Exception unless the image is one-channel 8-bit and non-empty.
  static unsigned int countWhitePixels(const core::cvdata::Image& image, int x, int y, int w, int h,
                                       unsigned char value);
};

}  // namespace cvprocess
}  // namespace zorvek

#endif
