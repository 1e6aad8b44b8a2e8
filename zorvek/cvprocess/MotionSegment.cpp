/*
 * Turns a sequence of frames into an image of recent motion. Each getMHI() call compares the grey
 * frame with the one kept from the call before, updates a per-pixel countdown and scales it to 0
 * .. 255 for the caller. The frame checks run before any state changes, so a rejected frame does
 * not disturb the sequence.
 */
#include "zorvek/cvprocess/MotionSegment.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/util/Exception.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <string>

namespace zorvek {
namespace cvprocess {

using core::cvdata::Image;

MotionSegment::MotionSegment(int width, int height) : mWidth(width), mHeight(height) {
  if (width <= 0 || height <= 0)
    throw core::Exception("MotionSegment::MotionSegment(): image size " + std::to_string(width) + " x " +
                          std::to_string(height) + " must be positive");
  mHistory = cv::Mat::zeros(height, width, CV_8UC1);
}

int MotionSegment::getMHI(const Image* frame, boost::shared_ptr<Image>& mhi) {
  if (frame == nullptr) throw core::Exception("MotionSegment::getMHI(): no frame given");
  if (frame->width() != mWidth || frame->height() != mHeight)
    throw core::Exception("MotionSegment::getMHI(): frame size " + std::to_string(frame->width()) + " x " +
                          std::to_string(frame->height()) + " differs from the segmenter's " +
                          std::to_string(mWidth) + " x " + std::to_string(mHeight));
  if (frame->bitsPerChannel() != 8 || (frame->nChannels() != 1 && frame->nChannels() != 3))
    throw core::Exception("MotionSegment::getMHI(): the frame must be 8-bit grey or three-channel");

  // The clone matters for grey input: mPrevGrey keeps this matrix until the next call, and a plain
  // assignment would share the caller's pixels.
  cv::Mat grey;
  if (frame->nChannels() == 3)
    cv::cvtColor(frame->mat(), grey, cv::COLOR_BGR2GRAY);
  else
    grey = frame->mat().clone();

  // Decay, then renew the history where the frame difference exceeds the threshold.
  cv::subtract(mHistory, cv::Scalar(1), mHistory);  // saturates at 0
  if (!mPrevGrey.empty()) {
    cv::Mat diff, moving;
    cv::absdiff(grey, mPrevGrey, diff);
    // The comparison is strict: a difference of 30 is no motion, 31 is. Renewing after the decay
    // leaves a moving pixel at exactly 3.
    cv::compare(diff, cv::Scalar(kDiffThreshold), moving, cv::CMP_GT);
    mHistory.setTo(cv::Scalar(kHistoryFrames), moving);
  }
  mPrevGrey = grey;

  if (!mhi || mhi->width() != mWidth || mhi->height() != mHeight || mhi->nChannels() != 1 ||
      mhi->bitsPerChannel() != 8)
    mhi.reset(new Image(mWidth, mHeight, 0, 8));
  cv::Mat out = mhi->mat();
  // The factor is 85, so counts 3, 2, 1 and 0 become 255, 170, 85 and 0.
  mHistory.convertTo(out, CV_8U, 255.0 / kHistoryFrames);
  return 0;
}

}  // namespace cvprocess
}  // namespace zorvek
