#ifndef ZORVEK_MODELS_RANDOMWALKMODEL_H
#define ZORVEK_MODELS_RANDOMWALKMODEL_H

#include "zorvek/models/DynamicModel.h"

namespace zorvek {
namespace models {

// Random walk: the pose stays where it is and, with noise, moves by a pose increment drawn
// from N(0, f C). F = identity; Q = f C in the pose block, zero elsewhere.
//
// Zero noise (C zero, the default) stays legal: a still object. A Kalman filter then adds no
// uncertainty in its prediction, its covariance shrinks with every correction, and after a few
// frames it gives the measurements almost no weight and keeps its estimate where it was, however
// the object moves. To track, set C to about the squared pose change per step.
class RandomWalkModel : public DynamicModel {
public:
  explicit RandomWalkModel(uint32_t poseDoF);

  void propagate(core::State& state, int addNoise, math::Matrix** transition = nullptr,
                 math::Matrix** processNoise = nullptr, math::Vector* noise = nullptr) override;

  // Rows of d values, the pose noise; 0 for a subclass that does not override this, so that
  // its own propagate moves its states.
  std::size_t noiseRowSize() const override;
  void drawNoise(std::size_t n, std::vector<double>& noise) override;
  void propagateWithNoise(core::State& state, const double* noiseRow) override;

private:
  // propagate, with the pose noise given (given != null) or drawn (addNoise != 0).
  inline void step(core::State& state, int addNoise, const double* given, math::Matrix** transition,
                   math::Matrix** processNoise, math::Vector* noise);
};

}  // namespace models
}  // namespace zorvek

#endif
