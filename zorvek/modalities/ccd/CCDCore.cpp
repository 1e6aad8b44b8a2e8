/*
 * Sets up the state shared by the numerical steps of the contour measurement and draws the current
 * contour. The constructor sizes most arrays once for the largest contour, so later steps
 * overwrite them in place for whichever target is current. Point counts and blur tables start
 * empty, and a step that needs an entry for its target throws while it is missing. The assignment
 * and weight tables start as zeros: until ComputeAssignmentAndWeight fills them, the colour sums
 * stay zero and NormalizeStatistics marks the points invalid.
 */
#include "zorvek/modalities/ccd/CCDCore.h"

#include "zorvek/input/ImageSensor.h"
#include "zorvek/modalities/ContourCCD.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/Warp.h"

#include <opencv2/imgproc/imgproc_c.h>

#include <string>

namespace zorvek {
namespace modalities {

CCDCore::CCDCore(modelprojection::Warp* warp, ContourCCD* owner, int cam)
    : mImageWidth(0), mImageHeight(0), mSigmaA(0.1), mSigmaW(0.4), mWarp(warp), mOwner(owner), mCam(cam), mD(0),
      mM(0), mL(0) {
  if (warp == nullptr || owner == nullptr)
    throw ModalitiesException("CCDCore::CCDCore(): the warp or the owner is null");
  // The image size follows the camera index the owner reports; the cam argument is only stored.
  const int ownerCam = owner->getCamIdx();
  if (ownerCam < 0 || static_cast<unsigned>(ownerCam) >= warp->getImageSensorCount())
    throw ModalitiesException("CCDCore::CCDCore(): camera index " + std::to_string(ownerCam) +
                              " is not a sensor of the warp");
  warp->getImageSensor(static_cast<unsigned>(ownerCam))->projectionLayerSize(mImageWidth, mImageHeight);

  mD = owner->getParameter<int>(ContourCCD::construct_PoseDoF);
  mM = owner->getParameter<int>(ContourCCD::construct_MaxContourPoints);
  mL = owner->getParameter<int>(ContourCCD::construct_SamplesPerSide);
  if (mD < 0 || mM < 0 || mL < 0)
    throw ModalitiesException("CCDCore::CCDCore(): pose dof (" + std::to_string(mD) + "), maximum contour points (" +
                              std::to_string(mM) + ") and samples per side (" + std::to_string(mL) +
                              ") must not be negative");

  // Widened before multiplying, since M times L computed in int could overflow.
  const size_t m = static_cast<size_t>(mM);
  const size_t ml = m * static_cast<size_t>(mL);
  for (std::vector<double>* v : {&mPointX, &mPointY, &mNormalX, &mNormalY, &mS0_1, &mS0_2, &mB0_1, &mB0_2})
    v->assign(m, 0.0);
  for (std::vector<double>* v : {&mSample1X, &mSample1Y, &mSample2X, &mSample2Y}) v->assign(ml, 0.0);
  for (int c = 0; c < 3; ++c) {
    mColour1[c].assign(ml, 0.0);
    mColour2[c].assign(ml, 0.0);
  }
  mA.assign(static_cast<size_t>(mL), 0.0);
  mW.assign(static_cast<size_t>(mL), 0.0);
  mPointInvalid.assign(m, 1);
  // Side 2 begins at L * n of the current target, not at L * M: with M = 100, L = 10 and n = 40 it
  // begins at 400 of the 2000 flags.
  mSampleInvalid.assign(2 * ml, 1);
  for (std::vector<double>* v : {&mS1_1, &mS1_2, &mB1_1, &mB1_2, &mMean1, &mMean2}) v->assign(3 * m, 0.0);
  for (std::vector<double>* v : {&mS2_1, &mS2_2, &mB2_1, &mB2_2, &mCov1, &mCov2}) v->assign(6 * m, 0.0);
  mJacX.assign(static_cast<size_t>(mD), std::vector<double>(m, 0.0));
  mJacY.assign(static_cast<size_t>(mD), std::vector<double>(m, 0.0));
  mValidPoints.reserve(m);
  // Each side has 1 + 3 + 6 = 10 sums, hence 20 per point.
  mPackedSums.assign(20 * m, 0.0);
}

CCDCore::~CCDCore() = default;

// The bound n <= M is what keeps an index i < n inside arrays sized for M. A count of zero passes,
// and the callers' loops then do nothing.
int CCDCore::pointCount(int t, const char* op) const {
  if (t < 0 || static_cast<size_t>(t) >= mNofPoints.size())
    throw ModalitiesException(std::string("CCDCore::") + op + ": no contour point count recorded for target " +
                              std::to_string(t));
  const int n = mNofPoints[static_cast<size_t>(t)];
  if (n < 0 || n > mM)
    throw ModalitiesException(std::string("CCDCore::") + op + ": target " + std::to_string(t) + " has " +
                              std::to_string(n) + " contour points, more than the maximum " + std::to_string(mM));
  return n;
}

void CCDCore::DrawContour(IplImage* image, CvScalar colour, int t) {
  if (image == nullptr) throw ModalitiesException("CCDCore::DrawContour(): the image must not be null");
  const int n = pointCount(t, "DrawContour");
  // Normal of 10 pixels and a dot per point, then the side-1 samples.
  constexpr double kNormalLength = 10.0;
  for (int i = 0; i < n; ++i) {
    if (mPointInvalid[i]) continue;
    const CvPoint p = cvPoint(static_cast<int>(mPointX[i]), static_cast<int>(mPointY[i]));
    const CvPoint q = cvPoint(static_cast<int>(mPointX[i] + kNormalLength * mNormalX[i]),
                              static_cast<int>(mPointY[i] + kNormalLength * mNormalY[i]));
    cvLine(image, p, q, colour, 1, 8, 0);
    cvCircle(image, p, 2, colour, CV_FILLED, 8, 0);
  }
  // A second pass, so that the white dots end up on top of the normals and dots of neighbouring
  // points.
  for (int i = 0; i < n; ++i) {
    if (mPointInvalid[i]) continue;
    for (int s = 0; s < mL; ++s) {
      const size_t idx = static_cast<size_t>(mL) * i + s;
      if (mSampleInvalid[idx]) continue;
      cvCircle(image, cvPoint(static_cast<int>(mSample1X[idx]), static_cast<int>(mSample1Y[idx])), 1,
               cvScalar(255, 255, 255, 0), CV_FILLED, 8, 0);
    }
  }
}

}  // namespace modalities
}  // namespace zorvek
