#ifndef ZORVEK_MODELS_RANDOMWALKMODEL_H
#define ZORVEK_MODELS_RANDOMWALKMODEL_H

#include "zorvek/models/DynamicModel.h"

namespace zorvek {
namespace models {

// Random walk: the pose stays where it is and, with noise, moves by a pose increment drawn
// from N(0, f C). F = identity; Q = f C in the pose block, zero elsewhere.
class RandomWalkModel : public DynamicModel {
public:
  explicit RandomWalkModel(uint32_t poseDoF);

  void propagate(core::State& state, int addNoise, math::Matrix** transition = nullptr,
                 math::Matrix** processNoise = nullptr, math::Vector* noise = nullptr) override;
};

}  // namespace models
}  // namespace zorvek

#endif
