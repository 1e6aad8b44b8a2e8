#ifndef ZORVEK_CVPROCESS_COLORGMM_H
#define ZORVEK_CVPROCESS_COLORGMM_H

namespace zorvek {
namespace cvprocess {

// GPU segmentation of a texture by a colour Gaussian-mixture model.
class ColorGMM {
public:
  // Settings of the segmenter.
  struct Param {
    Param() : binaryOutput(false) {}

    bool binaryOutput;  // write 255 / 0 instead of the mixture likelihood
  };
};

}  // namespace cvprocess
}  // namespace zorvek

#endif
