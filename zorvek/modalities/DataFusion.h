#ifndef ZORVEK_MODALITIES_DATAFUSION_H
#define ZORVEK_MODALITIES_DATAFUSION_H

#include "zorvek/modalities/Modality.h"

#include <cstdint>
#include <memory>

namespace zorvek {
namespace core {
namespace util {
class GaussNewton;
}
}  // namespace core

namespace modalities {

// Object-level fusion of feature-level children: copies every target, alternates between
// matching all children against the copies and a Gauss-Newton step of each copy's pose, and
// reports per target the pose increment from the target to its refined copy as an object-level
// measurement (Z = E = increment, H = 0, identity Jacobian in the pose rows, one precision per
// pose degree of freedom in the first dof entries of R).
//
// Precisions of the result: with outputVariances empty, R[j] = 1 / C(j, j), C the solver's
// covariance of the pose increment from the target's last Gauss-Newton step (the solver takes
// the children's precision blocks as information matrices; see GaussNewton); 0 when the step
// had no information on the pose. Otherwise R[j] = 1 / outputVariances[j].
//
// Iterations: at most maxIterations (at least one), each rematching every child and then
// stepping every target whose last step was at least convergenceThreshold. Once no target is
// left to step, the fusion stops: further iterations would rematch without changing the result.
//
// Holds feature-level children only (pixel and object children fail an assertion at matching).
// Owns its solver; children as Modality says. One thread.
class DataFusion : public Modality {
public:
  enum T_FUSION_ALGO : int32_t { FUSION_NONE = 0, OBJECT_UPGRADE = 4 };

  // Online parameters.
  static constexpr unsigned int fusionAlgorithm = 0x10000;       // T_FUSION_ALGO, FUSION_NONE
  // double, 0.01f, finite and >= 0: the size of a Gauss-Newton step (pose units: the norm over
  // translation and rotation increments) below which a target is not stepped again. The default
  // suits models in millimetres; for a model in metres set about 1e-5, or a step of a centimetre
  // counts as converged and the fusion stops after its first iteration.
  static constexpr unsigned int convergenceThreshold = 0x10001;
  // std::vector<double>, empty; each value positive and finite, with a finite reciprocal.
  static constexpr unsigned int outputVariances = 0x10002;
  static constexpr unsigned int useMultiThreading = 0x10003;     // bool, false
  static constexpr unsigned int maxIterations = 0x10004;         // unsigned, 12
  static constexpr unsigned int usePrior = 0x10005;              // bool, false
  static constexpr unsigned int gaussNewtonParam3 = 0x10006;     // std::vector<double> -> solver 0x10003
  static constexpr unsigned int gaussNewtonParam4 = 0x10007;     // bool -> solver 0x10004
  static constexpr unsigned int gaussNewtonParam0 = 0x10008;     // bool -> solver 0x10000
  static constexpr unsigned int gaussNewtonParam5 = 0x10009;     // double -> solver 0x10005
  static constexpr unsigned int gaussNewtonParam6 = 0x1000a;     // double -> solver 0x10006

  // Modality's checks; registers the parameters; does not run init().
  DataFusion(modelprojection::Warp* warp, int camIdx);
  // Copies the parameters, runs init(), then owns clones of other's children.
  DataFusion(const DataFusion& other);
  ~DataFusion() override;

  Modality* clone() const override { return new DataFusion(*this); }

  // Copies the five solver parameters into the solver and initialises it.
  void init() override;

  using Modality::preProcess;
  // Hands the image to Modality::preProcess(const CvData&) (the children's CvData overloads);
  // returns 0.
  int preProcess(const core::cvdata::Image& image) override;
  int sampleModelFeatures(const models::TargetPtrVector& targets) override;
  int updateModelFeatures(const models::TargetPtrVector& targets) override;

  // Run the children and then refuse: there is no fusion at these levels.
  int matchPixLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_PIXPtrVector& meas,
                    size_t part) override;
  int matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                     size_t part) override;
  // The object-level fusion: checks the sizes and the algorithm, then upgradeObjectLevel.
  int matchObjLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_OBJPtrVector& meas,
                    size_t part) override;

  // Fills meas[t] for every target; 0, or -1 when a child's match failed (records then hold H 0
  // and the resized lists). Throws ModalitiesException, before any child is matched, for a size
  // mismatch, a convergenceThreshold that is NaN, negative or infinite, an outputVariances list
  // shorter than a target's pose dof or holding a value that is not positive and finite or whose
  // reciprocal is not finite (a subnormal), multiple hypotheses in a child record, and usePrior
  // without an invertible pose block of the state covariance; for the multi-threading switch
  // after the set-up. The solver's own refusals (GaussNewton) pass through.
  int upgradeObjectLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_OBJPtrVector& meas,
                         size_t part);

private:
  void registerParameters(const DataFusion* source);

  // Phases of upgradeObjectLevel, over its per-call working data.
  struct UpgradeWork;
  // Throws unless convergenceThreshold is finite and >= 0 and outputVariances is empty or covers
  // every target's pose with positive values whose reciprocals are finite.
  void checkParameters(const models::TargetPtrVector& targets, size_t part) const;
  // Copies of the targets, warped for every camera of the children; the records sized for the
  // pose increment with H 0; one covariance per target when outputVariances is empty.
  void copyTargets(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_OBJPtrVector& meas, size_t part,
                   UpgradeWork& w) const;
  // One record per target in every feature child's list; refuses records with hypotheses.
  void prepareChildRecords(size_t n);
  // usePrior: each target's pose and the inverse of the pose block of its state covariance.
  void buildPrior(const models::TargetPtrVector& targets, size_t part, UpgradeWork& w) const;
  // Matching and Gauss-Newton steps until maxIterations or convergence; false when a child failed.
  bool iterate(size_t part, UpgradeWork& w);
  // One Gauss-Newton step of every copy whose last step was at least convergenceThreshold.
  void stepTargets(size_t part, UpgradeWork& w);
  // Z = E = the increment from each target to its copy, identity Jacobian, precisions.
  void writeIncrements(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_OBJPtrVector& meas, size_t part,
                       const UpgradeWork& w) const;

  std::unique_ptr<core::util::GaussNewton> mGaussNewton;
};

}  // namespace modalities
}  // namespace zorvek

#endif
