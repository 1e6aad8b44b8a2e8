#include "zorvek/tracker/FilterSupport.h"

#include "zorvek/math/Matrix.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/models/DynamicModel.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/Target.h"
#include "zorvek/tracker/TrackerException.h"

#include <cmath>
#include <string>

namespace zorvek {
namespace tracker {
namespace filtersupport {

using core::cvdata::T_MEAS_LIK;

namespace {

void checkJacobianRows(const T_MEAS_LIK& rec, unsigned stateDim) {
  const size_t m = rec.measDim;
  bool ok = rec.Jac.size() >= stateDim;
  for (unsigned c = 0; ok && c < stateDim; ++c) ok = rec.Jac[c].size() >= m;
  if (!ok) {
    throw TrackerException(
        "ERROR: The stacked measurement Jacobian has fewer rows than the state increment dimension!");
  }
}

void checkFiniteMeasurement(const T_MEAS_LIK& rec, unsigned stateDim, bool withJacobian) {
  for (size_t r = 0; r < rec.measDim; ++r) {
    if (rec.assoc[r] == 0 || !(rec.R[r] > 0.0)) continue;  // no measurement: its values are not read
    bool finite = std::isfinite(rec.E[r]);
    for (unsigned c = 0; finite && withJacobian && c < stateDim; ++c) finite = std::isfinite(rec.Jac[c][r]);
    if (!finite) {
      throw TrackerException("ERROR: The stacked measurement holds a residual or Jacobian value that is not finite (row " +
                             std::to_string(r) + ")!");
    }
  }
}

}  // namespace

void checkStackedMeasurement(const T_MEAS_LIK& rec, unsigned stateDim, bool withJacobian) {
  const size_t m = rec.measDim;
  if (rec.E.size() < m || rec.R.size() < m || rec.assoc.size() < m) {
    throw TrackerException("ERROR: The stacked measurement holds fewer values than its measDim!");
  }
  if (withJacobian && m > 0) checkJacobianRows(rec, stateDim);
  checkFiniteMeasurement(rec, stateDim, withJacobian);
}

bool rowIsUsable(const T_MEAS_LIK& rec, unsigned r) {
  const double prec = rec.R[r];
  if (!(prec >= 0.0) || !std::isfinite(prec)) {
    throw TrackerException("ERROR: A measurement precision is negative or not finite!");
  }
  return rec.assoc[r] != 0 && prec > 0.0;
}

math::SquareMatrix& stateCovariance(const models::Target& target, unsigned n) {
  math::SquareMatrix* cov = target.stateCov();
  if (cov == nullptr || cov->dimension() != n || cov->cols() != n) {
    throw TrackerException("ERROR: The state covariance does not match the state dimension!");
  }
  for (unsigned r = 0; r < n; ++r)
    for (unsigned c = 0; c < n; ++c)
      if (!std::isfinite((*cov)(r, c))) throw TrackerException("ERROR: The state covariance holds a value that is not finite!");
  return *cov;
}

models::DynamicModel& dynamicModel(const models::Target& target) {
  models::ObjModel* model = target.objModel();
  models::DynamicModel* dyn = model != nullptr ? model->getDynamicModel() : nullptr;
  if (dyn == nullptr) throw TrackerException("ERROR: The target has no dynamic model!");
  return *dyn;
}

void predictLinearised(models::DynamicModel& dynamics, core::State& state, math::SquareMatrix& P,
                       math::Matrix*& transition, math::Matrix*& processNoise) {
  math::Matrix* F = nullptr;
  math::Matrix* Q = nullptr;
  dynamics.propagate(state, 0, &F, &Q);
  if (F == nullptr || Q == nullptr) {
    throw TrackerException("ERROR: The dynamic model handed out no transition or process-noise matrix!");
  }
  transition = F;
  processNoise = Q;

  // P = F P F^T + Q
  math::Matrix::mult(*F, P, P);
  math::Matrix::mult(P, *F, P, false, true);
  P += *Q;
}

size_t checkInitArguments(const models::TargetPtrVector& targets,
                          const std::vector<boost::shared_ptr<core::State>>* states,
                          const std::vector<boost::shared_ptr<math::SquareMatrix>>* covariances,
                          const std::vector<int>* particleCounts) {
  if (particleCounts != nullptr) throw TrackerException("ERROR: Only one target hypothesis for this tracker!");
  if (states != nullptr && states->size() != targets.size()) {
    throw TrackerException("ERROR: state and target vectors have a different size!");
  }
  const size_t n = states != nullptr ? states->size() : targets.size();
  if (covariances != nullptr && covariances->size() != n) {
    throw TrackerException("ERROR: covariance and target vectors have a different size!");
  }
  for (size_t i = 0; i < n; ++i) {
    const std::string which = std::to_string(i);
    if (i < targets.size() && !targets[i]) throw TrackerException("ERROR: init - target " + which + " is null!");
    if (states != nullptr && !(*states)[i]) throw TrackerException("ERROR: init - state " + which + " is null!");
    if (covariances != nullptr) {
      const math::SquareMatrix* cov = (*covariances)[i].get();
      if (cov == nullptr) throw TrackerException("ERROR: init - covariance " + which + " is null!");
      for (unsigned r = 0; r < cov->rows(); ++r)
        for (unsigned c = 0; c < cov->cols(); ++c)
          if (!std::isfinite((*cov)(r, c))) {
            throw TrackerException("ERROR: init - covariance " + which + " holds a value that is not finite!");
          }
    }
  }
  return n;
}

}  // namespace filtersupport
}  // namespace tracker
}  // namespace zorvek
