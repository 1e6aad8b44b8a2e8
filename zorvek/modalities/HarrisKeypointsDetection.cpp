// HarrisKeypoints: corner detection with zero-mean patches, back-projection of keypoints onto
// the targets, and the online keypoints.
#include "zorvek/modalities/HarrisKeypoints.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/cvprocess/CvtColour.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/WarpBack.h"
#include "zorvek/models/Target.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>
#include <string>

namespace zorvek {
namespace modalities {

using core::cvdata::Image;

// The stored frame and the keypoint set filled here feed later steps: addMissingKeyframes takes a
// new keyframe's view from the stored image, and updateModelFeatures back-projects the set. Both
// belong to the camera mCamIdx, so this call has to come before them for each frame. No mask is
// passed, so corners may come from the whole frame.
int HarrisKeypoints::preProcess(const Image& image) {
  mInitGuard.require<ModalitiesException>("preProcess");
  Image& stored = *mHarrisKeypointsStaticDataImage[static_cast<size_t>(mCamIdx)];
  stored = image;
  detectKeypoints(stored, mZeroMeanImage, mHarrisKeypointsStaticKeypoints[static_cast<size_t>(mCamIdx)].get(), nullptr);
  return 0;
}

// Serves both camera frames (preProcess) and keyframe views (addKeyFrame). Each call overwrites
// mGreyImage and mFloatImage, so their content lasts only until the next detection. The size
// checks come before the first write, so a rejected call leaves the zero-mean image and the
// keypoint set as they were.
void HarrisKeypoints::detectKeypoints(const Image& image, Image* zeroMean, KeypointSet* keypoints, Image* mask) {
  mInitGuard.require<ModalitiesException>("detectKeypoints");
  const int p = getParameter<int>(construct_PatchSize);
  const int w = image.width(), h = image.height();
  if (zeroMean == nullptr || keypoints == nullptr)
    throw ModalitiesException("HarrisKeypoints::detectKeypoints(): null zero-mean image or keypoint set");
  const auto sizeOf = [](const Image& im) { return std::to_string(im.width()) + " x " + std::to_string(im.height()); };
  const std::string camera = sizeOf(*mGreyImage);
  if (w != mGreyImage->width() || h != mGreyImage->height())
    throw ModalitiesException("HarrisKeypoints::detectKeypoints(): image of " + sizeOf(image) + " for a camera of " +
                              camera);
  if (zeroMean->width() != w || zeroMean->height() != h)
    throw ModalitiesException("HarrisKeypoints::detectKeypoints(): zero-mean image of " + sizeOf(*zeroMean) +
                              " for a camera of " + camera);
  if (mask && (mask->width() != w || mask->height() != h))
    throw ModalitiesException("HarrisKeypoints::detectKeypoints(): mask of " + sizeOf(*mask) + " for a camera of " +
                              camera);

  cvprocess::CvtColour::cvtColour(image, 4, 2, *mGreyImage);
  cvConvertScale(mGreyImage->iplImage(), mFloatImage->iplImage(), 1.0, 0.0);
  // Zero-mean image: the grey values less their p x p local mean.
  cvSmooth(mFloatImage->iplImage(), zeroMean->iplImage(), CV_BLUR, p, p);
  // Runs in place: until here zeroMean holds the local mean. The result is signed, so with a mean
  // of 100 a grey value of 120 becomes 20 and one of 80 becomes -20.
  cvSub(mFloatImage->iplImage(), zeroMean->iplImage(), zeroMean->iplImage());

  const int maxCorners = std::min(getParameter<int>(construct_MaxKeypoints), keypoints->capacity());
  std::vector<cv::Point2f> corners;
  // OpenCV reads a maximum of zero or less as "no limit", so zero must skip the call or the
  // corners would outgrow the set. Corners come back strongest first, and the loop below keeps
  // that order.
  if (maxCorners > 0)
    cv::goodFeaturesToTrack(mGreyImage->mat(), corners, maxCorners, getParameter<double>(cornerQualityLevel),
                            getParameter<double>(minCornerDistance), cv::noArray(), 3, true, 0.04);
  for (size_t i = 0; i < corners.size(); ++i) mCorners[i] = cvPoint2D32f(corners[i].x, corners[i].y);

  const int b = (p - 1) / 2;
  const cv::Mat zm = zeroMean->mat();
  const cv::Mat maskMat = mask ? mask->mat() : cv::Mat();
  int n = 0;
  for (size_t i = 0; i < corners.size() && n < keypoints->capacity(); ++i) {
    const double cx = mCorners[i].x, cy = mCorners[i].y;
    // Rounds to the nearest pixel for cutting the patch, while pos keeps the subpixel corner: 10.6
    // cuts around pixel 11 and stores 10.6.
    const int x = static_cast<int>(cx + 0.5), y = static_cast<int>(cy + 0.5);
    // Keeps the patch inside the image. With p = 15, b is 7, and in an image 640 wide x may run
    // from 7 to 632, where the patch covers columns 625 to 639.
    if (x < b || x >= w - b || y < b || y >= h - b) continue;
    const cv::Rect rect(x - b, y - b, p, p);
    // One nonzero mask pixel under the patch is enough to drop the corner, so patches that
    // straddle the border of the permitted area go too.
    if (mask && cv::sum(maskMat(rect))[0] != 0.0) continue;
    KeypointSet::HarrisInfo* kp = keypoints->getKeypoint(n);
    kp->pos[0] = cx;
    kp->pos[1] = cy;
    cv::Mat patch = kp->patch->mat();
    // convertTo writes into the keypoint's own buffer as long as that is already p x p doubles;
    // with another size or type OpenCV would allocate a new one and the keypoint would not see the
    // values.
    zm(rect).convertTo(patch, CV_64F);
    // Unit length makes patches comparable whatever their contrast: values 3 and 4 become 0.6 and
    // 0.8. A patch of zeros stays zero.
    cv::normalize(patch, patch, 1.0, 0.0, cv::NORM_L2);
    // Counts accepted corners only, so rejected ones leave no gaps in the set.
    ++n;
  }
  keypoints->setDimension(static_cast<size_t>(n));
}

// Flattens the keypoints of all sets into parallel arrays, so that one WarpBack call handles them
// together, and then writes the results back. The targetId of a keypoint goes in as its present
// assignment and comes back as the result; a negative one means that no surface point is taken
// over.
void HarrisKeypoints::backProjectKeypoints(std::vector<KeypointSet*>& sets, const models::TargetPtrVector& targets) {
  modelprojection::WarpBack::StateVector states;
  modelprojection::WarpBack::ModelVector models;
  std::vector<int> targetIds;
  for (const auto& t : targets) {
    states.push_back(t->outputState());
    models.push_back(t->objModel());
    targetIds.push_back(targetIdOf(*t));
  }
  std::vector<math::Vector2> pointStore;
  std::vector<math::Vector4> objStore, normalStore;
  std::vector<int> ids, linkIds;
  for (KeypointSet* set : sets)
    for (unsigned k = 0; k < set->getDimension(); ++k) {
      pointStore.push_back(set->getKeypoint(static_cast<int>(k))->pos);
      ids.push_back(set->getKeypoint(static_cast<int>(k))->targetId);
      linkIds.push_back(-1);
    }
  // The stores must have their final size before the addresses are taken below, since a later
  // reallocation would leave the pointers dangling.
  objStore.resize(pointStore.size());
  normalStore.resize(pointStore.size());
  std::vector<math::Vector2*> points;
  std::vector<math::Vector4*> objPts, normals;
  for (size_t m = 0; m < pointStore.size(); ++m) {
    points.push_back(&pointStore[m]);
    objPts.push_back(&objStore[m]);
    normals.push_back(&normalStore[m]);
  }
  mWarpBack->backWarpPoints(states, models, targetIds, points, objPts, normals, ids, linkIds, mCamIdx);

  // m runs on across the sets and must follow the order of the gathering loop: after a first set
  // of 2 keypoints, the second set starts at m = 2.
  size_t m = 0;
  for (KeypointSet* set : sets)
    for (unsigned k = 0; k < set->getDimension(); ++k, ++m) {
      KeypointSet::HarrisInfo* kp = set->getKeypoint(static_cast<int>(k));
      kp->linkId = linkIds[m];
      kp->targetId = ids[m];
      if (ids[m] >= 0) {
        kp->point3D = objStore[m];
        kp->normal = normalStore[m];
      }
    }
}

int HarrisKeypoints::updateModelFeatures(const models::TargetPtrVector& targets) {
  mInitGuard.require<ModalitiesException>("updateModelFeatures");
  KeypointSet* current = mHarrisKeypointsStaticKeypoints[static_cast<size_t>(mCamIdx)].get();
  std::vector<KeypointSet*> sets{current};
  backProjectKeypoints(sets, targets);
  // Sets are emptied rather than deleted, so a target without a hit in this frame ends with an
  // empty set and not with the last frame's keypoints.
  for (auto& e : mOnlineKeypoints) e.second->setDimension(0);
  for (unsigned k = 0; k < current->getDimension(); ++k) {
    KeypointSet::HarrisInfo* kp = current->getKeypoint(static_cast<int>(k));
    if (kp->targetId < 0) continue;
    // The reference points into the map, so assigning the new set also registers it for the
    // target.
    KeypointSet*& set = mOnlineKeypoints[kp->targetId];
    if (set == nullptr) set = newSet();
    const unsigned n = set->getDimension();
    // Once the target's set is full its remaining keypoints are skipped, while those of other
    // targets still get through.
    if (n >= static_cast<unsigned>(set->capacity())) continue;
    *set->getKeypoint(static_cast<int>(n)) = *kp;
    set->setDimension(n + 1);
  }
  return 0;
}

}  // namespace modalities
}  // namespace zorvek
