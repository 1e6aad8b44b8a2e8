#ifndef ZORVEK_CORE_CVDATA_IMAGE_H
#define ZORVEK_CORE_CVDATA_IMAGE_H

#include "zorvek/core/cvdata/CvData.h"

#include <opencv2/core/core_c.h>
#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <string>

namespace zorvek {
namespace core {
namespace cvdata {

// A camera or work image: owns one OpenCV IplImage (pixel buffer with rows aligned to 4 bytes,
// so the row stride may exceed width x bytes per pixel). An empty image (Image()) has no
// IplImage: iplImage() and imageBuffer() are null, width and height 0.
//
// Format codes of the constructor:
//   ColorChannels  0 = grey (1 channel), 2 = colour (3 channels, OpenCV's BGR order)
//   BitsPerChannel 8 = unsigned 8-bit, -16 = signed 16-bit, 32 = float, 64 = double
// Errors (bad size, unknown code, unreadable or unwritable file, unsupported cv::Mat) throw
// zorvek::core::Exception with a message naming the operation and the value.
//
// Colour order, the one rule of the libraries: every colour image (camera frames, loaded
// files, read-backs, drawings) is BGR, channel 0 blue, as OpenCV loads, draws and saves it.
// TextureGpu uploads and reads back three channels as GL_BGR, so a texture's red is the
// image's red, and a cvScalar colour is (blue, green, red). A conversion written for frames in
// red-first order is applied as the conversion that gives the same values on BGR frames: an
// RGB -> HSV (or RGB -> grey) for true colours becomes BGR -> HSV (BGR -> grey), and a
// BGR -> HSV whose values were fitted on red-first frames (red and blue exchanged) becomes
// RGB -> HSV.
class Image : public CvData {
public:
  Image();
  // w x h pixels, zero-filled; w and h must be positive.
  Image(int w, int h, int ColorChannels, int BitsPerChannel);
  Image(const Image& other);
  Image(Image&& other) noexcept;
  // Copy of the pixels of m: CV_8U, CV_16S, CV_32F or CV_64F with 1 or 3 channels (any row
  // stride); an empty m gives an empty image.
  explicit Image(const cv::Mat& m);
  ~Image() override;

  // Takes size, format and pixels of other; keeps its own buffer when size and format agree.
  Image& operator=(const Image& other);
  Image& operator=(Image&& other) noexcept;
  // Same as operator= from an Image made of m.
  void assign(const cv::Mat& m);

  // A new equal image; the caller owns it.
  virtual Image* clone() const { return new Image(*this); }

  // Channel code (0 or 2) and bit code (8, -16, 32, 64); 0 and 0 for an empty image.
  int channels() const { return mChannelCode; }
  int bitsPerChannel() const { return mBitCode; }
  int nChannels() const { return mImage ? mImage->nChannels : 0; }
  int widthStep() const { return static_cast<int>(mRowStride); }

  IplImage* iplImage() const { return mImage; }
  int width() const { return mWidth; }
  int height() const { return mHeight; }
  unsigned char* imageBuffer() const { return mBuffer; }
  // Address of byte c of pixel (x, y): buffer + y * row stride + x * pixel stride + c (bytes).
  // No bound check: x < width, y < height, c < bytes per pixel are the caller's to keep.
  unsigned char* operator()(uint32_t x, uint32_t y, uint32_t c) const {
    return mBuffer + y * mRowStride + x * mPixelStride + c;
  }

  // cv::Mat view of the same pixels (valid until the image is reallocated or destroyed); empty
  // for an empty image.
  cv::Mat mat() const;

  // Replaces this image by the file's pixels: grey files become grey, others colour (alpha
  // dropped); 8-bit files give 8 bits, 16-bit files 32 (float, values kept), float files 32.
  // Reads PNG, JPEG, WebP, BMP, PBM/PGM/PPM, PFM and TIFF, told apart by the content. Before
  // decoding, the file must be a regular file of at most util::FileLimits::kMaxImageFileBytes
  // and its header must give a size (and a tiled TIFF's tile size) within kMaxImageSide per side
  // and kMaxImagePixels, read as the decoder that OpenCV picks for the bytes reads it (bytes that
  // another of its decoders would claim are refused); anything else throws Exception naming the
  // file, and the image is left unchanged.
  void load(const std::string& fileName);
  // Writes the pixels in the format the file name's extension selects. Throws for an empty image
  // or when the file cannot be written in that format.
  void save(const std::string& fileName) const;

private:
  void create(int w, int h, int channelCode, int bitCode);
  void release();
  void takeFrom(Image& other);  // steals other's IplImage; other becomes empty

  unsigned char* mBuffer;  // first pixel byte
  int mWidth;
  int mHeight;
  uint32_t mRowStride;    // bytes
  uint32_t mPixelStride;  // bytes
  IplImage* mImage;
  int mChannelCode;
  int mBitCode;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
