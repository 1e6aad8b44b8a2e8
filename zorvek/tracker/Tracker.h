#ifndef ZORVEK_TRACKER_TRACKER_H
#define ZORVEK_TRACKER_TRACKER_H

#include "zorvek/core/cvdata/measurement/T_MEAS_LIK.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modalities/Likelihood.h"
#include "zorvek/models/Target.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <vector>

namespace zorvek {
namespace core {
class State;
}
namespace math {
class SquareMatrix;
}
namespace modelprojection {
class Warp;
}

namespace tracker {

// Abstract root of the Bayesian trackers.
//
// Owns its clones of the likelihood template (instance 0 serves every filter and the
// model-feature and child accessors) and the stacked measurement records of the explicit
// instances, one row per explicit instance and one record per target. Borrows the Warp and the
// template, which must outlive the tracker. Not copyable. Runs on the caller's thread only.
// Every error is a TrackerException; exceptions of the likelihood, the modalities and the
// outside components pass through.
class Tracker {
public:
  // Kind of loss test of detectLoss.
  enum TrackLoss : int {
    LOSS_COVARIANCE = 0,  // determinant of the output pose covariance above the threshold
    LOSS_MAX_WEIGHT = 1   // largest hypothesis weight below the threshold
  };

  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Deletes the likelihood clones and the stacked records; neither the template nor the Warp.
  virtual ~Tracker();

  // Filter-specific set-up of the targets' hypotheses; states, covariances and particle counts
  // may be null where the filter allows it.
  virtual void init(models::TargetPtrVector& targets, std::vector<boost::shared_ptr<core::State>>* states,
                    std::vector<boost::shared_ptr<math::SquareMatrix>>* covariances,
                    std::vector<int>* particleCounts) = 0;
  virtual void predict(models::TargetPtrVector& targets) = 0;
  virtual void correct(models::TargetPtrVector& targets) = 0;

  // Every row of stacked records gets exactly nOfTargets records: surplus ones are deleted from
  // the end, missing ones appended empty, existing ones kept. nOfTargets <= 0 throws
  // "ERROR: invalid nOfTargets!".
  virtual void resizeExplicitMeasurements(int nOfTargets);
  // Append n clones of the template (and, for explicit ones, n empty rows of records).
  virtual void addExplicitLikelihoodInstances(size_t n);
  virtual void addImplicitLikelihoodInstances(size_t n);

  // The target's output state from its hypotheses firstHypo .. n-1 (weights used as stored,
  // not normalised): a copy of the only hypothesis when there is one, else the weighted sum of
  // the pose data and of every further state block, with the output increments reset.
  virtual void computeOutputState(models::Target& target, size_t firstHypo);
  // computeOutputState, then, when cov is not null, cov (dimension() x dimension() of the output
  // pose, else TrackerException) = the weighted pose-data covariance of hypotheses firstHypo ..
  // n-1 about the output pose, scaled by 1 / (1 - sum of squared weights). When the squared
  // weights add up to 1 or more (one hypothesis holding all weight) that correction is
  // undefined and cov holds the plain weighted sum.
  virtual void computeOutputStateAndPoseCovariance(models::Target& target, math::SquareMatrix* cov,
                                                   size_t firstHypo);

  // True for a loss. LOSS_COVARIANCE recomputes the output state and pose covariance from all
  // hypotheses, prints "DETERMINANT: <det>" and compares det > threshold; LOSS_MAX_WEIGHT
  // compares the largest weight (at least 0.0) < threshold and prints the loss; any other kind
  // is no loss. A null target throws "Tracker::detectLoss(): the target is null".
  virtual bool detectLoss(boost::shared_ptr<models::Target> target, double threshold, TrackLoss kind);

  // computeOutputState(target, 0) and warpUpdate(output state, every camera) for every target.
  virtual void output(models::TargetPtrVector& targets);

  // Pass through instance 0 of the likelihood to every child; the sum of their results.
  int updateModelFeatures(const models::TargetPtrVector& targets);
  int sampleModelFeatures(const models::TargetPtrVector& targets);

  // Child entry i of that level of likelihood instance 0; i must be below that level's count.
  modalities::T_LIK_MODALITY_PIXEL& getInternalPixModality(int i) const;
  modalities::T_LIK_MODALITY_FEATURE& getInternalFeatModality(int i) const;
  modalities::T_LIK_MODALITY_OBJECT& getInternalObjModality(int i) const;

  // Likelihood clone i, owned by the tracker; i not below the clone count throws
  // "ERROR: Likelihood index too high!".
  modalities::Likelihood* getLikelihood(size_t i);

protected:
  // The weighted sums of computeOutputState, hypothesis by hypothesis, for a filter whose own
  // pass visits the hypotheses in order anyway: the same sums in the same order.
  class OutputMean {
  public:
    // Sums of the shapes of the output state out (its pose dimension and further blocks), 0.
    explicit OutputMean(const core::State& out);
    // True when h's pose dimension and further blocks have those shapes.
    bool fits(const core::State& h) const;
    // Adds w times h's pose data and further blocks; a hypothesis of other shapes throws the
    // vectors' shape error.
    void add(const core::State& h, double w);
    // out takes the sums: its pose data (increments reset) and further blocks.
    void writeTo(core::State& out) const;

  private:
    math::Vector mAcc;
    math::Vector mData;
    std::vector<math::Vector> mBlockAcc;
    std::vector<math::Vector> mBlock;
  };

  // Keeps both pointers; a null template throws "ERROR: No likelihood template has been
  // provided to this tracker!". Makes no clone: each filter adds its instances.
  Tracker(modalities::Likelihood* likelihoodTemplate, modelprojection::Warp* warp);

  modelprojection::Warp* mWarp;
  int mCamIdx;
  std::vector<modalities::Likelihood*> mLikelihoods;
  std::vector<std::vector<core::cvdata::T_MEAS_LIK*>> mExplicitMeas;
  modalities::Likelihood* mLikelihoodTemplate;
};

}  // namespace tracker
}  // namespace zorvek

#endif
