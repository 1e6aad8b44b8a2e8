#ifndef ZORVEK_CVPROCESS_FLIPV_H
#define ZORVEK_CVPROCESS_FLIPV_H

#include <memory>

namespace zorvek {
namespace core {
namespace cvdata {
class TextureGpu;
}
}  // namespace core
namespace cvprocess {

class GlFbo;

// GPU filter: writes the input texture, flipped vertically (row r to row h - 1 - r), into the
// output texture (a framebuffer blit). Borrows both textures, which must be colour textures of
// equal size and different names; owns a framebuffer object of its own. Needs a current OpenGL
// context (the constructor throws core::Exception without one). apply() leaves the framebuffer
// binding as it found it.
class FlipV {
public:
  FlipV(core::cvdata::TextureGpu* input = nullptr, core::cvdata::TextureGpu* output = nullptr);
  ~FlipV();

  void setInputTexture(core::cvdata::TextureGpu* input) { mInput = input; }
  void setOutputTexture(core::cvdata::TextureGpu* output) { mOutput = output; }
  core::cvdata::TextureGpu* inputTexture() const { return mInput; }
  core::cvdata::TextureGpu* outputTexture() const { return mOutput; }

  // Throws core::Exception when a texture is missing, the sizes differ or input is output.
  void apply();

private:
  FlipV(const FlipV&) = delete;
  FlipV& operator=(const FlipV&) = delete;

  core::cvdata::TextureGpu* mInput;
  core::cvdata::TextureGpu* mOutput;
  std::unique_ptr<GlFbo> mReadFbo;
  std::unique_ptr<GlFbo> mDrawFbo;
};

}  // namespace cvprocess
}  // namespace zorvek

#endif
