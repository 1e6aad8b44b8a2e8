#ifndef ZORVEK_CVPROCESS_CVTCOLOUR_H
#define ZORVEK_CVPROCESS_CVTCOLOUR_H

namespace zorvek {
namespace core {
namespace cvdata {
class Image;
}
}  // namespace core

namespace cvprocess {

// Colour conversion between the image formats the modalities work in. Stateless; any thread.
class CvtColour {
public:
  // Format codes. Only the pairs listed at cvtColour are converted.
  enum ColourFormat : int {
    RGB = 0,   // three channels, 8-bit, red first
    HSV = 1,   // three channels, 8-bit: hue 0..179 (degrees / 2), saturation, value 0..255
    GREY = 2,  // one channel, 8-bit
    BGR = 4    // the camera's colour frames: three channels, 8-bit, OpenCV's BGR order
  };

  // Converts src (format from) into dst (format to); dst is (re)made with src's size and the
  // target format when it does not fit. Supported: BGR -> GREY and RGB -> GREY (OpenCV's
  // luminance weights), RGB -> HSV and BGR -> HSV (OpenCV's 8-bit HSV), BGR <-> RGB (red and
  // blue exchanged), and any format into itself (a copy). Throws core::Exception naming the codes for another pair, or when src does
  // not have the layout of its format.
  static void cvtColour(const core::cvdata::Image& src, int from, int to, core::cvdata::Image& dst);
};

}  // namespace cvprocess
}  // namespace zorvek

#endif
