#include "zorvek/models/RandomWalkModel.h"

#include "zorvek/core/State.h"
#include "zorvek/core/util/Random.h"

#include <typeinfo>

namespace zorvek {
namespace models {

RandomWalkModel::RandomWalkModel(uint32_t poseDoF) : DynamicModel(poseDoF) {}

void RandomWalkModel::propagate(core::State& state, int addNoise, math::Matrix** transition,
                                math::Matrix** processNoise, math::Vector* noise) {
  step(state, addNoise, nullptr, transition, processNoise, noise);
}

// A subclass may move states its own way in propagate: it has the batch form only when it
// asks for it by overriding this.
std::size_t RandomWalkModel::noiseRowSize() const {
  return typeid(*this) == typeid(RandomWalkModel) ? mPoseDoF : 0;
}

void RandomWalkModel::drawNoise(std::size_t n, std::vector<double>& noise) {
  const math::Matrix* roots[1] = {&mNoiseRoot.of(mNoiseCovariance)};
  core::util::Random::gaussianVectorsFromRoots(roots, 1, n, noise);
}

void RandomWalkModel::propagateWithNoise(core::State& state, const double* noiseRow) {
  step(state, 1, noiseRow, nullptr, nullptr, nullptr);
}

inline void RandomWalkModel::step(core::State& state, int addNoise, const double* given, math::Matrix** transition,
                                  math::Matrix** processNoise, math::Vector* noise) {
  checkState(state, "propagate");
  if (transition != nullptr || processNoise != nullptr) {
    resetMatrices(state.stateIncDimension());
    mProcessNoise.setBlock(0, 0, mNoiseCovariance);
  }

  // The pose noise of this step: the given row, a fresh draw, or none (zero).
  const double* drawn = given;
  if (addNoise != 0 && given == nullptr) {
    drawGaussian(mNoiseCovariance, mNoiseRoot, mPoseNoise);
    drawn = mPoseNoise.data();
  }
  if (addNoise != 0) {
    state.pose()->moveBy(drawn);
  } else {
    state.resetIncData();
  }
  if (noise != nullptr) {
    noise->resize(state.stateIncDimension());
    if (addNoise != 0)
      for (uint32_t j = 0; j < mPoseDoF; ++j) (*noise)[j] = drawn[j];
  }
  handOut(transition, processNoise);
}

}  // namespace models
}  // namespace zorvek
