#include "zorvek/tracker/FilterSupport.h"

#include "zorvek/math/SquareMatrix.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/Target.h"
#include "zorvek/tracker/TrackerException.h"

#include <cmath>

namespace zorvek {
namespace tracker {
namespace filtersupport {

using core::cvdata::T_MEAS_LIK;

void checkStackedMeasurement(const T_MEAS_LIK& rec, unsigned stateDim, bool withJacobian) {
  const size_t m = rec.measDim;
  if (rec.E.size() < m || rec.R.size() < m || rec.assoc.size() < m) {
    throw TrackerException("ERROR: The stacked measurement holds fewer values than its measDim!");
  }
  if (!withJacobian || m == 0) return;
  bool ok = rec.Jac.size() >= stateDim;
  for (unsigned c = 0; ok && c < stateDim; ++c) ok = rec.Jac[c].size() >= m;
  if (!ok) {
    throw TrackerException(
        "ERROR: The stacked measurement Jacobian has fewer rows than the state increment dimension!");
  }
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
  return *cov;
}

models::DynamicModel& dynamicModel(const models::Target& target) {
  models::ObjModel* model = target.objModel();
  models::DynamicModel* dyn = model != nullptr ? model->getDynamicModel() : nullptr;
  if (dyn == nullptr) throw TrackerException("ERROR: The target has no dynamic model!");
  return *dyn;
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
  return n;
}

}  // namespace filtersupport
}  // namespace tracker
}  // namespace zorvek
