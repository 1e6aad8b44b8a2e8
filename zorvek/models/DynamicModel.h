#ifndef ZORVEK_MODELS_DYNAMICMODEL_H
#define ZORVEK_MODELS_DYNAMICMODEL_H

#include "zorvek/core/State.h"
#include "zorvek/math/Matrix.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvek {
namespace models {

// Motion model of an object model: moves a state by one time step and draws initial samples.
// Every random draw comes from core::util::Random.
//
// Settings (all pose-sized, d = poseDoF()):
// - sampling covariance C (setCovariance, d x d, zero by default) and factor f (setFactor, 1 by
//   default): the pose noise of propagate and initSample is N(0, f C); noiseCovariance() is f C.
// - uniform range r (setUniformRange, d values, zero by default): initSample adds a uniform
//   offset in [-r_j, r_j] to pose component j.
// Noise and offsets are pose increments, folded into the pose data at once (see core::State).
//
// F and Q. propagate hands out the transition matrix F and the process-noise matrix Q of the
// state increment, both N x N with N = stateIncDimension() of the state, in the order of
// State::getStateIncData(-1): pose increment first, then the further blocks. They belong to the
// model and stay valid until its next propagate; a propagate that asks for
// neither leaves them as they were. Further blocks the model does not use are kept
// (identity rows of F, zero rows of Q).
class DynamicModel {
public:
  explicit DynamicModel(uint32_t poseDoF);
  virtual ~DynamicModel();

  // Draws an initial sample around the given state: folds its increment, then moves the pose by
  // a uniform offset within the range plus N(0, f C). Further blocks are kept.
  virtual void initSample(core::State& state);

  // One time step. The state's pose increment is folded first; after the call it is zero.
  // addNoise != 0 adds process noise. When transition / processNoise are given they receive F
  // and Q (owned by the model). noise, when given, receives the noise drawn (N values, zero
  // without noise). The state's pose must have poseDoF() degrees of freedom and the further
  // blocks the model needs (ModelsException otherwise).
  virtual void propagate(core::State& state, int addNoise, math::Matrix** transition = nullptr,
                         math::Matrix** processNoise = nullptr, math::Vector* noise = nullptr) = 0;

  // d values, each >= 0 (ModelsException otherwise).
  virtual void setUniformRange(const math::Vector& range);
  // The pose process-noise covariance f C (d x d).
  virtual const math::SquareMatrix& noiseCovariance() const;
  // d x d sampling covariance C: finite, symmetric, positive semi-definite
  // (ModelsException for another size or any other matrix).
  virtual void setCovariance(const math::SquareMatrix& cov);
  // Factor f >= 0 of the sampling covariance (ModelsException when negative).
  virtual void setFactor(double factor);

  uint32_t poseDoF() const { return mPoseDoF; }
  // Dimensions of the further state blocks the model needs after the pose, in block order;
  // fixed for a model class (checkState asks once).
  virtual std::vector<uint32_t> furtherBlockDimensions() const;

  // Batch noise, for callers that move many states in turn. noiseRowSize() values of process
  // noise per step (0: the model has no batch form and draws inside propagate).
  // drawNoise(n, noise) draws the noise of n successive propagate(state, 1) calls at once, under
  // one lock of the generator: noise receives n rows in the order of those calls. Then
  // propagateWithNoise(state, row) moves a state as propagate(state, 1) moves it when it draws
  // that row. So drawNoise(n) and n propagateWithNoise, with no other draw in between, give
  // the states and the generator of n propagate(state, 1) calls (a state that propagate refuses
  // is refused here too, but the generator has then drawn every row already). Defaults: no
  // rows, and propagateWithNoise is propagate(state, 1).
  virtual std::size_t noiseRowSize() const;
  virtual void drawNoise(std::size_t n, std::vector<double>& noise);
  virtual void propagateWithNoise(core::State& state, const double* noiseRow);
  const math::Vector& uniformRange() const { return mUniformRange; }
  const math::SquareMatrix& covariance() const { return mCovariance; }
  double factor() const { return mFactor; }

protected:
  // Throws ModelsException unless the state fits the model. Inline for the common case of a
  // model that needs no further blocks, met once per state and step.
  void checkState(const core::State& state, const char* op) const {
    if (state.poseDoF() == mPoseDoF && mNeededBlocksKnown && mNeededBlocks.empty()) return;
    checkStateFully(state, op);
  }
  // The pose moves by the increment delta (pose dof values), folded into its data.
  static void movePose(core::State& state, const math::Vector& delta);
  // F = identity, Q = 0, both n x n.
  void resetMatrices(uint32_t n);
  void handOut(math::Matrix** transition, math::Matrix** processNoise) {
    if (transition != nullptr) *transition = &mTransition;
    if (processNoise != nullptr) *processNoise = &mProcessNoise;
  }

  // The square root of a covariance as Random::covarianceRoot makes it, kept for the values it
  // was made from and made anew whenever the covariance holds other values (compared bit by bit).
  class CovarianceRoot {
  public:
    const math::Matrix& of(const math::SquareMatrix& cov);

  private:
    bool mValid = false;
    math::SquareMatrix mCovariance;
    math::Matrix mRoot;
  };
  // out (resized to cov's size) = a draw of N(0, cov): the same numbers as
  // Random::gaussianVector(cov, out), without decomposing cov again while it stays the same.
  static void drawGaussian(const math::SquareMatrix& cov, CovarianceRoot& root, math::Vector& out);

  uint32_t mPoseDoF;
  math::Vector mUniformRange;
  math::SquareMatrix mCovariance;
  double mFactor;
  math::SquareMatrix mNoiseCovariance;  // mFactor * mCovariance
  math::SquareMatrix mTransition;       // F of the last propagate
  math::SquareMatrix mProcessNoise;     // Q of the last propagate
  CovarianceRoot mNoiseRoot;            // of mNoiseCovariance
  math::Vector mPoseNoise;              // work vector of propagate: the pose noise drawn

private:
  void checkStateFully(const core::State& state, const char* op) const;

  // furtherBlockDimensions(), kept from checkState's first call.
  mutable std::vector<uint32_t> mNeededBlocks;
  mutable bool mNeededBlocksKnown = false;
};

}  // namespace models
}  // namespace zorvek

#endif
