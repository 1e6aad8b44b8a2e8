/*
 * Moves a state by its own velocity and, on request, adds Gaussian noise to pose and velocity.
 * Single propagation and the batch form, where drawNoise fills rows that propagateWithNoise
 * consumes one at a time, both end in step, so they share one motion rule. The matrices, noise
 * vectors and covariance roots are members reused between calls, so one model object must not
 * propagate on two threads at once.
 */
#include "zorvek/models/ConstantVelocityModel.h"

#include "zorvek/core/State.h"
#include "zorvek/core/util/Random.h"
#include "zorvek/models/ModelsException.h"

#include <string>
#include <typeinfo>

namespace zorvek {
namespace models {

ConstantVelocityModel::ConstantVelocityModel(uint32_t poseDoF)
    : DynamicModel(poseDoF), mVelocityCovariance(poseDoF) {}

std::vector<uint32_t> ConstantVelocityModel::furtherBlockDimensions() const { return {mPoseDoF}; }

void ConstantVelocityModel::setVelocityCovariance(const math::SquareMatrix& cov) {
  if (cov.dimension() != mPoseDoF) {
    throw ModelsException("ConstantVelocityModel::setVelocityCovariance(): a " + std::to_string(cov.rows()) + " x " +
                          std::to_string(cov.cols()) + " matrix for a model of " + std::to_string(mPoseDoF) +
                          " pose degrees of freedom");
  }
  if (!cov.isCovariance(false)) {
    throw ModelsException("ConstantVelocityModel::setVelocityCovariance(): the matrix is not a covariance "
                          "(finite, symmetric, positive semi-definite)");
  }
  // Reached after both checks, so a rejected matrix leaves the old one in force. The cached root
  // needs no reset: it compares matrix contents at the next draw.
  mVelocityCovariance = cov;
}

void ConstantVelocityModel::propagate(core::State& state, int addNoise, math::Matrix** transition,
                                      math::Matrix** processNoise, math::Vector* noise) {
  step(state, addNoise, nullptr, transition, processNoise, noise);
}

// A subclass may move states its own way in propagate: it has the batch form only when it
// asks for it by overriding this.
std::size_t ConstantVelocityModel::noiseRowSize() const {
  // With d = 6 a row has 12 values.
  return typeid(*this) == typeid(ConstantVelocityModel) ? 2 * static_cast<std::size_t>(mPoseDoF) : 0;
}

void ConstantVelocityModel::drawNoise(std::size_t n, std::vector<double>& noise) {
  // The order of the roots fixes the row layout, pose part first, and must match the split at
  // given + d in step.
  const math::Matrix* roots[2] = {&mNoiseRoot.of(mNoiseCovariance), &mVelocityRoot.of(mVelocityCovariance)};
  core::util::Random::gaussianVectorsFromRoots(roots, 2, n, noise);
}

void ConstantVelocityModel::propagateWithNoise(core::State& state, const double* noiseRow) {
  step(state, 1, noiseRow, nullptr, nullptr, nullptr);
}

inline void ConstantVelocityModel::step(core::State& state, int addNoise, const double* given,
                                        math::Matrix** transition, math::Matrix** processNoise,
                                        math::Vector* noise) {
  checkState(state, "propagate");
  const uint32_t d = mPoseDoF, n = state.stateIncDimension();
  if (transition != nullptr || processNoise != nullptr) {
    // Resetting to identity and zero comes first, since the lines below write just some entries.
    // For d = 2 the ones go to (0, 2) and (1, 3).
    resetMatrices(n);
    for (uint32_t j = 0; j < d; ++j) mTransition(j, d + j) = 1.0;
    mProcessNoise.setBlock(0, 0, mNoiseCovariance);
    mProcessNoise.setBlock(d, d, mVelocityCovariance);
  }

  // The noise of this step: pose part and velocity part of the given row, fresh draws, or
  // zeros.
  const double* poseNoise = given;
  const double* velocityNoise = given != nullptr ? given + d : nullptr;
  if (addNoise == 0 || given == nullptr) {
    if (addNoise != 0) {
      drawGaussian(mNoiseCovariance, mNoiseRoot, mPoseNoise);
      drawGaussian(mVelocityCovariance, mVelocityRoot, mVelocityNoise);
    } else {
      // The sums below read both vectors even without noise, so they must hold zeros here and not
      // the last draws.
      mPoseNoise.resize(d);
      mVelocityNoise.resize(d);
    }
    poseNoise = mPoseNoise.data();
    velocityNoise = mVelocityNoise.data();
  }
  // pose <- pose (+) (v + n_p), v <- v + n_v (checkState: the velocity holds d values).
  math::Vector& velocity = *state.furtherBlock(1);
  math::Vector& step = mStep;
  if (step.rows() != d || step.cols() != 1) step.resize(d);
  // The pose moves with the old velocity; updating the velocity first would let its noise into
  // this step. With v = 2, n_p = 0.5 and n_v = 0.1 the pose moves by 2.5 and v becomes 2.1.
  for (uint32_t j = 0; j < d; ++j) step[j] = velocity[j] + poseNoise[j];
  state.pose()->moveBy(step.data());
  for (uint32_t j = 0; j < d; ++j) velocity[j] += velocityNoise[j];

  if (noise != nullptr) {
    noise->resize(n);
    for (uint32_t j = 0; j < d; ++j) {
      (*noise)[j] = poseNoise[j];
      (*noise)[d + j] = velocityNoise[j];
    }
  }
  handOut(transition, processNoise);
}

}  // namespace models
}  // namespace zorvek
