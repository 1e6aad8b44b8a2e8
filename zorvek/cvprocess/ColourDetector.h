#ifndef ZORVEK_CVPROCESS_COLOURDETECTOR_H
#define ZORVEK_CVPROCESS_COLOURDETECTOR_H

namespace zorvek {
namespace core {
namespace cvdata {
class ColorGMM;
class Image;
}  // namespace cvdata
}  // namespace core

namespace cvprocess {

// CPU segmentation of a frame by a colour mixture: 255 where the pixel's colour belongs to the
// mixture, 0 elsewhere. Borrows the mixture. One thread per object.
class ColourDetector {
public:
  struct Param {
    Param() : firstChannel(0) {}
    unsigned firstChannel;  // channel of the mixture's first dimension
  };

  // param null: the defaults. Throws core::Exception for a null model.
  ColourDetector(const core::cvdata::ColorGMM* model, const Param* param);

  // frame: 8-bit, with at least firstChannel + the mixture's dimension channels; mask is made
  // one-channel 8-bit of the frame size when it does not fit. Throws core::Exception otherwise.
  void preProcess(const core::cvdata::Image& frame, core::cvdata::Image& mask) const;

private:
  const core::cvdata::ColorGMM* mModel;
  Param mParam;
};

}  // namespace cvprocess
}  // namespace zorvek

#endif
