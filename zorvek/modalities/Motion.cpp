/*
 * Scores how much motion lies inside each target's projected box. For every frame, preProcess
 * updates a motion history image, turns it into a 0/1 mask and sums that into an integral image,
 * so matchPixLevel needs four lookups per target whatever the box size. The history and integral
 * images are static, one pair per camera index, and instances on the same camera share them, while
 * mask and segmenter belong to the instance. init() must run before matching, and matches reflect
 * the last frame processed for that camera.
 */
#include "zorvek/modalities/Motion.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/cvprocess/CV.h"
#include "zorvek/cvprocess/MotionSegment.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/Math.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/modelprojection/Warp.h"

#include <opencv2/imgproc/imgproc_c.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace zorvek {
namespace modalities {

using core::cvdata::Image;

std::vector<boost::shared_ptr<Image>> Motion::mMotionHistoryImages;
std::vector<boost::shared_ptr<unsigned int[]>> Motion::mMotionIntegralImages;

namespace {
constexpr double kFalseAlarmRate = 0.1;

// Box edge to a pixel index: truncation toward zero, clamped to 0 .. hi. Clamping before the
// conversion keeps boxes far outside the image (or NaN) well defined.
int edgeIndex(double v, int hi) {
  // Written as a negation so that NaN also lands here. With hi = 639, -3 gives 0, 12.9 gives 12
  // and 700 gives 639.
  if (!(v > 0.0)) return 0;
  if (v >= static_cast<double>(hi)) return hi;
  return math::Math::getCrop<int>(static_cast<int>(v), 0, hi);
}
}  // namespace

Motion::Motion(modelprojection::Warp* warp, int camIdx) : Modality(warp, camIdx), mResx(0), mResy(0) {
  if (camIdx < 0)
    throw ModalitiesException("Motion::Motion(): camera index " + std::to_string(camIdx) +
                              " is negative, the modality keeps per-camera images");
  addParameter<double>(motionVariance, 1.0);
}

Motion::Motion(const Motion& other) : Modality(other), mResx(0), mResy(0) {
  addParameter<double>(motionVariance, other.getParameter<double>(motionVariance));
  init();
}

Motion::~Motion() = default;

void Motion::init() {
  Modality::init();
  // Marked ready again only at the end, so an init() that throws part-way leaves the instance
  // refusing to work.
  mInitGuard.invalidate();
  getWarp()->getImageSensor(static_cast<unsigned>(mCamIdx))->projectionLayerSize(mResx, mResy);
  const size_t nSensors = getWarp()->getImageSensorCount();
  if (mMotionHistoryImages.size() < nSensors) mMotionHistoryImages.resize(nSensors);
  if (mMotionIntegralImages.size() < nSensors) mMotionIntegralImages.resize(nSensors);

  boost::shared_ptr<Image>& history = mMotionHistoryImages[mCamIdx];
  boost::shared_ptr<unsigned int[]>& integral = mMotionIntegralImages[mCamIdx];
  // Images that already fit are kept with their contents, so a clone or a second init() does not
  // erase the motion gathered so far.
  const bool fits = history && history->width() == mResx && history->height() == mResy && integral;
  if (!fits) {
    history.reset(new Image(mResx, mResy, 0, 8));
    const size_t n = static_cast<size_t>(mResx) * static_cast<size_t>(mResy);
    integral.reset(new unsigned int[n]);
    // new[] leaves the counts undefined; zeros mean no motion, so a match before the first frame
    // gives residual 1.
    std::memset(integral.get(), 0, n * sizeof(unsigned int));
  }
  mMotionMask.reset(new Image(mResx, mResy, 0, 8));
  mMotionSegment.reset(new cvprocess::MotionSegment(mResx, mResy));
  mInitGuard.markReady();
}

int Motion::preProcess(const Image& image) {
  if (mNChildren != 0) {
    Modality::preProcess(static_cast<const core::cvdata::CvData&>(image));
    return 0;
  }
  mInitGuard.require<ModalitiesException>("preProcess");
  if (image.width() != mResx || image.height() != mResy || image.bitsPerChannel() != 8 ||
      (image.nChannels() != 1 && image.nChannels() != 3))
    throw ModalitiesException("Motion::preProcess(): the image must be an 8-bit grey or colour image of the camera size");

  boost::shared_ptr<Image>& history = mMotionHistoryImages[mCamIdx];
  mMotionSegment->getMHI(&image, history);
  // Motion mask: 1 where the history is above 0.
  cvThreshold(history->iplImage(), mMotionMask->iplImage(), 0.0, 1.0, CV_THRESH_BINARY);
  // Because the mask is 0 or 1, each integral entry counts moving pixels instead of adding up
  // brightness.
  cvprocess::CV::computeIntegralImage(*mMotionMask, mMotionIntegralImages[mCamIdx].get());
  return 0;
}

int Motion::matchPixLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_PIXPtrVector& meas,
                          size_t part) {
  mInitGuard.require<ModalitiesException>("matchPixLevel");
  if (meas.size() < targets.size())
    throw ModalitiesException("Motion::matchPixLevel(): fewer measurement records than targets");

  const unsigned int* I = mMotionIntegralImages[mCamIdx].get();
  const size_t W = static_cast<size_t>(mResx);
  const double R = 1.0 / getParameter<double>(motionVariance);
  for (size_t i = 0; i < targets.size(); ++i) {
    const boost::shared_ptr<core::State> state = targets[i]->activeState(part);
    double x = 0.0, y = 0.0, w = 0.0, h = 0.0;
    getWarp()->getScreenBoundingLimits(state, *targets[i]->objModel(), x, y, w, h, mCamIdx, 0);
    // Clamping cuts off the part outside the image, but the area below is that of the full box, so
    // a box lying half outside reaches a fraction of only about one half.
    const size_t x1 = edgeIndex(x, mResx - 1), x2 = edgeIndex(x + w, mResx - 1);
    const size_t y1 = edgeIndex(y, mResy - 1), y2 = edgeIndex(y + h, mResy - 1);
    // Pixels with x1 < x <= x2 and y1 < y <= y2, four lookups in unsigned 32-bit arithmetic.
    const uint32_t sum = I[y2 * W + x2] + I[y1 * W + x1] - I[y1 * W + x2] - I[y2 * W + x1];
    const int count = static_cast<int>(sum);
    const double area = h * w;
    // A box of zero area holds no moving pixel.
    const double fraction = (area > 0.0) ? count / area : 0.0;
    core::cvdata::T_MEAS_PIX& m = *meas[i];
    // For x = 10, y = 10, w = 20, h = 10 the lookups cover 20 by 10 pixels; with 50 of them
    // moving, the fraction is 50 / 200 = 0.25 and the residual 0.75.
    m.residual = 1.0 - fraction;
    m.R = R;
    m.p0 = 0.0;
    m.pFA = kFalseAlarmRate;
  }
  return 0;
}

}  // namespace modalities
}  // namespace zorvek
