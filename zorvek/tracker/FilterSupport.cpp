/*
 * Guards and shared numeric steps that the trackers run around their own filter arithmetic.
 * Kalman's init passes its arguments through checkInitArguments before it touches a target. Its
 * predict fetches the covariance and the dynamic model through the checked accessors and hands
 * both to predictLinearised, which advances state and covariance in place. Its correct runs
 * checkStackedMeasurement on a record first and then asks rowIsUsable about each row, since the
 * first leaves bad precisions for the second to reject. The functions keep no state between calls
 * and report a failed check by throwing TrackerException.
 */
#include "zorvek/tracker/FilterSupport.h"

#include "zorvek/math/Math.h"
#include "zorvek/math/Matrix.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/DynamicModel.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/Target.h"
#include "zorvek/tracker/TrackerException.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace zorvek {
namespace tracker {
namespace filtersupport {

using core::cvdata::T_MEAS_LIK;

namespace {

[[noreturn]] void fail(const char* op, const std::string& condition) {
  throw TrackerException(std::string(op) + ": " + condition);
}

// The Jacobian is stored state component first, Jac[c][r], so its outer size is compared with
// stateDim and each inner size with measDim. Larger buffers pass, and the loop stops at the first
// inner row that is too short.
void checkJacobianRows(const T_MEAS_LIK& rec, unsigned stateDim, const char* op) {
  const size_t m = rec.measDim;
  bool ok = rec.Jac.size() >= stateDim;
  for (unsigned c = 0; ok && c < stateDim; ++c) ok = rec.Jac[c].size() >= m;
  if (!ok) {
    fail(op, "stacked Jacobian holds " + std::to_string(rec.Jac.size()) + " rows; " + std::to_string(stateDim) +
                 " rows of " + std::to_string(m) + " values are needed");
  }
}

void checkFiniteMeasurement(const T_MEAS_LIK& rec, unsigned stateDim, bool withJacobian, const char* op) {
  for (size_t r = 0; r < rec.measDim; ++r) {
    // The negated comparison also holds for a NaN precision, so such a row is skipped here and
    // left to rowIsUsable, which throws for it.
    if (rec.assoc[r] == 0 || !(rec.R[r] > 0.0)) continue;  // no measurement: its values are not read
    bool finite = std::isfinite(rec.E[r]);
    for (unsigned c = 0; finite && withJacobian && c < stateDim; ++c) finite = std::isfinite(rec.Jac[c][r]);
    if (!finite) fail(op, "residual or Jacobian value of measurement row " + std::to_string(r) + " not finite");
  }
}

}  // namespace

void checkStackedMeasurement(const T_MEAS_LIK& rec, unsigned stateDim, bool withJacobian, const char* op) {
  const size_t m = rec.measDim;
  if (rec.E.size() < m || rec.R.size() < m || rec.assoc.size() < m) {
    fail(op, "stacked record of measDim " + std::to_string(m) + " holds " + std::to_string(rec.E.size()) +
                 " residuals, " + std::to_string(rec.R.size()) + " precisions and " + std::to_string(rec.assoc.size()) +
                 " association flags");
  }
  // With no measurement rows an empty Jacobian is acceptable, so its shape is not examined.
  if (withJacobian && m > 0) checkJacobianRows(rec, stateDim, op);
  // Must follow the size checks: it indexes E, R, assoc and Jac without testing bounds.
  checkFiniteMeasurement(rec, stateDim, withJacobian, op);
}

bool rowIsUsable(const T_MEAS_LIK& rec, unsigned r, const char* op) {
  const double prec = rec.R[r];
  // Tested before the association flag, so a bad precision throws even on a row that is not
  // associated. Writing it as !(prec >= 0.0) catches NaN, which prec < 0.0 would let through.
  if (!(prec >= 0.0) || !std::isfinite(prec)) {
    fail(op, "precision " + std::to_string(prec) + " of measurement row " + std::to_string(r) +
                 " is negative or not finite");
  }
  return rec.assoc[r] != 0 && prec > 0.0;
}

ScreenBox screenBox(const modelprojection::Warp& warp, const boost::shared_ptr<core::State>& state,
                    const models::ObjModel& model, int cam) {
  double x, y, w, h;
  warp.getScreenBoundingLimits(state, model, x, y, w, h, cam, 0);
  const bool finite = std::isfinite(x) && std::isfinite(y) && std::isfinite(w) && std::isfinite(h);
  // Truncation goes towards zero on both sides: a corner at -3.7 becomes -3, one at 3.7 becomes 3.
  return ScreenBox{std::trunc(x), std::trunc(y), std::trunc(w), std::trunc(h), finite};
}

double overlapTerm(const ScreenBox& k, const ScreenBox& j) {
  if (!k.finite || !j.finite) return 0.0;
  const double a = math::Math::AARectangleIntersectionArea(k.x, k.y, k.w, k.h, j.x, j.y, j.w, j.h);
  if (!(a > 0.0)) return 0.0;
  // Dividing by the smaller area makes a small box fully inside a large one count as complete
  // overlap. For boxes of 10 x 10 and 20 x 20 sharing 50 square pixels, the ratio is 50 / 100 =
  // 0.5 and the term 0.25. The result does not depend on which box is k.
  const double ratio = a / std::min(k.w * k.h, j.w * j.h);
  return ratio * ratio;
}

math::SquareMatrix& stateCovariance(const models::Target& target, unsigned n, const char* op) {
  math::SquareMatrix* cov = target.stateCov();
  if (cov == nullptr) fail(op, "the target has no state covariance");
  if (cov->dimension() != n || cov->cols() != n) {
    fail(op, "state covariance of " + std::to_string(cov->dimension()) + " x " + std::to_string(cov->cols()) +
                 " for a state increment of " + std::to_string(n));
  }
  for (unsigned r = 0; r < n; ++r)
    for (unsigned c = 0; c < n; ++c)
      if (!std::isfinite((*cov)(r, c))) {
        fail(op, "state covariance value (" + std::to_string(r) + ", " + std::to_string(c) + ") not finite");
      }
  // This is the target's own matrix, not a copy: what a filter writes through the reference
  // changes the target.
  return *cov;
}

models::DynamicModel& dynamicModel(const models::Target& target, const char* op) {
  models::ObjModel* model = target.objModel();
  // A missing object model and an object model without dynamics end in the same exception below.
  models::DynamicModel* dyn = model != nullptr ? model->getDynamicModel() : nullptr;
  if (dyn == nullptr) fail(op, "target " + std::to_string(target.getTargetId()) + " has no dynamic model");
  return *dyn;
}

void predictLinearised(models::DynamicModel& dynamics, core::State& state, math::SquareMatrix& P,
                       math::Matrix*& transition, math::Matrix*& processNoise, const char* op) {
  math::Matrix* F = nullptr;
  math::Matrix* Q = nullptr;
  // The state has already been propagated when the null check below throws; P and the two output
  // pointers are still untouched then.
  dynamics.propagate(state, 0, &F, &Q);
  if (F == nullptr || Q == nullptr) fail(op, "the dynamic model handed out no transition or process-noise matrix");
  transition = F;
  processNoise = Q;

  // P = F P F^T + Q
  math::Matrix::mult(*F, P, P);
  // Both products write into P while reading it, so they depend on Matrix::mult accepting an
  // output that is also an operand. In one dimension, P = 4, F = 2 and Q = 1 give 8, then 16, then
  // 17.
  math::Matrix::mult(P, *F, P, false, true);
  P += *Q;
}

size_t checkInitArguments(const models::TargetPtrVector& targets,
                          const std::vector<boost::shared_ptr<core::State>>* states,
                          const std::vector<boost::shared_ptr<math::SquareMatrix>>* covariances,
                          const std::vector<int>* particleCounts, const char* op) {
  if (particleCounts != nullptr) throw TrackerException("ERROR: Only one target hypothesis for this tracker!");
  if (states != nullptr && states->size() != targets.size()) {
    throw TrackerException("ERROR: state and target vectors have a different size!");
  }
  const size_t n = states != nullptr ? states->size() : targets.size();
  if (covariances != nullptr && covariances->size() != n) {
    throw TrackerException("ERROR: covariance and target vectors have a different size!");
  }
  // Every entry is examined before the function returns, so a caller that runs it first, as
  // Kalman::init does, has changed no target when a late entry turns out bad.
  for (size_t i = 0; i < n; ++i) {
    const std::string which = std::to_string(i);
    if (i < targets.size() && !targets[i]) fail(op, "target " + which + " is null");
    if (states != nullptr && !(*states)[i]) fail(op, "state " + which + " is null");
    if (covariances != nullptr) {
      const math::SquareMatrix* cov = (*covariances)[i].get();
      if (cov == nullptr) fail(op, "covariance " + which + " is null");
      for (unsigned r = 0; r < cov->rows(); ++r)
        for (unsigned c = 0; c < cov->cols(); ++c)
          if (!std::isfinite((*cov)(r, c))) fail(op, "covariance " + which + " holds a value that is not finite");
    }
  }
  return n;
}

void checkParticleInitArguments(const models::TargetPtrVector& targets,
                                const std::vector<boost::shared_ptr<core::State>>* states,
                                const std::vector<boost::shared_ptr<math::SquareMatrix>>* covariances,
                                const std::vector<int>* particleCounts) {
  if (states != nullptr && states->size() != targets.size()) {
    throw TrackerException("ERROR: state and target vectors have a different size!");
  }
  if (covariances != nullptr) {
    throw TrackerException("ERROR: the covariance of a particle filter can only be computed out of the sample states!");
  }
  if (particleCounts == nullptr) {
    throw TrackerException("ERROR: A vector of particle set dimensions must be provided for initialization!");
  }
  if (particleCounts->size() != targets.size()) {
    throw TrackerException("ERROR: the vector with number of particles must have the same size as the target vector!");
  }
}

T_MEAS_LIK* explicitRecord(const std::vector<std::vector<T_MEAS_LIK*>>& records, size_t i) {
  // The empty test must come first, because records[0] does not exist in an empty list.
  if (records.empty() || i >= records[0].size()) {
    throw TrackerException("ERROR: target index too high in the explicit measurements vector!");
  }
  return records[0][i];
}

}  // namespace filtersupport
}  // namespace tracker
}  // namespace zorvek
