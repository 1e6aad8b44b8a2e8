// HandDetector: skin segmentation of the frame (mixture on the GPU, HSV box).

#include "zorvek/detector/HandDetector.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/TextureGpu.h"
#include "zorvek/cvprocess/ColorGMM.h"

#include <opencv2/imgproc/imgproc_c.h>

namespace zorvek {
namespace detector {

void HandDetector::segmentSmoothedFrame() {
  // The skin mixture and the HSV box were fitted to hue and saturation from frames in red-first
  // order read as BGR (red and blue exchanged). The frames here are BGR: reading them as RGB
  // gives those same values.
  cvCvtColor(mSmoothImage->iplImage(), mHsvImage->iplImage(), CV_RGB2HSV);
  segmentImageByGMM();
}

void HandDetector::segmentImageByGMM() {
  mInputTexture->load(*mHsvImage);
  mSegmenter->apply();
  mOutputTexture->readBack(*mHsvImage);
  // The segmenter writes (v, v, v): every channel order gives the same grey value.
  cvCvtColor(mHsvImage->iplImage(), mMaskImage->iplImage(), CV_RGB2GRAY);
  IplImage* m = mMaskImage->iplImage();
  cvErode(m, m, mStructElem.get(), 1);
  cvDilate(m, m, mStructElem.get(), 1);
  cvDilate(m, m, mStructElem.get(), 1);
  cvErode(m, m, mStructElem.get(), 1);
}

void HandDetector::segmentImageByHSVBoxes() {
  const int W = mParam.imageWidth, H = mParam.imageHeight;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const unsigned char* c = (*mHsvImage)(x, y, 0);
      const bool in = mParam.hueMin <= c[0] && c[0] <= mParam.hueMax && mParam.satMin <= c[1] &&
                      c[1] <= mParam.satMax && mParam.valMin <= c[2] && c[2] <= mParam.valMax;
      *(*mMaskImage)(x, y, 0) = in ? 255 : 0;
    }
  }
  cvDilate(mMaskImage->iplImage(), mMaskImage->iplImage(), nullptr, 1);
  cvErode(mMaskImage->iplImage(), mMaskImage->iplImage(), nullptr, 1);
}

}  // namespace detector
}  // namespace zorvek
