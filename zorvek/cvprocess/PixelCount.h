#ifndef ZORVEK_CVPROCESS_PIXELCOUNT_H
#define ZORVEK_CVPROCESS_PIXELCOUNT_H

#include <cstdint>
#include <memory>

namespace zorvek {
namespace core {
namespace cvdata {
class TextureGpu;
}
}  // namespace core

namespace cvprocess {

class GlFbo;
class GpuPass;

// GPU count of the pixels of a texture whose red component is above one half: a tiled
// reduction, one fragment per tile (at most maxTiles tiles) writes its tile's count into the
// output texture (an unsigned-integer RGBA texture: low and high 16 bits in red and green),
// and only the tile counts are read back and summed. Borrows the textures. Needs the current
// OpenGL context.
class PixelCount {
public:
  PixelCount();
  ~PixelCount();
  PixelCount(const PixelCount&) = delete;
  PixelCount& operator=(const PixelCount&) = delete;

  // At least 1 (core::Exception otherwise).
  void setMaxTiles(unsigned n);
  unsigned maxTiles() const { return mMaxTiles; }
  void setInputTexture(core::cvdata::TextureGpu* input) { mInput = input; }
  // Must hold at least the tile grid (it is as large as the input in practice).
  void setOutputTexture(core::cvdata::TextureGpu* output) { mOutput = output; }

  // Counts; core::Exception when a texture is missing or the output is too small.
  void apply();
  uint32_t getCount() const { return mCount; }

private:
  core::cvdata::TextureGpu* mInput;
  core::cvdata::TextureGpu* mOutput;
  unsigned mMaxTiles;
  uint32_t mCount;
  std::unique_ptr<GpuPass> mPass;
  std::unique_ptr<GlFbo> mReadFbo;
};

}  // namespace cvprocess
}  // namespace zorvek

#endif
