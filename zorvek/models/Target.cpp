/*
 * Manages a target's hypothesis lists and weights, and the process-wide table of target ids. An id
 * is claimed in a batch by reserveIds or singly by the constructor, and the destructor frees it
 * only when mHoldsId is set, so destroying a copy leaves the source's id reserved. Each id
 * function takes the table's mutex itself, while the data of a target has no lock.
 */
#include "zorvek/models/Target.h"

#include "zorvek/models/ModelsException.h"
#include "zorvek/models/ObjModel.h"

#include <cmath>
#include <map>
#include <mutex>
#include <string>

namespace zorvek {
namespace models {

namespace {

// Process-wide table of the ids below maxNoTargets() that live targets hold.
struct IdTable {
  std::mutex mutex;
  std::vector<bool> used = std::vector<bool>(Target::maxNoTargets(), false);
};

IdTable& idTable() {
  static IdTable t;
  return t;
}

}  // namespace

std::vector<uint32_t> Target::reserveIds(size_t n) {
  IdTable& t = idTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  std::vector<uint32_t> ids;
  for (uint32_t id = 0; id < t.used.size() && ids.size() < n; ++id) {
    if (!t.used[id]) ids.push_back(id);
  }
  // Nothing is marked before this test, so a throw leaves the table unchanged. With ids 0 and 2
  // taken, a request for two marks 1 and 3.
  if (ids.size() < n) {
    throw ModelsException("ObjModel::addNewTargets(): " + std::to_string(n) + " new targets asked for, but only " +
                          std::to_string(ids.size()) + " of the " + std::to_string(maxNoTargets()) +
                          " target ids are free");
  }
  for (uint32_t id : ids) t.used[id] = true;
  return ids;
}

bool Target::reserveId(uint32_t id) {
  IdTable& t = idTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (id >= t.used.size() || t.used[id]) return false;
  t.used[id] = true;
  return true;
}

void Target::releaseId(uint32_t id) {
  IdTable& t = idTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (id < t.used.size()) t.used[id] = false;
}

Target::Target(ObjModel* model, uint32_t id)
    : mObjModel(model), mStates(new StateVector), mStatesAux(new StateVector), mTargetId(id), mHoldsId(false) {
  if (model == nullptr) throw ModelsException("Target::Target(): the object model is null");
  const core::State& prototype = model->prototypeState();
  mStates->emplace_back(prototype.clone());
  mWeights.assign(1, 1.0);
  // Shares the pointer with hypothesis 0, so a change through one is seen through the other.
  mActiveStates.assign(1, (*mStates)[0]);
  mActiveWeights.assign(1, 0.0);
  mStateCov.reset(new math::SquareMatrix(prototype.stateIncDimension()));
  mOutputState.reset(prototype.clone());
  // Kept last: when a constructor throws, the destructor does not run, and an id reserved earlier
  // would stay taken.
  mHoldsId = reserveId(id);
}

Target::Target(const Target& other)
    : mObjModel(other.mObjModel),
      mStates(new StateVector),
      mStatesAux(new StateVector),
      mWeights(other.mWeights),
      mActiveWeights(other.mActiveWeights),
      mStateCov(new math::SquareMatrix(*other.mStateCov)),
      mTargetId(other.mTargetId),
      mHoldsId(false) {
  // One copy per distinct source state, so that shared pointers that alias in the source alias
  // the same copy here.
  std::map<const core::State*, boost::shared_ptr<core::State>> copies;
  auto copyOf = [&copies](const boost::shared_ptr<core::State>& s) -> boost::shared_ptr<core::State> {
    // Active states added by resizeActivePartitions may be null and stay null in the copy.
    if (!s) return boost::shared_ptr<core::State>();
    auto it = copies.find(s.get());
    if (it != copies.end()) return it->second;
    boost::shared_ptr<core::State> c(s->clone());
    copies[s.get()] = c;
    return c;
  };
  for (const auto& s : *other.mStates) mStates->push_back(copyOf(s));
  for (const auto& s : *other.mStatesAux) mStatesAux->push_back(copyOf(s));
  mOutputState = copyOf(other.mOutputState);
  for (const auto& s : other.mActiveStates) mActiveStates.push_back(copyOf(s));
}

Target::~Target() {
  if (mHoldsId) releaseId(mTargetId);
}

void Target::normalizeWeights() {
  if (mWeights.empty()) return;
  double sum = 0.0;
  for (double w : mWeights) sum += w;
  // A NaN sum fails the first test and an infinite one the second, so both lead to equal weights.
  // Weights 1 and 3 become 0.25 and 0.75.
  if (sum > 0.0 && std::isfinite(sum)) {
    for (double& w : mWeights) w /= sum;
  } else {
    for (double& w : mWeights) w = 1.0 / static_cast<double>(mWeights.size());
  }
}

namespace {

void resizeList(Target::StateVector& list, size_t n, const core::State& prototype) {
  // Shrinking drops states from the end; an active state pointing to a dropped one keeps it alive.
  if (list.size() > n) list.resize(n);
  while (list.size() < n) list.emplace_back(prototype.clone());
}

}  // namespace

void Target::resizeStateVec(size_t n) {
  if (n == mStates->size()) return;
  resizeList(*mStates, n, mObjModel->prototypeState());
  // Kept states lose their old weights too: going from 2 to 4 states gives 0.25 to each.
  mWeights.assign(n, n > 0 ? 1.0 / static_cast<double>(n) : 0.0);
}

void Target::resizeStateAuxVec(size_t n) { resizeList(*mStatesAux, n, mObjModel->prototypeState()); }

}  // namespace models
}  // namespace zorvek
