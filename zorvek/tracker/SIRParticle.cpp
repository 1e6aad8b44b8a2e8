#include "zorvek/tracker/SIRParticle.h"

#include "zorvek/core/State.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/DynamicModel.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/tracker/FilterSupport.h"
#include "zorvek/tracker/TrackerException.h"

#include <string>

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

void SIRParticle::resample(models::TargetPtrVector& targets) {
  std::vector<double> cumulative;
  std::vector<size_t> drawn;
  for (boost::shared_ptr<models::Target>& tp : targets) {
    models::Target& target = *tp;
    const size_t n = target.nofStates();
    if (n == 0) continue;
    std::vector<double>& weights = *target.weightVec();
    if (target.stateAuxVec()->size() < n) target.resizeStateAuxVec(n);
    StatePtrVector& particles = *target.stateVec();
    StatePtrVector& aux = *target.stateAuxVec();

    cumulative.resize(n);
    cumulative[0] = weights[0];
    for (size_t j = 1; j < n; ++j) cumulative[j] = cumulative[j - 1] + weights[j];

    drawn.resize(n);
    size_t k = 0;
    for (size_t l = 0; l < n; ++l) {
      const double u = static_cast<double>(l + 1) / static_cast<double>(n + 1);
      while (u > cumulative[k] && k < n - 1) ++k;
      drawn[l] = k;
    }
    // The draws never go back, so the last draw of a particle may take the particle itself
    // (the kept auxiliary state takes its place) instead of a copy of it.
    const double uniform = 1.0 / static_cast<double>(n);
    for (size_t l = 0; l < n; ++l) {
      k = drawn[l];
      if (l + 1 < n && drawn[l + 1] == k) {
        *aux[l] = *particles[k];
      } else {
        aux[l].swap(particles[k]);
      }
      weights[l] = uniform;
    }
    target.swapStateAndAuxVec();
  }
}

void SIRParticle::predict(models::TargetPtrVector& targets) {
  if (mResampleBeforePredict) resample(targets);
  for (boost::shared_ptr<models::Target>& tp : targets) {
    models::DynamicModel* dyn = tp->objModel()->getDynamicModel();
    StatePtrVector& particles = *tp->stateVec();
    for (boost::shared_ptr<State>& p : particles) dyn->propagate(*p, 1, nullptr, nullptr, nullptr);
    mWarp->warpUpdate(particles, -1);
  }
  output(targets);
}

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
  for (size_t p = 0; p < nParticles; ++p) {
    for (boost::shared_ptr<models::Target>& t : targets) t->setActiveState(0, (*t->stateVec())[p]);
    likelihood.implicitModel(targets, 0);
    for (boost::shared_ptr<models::Target>& t : targets) t->setWeight(p, t->activeWeight(0));
  }

  // Weights that do not add up to a positive finite value (every particle off target, or
  // underflow) become uniform there instead of being divided by their sum.
  for (boost::shared_ptr<models::Target>& t : targets) t->normalizeWeights();
  output(targets);
}

void SIRParticle::output(models::TargetPtrVector& targets) { Tracker::output(targets); }

}  // namespace tracker
}  // namespace zorvek
