/*
 * Moves pixels between Image objects and one OpenGL texture. The three constructors go through
 * create(), which allocates level 0 and fixes its sampling state; load() later overwrites those
 * texels and the two readBack() forms fetch them, after prepareOut() has settled the size of the
 * destination. The two static functions translate an Image's channel count and depth into the
 * transfer format and type for both directions. Texture binding and pixel-store settings belong to
 * the context: the transfers set what they need and leave 0 bound to the target, so callers must
 * bind the texture again before using it.
 */
#include "zorvek/core/cvdata/TextureGpu.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/util/Exception.h"
#include "zorvek/core/util/SystemManager.h"

#include <GL/glew.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace zorvek {
namespace core {
namespace cvdata {

namespace {

void requireContext(const char* operation) {
  if (!SystemManager::hasCurrentContext())
    throw Exception(std::string("TextureGpu::") + operation + "(): no current OpenGL context");
}

}  // namespace

TextureGpu::TextureGpu(int w, int h, unsigned type, unsigned format, unsigned internalFormat, unsigned target)
    : mTexId(0), mTarget(target), mWidth(w), mHeight(h), mType(type), mFormat(format),
      mInternalFormat(internalFormat) {
  if (w <= 0 || h <= 0) throw Exception("TextureGpu::TextureGpu(): the texture size must be positive");
  requireContext("TextureGpu");
  create(nullptr, format, type);
}

// The initializers run the two lookup functions first, so an image they refuse throws before any
// OpenGL call is made.
TextureGpu::TextureGpu(const Image& image, unsigned internalFormat, unsigned target)
    : mTexId(0), mTarget(target), mWidth(image.width()), mHeight(image.height()),
      mType(getTexDataTypeByGivenImage(image)), mFormat(getTexChannelSeqByGivenImage(image)),
      mInternalFormat(internalFormat) {
  requireContext("TextureGpu");
  // Has to precede create(), because glTexImage2D reads the pixel-store state. With this alignment
  // a grey 8-bit row of 5 pixels takes 8 bytes.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);  // Image rows are padded to 4 bytes
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  create(image.imageBuffer(), mFormat, mType);
}

TextureGpu::TextureGpu(const TextureGpu& other)
    : mTexId(0), mTarget(other.mTarget), mWidth(other.mWidth), mHeight(other.mHeight), mType(other.mType),
      mFormat(other.mFormat), mInternalFormat(other.mInternalFormat) {
  requireContext("TextureGpu");
  create(nullptr, mFormat, mType);
  // Copies level 0 inside OpenGL without a detour through client memory; the destination storage
  // must exist already, hence create() first.
  if (GLEW_ARB_copy_image)
    glCopyImageSubData(other.mTexId, other.mTarget, 0, 0, 0, 0, mTexId, mTarget, 0, 0, 0, 0, mWidth, mHeight, 1);
}

TextureGpu::~TextureGpu() {
  if (mTexId != 0 && SystemManager::hasCurrentContext()) glDeleteTextures(1, &mTexId);
}

// Null pixels allocate the storage only and leave the texels undefined.
void TextureGpu::create(const void* pixels, unsigned pixelFormat, unsigned pixelType) {
  glGenTextures(1, &mTexId);
  glBindTexture(mTarget, mTexId);
  // Only level 0 is defined, so the filter must not use mipmaps; OpenGL's default one would make a
  // GL_TEXTURE_2D incomplete. Clamping to the edge also works for rectangle textures, which do not
  // accept repeating.
  glTexParameteri(mTarget, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(mTarget, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(mTarget, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(mTarget, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(mTarget, 0, static_cast<GLint>(mInternalFormat), mWidth, mHeight, 0, pixelFormat, pixelType, pixels);
  glBindTexture(mTarget, 0);
}

void TextureGpu::load(const Image& image) {
  if (image.width() != mWidth || image.height() != mHeight)
    throw Exception("TextureGpu::load(): the image size differs from the texture size");
  glBindTexture(mTarget, mTexId);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  // Rewrites the existing storage, so the texture name and internal format stay the same.
  glTexSubImage2D(mTarget, 0, 0, 0, mWidth, mHeight, getTexChannelSeqByGivenImage(image),
                  getTexDataTypeByGivenImage(image), image.imageBuffer());
  glBindTexture(mTarget, 0);
}

void TextureGpu::prepareOut(Image& out) const {
  if (out.width() == 0) {
    out = Image(mWidth, mHeight, 2, mType == GL_FLOAT ? 32 : 8);
    return;
  }
  if (out.width() != mWidth || out.height() != mHeight)
    throw Exception("TextureGpu::readBack(): the image size differs from the texture size");
}

void TextureGpu::readBack(Image& out) const {
  prepareOut(out);
  const unsigned format = getTexChannelSeqByGivenImage(out);
  const unsigned type = getTexDataTypeByGivenImage(out);
  glBindTexture(mTarget, mTexId);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);  // matches the Image's 4-byte row padding
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  // glGetTexImage gives grey images the red component (no sum over the channels).
  glGetTexImage(mTarget, 0, format, type, out.imageBuffer());
  glBindTexture(mTarget, 0);
}

void TextureGpu::readBack(Image& out, double x, double y, double w, double h) const {
  // Runs before the clipping, so an empty out gets its size even when the region turns out to be
  // empty.
  prepareOut(out);
  // Rounds outwards, then clips: x = 2.3 and w = 4.1 give x0 = 2 and x1 = 7, that is columns 2 to
  // 6; x = -3 and w = 5 give columns 0 and 1.
  const int x0 = std::max(0, static_cast<int>(std::floor(x)));
  const int y0 = std::max(0, static_cast<int>(std::floor(y)));
  const int x1 = std::min(mWidth, static_cast<int>(std::ceil(x + w)));
  const int y1 = std::min(mHeight, static_cast<int>(std::ceil(y + h)));
  if (!(x1 > x0 && y1 > y0)) return;  // empty, outside, or not finite
  // glGetTexImage delivers a whole level, so the region is cut from a temporary. It has out's
  // channels and depth, which lets copyTo write into the region instead of reallocating the
  // target.
  Image whole(mWidth, mHeight, out.channels(), out.bitsPerChannel());
  readBack(whole);
  const cv::Rect region(x0, y0, x1 - x0, y1 - y0);
  cv::Mat target = out.mat();
  whole.mat()(region).copyTo(target(region));
}

unsigned TextureGpu::getTexChannelSeqByGivenImage(const Image& image) {
  switch (image.nChannels()) {
    case 1: return GL_LUMINANCE;
    case 3: return GL_BGR;
    default: throw Exception("TextureGpu::getTexChannelSeqByGivenImage(): the image is empty");
  }
}

unsigned TextureGpu::getTexDataTypeByGivenImage(const Image& image) {
  switch (image.bitsPerChannel()) {
    case 8: return GL_UNSIGNED_BYTE;
    case -16: return GL_SHORT;
    case 32: return GL_FLOAT;
    case 64: throw Exception("TextureGpu::getTexDataTypeByGivenImage(): 64-bit images have no OpenGL pixel type");
    default: throw Exception("TextureGpu::getTexDataTypeByGivenImage(): the image is empty");
  }
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
