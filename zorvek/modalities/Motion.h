#ifndef ZORVEK_MODALITIES_MOTION_H
#define ZORVEK_MODALITIES_MOTION_H

#include "zorvek/core/util/InitGuard.h"
#include "zorvek/modalities/Modality.h"

#include <boost/shared_ptr.hpp>

#include <memory>
#include <vector>

namespace zorvek {
namespace cvprocess {
class MotionSegment;
}

namespace modalities {

// Pixel-level modality scoring each target by the share of moving pixels inside the axis-aligned
// screen box of its first link (link 0): residual = 1 - moving pixels / box area.
//
// preProcess(image), on the application's own object once per frame, updates the camera's
// motion-history image (cvprocess::MotionSegment), thresholds it into a 0/1 motion mask and
// builds the mask's inclusive integral image. History images and integral images are class-wide,
// one entry per camera, shared by every Motion of that camera, so the tracker's clones read what
// the application's object preprocessed. Owns its mask image and segmenter. No OpenGL; one
// thread; preProcess of one object and matchPixLevel of another on the same camera must not
// overlap.
class Motion : public Modality {
public:
  // Online parameter, default 1.0: variance of the motion residual; records get R = 1 / variance.
  static constexpr unsigned int motionVariance = 0x10000;

  // Modality's checks and messages; a negative camIdx throws as well, since the modality keeps
  // per-camera data. Does not run init().
  Motion(modelprojection::Warp* warp, int camIdx);
  // Copies motionVariance, then runs init().
  Motion(const Motion& other);
  ~Motion() override;

  // Reads the camera size from the warp's sensor, makes the mask and the segmenter. Makes the
  // camera's class-wide history image and integral image when they are missing or of another
  // size (a fresh integral image is all zero: no motion); entries of the right size are kept, so
  // the init() of a clone does not wipe what the application's object preprocessed.
  void init() override;

  Modality* clone() const override { return new Motion(*this); }

  using Modality::preProcess;
  // image: the camera frame, 8-bit grey or three-channel, of the camera size. With children the
  // image goes to Modality::preProcess(const CvData&) only. Returns 0. Throws when init() has
  // not run or the frame does not fit.
  int preProcess(const core::cvdata::Image& image) override;

  // For every target: count of mask pixels in the box (x1, x2] x (y1, y2] of its link-0 screen
  // box, edges truncated and clamped to the image; fraction = count / (w h) of the unclamped box
  // (0 for a box of zero area); writes residual = 1 - fraction, R = 1 / motionVariance, p0 = 0,
  // pFA = 0.1 and nothing else. Returns 0. Throws when init() has not run or meas holds fewer
  // records than there are targets.
  int matchPixLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_PIXPtrVector& meas,
                    size_t part) override;

private:
  std::unique_ptr<core::cvdata::Image> mMotionMask;
  std::unique_ptr<cvprocess::MotionSegment> mMotionSegment;
  int mResx;
  int mResy;
  core::util::InitGuard mInitGuard{"Motion"};

  static std::vector<boost::shared_ptr<core::cvdata::Image>> mMotionHistoryImages;
  // mResx * mResy values per camera, made together with the camera's history image.
  static std::vector<boost::shared_ptr<unsigned int[]>> mMotionIntegralImages;
};

}  // namespace modalities
}  // namespace zorvek

#endif
