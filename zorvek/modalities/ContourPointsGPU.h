#ifndef ZORVEK_MODALITIES_CONTOURPOINTSGPU_H
#define ZORVEK_MODALITIES_CONTOURPOINTSGPU_H

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/features/VisContourSamplePts.h"
#include "zorvek/core/util/InitGuard.h"
#include "zorvek/math/Vector2.h"
#include "zorvek/modalities/Modality.h"

#include <boost/shared_ptr.hpp>

#include <opencv2/core/types_c.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace zorvek {
namespace core {
class State;
}
namespace math {
class Vector;
}
namespace models {
class ObjModel;
}
namespace modelprojection {
class GLScene;
class VisibilityCheck;
class Warp;
}  // namespace modelprojection

namespace modalities {

// Feature-level modality: searches image edges along the screen normals of the visible contour
// samples that a VisibilityCheck provides, one scalar residual per sample point. Makes no OpenGL
// calls itself; init and sampleModelFeatures reach the visibility check and need the thread of the
// current OpenGL context. Not re-entrant (class-wide filter images, member working values).
//
// Two defaults need setting before init() for any use: searchLength is empty (give one
// half-length per model link, in pixels; about 10 to 15 follows a slowly moving object), and
// computeJacobians is false while the default request asks for Jacobians (set it to true, or
// drop MEAS_JACOBIAN from construct_MeasRequest).
//
// preProcess, sampleModelFeatures and matchFeatLevel throw ModalitiesException
// "ContourPointsGPU::<op>(): init() must run first" until an init() has succeeded.
class ContourPointsGPU : public Modality {
public:
  enum FeatDetectFilterType : int { CANNY = 0, SOBEL = 1, CANNY_SOBEL = 2 };

  static constexpr unsigned int construct_GenerateVisCheck = 1;       // bool, true
  static constexpr unsigned int construct_ShadersFromFile = 2;        // bool, false
  static constexpr unsigned int construct_SilhouetteOnly = 3;         // bool, false
  static constexpr unsigned int construct_SamplePointsPerTarget = 4;  // int, 100
  static constexpr unsigned int construct_FilterType = 5;             // FeatDetectFilterType, SOBEL
  static constexpr unsigned int edgeSearchInterval = 0x10000;         // unsigned, 0 (through init)
  static constexpr unsigned int computeJacobians = 0x10001;           // bool, false (through init)
  static constexpr unsigned int cannyThreshold1 = 0x10002;            // double, 30
  static constexpr unsigned int cannyThreshold2 = 0x10003;            // double, 30
  static constexpr unsigned int searchLength = 0x10004;               // std::vector<unsigned>, per link
  static constexpr unsigned int outlierProbability = 0x10005;         // double, 0
  static constexpr unsigned int reservedFlag = 0x10006;               // bool, false (unused)
  static constexpr unsigned int sobelThreshold = 0x10007;             // double, 150
  static constexpr unsigned int gradientAngle = 0x10008;              // double, 0 degrees
  static constexpr unsigned int debugDraw = 0x10009;                  // bool, false
  static constexpr unsigned int robustVariance = 0x1000a;             // bool, false
  static constexpr unsigned int constantVariance = 0x1000b;           // bool, true
  static constexpr unsigned int variance = 0x1000c;                   // double, 1
  static constexpr unsigned int singleHypothesis = 0x1000d;           // bool, true

  // Modality's checks; a negative cam throws as well (the modality keeps per-camera images).
  // scene and visCheck may be null here; init() then refuses to make a check without a scene.
  ContourPointsGPU(const std::vector<models::ObjModel*>& models, modelprojection::Warp* warp,
                   modelprojection::GLScene* scene, int cam, modelprojection::VisibilityCheck* visCheck);
  ContourPointsGPU(const ContourPointsGPU& other);
  ContourPointsGPU& operator=(const ContourPointsGPU&) = delete;
  ~ContourPointsGPU() override;

  void init() override;
  Modality* clone() const override;
  // Once per frame, before the matches (the application's Tracker::sampleModelFeatures, with or
  // without a DataFusion parent): sets the iteration counter back to 0, marks the sample sets
  // stale and samples the visible contours of all targets at their output states. Returns 0.
  int sampleModelFeatures(const models::TargetPtrVector& targets) override;
  int matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                     size_t part) override;
  void invalidateFeatures() override;

  using Modality::preProcess;
  // The camera's frame, 8-bit grey or colour in BGR order (as every Image), of the camera size;
  // colour frames are converted to grey with OpenCV's luminance weights. Returns 0.
  int preProcess(const core::cvdata::Image& image) override;

  modelprojection::VisibilityCheck* getVisibilityCheck() const { return mVisCheck; }
  // Grey 8-bit image of the last matchFeatLevel with debugDraw on (null before init).
  const core::cvdata::Image* getDebugImage() const { return mDebugImage; }

  typedef std::vector<boost::shared_ptr<core::cvdata::Image>> ImageVector;
  static ImageVector mContourPointsGPUCannyImages;
  static ImageVector mContourPointsGPUSobelXImages;
  static ImageVector mContourPointsGPUSobelYImages;

private:
  // Phases of init(): the owned visibility check, configured from this modality's parameters;
  // the class-wide filter images of this camera, the debug and grey images and the line buffers.
  void createVisibilityCheck();
  void allocateImages(int imgWidth, int imgHeight);
  void freeBuffers();
  // Edge search along the normal of every point of the set; appends the hit counts. Samples are
  // visited from the middle outwards; an edge sample (the filter type's test) starts a hit, and
  // the hit is placed at the strongest sample (|gradient . normal|) of the run of consecutive edge
  // samples around it, so that a search started off the edge does not stop on the near flank of
  // the edge's response. Each run gives at most one hit.
  void searchEdges(core::cvdata::VisContourSamplePts& set, const std::vector<unsigned>& lengths,
                   std::vector<size_t>& hitCounts);
  // The search line mLineStart..mLineEnd sampled into the line buffers of the images given
  // (null: not used); sets mNSamples and mDx, mDy.
  void sampleSearchLine(const core::cvdata::Image* canny, const core::cvdata::Image* sobelX,
                        const core::cvdata::Image* sobelY);
  // Parameters of the edge search, read once per target.
  struct SearchSettings {
    int type;          // FeatDetectFilterType
    bool draw;         // debugDraw
    bool single;       // singleHypothesis
    double threshold;  // sobelThreshold
  };
  // The hits of point p on the sampled line, in visiting order, appended to p's hypotheses;
  // cosLimit is the direction threshold of CANNY_SOBEL.
  void collectHits(core::cvdata::VisContourSamplePts::CPOINT& p, const SearchSettings& settings,
                   const math::Vector2& n, double cosLimit);
  // The filter type's edge test and strength of line sample s along the normal n.
  bool isEdgeSample(int s, int type, const math::Vector2& n, double threshold, double cosLimit) const;
  double edgeStrength(int s, int type, const math::Vector2& n) const;
  // debugDraw: the filter type's response of this camera's frame into the debug image.
  void drawFilterResponse(int type);
  // Phases of filling a target's record from its searched sample set (one value per point):
  // sizes the requested lists (with multiple hypotheses Z and E of point j get hitCounts[j]
  // entries) and sets p0 and pFA; association, Jacobian rows and residuals n . (hit - p), the
  // single-hypothesis residuals also into r (max(points, 1) entries, 0 without a hit); and one
  // precision per point.
  void sizeRecord(core::cvdata::T_MEAS_FEAT& m, std::vector<size_t>& hitCounts, size_t jacSize) const;
  void writeResiduals(const core::cvdata::VisContourSamplePts& set, const core::State& state,
                      core::cvdata::T_MEAS_FEAT& m, math::Vector& r) const;
  void writePrecisions(const core::cvdata::VisContourSamplePts& set, const math::Vector& r,
                       const std::vector<unsigned>& lengths, core::cvdata::T_MEAS_FEAT& m) const;

  core::cvdata::Image* mDebugImage;
  std::unique_ptr<core::cvdata::Image> mGreyImage;  // preProcess's grey conversion, made by init
  modelprojection::GLScene* mScene;
  std::vector<models::ObjModel*> mModels;
  modelprojection::VisibilityCheck* mVisCheck;
  std::vector<modelprojection::VisibilityCheck*> mOwnedVisChecks;  // made by init, freed by the destructor
  uint8_t* mCannyBuffer;
  int16_t* mSobelXBuffer;
  int16_t* mSobelYBuffer;
  int mBufferLength;
  std::vector<uint8_t> mRunClaimed;  // per line sample: part of a run that gave a hit already

  CvPoint mCentre;
  CvPoint mOffset;
  CvPoint mLineStart;
  CvPoint mLineEnd;
  int mDx, mDy;
  CvSize mImageSize;
  int mNSamples;
  int mStep;
  math::Vector2 mHit;
  math::Vector2 mDiff;
  core::util::InitGuard mInitGuard{"ContourPointsGPU"};
};

}  // namespace modalities
}  // namespace zorvek

#endif
