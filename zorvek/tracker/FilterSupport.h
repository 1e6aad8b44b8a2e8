#ifndef ZORVEK_TRACKER_FILTERSUPPORT_H
#define ZORVEK_TRACKER_FILTERSUPPORT_H

#include "zorvek/core/cvdata/measurement/T_MEAS_LIK.h"
#include "zorvek/models/Target.h"
#include "zorvek/tracker/TrackerException.h"

#include <boost/shared_ptr.hpp>

#include <vector>

namespace zorvek {
namespace core {
class State;
}
namespace math {
class Matrix;
class SquareMatrix;
}
namespace modelprojection {
class Warp;
}
namespace models {
class DynamicModel;
class ObjModel;
}  // namespace models

namespace tracker {
namespace filtersupport {

// Checks and steps shared by the filters. Every failure is a TrackerException whose message
// starts with op, the public operation that ran the check ("Kalman::correct()").

// The stacked record must hold measDim values in E, R and assoc and, when withJacobian is set
// and measDim > 0, at least stateDim Jacobian rows of measDim values each; every row that
// carries information (see rowIsUsable) must have a finite residual and, with withJacobian,
// finite Jacobian values. Rows without information are not read.
void checkStackedMeasurement(const core::cvdata::T_MEAS_LIK& rec, unsigned stateDim, bool withJacobian, const char* op);

// True when row r of the record carries information: associated (assoc != 0) with a positive
// precision. A row with assoc 0 or precision 0 is no measurement and must not enter an update
// as a confident zero residual. A negative or non-finite precision throws.
bool rowIsUsable(const core::cvdata::T_MEAS_LIK& rec, unsigned r, const char* op);

// The target's state covariance; throws unless it exists, is n x n and finite.
math::SquareMatrix& stateCovariance(const models::Target& target, unsigned n, const char* op);

// The dynamic model of the target's object model; throws when there is none.
models::DynamicModel& dynamicModel(const models::Target& target, const char* op);

// Prediction step of the extended Gaussian filters (Kalman, information form): the state is
// propagated through the dynamic model without noise, then P = F P and P = P F^T + Q in place
// (N x N, the state increment dimension). transition and processNoise receive F and Q as the
// model hands them out (owned by the model), and are left alone when the model hands out no F
// or no Q, which throws.
void predictLinearised(models::DynamicModel& dynamics, core::State& state, math::SquareMatrix& P,
                       math::Matrix*& transition, math::Matrix*& processNoise, const char* op);

// The arguments of init of a filter that takes optional initial states and covariances: no
// particle counts, each given list holds one entry per target, no target, state or
// covariance is null and every covariance is finite. Returns the number of targets the
// stacked records are sized for.
size_t checkInitArguments(const models::TargetPtrVector& targets,
                          const std::vector<boost::shared_ptr<core::State>>* states,
                          const std::vector<boost::shared_ptr<math::SquareMatrix>>* covariances,
                          const std::vector<int>* particleCounts, const char* op);

// The arguments of init of a particle filter, in this order: given states one per target, no
// covariances, particle counts given, one per target.
void checkParticleInitArguments(const models::TargetPtrVector& targets,
                                const std::vector<boost::shared_ptr<core::State>>* states,
                                const std::vector<boost::shared_ptr<math::SquareMatrix>>* covariances,
                                const std::vector<int>* particleCounts);

// Screen box of link 0 of a state in one camera (pixels; corner x, y, width w, height h), each
// value truncated towards zero but kept in a double, so that the huge box of a target near or
// behind the camera is measured as it is. finite is false when a value is not finite: such a
// box overlaps nothing. The state must have been projected for that camera; a model without
// shape appearance throws (Warp::getScreenBoundingLimits).
struct ScreenBox {
  double x, y, w, h;
  bool finite;
};
ScreenBox screenBox(const modelprojection::Warp& warp, const boost::shared_ptr<core::State>& state,
                    const models::ObjModel& model, int cam);

// The overlap term of box k against box j: (intersection area / the smaller box area)^2, 0
// when they do not overlap or either is not finite.
double overlapTerm(const ScreenBox& k, const ScreenBox& j);

// Record i of the row of likelihood instance 0 (owned by the tracker); throws when there is none.
core::cvdata::T_MEAS_LIK* explicitRecord(const std::vector<std::vector<core::cvdata::T_MEAS_LIK*>>& records,
                                         size_t i);

// Makes a per-target table exactly Target::maxNoTargets() long: missing entries are appended
// default-constructed, surplus ones dropped from the end, existing ones kept.
template <class Data>
void sizeTargetTable(std::vector<boost::shared_ptr<Data>>& table) {
  table.resize(models::Target::maxNoTargets());
  for (boost::shared_ptr<Data>& d : table) {
    if (!d) d.reset(new Data());
  }
}

// The table entry of the target's id; throws when init did not allocate it.
template <class Data>
Data& targetEntry(const std::vector<boost::shared_ptr<Data>>& table, const models::Target& target) {
  const size_t id = target.getTargetId();
  if (id >= table.size()) {
    throw TrackerException("ERROR: Data for this target ID have not been allocated with the init() function!");
  }
  return *table[id];
}

}  // namespace filtersupport
}  // namespace tracker
}  // namespace zorvek

#endif
