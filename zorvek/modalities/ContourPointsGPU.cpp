/*
 * Finds image edges near the projected contour points of tracked models and turns their distances
 * along the contour normals into measurements. Once init() has run, preProcess filters each frame
 * into Canny and/or Sobel images, sampleModelFeatures picks the visible contour points, and
 * matchFeatLevel reprojects them for each target, searches the filter images and fills that
 * target's record. The filter images are static and indexed by camera, so instances on the same
 * camera share them. The points and their hits live in the visibility check's sample sets, and the
 * search passes its working values between methods in members.
 */
#include "zorvek/modalities/ContourPointsGPU.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/features/VisContourSamplePts.h"
#include "zorvek/cvprocess/CvtColour.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/Math.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/VisibilityCheck.h"
#include "zorvek/modelprojection/Warp.h"

#include <opencv2/core/core_c.h>
#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <sstream>

namespace zorvek {
namespace modalities {

using core::cvdata::Image;
using core::cvdata::T_MEAS_FEAT;
using core::cvdata::VisContourSamplePts;

// Indexed by camera. An init() or preProcess of any instance replaces or overwrites what other
// instances with the same camera index read, so filtering and matching of one frame must not be
// interleaved with another frame on that camera.
ContourPointsGPU::ImageVector ContourPointsGPU::mContourPointsGPUCannyImages;
ContourPointsGPU::ImageVector ContourPointsGPU::mContourPointsGPUSobelXImages;
ContourPointsGPU::ImageVector ContourPointsGPU::mContourPointsGPUSobelYImages;

namespace {
const double kPi = 3.14159265358979323846;

// CANNY_SOBEL satisfies both predicates, so both sets of images are allocated, filtered and
// sampled for it.
bool usesCanny(int type) { return type == ContourPointsGPU::CANNY || type == ContourPointsGPU::CANNY_SOBEL; }
bool usesSobel(int type) { return type == ContourPointsGPU::SOBEL || type == ContourPointsGPU::CANNY_SOBEL; }

double dot(const math::Vector2& a, double x, double y) { return a[0] * x + a[1] * y; }

// Every link that a contour edge carries needs a search half-length.
void checkSearchLengths(const VisContourSamplePts& set, const std::vector<unsigned>& lengths) {
  for (const VisContourSamplePts::Edge& edge : set.mEdges) {
    // searchEdges and writePrecisions index the lengths by linkId without a test of their own, so
    // this has to run before them. With three lengths, links 0 to 2 pass and link 3 throws; an
    // empty list throws at the first edge, while a set without edges passes.
    if (edge.linkId < 0 || static_cast<size_t>(edge.linkId) >= lengths.size()) {
      std::ostringstream msg;
      msg << "ContourPointsGPU::matchFeatLevel(): searchLength holds " << lengths.size() << " entries, none for link "
          << edge.linkId;
      throw ModalitiesException(msg.str());
    }
  }
}

// Screen coordinates beyond this many pixels are searched nowhere (and are rounded to no int).
constexpr double kFarPixel = 1e8;
}  // namespace

// Stores pointers and declares parameters only; images, buffers and a generated visibility check
// are made by init(). The null pointers let the destructor run on an object that was never
// initialised.
ContourPointsGPU::ContourPointsGPU(const std::vector<models::ObjModel*>& models, modelprojection::Warp* warp,
                                   modelprojection::GLScene* scene, int cam, modelprojection::VisibilityCheck* visCheck)
    : Modality(warp, cam),
      mDebugImage(nullptr),
      mScene(scene),
      mModels(models),
      mVisCheck(visCheck),
      mCannyBuffer(nullptr),
      mSobelXBuffer(nullptr),
      mSobelYBuffer(nullptr),
      mBufferLength(0),
      mDx(0),
      mDy(0),
      mNSamples(0),
      mStep(0) {
  // The index selects a slot in the static image vectors, where a negative value would reach
  // outside the storage.
  if (cam < 0) {
    std::ostringstream msg;
    msg << "ContourPointsGPU::ContourPointsGPU(): camera index " << cam
        << " is negative (filter images are kept per camera)";
    throw ModalitiesException(msg.str());
  }
  // The shader, silhouette, sample count, edgeSearchInterval and computeJacobians values reach a
  // generated visibility check only through createVisibilityCheck, so a change there needs another
  // init(). Thresholds, search lengths and variance settings are read on each preProcess or match
  // and act at once.
  addParameter<bool>(construct_GenerateVisCheck, true);
  addParameter<bool>(construct_ShadersFromFile, false);
  addParameter<bool>(construct_SilhouetteOnly, false);
  addParameter<int>(construct_SamplePointsPerTarget, 100);
  addParameter<FeatDetectFilterType>(construct_FilterType, SOBEL);
  addParameter<unsigned>(edgeSearchInterval, 0u);
  addParameter<bool>(computeJacobians, false);
  addParameter<double>(cannyThreshold1, 30.0);
  addParameter<double>(cannyThreshold2, 30.0);
  addParameter<std::vector<unsigned>>(searchLength, std::vector<unsigned>());
  addParameter<double>(outlierProbability, 0.0);
  addParameter<double>(sobelThreshold, 150.0);
  addParameter<double>(gradientAngle, 0.0);
  addParameter<bool>(debugDraw, false);
  addParameter<bool>(reservedFlag, false);
  addParameter<bool>(robustVariance, false);
  addParameter<bool>(constantVariance, true);
  addParameter<double>(variance, 1.0);
  addParameter<bool>(singleHypothesis, true);
}

// Copies the settings but none of the images or buffers, which init() makes anew. The visibility
// check is borrowed from the other object, so if that object generated it, it has to outlive this
// copy.
ContourPointsGPU::ContourPointsGPU(const ContourPointsGPU& other)
    : Modality(other),
      mDebugImage(nullptr),
      mScene(other.mScene),
      mModels(other.mModels),
      mVisCheck(other.mVisCheck),
      mCannyBuffer(nullptr),
      mSobelXBuffer(nullptr),
      mSobelYBuffer(nullptr),
      mBufferLength(0),
      mDx(0),
      mDy(0),
      mNSamples(0),
      mStep(0) {
  // Set to false whatever the source has, so that init() below keeps the shared check instead of
  // generating another one; it throws if the source has none yet.
  addParameter<bool>(construct_GenerateVisCheck, false);
  addParameter<bool>(construct_ShadersFromFile, other.getParameter<bool>(construct_ShadersFromFile));
  addParameter<bool>(construct_SilhouetteOnly, other.getParameter<bool>(construct_SilhouetteOnly));
  addParameter<int>(construct_SamplePointsPerTarget, other.getParameter<int>(construct_SamplePointsPerTarget));
  addParameter<FeatDetectFilterType>(construct_FilterType,
                                     other.getParameter<FeatDetectFilterType>(construct_FilterType));
  addParameter<unsigned>(edgeSearchInterval, other.getParameter<unsigned>(edgeSearchInterval));
  addParameter<bool>(computeJacobians, other.getParameter<bool>(computeJacobians));
  addParameter<double>(cannyThreshold1, other.getParameter<double>(cannyThreshold1));
  addParameter<double>(cannyThreshold2, other.getParameter<double>(cannyThreshold2));
  addParameter<std::vector<unsigned>>(searchLength, other.getParameter<std::vector<unsigned>>(searchLength));
  addParameter<double>(outlierProbability, other.getParameter<double>(outlierProbability));
  addParameter<double>(sobelThreshold, other.getParameter<double>(sobelThreshold));
  addParameter<double>(gradientAngle, other.getParameter<double>(gradientAngle));
  addParameter<bool>(debugDraw, other.getParameter<bool>(debugDraw));
  addParameter<bool>(robustVariance, other.getParameter<bool>(robustVariance));
  addParameter<bool>(constantVariance, other.getParameter<bool>(constantVariance));
  addParameter<double>(variance, other.getParameter<double>(variance));
  addParameter<bool>(singleHypothesis, other.getParameter<bool>(singleHypothesis));
  // Also puts new images into this camera's static slots, so a preProcess must follow before any
  // instance on that camera matches again.
  init();
}

// Deletes only the checks this object generated; one passed in or taken over from a copied object
// is left to its owner.
ContourPointsGPU::~ContourPointsGPU() {
  for (modelprojection::VisibilityCheck* check : mOwnedVisChecks) delete check;
  delete mDebugImage;
  freeBuffers();
}

Modality* ContourPointsGPU::clone() const { return new ContourPointsGPU(*this); }

// Resetting the pointers and the length allows repeated calls, and an allocation that fails
// afterwards in allocateImages leaves nothing behind that would be deleted twice.
void ContourPointsGPU::freeBuffers() {
  delete[] mCannyBuffer;
  delete[] mSobelXBuffer;
  delete[] mSobelYBuffer;
  mCannyBuffer = nullptr;
  mSobelXBuffer = nullptr;
  mSobelYBuffer = nullptr;
  mBufferLength = 0;
}

void ContourPointsGPU::createVisibilityCheck() {
  // Checks made by an earlier init stay alive until destruction: clones may still use them.
  modelprojection::VisibilityCheck* check = new modelprojection::VisibilityCheck(mModels, getWarp(), mScene, mCamIdx);
  // The list keeps ownership while mVisCheck just points at the newest check, so repeated init()
  // calls add entries here.
  mOwnedVisChecks.push_back(check);
  mVisCheck = check;
  check->setParameter<bool>(modelprojection::VisibilityCheck::construct_ShadersFromFile,
                            getParameter<bool>(construct_ShadersFromFile));
  check->setParameter<bool>(modelprojection::VisibilityCheck::construct_SilhouetteOnly,
                            getParameter<bool>(construct_SilhouetteOnly));
  check->setParameter<int>(modelprojection::VisibilityCheck::construct_MaxSamplePointsPerTarget,
                           getParameter<int>(construct_SamplePointsPerTarget));
  check->setParameter<unsigned>(modelprojection::VisibilityCheck::edgeSearchInterval,
                                getParameter<unsigned>(edgeSearchInterval));
  check->setParameter<bool>(modelprojection::VisibilityCheck::computeJacobians, getParameter<bool>(computeJacobians));
  // Runs last, because the construct_ parameters above have to be in place when the check builds
  // itself.
  check->init();
}

// Sizes everything for one camera. Called again by every init(), so it releases or replaces what
// an earlier call made.
void ContourPointsGPU::allocateImages(int imgWidth, int imgHeight) {
  const int type = getParameter<FeatDetectFilterType>(construct_FilterType);
  const size_t nSensors = getWarp()->getImageSensorCount();
  // The vectors only grow and just the slot of this camera is refilled below, so images of other
  // cameras stay as they are.
  if (usesCanny(type) && mContourPointsGPUCannyImages.size() < nSensors) mContourPointsGPUCannyImages.resize(nSensors);
  if (usesSobel(type)) {
    if (mContourPointsGPUSobelXImages.size() < nSensors) mContourPointsGPUSobelXImages.resize(nSensors);
    if (mContourPointsGPUSobelYImages.size() < nSensors) mContourPointsGPUSobelYImages.resize(nSensors);
  }

  assert((imgWidth > 0) && (imgHeight > 0) && "Error: Input image size not set!");

  if (usesCanny(type)) mContourPointsGPUCannyImages[mCamIdx].reset(new Image(imgWidth, imgHeight, 0, 8));
  if (usesSobel(type)) {
    // Sobel responses of an 8-bit image are signed and reach 4 * 255 = 1020 in size with a 3 x 3
    // kernel, hence 16-bit signed pixels, matching the int16_t line buffers.
    mContourPointsGPUSobelXImages[mCamIdx].reset(new Image(imgWidth, imgHeight, 0, -16));
    mContourPointsGPUSobelYImages[mCamIdx].reset(new Image(imgWidth, imgHeight, 0, -16));
  }

  delete mDebugImage;
  mDebugImage = new Image(imgWidth, imgHeight, 0, 8);
  mGreyImage.reset(new Image(imgWidth, imgHeight, 0, 8));
  // Line buffers for the longest search line.
  freeBuffers();
  // An 8-connected line has max(|dx|, |dy|) + 1 samples, so a line clipped to a 640 x 480 image
  // has at most 640. Without the clipping in searchEdges the buffers could overflow.
  mBufferLength = std::max(imgWidth, imgHeight);
  mCannyBuffer = new uint8_t[mBufferLength];
  mSobelXBuffer = new int16_t[mBufferLength];
  mSobelYBuffer = new int16_t[mBufferLength];
  mRunClaimed.assign(static_cast<size_t>(mBufferLength), 0);
}

// Can be called again after changing parameters. Readiness is withdrawn before the steps that may
// throw and granted at the very end, so a failure among them leaves the modality refusing work.
void ContourPointsGPU::init() {
  Modality::init();
  mInitGuard.invalidate();
  int imgWidth = 0, imgHeight = 0;
  getWarp()->getImageSensor(static_cast<unsigned>(mCamIdx))->projectionLayerSize(imgWidth, imgHeight);

  // With multiple hypotheses writeResiduals never fills r, the vector from which the robust
  // formula takes both its residuals and their spread.
  if (!getParameter<bool>(singleHypothesis) && getParameter<bool>(robustVariance))
    throw ModalitiesException("ERROR: cannot use the robust estimator with multiple hypotheses!");

  // A generated check takes the place of one given to the constructor; only with generation off is
  // the given one used.
  if (getParameter<bool>(construct_GenerateVisCheck))
    createVisibilityCheck();
  else if (mVisCheck == nullptr)
    throw ModalitiesException(
        "ContourPointsGPU::init(): no visibility check given and construct_GenerateVisCheck is false");

  allocateImages(imgWidth, imgHeight);
  clearParameterStatus();
  mInitGuard.markReady();
}

int ContourPointsGPU::preProcess(const Image& image) {
  mInitGuard.require<ModalitiesException>("preProcess");
  if (mNChildren != 0) throw ModalitiesException("not yet implemented");
  const int type = getParameter<FeatDetectFilterType>(construct_FilterType);
  if (type != CANNY && type != SOBEL && type != CANNY_SOBEL)
    throw ModalitiesException("ERROR: ContourPointsGPU::preProcess() Filter type not implemented!");

  // Every filter type fills at least one of these images, and they all have the size init() read
  // from the sensor, so either can stand for the camera size. A changed sensor size needs a new
  // init().
  const Image* sizeSource =
      usesSobel(type) ? mContourPointsGPUSobelXImages[mCamIdx].get() : mContourPointsGPUCannyImages[mCamIdx].get();
  if (image.width() != sizeSource->width() || image.height() != sizeSource->height() || image.bitsPerChannel() != 8 ||
      (image.nChannels() != 1 && image.nChannels() != 3)) {
    std::ostringstream msg;
    msg << "ContourPointsGPU::preProcess(): image of " << image.width() << " x " << image.height() << ", "
        << image.bitsPerChannel() << " bits, " << image.nChannels() << " channels for a camera of "
        << sizeSource->width() << " x " << sizeSource->height() << " (8-bit grey or colour needed)";
    throw ModalitiesException(msg.str());
  }

  // A grey frame is filtered as it is; a colour frame is converted into the image kept for it.
  const Image* grey = &image;
  if (image.channels() != 0) {
    // Colour frames are BGR (Image, CvtColour::BGR): the one conversion every cue uses.
    cvprocess::CvtColour::cvtColour(image, cvprocess::CvtColour::BGR, cvprocess::CvtColour::GREY, *mGreyImage);
    grey = mGreyImage.get();
  }
  if (usesCanny(type)) {
    // The last argument is the aperture of the Sobel operator inside Canny, the same 3 x 3 size as
    // the gradients below.
    cvCanny(grey->iplImage(), mContourPointsGPUCannyImages[mCamIdx]->iplImage(), getParameter<double>(cannyThreshold1),
            getParameter<double>(cannyThreshold2), 3);
  }
  if (usesSobel(type)) {
    // First derivative in x, then in y. The sign is kept in both, so that projecting them on a
    // normal later gives the true directional gradient.
    cvSobel(grey->iplImage(), mContourPointsGPUSobelXImages[mCamIdx]->iplImage(), 1, 0, 3);
    cvSobel(grey->iplImage(), mContourPointsGPUSobelYImages[mCamIdx]->iplImage(), 0, 1, 3);
  }
  return 0;
}

// Fixes which contour points are used for the whole frame; the matches that follow only project
// these points at newer states.
int ContourPointsGPU::sampleModelFeatures(const models::TargetPtrVector& targets) {
  mInitGuard.require<ModalitiesException>("sampleModelFeatures");
  // Called once per frame before the matches: a new frame starts at iteration 0, and the contour
  // is sampled afresh at the output states (a match leaves the sets current, so they are marked
  // stale first).
  mIter = 0;
  mVisCheck->invalidateVisContourPoints();
  modelprojection::VisibilityCheck::StateVector states;
  modelprojection::VisibilityCheck::ModelVector models;
  states.reserve(targets.size());
  models.reserve(targets.size());
  for (const boost::shared_ptr<models::Target>& t : targets) {
    // States and models are parallel lists in target order. matchFeatLevel addresses the sample
    // sets by position, so it must be given the targets in this same order.
    states.push_back(t->outputState());
    models.push_back(t->objModel());
  }
  mVisCheck->sampleVisContourPoints(states, models);
  return 0;
}

void ContourPointsGPU::invalidateFeatures() {
  Modality::invalidateFeatures();
  // The pointer may still be null before init() when no check was passed to the constructor.
  if (mVisCheck != nullptr) mVisCheck->invalidateVisContourPoints();
}

// Reads the line buffers, so sampleSearchLine must have filled them for the current point and s
// must lie in 0..mNSamples - 1.
bool ContourPointsGPU::isEdgeSample(int s, int type, const math::Vector2& n, double threshold, double cosLimit) const {
  // The absolute value accepts dark-to-bright and bright-to-dark edges alike. For n = (0.6, 0.8)
  // and gradient (100, 150) the projection is 60 + 120 = 180, which passes a threshold of 150.
  if (type == SOBEL) return std::fabs(dot(n, mSobelXBuffer[s], mSobelYBuffer[s])) > threshold;
  if (type == CANNY_SOBEL) {
    const double gx = mSobelXBuffer[s], gy = mSobelYBuffer[s];
    // The zero test keeps the division defined. The quotient is the cosine between gradient and
    // normal: gradient (30, 40) with n = (1, 0) gives 30 / 50 = 0.6. Gradient size is not compared
    // with sobelThreshold here.
    return mCannyBuffer[s] != 0 && (gx != 0.0 || gy != 0.0) &&
           std::fabs(dot(n, gx, gy)) / std::sqrt(gx * gx + gy * gy) > cosLimit;
  }
  return mCannyBuffer[s] != 0;
}

// The constant for CANNY means that collectHits neither moves a hit within its run nor shifts it
// between samples, so it stays on the sample visited first.
double ContourPointsGPU::edgeStrength(int s, int type, const math::Vector2& n) const {
  // Canny edges are one sample wide: every sample of a run is as strong as the others.
  return type == CANNY ? 0.0 : std::fabs(dot(n, mSobelXBuffer[s], mSobelYBuffer[s]));
}

// Appends exactly one count per point, in the edge and point order that writeResiduals and
// writePrecisions walk again. That shared order is what ties a measurement index to its point.
void ContourPointsGPU::searchEdges(VisContourSamplePts& set, const std::vector<unsigned>& lengths,
                                   std::vector<size_t>& hitCounts) {
  const int type = getParameter<FeatDetectFilterType>(construct_FilterType);
  const bool draw = getParameter<bool>(debugDraw);
  const SearchSettings settings{type, draw, getParameter<bool>(singleHypothesis), getParameter<double>(sobelThreshold)};
  const Image* canny = usesCanny(type) ? mContourPointsGPUCannyImages[mCamIdx].get() : nullptr;
  const Image* sobelX = usesSobel(type) ? mContourPointsGPUSobelXImages[mCamIdx].get() : nullptr;
  const Image* sobelY = usesSobel(type) ? mContourPointsGPUSobelYImages[mCamIdx].get() : nullptr;
  const Image* sizeSource = sobelX ? sobelX : canny;
  mImageSize = cvSize(sizeSource->width(), sizeSource->height());

  for (VisContourSamplePts::Edge& edge : set.mEdges) {
    const math::Vector2& n = edge.normal;
    const double length = static_cast<double>(lengths[static_cast<size_t>(edge.linkId)]);
    // A non-finite normal (a pose with NaN values, say) has no search line.
    const bool normalUsable = std::isfinite(n[0]) && std::isfinite(n[1]);
    // Half of the search line, rounded to whole pixels: n = (0.6, 0.8) with length 10 gives (6,
    // 8), so an unclipped line runs from -8 to +8 in y and has 17 samples.
    mOffset = normalUsable ? cvPoint(math::Math::round(n[0] * length), math::Math::round(n[1] * length)) : cvPoint(0, 0);
    // A larger gradientAngle is stricter: 30 degrees gives cos(60) = 0.5, while 0 gives nearly 0
    // and accepts almost any direction that is not perpendicular to the normal.
    const double cosLimit = std::cos((90.0 - getParameter<double>(gradientAngle)) * kPi / 180.0);

    for (VisContourSamplePts::CPOINT* p : edge.points) {
      // The sample sets keep their points between matches, so hits from an earlier iteration have
      // to be dropped first.
      p->hypotheses.clear();
      mNSamples = 0;
      // Points that are not finite, or so far out that their pixel does not fit an int, get no hits.
      if (!normalUsable || !(std::fabs(p->screenPoint[0]) < kFarPixel) || !(std::fabs(p->screenPoint[1]) < kFarPixel)) {
        // The zero still has to be recorded, or all later counts would shift onto the wrong
        // points.
        hitCounts.push_back(0);
        continue;
      }
      mCentre = cvPoint(math::Math::round(p->screenPoint[0]), math::Math::round(p->screenPoint[1]));
      if (draw) cvCircle(mDebugImage->iplImage(), mCentre, 3, cvScalar(128, 128, 128), CV_FILLED, 8);
      mLineStart = cvPoint(mCentre.x - mOffset.x, mCentre.y - mOffset.y);
      mLineEnd = cvPoint(mCentre.x + mOffset.x, mCentre.y + mOffset.y);
      // Moves both ends into the image, and returns 0 when no part of the line is inside, which
      // leaves the point without hits. Clipping can shorten one side, so the middle of the line
      // need not be mCentre.
      if (cvClipLine(mImageSize, &mLineStart, &mLineEnd) != 0) {
        if (draw) cvLine(mDebugImage->iplImage(), mLineStart, mLineEnd, cvScalar(128, 128, 128), 1, 8);
        sampleSearchLine(canny, sobelX, sobelY);
        collectHits(*p, settings, n, cosLimit);
      }
      hitCounts.push_back(p->hypotheses.size());
    }
  }
}

// All images are sampled between the same two ends, so index s means the same pixel in each buffer
// and the counts agree.
void ContourPointsGPU::sampleSearchLine(const Image* canny, const Image* sobelX, const Image* sobelY) {
  if (sobelX) {
    mNSamples = cvSampleLine(sobelX->iplImage(), mLineStart, mLineEnd, mSobelXBuffer, 8);
    cvSampleLine(sobelY->iplImage(), mLineStart, mLineEnd, mSobelYBuffer, 8);
  }
  if (canny) mNSamples = cvSampleLine(canny->iplImage(), mLineStart, mLineEnd, mCannyBuffer, 8);
  // Taken from the clipped ends, because collectHits interpolates positions along the line that
  // was really sampled.
  mDx = mLineEnd.x - mLineStart.x;
  mDy = mLineEnd.y - mLineStart.y;
}

void ContourPointsGPU::collectHits(VisContourSamplePts::CPOINT& p, const SearchSettings& settings,
                                   const math::Vector2& n, double cosLimit) {
  const int type = settings.type;
  const double threshold = settings.threshold;
  // From the middle outwards, the side of the line start (against the normal) first at
  // each distance; every sample is examined once, and each run of edge samples gives one hit.
  uint8_t* claimed = mRunClaimed.data();
  // Only the part used by this line needs clearing, as no index at or above mNSamples is touched.
  std::fill(claimed, claimed + mNSamples, uint8_t(0));
  // The visiting order is 2, 1, 3, 0, 4 for five samples and 1, 2, 0, 3 for four.
  const int n2 = mNSamples / 2;
  const bool odd = (mNSamples % 2) != 0;
  const int visits = mNSamples;
  for (int v = 0; v < visits; ++v) {
    int s;
    if (odd) {
      const int j = (v + 1) / 2;
      s = (v == 0) ? n2 : ((v % 2 == 1) ? n2 - j : n2 + j);
    } else {
      const int j = v / 2;
      s = (v % 2 == 0) ? n2 - 1 - j : n2 + j;
    }
    mStep = s;
    // lo and hi below cover a run completely, so meeting a claimed sample means that its whole run
    // has already given its hit.
    if (claimed[s] || !isEdgeSample(s, type, n, threshold, cosLimit)) continue;
    // The hit is the strongest sample of the run of edge samples around s: the first
    // edge sample from the middle lies on the flank of the edge's response that faces the
    // projected point, which would pull every residual towards zero.
    int lo = s, hi = s;
    while (lo > 0 && isEdgeSample(lo - 1, type, n, threshold, cosLimit)) --lo;
    while (hi < mNSamples - 1 && isEdgeSample(hi + 1, type, n, threshold, cosLimit)) ++hi;
    // lo and hi stay fixed while s moves to the peak. The strict comparison keeps the earlier
    // choice on ties, so equal strengths do not move the hit.
    for (int r = lo; r <= hi; ++r) {
      claimed[r] = 1;
      if (edgeStrength(r, type, n) > edgeStrength(s, type, n)) s = r;
    }
    // Sample s of an 8-connected line of N samples lies at fraction s / (N - 1); the peak
    // is placed between samples by the parabola through it and its two neighbours.
    double at = s;
    // A peak at either end of the line lacks a neighbour and keeps its whole-sample position.
    if (s > 0 && s < mNSamples - 1) {
      const double gm = edgeStrength(s - 1, type, n), g0 = edgeStrength(s, type, n), gp = edgeStrength(s + 1, type, n);
      const double curvature = gm - 2.0 * g0 + gp;
      // Negative curvature means a true maximum and rules out division by zero. Strengths 120,
      // 200, 180 give curvature -100 and a shift of 0.5 * (-60) / (-100) = 0.3 towards the
      // stronger neighbour; the clamp keeps it within half a sample.
      if (curvature < 0.0) at += std::max(-0.5, std::min(0.5, 0.5 * (gm - gp) / curvature));
    }
    // For a line from x = 100 to x = 116 with 17 samples, at = 10.3 gives f = 0.64375 and x =
    // 110.3. A line of a single sample has no length to divide by and yields its start.
    const double f = (mNSamples > 1) ? at / static_cast<double>(mNSamples - 1) : 0.0;
    mHit[0] = mLineStart.x + f * mDx;
    mHit[1] = mLineStart.y + f * mDy;
    if (settings.draw)
      cvCircle(mDebugImage->iplImage(), cvPoint(static_cast<int>(mHit[0]), static_cast<int>(mHit[1])), 3,
               cvScalar(255, 255, 255), CV_FILLED, 8);
    p.hypotheses.push_back(mHit);
    // The single hypothesis is the run met first from the middle, not the strongest run on the
    // line.
    if (settings.single) break;
  }
}

void ContourPointsGPU::drawFilterResponse(int type) {
  if (usesCanny(type)) cvCopy(mContourPointsGPUCannyImages[mCamIdx]->iplImage(), mDebugImage->iplImage());
  if (!usesSobel(type)) return;
  // Gradient magnitude sqrt(gx^2 + gy^2) in float, saturated to 8 bits (replaces the Canny copy).
  const IplImage* gx = mContourPointsGPUSobelXImages[mCamIdx]->iplImage();
  const IplImage* gy = mContourPointsGPUSobelYImages[mCamIdx]->iplImage();
  // The squares need float: 1020 * 1020 is over a million, far beyond 16 bits. These three images
  // belong to this function and are released at its end.
  IplImage* fx = cvCreateImage(cvGetSize(gx), IPL_DEPTH_32F, 1);
  IplImage* fy = cvCreateImage(cvGetSize(gx), IPL_DEPTH_32F, 1);
  IplImage* mag = cvCreateImage(cvGetSize(gx), IPL_DEPTH_32F, 1);
  cvConvert(gx, fx);
  cvConvert(gy, fy);
  cvMul(fx, fx, fx);
  cvMul(fy, fy, fy);
  cvAdd(fx, fy, mag);
  cvPow(mag, mag, 0.5);
  cvConvertScale(mag, mDebugImage->iplImage(), 1.0, 0.0);
  cvReleaseImage(&fx);
  cvReleaseImage(&fy);
  cvReleaseImage(&mag);
}

// Must precede writeResiduals and writePrecisions, which write by index into the lists sized here.
// Only requested lists are sized, so the writers test the same request bits.
void ContourPointsGPU::sizeRecord(T_MEAS_FEAT& m, std::vector<size_t>& hitCounts, size_t jacSize) const {
  const int request = getParameter<int>(construct_MeasRequest);
  const size_t nMeas = hitCounts.size();
  // A null pointer asks for one value per point; otherwise the hit counts give each point its own
  // number of entries.
  std::vector<size_t>* hypos = getParameter<bool>(singleHypothesis) ? nullptr : &hitCounts;
  m.resizeAssoc(nMeas, 1);
  if (request & core::cvdata::MEAS_RESIDUAL) m.resizeE(nMeas, 1, hypos);
  if (request & core::cvdata::MEAS_Z) m.resizeZ(nMeas, 1, hypos);
  if (request & core::cvdata::MEAS_H) m.resizeH(nMeas, 1);
  if (request & core::cvdata::MEAS_PRECISION) m.resizeR(nMeas, 1);
  if (request & core::cvdata::MEAS_JACOBIAN) m.resizeJac(nMeas, 1, jacSize);
  m.p0 = getParameter<double>(outlierProbability);
  m.pFA = 0.0;
}

void ContourPointsGPU::writeResiduals(const VisContourSamplePts& set, const core::State& state, T_MEAS_FEAT& m,
                                      math::Vector& r) const {
  const int request = getParameter<int>(construct_MeasRequest);
  const bool single = getParameter<bool>(singleHypothesis);
  const size_t jacSize = state.stateIncDimension();
  const size_t D = state.poseDoF();
  size_t j = 0;
  for (const VisContourSamplePts::Edge& edge : set.mEdges) {
    const math::Vector2& n = edge.normal;
    for (const VisContourSamplePts::CPOINT* p : edge.points) {
      // A point without hits keeps its place in the record with association 0 and, in single mode,
      // a residual of 0, so indices stay aligned with the points.
      const bool hasHits = !p->hypotheses.empty();
      m.assoc[j] = hasHits ? 1 : 0;
      // Jacobian row: the normal times the point's screen derivative, in the pose rows only.
      if (request & core::cvdata::MEAS_JACOBIAN) {
        // The first index is the state column, the second the measurement. With jacSize 8 and D 6,
        // columns 6 and 7 are set to zero, as is the whole row of a point without hits.
        for (size_t c = 0; c < jacSize; ++c)
          m.Jac[c][j] = (hasHits && c < D && c < p->jacobian.size())
                            ? dot(n, p->jacobian[c][0], p->jacobian[c][1])
                            : 0.0;
      }
      if (single) {
        double value = 0.0;
        // Signed distance from the projected point to the hit along the normal: n = (0.6, 0.8),
        // point (100, 50) and hit (103, 54) give 1.8 + 3.2 = 5.
        if (hasHits)
          value = dot(n, p->hypotheses[0][0] - p->screenPoint[0], p->hypotheses[0][1] - p->screenPoint[1]);
        // Stored whatever was requested, because the robust precisions are computed from r even if
        // the record holds no residuals.
        r[static_cast<unsigned>(j)] = value;
        if (request & core::cvdata::MEAS_RESIDUAL) m.E[j] = value;
        if (request & core::cvdata::MEAS_Z) m.Z[j] = value;
      } else {
        for (size_t t = 0; t < p->hypotheses.size(); ++t) {
          const double value =
              dot(n, p->hypotheses[t][0] - p->screenPoint[0], p->hypotheses[t][1] - p->screenPoint[1]);
          if (request & core::cvdata::MEAS_RESIDUAL) m.Emh[j][t] = value;
          if (request & core::cvdata::MEAS_Z) m.Zmh[j][t] = value;
        }
      }
      // Z already holds the offset from the projected point, so with H at zero Z - H equals the
      // residual in E.
      if (request & core::cvdata::MEAS_H) m.H[j] = 0.0;
      ++j;
    }
  }
}

// The constant setting is tested first and wins if both flags are on; since it defaults to true,
// the robust formula needs it switched off.
void ContourPointsGPU::writePrecisions(const VisContourSamplePts& set, const math::Vector& r,
                                       const std::vector<unsigned>& lengths, T_MEAS_FEAT& m) const {
  const size_t nMeas = m.nMeas;
  if (getParameter<bool>(constantVariance)) {
    // A variance of 4 gives a precision of 0.25 for every point, with or without hits.
    const double precision = 1.0 / getParameter<double>(variance);
    for (size_t k = 0; k < nMeas; ++k) m.R[k] = precision;
  } else if (getParameter<bool>(robustVariance)) {
    // Robust: 1 / (|r| + 4 sigma)^2, sigma the spread of all residuals (zeros without hits included).
    const double sigma = r.calcStdDeviation();
    for (size_t k = 0; k < nMeas; ++k) {
      // Large residuals get less weight: |r| = 2 with sigma 0.5 gives d = 4 and a precision of 1 /
      // 16 = 0.0625.
      const double d = std::fabs(r[static_cast<unsigned>(k)]) + 4.0 * sigma;
      m.R[k] = 1.0 / (d * d);
    }
  } else {
    // From the search: the half-length of the point's link over two as the standard deviation.
    size_t k = 0;
    for (const VisContourSamplePts::Edge& edge : set.mEdges) {
      // A search length of 10 gives a standard deviation of 5 and a precision of 0.04, the same
      // for all points of the edge.
      const double half = static_cast<double>(lengths[static_cast<size_t>(edge.linkId)]) / 2.0;
      for (size_t q = 0; q < edge.points.size(); ++q) m.R[k++] = 1.0 / (half * half);
    }
  }
}

// Needs the frame from preProcess and the points from sampleModelFeatures; it may then be repeated
// for each iteration at updated states. The arguments are checked before any record is written.
int ContourPointsGPU::matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                                     size_t part) {
  mInitGuard.require<ModalitiesException>("matchFeatLevel");
  if (targets.size() != meas.size())
    throw ModalitiesException("ERROR: target and output measurement vectors must have the same size! ContourPointsGPU");
  // The Jacobian test asks the visibility check itself, not this modality's own computeJacobians,
  // since the check may be shared or given from outside with other settings.
  const int request = getParameter<int>(construct_MeasRequest);
  if ((request & core::cvdata::MEAS_JACOBIAN) &&
      !mVisCheck->getParameter<bool>(modelprojection::VisibilityCheck::computeJacobians))
    throw ModalitiesException(
        "ERROR: Jacobians have been required, but the parameter in VisibilityCheck is set to false!");
  for (size_t i = 0; i < meas.size(); ++i)
    if (!meas[i]) {
      std::ostringstream msg;
      msg << "ContourPointsGPU::matchFeatLevel(): no record for target " << i;
      throw ModalitiesException(msg.str());
    }

  // Drawn once before the loop, so the search lines and hits of all targets collect on the same
  // picture.
  if (getParameter<bool>(debugDraw)) drawFilterResponse(getParameter<FeatDetectFilterType>(construct_FilterType));
  const std::vector<unsigned> lengths = getParameter<std::vector<unsigned>>(searchLength);

  for (size_t i = 0; i < targets.size(); ++i) {
    // Project the samples at the target's active state.
    invalidateFeatures();
    const boost::shared_ptr<core::State> state = targets[i]->activeState(part);
    // Projects the points chosen for target i at this state; the index is the target's position in
    // the sampleModelFeatures call.
    mVisCheck->warpScreen(state, static_cast<int>(i));
    VisContourSamplePts* set = mVisCheck->getContourData(static_cast<int>(i));
    checkSearchLengths(*set, lengths);

    std::vector<size_t> hitCounts;
    searchEdges(*set, lengths, hitCounts);

    // Fill the record: sizes, residuals along the normals, precisions.
    T_MEAS_FEAT& m = *meas[i];
    sizeRecord(m, hitCounts, state->stateIncDimension());
    // One entry is kept even without points, so that the vector is never empty.
    math::Vector r(static_cast<unsigned>(std::max<size_t>(hitCounts.size(), 1)), 0.0);
    writeResiduals(*set, *state, m, r);
    if (request & core::cvdata::MEAS_PRECISION) writePrecisions(*set, r, lengths, m);
  }
  // Counts completed matches of the frame, once per call and not per target; a call that throws
  // does not count.
  ++mIter;
  return 0;
}

}  // namespace modalities
}  // namespace zorvek
