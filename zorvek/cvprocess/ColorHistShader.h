#ifndef ZORVEK_CVPROCESS_COLORHISTSHADER_H
#define ZORVEK_CVPROCESS_COLORHISTSHADER_H

#include <memory>

namespace zorvek {
namespace core {
namespace cvdata {
class ColourHist2d;
class Image;
class TextureGpu;
}  // namespace cvdata
}  // namespace core

namespace cvprocess {

class GlFbo;
class GpuPass;

// GPU colour histograms of image regions: one fragment per bin counts the region's pixels of
// its bin (every sampleStepX-th column and sampleStepY-th row; with useMask only where the mask
// texture's red component is above one half) into the first row of the output texture (a float
// texture at least as wide as the bin count). The input texture holds a three-channel 8-bit
// image as TextureGpu uploads it, rows in image order; bins as cvprocess::ColourHist2D (channel
// 0 over its range, 256 unless setHueRange). Borrows the textures. Needs the current OpenGL
// context.
class ColorHistShader {
public:
  // Settings of the shader.
  struct Param {
    Param()
        : binsC1(16),
          binsC2(16),
          binsC3(8),
          width(1),
          height(1),
          useMask(false),
          sampleStepX(1),
          sampleStepY(1),
          maxHistograms(10) {}

    unsigned binsC1;         // bins of the first colour channel
    unsigned binsC2;         // bins of the second colour channel
    unsigned binsC3;         // bins of the third colour channel
    unsigned width;          // input image width, pixels
    unsigned height;         // input image height, pixels
    bool useMask;            // count only pixels of the mask texture
    unsigned sampleStepX;    // pixel step between samples along x
    unsigned sampleStepY;    // pixel step between samples along y
    unsigned maxHistograms;  // histograms computed per run
  };

  // image: the frame the input texture holds (its size must be width x height). param null:
  // the defaults. Throws core::Exception for zero bins or steps, more bins than the width, or
  // an image of another size.
  ColorHistShader(const Param* param, const core::cvdata::Image& image);
  ~ColorHistShader();
  ColorHistShader(const ColorHistShader&) = delete;
  ColorHistShader& operator=(const ColorHistShader&) = delete;

  void setInputs(core::cvdata::TextureGpu* input, core::cvdata::TextureGpu* mask, core::cvdata::TextureGpu* output);
  // Value range of channel 0 (180 for the hue of CvtColour::HSV).
  void setHueRange(unsigned range) { mHueRange = range; }
  // The framebuffer the shader draws with; bound by callers that upload into its textures.
  GlFbo* getCurrentFbo() { return mFbo.get(); }

  // Binds the program and its textures.
  void prepare();
  // Region [x1, x2) x [y1, y2) in pixels, clipped to the image at run().
  void setRegion(int x1, int y1, int x2, int y2);
  // Counts the region's bins into the output texture (core::Exception without textures).
  void run();
  // The last run's bins into hist (of this shader's bin layout), normalised.
  void copyHistoFromGPU(core::cvdata::ColourHist2d& hist);

  const Param& param() const { return mParam; }

private:
  Param mParam;
  unsigned mHueRange;
  int mRegion[4];
  core::cvdata::TextureGpu* mInput;
  core::cvdata::TextureGpu* mMask;
  core::cvdata::TextureGpu* mOutput;
  std::unique_ptr<GpuPass> mPass;
  std::unique_ptr<GlFbo> mFbo;
};

}  // namespace cvprocess
}  // namespace zorvek

#endif
