#ifndef ZORVEK_MODALITIES_CONTOURCCD_H
#define ZORVEK_MODALITIES_CONTOURCCD_H

#include "zorvek/core/util/InitGuard.h"
#include "zorvek/modalities/Modality.h"

#include <boost/shared_ptr.hpp>

#include <opencv2/core/types_c.h>

#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {
class Image;
}
}  // namespace core
namespace models {
class ObjModel;
}
namespace modelprojection {
class GLScene;
class VisibilityCheck;
}  // namespace modelprojection

namespace modalities {

class CCDCore;

// Feature-level contour modality: per target, three-dimensional colour residuals of the samples
// along the projected contour's normals against the two local colour regions on either side
// (contracting curve density, CCDCore), with 3 x 3 precision blocks and Jacobian rows of
// construct_PoseDoF pose degrees of freedom.
//
// Owns its CCDCore (made by init()) and, when generate_visCheck is true, the visibility check it
// creates; borrows the models, the warp, the scene and a given visibility check. The camera's
// colour frame is kept class-wide (one image per camera, shared by every ContourCCD and its
// clones). init() and sampleModelFeatures need the OpenGL context of the calling thread;
// matchFeatLevel shows the debug window "pip" (core::util::DebugDisplay turns it off). One thread.
class ContourCCD : public Modality {
public:
  static constexpr unsigned int generate_visCheck = 1;                 // bool, true
  static constexpr unsigned int construct_SamplePointsPerTarget = 2;   // int, 0
  static constexpr unsigned int construct_PoseDoF = 3;                 // int, 0: D
  static constexpr unsigned int construct_MinContourPoints = 4;        // int, 0
  static constexpr unsigned int construct_MaxContourPoints = 5;        // int, 0: M
  static constexpr unsigned int construct_SamplesPerSide = 6;          // int, 0: L
  // double, 0.02: lambda per model unit. The default suits models in millimetres; for a model in
  // metres set about 20 (weights fall to 1/e over 5 cm), or every contour point's statistics
  // blur over the whole object.
  static constexpr unsigned int blurDecay = 0x10000;
  static constexpr unsigned int searchHalfWidth = 0x10001;             // std::vector<double>: a[link]
  static constexpr unsigned int searchShrink = 0x10002;                // std::vector<double>: b[link]

  // Modality's checks; a negative cam throws as well (the modality keeps per-camera data).
  // visCheck may be null. Does not run init().
  ContourCCD(const std::vector<models::ObjModel*>& models, modelprojection::Warp* warp,
             modelprojection::GLScene* scene, int cam, modelprojection::VisibilityCheck* visCheck);
  // Shares the source's visibility check and scene, registers generate_visCheck false and the
  // source's other values, then runs init().
  ContourCCD(const ContourCCD& other);
  ~ContourCCD() override;

  // Creates (generate_visCheck) and initialises the visibility check, the camera's input image
  // slot (made when empty or of another size than the camera) and a new CCD core. A repeated
  // init keeps the check this instance made. Throws "ERROR: generate_visCheck is TRUE, but a non-NULL pointer
  // visCheck has been provided!" when a check exists already while generate_visCheck is true.
  void init() override;
  Modality* clone() const override { return new ContourCCD(*this); }

  // Once per frame, before the matches (the application's Tracker::sampleModelFeatures): sets
  // the iteration counter back to 0, so the frame's first match searches the full half-width,
  // marks the sample sets stale and samples the visible contours of all targets at their output
  // states afresh; then fills the blur tables of the targets whose point count lies in [construct_MinContourPoints,
  // construct_MaxContourPoints]; returns -1 when any count lies outside, else 0. A changed
  // target count with a multi-hypothesis target throws "ERROR: CCD works with targets of
  // single-state distribution!".
  int sampleModelFeatures(const models::TargetPtrVector& targets) override;
  // Fills meas[t] for every target t (sizing it for M * L measurements of dimension 3 when E does
  // not hold M * L * 3 values) and raises the iteration counter; returns 0. A target whose
  // recorded point count lies outside [construct_MinContourPoints, construct_MaxContourPoints]
  // has no current blur table: its record gets no measurement (count 0), so it alone is not
  // corrected, and the call still returns 0. Every association flag of a measured value is 1.
  // Throws, before any record changes, when the sizes of targets and meas differ, when init()
  // has not run, or when sampleModelFeatures has recorded no point count for some target.
  int matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                     size_t part) override;
  // Always throws: a DataFusion parent with OBJECT_UPGRADE does object-level matching.
  int matchObjLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_OBJPtrVector& meas,
                    size_t part) override;
  void invalidateFeatures() override;

  using Modality::preProcess;
  // image: the camera's three-channel 8-bit frame of the camera size, copied into the camera's
  // class-wide input image (after passing it to the children). Returns 0. Throws before init(), when
  // init() made no input image (camera size not positive) or the frame does not fit.
  int preProcess(const core::cvdata::Image& image) override;

  int getCamIdx() const { return mCamIdx; }
  // CCDCore::DrawContour of target t into the image. Throws before init() and for a null image.
  void DrawContour(core::cvdata::Image* image, CvScalar colour, int t);

  // The CCD core (null before init()); owned by this modality.
  CCDCore* getCCDCore() const { return mCCDCore; }
  modelprojection::VisibilityCheck* getVisibilityCheck() const { return mVisCheck; }
  // Camera cam's class-wide copy of the last preProcess frame (null before an init() for it).
  static const core::cvdata::Image* inputImage(int cam) {
    return cam >= 0 && static_cast<size_t>(cam) < mContourCCDInputImages.size() ? mContourCCDInputImages[cam].get()
                                                                                   : nullptr;
  }

private:
  void registerParameters(bool generateVisCheck, int samplePointsPerTarget, int poseDoF, int minContourPoints,
                          int maxContourPoints, int samplesPerSide, double decay, const std::vector<double>& halfWidth,
                          const std::vector<double>& shrink);

  CCDCore* mCCDCore;
  std::vector<models::ObjModel*> mObjModels;
  modelprojection::VisibilityCheck* mVisCheck;
  modelprojection::GLScene* mScene;
  bool mOwnsVisCheck;  // init() created mVisCheck
  core::util::InitGuard mInitGuard{"ContourCCD"};

  static std::vector<boost::shared_ptr<core::cvdata::Image>> mContourCCDInputImages;
};

}  // namespace modalities
}  // namespace zorvek

#endif
