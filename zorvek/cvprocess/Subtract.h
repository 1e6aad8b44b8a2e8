#ifndef ZORVEK_CVPROCESS_SUBTRACT_H
#define ZORVEK_CVPROCESS_SUBTRACT_H

#include <memory>

namespace zorvek {
namespace core {
namespace cvdata {
class TextureGpu;
}
}  // namespace core

namespace cvprocess {

class GpuPass;

// GPU absolute difference of two textures of one size: output = |a - b| per colour channel,
// alpha 1. Borrows the textures. Needs the current OpenGL context.
class Subtract {
public:
  Subtract(core::cvdata::TextureGpu* a = nullptr, core::cvdata::TextureGpu* b = nullptr,
           core::cvdata::TextureGpu* output = nullptr);
  ~Subtract();
  Subtract(const Subtract&) = delete;
  Subtract& operator=(const Subtract&) = delete;

  void setInputTextures(core::cvdata::TextureGpu* a, core::cvdata::TextureGpu* b) {
    mA = a;
    mB = b;
  }
  void setOutputTexture(core::cvdata::TextureGpu* output) { mOutput = output; }
  // core::Exception when a texture is missing or the sizes differ.
  void apply();

private:
  core::cvdata::TextureGpu* mA;
  core::cvdata::TextureGpu* mB;
  core::cvdata::TextureGpu* mOutput;
  std::unique_ptr<GpuPass> mPass;
};

}  // namespace cvprocess
}  // namespace zorvek

#endif
