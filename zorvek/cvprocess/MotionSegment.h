#ifndef ZORVEK_CVPROCESS_MOTIONSEGMENT_H
#define ZORVEK_CVPROCESS_MOTIONSEGMENT_H

#include <boost/shared_ptr.hpp>
#include <opencv2/core/mat.hpp>

namespace zorvek {
namespace core {
namespace cvdata {
class Image;
}
}  // namespace core

namespace cvprocess {

// Motion-history segmenter for frames of a fixed size: a pixel moves when its grey value differs
// from the previous frame's by more than kDiffThreshold grey levels. The history of a moving
// pixel is set to its maximum and then decays by one step per frame without motion, so motion
// seen in frame k stays above 0 in the history of frames k .. k + kHistoryFrames - 1 and is 0
// from frame k + kHistoryFrames on. The first frame has no predecessor and shows no motion.
// Owns its previous grey frame and history; one thread.
class MotionSegment {
public:
  static constexpr int kDiffThreshold = 30;  // grey levels; well above sensor noise of a few levels
  static constexpr int kHistoryFrames = 3;   // frames a motion stays visible in the history

  // Segmenter for frames of width x height pixels (both positive, else core::Exception).
  MotionSegment(int width, int height);

  // Adds frame (8-bit, grey or three-channel BGR, of the segmenter's size) to the history and
  // writes the history into *mhi as a one-channel 8-bit image of the segmenter's size: 255 where
  // the pixel moved in this frame, 255 * (kHistoryFrames - a) / kHistoryFrames for motion a
  // frames ago, 0 without recent motion. A null mhi, or one of another size or format, receives
  // a new image. Returns 0. Throws core::Exception for a null frame or one of another size or
  // format; the history is then unchanged.
  int getMHI(const core::cvdata::Image* frame, boost::shared_ptr<core::cvdata::Image>& mhi);

  int width() const { return mWidth; }
  int height() const { return mHeight; }

private:
  int mWidth;
  int mHeight;
  cv::Mat mPrevGrey;  // empty before the first frame
  cv::Mat mHistory;   // CV_8U, frames of motion left per pixel (0 .. kHistoryFrames)
};

}  // namespace cvprocess
}  // namespace zorvek

#endif
