/*
 * Feeds frames to an OpenCV MOG2 subtractor and copies out its mask and background estimate. The
 * constructor configures the subtractor once; each update checks its input, shapes the output
 * images, applies the frame and reads the results back. The model, frame size and first-frame flag
 * persist between updates, and the checks come first, so a rejected frame leaves them unchanged.
 */
#include "zorvek/cvprocess/BackgroundSub.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/util/Exception.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>

namespace zorvek {
namespace cvprocess {

using core::cvdata::Image;

struct BackgroundSub::Impl {
  cv::Ptr<cv::BackgroundSubtractorMOG2> mog;
  cv::Size size;
  bool first = true;
};

BackgroundSub::BackgroundSub(const Param* param) : mParam(param ? *param : Param()), mImpl(new Impl) {
  cv::Ptr<cv::BackgroundSubtractorMOG2> m = cv::createBackgroundSubtractorMOG2(500, mParam.varThresholdBg, mParam.detectShadows);
  // A count of 0 or -3 becomes 1 here, while param() still reports the value given.
  m->setNMixtures(mParam.nGaussians > 0 ? mParam.nGaussians : 1);
  m->setBackgroundRatio(mParam.backgroundRatio);
  m->setVarThresholdGen(mParam.varThresholdGen);
  m->setVarInit(mParam.varInit);
  m->setComplexityReductionThreshold(mParam.complexityReduction);
  m->setShadowThreshold(mParam.shadowThreshold);
  m->setShadowValue(127);
  mImpl->mog = m;
}

BackgroundSub::~BackgroundSub() = default;

void BackgroundSub::UpdatePixelBackgroundGMM(const Image& frame, Image& background, Image* foreground) {
  const cv::Mat in = frame.mat();
  if (in.empty() || in.depth() != CV_8U || (in.channels() != 1 && in.channels() != 3))
    throw core::Exception("BackgroundSub::UpdatePixelBackgroundGMM(): the frame must be a non-empty 8-bit image");
  if (foreground == nullptr) {
    throw core::Exception("BackgroundSub::UpdatePixelBackgroundGMM(): no foreground image given");
  }
  if (!mImpl->first && in.size() != mImpl->size)
    throw core::Exception("BackgroundSub::UpdatePixelBackgroundGMM(): the frame size changed");

  // copyTo below reuses the destination's pixels only if size and type match; otherwise it
  // allocates a new buffer for the Mat it was handed.
  if (foreground->width() != in.cols || foreground->height() != in.rows || foreground->nChannels() != 1 ||
      foreground->bitsPerChannel() != 8)
    *foreground = Image(in.cols, in.rows, 0, 8);
  if (background.width() != in.cols || background.height() != in.rows || background.nChannels() != 3 ||
      background.bitsPerChannel() != 8)
    background = Image(in.cols, in.rows, 2, 8);

  // The first frame initialises the model at full rate; afterwards the configured rate applies.
  const double rate = mImpl->first ? 1.0 : mParam.learningRate;
  cv::Mat mask;
  mImpl->mog->apply(in, mask, rate);
  mImpl->first = false;
  mImpl->size = in.size();
  // A median picks an existing value, so the mask gains no new levels; a lone 255 among eight
  // zeros becomes 0.
  if (mParam.postFiltering) cv::medianBlur(mask, mask, 3);
  mask.copyTo(foreground->mat());

  cv::Mat bg;
  mImpl->mog->getBackgroundImage(bg);
  // One-channel frames give a one-channel estimate, expanded here to fit the three-channel output.
  if (bg.channels() == 1) cv::cvtColor(bg, bg, cv::COLOR_GRAY2BGR);
  bg.copyTo(background.mat());
}

}  // namespace cvprocess
}  // namespace zorvek
