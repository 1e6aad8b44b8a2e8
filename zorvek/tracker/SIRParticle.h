#ifndef ZORVEK_TRACKER_SIRPARTICLE_H
#define ZORVEK_TRACKER_SIRPARTICLE_H

#include "zorvek/tracker/Tracker.h"

namespace zorvek {
namespace tracker {

// Sampling-importance-resampling particle filter. Each target's hypotheses are its particles,
// with one weight each; its auxiliary list receives the resampled copies. predict resamples
// deterministically and moves every particle through the target's dynamic model with process
// noise; correct weighs every particle by the implicit likelihood (instance 0, partition 0) and
// normalises. Both end with output (weighted mean into the output state). The filter draws no
// random number itself: all randomness comes from the dynamic models.
//
// Several targets exclude each other: a particle whose screen box overlaps the box of another
// target's output state has its weight lowered by the overlap penalty of the MCMC filter. A
// likelihood that scores each target alone rates a particle on another target as well as one
// on its own; without the penalty the few particles that follow the other target after the two
// meet keep and can gain weight, and the more particles a set holds, the more of them there are.
class SIRParticle : public Tracker {
public:
  // One implicit likelihood instance; a null template throws the base's exception.
  SIRParticle(modalities::Likelihood* likelihoodTemplate, modelprojection::Warp* warp);

  // Particles per target that init accepts (each particle is a full state).
  static const int kMaxParticles = 1000000;
  // Factor w of the overlap penalty exp(-w s) of correct (the MCMC filter's default).
  static constexpr double kOverlapPenaltyWeight = 4.0;

  // Sizes every target's particle and auxiliary lists to its count (one active partition). With
  // initial states, each particle is a copy of the target's state drawn by initSample, weight
  // 1/n; without, existing particles keep their data and weights, and when the weight list does
  // not hold one weight per particle after the resize all weights become 1/n. Then resets the
  // increments, computes the output state and projects particles and output state.
  // Throws, in this order and before changing anything: states of another length than targets;
  // covariances given; no particle counts; counts of another length; a negative count; a count
  // of 0 or above kMaxParticles; a null target or initial state.
  void init(models::TargetPtrVector& targets, std::vector<boost::shared_ptr<core::State>>* states,
            std::vector<boost::shared_ptr<math::SquareMatrix>>* covariances,
            std::vector<int>* particleCounts) override;

  // Resamples (see resample), propagates every particle with noise, projects, then output. One
  // pass over each target's particles: each is copied, moved and projected in turn.
  void predict(models::TargetPtrVector& targets) override;

  // Weighs particle p of every target (p below the first target's count) by one implicit model
  // evaluation over all targets, normalises, then output. An empty list does nothing but
  // output. A target with fewer particles than the first throws before anything changes. When
  // a target's weights add up to 0 (every particle off target, or underflow) or to a value
  // that is not finite, they become uniform instead of being divided by that sum.
  // With two or more targets whose object models have a shape, the weight of a particle is
  // multiplied by exp(-kOverlapPenaltyWeight s) when s > 0, s the sum over every camera and
  // every other such target of (intersection area / smaller box area)^2 of the screen boxes of
  // link 0 (integer-truncated pixels) of the particle and of the other target's output state
  // (the prediction, after predict). A box with a non-finite value overlaps nothing. One
  // target, or targets that do not overlap, keep their likelihood values unchanged.
  void correct(models::TargetPtrVector& targets) override;

  // Deterministic resampling of every target: draw points (l + 1) / (n + 1), l < n, against
  // the cumulative weights; the selected copies (State::operator= into the kept auxiliary
  // states) replace the particles with weight 1/n. Both lists keep their state objects, so their
  // states stay in the order they were allocated in.
  void resample(models::TargetPtrVector& targets);

  void output(models::TargetPtrVector& targets) override;

protected:
  bool mResampleBeforePredict;

private:
  std::vector<double> mNoise;  // predict's process noise, a chunk of particles at a time
};

}  // namespace tracker
}  // namespace zorvek

#endif
