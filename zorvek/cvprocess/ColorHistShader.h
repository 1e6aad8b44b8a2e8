#ifndef ZORVEK_CVPROCESS_COLORHISTSHADER_H
#define ZORVEK_CVPROCESS_COLORHISTSHADER_H

namespace zorvek {
namespace cvprocess {

// GPU colour histograms of image regions.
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
};

}  // namespace cvprocess
}  // namespace zorvek

#endif
