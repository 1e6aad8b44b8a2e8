#ifndef ZORVEK_MODALITIES_HARRISKEYPOINTS_H
#define ZORVEK_MODALITIES_HARRISKEYPOINTS_H

#include "zorvek/core/cvdata/features/HarrisKeypoints.h"
#include "zorvek/core/util/InitGuard.h"
#include "zorvek/math/Vector2.h"
#include "zorvek/math/Vector3.h"
#include "zorvek/modalities/Modality.h"

#include <opencv2/core/matx.hpp>
#include <opencv2/core/types_c.h>

#include <boost/shared_ptr.hpp>

#include <map>
#include <vector>

namespace zorvek {
namespace core {
class State;
namespace cvdata {
class Image;
}
}  // namespace core
namespace modelprojection {
class GLRenderer;
class PoseEstimation;
class WarpBack;
}  // namespace modelprojection

namespace modalities {

// Leaf modality that tracks targets by Harris corners with small zero-mean appearance patches.
//
// Per target it keeps offline keypoints (of the selected keyframe, a stored view of the target)
// and online keypoints (of the previous frame), both with known surface points. They are
// predicted into the current image at the target's active state and matched, mutual best by
// normalised cross-correlation, against the keypoints detected in the current image; the
// matches become 2-D point measurements (feature level) or, through pose estimation, a pose
// increment (object level).
//
// The current image and keypoints of every camera are class-wide (shared by every instance and
// clone of that camera): preProcess on the application's instance serves the tracker's clones.
// Built on a WarpBack (borrowed), through which it projects and back-projects; borrows the
// renderer (may be null). Owns its keyframes, keypoint sets, work images and pose estimator.
// sampleModelFeatures and updateModelFeatures render: they need the scene's OpenGL context on
// the calling thread. One thread; two instances of one camera must not match at once.
class HarrisKeypoints : public Modality {
public:
  class HarrisKeyframe;

  // Offline parameters (Modality's offline 0 comes first).
  static constexpr unsigned int construct_MaxKeypoints = 1;  // int, 1000: corner limit, set capacity
  static constexpr unsigned int construct_PatchSize = 2;     // int, 25: patch side (odd), local-mean window
  // Online parameters.
  static constexpr unsigned int useJacobians = 0x10000;            // bool, false: predict derivatives
  static constexpr unsigned int minCornerDistance = 0x10001;       // double, 10.0 pixels
  static constexpr unsigned int cornerQualityLevel = 0x10002;      // double, 0.001 of the strongest response
  static constexpr unsigned int searchRadius = 0x10003;            // double, 20.0 pixels; negative: unlimited
  static constexpr unsigned int nccThreshold = 0x10004;            // double, 0.4: candidates score above it
  static constexpr unsigned int offlineMeasStdDev = 0x10005;       // double, 0.1 pixels (keyframe matches)
  static constexpr unsigned int onlineMeasStdDev = 0x10006;        // double, 0.1 pixels (frame-to-frame)
  static constexpr unsigned int objMeasStdDev = 0x10007;           // double, 1.0 (object-level measurement)
  static constexpr unsigned int keyframeDistWeights = 0x10008;     // math::Transform: keyframe distance weights
  static constexpr unsigned int useKeyframeDistWeights = 0x10009;  // bool, false
  static constexpr unsigned int maxKeyframes = 0x1000a;            // int, 100
  static constexpr unsigned int renderKeyframes = 0x1000b;         // bool, false: render new keyframe views
  static constexpr unsigned int newKeyframeDist = 0x1000c;         // double, -1.0 (off)
  static constexpr unsigned int discardKeyframeDist = 0x1000d;     // double, -1.0 (off)

  typedef core::cvdata::HarrisKeypoints KeypointSet;

  // Registers the parameters, clears the parameter status and makes the class-wide image and
  // keypoint set (capacity 1000, side 25) of camera cam. Does not run init(). Throws the
  // Modality messages for a null warp-back or a camera index beyond its sensors, and
  // ModalitiesException for a negative camera index (the class-wide storage is per camera).
  HarrisKeypoints(modelprojection::WarpBack* warpBack, int cam, modelprojection::GLRenderer* renderer);
  // Same parameters (other must have run init() after its last offline change), runs init(),
  // clones other's keypoint sets and keyframes; no keyframe selected.
  HarrisKeypoints(const HarrisKeypoints& other);
  HarrisKeypoints& operator=(const HarrisKeypoints&) = delete;
  ~HarrisKeypoints() override;

  // Work images, corner buffer and pose estimator for the camera size. The class-wide keypoint
  // set of the camera follows construct_MaxKeypoints and construct_PatchSize (replaced when its
  // capacity or side differ). Throws ModalitiesException unless the patch side is odd and
  // positive and the keypoint count positive. Until an init() succeeds, every operation that
  // needs it throws "HarrisKeypoints::<op>(): init() must run first".
  void init() override;
  Modality* clone() const override { return new HarrisKeypoints(*this); }

  // Keyframe selection and offline keypoints (one state per target).
  int sampleModelFeatures(const models::TargetPtrVector& targets) override;
  // Back-projects the current keypoints onto the targets at their output states; those on a
  // target become its online keypoints for the next frame.
  int updateModelFeatures(const models::TargetPtrVector& targets) override;

  // 2-D point measurements of the matches: resizeAll(n, 2, dof), H = predicted, Z = measured,
  // E = Z - H, precision 1/s^2 per value (one value per entry 2k, 2k+1; under a parent, that is
  // for the Gauss-Newton fusion, one 2 x 2 block per match in entries 4k..4k+3), Jacobian rows
  // with useJacobians. Returns -1 when a target has no match (its record unchanged), else 0.
  // Throws "ERROR: target and output measurement vectors have a different size!".
  int matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                     size_t part) override;
  // Pose increment from the matches of each target (closed-form pose of the matched points):
  // Z = E = pose difference, H = 0, identity Jacobian, R[d] = 1/objMeasStdDev^2. Returns -1 when
  // the feature matching fails or a target's pose cannot be estimated from its matches, else 0.
  // Throws the size message of matchFeatLevel.
  int matchObjLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_OBJPtrVector& meas,
                    size_t part) override;

  using Modality::preProcess;
  // Stores a deep copy of image (camera size, three 8-bit channels, BGR) as the camera's current
  // image and detects the camera's current keypoints in it. Returns 0.
  int preProcess(const core::cvdata::Image& image) override;

  // Harris corners of image (camera size, BGR) with their zero-mean patches into keypoints;
  // zeroMean (grey, 32-bit float, camera size) receives the zero-mean image; with a mask (grey,
  // 8-bit, may be null) a corner is kept only when the mask is 0 over its whole patch.
  void detectKeypoints(const core::cvdata::Image& image, core::cvdata::Image* zeroMean, KeypointSet* keypoints,
                       core::cvdata::Image* mask);
  // Resolves every keypoint of every set against the targets at their output states: targetId,
  // linkId, and for a hit point3D and normal.
  void backProjectKeypoints(std::vector<KeypointSet*>& sets, const models::TargetPtrVector& targets);

  // Keyframes.
  // Appends a keyframe of target from image (camera size, BGR; null: rendered by the renderer)
  // and detects its keypoints, all expecting the target's id. Throws "ERROR: the input image has
  // wrong size w.r.t. this modality camera!" for an image of another size, before any keyframe
  // is made.
  void addKeyFrame(const boost::shared_ptr<models::Target>& target, core::cvdata::Image* image);
  void removeAllKeyframes();

  // Matching.
  void shortBaselineWarp(KeypointSet* set, const core::State& state);
  void wideBaselineWarp(HarrisKeyframe* keyframe, KeypointSet* set, const core::State& state);
  int matchKeypointsNCC(KeypointSet* model, KeypointSet* image);

  // Inspection and drawing (images: camera size, three 8-bit channels).
  int countOfflineMatchings(int targetId);
  void getOnlineMatchings(std::vector<math::Vector3>& modelPoints, std::vector<math::Vector2>& imagePoints,
                          int targetId);
  void getOfflineMatchings(std::vector<math::Vector3>& modelPoints, std::vector<math::Vector2>& imagePoints,
                           int targetId);
  void drawOnlineMatchings(core::cvdata::Image* image, int targetId);
  void drawOfflineMatchings(core::cvdata::Image* image, int targetId);
  void drawOnlineKeypoints(core::cvdata::Image* image, int targetId);
  void drawOfflineKeypoints(core::cvdata::Image* image, int targetId);
  void drawCurrKeypoints(core::cvdata::Image* image);
  // Throws ModalitiesException for i outside the keyframe list.
  void drawKeyframe(core::cvdata::Image* image, int i);
  void drawNearestKeyframe(core::cvdata::Image* image, int targetId);

  // The camera's class-wide current keypoint set and image (empty before the first modality of
  // the camera is made).
  static KeypointSet* currentKeypoints(int cam);
  static core::cvdata::Image* currentImage(int cam);

  const std::vector<HarrisKeyframe*>& keyframes() const { return mKeyframes; }
  KeypointSet* onlineKeypoints(int targetId) const;
  KeypointSet* offlineKeypoints(int targetId) const;
  HarrisKeyframe* nearestKeyframe(int targetId) const;

  // A stored view of one target: the image, its zero-mean image, the target's silhouette mask
  // (0 on the target), the target at keyframe time and the keypoints of the view. Borrows the
  // warp-back and the parent modality.
  class HarrisKeyframe {
  public:
    // Throws "ERROR: Harris keyframe supports only targets with single-state distribution!" and,
    // without image and renderer, "ERROR: Neither a keyframe is provided, nor a renderer to
    // generate it!!!".
    HarrisKeyframe(const boost::shared_ptr<models::Target>& target, modelprojection::WarpBack* warpBack,
                   HarrisKeypoints* parent, core::cvdata::Image* image);
    HarrisKeyframe(const HarrisKeyframe& other);
    HarrisKeyframe& operator=(const HarrisKeyframe&) = delete;
    ~HarrisKeyframe();
    HarrisKeyframe* clone() const { return new HarrisKeyframe(*this); }
    void initKeyFrame();

    core::cvdata::Image* mImage;
    core::cvdata::Image* mZeroMeanImage;
    core::cvdata::Image* mMask;
    boost::shared_ptr<models::Target> mTarget;
    KeypointSet* mKeypoints;
    int mCamIdx;
    modelprojection::WarpBack* mWarpBack;
    HarrisKeypoints* mParent;
  };

protected:
  void cameraSize(int& w, int& h) const;
  KeypointSet* newSet() const;
  double keyframeDistance(const std::vector<double>& camT, const std::vector<double>& keyT) const;
  void fillFeatureRecord(core::cvdata::T_MEAS_FEAT& meas, KeypointSet* off, KeypointSet* on, unsigned dof);

  std::vector<HarrisKeyframe*> mKeyframes;
  std::map<int, KeypointSet*> mOfflineKeypoints;
  std::map<int, KeypointSet*> mOnlineKeypoints;
  std::map<int, HarrisKeyframe*> mNearestKeyframe;
  modelprojection::GLRenderer* mRenderer;
  core::cvdata::Image* mGreyImage;
  core::cvdata::Image* mEigImage;
  core::cvdata::Image* mTempImage;
  core::cvdata::Image* mFloatImage;
  core::cvdata::Image* mZeroMeanImage;
  CvPoint2D32f* mCorners;
  modelprojection::PoseEstimation* mPoseEstimation;
  // Set by a successful init(); every operation that needs the work images checks it first.
  core::util::InitGuard mInitGuard{"HarrisKeypoints"};

  static std::vector<boost::shared_ptr<core::cvdata::Image>> mHarrisKeypointsStaticDataImage;
  static std::vector<boost::shared_ptr<KeypointSet>> mHarrisKeypointsStaticKeypoints;

private:
  void registerParameters(const HarrisKeypoints* source);
  // The target's id as the int that keypoint records carry.
  static int targetIdOf(const models::Target& target);
  // 4 x 4 matrix from the 16 column-major values of Pose::getCamT.
  static cv::Matx44d fromColumnMajor(const std::vector<double>& v);

  // Phases of sampleModelFeatures.
  void selectNearestKeyframes(const models::TargetPtrVector& targets);
  void addMissingKeyframes(const models::TargetPtrVector& targets);
  void backProjectSelectedKeyframes(const models::TargetPtrVector& targets);
  void fillOfflineKeypoints(const models::TargetPtrVector& targets);

  // The selected keyframes, in target order, whose keypoints the last sampleModelFeatures
  // back-projected. Back-projecting a keyframe's keypoints again at its fixed pose gives what the
  // last back-projection left, so the next sampling skips it while the selection is the same.
  // Emptied whenever a keyframe is made or deleted.
  std::vector<HarrisKeyframe*> mBackProjectedKeyframes;
  // Per selected keyframe and keypoint: whether that back-projection placed it on the target.
  std::vector<std::vector<char>> mBackProjectedOnTarget;
};

}  // namespace modalities
}  // namespace zorvek

#endif
