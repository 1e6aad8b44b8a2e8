/*
 * Holds what motion models share: the check that a state fits the model, the scaled noise
 * covariance, cached covariance roots for drawing, and the scattering of initial samples. Setters
 * validate first and store afterwards, so a rejected value changes nothing. Each draw fetches its
 * root through CovarianceRoot::of, which decomposes again when the covariance has changed. The
 * batch noise functions here are fallbacks for models without a batch form.
 */
#include "zorvek/models/DynamicModel.h"

#include "zorvek/core/State.h"
#include "zorvek/core/util/Random.h"
#include "zorvek/models/ModelsException.h"

#include <cmath>
#include <cstring>
#include <string>

namespace zorvek {
namespace models {

DynamicModel::DynamicModel(uint32_t poseDoF)
    : mPoseDoF(poseDoF),
      mUniformRange(poseDoF),
      mCovariance(poseDoF),
      mFactor(1.0),
      mNoiseCovariance(poseDoF) {}

DynamicModel::~DynamicModel() {}

std::vector<uint32_t> DynamicModel::furtherBlockDimensions() const { return {}; }

std::size_t DynamicModel::noiseRowSize() const { return 0; }

void DynamicModel::drawNoise(std::size_t, std::vector<double>& noise) { noise.clear(); }

// The row is ignored: a model without a batch form draws its own noise in propagate.
void DynamicModel::propagateWithNoise(core::State& state, const double*) { propagate(state, 1); }

void DynamicModel::checkStateFully(const core::State& state, const char* op) const {
  if (state.poseDoF() != mPoseDoF) {
    throw ModelsException(std::string("DynamicModel::") + op + "(): a state of " + std::to_string(state.poseDoF()) +
                          " pose degrees of freedom for a model of " + std::to_string(mPoseDoF));
  }
  // The needed blocks are asked for at the first check and kept, as the virtual call builds a new
  // vector each time. An override must therefore give the same answer throughout the life of the
  // model.
  if (!mNeededBlocksKnown) {
    mNeededBlocks = furtherBlockDimensions();
    mNeededBlocksKnown = true;
  }
  const std::vector<uint32_t>& needed = mNeededBlocks;
  // More blocks than needed are accepted; the loop below compares just the leading ones, which are
  // numbered from 1.
  if (state.nofFurtherBlocks() < needed.size()) {
    throw ModelsException(std::string("DynamicModel::") + op + "(): a state of " +
                          std::to_string(state.nofFurtherBlocks()) + " further blocks for a model that needs " +
                          std::to_string(needed.size()));
  }
  for (uint32_t k = 0; k < needed.size(); ++k) {
    if (state.furtherBlock(k + 1)->dimension() != needed[k]) {
      throw ModelsException(std::string("DynamicModel::") + op + "(): further block " + std::to_string(k + 1) +
                            " of " + std::to_string(state.furtherBlock(k + 1)->dimension()) +
                            " values for a model that needs " + std::to_string(needed[k]));
    }
  }
}

void DynamicModel::movePose(core::State& state, const math::Vector& delta) {
  state.pose()->setIncrement(delta);
  state.pose()->foldIncrement();
}

void DynamicModel::resetMatrices(uint32_t n) {
  // Matrices of the right size are not reallocated and still hold the values of the last step,
  // hence the full overwrite below.
  if (mTransition.dimension() != n) mTransition.resize(n);
  if (mProcessNoise.dimension() != n) mProcessNoise.resize(n);
  // setIdentity and setZero, in one pass over the small matrices.
  double* f = mTransition.data();
  const unsigned fRows = mTransition.rows(), fCols = mTransition.cols();
  // Entries lie row by row: for n = 3 the ones land at offsets 0, 4 and 8.
  for (unsigned r = 0; r < fRows; ++r)
    for (unsigned c = 0; c < fCols; ++c) f[r * fCols + c] = (r == c) ? 1.0 : 0.0;
  double* q = mProcessNoise.data();
  for (unsigned i = 0, size = mProcessNoise.size(); i < size; ++i) q[i] = 0.0;
}

const math::Matrix& DynamicModel::CovarianceRoot::of(const math::SquareMatrix& cov) {
  // The comparison is exact, byte by byte. Values that are equal but stored differently, such as
  // 0.0 and -0.0, merely cause one more decomposition. The shape is tested first so that memcmp
  // stays within both matrices.
  const bool same = mValid && cov.sameShape(mCovariance) &&
                    std::memcmp(cov.data(), mCovariance.data(), cov.size() * sizeof(double)) == 0;
  if (!same) {
    // Invalid while the decomposition is made: a throw leaves no stale root behind.
    mValid = false;
    core::util::Random::covarianceRoot(cov, mRoot);
    mCovariance = cov;
    mValid = true;
  }
  // The reference points to the cache and its content changes when this object is next asked for
  // another covariance.
  return mRoot;
}

void DynamicModel::drawGaussian(const math::SquareMatrix& cov, CovarianceRoot& root, math::Vector& out) {
  core::util::Random::gaussianVectorFromRoot(root.of(cov), out);
}

void DynamicModel::initSample(core::State& state) {
  checkState(state, "initSample");
  math::Vector delta(mPoseDoF), gauss;
  // Maps a uniform number u to the range around zero: with range 0.5, u = 0.75 gives 0.5 * (1.5 -
  // 1) = 0.25. A range of 0 adds nothing but still uses up one random number.
  for (uint32_t j = 0; j < mPoseDoF; ++j) delta[j] = mUniformRange[j] * (2.0 * core::util::Random::uniform() - 1.0);
  drawGaussian(mNoiseCovariance, mNoiseRoot, gauss);
  delta += gauss;
  state.pose()->moveBy(delta.data());
}

void DynamicModel::setUniformRange(const math::Vector& range) {
  if (range.dimension() != mPoseDoF) {
    throw ModelsException("DynamicModel::setUniformRange(): " + std::to_string(range.dimension()) +
                          " values for a model of " + std::to_string(mPoseDoF) + " pose degrees of freedom");
  }
  for (uint32_t j = 0; j < mPoseDoF; ++j) {
    // Written as a negated comparison because NaN fails each comparison and would slip through
    // range[j] < 0; isfinite then stops infinity.
    if (!(range[j] >= 0.0) || !std::isfinite(range[j])) {
      throw ModelsException("DynamicModel::setUniformRange(): range " + std::to_string(j) + " (" +
                            std::to_string(range[j]) + ") is negative or not finite");
    }
  }
  mUniformRange = range;
}

const math::SquareMatrix& DynamicModel::noiseCovariance() const { return mNoiseCovariance; }

void DynamicModel::setCovariance(const math::SquareMatrix& cov) {
  if (cov.dimension() != mPoseDoF) {
    throw ModelsException("DynamicModel::setCovariance(): a " + std::to_string(cov.rows()) + " x " +
                          std::to_string(cov.cols()) + " matrix for a model of " + std::to_string(mPoseDoF) +
                          " pose degrees of freedom");
  }
  if (!cov.isCovariance(false)) {
    throw ModelsException("DynamicModel::setCovariance(): the matrix is not a covariance (finite, symmetric, "
                          "positive semi-definite)");
  }
  // The unscaled matrix is kept beside the scaled one so that setFactor can start from it again.
  mCovariance = cov;
  mNoiseCovariance = cov;
  mNoiseCovariance *= mFactor;
}

void DynamicModel::setFactor(double factor) {
  if (!(factor >= 0.0) || !std::isfinite(factor)) {
    throw ModelsException("DynamicModel::setFactor(): factor " + std::to_string(factor) +
                          " is negative or not finite");
  }
  // Scaling restarts from mCovariance, so factors replace each other: 2 and then 3 gives 3 C, not
  // 6 C. The factor acts on variances, so 4 doubles the standard deviation and 0 switches this
  // noise off.
  mFactor = factor;
  mNoiseCovariance = mCovariance;
  mNoiseCovariance *= mFactor;
}

}  // namespace models
}  // namespace zorvek
