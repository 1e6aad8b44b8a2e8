/*
 * Turns a frame into a 255 / 0 mask by asking the mixture about each pixel's colour. The
 * constructor rejects a null mixture, so preProcess() uses it without a check; the mixture must
 * outlive the detector. preProcess() checks the frame, makes the mask fit and then writes each of
 * its pixels.
 */
#include "zorvek/cvprocess/ColourDetector.h"

#include "zorvek/core/cvdata/ColorGMM.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/util/Exception.h"

#include <vector>

namespace zorvek {
namespace cvprocess {

using core::cvdata::Image;

ColourDetector::ColourDetector(const core::cvdata::ColorGMM* model, const Param* param)
    : mModel(model), mParam(param ? *param : Param()) {
  if (model == nullptr) throw core::Exception("ColourDetector::ColourDetector(): no colour model given");
}

void ColourDetector::preProcess(const Image& frame, Image& mask) const {
  const unsigned dim = mModel->dimension();
  const int channels = frame.nChannels();
  // With firstChannel 1 and a mixture of 2 dimensions, the frame needs at least 3 channels.
  if (frame.iplImage() == nullptr || frame.bitsPerChannel() != 8 ||
      static_cast<unsigned>(channels) < mParam.firstChannel + dim)
    throw core::Exception("ColourDetector::preProcess(): the frame must be an 8-bit image with the mixture's channels");
  if (mask.width() != frame.width() || mask.height() != frame.height() || mask.nChannels() != 1 ||
      mask.bitsPerChannel() != 8)
    mask = Image(frame.width(), frame.height(), 0, 8);
  std::vector<double> x(dim);
  for (int y = 0; y < frame.height(); ++y) {
    // Starts at firstChannel and advances by whole pixels, so in[0] is the mixture's first
    // dimension throughout the row.
    const unsigned char* in = frame(0, static_cast<uint32_t>(y), mParam.firstChannel);
    unsigned char* out = mask(0, static_cast<uint32_t>(y), 0);
    for (int px = 0; px < frame.width(); ++px, in += channels) {
      for (unsigned i = 0; i < dim; ++i) x[i] = in[i];
      out[px] = mModel->contains(x.data()) ? 255 : 0;
    }
  }
}

}  // namespace cvprocess
}  // namespace zorvek
