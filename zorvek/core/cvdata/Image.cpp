/*
 * Owns a pixel buffer as an IplImage and mirrors its layout in plain fields, with conversion from
 * and to cv::Mat and image files. Buffers are allocated in create(), which copying, assign() and
 * load() all reach, and given up in release(), while moves hand the pointer over. Pixels are
 * copied through mat(), a header over the same memory, so create() must have set the matching
 * layout first. load() checks the file's header before decoding and converts the result to a type
 * that assign() accepts.
 */
#include "zorvek/core/cvdata/Image.h"

#include "zorvek/core/cvdata/ImageFileHeader.h"
#include "zorvek/core/util/Exception.h"
#include "zorvek/core/util/FileLimits.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {

namespace {

// Returns 0 for an unknown code, which create() turns into an exception.
int iplDepth(int bitCode) {
  switch (bitCode) {
    case 8: return IPL_DEPTH_8U;
    case -16: return IPL_DEPTH_16S;
    case 32: return IPL_DEPTH_32F;
    case 64: return IPL_DEPTH_64F;
    default: return 0;
  }
}

// The default stands for code 64: mat() calls this only while there is an image, and create() has
// accepted its code by then.
int cvDepthOf(int bitCode) {
  switch (bitCode) {
    case 8: return CV_8U;
    case -16: return CV_16S;
    case 32: return CV_32F;
    default: return CV_64F;
  }
}

// The reverse mapping, with 0 for depths this class cannot hold, such as CV_16U; load() converts
// those before it calls assign().
int bitCodeOf(int cvDepth) {
  switch (cvDepth) {
    case CV_8U: return 8;
    case CV_16S: return -16;
    case CV_32F: return 32;
    case CV_64F: return 64;
    default: return 0;
  }
}

}  // namespace

Image::Image()
    : CvData(TYPE_IMAGE),
      mBuffer(nullptr),
      mWidth(0),
      mHeight(0),
      mRowStride(0),
      mPixelStride(0),
      mImage(nullptr),
      mChannelCode(0),
      mBitCode(0) {}

Image::Image(int w, int h, int ColorChannels, int BitsPerChannel) : Image() {
  create(w, h, ColorChannels, BitsPerChannel);
  // cvCreateImage() leaves the pixels uninitialised. imageSize counts whole rows, so the padding
  // bytes are cleared too.
  std::memset(mImage->imageData, 0, static_cast<size_t>(mImage->imageSize));
}

// Once the delegated constructor is done, the destructor runs even if the copy throws, and the
// assignment starts from a null image.
Image::Image(const Image& other) : Image() { *this = other; }

Image::Image(Image&& other) noexcept : Image() { takeFrom(other); }

Image::Image(const cv::Mat& m) : Image() { assign(m); }

Image::~Image() { release(); }

void Image::release() {
  if (mImage) cvReleaseImage(&mImage);
  mImage = nullptr;
  mBuffer = nullptr;
  mWidth = mHeight = 0;
  mRowStride = mPixelStride = 0;
  mChannelCode = 0;
  mBitCode = 0;
}

// Overwrites the fields without freeing anything, so this image must be empty before the call.
// other.mImage is nulled first, so that release() only resets other's fields and does not free the
// buffer that has just moved.
void Image::takeFrom(Image& other) {
  mBuffer = other.mBuffer;
  mWidth = other.mWidth;
  mHeight = other.mHeight;
  mRowStride = other.mRowStride;
  mPixelStride = other.mPixelStride;
  mImage = other.mImage;
  mChannelCode = other.mChannelCode;
  mBitCode = other.mBitCode;
  other.mImage = nullptr;
  other.release();
}

// Leaves the image untouched when an argument is refused, as all checks come before release(). New
// pixels are not cleared, and a kept buffer still holds its old values.
void Image::create(int w, int h, int channelCode, int bitCode) {
  if (channelCode != 0 && channelCode != 2) {
    throw Exception("Image::create(): unknown colour channel code " + std::to_string(channelCode) +
                    " (0 = grey, 2 = three channels)");
  }
  const int depth = iplDepth(bitCode);
  if (depth == 0) {
    throw Exception("Image::create(): unknown bits-per-channel code " + std::to_string(bitCode) +
                    " (8, -16, 32 or 64)");
  }
  const int nch = channelCode == 0 ? 1 : 3;
  // The mask removes the sign flag from IPL_DEPTH_16S, leaving 16 bits, or 2 bytes. A row of 5
  // three-channel 8-bit pixels has 15 bytes and is padded to 16; the 3 added in the next check is
  // the most that padding to a multiple of 4 can add.
  const long long rowBytes = static_cast<long long>(w) * nch * ((depth & 255) >> 3);
  if (w <= 0 || h <= 0 || (rowBytes + 3) * h > INT_MAX) {
    throw Exception("Image::create(): bad size " + std::to_string(w) + " x " + std::to_string(h));
  }
  // Pointers into the buffer stay valid in this case only; any other layout frees it.
  if (mImage && mImage->width == w && mImage->height == h && mImage->depth == depth && mImage->nChannels == nch) {
    return;  // same layout: keep the buffer
  }
  // Resets the fields before allocating, so if cvCreateImage() throws, the image is empty and
  // holds no freed pointer.
  release();
  mImage = cvCreateImage(cvSize(w, h), depth, nch);
  mBuffer = reinterpret_cast<unsigned char*>(mImage->imageData);
  mWidth = w;
  mHeight = h;
  mRowStride = static_cast<uint32_t>(mImage->widthStep);
  mPixelStride = static_cast<uint32_t>(nch * ((depth & 255) >> 3));
  mChannelCode = channelCode;
  mBitCode = bitCode;
}

Image& Image::operator=(const Image& other) {
  if (this == &other) return *this;
  if (!other.mImage) {
    release();
    return *this;
  }
  create(other.width(), other.height(), other.mChannelCode, other.mBitCode);
  // mat() yields a temporary header, and copyTo() writes through it into this buffer only because
  // size and type already match; otherwise it would allocate a new matrix and the pixels would be
  // lost.
  other.mat().copyTo(mat());
  return *this;
}

Image& Image::operator=(Image&& other) noexcept {
  // Without this test a self-move would release the very pixels it is about to take.
  if (this == &other) return *this;
  release();
  takeFrom(other);
  return *this;
}

void Image::assign(const cv::Mat& m) {
  if (m.empty()) {
    release();
    return;
  }
  const int bitCode = bitCodeOf(m.depth());
  if (bitCode == 0 || (m.channels() != 1 && m.channels() != 3) || m.dims != 2) {
    throw Exception("Image::assign(): cannot take a cv::Mat of type " + cv::typeToString(m.type()) +
                    " (8U, 16S, 32F or 64F with 1 or 3 channels)");
  }
  // create() may free the buffer that m points into. Assigning the left 320 columns of a 640-wide
  // image to itself, for example, changes the layout, so those pixels are cloned first. In the
  // other case src is only a second header and nothing is copied.
  const cv::Mat src = (mImage && m.data >= imageBuffer() &&
                       m.data < imageBuffer() + mImage->imageSize)
                          ? m.clone()  // a view of this image's own pixels
                          : m;
  create(src.cols, src.rows, src.channels() == 1 ? 0 : 2, bitCode);
  src.copyTo(mat());
}

// The returned header does not own the pixels: it must not be used after this image is released,
// destroyed or given another layout. Passing widthStep makes it skip the row padding.
cv::Mat Image::mat() const {
  if (!mImage) return cv::Mat();
  return cv::Mat(mImage->height, mImage->width, CV_MAKETYPE(cvDepthOf(mBitCode), mImage->nChannels),
                 mImage->imageData, static_cast<size_t>(mImage->widthStep));
}

void Image::load(const std::string& fileName) {
  using util::FileLimits;
  const std::string what = "Image::load(): image file \"" + fileName + "\"";
  std::vector<unsigned char> bytes;
  const std::string problem = util::readWholeFile(fileName, FileLimits::kMaxImageFileBytes, bytes);
  if (!problem.empty()) throw Exception(what + " " + problem);
  // The header's size is checked before a decoder allocates for it.
  const ImageFileHeader header = ImageFileHeader::read(bytes.data(), bytes.size(), what);
  if (header.format.empty()) {
    throw Exception(what + " is not in a known image format (PNG, JPEG, WebP, BMP, PBM/PGM/PPM, PFM, TIFF)");
  }
  // The sides are tested before the product, which is therefore only formed from values within the
  // limit.
  if (header.width < 1 || header.height < 1 || header.width > FileLimits::kMaxImageSide ||
      header.height > FileLimits::kMaxImageSide ||
      static_cast<unsigned long long>(header.width * header.height) > FileLimits::kMaxImagePixels) {
    throw Exception(what + ": " + header.format + " header gives the size " + std::to_string(header.width) + " x " +
                    std::to_string(header.height) + " (1 .. " + std::to_string(FileLimits::kMaxImageSide) +
                    " per side and at most " + std::to_string(FileLimits::kMaxImagePixels) + " pixels are read)");
  }
  if (header.tileWidth > FileLimits::kMaxImageSide || header.tileHeight > FileLimits::kMaxImageSide ||
      static_cast<unsigned long long>(header.tileWidth * header.tileHeight) > FileLimits::kMaxImagePixels) {
    throw Exception(what + ": " + header.format + " header gives the tile size " + std::to_string(header.tileWidth) +
                    " x " + std::to_string(header.tileHeight) + " (at most " +
                    std::to_string(FileLimits::kMaxImageSide) + " per side and " +
                    std::to_string(FileLimits::kMaxImagePixels) + " pixels are read)");
  }
  cv::Mat m;
  try {
    // These flags keep the file's depth and its grey or colour form; without them OpenCV would
    // convert to 8 bits per channel.
    m = cv::imdecode(bytes, cv::IMREAD_ANYDEPTH | cv::IMREAD_ANYCOLOR);
  } catch (const std::exception& e) {
    throw Exception("Image::load(): cannot read image file \"" + fileName + "\": " + e.what());
  }
  if (m.empty()) throw Exception("Image::load(): cannot read image file \"" + fileName + "\"");
  // (An orientation tag may turn the image by 90 degrees.)
  if (static_cast<long long>(m.cols) * m.rows != header.width * header.height) {
    throw Exception(what + " decodes to " + std::to_string(m.cols) + " x " + std::to_string(m.rows) +
                    " where its header gives " + std::to_string(header.width) + " x " + std::to_string(header.height));
  }
  if (m.channels() == 4) {
    cv::Mat bgr;
    // Alpha is dropped, not blended into the colours; of two channels only the first is kept.
    cv::cvtColor(m, bgr, cv::COLOR_BGRA2BGR);
    m = bgr;
  } else if (m.channels() == 2) {
    cv::Mat first;
    cv::extractChannel(m, first, 0);
    m = first;
  }
  // convertTo() without a scale keeps the numbers: a 16-bit value of 40000, too large for CV_16S,
  // becomes 40000.0. Signed 8-bit values fit CV_16S unchanged.
  if (m.depth() == CV_16U || m.depth() == CV_16S || m.depth() == CV_32S) {
    cv::Mat f;
    m.convertTo(f, CV_32F);
    m = f;
  } else if (m.depth() == CV_8S) {
    cv::Mat f;
    m.convertTo(f, CV_16S);
    m = f;
  }
  // This image is first touched here, so a failure in any earlier step leaves its previous pixels
  // in place.
  assign(m);
}

void Image::save(const std::string& fileName) const {
  if (!mImage) throw Exception("Image::save(): empty image, nothing to write to \"" + fileName + "\"");
  bool ok = false;
  std::string why;
  try {
    // imwrite() can fail by returning false or by throwing; both end in the same exception, and
    // only a throw adds a reason to its text.
    ok = cv::imwrite(fileName, mat());
  } catch (const cv::Exception& e) {
    why = std::string(": ") + e.what();
  }
  if (!ok) throw Exception("Image::save(): cannot write image file \"" + fileName + "\"" + why);
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
