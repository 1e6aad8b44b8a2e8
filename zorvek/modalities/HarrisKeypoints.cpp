// HarrisKeypoints: construction, copying, init and access to the keypoint sets. Detection and
// back-projection, keyframes, matching and drawing are in the HarrisKeypoints*.cpp beside it.
#include "zorvek/modalities/HarrisKeypoints.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/Transform.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/PoseEstimation.h"
#include "zorvek/modelprojection/WarpBack.h"
#include "zorvek/models/Target.h"

#include <string>

namespace zorvek {
namespace modalities {

using core::cvdata::Image;

// Slot c belongs to camera c. The public constructor sizes both lists and fills the slot; init()
// and the copy constructor index them without a range check and rely on that.
std::vector<boost::shared_ptr<Image>> HarrisKeypoints::mHarrisKeypointsStaticDataImage;
std::vector<boost::shared_ptr<HarrisKeypoints::KeypointSet>> HarrisKeypoints::mHarrisKeypointsStaticKeypoints;

namespace {
constexpr int kDefaultMaxKeypoints = 1000;
constexpr int kDefaultPatchSize = 25;
}  // namespace

// Each lambda registers one parameter type, taking the value from s when copying and the default
// otherwise. A new parameter needs its line only here to be both created and copied.
void HarrisKeypoints::registerParameters(const HarrisKeypoints* s) {
  auto b = [&](unsigned id, bool d) { addParameter<bool>(id, s ? s->getParameter<bool>(id) : d); };
  auto dbl = [&](unsigned id, double d) { addParameter<double>(id, s ? s->getParameter<double>(id) : d); };
  auto i = [&](unsigned id, int d) { addParameter<int>(id, s ? s->getParameter<int>(id) : d); };
  b(useJacobians, false);
  dbl(minCornerDistance, 10.0);
  dbl(cornerQualityLevel, 0.001);
  dbl(searchRadius, 20.0);
  dbl(nccThreshold, 0.4);
  dbl(offlineMeasStdDev, 0.1);
  dbl(onlineMeasStdDev, 0.1);
  dbl(objMeasStdDev, 1.0);
  addParameter<math::Transform>(keyframeDistWeights,
                                s ? s->getParameter<math::Transform>(keyframeDistWeights) : math::Transform());
  b(useKeyframeDistWeights, false);
  i(maxKeyframes, 100);
  b(renderKeyframes, false);
  dbl(newKeyframeDist, -1.0);
  dbl(discardKeyframeDist, -1.0);
  i(construct_MaxKeypoints, kDefaultMaxKeypoints);
  i(construct_PatchSize, kDefaultPatchSize);
}

HarrisKeypoints::HarrisKeypoints(modelprojection::WarpBack* warpBack, int cam, modelprojection::GLRenderer* renderer)
    : Modality(warpBack, cam),
      mRenderer(renderer),
      mGreyImage(nullptr),
      mEigImage(nullptr),
      mTempImage(nullptr),
      mFloatImage(nullptr),
      mZeroMeanImage(nullptr),
      mCorners(nullptr),
      mPoseEstimation(nullptr) {
  // A negative index cast to size_t would become a huge slot number, so it has to be refused
  // before the static lists are indexed.
  if (cam < 0)
    throw ModalitiesException("HarrisKeypoints::HarrisKeypoints(): camera index " + std::to_string(cam) +
                              " is negative");
  // Registration must come first, because the keypoint set made below reads its patch size and
  // capacity from the parameters.
  registerParameters(nullptr);
  Modality::init();
  int w = 0, h = 0;
  cameraSize(w, h);
  const size_t n = mWarpBack->getImageSensorCount();
  // Resizing keeps the slots of other cameras below n. The camera's own slot is then replaced, so
  // an earlier instance of the same camera sees the new image and set too.
  mHarrisKeypointsStaticDataImage.resize(n);
  mHarrisKeypointsStaticKeypoints.resize(n);
  mHarrisKeypointsStaticDataImage[static_cast<size_t>(cam)].reset(new Image(w, h, 2, 8));
  mHarrisKeypointsStaticKeypoints[static_cast<size_t>(cam)].reset(
      new KeypointSet(w, h, getParameter<int>(construct_PatchSize), getParameter<int>(construct_MaxKeypoints)));
}

HarrisKeypoints::HarrisKeypoints(const HarrisKeypoints& other)
    : Modality(other),
      mRenderer(other.mRenderer),
      mGreyImage(nullptr),
      mEigImage(nullptr),
      mTempImage(nullptr),
      mFloatImage(nullptr),
      mZeroMeanImage(nullptr),
      mCorners(nullptr),
      mPoseEstimation(nullptr) {
  // init() needs the copied offline parameters. It keeps the camera's shared keypoint set when
  // side and capacity agree, so cloning does not discard keypoints already detected.
  registerParameters(&other);
  init();
  // Deep copies, because each instance deletes its own sets. mNearestKeyframe stays empty, as its
  // pointers would lead to keyframes owned by other.
  for (const auto& e : other.mOnlineKeypoints) mOnlineKeypoints[e.first] = e.second->clone();
  for (const auto& e : other.mOfflineKeypoints) mOfflineKeypoints[e.first] = e.second->clone();
  for (HarrisKeyframe* kf : other.mKeyframes) {
    if (kf == nullptr) continue;
    mKeyframes.push_back(kf->clone());
    mKeyframes.back()->mParent = this;  // the keyframe's owner, which outlives it
  }
}

// Keyframes are deleted through mKeyframes alone; mNearestKeyframe and mBackProjectedKeyframes
// hold plain pointers and must not delete them again. mCorners was allocated as an array and needs
// delete[].
HarrisKeypoints::~HarrisKeypoints() {
  for (auto& e : mOnlineKeypoints) delete e.second;
  for (auto& e : mOfflineKeypoints) delete e.second;
  for (HarrisKeyframe* kf : mKeyframes) delete kf;
  delete mGreyImage;
  delete mEigImage;
  delete mTempImage;
  delete mFloatImage;
  delete mZeroMeanImage;
  delete[] mCorners;
  delete mPoseEstimation;
}

void HarrisKeypoints::cameraSize(int& w, int& h) const {
  mWarpBack->getImageSensor(static_cast<unsigned>(mCamIdx))->projectionLayerSize(w, h);
}

// The caller takes ownership of the new set.
HarrisKeypoints::KeypointSet* HarrisKeypoints::newSet() const {
  int w = 0, h = 0;
  cameraSize(w, h);
  return new KeypointSet(w, h, getParameter<int>(construct_PatchSize), getParameter<int>(construct_MaxKeypoints));
}

void HarrisKeypoints::init() {
  // Invalidated first and marked ready on the last line, so an exception anywhere between leaves
  // the instance refusing work instead of running with half-built buffers.
  mInitGuard.invalidate();
  Modality::init();
  const int p = getParameter<int>(construct_PatchSize);
  const int maxKp = getParameter<int>(construct_MaxKeypoints);
  // An odd side gives the patch a centre pixel: 25 leaves 12 on either side. The sign test is
  // needed separately, since -3 % 2 is -1 and would pass the parity test.
  if (p <= 0 || p % 2 == 0)
    throw ModalitiesException("HarrisKeypoints::init(): construct_PatchSize " + std::to_string(p) +
                              " is not odd and positive");
  if (maxKp <= 0)
    throw ModalitiesException("HarrisKeypoints::init(): construct_MaxKeypoints " + std::to_string(maxKp) +
                              " is not positive");
  int w = 0, h = 0;
  cameraSize(w, h);

  delete mPoseEstimation;
  // Nulling before the allocation matters if it throws: the destructor or a later init() would
  // otherwise delete the old pointer twice. The images and corner buffer follow the same pattern.
  mPoseEstimation = nullptr;
  mPoseEstimation = new modelprojection::PoseEstimation(mWarpBack);
  // Takes the addresses of the members, so that the loop clears the pointers themselves and not
  // copies of them.
  for (Image** img : {&mGreyImage, &mEigImage, &mTempImage, &mFloatImage, &mZeroMeanImage}) {
    delete *img;
    *img = nullptr;
  }
  mGreyImage = new Image(w, h, 0, 8);
  mEigImage = new Image(w, h, 0, 32);
  mTempImage = new Image(w, h, 0, 32);
  mFloatImage = new Image(w, h, 0, 32);
  mZeroMeanImage = new Image(w, h, 0, 32);
  delete[] mCorners;
  mCorners = nullptr;
  // Sized by the same limit as the keypoint sets, so changing construct_MaxKeypoints requires a
  // new init() before detection.
  mCorners = new CvPoint2D32f[static_cast<size_t>(maxKp)];

  // Every set in use shares one side and never holds more than its capacity: the camera's
  // current set follows the offline parameters.
  boost::shared_ptr<KeypointSet>& current = mHarrisKeypointsStaticKeypoints[static_cast<size_t>(mCamIdx)];
  // With the defaults of 1000 and 25 an existing matching set survives repeated init() calls.
  // Changing the side to 31 replaces it, and pointers obtained earlier from currentKeypoints() no
  // longer refer to the current set.
  if (!current || current->patchSide() != p || current->capacity() != maxKp) current.reset(newSet());
  mInitGuard.markReady();
}

int HarrisKeypoints::targetIdOf(const models::Target& t) { return static_cast<int>(t.getTargetId()); }

cv::Matx44d HarrisKeypoints::fromColumnMajor(const std::vector<double>& v) {
  cv::Matx44d m;
  // Element (r, c) lies at 4 * c + r, so row 0, column 3 reads v[12]. The vector must hold at
  // least 16 values; its size is not checked.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m(r, c) = v[static_cast<size_t>(4 * c + r)];
  return m;
}

// Null both for an index outside the list and for a camera whose slot was never filled. The
// pointer is borrowed from the shared slot.
HarrisKeypoints::KeypointSet* HarrisKeypoints::currentKeypoints(int cam) {
  if (cam < 0 || static_cast<size_t>(cam) >= mHarrisKeypointsStaticKeypoints.size()) return nullptr;
  return mHarrisKeypointsStaticKeypoints[static_cast<size_t>(cam)].get();
}

Image* HarrisKeypoints::currentImage(int cam) {
  if (cam < 0 || static_cast<size_t>(cam) >= mHarrisKeypointsStaticDataImage.size()) return nullptr;
  return mHarrisKeypointsStaticDataImage[static_cast<size_t>(cam)].get();
}

// Uses find() because operator[] would insert a null entry for an unknown id and could not be
// called in a const method.
HarrisKeypoints::KeypointSet* HarrisKeypoints::onlineKeypoints(int targetId) const {
  auto it = mOnlineKeypoints.find(targetId);
  return it == mOnlineKeypoints.end() ? nullptr : it->second;
}

HarrisKeypoints::KeypointSet* HarrisKeypoints::offlineKeypoints(int targetId) const {
  auto it = mOfflineKeypoints.find(targetId);
  return it == mOfflineKeypoints.end() ? nullptr : it->second;
}

// Null for every target of a fresh copy, until a keyframe has been selected for it.
HarrisKeypoints::HarrisKeyframe* HarrisKeypoints::nearestKeyframe(int targetId) const {
  auto it = mNearestKeyframe.find(targetId);
  return it == mNearestKeyframe.end() ? nullptr : it->second;
}

}  // namespace modalities
}  // namespace zorvek
