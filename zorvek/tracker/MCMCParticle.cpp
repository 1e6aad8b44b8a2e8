/*
 * Runs one Markov chain per correct over the joint state of the targets and turns its samples into
 * each target's output state and covariance. init sizes the hypothesis lists and sets the sample
 * weights, which correct leaves as they are; it must therefore come first. Within correct,
 * hypothesis s is both the working copy of step s and the stored sample, and it seeds hypothesis s
 * + 1. The estimate written by output is the chain start and prior mean of the next correct, and
 * the covariance written with it widens that prior. All draws made here come from the process-wide
 * generator state.
 */
#include "zorvek/tracker/MCMCParticle.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/DynamicModel.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/tracker/FilterSupport.h"
#include "zorvek/tracker/TrackerException.h"

#include <cfloat>
#include <cmath>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>

namespace zorvek {
namespace tracker {

using core::State;
using math::SquareMatrix;
using math::Vector;
using StatePtrVector = std::vector<boost::shared_ptr<State>>;

namespace {

// Multiplier of the multiply-with-carry generator.
constexpr uint64_t kMwcMultiplier = 0x5CA1EBE2u;

// Process-wide generator state, seeded from the calendar time when the library loads.
uint64_t gRandomState = static_cast<uint64_t>(std::time(nullptr));

// out = Moore-Penrose pseudo-inverse of a (symmetric) matrix through its singular values;
// singular values up to n * DBL_EPSILON times the largest count as zero.
void pseudoInverse(const SquareMatrix& a, SquareMatrix& out) {
  const unsigned n = a.dimension();
  math::Matrix U, V;
  Vector W;
  a.svd(U, W, V);
  out.resize(n);
  // W[0] is taken as the largest singular value, so this relies on svd returning them in
  // descending order. With n = 6 and W[0] = 2 the cut-off is about 2.7e-15.
  const double tol = (n > 0) ? n * DBL_EPSILON * W[0] : 0.0;
  for (unsigned k = 0; k < W.dimension(); ++k) {
    // The negated comparison also skips a NaN singular value, which a plain "W[k] <= tol" test
    // would let through.
    if (!(W[k] > tol)) continue;
    const double inv = 1.0 / W[k];
    for (unsigned r = 0; r < n; ++r) {
      // Adds the rank-one term of V diag(1/W) U^T for this singular value; skipped values
      // contribute nothing, so the prior stays flat along their directions.
      for (unsigned c = 0; c < n; ++c) out(r, c) += V(r, k) * inv * U(c, k);
    }
  }
}

}  // namespace

void MCMCParticle::checkCovariance(const models::Target& target, const char* op) {
  const SquareMatrix* cov = target.stateCov();
  const unsigned d = target.outputState()->pose()->dimension();
  if (cov == nullptr || cov->dimension() != d) {
    throw TrackerException(std::string(op) + ": state covariance of target " + std::to_string(target.getTargetId()) +
                           " is not " + std::to_string(d) + " x " + std::to_string(d) + " (its pose dimension)");
  }
}

void MCMCParticle::seedGenerator(uint32_t seed) { gRandomState = (seed == 0) ? 1u : seed; }

uint32_t MCMCParticle::nextRandom() {
  // The low half is the value and the high half the carry. The sum cannot overflow 64 bits,
  // because the multiplier is below 2^32 - 1. A state of 1 steps to the multiplier itself with
  // carry 0.
  gRandomState = (gRandomState & 0xFFFFFFFFu) * kMwcMultiplier + (gRandomState >> 32);
  return static_cast<uint32_t>(gRandomState);
}

MCMCParticle::MCMCParticle(modalities::Likelihood* likelihoodTemplate, modelprojection::Warp* warp, int camIdx,
                           Param* param)
    : Tracker(likelihoodTemplate, warp), mParam(param ? *param : Param()), mOutputStart(0), mFirstCorrect(true) {
  if (mParam.burnIn < 0) {
    throw TrackerException("MCMCParticle::MCMCParticle(): burn-in " + std::to_string(mParam.burnIn) + " is negative");
  }
  // Written as a negated >= so that NaN is rejected too; isfinite then excludes infinity.
  if (!(mParam.penaltyWeight >= 0.0) || !std::isfinite(mParam.penaltyWeight)) {
    throw TrackerException("MCMCParticle::MCMCParticle(): penalty weight " + std::to_string(mParam.penaltyWeight) +
                           " is negative or not finite");
  }
  // The null test comes first because the later operands dereference warp, and the negative test
  // precedes the cast to unsigned.
  if (warp == nullptr || camIdx < 0 || static_cast<unsigned>(camIdx) >= warp->getImageSensorCount()) {
    throw TrackerException("MCMCParticle::MCMCParticle(): camera index " + std::to_string(camIdx) +
                           " outside the warp's " + std::to_string(warp ? warp->getImageSensorCount() : 0u) +
                           " sensors");
  }
  addImplicitLikelihoodInstances(1);
  mCamIdx = camIdx;
  mOutputStart = static_cast<size_t>(mParam.burnIn);
}

void MCMCParticle::init(models::TargetPtrVector& targets, StatePtrVector* states,
                        std::vector<boost::shared_ptr<SquareMatrix>>* covariances, std::vector<int>* particleCounts) {
  filtersupport::checkParticleInitArguments(targets, states, covariances, particleCounts);
  for (size_t t = 0; t < particleCounts->size(); ++t) {
    const int n = (*particleCounts)[t];
    // Keeps n - mOutputStart at 1 or more; as an unsigned difference it would otherwise be zero or
    // wrap around in the weight below. With a burn-in of 25, a count of 26 leaves one sample of
    // weight 1.
    if (n <= mParam.burnIn) {
      throw TrackerException("MCMCParticle::init(): particle count " + std::to_string(n) + " of target " +
                             std::to_string(t) + " is not above the burn-in " + std::to_string(mParam.burnIn));
    }
  }
  for (const boost::shared_ptr<models::Target>& t : targets) checkCovariance(*t, "MCMCParticle::init()");

  for (size_t t = 0; t < targets.size(); ++t) {
    models::Target& target = *targets[t];
    const size_t n = static_cast<size_t>((*particleCounts)[t]);
    const double weight = 1.0 / static_cast<double>(n - mOutputStart);
    target.resizeStateVec(n);
    target.resizeActivePartitions(1);

    StatePtrVector& hypos = *target.stateVec();
    if (states != nullptr) {
      models::DynamicModel* dyn = target.objModel()->getDynamicModel();
      for (size_t l = 0; l < n; ++l) {
        *hypos[l] = *(*states)[t];
        dyn->initSample(*hypos[l]);
      }
    }
    // The samples after the burn-in sum to 1, with or without initial states.
    target.weightVec()->assign(n, weight);
    for (size_t l = 0; l < n; ++l) hypos[l]->resetIncData();

    computeOutputStateAndPoseCovariance(target, target.stateCov(), mOutputStart);
    mWarp->warpUpdate(hypos, -1);
    mWarp->warpUpdate(*target.outputState(), -1);
  }
  // Set after all targets are initialised, so the next chain scores its proposals by likelihood
  // and overlap alone.
  mFirstCorrect = true;
}

void MCMCParticle::predict(models::TargetPtrVector&) {
  throw TrackerException("ERROR: MCMCParticle::predict() not implemented!");
}

// The Gaussian's normalising factor is left out: correct only uses ratios of two values under the
// same covariance, where it cancels. In one dimension, a deviation of 2 with inverse covariance
// 0.25 gives q = 1 and a prior of about 0.61.
double MCMCParticle::computePrior(core::cvdata::Pose& pose, core::cvdata::Pose& mean,
                                  SquareMatrix& inverseCovariance) {
  const unsigned d = pose.dimension();
  Vector x(d), m(d);
  pose.getData(x);
  mean.getData(m);
  x -= m;
  // Mahalanobis form d^T C d.
  double q = 0.0;
  for (unsigned r = 0; r < d; ++r) {
    double row = 0.0;
    for (unsigned c = 0; c < d; ++c) row += inverseCovariance(r, c) * x[c];
    q += x[r] * row;
  }
  return std::exp(-0.5 * q);
}

double MCMCParticle::computePenalty(models::TargetPtrVector& targets, size_t target, int hypothesis) {
  const size_t T = targets.size();
  if (T < 2 || mParam.penaltyWeight == 0.0) return 1.0;

  std::vector<filtersupport::ScreenBox> boxes(T);
  for (size_t j = 0; j < T; ++j) {
    models::Target& tj = *targets[j];
    // The boxes are read from states as last projected, so callers must run warpUpdate on the
    // chosen hypothesis of every target beforehand.
    const boost::shared_ptr<State> state =
        (hypothesis < 0) ? tj.outputState() : tj.state(static_cast<size_t>(hypothesis));
    boxes[j] = filtersupport::screenBox(*mWarp, state, *tj.objModel(), mCamIdx);
  }

  double s = 0.0;
  for (size_t j = 0; j < T; ++j) {
    if (j != target) s += filtersupport::overlapTerm(boxes[target], boxes[j]);
  }
  // Two targets whose intersection covers half of the smaller box give s = 0.25; with weight 4 the
  // factor is exp(-1), about 0.37.
  return (s != 0.0) ? std::exp(-mParam.penaltyWeight * s) : 1.0;
}

void MCMCParticle::correct(models::TargetPtrVector& targets) {
  if (targets.empty()) return;
  const size_t T = targets.size();
  const size_t N = targets[0]->nofStates();
  if (N == 0) throw TrackerException("MCMCParticle::correct(): the first target holds no hypothesis");
  for (size_t t = 0; t < T; ++t) {
    if (targets[t]->nofStates() < N) {
      throw TrackerException("MCMCParticle::correct(): target " + std::to_string(t) + " holds " +
                             std::to_string(targets[t]->nofStates()) + " hypotheses, fewer than the first target's " +
                             std::to_string(N));
    }
    checkCovariance(*targets[t], "MCMCParticle::correct()");
  }
  modalities::Likelihood& likelihood = *mLikelihoods[0];

  // Chain start: every target continues from its estimate.
  for (boost::shared_ptr<models::Target>& t : targets) {
    boost::shared_ptr<State> h0 = t->state(0);
    *h0 = *t->outputState();
    t->setActiveState(0, h0);
    mWarp->warpUpdate(*h0, -1);
  }
  likelihood.implicitModel(targets, 0);

  // Cached factors of each target's current chain state: likelihood, prior and penalty. Pr starts
  // at 1 because the chain begins at the prior mean, where the exponent is 0.
  std::vector<double> L(T), Pr(T, 1.0), Pe(T);
  std::vector<SquareMatrix> C(T);
  for (size_t t = 0; t < T; ++t) {
    L[t] = targets[t]->activeWeight(0);
    // Prior covariance: estimate covariance plus one step of process noise.
    SquareMatrix priorCov(*targets[t]->stateCov());
    priorCov += targets[t]->objModel()->getDynamicModel()->noiseCovariance();
    if (!priorCov.invert(C[t], 0)) {
      std::cout << "Could not invert the covariance matrix!" << std::endl;
      pseudoInverse(priorCov, C[t]);
    }
  }
  // Hypothesis 0 was just copied from the output states, so their boxes describe the chain start.
  for (size_t t = 0; t < T; ++t) Pe[t] = computePenalty(targets, t, -1);
  const bool penaltyActive = T >= 2 && mParam.penaltyWeight != 0.0;

  models::TargetPtrVector single(1);
  for (size_t s = 0; s < N; ++s) {
    // One target moves per step, so with N = 100 and 4 targets each gets about 25 proposals.
    const size_t k = indexDraw(T);
    models::Target& target = *targets[k];
    boost::shared_ptr<State> sample = target.state(s);
    // sample points at the stored hypothesis and propagate changes it in place, so a rejected move
    // needs this copy to be undone.
    const std::unique_ptr<State> backup(sample->clone());

    // Proposal: the current sample moved by the dynamic model with process noise.
    target.setActiveState(0, sample);
    target.objModel()->getDynamicModel()->propagate(*sample, 1, nullptr, nullptr, nullptr);
    mWarp->warpUpdate(*sample, -1);

    single[0] = targets[k];
    likelihood.implicitModel(single, 0);
    const double l = target.activeWeight(0);
    // The output state is not rewritten until the chain ends, so the prior mean stays fixed for
    // all steps.
    const double p = mFirstCorrect ? 1.0 : computePrior(*sample->pose(), *target.outputState()->pose(), C[k]);
    const double q = computePenalty(targets, k, static_cast<int>(s));

    double a = 0.0;
    // The test keeps a zero cached factor from being divided by. For example, ratios 0.5, 0.8 and
    // 1 give a = 0.4, accepted with probability of about 0.4.
    if (L[k] != 0.0 && Pr[k] != 0.0 && Pe[k] != 0.0) a = (l / L[k]) * (p / Pr[k]) * (q / Pe[k]);
    // The short circuit means a move with a >= 1 consumes no uniform draw, so the number of draws
    // per step depends on the outcome; this matters when comparing seeded runs.
    const bool accept = (a >= 1.0) || (a >= uniformDraw());
    if (accept) {
      L[k] = l;
      Pr[k] = p;
      Pe[k] = q;
      // The overlap terms of the other targets changed with this move.
      if (penaltyActive) {
        for (size_t j = 0; j < T; ++j) {
          if (j != k) Pe[j] = computePenalty(targets, j, static_cast<int>(s));
        }
      }
    } else {
      *sample = *backup;
    }

    // Every target is carried forward, moved or not, so a state that persists for three steps is
    // counted three times in the mean. The copies are projected because the next step's penalty
    // reads hypothesis s + 1 of all targets.
    if (s + 1 < N) {
      for (boost::shared_ptr<models::Target>& t : targets) {
        boost::shared_ptr<State> next = t->state(s + 1);
        *next = *t->state(s);
        mWarp->warpUpdate(*next, -1);
      }
    }
  }

  mFirstCorrect = false;
  output(targets);
}

void MCMCParticle::output(models::TargetPtrVector& targets) {
  for (boost::shared_ptr<models::Target>& t : targets) {
    // Overwrites the covariance that the next correct adds process noise to, so calling this
    // changes the filter's state as well as its result.
    computeOutputStateAndPoseCovariance(*t, t->stateCov(), mOutputStart);
    mWarp->warpUpdate(*t->outputState(), -1);
  }
}

}  // namespace tracker
}  // namespace zorvek
