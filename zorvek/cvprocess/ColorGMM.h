#ifndef ZORVEK_CVPROCESS_COLORGMM_H
#define ZORVEK_CVPROCESS_COLORGMM_H

#include <memory>

namespace zorvek {
namespace core {
namespace cvdata {
class ColorGMM;
class TextureGpu;
}  // namespace cvdata
}  // namespace core

namespace cvprocess {

class GpuPass;

// GPU segmentation of a texture by a colour Gaussian-mixture model (at most 8 components of at
// most 3 dimensions). The input texture holds an 8-bit three-channel image as TextureGpu
// uploads it (the image's first channel is the mixture's first dimension); every output pixel
// becomes (v, v, v, 1) with v = 1 where the mixture value exceeds the model's threshold, else 0
// (binaryOutput), or v = the mixture value clamped to [0, 1]. Borrows the model and the
// textures; reads the model at every apply(). Needs the current OpenGL context.
class ColorGMM {
public:
  // Settings of the segmenter.
  struct Param {
    Param() : binaryOutput(false) {}

    bool binaryOutput;  // write 255 / 0 instead of the mixture likelihood
  };

  // param null: the defaults. Throws core::Exception for a null model or one beyond the limits.
  ColorGMM(const core::cvdata::ColorGMM* model, const Param* param);
  ~ColorGMM();
  ColorGMM(const ColorGMM&) = delete;
  ColorGMM& operator=(const ColorGMM&) = delete;

  void setInputTexture(core::cvdata::TextureGpu* input) { mInput = input; }
  void setOutputTexture(core::cvdata::TextureGpu* output) { mOutput = output; }
  // Segments the input into the output (same size; core::Exception otherwise or when missing).
  void apply();

private:
  const core::cvdata::ColorGMM* mModel;
  Param mParam;
  core::cvdata::TextureGpu* mInput;
  core::cvdata::TextureGpu* mOutput;
  std::unique_ptr<GpuPass> mPass;
};

}  // namespace cvprocess
}  // namespace zorvek

#endif
