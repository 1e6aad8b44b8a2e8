#ifndef ZORVEK_CORE_CVDATA_IMAGEFILEHEADER_H
#define ZORVEK_CORE_CVDATA_IMAGEFILEHEADER_H

#include <cstddef>
#include <string>

namespace zorvek {
namespace core {
namespace cvdata {

// Image size read from the header of an image file in memory, before any decoder runs, so that
// a header claiming a huge size is refused without allocating. Knows PNG, JPEG, WebP, BMP,
// PBM/PGM/PPM, PFM and TIFF, each as the decoder that OpenCV picks for the bytes reads it; used
// by Image::load.
struct ImageFileHeader {
  std::string format;  // "PNG", "JPEG", ...; empty when the format is not one of those above
  long long width = 0;
  long long height = 0;
  long long tileWidth = 0;  // a tiled TIFF's tile, which the decoder allocates whole; else 0
  long long tileHeight = 0;

  // Empty format when the bytes are no known format; a known format whose header is cut short,
  // gives no size, gives a TIFF size entry twice, or whose bytes also carry the signature that
  // another of OpenCV's decoders claims first, throws zorvek::core::Exception with the reason
  // after "what".
  static ImageFileHeader read(const unsigned char* bytes, size_t size, const std::string& what);
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
