// HarrisKeypoints: keyframes (stored views of the targets), their selection and the offline
// keypoints.
#include "zorvek/modalities/HarrisKeypoints.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/math/Transform.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/GLRenderer.h"
#include "zorvek/modelprojection/WarpBack.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/Target.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace zorvek {
namespace modalities {

using core::cvdata::Image;

// Freezes a view of the target: a clone holding its pose, the image if one is given, and the mask
// made by initKeyFrame. The keypoints and the zero-mean image are only allocated here; addKeyFrame
// fills them by running the detection.
HarrisKeypoints::HarrisKeyframe::HarrisKeyframe(const boost::shared_ptr<models::Target>& target,
                                                modelprojection::WarpBack* warpBack, HarrisKeypoints* parent,
                                                Image* image)
    : mImage(nullptr),
      mZeroMeanImage(nullptr),
      mMask(nullptr),
      mKeypoints(nullptr),
      mCamIdx(parent->mCamIdx),
      mWarpBack(warpBack),
      mParent(parent) {
  if (target->nofStates() > 1)
    throw ModalitiesException("ERROR: Harris keyframe supports only targets with single-state distribution!");
  // The keyframe keeps its own clone, because the tracked target moves on while the keyframe must
  // remember the pose that belongs to its image.
  mTarget.reset(target->clone());
  // The destructor does not run when a constructor throws, so the raw pointers are freed here.
  // They start as null, which makes deleting the ones not yet allocated harmless.
  try {
    mWarpBack->warpUpdate(*mTarget->stateVec(), mCamIdx);
    mWarpBack->warpUpdate(*mTarget->outputState(), mCamIdx);
    if (image) mImage = image->clone();
    int w = 0, h = 0;
    mParent->cameraSize(w, h);
    mKeypoints = new KeypointSet(w, h, mParent->getParameter<int>(construct_PatchSize),
                                 mParent->getParameter<int>(construct_MaxKeypoints));
    mZeroMeanImage = new Image(w, h, 0, 32);
    initKeyFrame();
  } catch (...) {
    delete mImage;
    delete mMask;
    delete mKeypoints;
    delete mZeroMeanImage;
    throw;
  }
}

// Clones everything the destructor deletes, so that two keyframes do not free the same object. The
// WarpBack and the parent are shared, as a keyframe does not own them.
HarrisKeypoints::HarrisKeyframe::HarrisKeyframe(const HarrisKeyframe& other)
    : mImage(other.mImage ? other.mImage->clone() : nullptr),
      mZeroMeanImage(other.mZeroMeanImage ? other.mZeroMeanImage->clone() : nullptr),
      mMask(other.mMask ? other.mMask->clone() : nullptr),
      mTarget(other.mTarget->clone()),
      mKeypoints(new KeypointSet(*other.mKeypoints)),
      mCamIdx(other.mCamIdx),
      mWarpBack(other.mWarpBack),
      mParent(other.mParent) {
  mWarpBack->warpUpdate(*mTarget->stateVec(), mCamIdx);
  mWarpBack->warpUpdate(*mTarget->outputState(), mCamIdx);
}

HarrisKeypoints::HarrisKeyframe::~HarrisKeyframe() {
  delete mImage;
  delete mMask;
  delete mKeypoints;
  delete mZeroMeanImage;
}

void HarrisKeypoints::HarrisKeyframe::initKeyFrame() {
  // Works on a further clone, so that the update below goes to this view's state and not to the
  // one the constructor prepared for mCamIdx.
  boost::shared_ptr<models::Target> view(mTarget->clone());
  modelprojection::GLRenderer::StateVector states{view->state(0)};
  modelprojection::GLRenderer::ModelVector models{view->objModel()};
  mWarpBack->warpUpdate(*states[0], -1);
  int w = 0, h = 0;
  mParent->cameraSize(w, h);
  std::vector<int> links(states.size(), -1);
  modelprojection::GLRenderer* renderer = mParent->mRenderer;
  // Without a given image the view is rendered from the model, so a renderer is then required. The
  // exception passes through the constructor, which frees what was allocated.
  if (mImage == nullptr) {
    if (renderer == nullptr)
      throw ModalitiesException("ERROR: Neither a keyframe is provided, nor a renderer to generate it!!!");
    mImage = new Image(w, h, 2, 8);
    // The renderer delivers OpenCV's BGR order already, the order of the camera frames.
    renderer->drawObjectsIntoImage(states, models, mCamIdx, links, *mImage, modelprojection::GLRenderer::DRAW_TEXTURED,
                                   modelprojection::GLRenderer::HIDDEN_SHOW, nullptr, false);
  }
  mMask = new Image(w, h, 0, 8);
  if (renderer) {
    Image silhouette(w, h, 2, 8);
    renderer->drawObjectsIntoImage(states, models, mCamIdx, links, silhouette, modelprojection::GLRenderer::DRAW_FILLED,
                                   modelprojection::GLRenderer::HIDDEN_SHOW, nullptr, false);
    cv::Mat mask = mMask->mat();
    cv::cvtColor(silhouette.mat(), mask, cv::COLOR_BGR2GRAY);
    // detectKeypoints rejects patches with nonzero mask pixels, so the silhouette has to end up as
    // zero. Inverting turns grey 255 into 0, which is accepted, and grey 0 into 255, which blocks.
    cv::bitwise_not(mask, mask);
  } else {
    // With no renderer there is no silhouette, so corners are accepted everywhere. Those off the
    // target are sorted out later by the back-projection.
    mMask->mat().setTo(0);
  }
}

void HarrisKeypoints::addKeyFrame(const boost::shared_ptr<models::Target>& target, Image* image) {
  mInitGuard.require<ModalitiesException>("addKeyFrame");
  if (image) {
    int w = 0, h = 0;
    cameraSize(w, h);
    if (image->width() != w || image->height() != h)
      throw ModalitiesException("ERROR: the input image has wrong size w.r.t. this modality camera!");
  }
  HarrisKeyframe* kf = new HarrisKeyframe(target, mWarpBack, this, image);
  // From here mKeyframes owns the keyframe, until removeAllKeyframes or the distance check in
  // selectNearestKeyframes deletes it.
  mKeyframes.push_back(kf);
  mBackProjectedKeyframes.clear();
  detectKeypoints(*kf->mImage, kf->mZeroMeanImage, kf->mKeypoints, kf->mMask);
  // Back-projection reads targetId as an input, so each detected keypoint is first assigned to the
  // keyframe's target. This has to follow the detection, which sets the number of keypoints.
  for (unsigned k = 0; k < kf->mKeypoints->getDimension(); ++k)
    kf->mKeypoints->getKeypoint(static_cast<int>(k))->targetId = targetIdOf(*target);
}

void HarrisKeypoints::removeAllKeyframes() {
  for (HarrisKeyframe* kf : mKeyframes) delete kf;
  mKeyframes.clear();
  // This list is compared by address, and a new keyframe may be allocated where a deleted one was.
  // Left filled, it could pass for an up-to-date selection.
  mBackProjectedKeyframes.clear();
}

// Measures how far the relative transform between the two poses is from the identity, as the root
// of the summed squared differences over all 16 entries. Equal poses give 0; without weights,
// unrotated poses shifted by (3, 4, 0) give 5, and a quarter turn about one axis gives 2. Rotation
// and translation entries are summed together, and the weights set their balance.
double HarrisKeypoints::keyframeDistance(const std::vector<double>& camT, const std::vector<double>& keyT) const {
  const cv::Matx44d D = fromColumnMajor(camT).inv(cv::DECOMP_LU) * fromColumnMajor(keyT);
  const bool weighted = getParameter<bool>(useKeyframeDistWeights);
  const math::Transform W = getParameter<math::Transform>(keyframeDistWeights);
  double sum = 0.0;
  for (unsigned r = 0; r < 4; ++r)
    for (unsigned c = 0; c < 4; ++c) {
      const double d = D(static_cast<int>(r), static_cast<int>(c)) - (r == c ? 1.0 : 0.0);
      const double wt = weighted ? W(r, c) : 1.0;
      sum += d * d * wt * wt;
    }
  return std::sqrt(sum);
}

// The order matters. Selection may leave targets without a keyframe, the second step fills these
// gaps, and the last two rely on an entry for every target. The back-projection also records the
// hit flags that fillOfflineKeypoints reads, indexed by the same order of targets.
int HarrisKeypoints::sampleModelFeatures(const models::TargetPtrVector& targets) {
  mInitGuard.require<ModalitiesException>("sampleModelFeatures");
  selectNearestKeyframes(targets);
  addMissingKeyframes(targets);
  backProjectSelectedKeyframes(targets);
  fillOfflineKeypoints(targets);
  return 0;
}

// Per target, the nearest keyframe of its id in this camera, unless a new one is due; on the
// way, keyframes farther than discardKeyframeDist are deleted.
void HarrisKeypoints::selectNearestKeyframes(const models::TargetPtrVector& targets) {
  mNearestKeyframe.clear();
  const double discard = getParameter<double>(discardKeyframeDist);
  for (const auto& target : targets) {
    if (target->nofStates() > 1)
      throw ModalitiesException("ERROR: Harris keypoints support only targets with single-state distribution!");
    const int id = targetIdOf(*target);
    // Brings the state up to date for this camera before its camera pose is read on the next line.
    mWarpBack->warpUpdate(*target->outputState(), mCamIdx);
    const std::vector<double> camT = target->outputState()->pose()->getCamT(static_cast<size_t>(mCamIdx), 0);
    int best = -1;
    // Distances are not negative, so -1 can stand for "none seen yet".
    double bestDist = -1.0;
    for (size_t j = 0; j < mKeyframes.size(); ++j) {
      HarrisKeyframe* kf = mKeyframes[j];
      // Null entries are keyframes discarded earlier in this pass; they stay in place until the
      // end so that indices remain valid.
      if (kf == nullptr || targetIdOf(*kf->mTarget) != id || kf->mCamIdx != mCamIdx) continue;
      const double dist =
          keyframeDistance(camT, kf->mTarget->outputState()->pose()->getCamT(static_cast<size_t>(mCamIdx), 0));
      if (bestDist < 0.0 || dist < bestDist) {
        best = static_cast<int>(j);
        bestDist = dist;
      }
      if (discard >= 0.0 && dist > discard) {
        delete kf;
        mKeyframes[j] = nullptr;
        mBackProjectedKeyframes.clear();
        // If the nearest so far is itself too far, all earlier candidates were too, so none is
        // left. bestDist may stay: with a limit of 10 and distances 14, 12 and 8, the first two
        // are deleted and 8 still wins against 12.
        if (best == static_cast<int>(j)) best = -1;
      }
    }
    const double newDist = getParameter<double>(newKeyframeDist);
    // With newKeyframeDist at 5 and the nearest keyframe at 7, the selection is dropped and
    // addMissingKeyframes creates a closer one. Once maxKeyframes is reached the distant keyframe
    // stays in use, and a negative newKeyframeDist turns the rule off.
    if (static_cast<int>(mKeyframes.size()) < getParameter<int>(maxKeyframes) && newDist >= 0.0 && bestDist > newDist)
      best = -1;
    if (best >= 0) mNearestKeyframe[id] = mKeyframes[static_cast<size_t>(best)];
  }
  if (discard >= 0.0) mKeyframes.erase(std::remove(mKeyframes.begin(), mKeyframes.end(), nullptr), mKeyframes.end());
}

// A new keyframe, taken from the camera's current image or rendered, for every target without
// a selection; it becomes the target's selection.
void HarrisKeypoints::addMissingKeyframes(const models::TargetPtrVector& targets) {
  for (const auto& target : targets) {
    const int id = targetIdOf(*target);
    if (mNearestKeyframe.count(id)) continue;
    // The stored image is the one from preProcess, and it has to show the target at its present
    // pose, since the keyframe pairs the two for back-projection. A null view asks for rendering.
    Image* view = getParameter<bool>(renderKeyframes)
                      ? nullptr
                      : mHarrisKeypointsStaticDataImage[static_cast<size_t>(mCamIdx)].get();
    addKeyFrame(target, view);
    mNearestKeyframe[id] = mKeyframes.back();
  }
}

// Back-projects the keypoints of the selected keyframes onto their targets at the keyframe
// poses, in one call, and notes per keypoint whether it landed on its target.
void HarrisKeypoints::backProjectSelectedKeyframes(const models::TargetPtrVector& targets) {
  std::vector<KeypointSet*> sets;
  models::TargetPtrVector keyTargets;
  std::vector<HarrisKeyframe*> selected;
  for (const auto& target : targets) {
    // Relies on addMissingKeyframes having run: for an id without an entry the map would yield a
    // null pointer.
    HarrisKeyframe* kf = mNearestKeyframe[targetIdOf(*target)];
    sets.push_back(kf->mKeypoints);
    // The keyframe's own clone is passed and not the tracked target, because the keypoints were
    // detected at the keyframe's pose.
    keyTargets.push_back(kf->mTarget);
    selected.push_back(kf);
  }
  // Same keyframes in the same order: their keypoints already carry surface points from the
  // earlier call, and the recorded flags still fit.
  if (selected == mBackProjectedKeyframes) return;
  backProjectKeypoints(sets, keyTargets);
  mBackProjectedKeyframes = selected;
  // The flags are kept apart from the keypoints because fillOfflineKeypoints resets the targetId
  // of the misses. When the back-projection is skipped on a later frame, targetId alone could no
  // longer tell hits from misses.
  mBackProjectedOnTarget.assign(selected.size(), std::vector<char>());
  for (size_t t = 0; t < selected.size(); ++t) {
    const int id = targetIdOf(*targets[t]);
    KeypointSet* source = selected[t]->mKeypoints;
    for (unsigned k = 0; k < source->getDimension(); ++k)
      mBackProjectedOnTarget[t].push_back(source->getKeypoint(static_cast<int>(k))->targetId == id ? 1 : 0);
  }
}

// The offline set of each target: the keypoints of its selected keyframe that lie on it. The
// others expect the target again at the next back-projection.
void HarrisKeypoints::fillOfflineKeypoints(const models::TargetPtrVector& targets) {
  for (auto& e : mOfflineKeypoints) e.second->setDimension(0);
  for (size_t t = 0; t < targets.size(); ++t) {
    const int id = targetIdOf(*targets[t]);
    KeypointSet*& set = mOfflineKeypoints[id];
    if (set == nullptr) set = newSet();
    KeypointSet* source = mNearestKeyframe[id]->mKeypoints;
    for (unsigned k = 0; k < source->getDimension(); ++k) {
      KeypointSet::HarrisInfo* kp = source->getKeypoint(static_cast<int>(k));
      // Index k fits the flags because a keyframe's keypoints are detected once, in addKeyFrame,
      // and their number does not change afterwards.
      if (mBackProjectedOnTarget[t][k]) {
        const unsigned n = set->getDimension();
        // A full set skips further hits, but the loop goes on so that later misses still get their
        // targetId back.
        if (n >= static_cast<unsigned>(set->capacity())) continue;
        *set->getKeypoint(static_cast<int>(n)) = *kp;
        set->setDimension(n + 1);
      } else {
        kp->targetId = id;
      }
    }
  }
}

}  // namespace modalities
}  // namespace zorvek
