#ifndef ZORVEK_DETECTOR_HANDDETECTOR_H
#define ZORVEK_DETECTOR_HANDDETECTOR_H

#include "zorvek/detector/Detector.h"
#include "zorvek/math/Matrix.h"
#include "zorvek/math/Vector.h"
#include "zorvek/math/Vector2.h"
#include "zorvek/math/Vector3.h"
#include "zorvek/models/Target.h"

#include <opencv2/core/types_c.h>
#include <opencv2/imgproc/types_c.h>

#include <functional>
#include <memory>
#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {
class ColorGMM;
class Image;
class TextureGpu;
}  // namespace cvdata
}  // namespace core
namespace cvprocess {
class ColorGMM;
}
namespace modelprojection {
class GLScene;
class PoseEstimation;
class Warp;
}  // namespace modelprojection

namespace detector {

// Finds one hand in a colour camera image and makes a target for it. Skin is segmented by a
// two-component colour mixture on the GPU (over the first two HSV channels; the frame, BGR like
// every colour image here, is converted as red-first, CV_RGB2HSV, which gives the values the
// built-in mixture and HSV box were fitted to, see core::cvdata::Image), the largest skin
// contour gives the palm (distance-transform maximum, radius R), its convexity defects the
// finger tips and the valleys between them, a probabilistic Hough transform the fingers'
// straight borders; five fingers ordered around the palm give point and line correspondences
// with the model hand, and the pose class of the first object model computes the pose
// (initFromPointsAndLines, or initFromPoints without line pairs). The model side of the
// correspondences comes from the constructor, which renders the first object model's hand at
// its reference pose and runs the same feature extraction on the rendering; the model's shape
// must carry model points (tips, valleys, border end points, each with its link) as
// core::cvdata::ShapeFactory::hand gives them, and its pose class is meant to be the hand pose
// core::cvdata::Pose2DHand (type code 0x80000011).
//
// Borrows the Warp, the scene and the object-model list; owns its images, textures, segmenter,
// colour model, pose estimator, storages and structuring element. Needs the scene's OpenGL
// context on the calling thread for construction, detect and destruction. Messages go to
// standard output as written below; detection failures throw nothing.
class HandDetector : public Detector {
public:
  struct Param {
    Param()
        : imageWidth(640),
          imageHeight(480),
          reservedValue(140),
          hueMin(90),
          hueMax(144),
          satMin(82),
          satMax(186),
          valMin(54),
          valMax(255),
          manualPoseMode(false) {}

    int imageWidth;     // width of the camera images, the working images and the model rendering
    int imageHeight;    // height of the same
    int reservedValue;  // not read
    int hueMin, hueMax;  // HSV box of segmentImageByHSVBoxes, bounds inclusive
    int satMin, satMax;
    int valMin, valMax;
    bool manualPoseMode;  // detect runs the keyboard pose mode instead of the detection
  };

  // One finger candidate; points are homogeneous pixels (x, y, 1). Left and right follow the
  // order of the convexity defects along the counter-clockwise hull, not the image axes.
  struct Finger {
    Finger();
    // Every flag false, indices -1, distances 1e8 (tip to line) and 1e9 (valley to line).
    void reset();

    bool hasTip;
    math::Vector3 tip;
    bool hasLeftValley;
    bool leftDeepGap;
    bool hasRightValley;
    bool rightDeepGap;
    math::Vector3 leftValley;   // depth point of the defect that starts at the tip
    math::Vector3 rightValley;  // depth point of the defect that ends at the tip
    int leftLineIdx;            // border line on the positive side of the tip
    int rightLineIdx;           // border line on the negative side
    double leftLineDist;
    double rightLineDist;
    double leftValleyLineDist;
    double rightValleyLineDist;
    int modelTipIdx;
    int modelLeftValleyIdx;
    int modelRightValleyIdx;
    int modelLinePointIdx[4];  // left line's two end points, then the right line's
  };

  // Key source of the manual mode: returns the next key code (its low byte is read). By default
  // cvWaitKey(0) where debug windows can be shown (core::util::DebugDisplay::showWindows());
  // elsewhere there is no keyboard and the mode ends at once, as if space had been pressed.
  typedef std::function<int()> KeySource;

  // param null: the defaults. Renders the first object model's hand (camera 0) and prepares the
  // model features and the skin model; GLScene::init() must have run. Throws DetectorException
  // for a null warp or scene, an empty object-model list, a first model without shape, a size
  // that is not positive, a camera index that is negative or not below the warp's camera count,
  // an image size other than the projection size of camera camIdx or of camera 0 (which renders
  // the model), and a model rendering without a contour or with fewer than five finger
  // candidates. The model features come from the largest contour of the rendering, not the
  // first one found.
  HandDetector(modelprojection::Warp* warp, int camIdx, modelprojection::GLScene* scene,
               std::vector<models::ObjModel*>& objectModels, Param* param);
  // Frees everything it owns; destroys the window "Detection" where windows can be shown.
  ~HandDetector() override;

  // The frame must be 8-bit, 3 channels (BGR), imageWidth x imageHeight (DetectorException
  // otherwise). Detection: appends one target of the first object model to out with the
  // computed pose when exactly five fingers are found and the pose computation succeeds; targets
  // already in out are left alone. Manual mode: appends one target and lets keys set its pose
  // (see setKeySource). in is not read.
  virtual void detect(const core::cvdata::Image& image, const models::TargetPtrVector& in,
                      models::TargetPtrVector& out);

  void setKeySource(KeySource keys) { mKeys = std::move(keys); }

  // Skin mask of mHsvImage into mMaskImage (GPU mixture, then erode, dilate, dilate, erode).
  void segmentImageByGMM();
  // Skin mask of mHsvImage by the HSV box of the settings (not used by detect).
  void segmentImageByHSVBoxes();
  // Largest contour (by area) of a mask image, or null when it has no contour of positive area
  // (a first contour without area is not returned). The image is not changed; the contour lives
  // in the detector's contour storage until the next call.
  CvSeq* findBestContour(core::cvdata::Image& image);
  // Palm radius R: the distance-transform maximum of mMaskImage inside the contour's bounding
  // box grown by one pixel on every side (within the image), so that the silhouette's border on
  // the box edge has background beside it; mPalmCentre becomes its location.
  double computePalmRadius(CvSeq* contour);
  // Appends finger candidates from the contour's convexity defects, and their points (start
  // tip, valley, end tip per counting defect) with a tip flag each. Two departures keep one
  // finger one candidate: a start tip merges only with the end tip of a counting defect of the
  // same call (never with points the caller passed in), and when the last counting defect ends
  // within 0.3R of where the first one started (the contour began inside the run of fingers),
  // the two tips merge at their midpoint into the first finger, which takes the last defect's
  // valley as its right valley.
  void detectFingerTips(CvSeq* contour, double R, std::vector<Finger>& fingers, std::vector<CvPoint>& points,
                        std::vector<bool>& isTip);
  // Appends straight lines (a, b, c), a^2 + b^2 = 1, found in mSmoothImage inside the contour's
  // bounding box, and their end points (two per line); image is not read. method 1:
  // probabilistic Hough segments; others: standard Hough lines.
  void detectLines(core::cvdata::Image& image, std::vector<CvPoint>& linePoints, std::vector<math::Vector3>& lines,
                   CvSeq* contour, double R, int method);
  // Picks the two border lines of every finger.
  void associateLinesToFingers(std::vector<Finger>& fingers, double R, std::vector<math::Vector3>& lines,
                               std::vector<CvPoint>& linePoints);
  // Orders exactly five fingers around the palm, starting after the largest angular gap.
  bool associateFingersToHand(std::vector<Finger>& fingers, std::vector<math::Vector3>& lines,
                              std::vector<Finger>& hand);

  // Model point indices of every finger feature (the constructor runs it on mModelFingers).
  void findBodyCorrespondences(double R, std::vector<Finger>& fingers, std::vector<math::Vector3>& lines,
                               std::vector<std::vector<math::Vector3>>& a,
                               std::vector<std::vector<math::Vector3>>& b);
  // Pose of mHandModel's hypothesis 0 from five ordered fingers and the image lines.
  bool computePoseFromFingerCorrespondences(std::vector<Finger>& hand, std::vector<math::Vector3>& lines);
  // Pose by the pose estimator from the point pairs and its reprojection error over the columns
  // of the given link (-1: all); keeps the best error and pose.
  bool computeError(math::Matrix& modelPoints, math::Matrix& imagePoints, math::Vector& links, double& bestError,
                    math::Vector& bestPose, int link);
  // Correspondence search by cyclic shifts of the feature points against mModelPoints; the best
  // pose goes into mHandModel's hypothesis 0. Returns false (and changes nothing) when the points
  // cannot fill the model points (see the source).
  bool computeBestPose(CvSeq* contour, std::vector<CvPoint>& points, std::vector<bool>& isTip);

  // Debug drawings (colours are BGR). drawResultIntoImage and drawCorrespondences throw
  // DetectorException for a point link id that is no link of the hand model's pose.
  void drawLineWithColor(core::cvdata::Image& image, math::Vector3& line, CvScalar colour);
  void drawLinesIntoImage(core::cvdata::Image& image, std::vector<math::Vector3>& lines,
                          std::vector<CvPoint>* points);
  void drawCorrespondences(core::cvdata::Image& image, math::Matrix& P3, math::Matrix& P2, math::Matrix& L3,
                           math::Matrix& Limg, math::Vector& pointLinks, math::Vector& lineLinks);
  void drawResultIntoImage(core::cvdata::Image& image, math::Matrix& P3, math::Matrix& P2, math::Vector& links);
  void drawFingerCorrespondences(core::cvdata::Image& image, std::vector<Finger>& imageFingers,
                                 std::vector<Finger>& modelFingers, std::vector<math::Vector3>& lines);

  // Read access for tests and applications.
  const Param& param() const { return mParam; }
  const math::Vector2& palmCentre() const { return mPalmCentre; }
  const std::vector<Finger>& modelFingers() const { return mModelFingers; }
  const std::vector<math::Vector3>& modelLines() const { return mModelLines; }
  const std::vector<CvPoint>& modelLinePoints() const { return mModelLinePoints; }
  const std::vector<int>& modelPoints() const { return mModelPoints; }
  const models::TargetPtrVector& handModel() const { return mHandModel; }
  core::cvdata::Image& maskImage() { return *mMaskImage; }
  core::cvdata::Image& hsvImage() { return *mHsvImage; }
  core::cvdata::Image& smoothImage() { return *mSmoothImage; }
  core::cvdata::Image& modelImage() { return *mModelImage; }

  // The point and line pairs of a five-finger hand, in the order of appending: per finger its
  // tip, left valley (unless it is the right valley of the finger before), right valley and
  // border lines, then the model origin with the palm centre (link 0). palmPairs counts the
  // valley pairs.
  struct Correspondences {
    math::Matrix P3, P2;    // 3 x n model points, 2 x n image points
    math::Vector pointLinks;
    math::Matrix L3, Limg;  // 3 x 2m model line end points, 3 x m image lines
    math::Vector lineLinks;
    int palmPairs = 0;
  };
  void buildCorrespondences(std::vector<Finger>& hand, std::vector<math::Vector3>& lines, Correspondences& out);

protected:
  // mSmoothImage to mHsvImage (CV_RGB2HSV of the BGR frame, see the class comment), then
  // segmentImageByGMM: the skin mask of the smoothed frame in mMaskImage.
  void segmentSmoothedFrame();
  // The manual mode's key handling on pose p with step s: true when the key ends the mode.
  bool handleKey(int key, math::Vector& p, double& s);
  // The fingers of one rendering in hand order (the rule of associateFingersToHand, silently).
  void orderModelFingers();
  // Image position of shape model point idx under mHandModel's hypothesis 0.
  void projectModelPoint(int idx, int cam, double& u, double& v);

  Param mParam;
  modelprojection::Warp* mWarp;
  std::unique_ptr<modelprojection::PoseEstimation> mPoseEstimation;
  int mCamIdx;
  modelprojection::GLScene* mScene;
  std::unique_ptr<core::cvdata::Image> mHsvImage;
  std::unique_ptr<core::cvdata::Image> mMaskImage;
  std::unique_ptr<core::cvdata::Image> mEdgeImage;
  std::unique_ptr<core::cvdata::Image> mDistImage;
  std::unique_ptr<core::cvdata::Image> mSmoothImage;
  std::unique_ptr<core::cvdata::Image> mModelImage;
  std::unique_ptr<core::cvdata::TextureGpu> mInputTexture;
  std::unique_ptr<core::cvdata::TextureGpu> mOutputTexture;
  std::unique_ptr<cvprocess::ColorGMM> mSegmenter;
  // OpenCV's C objects, each freed by its owner, also when the constructor throws.
  struct MemStorageRelease {
    void operator()(CvMemStorage* s) const;
  };
  struct StructElemRelease {
    void operator()(IplConvKernel* k) const;
  };
  using MemStoragePtr = std::unique_ptr<CvMemStorage, MemStorageRelease>;
  MemStoragePtr mContourStorage;
  MemStoragePtr mDefectStorage;
  // Hough lines have their own storage, so that finding lines keeps the contour they follow.
  MemStoragePtr mLineStorage;
  CvSeq* mContours;
  models::TargetPtrVector mHandModel;
  std::vector<int> mModelPoints;  // shape model point of each constructor feature point
  std::vector<CvPoint> mModelLinePoints;
  std::vector<math::Vector3> mModelLines;
  std::vector<Finger> mModelFingers;
  math::Vector2 mPalmCentre;
  std::unique_ptr<math::Vector> mModelPose;
  std::unique_ptr<core::cvdata::ColorGMM> mColourModel;
  std::unique_ptr<IplConvKernel, StructElemRelease> mStructElem;
  KeySource mKeys;

private:
  // Construction, one call per step.
  // The working images, storages and structuring element, all imageWidth x imageHeight.
  void allocateWorkImages();
  // One target of the first object model in mHandModel, hypothesis 0 at the reference pose
  // mModelPose, projected for every camera.
  void placeModelHand();
  // The model hand drawn filled (camera 0) into mModelImage.
  void renderModelHand();
  // Fingers, model points and border lines of the rendering (mModelFingers, mModelPoints,
  // mModelLinePoints, mModelLines); throws when the rendering shows no hand or fewer than five
  // finger candidates.
  void extractModelFeatures();
  // mModelPoints: for each feature point the nearest projected shape model point (tips on the
  // fingers and valleys on the palm for a hand pose); throws for a shape without model points.
  void findModelPoints(const std::vector<CvPoint>& points, const std::vector<bool>& isTip);
  // The two-component skin mixture, the textures and the GPU segmenter.
  void buildSkinSegmenter();
  // The keyboard pose mode of detect: one new target in out, its pose set by keys.
  void runManualMode(models::TargetPtrVector& out);
};

}  // namespace detector
}  // namespace zorvek

#endif
