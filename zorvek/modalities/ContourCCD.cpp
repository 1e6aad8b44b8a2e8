/*
 * Turns the projected contours of tracked targets into colour measurements for pose correction,
 * leaving the numerical work to a CCDCore and the contour geometry to a visibility check. After
 * init(), each frame passes through preProcess, which stores the image in a per-camera slot shared
 * by all instances, and sampleModelFeatures, which records point counts and blur tables in the
 * core. Each matchFeatLevel call then projects the contour at the current state and fills one
 * record per target. The iteration counter links these calls: sampling resets it, and every match
 * raises it.
 */
#include "zorvek/modalities/ContourCCD.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/util/DebugDisplay.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modalities/ccd/CCDCore.h"
#include "zorvek/modelprojection/VisibilityCheck.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/Target.h"

#include <opencv2/highgui/highgui_c.h>

#include <iostream>
#include <string>

namespace zorvek {
namespace modalities {

using core::cvdata::Image;

std::vector<boost::shared_ptr<Image>> ContourCCD::mContourCCDInputImages;

namespace {
// Weights fall to 1/e at a distance of 1 / lambda, so 0.02 per millimetre gives a reach of 50 mm.
constexpr double kDefaultBlurDecay = 0.02;
constexpr const char* kWindowName = "pip";
}  // namespace

// generate_visCheck starts out true even when a check is passed in. A caller that supplies
// visCheck must therefore set the parameter to false before init(), which otherwise throws.
ContourCCD::ContourCCD(const std::vector<models::ObjModel*>& models, modelprojection::Warp* warp,
                       modelprojection::GLScene* scene, int cam, modelprojection::VisibilityCheck* visCheck)
    : Modality(warp, cam), mCCDCore(nullptr), mObjModels(models), mVisCheck(visCheck), mScene(scene),
      mOwnsVisCheck(false) {
  if (cam < 0)
    throw ModalitiesException("ContourCCD::ContourCCD(): camera index " + std::to_string(cam) +
                              " is negative, the modality keeps per-camera images");
  registerParameters(true, 0, 0, 0, 0, 0, kDefaultBlurDecay, {}, {});
}

// The clone borrows the source's check without owning it, so the source must outlive the clone
// whenever the source created that check. The core is not shared: init() builds a separate one
// here.
ContourCCD::ContourCCD(const ContourCCD& other)
    : Modality(other), mCCDCore(nullptr), mObjModels(other.mObjModels), mVisCheck(other.mVisCheck),
      mScene(other.mScene), mOwnsVisCheck(false) {
  registerParameters(false, other.getParameter<int>(construct_SamplePointsPerTarget),
                     other.getParameter<int>(construct_PoseDoF), other.getParameter<int>(construct_MinContourPoints),
                     other.getParameter<int>(construct_MaxContourPoints),
                     other.getParameter<int>(construct_SamplesPerSide), other.getParameter<double>(blurDecay),
                     other.getParameter<std::vector<double>>(searchHalfWidth),
                     other.getParameter<std::vector<double>>(searchShrink));
  init();
}

ContourCCD::~ContourCCD() {
  delete mCCDCore;
  // A check passed in or taken over from a clone's source belongs to someone else and must survive
  // this object.
  if (mOwnsVisCheck) delete mVisCheck;
}

void ContourCCD::registerParameters(bool generateVisCheck, int samplePointsPerTarget, int poseDoF,
                                    int minContourPoints, int maxContourPoints, int samplesPerSide, double decay,
                                    const std::vector<double>& halfWidth, const std::vector<double>& shrink) {
  addParameter<bool>(generate_visCheck, generateVisCheck);
  addParameter<int>(construct_SamplePointsPerTarget, samplePointsPerTarget);
  addParameter<int>(construct_PoseDoF, poseDoF);
  addParameter<int>(construct_MinContourPoints, minContourPoints);
  addParameter<int>(construct_MaxContourPoints, maxContourPoints);
  addParameter<int>(construct_SamplesPerSide, samplesPerSide);
  addParameter<double>(blurDecay, decay);
  addParameter<std::vector<double>>(searchHalfWidth, halfWidth);
  addParameter<std::vector<double>>(searchShrink, shrink);
}

void ContourCCD::init() {
  Modality::init();
  // Readiness is withdrawn first, so if a later step throws, the guarded methods refuse to run
  // instead of using a half-built state.
  mInitGuard.invalidate();
  // A repeated init keeps the check this instance made: clones may share it.
  if (getParameter<bool>(generate_visCheck) && !mOwnsVisCheck) {
    if (mVisCheck != nullptr)
      throw ModalitiesException("ERROR: generate_visCheck is TRUE, but a non-NULL pointer visCheck has been provided!");
    mVisCheck = new modelprojection::VisibilityCheck(mObjModels, mWarp, mScene, mCamIdx);
    // Ownership is recorded before the configuring calls, so the destructor still frees the check
    // if one of them throws.
    mOwnsVisCheck = true;
    mVisCheck->setParameter<bool>(modelprojection::VisibilityCheck::construct_SilhouetteOnly, true);
    mVisCheck->setParameter<int>(modelprojection::VisibilityCheck::construct_MaxSamplePointsPerTarget,
                                 getParameter<int>(construct_SamplePointsPerTarget));
    mVisCheck->setParameter<unsigned>(modelprojection::VisibilityCheck::edgeSearchInterval, 0u);
    mVisCheck->setParameter<bool>(modelprojection::VisibilityCheck::computeJacobians, true);
    mVisCheck->init();
  }

  int width = 0;
  int height = 0;
  double focal = 0.0;
  mWarp->getImageSensor(static_cast<unsigned>(mCamIdx))->projectionLayerSize(width, height, focal);
  if (width >= 1 && height >= 1) {
    const size_t nCams = mWarp->getImageSensorCount();
    // The list only grows, which keeps the images of other cameras. With two cameras and an empty
    // list it becomes two null slots, and only this camera's slot is filled below.
    if (mContourCCDInputImages.size() < nCams) mContourCCDInputImages.resize(nCams);
    // A slot made for a camera of another size (another warp in the process) is made anew.
    boost::shared_ptr<Image>& slot = mContourCCDInputImages[mCamIdx];
    // Instances look the slot up by index on each use, so a replacement reaches all of them. The
    // previous frame is lost, and pointers obtained earlier from inputImage() become invalid.
    if (!slot || slot->width() != width || slot->height() != height) slot.reset(new Image(width, height, 2, 8));
  }

  delete mCCDCore;
  // Cleared before the new core is built: if its constructor throws, the destructor then deletes
  // null and not an already freed core.
  mCCDCore = nullptr;
  // Point counts and blur tables live in the core, so sampleModelFeatures has to run again after
  // every init() before matching.
  mCCDCore = new CCDCore(mWarp, this, mCamIdx);
  mCCDCore->ComputeAssignmentAndWeight();
  clearParameterStatus();
  mInitGuard.markReady();
}

int ContourCCD::preProcess(const Image& image) {
  // Children receive the frame before this modality's own checks, so an exception below comes
  // after they have already processed it.
  if (mNChildren != 0) Modality::preProcess(image);
  mInitGuard.require<ModalitiesException>("preProcess");
  if (static_cast<size_t>(mCamIdx) >= mContourCCDInputImages.size() || !mContourCCDInputImages[mCamIdx])
    throw ModalitiesException("ContourCCD::preProcess(): no input image for the camera (camera size not positive)");
  Image& input = *mContourCCDInputImages[mCamIdx];
  // Tested before the assignment, so a rejected frame leaves the previously stored image in place.
  if (image.width() != input.width() || image.height() != input.height() || image.nChannels() != 3 ||
      image.bitsPerChannel() != 8)
    throw ModalitiesException("ContourCCD::preProcess(): the frame must be a three-channel 8-bit image of the camera size");
  input = image;
  return 0;
}

int ContourCCD::sampleModelFeatures(const models::TargetPtrVector& targets) {
  mInitGuard.require<ModalitiesException>("sampleModelFeatures");
  if (mVisCheck == nullptr)
    throw ModalitiesException(
        "ContourCCD::sampleModelFeatures(): no visibility check (none given, generate_visCheck false)");
  // Called once per frame before the matches: the frame's first match searches the full
  // half-width again, and the contour is sampled afresh at the output states (a match leaves
  // the sets current, so they are marked stale first).
  mIter = 0;
  mVisCheck->invalidateVisContourPoints();
  // One table holds M x M weights, so M = 100 gives 10000 doubles per target. The cast comes
  // before the multiplication because an int product would overflow for large M.
  const size_t tableSize = static_cast<size_t>(mCCDCore->maxPoints()) * mCCDCore->maxPoints();
  // Tables are reallocated, and the single-state rule checked, only when the target count changes.
  // If the second of three targets fails the check, one table is left; 1 differs from 3, so the
  // next call checks again.
  if (targets.size() != mCCDCore->mBlurTables.size()) {
    mCCDCore->mBlurTables.clear();
    for (const boost::shared_ptr<models::Target>& target : targets) {
      if (target->nofStates() > 1)
        throw ModalitiesException("ERROR: CCD works with targets of single-state distribution!");
      mCCDCore->mBlurTables.push_back(std::vector<double>(tableSize, 0.0));
    }
  }

  // The position in these two lists is the target index used later for getContourData, the point
  // counts and the blur tables, so the order must follow targets.
  std::vector<boost::shared_ptr<core::State>> states;
  std::vector<models::ObjModel*> models;
  for (const boost::shared_ptr<models::Target>& target : targets) {
    states.push_back(target->outputState());
    models.push_back(target->objModel());
  }
  mVisCheck->sampleVisContourPoints(states, models);

  const int minPoints = getParameter<int>(construct_MinContourPoints);
  const int maxPoints = getParameter<int>(construct_MaxContourPoints);
  const double decay = getParameter<double>(blurDecay);
  int result = 0;
  mCCDCore->mNofPoints.clear();
  for (size_t t = 0; t < targets.size(); ++t) {
    core::cvdata::VisContourSamplePts* samples = mVisCheck->getContourData(static_cast<int>(t));
    int n = 0;
    // The count covers all edges of a target: edges with 40, 35 and 25 points give n = 100.
    for (const auto& edge : samples->mEdges) n += static_cast<int>(edge.points.size());
    mCCDCore->mNofPoints.push_back(n);
    // Both limits are inclusive. With limits 20 and 100, n = 100 gets a table, while n = 101 keeps
    // its old table contents and makes the result -1; the remaining targets are still processed.
    if (minPoints <= n && n <= maxPoints)
      mCCDCore->ComputeBlurTable(decay, samples, static_cast<int>(t));
    else
      result = -1;
  }
  return result;
}

int ContourCCD::matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                               size_t part) {
  if (targets.size() != meas.size())
    throw ModalitiesException("ERROR: target and output measurement vectors must have the same size! ContourCCD");
  mInitGuard.require<ModalitiesException>("matchFeatLevel");
  if (mVisCheck == nullptr)
    throw ModalitiesException(
        "ContourCCD::matchFeatLevel(): no visibility check (none given, generate_visCheck false)");
  // An empty target list passes without an image, since nothing would read it.
  if (!targets.empty() && (static_cast<size_t>(mCamIdx) >= mContourCCDInputImages.size() ||
                           !mContourCCDInputImages[mCamIdx]))
    throw ModalitiesException("ContourCCD::matchFeatLevel(): no input image for the camera (camera size not positive)");

  // The number of counts is also the index of the first target lacking one: with two counts and
  // three targets, the message names target 2.
  if (targets.size() > mCCDCore->mNofPoints.size())
    throw ModalitiesException("ContourCCD::matchFeatLevel(): no contour point count for target " +
                              std::to_string(mCCDCore->mNofPoints.size()) + "; sampleModelFeatures must run first");

  const int M = mCCDCore->maxPoints();
  const int L = mCCDCore->samplesPerSide();
  const int D = mCCDCore->dof();
  // Records are sized for the maximum, not for the current point count, so they keep their size
  // between frames. M = 100 and L = 8 give 800 measurements and 2400 values in E.
  const size_t nMeas = static_cast<size_t>(M) * static_cast<size_t>(L);
  const int minPoints = getParameter<int>(construct_MinContourPoints);
  int result = 0;
  for (size_t t = 0; t < targets.size(); ++t) {
    const int ti = static_cast<int>(t);
    core::cvdata::T_MEAS_FEAT& record = *meas[t];
    // Only the size of E is tested, and R and the Jacobian are resized along with it. A caller
    // that sizes E itself must size the other two to match.
    if (record.E.size() != nMeas * 3) {
      record.resizeE(nMeas, 3, nullptr);
      std::cout << "RESIZE_CCD: " << record.E.size() << std::endl;
      record.resizeR(nMeas, 3);
      record.resizeJac(nMeas, 3, static_cast<size_t>(D));
    }
    // Every value the core writes is a measurement (the solver of a fusion parent reads the flags).
    if (record.assoc.size() != nMeas * 3) record.resizeAssoc(nMeas, 3);
    std::fill(record.assoc.begin(), record.assoc.end(), 1);
    // A target whose contour point count is out of range has no usable blur table: it gets no
    // measurement, and the others are still corrected.
    const int n = mCCDCore->mNofPoints[t];
    if (n < minPoints || n > M) {
      // E, R and the Jacobian keep their earlier contents; only the zero count tells the reader to
      // ignore them.
      record.setNMeas(0);
      continue;
    }

    boost::shared_ptr<core::State> state = targets[t]->activeState(part);
    core::cvdata::VisContourSamplePts* samples = mVisCheck->getContourData(ti);
    // The state may have moved since the last match, so the contour sets are marked stale before
    // warpScreen projects this target again.
    invalidateFeatures();
    mVisCheck->warpScreen(state, ti);

    // The order of these three calls matters. ComputeMeasJacobian receives neither pose nor
    // samples, so it depends on what the two calls before it left in the core for target ti.
    mCCDCore->CollectSamplePoints(state->pose(), static_cast<int>(mIter), samples, ti);
    mCCDCore->LocalStatistics(mContourCCDInputImages[mCamIdx]->iplImage(), static_cast<int>(mIter), samples, ti);
    mCCDCore->ComputeMeasJacobian(&record, static_cast<int>(mIter), ti);

    if (core::util::DebugDisplay::showWindows()) {
      Image debug(mCCDCore->mImageWidth, mCCDCore->mImageHeight, 0, 8);
      DrawContour(&debug, cvScalar(255, 255, 255, 0), ti);
      cvNamedWindow(kWindowName, CV_WINDOW_AUTOSIZE);
      cvShowImage(kWindowName, debug.iplImage());
      // HighGUI repaints only while it handles events, so without this call the window would stay
      // blank. It waits about 1 ms per target, and as all targets share one window, the last one
      // drawn remains visible.
      cvWaitKey(1);
    }
  }
  // Raised once per call and not per target, so all targets of a call share the same search stage.
  // Three matches after sampling use 0, 1 and 2; calls for different parts count too.
  ++mIter;
  return result;
}

int ContourCCD::matchObjLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_OBJPtrVector& meas,
                              size_t part) {
  (void)targets;
  (void)meas;
  (void)part;
  throw ModalitiesException(
      "Not implemented, due to code duplication. Use modalities::DataFusion as parent instance with OBJECT_UPGRADE "
      "algorithm instead!");
}

void ContourCCD::invalidateFeatures() {
  Modality::invalidateFeatures();
  // The check is null until init() creates one or a caller supplies it. When it is shared with
  // clones, their contour sets become stale as well.
  if (mVisCheck != nullptr) mVisCheck->invalidateVisContourPoints();
}

void ContourCCD::DrawContour(Image* image, CvScalar colour, int t) {
  // The guard comes first because the core is null until init() has built it.
  mInitGuard.require<ModalitiesException>("DrawContour");
  if (image == nullptr) throw ModalitiesException("ContourCCD::DrawContour(): the image is null");
  mCCDCore->DrawContour(image->iplImage(), colour, t);
}

}  // namespace modalities
}  // namespace zorvek
