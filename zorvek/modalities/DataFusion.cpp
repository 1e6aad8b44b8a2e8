/*
 * Refines target poses from feature-level measurements and reports the result as object-level
 * records. matchObjLevel leads to upgradeObjectLevel, which clones the targets, alternates between
 * matching the feature children against the clones and a Gauss-Newton step per clone, then writes
 * the pose difference between clone and target. An UpgradeWork made for the call carries clones,
 * step sizes and covariances from phase to phase, while the children's records stay in the child
 * lists and outlast the call. init() has to run before the first match, since it hands the solver
 * its settings.
 */
#include "zorvek/modalities/DataFusion.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/core/util/GaussNewton.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/Target.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <sstream>
#include <vector>

namespace zorvek {
namespace modalities {

using core::cvdata::T_MEAS_FEAT;
using core::cvdata::T_MEAS_OBJ;

namespace {

const char* const kSizeMismatch = "ERROR: target and measurement vector must have the same size!";

// Lets one registration list serve both constructors: with a null source the given default is
// used, otherwise the source's current value is read and the default is ignored.
template <class T>
T valueOf(const DataFusion* source, unsigned int id, T value) {
  return source ? source->getParameter<T>(id) : value;
}

// Precision of one degree of freedom from the diagonal of a covariance: 0 for no information.
double precisionFromVariance(double variance) {
  // A NaN fails the comparison with 0, so NaN, zero and negative variances give 0, as does
  // infinity; 0.25 gives 4.
  return (variance > 0.0 && std::isfinite(variance)) ? 1.0 / variance : 0.0;
}

}  // namespace

DataFusion::DataFusion(modelprojection::Warp* warp, int camIdx)
    : Modality(warp, camIdx), mGaussNewton(new core::util::GaussNewton()) {
  registerParameters(nullptr);
}

DataFusion::DataFusion(const DataFusion& other) : Modality(other), mGaussNewton(new core::util::GaussNewton()) {
  registerParameters(&other);
  // The solver is newly made rather than shared with other, so the parameters registered above
  // must be loaded into it here. Inside a constructor the virtual call resolves to
  // DataFusion::init(), even when a derived object is being built.
  init();
  Modality::cloneChildrenFrom(other);
}

// Defined here because the header merely forward-declares GaussNewton, and unique_ptr needs the
// complete type to delete it.
DataFusion::~DataFusion() { mGaussNewton.reset(); }

void DataFusion::registerParameters(const DataFusion* s) {
  addParameter<T_FUSION_ALGO>(fusionAlgorithm, valueOf<T_FUSION_ALGO>(s, fusionAlgorithm, FUSION_NONE));
  // The default is the float 0.01 widened to double, about 0.0099999998, so it lies slightly below
  // the double 0.01.
  addParameter<double>(convergenceThreshold, valueOf<double>(s, convergenceThreshold, static_cast<double>(0.01f)));
  addParameter<std::vector<double>>(outputVariances, valueOf<std::vector<double>>(s, outputVariances, {}));
  addParameter<bool>(useMultiThreading, valueOf<bool>(s, useMultiThreading, false));
  addParameter<unsigned int>(maxIterations, valueOf<unsigned int>(s, maxIterations, 12u));
  addParameter<bool>(usePrior, valueOf<bool>(s, usePrior, false));
  addParameter<bool>(gaussNewtonParam0, valueOf<bool>(s, gaussNewtonParam0, true));
  addParameter<std::vector<double>>(gaussNewtonParam3, valueOf<std::vector<double>>(s, gaussNewtonParam3, {}));
  addParameter<bool>(gaussNewtonParam4, valueOf<bool>(s, gaussNewtonParam4, false));
  addParameter<double>(gaussNewtonParam6, valueOf<double>(s, gaussNewtonParam6, 1.0));
  addParameter<double>(gaussNewtonParam5, valueOf<double>(s, gaussNewtonParam5, 5.0));
}

// The solver settings are passed on here and not at each step, so a gaussNewtonParam value changed
// later has no effect on the solver until init() runs again. The ids differ on the two sides:
// gaussNewtonParam0 is 0x10008 here and 0x10000 in the solver.
void DataFusion::init() {
  Modality::init();
  mGaussNewton->setParameter<bool>(0x10000, getParameter<bool>(gaussNewtonParam0));
  mGaussNewton->setParameter<std::vector<double>>(0x10003, getParameter<std::vector<double>>(gaussNewtonParam3));
  mGaussNewton->setParameter<bool>(0x10004, getParameter<bool>(gaussNewtonParam4));
  mGaussNewton->setParameter<double>(0x10006, getParameter<double>(gaussNewtonParam6));
  mGaussNewton->setParameter<double>(0x10005, getParameter<double>(gaussNewtonParam5));
  mGaussNewton->init();
  clearParameterStatus();
}

int DataFusion::preProcess(const core::cvdata::Image& image) {
  Modality::preProcess(static_cast<const core::cvdata::CvData&>(image));
  return 0;
}

int DataFusion::sampleModelFeatures(const models::TargetPtrVector& targets) {
  Modality::sampleModelFeatures(targets);
  return 0;
}

int DataFusion::updateModelFeatures(const models::TargetPtrVector& targets) {
  Modality::updateModelFeatures(targets);
  return 0;
}

int DataFusion::matchPixLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_PIXPtrVector& meas,
                              size_t part) {
  // Unequal sizes are refused before any child is matched. With equal sizes the children are
  // matched first and the call still ends in the exception, with meas left unwritten.
  if (targets.size() != meas.size()) throw ModalitiesException(kSizeMismatch);
  callChildrenMatches(targets, part);
  throw ModalitiesException("ERROR: Static fusion at pixel level not available!");
}

int DataFusion::matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                               size_t part) {
  if (targets.size() != meas.size()) throw ModalitiesException(kSizeMismatch);
  callChildrenMatches(targets, part);
  throw ModalitiesException("ERROR: Static fusion at feature level not available!");
}

int DataFusion::matchObjLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_OBJPtrVector& meas,
                              size_t part) {
  if (targets.size() != meas.size()) throw ModalitiesException(kSizeMismatch);
  // The default FUSION_NONE is refused too, so OBJECT_UPGRADE has to be set before the first
  // object-level match.
  if (getParameter<T_FUSION_ALGO>(fusionAlgorithm) != OBJECT_UPGRADE)
    throw ModalitiesException("ERROR: Called static fusion at object level with the wrong algorithm!");
  // The phases below read just the feature list, so a pixel or object child would contribute
  // nothing to the result.
  assert(mChildModalityPixel.size() == 0 && mChildModalityObject.size() == 0);
  assert(mChildModalityFeature.size() > 0);
  return upgradeObjectLevel(targets, meas, part);
}

// Index i means the same target in every vector. The cov entries stay null when outputVariances is
// given, and the two prior vectors stay empty without usePrior, so both have to be read under the
// same conditions.
struct DataFusion::UpgradeWork {
  std::vector<double> lastStep;                             // size of each target's last step
  std::vector<std::unique_ptr<math::SquareMatrix>> cov;     // solver covariances (outputVariances empty)
  std::vector<bool> covFilled;                              // the solver has written cov[i]
  std::vector<unsigned int> dof;                            // pose degrees of freedom per target
  models::TargetPtrVector copies;                           // the targets being refined
  std::vector<std::unique_ptr<core::cvdata::Pose>> priorPose;      // usePrior: the targets' poses
  std::vector<std::unique_ptr<math::SquareMatrix>> priorInfo;      // usePrior: their information
};

void DataFusion::checkParameters(const models::TargetPtrVector& targets, size_t part) const {
  // NaN would count as converged from the start: the fusion would report success without a step.
  const double threshold = getParameter<double>(convergenceThreshold);
  // Zero is accepted: a non-negative step size is then at least the threshold, so the fusion uses
  // all of maxIterations.
  if (!(threshold >= 0.0) || !std::isfinite(threshold)) {
    std::ostringstream msg;
    msg << "DataFusion::upgradeObjectLevel(): convergenceThreshold = " << threshold << " is not finite and >= 0";
    throw ModalitiesException(msg.str());
  }
  const std::vector<double> variances = getParameter<std::vector<double>>(outputVariances);
  for (size_t i = 0; i < targets.size(); ++i) {
    const size_t dof = targets[i]->activeState(part)->poseDoF();
    // A list longer than needed passes, as writeIncrements reads the first dof values: for 6
    // degrees of freedom, 5 values throw and 8 are accepted. The loop further down still checks
    // the surplus values.
    if (!variances.empty() && variances.size() < dof) {
      std::ostringstream msg;
      msg << "DataFusion::upgradeObjectLevel(): outputVariances holds " << variances.size() << " values for the "
          << dof << " pose degrees of freedom of target " << i;
      throw ModalitiesException(msg.str());
    }
  }
  for (size_t k = 0; k < variances.size(); ++k) {
    std::ostringstream msg;
    msg << "DataFusion::upgradeObjectLevel(): outputVariances[" << k << "] = " << variances[k];
    if (!(variances[k] > 0.0) || !std::isfinite(variances[k])) {
      msg << " is not positive and finite";
      throw ModalitiesException(msg.str());
    }
    // A subnormal variance is positive and finite, but its precision overflows.
    if (!std::isfinite(1.0 / variances[k])) {
      msg << " gives a precision that is not finite";
      throw ModalitiesException(msg.str());
    }
  }
}

void DataFusion::copyTargets(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_OBJPtrVector& meas,
                             size_t part, UpgradeWork& w) const {
  const size_t n = targets.size();
  const bool withCov = getParameter<std::vector<double>>(outputVariances).empty();
  // Starting above the threshold makes every target take part in the first round, for example 1.01
  // against 0.01.
  w.lastStep.assign(n, getParameter<double>(convergenceThreshold) + 1.0);
  w.cov.resize(n);
  w.covFilled.assign(n, false);
  w.dof.resize(n);
  w.copies.resize(n);
  for (size_t i = 0; i < n; ++i) {
    w.copies[i].reset(targets[i]->clone());
    const boost::shared_ptr<core::State> s = w.copies[i]->activeState(part);
    w.dof[i] = s->poseDoF();
    if (withCov) w.cov[i].reset(new math::SquareMatrix(w.dof[i]));
    // The caller must supply a record for every target, because meas[i] is dereferenced here and
    // not created, unlike the children's records.
    meas[i]->resizeAll(w.dof[i], s->stateIncDimension(), nullptr);
    for (unsigned int j = 0; j < w.dof[i]; ++j) meas[i]->H[j] = 0.0;
  }
  // The children may look through different cameras, so both states are warped for every camera
  // index. Later steps change the pose of the active state, and iterate repeats the warp for that
  // state alone.
  for (int c : mCamIdxSet)
    for (const auto& t : w.copies) {
      mWarp->warpUpdate(*t->activeState(part), c);
      mWarp->warpUpdate(*t->outputState(), c);
    }
}

void DataFusion::prepareChildRecords(size_t n) {
  for (T_CHILD_FEATURE& child : mChildModalityFeature) {
    // Records from an earlier call are kept and reused: going from 2 targets to 3 keeps two and
    // makes one, going back to 2 drops the last. New entries are null until the loop below fills
    // them, which the hypothesis check after it relies on.
    child.second.resize(n);
    for (auto& m : child.second)
      if (!m) m.reset(new T_MEAS_FEAT(1, 0, 0, nullptr));
  }
  for (const T_CHILD_FEATURE& child : mChildModalityFeature)
    for (const auto& m : child.second)
      if (m->getUseMHypos()) throw ModalitiesException("ERROR: using multiple hypotheses with Gauss-Newton.");
}

void DataFusion::buildPrior(const models::TargetPtrVector& targets, size_t part, UpgradeWork& w) const {
  const size_t n = targets.size();
  w.priorPose.resize(n);
  w.priorInfo.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const math::SquareMatrix* stateCov = targets[i]->stateCov();
    math::SquareMatrix block(w.dof[i]);
    // The covariance may be larger than the pose block, since the pose comes first in the state:
    // with 12 dimensions and 6 pose degrees of freedom, the top-left 6 x 6 part is used. Inverting
    // that block, rather than cutting a block from the full inverse, marginalises the other state
    // variables instead of holding them fixed.
    bool ok = stateCov != nullptr && stateCov->dimension() >= w.dof[i];
    if (ok) {
      stateCov->getTopLeft(w.dof[i], w.dof[i], block);
      w.priorInfo[i].reset(new math::SquareMatrix(w.dof[i]));
      ok = block.invert(*w.priorInfo[i], 0);
    }
    if (!ok) {
      std::ostringstream msg;
      msg << "DataFusion::upgradeObjectLevel(): usePrior without an invertible " << w.dof[i] << " x " << w.dof[i]
          << " pose block in the state covariance of target " << i;
      throw ModalitiesException(msg.str());
    }
    w.priorPose[i].reset(targets[i]->activeState(part)->pose()->clone());
  }
}

void DataFusion::stepTargets(size_t part, UpgradeWork& w) {
  const double threshold = getParameter<double>(convergenceThreshold);
  const bool withPrior = getParameter<bool>(usePrior);
  for (size_t i = 0; i < w.copies.size(); ++i) {
    // Written as a negation so that a NaN step size also ends the stepping of this target, in
    // agreement with the convergence test in iterate. A skipped target keeps its pose and
    // covariance from its last step.
    if (!(w.lastStep[i] >= threshold)) continue;
    std::vector<T_MEAS_FEAT*> records;
    records.reserve(mChildModalityFeature.size());
    // The pointers are borrowed from the child lists, which keep ownership; entry i of each list
    // belongs to copy i.
    for (const T_CHILD_FEATURE& child : mChildModalityFeature) records.push_back(child.second[i].get());
    // The covariance is taken at every update, so that it belongs to the target's last one.
    math::SquareMatrix* c = w.cov[i].get();
    core::cvdata::Pose& pose = *w.copies[i]->activeState(part)->pose();
    if (!withPrior) {
      w.lastStep[i] = mGaussNewton->gaussNewtonUpdate(records, pose, nullptr, nullptr, c);
    } else {
      // Prior term: its information times the pose's difference from the prior pose.
      math::Vector d;
      // Recomputed at every step, because the copy moves while the prior pose stays fixed. For one
      // degree of freedom, information 4 and a difference of 0.5 give a gradient of 2.
      pose.difference(*w.priorPose[i], d, 0);
      math::Vector gradient(w.dof[i]);
      math::Matrix::mult(*w.priorInfo[i], d, gradient);
      w.lastStep[i] = mGaussNewton->gaussNewtonUpdate(records, pose, &gradient, w.priorInfo[i].get(), c);
    }
    if (c != nullptr) w.covFilled[i] = true;
  }
}

// Takes one target, threshold 0.01 and steps of 0.5, 0.04 and 0.003: the third round ends the
// loop. If a second target is still at 0.02, the first is no longer stepped, but the children are
// matched against both again.
bool DataFusion::iterate(size_t part, UpgradeWork& w) {
  const double threshold = getParameter<double>(convergenceThreshold);
  const unsigned int iterations = getParameter<unsigned int>(maxIterations);
  unsigned int k = 0;
  do {
    Modality::invalidateFeatures();
    if (getParameter<bool>(useMultiThreading))
      throw ModalitiesException("ERROR: Disabled multi-threading because of re-structuring prototype functions!");
    // Any failing child stops the fusion: results are not summed, so +1 and -1 cannot cancel.
    bool failed = false;
    // The match stands left of the || so that it runs even after an earlier child has failed;
    // swapped, short-circuiting would skip the remaining children.
    for (T_CHILD_FEATURE& child : mChildModalityFeature)
      failed = child.first->matchFeatLevel(w.copies, child.second, part) != 0 || failed;
    if (failed) return false;

    stepTargets(part, w);
    // The next round's matches work from the warped state, so the new pose has to be warped before
    // the loop repeats.
    for (int c : mCamIdxSet)
      for (const auto& t : w.copies) mWarp->warpUpdate(*t->activeState(part), c);
    ++k;
    // A converged target is not updated again, so once every target has converged the
    // remaining iterations would only rematch the children and change nothing.
    if (std::none_of(w.lastStep.begin(), w.lastStep.end(), [threshold](double s) { return s >= threshold; })) break;
  } while (k < iterations);
  // Also reached when the iterations run out first, so success does not imply that every target
  // converged.
  return true;
}

void DataFusion::writeIncrements(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_OBJPtrVector& meas,
                                 size_t part, const UpgradeWork& w) const {
  const std::vector<double> variances = getParameter<std::vector<double>>(outputVariances);
  for (size_t i = 0; i < targets.size(); ++i) {
    T_MEAS_OBJ& m = *meas[i];
    math::Vector d;
    w.copies[i]->activeState(part)->pose()->difference(*targets[i]->activeState(part)->pose(), d, 1);
    for (unsigned int j = 0; j < w.dof[i]; ++j) {
      m.Z[j] = d[j];
      m.E[j] = m.Z[j] - m.H[j];
    }
    // The pose columns come first: with 6 pose degrees of freedom and 12 state increments, row j
    // holds a 1 in column j and zeros in the other 11.
    if (m.getJacSize() > 0) {
      for (auto& row : m.Jac) std::fill(row.begin(), row.end(), 0.0);
      for (unsigned int j = 0; j < w.dof[i]; ++j) m.Jac[j][j] = 1.0;
    }
    // Takes the diagonal alone, so correlations between degrees of freedom are not reported. The
    // covariance is read just when outputVariances is empty, the condition under which copyTargets
    // allocated it.
    for (unsigned int j = 0; j < w.dof[i]; ++j)
      m.R[j] = variances.empty() ? (w.covFilled[i] ? precisionFromVariance((*w.cov[i])(j, j)) : 0.0)
                                 : 1.0 / variances[j];
  }
}

int DataFusion::upgradeObjectLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_OBJPtrVector& meas,
                                   size_t part) {
  // Repeated here because this method is public and can be called without matchObjLevel, in which
  // case the algorithm parameter is not consulted.
  if (targets.size() != meas.size()) throw ModalitiesException(kSizeMismatch);
  checkParameters(targets, part);
  // Working copies of the targets and per-target data, released with this call.
  UpgradeWork w;
  // Must follow checkParameters, since it already resizes the caller's records, and precede
  // buildPrior, which needs the dof values it fills in.
  copyTargets(targets, meas, part, w);
  resetIter();
  prepareChildRecords(targets.size());
  if (getParameter<bool>(usePrior)) buildPrior(targets, part, w);
  if (!iterate(part, w)) return -1;
  writeIncrements(targets, meas, part, w);
  return 0;
}

}  // namespace modalities
}  // namespace zorvek
