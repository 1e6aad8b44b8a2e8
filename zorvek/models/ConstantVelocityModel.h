#ifndef ZORVEK_MODELS_CONSTANTVELOCITYMODEL_H
#define ZORVEK_MODELS_CONSTANTVELOCITYMODEL_H

#include "zorvek/models/DynamicModel.h"

namespace zorvek {
namespace models {

// Constant velocity: further block 1 holds a velocity v of d = poseDoF() values, the pose
// increment per time step. One step: pose <- pose (+) (v + n_p), v <- v + n_v, with, when noise
// is asked for, n_p ~ N(0, f C) and n_v ~ N(0, V) (setVelocityCovariance, zero by default).
// F = [I I; 0 I] (first order for rotation parameters, exact for additive ones),
// Q = [f C 0; 0 V]; further blocks after the velocity are kept.
//
// Zero noise (C and V zero, the defaults) stays legal: an object that keeps its velocity exactly.
// A Kalman filter then adds no uncertainty in its prediction, its covariance shrinks with every
// correction, and after a few frames it gives the measurements almost no weight and coasts on
// its prediction, away from an object that moves otherwise. To track, set C and V to about the
// squared pose change per step that the motion may bring.
class ConstantVelocityModel : public DynamicModel {
public:
  explicit ConstantVelocityModel(uint32_t poseDoF);

  void propagate(core::State& state, int addNoise, math::Matrix** transition = nullptr,
                 math::Matrix** processNoise = nullptr, math::Vector* noise = nullptr) override;

  // Velocity block {d}.
  std::vector<uint32_t> furtherBlockDimensions() const override;

  // Rows of 2d values: the pose noise, then the velocity noise; 0 for a subclass that does not
  // override this, so that its own propagate moves its states.
  std::size_t noiseRowSize() const override;
  void drawNoise(std::size_t n, std::vector<double>& noise) override;
  void propagateWithNoise(core::State& state, const double* noiseRow) override;

  // d x d covariance V of the velocity noise: finite, symmetric, positive semi-definite
  // (ModelsException for another size or any other matrix).
  void setVelocityCovariance(const math::SquareMatrix& cov);
  const math::SquareMatrix& velocityCovariance() const { return mVelocityCovariance; }

private:
  // propagate, with the noise row given (given != null) or drawn (addNoise != 0).
  inline void step(core::State& state, int addNoise, const double* given, math::Matrix** transition,
                   math::Matrix** processNoise, math::Vector* noise);

  math::SquareMatrix mVelocityCovariance;
  CovarianceRoot mVelocityRoot;  // of mVelocityCovariance
  math::Vector mVelocityNoise;   // work vectors of propagate
  math::Vector mStep;
};

}  // namespace models
}  // namespace zorvek

#endif
