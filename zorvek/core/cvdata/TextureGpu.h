#ifndef ZORVEK_CORE_CVDATA_TEXTUREGPU_H
#define ZORVEK_CORE_CVDATA_TEXTUREGPU_H

#include <cstdint>

namespace zorvek {
namespace core {
namespace cvdata {

class Image;

// One OpenGL texture (level 0) with its size and pixel formats: internal format, and the
// transfer format and type that its initial contents use. Owns the texture name (deleted by the
// destructor). Every operation needs a current OpenGL context (core::SystemManager) on the
// calling thread; the constructors throw core::Exception without one.
//
// Row order: texture row 0 is the first row of an uploaded image (the top row of an Image) and
// the first row read back.
class TextureGpu {
public:
  // Empty w x h texture, for example (GL_UNSIGNED_BYTE, GL_RGB, GL_RGB8,
  // GL_TEXTURE_RECTANGLE_ARB); nearest filtering, clamped to the edge. w, h > 0.
  TextureGpu(int w, int h, unsigned type, unsigned format, unsigned internalFormat, unsigned target);
  // Texture of the image's size holding its pixels (format and type of the image, see below).
  TextureGpu(const Image& image, unsigned internalFormat, unsigned target);
  // A new texture of equal size and formats holding a copy of other's contents.
  TextureGpu(const TextureGpu& other);
  TextureGpu& operator=(const TextureGpu&) = delete;
  virtual ~TextureGpu();

  // OpenGL texture name and target (for example GL_TEXTURE_RECTANGLE_ARB).
  uint32_t getTexId() const { return mTexId; }
  uint32_t getTexTargetType() const { return mTarget; }
  int width() const { return mWidth; }
  int height() const { return mHeight; }
  unsigned type() const { return mType; }
  unsigned format() const { return mFormat; }
  unsigned internalFormat() const { return mInternalFormat; }

  // Replaces the contents by the image's pixels; the image must have the texture's size
  // (core::Exception otherwise).
  virtual void load(const Image& image);
  // The whole texture into out, converted to out's format (grey images receive the red
  // component). An empty out becomes a colour image of the texture's size (8 bits, or 32 for a
  // GL_FLOAT texture); another size throws core::Exception.
  virtual void readBack(Image& out) const;
  // The pixels of the region (x, y, w, h: top-left corner and size in pixels, widened to whole
  // pixels and clipped to the texture) into the same pixels of out; out's other pixels are kept.
  // out as above.
  virtual void readBack(Image& out, double x, double y, double w, double h) const;

  // OpenGL transfer format of the image's pixels: GL_LUMINANCE for grey, GL_BGR for colour
  // images (OpenCV's channel order). Throws core::Exception for an empty image.
  static unsigned getTexChannelSeqByGivenImage(const Image& image);
  // OpenGL data type of the image's channels: GL_UNSIGNED_BYTE (8 bits), GL_SHORT (-16),
  // GL_FLOAT (32). 64-bit images have no OpenGL transfer type: core::Exception.
  static unsigned getTexDataTypeByGivenImage(const Image& image);

private:
  void create(const void* pixels, unsigned pixelFormat, unsigned pixelType);
  void prepareOut(Image& out) const;

  uint32_t mTexId;
  uint32_t mTarget;
  int mWidth;
  int mHeight;
  unsigned mType;
  unsigned mFormat;
  unsigned mInternalFormat;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
