/*
 * Turns a target's weighted hypotheses into one output state, and optionally a pose covariance,
 * and keeps the likelihood clones and measurement records that the filters work with. The output
 * path is computeOutputState, which feeds OutputMean one hypothesis at a time, followed by the
 * Warp's projection of the result. detectLoss reuses that path for its covariance test, so asking
 * for it also rewrites the target's output state. The accessors read likelihood instance 0 without
 * a check, so a concrete filter has to add at least one instance before they are called.
 */
#include "zorvek/tracker/Tracker.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/tracker/TrackerException.h"

#include <iostream>
#include <memory>
#include <string>

namespace zorvek {
namespace tracker {

using core::State;
using core::cvdata::T_MEAS_LIK;
using math::SquareMatrix;
using math::Vector;

namespace {

// acc += w * v, value by value; a v of another length throws the vectors' shape error.
void addScaled(Vector& acc, const Vector& v, double w) {
  if (v.dimension() != acc.dimension() || v.cols() != acc.cols()) {
    acc += v * w;
    return;
  }
  double* a = acc.data();
  const double* x = v.data();
  for (unsigned j = 0, d = acc.dimension(); j < d; ++j) a[j] += x[j] * w;
}

}  // namespace

Tracker::Tracker(modalities::Likelihood* likelihoodTemplate, modelprojection::Warp* warp)
    : mWarp(warp), mCamIdx(0), mLikelihoodTemplate(likelihoodTemplate) {
  // Throwing here leaks nothing: the destructor does not run for a half-built object, but no clone
  // or record exists yet.
  if (likelihoodTemplate == nullptr) {
    throw TrackerException("ERROR: No likelihood template has been provided to this tracker!");
  }
}

Tracker::~Tracker() {
  for (modalities::Likelihood* l : mLikelihoods) delete l;
  for (std::vector<T_MEAS_LIK*>& row : mExplicitMeas) {
    for (T_MEAS_LIK* m : row) delete m;
  }
}

void Tracker::resizeExplicitMeasurements(int nOfTargets) {
  if (nOfTargets <= 0) throw TrackerException("ERROR: invalid nOfTargets!");
  const size_t n = static_cast<size_t>(nOfTargets);
  for (std::vector<T_MEAS_LIK*>& row : mExplicitMeas) {
    // Surplus records are deleted before the row shrinks, because resize drops only the pointers.
    // Going from 5 records to 3 deletes indices 3 and 4; going from 3 to 5 skips this loop and
    // appends two.
    for (size_t i = n; i < row.size(); ++i) delete row[i];
    if (row.size() > n) row.resize(n);
    // With the capacity reserved, push_back cannot fail on reallocation and lose the record just
    // allocated.
    row.reserve(n);
    while (row.size() < n) row.push_back(new T_MEAS_LIK());
  }
}

void Tracker::addExplicitLikelihoodInstances(size_t n) {
  // The new rows hold no records until resizeExplicitMeasurements fills them, so that call has to
  // come before a row is indexed by target.
  mExplicitMeas.resize(mExplicitMeas.size() + n);
  addImplicitLikelihoodInstances(n);
}

void Tracker::addImplicitLikelihoodInstances(size_t n) {
  // Reserving first means a fresh clone is stored without reallocation, which could otherwise
  // throw and leak it.
  mLikelihoods.reserve(mLikelihoods.size() + n);
  for (size_t i = 0; i < n; ++i) mLikelihoods.push_back(mLikelihoodTemplate->clone());
}

void Tracker::computeOutputState(models::Target& target, size_t firstHypo) {
  const std::vector<boost::shared_ptr<State>>& hypos = *target.stateVec();
  const std::vector<double>& weights = *target.weightVec();
  State& out = *target.outputState();
  const size_t n = hypos.size();
  // A single hypothesis is copied whole, whatever its weight and whatever firstHypo says. With
  // several, the weights count as stored: weights that add up to 0.5 give half the mean, so
  // callers need normalised weights for a true average.
  if (n == 1) {
    out = *hypos[0];
    return;
  }

  // Weighted means of the pose data and of every further block, in one pass over the
  // hypotheses; each value is summed in hypothesis order (product first, then the sum).
  OutputMean mean(out);
  for (size_t i = firstHypo; i < n; ++i) mean.add(*hypos[i], weights[i]);
  mean.writeTo(out);
}

Tracker::OutputMean::OutputMean(const State& out) : mAcc(out.pose()->dimension(), 0.0), mData(out.pose()->dimension()) {
  const size_t blocks = out.nofFurtherBlocks();
  mBlockAcc.reserve(blocks);
  mBlock.reserve(blocks);
  // Further blocks are numbered from 1 while the vectors start at 0, so block k lives at index k -
  // 1; fits, add and writeTo rely on the same shift.
  for (size_t k = 1; k <= blocks; ++k) {
    const unsigned dk = out.furtherBlock(static_cast<uint32_t>(k))->dimension();
    mBlockAcc.emplace_back(dk, 0.0);
    mBlock.emplace_back(dk);
  }
}

bool Tracker::OutputMean::fits(const State& h) const {
  if (h.pose()->dimension() != mAcc.dimension() || h.nofFurtherBlocks() != mBlockAcc.size()) return false;
  for (size_t k = 0; k < mBlockAcc.size(); ++k) {
    if (h.furtherBlock(static_cast<uint32_t>(k + 1))->dimension() != mBlockAcc[k].dimension()) return false;
  }
  return true;
}

void Tracker::OutputMean::add(const State& h, double w) {
  // mData and mBlock are scratch buffers kept between calls, so adding a hypothesis need not
  // construct new vectors.
  h.getPoseData(mData);
  addScaled(mAcc, mData, w);
  for (size_t k = 0; k < mBlock.size(); ++k) {
    h.getStateIncData(mBlock[k], static_cast<int>(k + 1));
    addScaled(mBlockAcc[k], mBlock[k], w);
  }
}

void Tracker::OutputMean::writeTo(State& out) const {
  out.setPoseData(mAcc);
  out.resetIncData();
  for (size_t k = 0; k < mBlockAcc.size(); ++k) out.setIncDataFromVector(mBlockAcc[k], static_cast<int>(k + 1));
}

void Tracker::computeOutputStateAndPoseCovariance(models::Target& target, SquareMatrix* cov, size_t firstHypo) {
  computeOutputState(target, firstHypo);
  if (cov == nullptr) return;

  State& out = *target.outputState();
  const unsigned d = out.pose()->dimension();
  // This check follows computeOutputState, so the output state is already updated when it throws.
  if (cov->dimension() != d) {
    throw TrackerException("Tracker::computeOutputStateAndPoseCovariance(): covariance of dimension " +
                           std::to_string(cov->dimension()) + " for a pose of dimension " + std::to_string(d));
  }
  cov->setZero();
  Vector mean(d);
  out.pose()->getData(mean);

  const std::vector<boost::shared_ptr<State>>& hypos = *target.stateVec();
  const std::vector<double>& weights = *target.weightVec();
  const size_t n = hypos.size();
  double sumSqWeights = 0.0;
  Vector e(d);
  double* c = cov->data();  // row-major
  for (size_t i = firstHypo; i < n; ++i) {
    hypos[i]->getPoseData(e);
    e -= mean;
    // C = w e e^T + C, entry by entry as (w e_r) e_c + C(r, c)
    const double w = weights[i];
    const double* ev = e.data();
    for (unsigned r = 0; r < d; ++r) {
      const double we = w * ev[r];
      double* row = c + r * d;
      for (unsigned col = 0; col < d; ++col) row[col] = we * ev[col] + row[col];
    }
    // The sum feeds the correction below. Four weights of 0.25 give 4 * 0.0625 = 0.25 and a factor
    // of 1 / 0.75 = 4/3, the familiar n / (n - 1) for equal weights.
    sumSqWeights += w * w;
  }
  // Unbiased weighted covariance; the correction is undefined once the squared weights reach 1.
  if (firstHypo < n && sumSqWeights < 1.0) *cov *= 1.0 / (1.0 - sumSqWeights);
}

bool Tracker::detectLoss(boost::shared_ptr<models::Target> target, double threshold, TrackLoss kind) {
  if (!target) throw TrackerException("Tracker::detectLoss(): the target is null");
  switch (kind) {
    case LOSS_COVARIANCE: {
      const unsigned d = target->outputState()->pose()->dimension();
      SquareMatrix cov(d);
      computeOutputStateAndPoseCovariance(*target, &cov, 0);
      const double det = cov.determinant();
      std::cout << "DETERMINANT: " << det << std::endl;
      // A determinant that is NaN compares false and so counts as no loss.
      return det > threshold;
    }
    case LOSS_MAX_WEIGHT: {
      const std::vector<double>& weights = *target->weightVec();
      const size_t n = target->nofStates();
      // Starting at 0.0 means a target without weights reports a loss for every positive
      // threshold.
      double maxWeight = 0.0;
      for (size_t i = 0; i < n && i < weights.size(); ++i) {
        if (weights[i] > maxWeight) maxWeight = weights[i];
      }
      if (maxWeight < threshold) {
        std::cout << "Detected Loss! Max Weight (unnormalized) was: " << maxWeight << std::endl;
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

void Tracker::output(models::TargetPtrVector& targets) {
  for (boost::shared_ptr<models::Target>& t : targets) {
    // The mean must be written before the projection, which works on the output state it is given.
    computeOutputState(*t, 0);
    mWarp->warpUpdate(*t->outputState(), -1);
  }
}

int Tracker::updateModelFeatures(const models::TargetPtrVector& targets) {
  return mLikelihoods[0]->updateModelFeatures(targets);
}

int Tracker::sampleModelFeatures(const models::TargetPtrVector& targets) {
  return mLikelihoods[0]->sampleModelFeatures(targets);
}

// A negative i turns into a huge index in the cast, so the range has to be kept by the caller.
modalities::T_LIK_MODALITY_PIXEL& Tracker::getInternalPixModality(int i) const {
  return mLikelihoods[0]->getChildModalityPixel(static_cast<size_t>(i));
}

modalities::T_LIK_MODALITY_FEATURE& Tracker::getInternalFeatModality(int i) const {
  return mLikelihoods[0]->getChildModalityFeature(static_cast<size_t>(i));
}

modalities::T_LIK_MODALITY_OBJECT& Tracker::getInternalObjModality(int i) const {
  return mLikelihoods[0]->getChildModalityObject(static_cast<size_t>(i));
}

modalities::Likelihood* Tracker::getLikelihood(size_t i) {
  if (i >= mLikelihoods.size()) throw TrackerException("ERROR: Likelihood index too high!");
  return mLikelihoods[i];
}

}  // namespace tracker
}  // namespace zorvek
