#ifndef ZORVEK_TRACKER_MCMCPARTICLE_H
#define ZORVEK_TRACKER_MCMCPARTICLE_H

#include "zorvek/tracker/Tracker.h"

#include <cstdint>

namespace zorvek {
namespace core {
namespace cvdata {
class Pose;
}
}  // namespace core

namespace tracker {

// Markov chain Monte Carlo (Metropolis-Hastings) tracker of interacting targets. Each correct
// runs one chain over all targets: a step picks a target at random, perturbs its current sample
// through its dynamic model and accepts by the ratio of the target's likelihood, a Gaussian
// prior around its previous estimate (covariance = state covariance + process noise) and a
// penalty on the overlap of the targets' screen boxes in camera mCamIdx. Hypothesis s of every
// target holds its chain state after step s; the samples from burnIn on (weights
// 1/(n - burnIn)) give the output state and the target's state covariance. There is no predict.
//
// Random numbers come from one multiply-with-carry generator shared by the whole process,
// seeded from the clock (seconds) when the library loads; seedGenerator makes runs repeatable.
// No lock guards it: correct of any two MCMCParticle objects must not run at the same time.
class MCMCParticle : public Tracker {
public:
  struct Param {
    Param() : burnIn(25), penaltyWeight(4.0) {}
    int burnIn;            // leading chain samples left out of the output mean and covariance
    double penaltyWeight;  // factor of the overlap penalty; 0.0 switches it off
  };

  // One implicit likelihood instance; param null = defaults. A null template throws the base's
  // exception; a negative burnIn, a penaltyWeight that is negative or not finite, and a camera
  // index outside the warp's sensors throw.
  MCMCParticle(modalities::Likelihood* likelihoodTemplate, modelprojection::Warp* warp, int camIdx,
               Param* param = nullptr);

  // Checks as SIRParticle::init (same messages, same order), then: a particle count not above
  // burnIn, or a target whose state covariance is not of its pose dimension, throws. Per target: n
  // hypotheses (one active partition); with initial states each a copy of the target's state drawn
  // by initSample, weight 1/(n - burnIn); increments reset; output state and state covariance from
  // the samples after the burn-in; both projected. Afterwards the next correct runs without prior.
  void init(models::TargetPtrVector& targets, std::vector<boost::shared_ptr<core::State>>* states,
            std::vector<boost::shared_ptr<math::SquareMatrix>>* covariances,
            std::vector<int>* particleCounts) override;

  // Always throws "ERROR: MCMCParticle::predict() not implemented!".
  void predict(models::TargetPtrVector& targets) override;

  // One chain of N steps (N = the first target's hypothesis count), then output. An empty list does
  // nothing. A target with fewer hypotheses than the first, a first target with none, or a state
  // covariance that is not of the pose dimension throws before anything changes. A prior covariance
  // that cannot be inverted prints "Could not invert the covariance matrix!" and the prior uses its
  // pseudo-inverse (no prior along the singular directions).
  void correct(models::TargetPtrVector& targets) override;

  // Per target: output state and state covariance (Target::stateCov()) from hypotheses burnIn ..
  // n-1, then the output state is projected for every camera.
  void output(models::TargetPtrVector& targets) override;

  // exp(-0.5 d^T inverseCovariance d), d = data of pose - data of mean (pose dimension).
  double computePrior(core::cvdata::Pose& pose, core::cvdata::Pose& mean, math::SquareMatrix& inverseCovariance);

  // Overlap penalty of target `target` against all others: exp(-penaltyWeight * s) with s the sum
  // over the others of (intersection area / smaller box area)^2, boxes (integer-truncated) of
  // link 0 in camera mCamIdx taken from hypothesis `hypothesis` of every target, or from the
  // output states when it is negative. 1.0 with fewer than two targets or penaltyWeight 0.
  // Boxes are truncated towards zero but held and multiplied in doubles, so huge boxes (a 3-D
  // target near or behind the camera) are measured as they are; a box with a non-finite value
  // overlaps nothing (its own penalty is 1.0).
  double computePenalty(models::TargetPtrVector& targets, size_t target, int hypothesis);

  // Restarts the process-wide generator: state = seed (a seed of 0, on which the generator
  // would stay at 0, is replaced by 1).
  static void seedGenerator(uint32_t seed);

protected:
  // One generator step: x = (x mod 2^32) * 0x5CA1EBE2 + floor(x / 2^32); the low 32 bits.
  static uint32_t nextRandom();
  static double uniformDraw() { return nextRandom() * (1.0 / 4294967296.0); }
  static size_t indexDraw(size_t m) { return nextRandom() % m; }

  // Throws ("<op>: ...") unless the target's state covariance exists and has the pose dimension
  // (the filter keeps the pose covariance there, so states with further blocks are not handled).
  static void checkCovariance(const models::Target& target, const char* op);

  Param mParam;
  size_t mOutputStart;
  bool mFirstCorrect;
};

}  // namespace tracker
}  // namespace zorvek

#endif
