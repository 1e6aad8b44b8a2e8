#ifndef ZORVEK_DETECTOR_PARTICLEDETECTOR_H
#define ZORVEK_DETECTOR_PARTICLEDETECTOR_H

#include "zorvek/detector/Detector.h"
#include "zorvek/math/CV.h"
#include "zorvek/models/Target.h"

#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {
class Image;
}
}  // namespace core
namespace modalities {
class Likelihood;
}
namespace modelprojection {
class Warp;
}

namespace detector {

// Finds new targets of one object model (the first of the object-model list): spreads particles
// (the hypotheses of the given targets) over the pose space, anneals them over nLayers layers
// (resample, propagate with the dynamic model's noise, weigh by the likelihood with a shrinking
// variance scale), clusters the first target's final particles by weighted mean shift and
// creates one new target per cluster centre.
//
// Borrows the likelihood template, the Warp and the object-model list (see Detector); owns one
// likelihood instance. initialize configures the first object model's dynamic model (factor 1,
// covariance initCovDiagonal * I, uniform range uniformInitRange); annealedParticleFilter sets
// that covariance again. Both settings stay, so a tracker that uses the same object model
// propagates with them until they are set back. Errors are DetectorException; exceptions of the
// likelihood, the modalities and the outside components pass through. Debug window "particles"
// when an X display can be opened. One thread.
class ParticleDetector : public Detector {
public:
  struct Param {
    int reservedCount = 10;                // not read
    int nParticles = 300;                  // particles per target; 0 keeps each target's count
    std::vector<double> uniformInitRange;  // per pose degree of freedom: range of the uniform initial sampling
    double initCovDiagonal = 0.0;          // diagonal of the sampling / propagation covariance
    double reservedValue = 5.0;            // not read
    int nLayers = 10;                      // annealing layers
    double msBandwidth = 30.0;             // mean-shift bandwidth (pose data units)
    math::CV::MSKernelType msKernel = math::CV::MS_KERNEL_GAUSSIAN;
  };

  // param may be null (defaults); it is copied. Throws DetectorException "ERROR: No likelihood
  // has been provided to this detector!" for a null likelihood, and names the setting for a
  // negative nParticles or nLayers, an initCovDiagonal or uniformInitRange value that is negative or not
  // finite, and an msBandwidth that is not finite and positive. Makes one likelihood instance;
  // its variance scale at that moment is the one every annealing starts with.
  ParticleDetector(modalities::Likelihood* likelihood, modelprojection::Warp* warp, int camIdx,
                   std::vector<models::ObjModel*>& objectModels, Param* param);
  ~ParticleDetector() override;

  // Prepares the particle sets: configures the first object model's dynamic model, sets
  // mWeights to nParticles entries 1 / nParticles (unchanged when nParticles is 0), and gives
  // every target nParticles hypotheses (its present count when nParticles is 0), each drawn by
  // initSample of the target's dynamic model around its present value, weight 1 / n, one active
  // partition; projects hypotheses and output state for every camera. Returns 0.
  // Throws DetectorException "ERROR: size of uniform initial range values is different from the
  // pose size!" when uniformInitRange does not hold poseDoF() values, before anything changes.
  // An empty target list or object-model list fails an assertion.
  int initialize(models::TargetPtrVector& targets);

  // Anneals the particles of in, clusters the annealed particles of in's first target and
  // replaces the contents of out by the new targets (each with its output state at a cluster
  // centre, projected for every camera). in and out may be the same vector; when they differ
  // the targets of in keep their annealed particles and out's former targets are only dropped.
  virtual void detect(const core::cvdata::Image& image, const models::TargetPtrVector& in, models::TargetPtrVector& out);

  // The annealing layers on targets. Layer 0 evaluates with the variance scale the likelihood
  // instance had when the detector was made (1.0 unless the template says otherwise), layer
  // l >= 1 with 0.7^l; 0.7^nLayers is left in the instance. mWeights ends as the first target's
  // normalised weights of the last layer. image is only drawn into the debug window.
  // An empty list, targets with differing hypothesis counts, or an empty object-model list fail
  // assertions; a first target with fewer than nParticles hypotheses (initialize not run on this
  // list) throws DetectorException ("ParticleDetector::annealedParticleFilter(): the first target
  // holds ... particles; call initialize first").
  void annealedParticleFilter(const core::cvdata::Image& image, models::TargetPtrVector& targets);

  // Deterministic resampling of every target: draw points (l + 1) / (n + 1) against the
  // cumulative weights, never beyond index n - 1; the selected copies become the hypotheses,
  // each with weight 1 / n.
  void resample(models::TargetPtrVector& targets);

  // Weighted mean shift over the pose data of the first nParticles hypotheses of the first target
  // of particleTargets (weights mWeights); empties *newTargets and appends one new target of the
  // first object model per cluster, its output state at the cluster centre, projected for every
  // camera. Throws DetectorException for a null newTargets and, as annealedParticleFilter does,
  // when the first target or mWeights hold fewer than nParticles entries. Empty lists fail assertions as there.
  void clusterParticles(models::TargetPtrVector& particleTargets, models::TargetPtrVector* newTargets);

  // The largest of the first nParticles entries of mWeights, at least 0.0.
  double getMaxWeight();

protected:
  std::vector<double> mWeights;
  Param mParam;
  modelprojection::Warp* mWarp;
  int mCamIdx;
  // Variance scale of layer 0 of every annealing.
  double mStartVarianceScale;

private:
  // Draws the first target's particles into the debug window, brighter red for heavier ones.
  void drawParticles(core::cvdata::Image& debugImage, const core::cvdata::Image& image,
                     const models::TargetPtrVector& targets);
  // Throws "<op>: ..." unless the first target and mWeights hold nParticles entries each.
  void checkParticleCount(const models::Target& first, const char* op) const;
};

}  // namespace detector
}  // namespace zorvek

#endif
