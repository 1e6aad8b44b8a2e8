/*
 * Scores tracked targets by comparing their rendered silhouettes with a foreground mask obtained
 * by background subtraction. Construction allocates the camera's images, init() creates the
 * background model and optional integral buffer, preProcess() turns a frame into the foreground
 * mask, and matchPixLevel() renders the targets and turns the differing pixels into a residual.
 * init() must precede the last two, which mInitGuard enforces. Images, integral buffers and target
 * areas are static and indexed by camera, so instances on the same camera work on the same data.
 */
#include "zorvek/modalities/BackgroundSub.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/cvprocess/CV.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"

#include <opencv2/core/core_c.h>

#include <cmath>
#include <string>

namespace zorvek {
namespace modalities {

using core::cvdata::Image;

// One slot per camera, shared by all instances. Constructing or copying an instance replaces the
// four images in its camera's slot, also for instances already using that camera.
std::vector<boost::shared_ptr<Image>> BackgroundSub::mBackgroundSubForegroundImages;
std::vector<boost::shared_ptr<Image>> BackgroundSub::mBackgroundSubBackgroundImages;
std::vector<boost::shared_ptr<Image>> BackgroundSub::mBackgroundSubModelImages;
std::vector<boost::shared_ptr<Image>> BackgroundSub::mBackgroundSubDiffImages;
// Flat buffers of width * height values, allocated by init() and only while
// matchUsingIntegralImage is set, so this vector can be shorter than the image vectors.
std::vector<boost::shared_ptr<uint32_t[]>> BackgroundSub::mBackgroundSubIntegralImages;
std::vector<uint32_t> BackgroundSub::mBackgroundSubAverageTargetAreas;

namespace {
// Called in the initializer list so that a negative index throws before the base class is built;
// later code uses the index on the static vectors without testing its sign.
int checkedCamera(int camIdx) {
  if (camIdx < 0)
    throw ModalitiesException("BackgroundSub::BackgroundSub(): camera index " + std::to_string(camIdx) +
                              " is negative, the modality keeps per-camera images");
  return camIdx;
}
}  // namespace

BackgroundSub::BackgroundSub(modelprojection::Warp* warp, modelprojection::GLScene* scene, int camIdx)
    : Modality(warp, checkedCamera(camIdx)),
      mRenderer(warp, scene),
      mScene(scene),
      mWidth(0),
      mHeight(0),
      mNSensors(warp->getImageSensorCount()) {
  mRenderer.init();
  addParameter<double>(residualWeight, 1.0);
  // This and matchUsingIntegralImage default to true, yet matchPixLevelCPU() throws while either
  // is set, so a caller must turn both off before matching.
  addParameter<bool>(multipleHypos, true);
  addParameter<bool>(reservedFlag, false);
  addParameter<bool>(matchUsingIntegralImage, true);
  addParameter<cvprocess::BackgroundSub::Param>(construct_BgSubParams, cvprocess::BackgroundSub::Param());
  createCameraImages();
}

// Takes over the parameter values and the background model pointer, but creates its own renderer
// and fresh camera images. Unlike the other constructor it also runs init(), so the copy can be
// used at once.
BackgroundSub::BackgroundSub(const BackgroundSub& other)
    : Modality(other),
      mRenderer(other.getWarp(), other.mScene),
      mScene(other.mScene),
      mWidth(other.mWidth),
      mHeight(other.mHeight),
      mNSensors(other.getWarp()->getImageSensorCount()),
      mBgModel(other.mBgModel) {
  mRenderer.init();
  addParameter<double>(residualWeight, other.getParameter<double>(residualWeight));
  addParameter<bool>(multipleHypos, other.getParameter<bool>(multipleHypos));
  addParameter<bool>(reservedFlag, other.getParameter<bool>(reservedFlag));
  addParameter<bool>(matchUsingIntegralImage, other.getParameter<bool>(matchUsingIntegralImage));
  addParameter<cvprocess::BackgroundSub::Param>(
      construct_BgSubParams, other.getParameter<cvprocess::BackgroundSub::Param>(construct_BgSubParams));
  createCameraImages();
  init();
}

BackgroundSub::~BackgroundSub() = default;

// Reads the camera's image size into mWidth and mHeight, then replaces that camera's images. With
// three sensors and camera 1, the vectors get at least three slots but only slot 1 is filled.
void BackgroundSub::createCameraImages() {
  getWarp()->getImageSensor(static_cast<unsigned>(mCamIdx))->projectionLayerSize(mWidth, mHeight);
  const size_t n = static_cast<size_t>(mNSensors);
  // The vectors only grow, so an instance with fewer sensors does not drop slots that others use.
  if (mBackgroundSubForegroundImages.size() < n) mBackgroundSubForegroundImages.resize(n);
  if (mBackgroundSubBackgroundImages.size() < n) mBackgroundSubBackgroundImages.resize(n);
  if (mBackgroundSubModelImages.size() < n) mBackgroundSubModelImages.resize(n);
  if (mBackgroundSubDiffImages.size() < n) mBackgroundSubDiffImages.resize(n);
  if (mBackgroundSubAverageTargetAreas.size() < n) mBackgroundSubAverageTargetAreas.resize(n, 0);
  mBackgroundSubForegroundImages[mCamIdx].reset(new Image(mWidth, mHeight, 0, 8));
  mBackgroundSubBackgroundImages[mCamIdx].reset(new Image(mWidth, mHeight, 2, 8));
  mBackgroundSubModelImages[mCamIdx].reset(new Image(mWidth, mHeight, 0, 8));
  mBackgroundSubDiffImages[mCamIdx].reset(new Image(mWidth, mHeight, 0, 8));
}

void BackgroundSub::init() {
  Modality::init();
  // Invalidated first and marked ready last, so an exception in between leaves the guard refusing
  // preProcess() and matching.
  mInitGuard.invalidate();
  // An existing model is kept, with what it has learned, on a repeated init() or in a copy.
  // construct_BgSubParams is therefore read only when there is no model yet.
  if (!mBgModel) {
    const cvprocess::BackgroundSub::Param param =
        getParameter<cvprocess::BackgroundSub::Param>(construct_BgSubParams);
    mBgModel.reset(new cvprocess::BackgroundSub(&param));
  }
  if (getParameter<bool>(matchUsingIntegralImage)) {
    const size_t n = static_cast<size_t>(mNSensors);
    if (mBackgroundSubIntegralImages.size() < n) mBackgroundSubIntegralImages.resize(n);
    // The trailing () zeroes the buffer, and the casts make the product size_t so that it cannot
    // overflow int.
    mBackgroundSubIntegralImages[mCamIdx].reset(
        new uint32_t[static_cast<size_t>(mWidth) * static_cast<size_t>(mHeight)]());
  }
  mInitGuard.markReady();
}

int BackgroundSub::preProcess(const Image& image) {
  if (mNChildren != 0) {
    Modality::preProcess(static_cast<const core::cvdata::CvData&>(image));
    throw ModalitiesException("calling preprocess of a child not implemented yet");
  }
  mInitGuard.require<ModalitiesException>("preProcess");
  Image* foreground = mBackgroundSubForegroundImages[mCamIdx].get();
  // Updates the model and writes the foreground mask that matching reads later. This happens
  // before the checks below, so the model has already taken in the frame if one of them throws.
  mBgModel->UpdatePixelBackgroundGMM(image, *mBackgroundSubBackgroundImages[mCamIdx], foreground);
  if (getParameter<bool>(matchUsingIntegralImage)) {
    // The parameter may have been switched on after init(), in which case no buffer was allocated
    // for this camera.
    if (mBackgroundSubIntegralImages.size() <= static_cast<size_t>(mCamIdx) || !mBackgroundSubIntegralImages[mCamIdx])
      throw ModalitiesException(mInitGuard.message("preProcess"));
    // The integral buffer is passed as a bare pointer sized for mWidth x mHeight, so a foreground
    // of another size would not match it.
    if (foreground->width() != mWidth || foreground->height() != mHeight)
      throw ModalitiesException("BackgroundSub::preProcess(): the frame must have the camera size");
    cvprocess::CV::computeIntegralImage(*foreground, mBackgroundSubIntegralImages[mCamIdx].get());
  }
  return 0;
}

// Stored per camera rather than per instance; unlike the images, the value survives the
// construction of another instance on that camera.
void BackgroundSub::setAverageTargetArea(unsigned int area) { mBackgroundSubAverageTargetAreas[mCamIdx] = area; }

int BackgroundSub::matchPixLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_PIXPtrVector& meas,
                                 size_t part) {
  return matchPixLevelCPU(targets, meas, part);
}

int BackgroundSub::matchPixLevelCPU(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_PIXPtrVector& meas,
                                    size_t part) {
  mInitGuard.require<ModalitiesException>("matchPixLevel");
  if (getParameter<bool>(multipleHypos)) throw ModalitiesException("Multiple Hypos not supported in CPU mode");
  if (getParameter<bool>(matchUsingIntegralImage))
    throw ModalitiesException("integral image matching not implemented yet for CPU");
  if (meas.size() < targets.size())
    throw ModalitiesException("BackgroundSub::matchPixLevel(): fewer measurement records than targets");
  // Must come before the residual, whose exponent divides by the number of targets.
  if (targets.empty()) return 0;

  // states, models and links run parallel to targets: index i describes the same target in each.
  modelprojection::GLRenderer::StateVector states;
  modelprojection::GLRenderer::ModelVector models;
  for (const boost::shared_ptr<models::Target>& t : targets) {
    models.push_back(t->objModel());
    states.push_back(t->activeState(part));
  }
  std::vector<int> links(targets.size(), -1);

  Image& silhouettes = *mBackgroundSubModelImages[mCamIdx];
  const boost::shared_ptr<Image>& foreground = mBackgroundSubForegroundImages[mCamIdx];
  Image& difference = *mBackgroundSubDiffImages[mCamIdx];
  // All targets go into one silhouette image, so the comparison rates them jointly, not one by
  // one. The foreground is the one left by the last preProcess() on this camera.
  mRenderer.drawObjectsIntoImage(states, models, mCamIdx, links, silhouettes, modelprojection::GLRenderer::DRAW_FILLED,
                                 modelprojection::GLRenderer::HIDDEN_SHOW, nullptr, false);
  // Where one mask holds 255 and the other 0 the difference is 255; where they agree it is 0.
  cvAbsDiff(silhouettes.iplImage(), foreground->iplImage(), difference.iplImage());

  const int W = difference.width();
  const int H = difference.height();
  const unsigned int count = cvprocess::CV::countWhitePixels(difference, 0, 0, W, H, 255);
  const double ratio = static_cast<double>(count) / (static_cast<double>(W) * static_cast<double>(H));
  // The n-th root spreads the joint error over n targets, so that their residuals multiply back to
  // the ratio. With 3072 differing pixels in 640 x 480 the ratio is 0.01; two targets get 0.1
  // each, a single one 0.01.
  const double residual = std::pow(ratio, 1.0 / static_cast<double>(targets.size()));
  const double R = getParameter<double>(residualWeight);
  // Every target gets the same residual and weight. Records beyond targets.size() stay untouched.
  for (size_t i = 0; i < targets.size(); ++i) {
    core::cvdata::T_MEAS_PIX& m = *meas[i];
    m.zImage = foreground;
    m.residual = residual;
    m.R = R;
    m.p0 = 0.1;
    m.pFA = 0.1;
    m.nMissedPixels = 1;
  }
  return 0;
}

}  // namespace modalities
}  // namespace zorvek
