#include "zorvek/tracker/SIRParticle.h"

#include "zorvek/core/State.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ConstantVelocityModel.h"
#include "zorvek/models/DynamicModel.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/RandomWalkModel.h"
#include "zorvek/tracker/FilterSupport.h"
#include "zorvek/tracker/TrackerException.h"

#include <cmath>
#include <memory>
#include <string>
#include <typeinfo>

namespace zorvek {
namespace tracker {

using core::State;
using StatePtrVector = std::vector<boost::shared_ptr<State>>;

SIRParticle::SIRParticle(modalities::Likelihood* likelihoodTemplate, modelprojection::Warp* warp)
    : Tracker(likelihoodTemplate, warp), mResampleBeforePredict(true) {
  addImplicitLikelihoodInstances(1);
}

void SIRParticle::init(models::TargetPtrVector& targets, StatePtrVector* states,
                       std::vector<boost::shared_ptr<math::SquareMatrix>>* covariances,
                       std::vector<int>* particleCounts) {
  filtersupport::checkParticleInitArguments(targets, states, covariances, particleCounts);
  for (size_t t = 0; t < particleCounts->size(); ++t) {
    const int n = (*particleCounts)[t];
    if (n < 0) {
      throw TrackerException("SIRParticle::init(): particle count " + std::to_string(n) + " of target " +
                             std::to_string(t) + " is negative");
    }
    if (n == 0 || n > kMaxParticles) {
      throw TrackerException("SIRParticle::init(): particle count " + std::to_string(n) + " of target " +
                             std::to_string(t) + " is outside 1 .. " + std::to_string(kMaxParticles));
    }
    if (!targets[t] || (states != nullptr && !(*states)[t])) {
      throw TrackerException("SIRParticle::init(): target " + std::to_string(t) + " or its state is null");
    }
  }

  for (size_t t = 0; t < targets.size(); ++t) {
    models::Target& target = *targets[t];
    const size_t n = static_cast<size_t>((*particleCounts)[t]);
    target.resizeStateVec(n);
    target.resizeStateAuxVec(n);
    target.resizeActivePartitions(1);

    StatePtrVector& particles = *target.stateVec();
    std::vector<double>& weights = *target.weightVec();
    if (states != nullptr) {
      models::DynamicModel* dyn = target.objModel()->getDynamicModel();
      for (size_t l = 0; l < n; ++l) {
        *particles[l] = *(*states)[t];
        dyn->initSample(*particles[l]);
        weights[l] = 1.0 / static_cast<double>(n);
      }
    }
    for (size_t l = 0; l < n; ++l) particles[l]->resetIncData();

    computeOutputStateAndPoseCovariance(target, nullptr, 0);
    mWarp->warpUpdate(particles, -1);
    mWarp->warpUpdate(*target.outputState(), -1);
  }
}

namespace {

// Deterministic resampling of one target into its auxiliary list, then the lists swapped:
// auxiliary particle l becomes a copy of the particle at draw point (l + 1) / (n + 1) against
// the cumulative weights, and each new particle goes to moved(state) right after its copy, while
// it is still in the cache. Copies only (no pointer exchange between the lists), so every list
// keeps its states in index order in memory. The cumulative weight is summed as the draw index
// advances (the same sums in the same order as a table of them) and the weights become uniform
// after the last draw. When the move rewrites every derived transform of the pose (see
// ParticleMover), the copy leaves them out; a move that throws gets them copied before the
// exception goes on, so the particle is what a full copy and the same move would have left.
template <class Moved>
void resampleTarget(models::Target& target, Moved&& moved) {
  const size_t n = target.nofStates();
  if (n == 0) return;
  // The auxiliary list becomes the particle list: of the same length, also after the
  // application shortened the particle list.
  if (target.stateAuxVec()->size() != n) target.resizeStateAuxVec(n);
  std::vector<double>& weights = *target.weightVec();
  const StatePtrVector& particles = *target.stateVec();
  const StatePtrVector& aux = *target.stateAuxVec();

  size_t k = 0;
  double cumulative = weights[0];
  for (size_t l = 0; l < n; ++l) {
    const double u = static_cast<double>(l + 1) / static_cast<double>(n + 1);
    while (u > cumulative && k < n - 1) cumulative += weights[++k];
    State& s = *aux[l];
    const State& source = *particles[k];
    if (!moved.rewritesTransforms()) {
      s = source;
      moved(s);
      continue;
    }
    const bool left = s.assignWithoutTransforms(source, moved.cameras());
    try {
      moved(s);
    } catch (...) {
      if (left) s.assignTransforms(source);
      throw;
    }
  }
  const double uniform = 1.0 / static_cast<double>(n);
  for (size_t l = 0; l < n; ++l) weights[l] = uniform;
  target.swapStateAndAuxVec();
}

// Moves the n particles of one target in turn: propagation with process noise, then
// projection. A model with a batch form draws the noise of a chunk of particles at once; the
// rows come in the order of the particles, as n propagate calls would draw them.
class ParticleMover {
public:
  ParticleMover(models::DynamicModel& dyn, const modelprojection::Warp& warp, size_t n, std::vector<double>& noise)
      : mDyn(dyn), mWarp(warp), mRowSize(dyn.noiseRowSize()), mLeft(n), mNoise(noise) {}

  // The batch step of the library's own two models (exactly those: another model's step may
  // leave the pose where it is) moves the pose, so that its world transforms are stale, and
  // warpUpdate of every camera then recomputes them and every camera transform.
  bool rewritesTransforms() const {
    const std::type_info& model = typeid(mDyn);
    return mRowSize != 0 && (model == typeid(models::RandomWalkModel) || model == typeid(models::ConstantVelocityModel));
  }
  size_t cameras() const { return mWarp.getImageSensorCount(); }

  void operator()(State& s) {
    if (mRowSize == 0) {
      mDyn.propagate(s, 1, nullptr, nullptr, nullptr);
    } else {
      if (mNext == mDrawn) drawChunk();
      mDyn.propagateWithNoise(s, mNoise.data() + mNext * mRowSize);
      ++mNext;
    }
    mWarp.warpUpdate(s, -1);
  }

private:
  static constexpr size_t kChunk = 256;  // rows per draw: a few kilobytes, kept in the cache

  void drawChunk() {
    const size_t rows = mLeft < kChunk ? mLeft : kChunk;
    mDyn.drawNoise(rows, mNoise);
    if (mNoise.size() < rows * mRowSize) {
      throw TrackerException("SIRParticle::predict(): the dynamic model drew " + std::to_string(mNoise.size()) +
                             " noise values for " + std::to_string(rows) + " rows of " + std::to_string(mRowSize));
    }
    mLeft -= rows;
    mDrawn = rows;
    mNext = 0;
  }

  models::DynamicModel& mDyn;
  const modelprojection::Warp& mWarp;
  const size_t mRowSize;
  size_t mLeft;  // particles whose noise is not drawn yet
  size_t mDrawn = 0;
  size_t mNext = 0;
  std::vector<double>& mNoise;
};

}  // namespace

void SIRParticle::resample(models::TargetPtrVector& targets) {
  struct Unmoved {
    bool rewritesTransforms() const { return false; }
    size_t cameras() const { return 0; }
    void operator()(State&) const {}
  };
  for (boost::shared_ptr<models::Target>& tp : targets) resampleTarget(*tp, Unmoved());
}

namespace {

// A move followed by the particle's share of the output mean (weight 1 / n, as the weights are
// after resampling), taken while the particle is in the cache.
template <class Mean>
class MoveAndSum {
public:
  MoveAndSum(ParticleMover& move, Mean& mean, size_t n) : mMove(move), mMean(mean), mWeight(1.0 / static_cast<double>(n)) {}
  bool rewritesTransforms() const { return mMove.rewritesTransforms(); }
  size_t cameras() const { return mMove.cameras(); }
  void operator()(State& s) {
    mMove(s);
    if (!mFits) return;
    mFits = mMean.fits(s);
    if (mFits) mMean.add(s, mWeight);
  }
  // False once a particle of other shapes than the output state came: the sums are then not used.
  bool fits() const { return mFits; }

private:
  ParticleMover& mMove;
  Mean& mMean;
  const double mWeight;
  bool mFits = true;
};

}  // namespace

// One pass per target: resampling copy, propagation and projection of each particle in turn.
// The dynamic model is the only source of random numbers, so the draws come in the same order
// as with separate passes. When output is this class's own (Tracker::output with
// Tracker::computeOutputState), the weighted means of the resampled particles are summed in the
// same pass, in the order and with the weights output would use, and output's second pass over
// the particles is left out.
void SIRParticle::predict(models::TargetPtrVector& targets) {
  const bool ownOutput = typeid(*this) == typeid(SIRParticle) && mResampleBeforePredict;
  std::vector<std::unique_ptr<OutputMean>> means(targets.size());
  for (size_t t = 0; t < targets.size(); ++t) {
    models::Target& target = *targets[t];
    ParticleMover move(*target.objModel()->getDynamicModel(), *mWarp, target.nofStates(), mNoise);
    if (!mResampleBeforePredict) {
      for (const boost::shared_ptr<State>& p : *target.stateVec()) move(*p);
    } else if (!ownOutput || target.nofStates() < 2) {
      resampleTarget(target, move);
    } else {
      std::unique_ptr<OutputMean> mean(new OutputMean(*target.outputState()));
      MoveAndSum<OutputMean> moveAndSum(move, *mean, target.nofStates());
      resampleTarget(target, moveAndSum);
      if (moveAndSum.fits()) means[t] = std::move(mean);
    }
  }
  if (!ownOutput) {
    output(targets);
    return;
  }
  // Tracker::output, with the sums taken above where there are any.
  for (size_t t = 0; t < targets.size(); ++t) {
    if (means[t]) {
      means[t]->writeTo(*targets[t]->outputState());
    } else {
      computeOutputState(*targets[t], 0);
    }
    mWarp->warpUpdate(*targets[t]->outputState(), -1);
  }
}

namespace {

// The exclusion of correct: the screen boxes of the output states of the targets that have a
// shape, in every camera, and the penalty of a particle's box against those of the others.
class TargetExclusion {
public:
  TargetExclusion(const modelprojection::Warp& warp, const models::TargetPtrVector& targets)
      : mWarp(warp), mCameras(static_cast<int>(warp.getImageSensorCount())), mTargets(targets.size()) {
    size_t shaped = 0;
    for (const boost::shared_ptr<models::Target>& t : targets) shaped += t->objModel()->getShapeApp() != nullptr;
    if (shaped < 2 || mCameras == 0) return;
    mBoxes.resize(mTargets * static_cast<size_t>(mCameras));
    mShaped.resize(mTargets);
    for (size_t t = 0; t < mTargets; ++t) {
      const models::Target& target = *targets[t];
      mShaped[t] = target.objModel()->getShapeApp() != nullptr;
      if (!mShaped[t]) continue;
      for (int c = 0; c < mCameras; ++c) {
        box(t, c) = filtersupport::screenBox(mWarp, target.outputState(), *target.objModel(), c);
      }
    }
  }

  bool active() const { return !mBoxes.empty(); }

  // The factor exp(-kOverlapPenaltyWeight s) for particle `particle` of target t (1.0 for s = 0
  // and for a target without shape).
  double penalty(size_t t, const boost::shared_ptr<State>& particle, const models::ObjModel& model) const {
    if (!mShaped[t]) return 1.0;
    double s = 0.0;
    for (int c = 0; c < mCameras; ++c) {
      const filtersupport::ScreenBox own = filtersupport::screenBox(mWarp, particle, model, c);
      for (size_t j = 0; j < mTargets; ++j) {
        if (j != t && mShaped[j]) s += filtersupport::overlapTerm(own, box(j, c));
      }
    }
    return (s != 0.0) ? std::exp(-SIRParticle::kOverlapPenaltyWeight * s) : 1.0;
  }

private:
  filtersupport::ScreenBox& box(size_t t, int c) { return mBoxes[t * static_cast<size_t>(mCameras) + c]; }
  const filtersupport::ScreenBox& box(size_t t, int c) const {
    return mBoxes[t * static_cast<size_t>(mCameras) + c];
  }

  const modelprojection::Warp& mWarp;
  const int mCameras;
  const size_t mTargets;
  std::vector<filtersupport::ScreenBox> mBoxes;  // target after target, camera after camera
  std::vector<bool> mShaped;
};

}  // namespace

void SIRParticle::correct(models::TargetPtrVector& targets) {
  if (targets.empty()) {
    output(targets);
    return;
  }
  const size_t nParticles = targets[0]->nofStates();
  for (size_t t = 0; t < targets.size(); ++t) {
    if (targets[t]->nofStates() < nParticles) {
      throw TrackerException("SIRParticle::correct(): target " + std::to_string(t) + " holds " +
                             std::to_string(targets[t]->nofStates()) + " particles, fewer than the first target's " +
                             std::to_string(nParticles));
    }
  }

  modalities::Likelihood& likelihood = *mLikelihoods[0];
  const TargetExclusion exclusion(*mWarp, targets);
  for (size_t p = 0; p < nParticles; ++p) {
    for (boost::shared_ptr<models::Target>& t : targets) t->setActiveState(0, (*t->stateVec())[p]);
    likelihood.implicitModel(targets, 0);
    if (!exclusion.active()) {
      for (boost::shared_ptr<models::Target>& t : targets) t->setWeight(p, t->activeWeight(0));
      continue;
    }
    for (size_t t = 0; t < targets.size(); ++t) {
      models::Target& target = *targets[t];
      target.setWeight(p, target.activeWeight(0) * exclusion.penalty(t, (*target.stateVec())[p], *target.objModel()));
    }
  }

  // Weights that do not add up to a positive finite value (every particle off target, or
  // underflow) become uniform there instead of being divided by their sum.
  for (boost::shared_ptr<models::Target>& t : targets) t->normalizeWeights();
  output(targets);
}

void SIRParticle::output(models::TargetPtrVector& targets) { Tracker::output(targets); }

}  // namespace tracker
}  // namespace zorvek
