#include "zorvek/models/RandomWalkModel.h"

#include "zorvek/core/State.h"

namespace zorvek {
namespace models {

RandomWalkModel::RandomWalkModel(uint32_t poseDoF) : DynamicModel(poseDoF) {}

void RandomWalkModel::propagate(core::State& state, int addNoise, math::Matrix** transition,
                                math::Matrix** processNoise, math::Vector* noise) {
  checkState(state, "propagate");
  state.resetIncData();
  const uint32_t n = state.stateIncDimension();
  if (transition != nullptr || processNoise != nullptr) {
    resetMatrices(n);
    mProcessNoise.setBlock(0, 0, mNoiseCovariance);
  }

  math::Vector& drawn = mPoseNoise;
  if (addNoise != 0) {
    drawGaussian(mNoiseCovariance, mNoiseRoot, drawn);
    movePose(state, drawn);
  } else {
    drawn.resize(mPoseDoF);
  }
  if (noise != nullptr) {
    noise->resize(n);
    for (uint32_t j = 0; j < mPoseDoF; ++j) (*noise)[j] = drawn[j];
  }
  handOut(transition, processNoise);
}

}  // namespace models
}  // namespace zorvek
