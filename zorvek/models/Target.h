#ifndef ZORVEK_MODELS_TARGET_H
#define ZORVEK_MODELS_TARGET_H

#include "zorvek/core/State.h"
#include "zorvek/core/util/Assert.h"
#include "zorvek/math/SquareMatrix.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zorvek {
namespace models {

class ObjModel;
class Target;

// The target list that every per-frame operation receives.
typedef std::vector<boost::shared_ptr<Target>> TargetPtrVector;

// A tracked object: hypothesis states with one weight each, an auxiliary hypothesis list, an
// active state and weight per partition, the state covariance (of the state increment) and the
// output state. The object model is borrowed (it must outlive the target); everything else is
// owned. Every state has the structure of the model's prototype state (ObjModel::prototypeState).
//
// Target ids index per-target tables of the libraries; ids handed out by ObjModel::addNewTargets
// are below maxNoTargets() and unique among the live targets that hold them. A target is used
// by one thread at a time; only the id table is shared (and locked).
class Target {
public:
  typedef std::vector<boost::shared_ptr<core::State>> StateVector;

  // One hypothesis (a copy of the model's prototype), an empty auxiliary list, one partition
  // whose active state is hypothesis 0 (weight 0), weight 1 for the hypothesis, a zero state
  // covariance of stateIncDimension() and an output state equal to the prototype. model must not
  // be null (ModelsException). id may be any value; an id below maxNoTargets() that no
  // other live target holds is reserved for this target until it is destroyed, so that
  // addNewTargets does not hand it out.
  Target(ObjModel* model, uint32_t id);
  // Deep copy: every state (hypotheses, auxiliary, active and output states) and the covariance
  // are copied, so the copy's states can change without changing this target. Active states that
  // are hypotheses (or auxiliary or output states) of this target are the corresponding states
  // of the copy. Same model and id; the copy does not hold the id reservation.
  Target(const Target& other);
  Target& operator=(const Target&) = delete;
  virtual ~Target();

  // Upper bound of the ids that addNewTargets hands out; size of per-target tables.
  static uint32_t maxNoTargets() { return 100; }

  ObjModel* objModel() const { return mObjModel; }
  uint32_t getTargetId() const { return mTargetId; }
  size_t nofStates() const { return mStates->size(); }

  // The state accessors hand out the target's own pointers (no copy): a caller that keeps one
  // past a change of the lists or of the active states copies it.
  const boost::shared_ptr<core::State>& state(size_t i) const {
    ZORVEK_ASSERT(i < mStates->size() && "ERROR: State index is too high!");
    return (*mStates)[i];
  }
  const boost::shared_ptr<core::State>& stateAux(size_t i) const {
    ZORVEK_ASSERT(i < mStatesAux->size() && "ERROR: State index is too high!");
    return (*mStatesAux)[i];
  }
  StateVector* stateVec() const { return mStates.get(); }
  StateVector* stateAuxVec() const { return mStatesAux.get(); }
  // Exchanges the hypothesis list and the auxiliary list (the weights stay).
  void swapStateAndAuxVec() { std::swap(mStates, mStatesAux); }

  std::vector<double>* weightVec() { return &mWeights; }
  void setWeight(size_t i, double w) {
    ZORVEK_ASSERT(i < mWeights.size() && "ERROR: State index is too high!");
    mWeights[i] = w;
  }

  const boost::shared_ptr<core::State>& activeState(size_t uPartition) const {
    ZORVEK_ASSERT(uPartition < mActiveStates.size());
    return mActiveStates[uPartition];
  }
  void setActiveState(size_t uPartition, const boost::shared_ptr<core::State>& state) {
    ZORVEK_ASSERT(uPartition < mActiveStates.size() && "ERROR: Partition index is too high!");
    mActiveStates[uPartition] = state;
  }
  StateVector* activeStateVec() { return &mActiveStates; }
  double activeWeight(size_t uPartition) const {
    ZORVEK_ASSERT(uPartition < mActiveWeights.size());
    return mActiveWeights[uPartition];
  }
  void setActiveWeight(size_t uPartition, double w) {
    ZORVEK_ASSERT(uPartition < mActiveWeights.size());
    mActiveWeights[uPartition] = w;
  }
  // n partitions; new active states are empty pointers, new active weights 0.0.
  void resizeActivePartitions(size_t n) {
    mActiveStates.resize(n);
    mActiveWeights.resize(n, 0.0);
  }

  // Covariance of the state increment (owned by the target).
  math::SquareMatrix* stateCov() const { return mStateCov.get(); }
  const boost::shared_ptr<core::State>& outputState() const { return mOutputState; }

  // A new target made by the copy constructor; the caller owns it.
  virtual Target* clone() const { return new Target(*this); }

  // Scales the weights to sum 1. When they do not sum to a positive finite value (all zero, for
  // example), every weight becomes 1 / n.
  void normalizeWeights();
  // The hypothesis list holds n states: existing states stay, new ones are copies of the model's
  // prototype. When n differs from the present count, the weights list is resized to n and
  // every weight becomes 1 / n; otherwise nothing changes.
  void resizeStateVec(size_t n);
  // The auxiliary list holds n states (existing ones stay, new ones are prototype copies); the
  // weights are not touched.
  void resizeStateAuxVec(size_t n);

private:
  friend class ObjModel;
  // Ids below maxNoTargets() that no live target reserved, lowest first; throws
  // ModelsException (reserving nothing) when fewer than n are free.
  static std::vector<uint32_t> reserveIds(size_t n);
  static bool reserveId(uint32_t id);
  static void releaseId(uint32_t id);

  ObjModel* mObjModel;
  std::unique_ptr<StateVector> mStates;
  std::unique_ptr<StateVector> mStatesAux;
  std::vector<double> mWeights;
  StateVector mActiveStates;
  std::vector<double> mActiveWeights;
  std::unique_ptr<math::SquareMatrix> mStateCov;
  boost::shared_ptr<core::State> mOutputState;
  uint32_t mTargetId;
  bool mHoldsId;
};

}  // namespace models
}  // namespace zorvek

#endif
