#ifndef ZORVEK_TRACKER_FILTERSUPPORT_H
#define ZORVEK_TRACKER_FILTERSUPPORT_H

#include "zorvek/core/cvdata/measurement/T_MEAS_LIK.h"

namespace zorvek {
namespace math {
class SquareMatrix;
}
namespace models {
class Target;
class DynamicModel;
}  // namespace models

namespace tracker {
namespace filtersupport {

// Checks shared by the Gaussian filters. Every failure is a TrackerException.

// The stacked record must hold measDim values in E, R and assoc and, when withJacobian is set
// and measDim > 0, at least stateDim Jacobian rows of measDim values each.
void checkStackedMeasurement(const core::cvdata::T_MEAS_LIK& rec, unsigned stateDim, bool withJacobian);

// True when row r of the record carries information: associated (assoc != 0) with a positive
// precision. A row with assoc 0 or precision 0 is no measurement and must not enter an update
// as a confident zero residual. A negative or non-finite precision throws.
bool rowIsUsable(const core::cvdata::T_MEAS_LIK& rec, unsigned r);

// The target's state covariance; throws unless it exists and is n x n.
math::SquareMatrix& stateCovariance(const models::Target& target, unsigned n);

// The dynamic model of the target's object model; throws when there is none.
models::DynamicModel& dynamicModel(const models::Target& target);

}  // namespace filtersupport
}  // namespace tracker
}  // namespace zorvek

#endif
