#ifndef ZORVEK_MODALITIES_TEMPLATEMAP_H
#define ZORVEK_MODALITIES_TEMPLATEMAP_H

#include "zorvek/core/cvdata/features/TemplateMap.h"
#include "zorvek/core/util/InitGuard.h"
#include "zorvek/modalities/Modality.h"

#include <boost/shared_ptr.hpp>
#include <gsl/gsl_multimin.h>
#include <gsl/gsl_vector.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {
class Image;
}
}  // namespace core
namespace math {
class Vector;
}

namespace modalities {

// Texture-template modality. Per target it keeps a template map (core::cvdata::TemplateMap,
// owned through shared pointers, indexed by target id): points on the object surface with a
// reference and an online grey value per smoothing level. The maps are sampled from the object
// texture or read from one template-map file per target (sampleModelFeatures).
//
// preProcess(image) makes the camera's grey image (level 0) and its Gaussian-smoothed versions
// (levels 1 ..), and in Jacobian mode their Sobel derivatives. These images are class-wide, one
// set per camera, shared by every TemplateMap of that camera, so preprocessing on the
// application's own object serves the tracker's copies.
//
// Matching projects the points with the target's pose:
//  - feature level, Jacobian mode (construct_ComputeJacobian true): two residuals per point,
//    image minus reference and image minus online value, with their Jacobian rows;
//  - similarity mode (false): mutual information, SSD or NCC between image and template,
//    evaluated on the internal record; serves the object-level search and LossDetect only;
//  - object level: a Nelder-Mead search (GSL) of the pose, coarse to fine, reported as a pose
//    increment with an identity Jacobian.
//
// Owns its debug image and x ln x table; borrows the Warp. Throws ModalitiesException. One
// thread; no OpenGL. Preprocessing must not run while another instance on the same camera
// matches.
class TemplateMap : public Modality {
public:
  enum SimFuncType : int32_t { MUTUAL_INFORMATION = 0, SUM_SQUARED_DIFF = 1, NORMALIZED_CROSS_CORR = 2 };

  // Offline parameters.
  static constexpr unsigned int construct_BuildFromTexture = 1;   // bool, false
  static constexpr unsigned int construct_ComputeJacobian = 2;    // bool, false
  static constexpr unsigned int construct_MaxTemplatePoints = 3;  // int, -1 (no bound)
  static constexpr unsigned int construct_NumHistoBins = 4;       // int, 32
  static constexpr unsigned int construct_NumResolutions = 5;     // int, 0 (must be >= 1 to preprocess)
  static constexpr unsigned int construct_DebugMode = 6;          // bool, false
  static constexpr unsigned int construct_TemplateFiles = 7;      // std::vector<std::string>, one per target
  // Online parameters.
  static constexpr unsigned int featMeasNoise = 0x10000;          // double, 1.0 (variance)
  static constexpr unsigned int objMeasNoise = 0x10001;           // double, 1.0 (variance)
  static constexpr unsigned int coarseToFineIters = 0x10002;      // int, -1
  static constexpr unsigned int simFunction = 0x10003;            // SimFuncType, MUTUAL_INFORMATION
  static constexpr unsigned int onlineTemplateUpdate = 0x10004;   // bool, false
  static constexpr unsigned int simplexStepSizes = 0x10005;       // std::vector<std::vector<double>>, per level
  static constexpr unsigned int smoothingKernelSizes = 0x10006;   // std::vector<int>, per level (odd)
  static constexpr unsigned int simplexSubsampleSteps = 0x10007;  // std::vector<int>, per level
  static constexpr unsigned int lossThreshold = 0x10008;          // double, 0.88
  static constexpr unsigned int offlineTemplateWeight = 0x10009;  // double, 1.0
  static constexpr unsigned int rotateSubsampleOffset = 0x1000a;  // bool, true

  // Modality's checks and messages; a negative camIdx throws as well, since the modality keeps
  // per-camera images. Registers the parameters; does not run init().
  TemplateMap(modelprojection::Warp* warp, int camIdx);
  // Copies the parameters, the subsample step and offset and clones every template map of other;
  // then runs init(). other must have run init() after its last offline change.
  TemplateMap(const TemplateMap& other);
  TemplateMap& operator=(const TemplateMap&) = delete;
  ~TemplateMap() override;

  // Reads the camera size, makes the camera's class-wide level images (and gradient images in
  // Jacobian mode), the histograms, the bin table, the x ln x table, the debug image (debug
  // mode) and the internal record. The camera's images are kept when they already have the
  // wanted count, size and format, so that the init() of a copy does not wipe a frame that the
  // application's object preprocessed. Until an init() succeeds, every operation that needs it
  // throws "TemplateMap::<op>(): init() must run first".
  void init() override;

  Modality* clone() const override { return new TemplateMap(*this); }

  using Modality::preProcess;
  // image: three-channel 8-bit frame of the camera size. Fills the camera's levels (and
  // gradients). With children the image only goes to Modality::preProcess(const CvData&).
  // Returns 0. Throws when init() has not run, construct_NumResolutions is below 1, the frame
  // does not fit, or smoothingKernelSizes lacks a positive odd size for a level above 0.
  int preProcess(const core::cvdata::Image& image) override;

  // Makes the template maps of the targets: sampled from the texture and written to
  // construct_TemplateFiles[i] (construct_BuildFromTexture), or read from those files. Every
  // point becomes visible. Returns 0. Throws when the file list holds fewer names than there are
  // targets, a target id is not below Target::maxNoTargets(), or a file cannot be written or read
  // (the core map's message, naming the file).
  int sampleModelFeatures(const models::TargetPtrVector& targets) override;

  // Samples each target's map from its object texture (three-channel or grey, 8-bit; texture v = 0
  // is the image's bottom row): every g-th texture pixel inside a face triangle becomes a point,
  // g chosen so that at most construct_MaxTemplatePoints points are candidates (when positive).
  // Candidates on column W or row H (texture coordinate 1 or 0 at the border) are skipped. Returns
  // 0. Throws "ERROR: Template matching supports only targets with single-state distribution!"
  // for a target with several states, and for a target without shape or texture.
  int buildTemplateMap(const models::TargetPtrVector& targets);

  // Projects the visible points of every target with the pose of its state 0 (the state must have
  // been through Warp::warpUpdate for this camera) into the points' u, v (and dU, dV in Jacobian
  // mode). Returns 0. Throws the single-state message and "ERROR: Template map data have not been
  // allocated for this target!" for a target without template map.
  int warpTemplate(const models::TargetPtrVector& targets);

  // Projects the points (warpTemplate) and sets their online grey values per level to the
  // bilinear value of levels[l] at (u, v), for positions with 0 <= u < width - 1 and
  // 0 <= v < height - 1; other points keep theirs. Throws "ERROR: the number of resolutions
  // differ from the internal class parameter!" unless levels holds construct_NumResolutions
  // images, and the messages of warpTemplate.
  void updateOnlineTemplate(const models::TargetPtrVector& targets, std::vector<boost::shared_ptr<core::cvdata::Image>>& levels);
  // Online update from the camera's current levels, then reference := online for every point
  // and level. Returns 0.
  int updateAllTemplate(const models::TargetPtrVector& targets);
  // Online := reference for every point and level.
  void resetOnlineTemplate(const models::TargetPtrVector& targets);
  // Online update from the camera's levels when onlineTemplateUpdate is set. Returns 0.
  int updateModelFeatures(const models::TargetPtrVector& targets) override;

  // Feature level. One record per target, two values per measurement; measurement m is the m-th
  // used visible point (from mSubsampleOffset in steps of mSubsampleStep) whose projection
  // rounds to a pixel of the image. The level is chosen from coarseToFineIters and the iteration
  // counter, or is mCurrentLevel (initially 0). Increases the iteration counter by one. Returns 0.
  //  Jacobian mode: E = (I - Tr, I - To) per point, Jac row d = -(du_d gx + dv_d gy) for both
  //    values (pose dof rows), with (gx, gy) the intensity gradient at the pixel (the 3 x 3 Sobel
  //    response over its gain of 8, so that a row times a small pose increment approximates the
  //    residual change), assoc 1, and precisions 1 / featMeasNoise: one per value in the
  //    first 2m entries of R (the likelihood's layout) when the modality has no parent, or one
  //    diagonal 2 x 2 block per point (the Gauss-Newton layout) under a DataFusion parent.
  //  Similarity mode: H = (Tr, To), Z[2m] = I, R[0] = 1 / featMeasNoise, then the similarity of
  //    the internal record is evaluated. Only the internal record (the object-level search,
  //    LossDetect) may be passed in this mode: any other record list throws, since its E would
  //    not hold what its sizes announce.
  // Throws "ERROR: target and output measurement vectors have a different size!" and
  // "ERROR: Template map data have not been allocated for this target!", and when init() has not
  // run or a template map holds fewer levels than construct_NumResolutions.
  int matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                     size_t part) override;

  // Evaluates simFunction on the internal record (E[0] against the reference, E[1] against the
  // online template; smaller is better); any other value leaves E alone. Returns 0.
  int SimilarityFunctionNoJac();
  // -ln 2 times the bias-corrected mutual information of image and template bins; 0 and 0 for a
  // record without measurements.
  int MutualInformationNoJac();
  // Sums of squared grey-value differences.
  int SumSquaredDiffNoJac();
  // Minus the normalised cross-correlation without mean removal (0 when a sum of squares is 0).
  int NormalizedCrossCorrNoJac();

  // 0 when the NCC of the one given target with its reference template is above lossThreshold,
  // -1 (lost) otherwise. Uses level 0 and every point, and restores the parameters and members it
  // changes, also when the matching throws. Throws in Jacobian mode (the measure needs similarity
  // mode), and the size-mismatch message for a list of other than one target.
  int LossDetect(const models::TargetPtrVector& targets);

  // Object level: per target, a Nelder-Mead search on a copy of the target from level
  // construct_NumResolutions - 1 down to 0, minimising w E[0] + (1 - w) E[1] of the similarity
  // (w = offlineTemplateWeight). The record: Z = E = pose difference of the moved copy against
  // the target (dof values), H = 0, Jac = identity in the pose rows of stateIncDimension() rows,
  // R[k] = 1 / objMeasNoise for k < dof. Returns 0 (-1 when a search fails). Throws the
  // size-mismatch and not-allocated messages, in Jacobian mode, and when simplexStepSizes,
  // simplexSubsampleSteps or smoothingKernelSizes lack entries for a level or a pose parameter.
  int matchObjLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_OBJPtrVector& meas,
                    size_t part) override;
  // The coarse-to-fine loop for the copy in mSimplexTargets[0]; 0, or -1 when a level fails.
  int MainLoopSimplex();
  // One Nelder-Mead search at mCurrentLevel (at most 100 iterations, size tolerance 0.002); the
  // copy ends at the best point found. Returns 0.
  int InfoOptimizeSimplex();
  // The minimiser's cost: params is the TemplateMap; x holds the pose parameters of the copy.
  static double staticSimilarityEval(const gsl_vector* x, void* params);

  // Inspection.
  // The template map of a target id; null when there is none.
  boost::shared_ptr<core::cvdata::TemplateMap> getTemplateMap(uint32_t targetId) const;
  uint32_t getCurrentLevel() const { return mCurrentLevel; }
  uint32_t getSubsampleStep() const { return mSubsampleStep; }
  uint32_t getSubsampleOffset() const { return mSubsampleOffset; }
  // The internal record of the similarity measures (null before init()).
  const core::cvdata::T_MEAS_FEAT* getSimplexMeas() const { return mSimplexMeas.empty() ? nullptr : mSimplexMeas[0].get(); }
  // The camera's class-wide level images (empty when no instance on that camera ran init()).
  static std::vector<boost::shared_ptr<core::cvdata::Image>> getLevelImages(int camIdx);

protected:
  void registerParameters(const TemplateMap* source);
  // The template map of the target; throws the not-allocated message when there is none.
  core::cvdata::TemplateMap& mapOf(const models::Target& target) const;
  // Makes the x ln x table hold at least n + 1 entries.
  void ensureXLogXTable(size_t n);
  void showDebugImage();
  // "a template map of <mapLevels> levels for construct_NumResolutions <nRes>".
  static std::string fewerLevels(int mapLevels, int nRes);

  // Phases of matchFeatLevel.
  // The level one call matches on, its images (gradients only in Jacobian mode) and the camera
  // size.
  struct MatchLevel {
    int index;
    const core::cvdata::Image* grey;
    const core::cvdata::Image* gradX;
    const core::cvdata::Image* gradY;
    int width;
    int height;
  };
  // Coarse to fine over the first coarseToFineIters calls, else mCurrentLevel; throws when the
  // camera lacks this modality's level images.
  MatchLevel chooseMatchLevel(bool jacobian) const;
  // Fills the record of one target.
  void matchTarget(models::Target& target, core::cvdata::T_MEAS_FEAT& m, size_t part, const MatchLevel& level);
  // Point lists and the x ln x table for P template points.
  void reservePointLists(size_t P, size_t dof, bool jacobian);
  // Grows the record when it cannot take P points in the mode's layout.
  void sizeRecord(core::cvdata::T_MEAS_FEAT& m, size_t P, size_t dof, bool jacobian);
  // mSubsampleOffset one further, modulo mSubsampleStep; back to 0 without rotation.
  void advanceSubsampleOffset(bool rotate);
  // The model points of the visible points from mSubsampleOffset in steps of mSubsampleStep into
  // mPointX, mPointY, mPointZ; returns their count.
  size_t collectVisiblePoints(const std::vector<core::cvdata::TemplateMap::TMAPFEATURE>& points);
  // One measurement per collected point whose projection rounds to a pixel of the image; S
  // receives the sum of the squared residuals (Jacobian mode). Returns the count.
  size_t writeMeasurements(const std::vector<core::cvdata::TemplateMap::TMAPFEATURE>& points, size_t n,
                           const MatchLevel& level, size_t dof, core::cvdata::T_MEAS_FEAT& m, double& S);

  std::vector<boost::shared_ptr<core::cvdata::TemplateMap>> mTemplateMaps;
  std::vector<int> mBinTable;
  std::unique_ptr<math::Vector> mXLogXTable;
  uint32_t mSubsampleStep;
  uint32_t mSimplexPartition;
  uint32_t mSubsampleOffset;
  uint32_t mCurrentLevel;
  std::unique_ptr<core::cvdata::Image> mDebugImage;
  std::vector<double> mCurrentStepSizes;
  gsl_multimin_fminimizer* mSimplexMinimizer;
  gsl_vector* mSimplexStepVector;
  gsl_vector* mSimplexStartVector;
  gsl_multimin_function mSimplexFunction;
  std::vector<int> mJointHistoRef;
  std::vector<int> mJointHistoOnline;
  std::vector<int> mHistoImage;
  std::vector<int> mHistoRef;
  std::vector<int> mHistoOnline;
  std::vector<double> mPointX;
  std::vector<double> mPointY;
  std::vector<double> mPointZ;
  std::vector<double> mPointU;
  std::vector<double> mPointV;
  std::vector<std::vector<double>> mPointDu;
  std::vector<std::vector<double>> mPointDv;
  std::vector<size_t> mPointIndex;  // template point of each collected point
  models::TargetPtrVector mSimplexTargets;
  core::cvdata::T_MEAS_FEATPtrVector mSimplexMeas;

  int mResx;
  int mResy;
  // An exception raised inside the cost function, carried across the minimiser's C frames.
  std::exception_ptr mSearchError;
  // Set by a successful init(); the operations that need its images and tables check it first.
  core::util::InitGuard mInitGuard{"TemplateMap"};

  typedef std::vector<std::vector<boost::shared_ptr<core::cvdata::Image>>> LevelStore;
  static LevelStore mTemplateMapLevels;  // [camera][level] one channel, 8 bits
  static LevelStore mTemplateMapGradX;   // [camera][level] signed 16 bits (Jacobian mode)
  static LevelStore mTemplateMapGradY;
};

}  // namespace modalities
}  // namespace zorvek

#endif
